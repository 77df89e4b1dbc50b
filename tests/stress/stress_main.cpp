// plugin-stress: drives the built Plugin.dll, with the stand-in unarc.dll,
// through many jobs as a host would, with the host's moves and the library's
// faults drawn at random from a seed, and checks by itself that nothing
// crashes or hangs, that every job not stopped leaves its files byte for
// byte, that statements come whole and in order, and that the process holds
// no more handles, memory or threads at the end than after its warm-up.
//
//   plugin-stress [jobs [seed [seconds]]] [--verbose]
//
// jobs: how many Extract calls in all (the warm-up's included; default 300);
// seed: the random seed (default: from the clock; printed either way);
// seconds: no session starts after this time (default 600). A watchdog ends
// the process with exit code 3 when the main thread makes no progress for
// two minutes. Exit code 0 when every check passed, 1 otherwise.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "process_figures.h"
#include "stress_host.h"
#include "stress_jobs.h"
#include "stress_plan.h"

namespace {

// The figures may grow this much between the end of the warm-up and the end
// of the run and still count as the same. Wine keeps caches of its own (the
// heap's free lists, memory for windows made and destroyed, loader data for
// the library unloaded and loaded again) that move by a few blocks from one
// session to the next. In runs of 40 to 3000 jobs the growth stayed at or
// below +6 heap blocks, +0.5 KiB of heap, +1 handle and +512 KiB of private
// bytes. A leak of one block or one handle per job exceeds these within a
// few dozen jobs.
constexpr std::int64_t HandleTolerance = 2;
constexpr std::int64_t PrivateBytesTolerance = 2 << 20;
constexpr std::int64_t WorkingSetTolerance = 4 << 20;
constexpr std::int64_t HeapBytesTolerance = 16 << 10;
constexpr std::int64_t HeapBlocksTolerance = 16;

constexpr DWORD JobTimeoutMs = 60000;           // a session's jobs end within this
constexpr std::uint64_t WatchdogMs = 120000;    // no progress at all for this long: hung

struct Options {
    int jobs = 300;
    std::uint32_t seed = 0;
    int seconds = 600;
    bool verbose = false;
};

struct Run {
    Options options;
    std::filesystem::path root;
    PluginCopy copy;
    bool copyLoaded = false;  // a copy this host has loaded and not let go of
    HWND host = nullptr;
    SecondWindow second;
    int sessions = 0;
    int jobs = 0;
    int wholeJobs = 0;  // checked complete, byte for byte
    int partJobs = 0;   // stopped or failed: checked to hold nothing foreign
    std::map<std::string, int> injected;
    std::vector<std::string> failures;
    // The stand-in, like any library a structured exception is thrown
    // through, cannot clean up a pass it abandons that way: it keeps the
    // archive open and its memory for that pass. Counted here, since the
    // warm-up, so that the plug-in's own use can be told apart.
    int abandonedPasses = 0;
    int archivesHeld = 0;
    std::int64_t abandonedHeapBytes = 0;
    std::int64_t abandonedHeapBlocks = 0;
};

bool AbandonsPass(LibraryFault fault) { return fault != LibraryFault::None && fault != LibraryFault::Damage; }

// What the watchdog and the crash handler print: the session under way.
char CurrentSession[512] = "starting";
std::uint32_t RunSeed = 0;

void Fail(Run& run, const std::string& plan, const std::string& what) {
    const std::string line = "session " + std::to_string(run.sessions) + " (" + plan + "): " + what;
    std::printf("FAILED %s\n", line.c_str());
    std::fflush(stdout);
    run.failures.push_back(line);
}

DWORD WINAPI Watchdog(void*) {
    for (;;) {
        Sleep(1000);
        if (GetTickCount64() - LastHeartbeat() > WatchdogMs) {
            std::fprintf(stderr, "plugin-stress: HUNG, no progress for %" PRIu64 " s in %s (seed %u)\n",
                         WatchdogMs / 1000, CurrentSession, RunSeed);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* exception) {
    std::fprintf(stderr, "plugin-stress: CRASHED, exception %08lX at %p in %s (seed %u)\n",
                 exception->ExceptionRecord->ExceptionCode, exception->ExceptionRecord->ExceptionAddress,
                 CurrentSession, RunSeed);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 4);
    return EXCEPTION_EXECUTE_HANDLER;
}

void ResetHoldEvents() {
    for (const char* name : {"UnarcStandinHeld", "UnarcStandinRelease"}) {
        const std::string full = std::string(name) + "." + std::to_string(GetCurrentProcessId());
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, full.c_str());
        ResetEvent(event);
        CloseHandle(event);
    }
}

bool AllLastEntriesExist(const std::vector<StressJob>& jobs) {
    for (const StressJob& job : jobs)
        if (!LastEntryExists(job)) return false;
    return true;
}

// One session; false when the run cannot go on (a job that never ended).
bool RunSession(Run& run, const SessionPlan& plan, std::vector<StressJob>& jobs) {
    const std::string planText = Describe(plan);
    std::snprintf(CurrentSession, sizeof CurrentSession, "session %d, jobs %s.., plan %s", run.sessions,
                  jobs[0].tag.c_str(), planText.c_str());
    if (run.options.verbose) std::printf("session %d %s: %s\n", run.sessions, jobs[0].tag.c_str(), planText.c_str());
    Heartbeat();

    if (!run.copyLoaded) {
        if (PluginLoaded()) Fail(run, planText, "an earlier copy of Plugin.dll is still loaded");
        if (!LoadPluginCopy(run.copy)) {
            Fail(run, planText, "Plugin.dll cannot be loaded");
            return false;
        }
        run.copyLoaded = true;
    }
    PluginCopy& copy = run.copy;
    bool hostHoldsCopy = true;
    if (!IsWindow(run.host)) run.host = CreateHostWindow();
    copy.SetParentWindow(reinterpret_cast<uintptr_t>(run.host));

    ClearStandInSettings();
    ResetHoldEvents();
    if (plan.delayMs != 0) SetStandIn("UNARC_STANDIN_DELAY_MS", std::to_string(plan.delayMs));
    SetStandIn("UNARC_STANDIN_FAULT", FaultKnob(plan.fault));
    if (plan.hold == HoldPoint::Listing) SetStandIn("UNARC_STANDIN_HOLD", "l:total_files:1");
    if (plan.hold == HoldPoint::Extraction)
        SetStandIn("UNARC_STANDIN_HOLD", "x:filename:" + std::to_string(plan.holdFile));

    // The host's moves. Each records when it happened, to judge the jobs by.
    bool exitCalled = false;
    std::size_t statementsAtExit = 0;
    bool moved = false;
    std::size_t movedAt = 0;  // statements received before the move
    auto exitNow = [&] {
        copy.Exit();
        if (!exitCalled) statementsAtExit = Statements().Size();
        exitCalled = true;
        ++run.injected[plan.exit == ExitPoint::AfterJob ? "exit after the job" : "exit mid-job or before"];
    };
    auto unloadNow = [&] {
        FreeLibrary(copy.module);
        hostHoldsCopy = false;
        ++run.injected["host unloads mid-job"];
    };
    SetHostDestroyedHook([&] {
        moved = true;
        movedAt = Statements().Size();
    });
    auto moveNow = [&](bool fromWindowProcedure) {
        ++run.injected[plan.move == WindowMove::ToSecond          ? "window changed"
                       : plan.move == WindowMove::ToSecondStalled ? "window changed to a stalled thread"
                       : plan.move == WindowMove::ToNone          ? "window set to 0"
                                                                  : "host window destroyed"];
        switch (plan.move) {
            case WindowMove::ToSecondStalled:
                StallSecondWindow(run.second, static_cast<DWORD>(plan.secondStallMs));
                [[fallthrough]];
            case WindowMove::ToSecond:
                copy.SetParentWindow(reinterpret_cast<uintptr_t>(run.second.window));
                break;
            case WindowMove::ToNone: copy.SetParentWindow(0); break;
            case WindowMove::Destroy:
                if (fromWindowProcedure) {
                    PostDestroyHostWindow(run.host);
                } else {
                    DestroyWindow(run.host);
                }
                return;  // the destroy hook records the moment
            case WindowMove::None: return;
        }
        moved = true;
        movedAt = Statements().Size();
    };
    // The moves at a statement happen in the host window's procedure, while
    // the worker waits in SendMessage; once the host has let go of its copy
    // they are called off (a host calls nothing in a library it has freed).
    bool statementMovesDone = false;
    SetHostStatementHook([&](std::size_t received) {
        if (statementMovesDone || !hostHoldsCopy || received != plan.statementK) return;
        statementMovesDone = true;
        if (plan.movePlace == Place::AtStatement) moveNow(true);
        if (plan.exit == ExitPoint::AtStatement) exitNow();
        if (plan.procStallMs != 0) {
            ++run.injected["host window procedure stalls"];
            Sleep(static_cast<DWORD>(plan.procStallMs));
        }
        if (plan.unload == Place::AtStatement) unloadNow();
    });

    const int boxesBefore = BoxesShown();
    if (plan.exit == ExitPoint::BeforeJob) exitNow();
    const std::string archive = jobs[0].archive.string();
    const std::string destination = jobs[0].destination.string();
    if (plan.pushesInBox) {
        copy.SetFile("C:\\no such archive.arc");
        copy.SetFile("C:\\no such folder");
        SetBoxAction([&] {
            copy.SetFile(archive.c_str());
            copy.SetFile(destination.c_str());
            if (plan.exit == ExitPoint::InBox) exitNow();
        });
    } else {
        copy.SetFile(archive.c_str());
        copy.SetFile(destination.c_str());
        if (plan.exit == ExitPoint::InBox) SetBoxAction(exitNow);
    }
    copy.Extract();
    Heartbeat();

    if (plan.hold != HoldPoint::None) {
        if (!WaitUntilHeld(JobTimeoutMs)) {
            Fail(run, planText, "the stand-in never reached the hold");
        } else {
            SetStandIn("UNARC_STANDIN_HOLD", "");
            for (std::size_t j = 1; j < jobs.size(); ++j) {
                copy.SetFile(jobs[j].archive.string().c_str());
                copy.SetFile(jobs[j].destination.string().c_str());
                copy.Extract();
                ++run.injected["Extract mid-job"];
            }
            if (plan.movePlace == Place::AtHold) moveNow(false);
            if (plan.exit == ExitPoint::AtHold) exitNow();
            if (plan.unload == Place::AtHold) unloadNow();
        }
        ReleaseHold();
        if (plan.hostStallMs != 0) {
            ++run.injected["host thread stops pumping"];
            Sleep(static_cast<DWORD>(plan.hostStallMs));
        }
    }

    // The end of the jobs: the host lets go and waits for the library to
    // unload; or, to go on with the same copy or to call Exit once they are
    // over, it waits for their last files.
    if (plan.exit == ExitPoint::AfterJob || plan.keepLoaded) {
        if (!PumpUntil([&] { return AllLastEntriesExist(jobs); }, JobTimeoutMs)) {
            Fail(run, planText, "the jobs' last files never appeared");
        } else if (plan.exit == ExitPoint::AfterJob) {
            exitNow();
        }
    }
    const bool movesAtStatement = plan.movePlace == Place::AtStatement || plan.exit == ExitPoint::AtStatement ||
                                  plan.procStallMs != 0 || plan.unload == Place::AtStatement;
    if (movesAtStatement && hostHoldsCopy) {
        // Gives the moves at a statement their chance before letting go:
        // until they are made, or no statement has come for two seconds (a
        // stopped or failed job may never send the one they wait for).
        std::size_t seen = Statements().Size();
        ULONGLONG lastChange = GetTickCount64();
        PumpUntil(
            [&] {
                const std::size_t now = Statements().Size();
                if (now != seen) {
                    seen = now;
                    lastChange = GetTickCount64();
                }
                return statementMovesDone || GetTickCount64() - lastChange > 2000;
            },
            JobTimeoutMs);
        statementMovesDone = true;
    }
    const bool keepCopy = plan.keepLoaded && hostHoldsCopy;
    if (keepCopy) {
        ++run.injected["copy kept for the next session"];
    } else {
        if (hostHoldsCopy) FreeLibrary(copy.module);
        run.copyLoaded = false;
        if (!PumpUntil([] { return !PluginLoaded(); }, JobTimeoutMs)) {
            Fail(run, planText, "Plugin.dll still loaded " + std::to_string(JobTimeoutMs / 1000) +
                                    " s after the host let go: a job never ended");
            return false;
        }
    }
    PumpUntil([] { return false; }, 5);  // a destruction the window procedure posted happens now
    SetHostStatementHook(nullptr);
    SetHostDestroyedHook(nullptr);
    SetBoxAction(nullptr);
    ClearStandInSettings();

    // --- the checks ---
    const int boxes = BoxesShown() - boxesBefore;
    if (boxes != plan.jobs)
        Fail(run, planText, std::to_string(boxes) + " boxes shown for " + std::to_string(plan.jobs) + " jobs");

    const std::vector<Arrival> arrivals = Statements().Take();
    const bool stopped = exitCalled && plan.exit != ExitPoint::AfterJob;
    const bool whole = !stopped && plan.fault == LibraryFault::None;
    const bool lossy = moved && (plan.move == WindowMove::ToNone || plan.move == WindowMove::Destroy);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const bool afterMove = moved && i >= movedAt;
        const Receiver expected = afterMove ? Receiver::Second : Receiver::Host;
        if (afterMove && lossy) {
            Fail(run, planText, "statement " + std::to_string(i + 1) + " arrived after the window was gone");
            break;
        }
        if (arrivals[i].window != expected) {
            Fail(run, planText, "statement " + std::to_string(i + 1) + " arrived at the wrong window");
            break;
        }
    }
    // How far stopped and failing jobs may still go. After Exit the event
    // under way finishes (one statement at most), the next "filename" event
    // is still reported (two) and answered with the stop code; each later
    // job of the session reports its first file at most. A pass that fails
    // by exception does so after its first event.
    const std::size_t later = jobs.size() - 1;
    if (stopped && arrivals.size() > statementsAtExit + 3 + 2 * later)
        Fail(run, planText, std::to_string(arrivals.size() - statementsAtExit) +
                                " statements after Exit: the stop was not seen");
    const bool listingFails =
        plan.fault == LibraryFault::ListingRaise || plan.fault == LibraryFault::ListingAccessViolation;
    if (listingFails && !arrivals.empty())
        Fail(run, planText, "statements after a failed listing pass: the extraction pass ran");
    if (AbandonsPass(plan.fault) && !listingFails && arrivals.size() > 2 * jobs.size())
        Fail(run, planText, std::to_string(arrivals.size()) + " statements from passes that failed at their first event");
    if (const std::string problem = CheckStatements(arrivals, jobs, std::vector<bool>(jobs.size(), whole), lossy);
        !problem.empty())
        Fail(run, planText, problem);
    // Stopped before its first file, or failed at it: nothing written.
    const bool nothingWritten = plan.exit == ExitPoint::BeforeJob || plan.exit == ExitPoint::InBox ||
                                AbandonsPass(plan.fault);
    for (const StressJob& job : jobs) {
        const std::string problem = whole ? CheckWholeTree(job) : CheckPartTree(job);
        if (!problem.empty()) Fail(run, planText, problem);
        if (nothingWritten && !ReadTree(job.destination).empty())
            Fail(run, planText, job.tag + ": files written by a job stopped or failed before its first file");
        (whole ? run.wholeJobs : run.partJobs) += 1;
        if (!RemoveJobFiles(job)) {
            if (AbandonsPass(plan.fault)) {
                ++run.archivesHeld;
            } else {
                Fail(run, planText, job.tag + ": the archive is still held open after the job");
            }
        }
    }

