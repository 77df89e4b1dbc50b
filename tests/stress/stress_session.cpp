#include "stress_session.h"

#include <algorithm>
#include <cstdio>

#include "library_calls.h"
#include "support/plugin_library.h"
#include "support/statements.h"

char CurrentSession[512] = "starting";

void Fail(Run& run, const std::string& plan, const std::string& what) {
    const std::string line = "session " + std::to_string(run.sessions) + " (" + plan + "): " + what;
    std::printf("FAILED %s\n", line.c_str());
    std::fflush(stdout);
    run.failures.push_back(line);
}

namespace {

// A session under way: its plan and jobs, and when each of the host's moves
// happened, to judge the jobs by.
struct Session {
    Session(Run& run, const SessionPlan& plan, std::vector<StressJob>& jobs)
        : run(run), plan(plan), jobs(jobs), planText(Describe(plan)) {}
    Run& run;
    const SessionPlan& plan;
    std::vector<StressJob>& jobs;
    std::string planText;
    int boxesBefore = 0;
    bool hostHoldsCopy = true;
    bool exitCalled = false;
    std::size_t statementsAtExit = 0;
    bool moved = false;
    std::size_t movedAt = 0;  // statements received before the move
    bool statementMovesDone = false;
    bool ended = false;  // the host saw the last job end (GetData)
    std::int32_t outcome = PLUGIN_JOB_NONE;
    std::string outcomeText;
};

void Problem(Session& session, const std::string& what) { Fail(session.run, session.planText, what); }

void ResetHoldEvents() {
    for (const char* name : {"UnarcStandinHeld", "UnarcStandinRelease"}) {
        HANDLE event = StandInEvent(name);
        ResetEvent(event);
        CloseHandle(event);
    }
}

// --- the host's moves ------------------------------------------------------------

void ExitNow(Session& session) {
    session.run.copy.Exit();
    if (!session.exitCalled) session.statementsAtExit = Statements().Size();
    session.exitCalled = true;
    ++session.run.injected[session.plan.exit == ExitPoint::AfterJob ? "exit after the job" : "exit mid-job or before"];
}

void UnloadNow(Session& session) {
    FreeLibrary(session.run.copy.module);
    session.hostHoldsCopy = false;
    ++session.run.injected["host unloads mid-job"];
}

void RecordMove(Session& session) {
    session.moved = true;
    session.movedAt = Statements().Size();
}

void MoveNow(Session& session, bool fromWindowProcedure) {
    Run& run = session.run;
    const WindowMove move = session.plan.move;
    ++run.injected[move == WindowMove::ToSecond          ? "window changed"
                   : move == WindowMove::ToSecondStalled ? "window changed to a stalled thread"
                   : move == WindowMove::ToNone          ? "window set to 0"
                                                         : "host window destroyed"];
    switch (move) {
        case WindowMove::ToSecondStalled:
            StallSecondWindow(run.second, static_cast<DWORD>(session.plan.secondStallMs));
            [[fallthrough]];
        case WindowMove::ToSecond: run.copy.SetParentWindow(reinterpret_cast<uintptr_t>(run.second.window)); break;
        case WindowMove::ToNone: run.copy.SetParentWindow(0); break;
        case WindowMove::Destroy:
            // From inside its own window procedure the destruction must wait.
            if (fromWindowProcedure) {
                PostDestroyHostWindow(run.host);
            } else {
                DestroyWindow(run.host);
            }
            return;  // the destroy hook records the moment
        case WindowMove::None: return;
    }
    RecordMove(session);
}

// The moves at a statement happen in the host window's procedure, while the
// worker waits in SendMessage; once the host has let go of its copy they are
// called off (a host calls nothing in a library it has freed).
void AtStatement(Session& session, std::size_t received) {
    const SessionPlan& plan = session.plan;
    if (session.statementMovesDone || !session.hostHoldsCopy || received != plan.statementK) return;
    session.statementMovesDone = true;
    if (plan.movePlace == Place::AtStatement) MoveNow(session, true);
    if (plan.exit == ExitPoint::AtStatement) ExitNow(session);
    if (plan.procStallMs != 0) {
        ++session.run.injected["host window procedure stalls"];
        Sleep(static_cast<DWORD>(plan.procStallMs));
    }
    if (plan.unload == Place::AtStatement) UnloadNow(session);
}

// While the first job's box is open.
void InBox(Session& session) {
    const StressJob& first = session.jobs[0];
    if (session.plan.pushesInBox) {
        session.run.copy.SetFile(first.archive.string().c_str());
        session.run.copy.SetFile(first.destination.string().c_str());
    }
    if (session.plan.exit == ExitPoint::InBox) ExitNow(session);
}

// --- set-up, the jobs, their end --------------------------------------------------------

bool SetUp(Session& session) {
    Run& run = session.run;
    const SessionPlan& plan = session.plan;
    std::snprintf(CurrentSession, sizeof CurrentSession, "session %d, jobs %s.., plan %s", run.sessions,
                  session.jobs[0].tag.c_str(), session.planText.c_str());
    if (run.options.verbose)
        std::printf("session %d %s: %s\n", run.sessions, session.jobs[0].tag.c_str(), session.planText.c_str());
    Heartbeat();

    if (!run.copyLoaded) {
        if (PluginLoaded()) Problem(session, "an earlier copy of Plugin.dll is still loaded");
        if (!LoadPluginCopy(run.copy)) {
            Problem(session, "Plugin.dll cannot be loaded");
            return false;
        }
        run.copyLoaded = true;
    }
    if (!IsWindow(run.host)) run.host = CreateHostWindow();
    run.copy.SetParentWindow(reinterpret_cast<uintptr_t>(run.host));

    ClearStandInSettings();
    ResetHoldEvents();
    SetStandIn("UNARC_STANDIN_LOG", run.callLog.string());
    if (plan.delayMs != 0) SetStandIn("UNARC_STANDIN_DELAY_MS", std::to_string(plan.delayMs));
    SetStandIn("UNARC_STANDIN_FAULT", FaultKnob(plan.fault));
    if (plan.hold == HoldPoint::Listing) SetStandIn("UNARC_STANDIN_HOLD", "l:total_files:1");
    if (plan.hold == HoldPoint::Extraction) SetStandIn("UNARC_STANDIN_HOLD", "x:filename:" + std::to_string(plan.holdFile));

    SetHostDestroyedHook([&session] { RecordMove(session); });
    SetHostStatementHook([&session](std::size_t received) { AtStatement(session, received); });
    if (plan.pushesInBox || plan.exit == ExitPoint::InBox) SetBoxAction([&session] { InBox(session); });
    session.boxesBefore = BoxesShown();
    return true;
}

void StartJobs(Session& session) {
    Run& run = session.run;
    const SessionPlan& plan = session.plan;
    if (plan.exit == ExitPoint::BeforeJob) ExitNow(session);
    if (plan.pushesInBox) {
        run.copy.SetFile("C:\\no such archive.arc");
        run.copy.SetFile("C:\\no such folder");
    } else {
        run.copy.SetFile(session.jobs[0].archive.string().c_str());
        run.copy.SetFile(session.jobs[0].destination.string().c_str());
    }
    run.copy.Extract();
    Heartbeat();
    if (plan.hold == HoldPoint::None) return;

    if (!WaitUntilHeld(JobTimeoutMs)) {
        Problem(session, "the stand-in never reached the hold");
    } else {
        SetStandIn("UNARC_STANDIN_HOLD", "");
        for (std::size_t j = 1; j < session.jobs.size(); ++j) {
            run.copy.SetFile(session.jobs[j].archive.string().c_str());
            run.copy.SetFile(session.jobs[j].destination.string().c_str());
            run.copy.Extract();
            ++run.injected["Extract mid-job"];
        }
        if (plan.movePlace == Place::AtHold) MoveNow(session, false);
        if (plan.exit == ExitPoint::AtHold) ExitNow(session);
        if (plan.unload == Place::AtHold) UnloadNow(session);
    }
    ReleaseHold();
    if (plan.hostStallMs != 0) {
        ++run.injected["host thread stops pumping"];
        Sleep(static_cast<DWORD>(plan.hostStallMs));
    }
}

// For a job that never ends: how far the library's calls got.
std::string CallsSoFar(const Session& session) {
    std::string calls;
    for (const LoggedCall& call : TakeCallLog(session.run.callLog)) {
        std::string tag = "?";
        for (const StressJob& job : session.jobs)
            if (!call.texts.empty() && call.texts.back() == job.archive.string()) tag = job.tag;
        calls += (calls.empty() ? "" : ", ") + (call.texts.empty() ? "?" : call.texts[0]) + " " + tag;
    }
    return "the library's calls: " + (calls.empty() ? "none" : calls) + "; " + std::to_string(Statements().Size()) +
           " statements";
}

// The host that still holds its copy asks GetData until the newest job is
// over and reads its outcome; then it lets go (and waits for the library to
// unload), or keeps the copy for the next session. A host that has let go
// mid-job waits for the unload alone. False when the jobs never end.
bool AwaitEnd(Session& session) {
    Run& run = session.run;
    const SessionPlan& plan = session.plan;
    const bool over = PumpUntil(
        [&session] { return !session.hostHoldsCopy || session.run.copy.GetData() != PLUGIN_JOB_RUNNING; },
        JobTimeoutMs);
    if (session.hostHoldsCopy) {
        if (!over) {
            Problem(session, "the jobs never ended: GetFile still says '" + std::string(run.copy.GetFile()) +
                                 "' after " + std::to_string(JobTimeoutMs / 1000) + " s; " + CallsSoFar(session));
            return false;
        }
        session.ended = true;
        session.outcome = run.copy.GetData();
        session.outcomeText = run.copy.GetFile();
        if (plan.exit == ExitPoint::AfterJob) {
            ExitNow(session);
            if (run.copy.GetData() != session.outcome) Problem(session, "an Exit after the job changed its outcome");
        }
    }
    session.statementMovesDone = true;  // a statement not sent by now never will be
    if (plan.keepLoaded && session.hostHoldsCopy) {
        ++run.injected["copy kept for the next session"];
        return true;
    }
    if (session.hostHoldsCopy) FreeLibrary(run.copy.module);
    run.copyLoaded = false;
    if (!PumpUntil([] { return !PluginLoaded(); }, JobTimeoutMs)) {
        Problem(session, "Plugin.dll still loaded " + std::to_string(JobTimeoutMs / 1000) +
                             " s after the host let go: a job never ended");
        return false;
    }
    return true;
}

// --- what each job may end with ------------------------------------------------------

const char* OutcomeName(std::int32_t outcome) {
    static const char* const Names[] = {"none",          "running",     "done",          "stopped",
                                        "nothing to do", "library error", "no library", "library fault",
                                        "refused entry"};
    return outcome >= 0 && outcome <= PLUGIN_JOB_REFUSED_ENTRY ? Names[outcome] : "unknown";
}

bool Stoppable(const Session& session) { return session.exitCalled && session.plan.exit != ExitPoint::AfterJob; }

// Exit came before the job's extraction could start: before the job, in its
// box, or at the first job's hold while the later jobs waited (or while the
// first was held in its listing). A stopped listing ends the job.
bool StoppedBeforeExtraction(const Session& session, std::size_t job) {
    if (!Stoppable(session)) return false;
    const ExitPoint exit = session.plan.exit;
    return exit == ExitPoint::BeforeJob || exit == ExitPoint::InBox ||
           (exit == ExitPoint::AtHold && (job > 0 || session.plan.hold == HoldPoint::Listing));
}

// The first file (not folder) in the library's order; the damage knob strikes there.
std::size_t FirstFile(const StressJob& job) {
    for (std::size_t i = 0; i < job.order.size(); ++i)
        if (!job.items[job.order[i]].isFolder) return i;
    return job.order.size();
}

// The outcome the plan gives the job when nothing stops it.
std::int32_t UnstoppedOutcome(const Session& session, const StressJob& job) {
    const LibraryFault fault = session.plan.fault;
    if (fault == LibraryFault::Damage)
        return FirstFile(job) < job.order.size() ? PLUGIN_JOB_LIBRARY_ERROR : PLUGIN_JOB_DONE;
    // ABI.md: a fault on a thread the library started ends the job with a
    // contained fault, the helper's included, even when its pass went on.
    if (CrashesPass(fault) || fault == LibraryFault::HelperAccessViolation) return PLUGIN_JOB_LIBRARY_FAULT;
    return job.hostilePath.empty() ? PLUGIN_JOB_DONE : PLUGIN_JOB_REFUSED_ENTRY;
}

std::vector<std::int32_t> PossibleOutcomes(const Session& session, std::size_t job) {
    const LibraryFault fault = session.plan.fault;
    const std::int32_t unstopped = UnstoppedOutcome(session, session.jobs[job]);
    // A killed listing call dies at its first answer, stopped or not.
    if (!Stoppable(session) || (KillsCallingThread(fault) && FaultPass(fault) == 'l')) return {unstopped};
    if (StoppedBeforeExtraction(session, job)) return {PLUGIN_JOB_STOPPED};
    // A stop the library has seen ends the job stopped, also when the call's
    // end was then lost: the plug-in goes on "as if the call had returned"
    // (ABI.md), and it would have returned the stop.
    return {PLUGIN_JOB_STOPPED, unstopped};
}

std::string OutcomeText(const StressJob& job, std::int32_t outcome) {
    switch (outcome) {
        case PLUGIN_JOB_DONE: {
            const std::size_t entries = job.items.size();
            return "done: " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
        }
        case PLUGIN_JOB_STOPPED: return "stopped: Exit was called";
        // The damaged file, in the library's words.
        case PLUGIN_JOB_LIBRARY_ERROR: return "failed: archive data corrupted (decompression fails)";
        case PLUGIN_JOB_LIBRARY_FAULT: return "failed: the extraction library faulted; the fault was contained";
        case PLUGIN_JOB_REFUSED_ENTRY: return "refused: an entry would leave the destination or is no file name";
        default: return "?";
    }
}

// GetFile's text is the expected one; a refused entry's names the hostile
// entry, or the folder on its way that the library first tried to make.
bool IsOutcomeText(const StressJob& job, std::int32_t outcome, const std::string& text) {
    const std::string expected = OutcomeText(job, outcome);
    if (outcome != PLUGIN_JOB_REFUSED_ENTRY) return text == expected;
    const std::string prefix = expected + ": ";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string named = text.substr(prefix.size());
    return !named.empty() && job.hostilePath.compare(0, named.size(), named) == 0 &&
           (named.size() == job.hostilePath.size() || job.hostilePath[named.size()] == '\\');
}

// What a job may have left, given how it ended.
struct JobRule {
    TreeRule tree;
    std::size_t statements = 0;
    bool whole = false;  // all of those statements, and the tree exactly
};

JobRule RuleFor(const Session& session, std::size_t index, std::int32_t outcome) {
    const StressJob& job = session.jobs[index];
    const LibraryFault fault = session.plan.fault;
    const std::size_t reachable = job.reachable;
    const std::size_t first = std::min<std::size_t>(1, reachable);
    JobRule rule;
    rule.tree.entries = reachable;
    rule.statements = 2 * reachable;
    switch (outcome) {
        case PLUGIN_JOB_DONE:
        case PLUGIN_JOB_REFUSED_ENTRY:
            rule.tree.exact = true;
            rule.whole = true;
            break;
        case PLUGIN_JOB_STOPPED:
            // A stopped listing ends the job: there is no extraction.
            if (StoppedBeforeExtraction(session, index)) {
                rule.tree.entries = 0;
                rule.statements = 0;
            }
            break;
        case PLUGIN_JOB_LIBRARY_FAULT:
            // A pass faults right after its first event: a listing leaves
            // nothing, an extraction its first entry at most (cut short when
            // a thread died with it open). After a helper's fault the work
            // thread goes on to its next event, which is answered with the
            // stop code: that may be the second entry's, its folders made
            // and its file opened (and deleted) before it.
            rule.tree.entries = FaultPass(fault) == 'l' ? 0 : first;
            rule.statements = 2 * rule.tree.entries;
            if (CrashesPass(fault) && rule.tree.entries != 0) rule.tree.mayBeCut = 0;
            if (fault == LibraryFault::HelperAccessViolation && reachable > 1) {
                rule.tree.entries = 2;
                rule.tree.mustBeGone = 1;
            }
            break;
        case PLUGIN_JOB_LIBRARY_ERROR:
            if (fault == LibraryFault::Damage) {
                // The first file fails its check and is deleted.
                rule.tree.entries = std::min(FirstFile(job) + 1, reachable);
                rule.tree.mustBeGone = FirstFile(job);
                rule.statements = 2 * rule.tree.entries;
            }
            break;
        default: break;  // anything else: held to what a stopped job may leave
    }
    return rule;
}

// For a job whose outcome the host could not see: what any of its possible
// outcomes allows.
JobRule MergedRule(const Session& session, std::size_t index) {
    const std::vector<std::int32_t> possible = PossibleOutcomes(session, index);
    JobRule merged = RuleFor(session, index, possible[0]);
    for (const std::int32_t outcome : possible) {
        const JobRule rule = RuleFor(session, index, outcome);
        const bool same = rule.tree.entries == merged.tree.entries && rule.statements == merged.statements;
        merged.tree.exact = merged.tree.exact && rule.tree.exact && same;
        merged.whole = merged.whole && rule.whole && same;
        merged.tree.entries = std::max(merged.tree.entries, rule.tree.entries);
        merged.statements = std::max(merged.statements, rule.statements);
        if (rule.tree.mayBeCut != TreeRule::NoEntry) merged.tree.mayBeCut = rule.tree.mayBeCut;
        if (rule.tree.mustBeGone != merged.tree.mustBeGone) merged.tree.mustBeGone = TreeRule::NoEntry;
    }
    return merged;
}

// --- the checks ----------------------------------------------------------------------

void CheckWindows(Session& session, const std::vector<Arrival>& arrivals) {
    const WindowMove move = session.plan.move;
    const bool lossy = session.moved && (move == WindowMove::ToNone || move == WindowMove::Destroy);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const bool afterMove = session.moved && i >= session.movedAt;
        if (afterMove && lossy) {
            Problem(session, "statement " + std::to_string(i + 1) + " arrived after the window was gone");
            return;
        }
        if (arrivals[i].window != (afterMove ? Receiver::Second : Receiver::Host)) {
            Problem(session, "statement " + std::to_string(i + 1) + " arrived at the wrong window");
            return;
        }
    }
}

// The stand-in's call log: each job's listing with exactly the plug-in's
// texts, then its extraction when the job went that far, and no other call.
void CheckCalls(Session& session) {
    Run& run = session.run;
    const LibraryFault fault = session.plan.fault;
    const std::vector<LoggedCall> calls = TakeCallLog(run.callLog);
    std::vector<bool> extracted;
    if (const std::string problem = MatchCalls(calls, session.jobs, extracted); !problem.empty())
        Problem(session, "the library's calls: " + problem);
    for (std::size_t j = 0; j < session.jobs.size() && j < extracted.size(); ++j) {
        const bool listingDies = KillsCallingThread(fault) && FaultPass(fault) == 'l';
        const bool stopped = StoppedBeforeExtraction(session, j);
        if (extracted[j] && (listingDies || stopped))
            Problem(session, session.jobs[j].tag + ": an extraction pass after a " +
                                 (listingDies ? "failed" : "stopped") + " listing");
    }
    for (const LoggedCall& call : calls) {
        if (!call.texts.empty() && call.texts[0] == "l") ++run.listingCalls;
        if (!call.texts.empty() && call.texts[0] == "x") ++run.extractionCalls;
    }
}

void CheckOutcome(Session& session) {
    if (!session.ended) return;
    const StressJob& last = session.jobs.back();
    const std::vector<std::int32_t> possible = PossibleOutcomes(session, session.jobs.size() - 1);
    ++session.run.outcomes[OutcomeName(session.outcome)];
    if (std::find(possible.begin(), possible.end(), session.outcome) == possible.end()) {
        std::string expected;
        for (const std::int32_t outcome : possible) expected += (expected.empty() ? "" : " or ") + std::string(OutcomeName(outcome));
        Problem(session, last.tag + ": the job ended '" + session.outcomeText + "' (" + OutcomeName(session.outcome) +
                             "), expected " + expected);
        return;
    }
    if (!IsOutcomeText(last, session.outcome, session.outcomeText))
        Problem(session, last.tag + ": GetFile says '" + session.outcomeText + "', expected '" +
                             OutcomeText(last, session.outcome) + "'" +
                             (session.outcome == PLUGIN_JOB_REFUSED_ENTRY ? " naming " + last.hostilePath : ""));
    // A helper that faults after the only entry lets the pass finish; the
    // job still ends with the fault (checked above), as ABI.md says.
    if (session.plan.fault == LibraryFault::HelperAccessViolation && last.items.size() == 1 &&
        session.outcome == PLUGIN_JOB_LIBRARY_FAULT)
        ++session.run.outcomes["library fault, the helper's pass finished"];
}