    if (plan.fault != LibraryFault::None) ++run.injected[std::string("library fault ") + FaultKnob(plan.fault)];
    if (plan.delayMs != 0) ++run.injected["library delays its events"];
    if (plan.pushesInBox) ++run.injected["paths given while the box is open"];
    run.jobs += plan.jobs;
    if (!IsWindow(run.host)) run.host = CreateHostWindow();
    return true;
}

Options ReadOptions(int argc, char** argv) {
    Options options;
    options.seed = static_cast<std::uint32_t>(GetTickCount64() ^ (GetCurrentProcessId() << 16));
    int position = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--verbose") {
            options.verbose = true;
            continue;
        }
        const unsigned long value = std::strtoul(argument.c_str(), nullptr, 10);
        if (position == 0) options.jobs = static_cast<int>(value);
        if (position == 1) options.seed = static_cast<std::uint32_t>(value);
        if (position == 2) options.seconds = static_cast<int>(value);
        ++position;
    }
    return options;
}

std::string Growth(const char* what, std::int64_t before, std::int64_t after, std::int64_t tolerance, bool& within,
                   double unit = 1.0, const char* unitName = "") {
    const std::int64_t grown = after - before;
    const bool ok = grown <= tolerance;
    within = within && ok;
    char line[200];
    std::snprintf(line, sizeof line, "  %-14s %+12.1f%s (tolerance %.1f%s)%s\n", what, grown / unit, unitName,
                  tolerance / unit, unitName, ok ? "" : "  EXCEEDED");
    return line;
}