void CheckJobs(Session& session, const std::vector<Arrival>& arrivals) {
    Run& run = session.run;
    const WindowMove move = session.plan.move;
    const bool lossy = session.moved && (move == WindowMove::ToNone || move == WindowMove::Destroy);
    std::vector<JobRule> rules;
    std::vector<StatementRule> statementRules;
    for (std::size_t j = 0; j < session.jobs.size(); ++j) {
        const bool seen = session.ended && j + 1 == session.jobs.size();
        rules.push_back(seen ? RuleFor(session, j, session.outcome) : MergedRule(session, j));
        statementRules.push_back({&session.jobs[j], rules.back().statements, rules.back().whole});
    }
    if (const std::string problem = CheckStatements(arrivals, statementRules, lossy); !problem.empty())
        Problem(session, problem);
    // After Exit the event under way finishes (one statement at most), the
    // next "filename" event is still reported (two) and answered with the
    // stop code; each later job reports its first entry at most.
    const std::size_t later = session.jobs.size() - 1;
    if (Stoppable(session) && arrivals.size() > session.statementsAtExit + 3 + 2 * later)
        Problem(session, std::to_string(arrivals.size() - session.statementsAtExit) +
                             " statements after Exit: the stop was not seen");

    for (std::size_t j = 0; j < session.jobs.size(); ++j) {
        const StressJob& job = session.jobs[j];
        for (const Arrival& arrival : arrivals)
            if (!job.hostilePath.empty() && arrival.statement == Name(job.hostilePath))
                Problem(session, job.tag + ": a statement names the entry that must be refused");
        if (const std::string problem = CheckTree(job, rules[j].tree); !problem.empty()) Problem(session, problem);
        const bool whole = rules[j].tree.exact && rules[j].tree.entries == job.order.size();
        (whole ? run.wholeJobs : rules[j].tree.exact ? run.refusedJobs : run.partJobs) += 1;
    }
}

// Deletes the jobs' files. Nothing may hold them open once the jobs are
// over, whatever the library did: the job's end closed all it had opened.
void TidyUp(Session& session) {
    Run& run = session.run;
    for (const StressJob& job : session.jobs) {
        const Leftovers left = RemoveJobFiles(job);
        if (left.archiveHeld || left.filesHeld != 0)
            Problem(session, job.tag + ": " + (left.archiveHeld ? "the archive" : "a file in the destination") +
                                 " is still held open after the job");
    }
    if (const std::string problem = CheckBesideDestinations(run.root / "out", session.jobs, run.keptDestinations);
        !problem.empty())
        Problem(session, problem);
}

void CheckSession(Session& session) {
    const int boxes = BoxesShown() - session.boxesBefore;
    if (boxes != session.plan.jobs)
        Problem(session, std::to_string(boxes) + " boxes shown for " + std::to_string(session.plan.jobs) + " jobs");
    const std::vector<Arrival> arrivals = Statements().Take();
    CheckWindows(session, arrivals);
    CheckCalls(session);
    CheckOutcome(session);
    CheckJobs(session, arrivals);
    TidyUp(session);
}

void CountInjected(Run& run, const SessionPlan& plan) {
    if (plan.fault != LibraryFault::None) ++run.injected[std::string("library fault ") + FaultKnob(plan.fault)];
    if (plan.hostile == Hostile::ParentFolder) ++run.injected["hostile entry: a '..' part"];
    if (plan.hostile == Hostile::DeviceName) ++run.injected["hostile entry: a device name"];
    if (plan.delayMs != 0) ++run.injected["library delays its events"];
    if (plan.pushesInBox) ++run.injected["paths given while the box is open"];
}

}  // namespace

bool RunSession(Run& run, const SessionPlan& plan, std::vector<StressJob>& jobs) {
    Session session(run, plan, jobs);
    if (!SetUp(session)) return false;
    StartJobs(session);
    const bool ended = AwaitEnd(session);
    if (ended) PumpUntil([] { return false; }, 5);  // a destruction the window procedure posted happens now
    SetHostStatementHook(nullptr);
    SetHostDestroyedHook(nullptr);
    SetBoxAction(nullptr);
    ClearStandInSettings();
    if (!ended) return false;

    CheckSession(session);
    CountInjected(run, plan);
    run.jobs += plan.jobs;
    // The plug-in lays out a copy of the library of its own for each job:
    // the system's loader never has it.
    if (GetModuleHandleA("unarc.dll") != nullptr) Problem(session, "unarc.dll is loaded in the host's process");
    if (!IsWindow(run.host)) run.host = CreateHostWindow();
    return true;
}