// Ends the copy this host may still hold, and waits until it is gone.
bool LetGo(Run& run) {
    if (run.copyLoaded) FreeLibrary(run.copy.module);
    run.copyLoaded = false;
    return PumpUntil([] { return !PluginLoaded(); }, JobTimeoutMs);
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.options = ReadOptions(argc, argv);
    RunSeed = run.options.seed;
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
    std::printf("plugin-stress: seed %u, %d jobs, time limit %d s\n", run.options.seed, run.options.jobs,
                run.options.seconds);
    SetUnhandledExceptionFilter(OnCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    run.root = std::filesystem::path(temp) / ("plugin-stress-" + std::to_string(GetCurrentProcessId()));
    RemoveTree(run.root);
    std::filesystem::create_directories(run.root);

    Heartbeat();
    HANDLE watchdog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    CloseHandle(watchdog);
    CloseEveryBox();
    run.host = CreateHostWindow();
    run.second = StartSecondWindow();

    // Every counter exists from the start: the map does not grow mid-run.
    for (const char* what : {"exit after the job", "exit mid-job or before", "host unloads mid-job", "window changed",
                             "window changed to a stalled thread", "window set to 0", "host window destroyed",
                             "host window procedure stalls", "Extract mid-job", "host thread stops pumping",
                             "copy kept for the next session", "library delays its events",
                             "paths given while the box is open", "library fault l:raise",
                             "library fault l:access-violation", "library fault x:raise",
                             "library fault x:access-violation", "library fault x:damage"})
        run.injected[what] = 0;

    std::mt19937 random(run.options.seed);
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG limit = static_cast<ULONGLONG>(run.options.seconds) * 1000;
    ProcessFigures baseline;
    bool running = true;
    bool timedOut = false;
    for (int index = 0; running && run.jobs < run.options.jobs; ++index) {
        if (GetTickCount64() - start > limit) {
            timedOut = true;
            break;
        }
        ++run.sessions;
        const bool measured = index >= WarmUpPlans;
        std::uint64_t heapBytesBefore = 0, heapBlocksBefore = 0, heapBytesAfter = 0, heapBlocksAfter = 0;
        SessionPlan plan;
        {
            std::vector<StressJob> jobs;
            auto tag = [&](int job) {
                char text[32];
                std::snprintf(text, sizeof text, "s%04dj%d", run.sessions, job);
                return std::string(text);
            };
            const bool createFirst = random() % 2 == 0;
            jobs.push_back(MakeStressJob(run.root, tag(1), random, createFirst));
            plan = index < WarmUpPlans ? WarmUpPlan(index, jobs[0].items.size()) : DrawPlan(random, jobs[0].items.size());
            if (index < WarmUpPlans) plan.createDestination = createFirst;
            for (int j = 2; j <= plan.jobs; ++j)
                jobs.push_back(MakeStressJob(run.root, tag(j), random, random() % 2 == 0));

            // The heap is measured around the session, its jobs' data alive
            // on both sides. A session whose library passes are abandoned
            // starts from no copy loaded, so that what an earlier session's
            // copy frees is not counted against it.
            if (measured && AbandonsPass(plan.fault) && run.copyLoaded) running = LetGo(run);
            if (measured) {
                PumpUntil([] { return false; }, 20);
                CountHeaps(heapBytesBefore, heapBlocksBefore);
            }
            if (running) running = RunSession(run, plan, jobs);
            if (measured && running) {
                PumpUntil([] { return false; }, 20);
                CountHeaps(heapBytesAfter, heapBlocksAfter);
            }
        }
        if (measured && running) {
            const auto bytes = static_cast<std::int64_t>(heapBytesAfter - heapBytesBefore);
            const auto blocks = static_cast<std::int64_t>(heapBlocksAfter - heapBlocksBefore);
            if (run.options.verbose) std::printf("  heap %+lld bytes in %+lld blocks\n", static_cast<long long>(bytes), static_cast<long long>(blocks));
            if (AbandonsPass(plan.fault)) {
                run.abandonedPasses += plan.jobs;
                run.abandonedHeapBytes += bytes;
                run.abandonedHeapBlocks += blocks;
            }
        }

        if (running && index + 1 == WarmUpPlans) {
            // The warm-up is over: every kind of move has been made once.
            running = LetGo(run);
            PumpUntil([] { return false; }, 300);
            baseline = SampleProcess();
            run.archivesHeld = 0;
            std::printf("after the warm-up (%d jobs): %s\n", run.jobs, Describe(baseline).c_str());
        }
        if (running && run.jobs / 50 != (run.jobs - plan.jobs) / 50)
            std::printf("%d jobs, %d sessions, %zu failures, %.0f s\n", run.jobs, run.sessions, run.failures.size(),
                        (GetTickCount64() - start) / 1000.0);
    }
    if (!running) {
        std::printf("plugin-stress: stopped: a job never ended (seed %u)\n", run.options.seed);
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);  // its worker may be stuck anywhere
    }
    if (!LetGo(run)) Fail(run, "end of the run", "Plugin.dll never unloaded");
    if (timedOut) std::printf("time limit reached\n");

    std::printf("%d jobs in %d sessions, %.1f s: %d checked whole and byte-identical, %d stopped or failed and checked to hold only their own files\n",
                run.jobs, run.sessions, (GetTickCount64() - start) / 1000.0, run.wholeJobs, run.partJobs);
    std::printf("injected:\n");
    for (const auto& [what, count] : run.injected) std::printf("  %-38s %d\n", what.c_str(), count);

    if (run.sessions > WarmUpPlans) {
        PumpUntil([] { return false; }, 300);
        const ProcessFigures end = SampleProcess();
        std::printf("at the end: %s\n", Describe(end).c_str());
        bool within = true;
        std::string report;
        // What the stand-in kept for the passes it abandoned is set aside:
        // one archive handle each, and the heap blocks measured around those
        // sessions.
        report += Growth("handles", baseline.handles + run.archivesHeld, end.handles, HandleTolerance, within);
        report += Growth("private bytes", static_cast<std::int64_t>(baseline.privateBytes),
                         static_cast<std::int64_t>(end.privateBytes), PrivateBytesTolerance, within, 1024, " KiB");
        report += Growth("working set", static_cast<std::int64_t>(baseline.workingSet),
                         static_cast<std::int64_t>(end.workingSet), WorkingSetTolerance, within, 1024, " KiB");
        report += Growth("heap bytes", static_cast<std::int64_t>(baseline.heapBytes) + run.abandonedHeapBytes,
                         static_cast<std::int64_t>(end.heapBytes), HeapBytesTolerance, within, 1024, " KiB");
        report += Growth("heap blocks", static_cast<std::int64_t>(baseline.heapBlocks) + run.abandonedHeapBlocks,
                         static_cast<std::int64_t>(end.heapBlocks), HeapBlocksTolerance, within);
        report += Growth("threads", baseline.threads, end.threads, 0, within);
        std::printf("set aside for %d library passes abandoned by exception: %d archive handles, %+.1f KiB in %+lld heap blocks\n",
                    run.abandonedPasses, run.archivesHeld, run.abandonedHeapBytes / 1024.0,
                    static_cast<long long>(run.abandonedHeapBlocks));
        std::printf("growth since the warm-up:\n%s", report.c_str());
        if (!within) Fail(run, "end of the run", "the process holds more than after the warm-up");
    }

    StopSecondWindow(run.second);
    RemoveTree(run.root);
    for (const std::string& failure : run.failures) std::printf("failure: %s\n", failure.c_str());
    std::printf("plugin-stress: seed %u: %zu failures\n", run.options.seed, run.failures.size());
    std::fflush(stdout);
    return run.failures.empty() ? 0 : 1;
}
