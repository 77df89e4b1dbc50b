// plugin-stress: drives the built Plugin.dll, with the stand-in unarc.dll,
// through many jobs as a host would, with the host's moves and the library's
// faults drawn at random from a seed, and checks by itself that nothing
// crashes or hangs, that every job ends with the outcome its plan allows,
// that every job not stopped or failed leaves its files byte for byte, that
// statements come whole and in the library's order, and that the process
// holds no more handles, memory or threads at the end than after its
// warm-up, once what the stand-in leaves behind by design is set aside.
//
//   plugin-stress [jobs [seed [seconds]]] [--verbose] [--without KIND,...]
//
// jobs: how many Extract calls in all (the warm-up's included; default 300);
// seed: the random seed (default: from the clock; printed either way);
// seconds: no session starts after this time (default 600). --without leaves
// the stand-in's faults of those kinds out (e.g. work-abort; "raise" is both
// passes' raise). A watchdog ends the process with exit code 3 when the main
// thread makes no progress for two minutes. Exit code 0 when every check
// passed, 1 otherwise.
//
// What the stand-in leaves behind by design is set aside exactly. After
// the warm-up, unarc.dll is called directly, five times for each pass, with
// the texts the plug-in gives it for a job of the run's shape and a copy of
// Plugin.dll loaded (a thread started meanwhile gets a block of its
// thread-local data); the median of each figure's growth is one call's
// share. Measured under Wine 8.0 (i686 build, 2 cores):
//   - each call: 2 event handles, its timer thread parked for good (started
//     inside unarc.dll: threads are told apart by their start address), 479
//     heap bytes in 10 blocks for a listing, 519 in 11 for an extraction;
//   - each parked thread: 2,112 KiB of address space, all committed (its
//     1 MiB stack, Wine's own 1 MiB stack for it, a 64 KiB TEB slot), about
//     1 MiB of it resident. Memory that threads and heaps hold is left out
//     of the private-bytes and working-set checks, since threads are counted
//     exactly and heaps by their blocks;
//   - a pass that ends abnormally leaves what a crash leaves. One whose
//     calling thread is killed (raise, access-violation) also parks its work
//     thread, counted from the call log; one whose calling or work thread is
//     killed keeps its archive, and the file it was writing, open, counted
//     from the files that cannot be deleted. The memory of sessions whose
//     passes end abnormally (those, a faulting helper's, one whose lost end
//     the plug-in ends by exception: a heap block or so each) is measured
//     around them.
// Calls are counted from the stand-in's call log, which also shows that each
// job's passes got exactly the plug-in's texts.
//
// The limit is address space: every call parks a thread for good. Linked
// with 1 MiB stacks (as an MSVC host is) and large-address-aware, a bare
// process under Wine holds 1,921 parked threads (646 with mingw's 2 MiB
// stacks in 2 GiB). After the warm-up 3.9 GiB is unused; no session starts
// once less than 256 MiB and twelve threads' worth are left, which a run
// reaches after some 1,690 calls, about 980 jobs (seed 20261213: 981 jobs in
// 646 sessions, 212 s). Runs asking for more end there, as at their time
// limit. 700 jobs take about 135 s, the test's 60 jobs about 15 s.
//
// Growth beyond the stand-in's share in runs of 300 to 981 jobs: handles and
// threads exactly 0; heap within 1 KiB, and up to 14 blocks either way
// (Wine's window caches, a kept copy's texts freed a session later, what the
// sessions measured around caught of those); private bytes outside threads
// and heaps 0 to +320 KiB. The working set outside them grows 1.5 to 2 KiB a
// job (Wine's own bookkeeping, outside what the Windows calls show): 1.5 MiB
// at the limit, within its tolerance.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library_calls.h"
#include "process_figures.h"
#include "stress_host.h"
#include "stress_jobs.h"
#include "stress_plan.h"
#include "stress_session.h"

namespace {

// What the plug-in's own use of the process may grow by between the end of
// the warm-up and the end of the run, once the stand-in's share is set
// aside. Wine keeps caches of its own (the heap's free lists, memory for
// windows made and destroyed, loader data for the library unloaded and
// loaded again) that move by a few blocks from one session to the next.
// Handles and threads have none: they are counted exactly.
constexpr std::int64_t PrivateBytesTolerance = 2 << 20;
constexpr std::int64_t WorkingSetTolerance = 4 << 20;
constexpr std::int64_t HeapBytesTolerance = 16 << 10;
constexpr std::int64_t HeapBlocksTolerance = 16;

constexpr std::uint64_t WatchdogMs = 120000;  // no progress at all for this long: hung
constexpr int ProbeCalls = 5;                 // direct calls of each pass to measure one call's residue
// The most calls a session makes (three jobs, two passes), each leaving up
// to two threads' stacks; and room kept for everything else.
constexpr int MostThreadsPerSession = 12;
constexpr std::uint64_t AddressSpaceKept = 256ull << 20;

std::uint32_t RunSeed = 0;

DWORD WINAPI Watchdog(void*) {
    for (;;) {
        Sleep(1000);
        if (GetTickCount64() - LastHeartbeat() > WatchdogMs) {
            // The measurement under way, if any, else the session.
            std::fprintf(stderr, "plugin-stress: HUNG, no progress for %" PRIu64 " s in %s (seed %u)\n",
                         WatchdogMs / 1000, CurrentMeasurement[0] != '\0' ? CurrentMeasurement : CurrentSession,
                         RunSeed);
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

bool LeaveOut(Options& options, const std::string& kinds) {
    std::size_t start = 0;
    while (start <= kinds.size()) {
        const std::size_t comma = kinds.find(',', start);
        const std::string kind = kinds.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool known = false;
        for (int f = 1; f < LibraryFaultKinds; ++f) {
            if (kind == FaultKind(static_cast<LibraryFault>(f)) || kind == FaultKnob(static_cast<LibraryFault>(f))) {
                options.without.insert(static_cast<LibraryFault>(f));
                known = true;
            }
        }
        if (!known) return false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool ReadOptions(int argc, char** argv, Options& options) {
    options.seed = static_cast<std::uint32_t>(GetTickCount64() ^ (GetCurrentProcessId() << 16));
    int position = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--verbose") {
            options.verbose = true;
            continue;
        }
        if (argument == "--without") {
            if (i + 1 == argc || !LeaveOut(options, argv[++i])) return false;
            continue;
        }
        const unsigned long value = std::strtoul(argument.c_str(), nullptr, 10);
        if (position == 0) options.jobs = static_cast<int>(value);
        if (position == 1) options.seed = static_cast<std::uint32_t>(value);
        if (position == 2) options.seconds = static_cast<int>(value);
        ++position;
    }
    return true;
}

// The run's folder in its short form, every part of it within 8.3: the
// plug-in hands the library the short form of a path, or the long one when
// it does not exist yet, and these are then the same texts, of the same
// length, whatever the session did.
std::filesystem::path RunFolder() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    char shortTemp[MAX_PATH];
    const DWORD length = GetShortPathNameA(temp, shortTemp, MAX_PATH);
    char name[16];
    std::snprintf(name, sizeof name, "ps%06lx", GetCurrentProcessId() & 0xFFFFFFul);
    return std::filesystem::path(length != 0 && length < MAX_PATH ? shortTemp : temp) / name;
}

std::string Tag(int session, int job) {
    char text[32];
    std::snprintf(text, sizeof text, "s%04dj%d", session, job);
    return text;
}

// Ends the copy this host may still hold, and waits until it is gone.
bool LetGo(Run& run) {
    if (run.copyLoaded) FreeLibrary(run.copy.module);
    run.copyLoaded = false;
    return PumpUntil([] { return !PluginLoaded(); }, JobTimeoutMs);
}

std::vector<StressJob> MakeJobs(Run& run, const SessionPlan& plan, std::mt19937& random) {
    std::vector<StressJob> jobs;
    for (int j = 1; j <= plan.jobs; ++j) {
        const bool create = j == 1 ? plan.createDestination : random() % 2 == 0;
        const Hostile hostile = j == plan.hostileJob ? plan.hostile : Hostile::None;
        jobs.push_back(MakeStressJob(run.root, Tag(run.sessions, j), random, create, hostile));
    }
    return jobs;
}

// What the stand-in leaves per call, measured once, after the warm-up, by
// calling it directly with the texts the plug-in would give it for a job of
// the run's own shape. A copy of Plugin.dll is loaded meanwhile, as it is
// for every call in the run, but runs no job: a thread started while it is
// loaded gets a block of its thread-local data, which a parked thread keeps.
// The stand-in's design says two event handles and one parked thread per
// call; anything else is wrong.
bool MeasureResidue(Run& run, PassResidue& residue) {
    std::mt19937 probeRandom(1);
    const StressJob probe = MakeStressJob(run.root, Tag(0, 1), probeRandom, true, Hostile::None);
    std::string problem = "Plugin.dll cannot be loaded";
    PluginCopy copy{};
    bool measured = LoadPluginCopy(copy);
    if (measured) {
        measured = run.library != nullptr &&
                   MeasureCallResidue(run.library, probe, run.callLog, ProbeCalls, residue, problem);
        FreeLibrary(copy.module);
    }
    RemoveJobFiles(probe);
    if (!measured) {
        Fail(run, "measuring one call", run.library == nullptr ? "unarc.dll was never loaded" : problem);
        return false;
    }
    std::printf("one call leaves: listing %s; extraction %s\n", Describe(residue.listing).c_str(),
                Describe(residue.extraction).c_str());
    for (const CallResidue* pass : {&residue.listing, &residue.extraction})
        if (pass->handles != 2 || pass->libraryThreads != 1)
            Fail(run, "measuring one call",
                 "a call leaves " + std::to_string(pass->handles) + " handles and " +
                     std::to_string(pass->libraryThreads) + " threads, not the 2 event handles and 1 timer thread");
    return true;
}

std::string Growth(const char* what, std::int64_t expected, std::int64_t found, std::int64_t tolerance, bool& within,
                   double unit = 1.0, const char* unitName = "") {
    const std::int64_t grown = found - expected;
    const bool ok = grown <= tolerance && (tolerance != 0 || grown == 0);
    within = within && ok;
    char line[200];
    std::snprintf(line, sizeof line, "  %-16s %+12.1f%s (tolerance %.1f%s)%s\n", what, grown / unit, unitName,
                  tolerance / unit, unitName, ok ? "" : "  EXCEEDED");
    return line;
}

// The end figures against the warm-up's, the stand-in's share set aside:
// per call what the probe measured (for every call: handles and threads;
// for the calls of sessions whose passes end normally: memory), what the
// other sessions grew by around them, the files crashed passes' threads
// hold open, and the work threads blocked for ever with their calls.
void CheckGrowth(Run& run, const ProcessFigures& baseline, const PassResidue& residue) {
    PumpUntil([] { return false; }, 300);
    const ProcessFigures end = SampleProcess(run.library);
    std::printf("at the end: %s\n", Describe(end).c_str());
    const LibraryLeftovers& left = run.leftovers;
    const std::int64_t listings = left.listingCalls, extractions = left.extractionCalls;
    const std::int64_t plainListings = listings - left.abnormalListingCalls;
    const std::int64_t plainExtractions = extractions - left.abnormalExtractionCalls;
    auto perCall = [&](std::int64_t CallResidue::*figure, std::int64_t l, std::int64_t x) {
        return l * (residue.listing.*figure) + x * (residue.extraction.*figure);
    };
    const std::int64_t handles = perCall(&CallResidue::handles, listings, extractions) + left.archivesHeld + left.filesHeld;
    // A call made straight leaves its timer thread (the probe's figure), but
    // through the plug-in none of a call's threads outlives the call's end:
    // the plug-in ends the parked timer and the blocked work threads then.
    const std::int64_t libraryThreads = 0;
    const std::int64_t heapBytes = perCall(&CallResidue::heapBytes, plainListings, plainExtractions) + left.abnormalHeapBytes;
    const std::int64_t heapBlocks = perCall(&CallResidue::heapBlocks, plainListings, plainExtractions) + left.abnormalHeapBlocks;
    const std::int64_t privateBytes =
        perCall(&CallResidue::privateBytes, plainListings, plainExtractions) + left.abnormalPrivateBytes;
    const std::int64_t workingSet = perCall(&CallResidue::workingSet, plainListings, plainExtractions) + left.abnormalWorkingSet;
    std::printf("set aside for the stand-in: %lld calls (%lld listings, %lld extractions), %d of them in %d sessions "
                "whose passes ended abnormally; %d work threads blocked with their calls; %d archives and %d files "
                "held open; "
                "%lld handles, %lld threads, %+.1f KiB heap in %+lld blocks, %+.1f MiB private and %+.1f MiB working set outside threads and heaps\n",
                static_cast<long long>(listings + extractions), static_cast<long long>(listings),
                static_cast<long long>(extractions), left.abnormalListingCalls + left.abnormalExtractionCalls,
                left.abnormalSessions, left.parkedWorkThreads, left.archivesHeld, left.filesHeld,
                static_cast<long long>(handles), static_cast<long long>(libraryThreads), heapBytes / 1024.0,
                static_cast<long long>(heapBlocks), privateBytes / 1048576.0, workingSet / 1048576.0);

    bool within = true;
    std::string report;
    report += Growth("handles", baseline.handles + handles, end.handles, 0, within);
    report += Growth("library threads", baseline.moduleThreads + libraryThreads, end.moduleThreads, 0, within);
    report += Growth("other threads", baseline.threads - baseline.moduleThreads, end.threads - end.moduleThreads, 0,
                     within);
    report += Growth("private bytes", PrivateElsewhere(baseline) + privateBytes, PrivateElsewhere(end),
                     PrivateBytesTolerance, within, 1024, " KiB");
    report += Growth("working set", WorkingSetElsewhere(baseline) + workingSet, WorkingSetElsewhere(end),
                     WorkingSetTolerance, within, 1024, " KiB");
    report += Growth("heap bytes", static_cast<std::int64_t>(baseline.heapBytes) + heapBytes,
                     static_cast<std::int64_t>(end.heapBytes), HeapBytesTolerance, within, 1024, " KiB");
    report += Growth("heap blocks", static_cast<std::int64_t>(baseline.heapBlocks) + heapBlocks,
                     static_cast<std::int64_t>(end.heapBlocks), HeapBlocksTolerance, within);
    std::printf("growth since the warm-up, beyond the stand-in's share (private bytes and working set: outside "
                "threads and heaps):\n%s",
                report.c_str());
    if (!within) Fail(run, "end of the run", "the process holds more than after the warm-up");
}

// What a session grew by on the heap, and outside the threads' own memory.
struct MemoryGrowth {
    std::int64_t heapBytes, heapBlocks, privateBytes, workingSet;
};

ProcessFigures SettledSample() {
    PumpUntil([] { return false; }, 20);
    return SampleProcess();
}

MemoryGrowth Between(const ProcessFigures& before, const ProcessFigures& after) {
    return {static_cast<std::int64_t>(after.heapBytes - before.heapBytes),
            static_cast<std::int64_t>(after.heapBlocks - before.heapBlocks),
            PrivateElsewhere(after) - PrivateElsewhere(before),
            WorkingSetElsewhere(after) - WorkingSetElsewhere(before)};
}

// Makes the session's jobs and runs it. A session whose passes end
// abnormally is measured around, its jobs' data alive on both sides, from no copy loaded
// (so that what an earlier session's copy frees is not counted against it):
// that growth is the stand-in's. With --verbose every session prints what it
// grew by beyond the stand-in's share. False when the run cannot go on.
bool PlaySession(Run& run, SessionPlan plan, std::mt19937& random, bool warmUp, const PassResidue& residue) {
    if (run.options.without.count(plan.fault) != 0) plan.fault = LibraryFault::None;
    if (warmUp) plan.createDestination = random() % 2 == 0;
    std::vector<StressJob> jobs = MakeJobs(run, plan, random);
    if (!warmUp) PlaceInFirstJob(plan, random, jobs[0].reachable);

    const bool abnormal = !warmUp && EndsPassAbnormally(plan.fault);
    if (abnormal && run.copyLoaded && !LetGo(run)) return false;
    const bool sampled = abnormal || (run.options.verbose && !warmUp);
    const ProcessFigures before = sampled ? SettledSample() : ProcessFigures{};
    const LibraryLeftovers callsBefore = run.leftovers;
    if (!RunSession(run, plan, jobs)) return false;
    if (!sampled) return true;

    const MemoryGrowth grown = Between(before, SettledSample());
    LibraryLeftovers& left = run.leftovers;
    if (abnormal) {
        ++left.abnormalSessions;
        left.abnormalHeapBytes += grown.heapBytes;
        left.abnormalHeapBlocks += grown.heapBlocks;
        left.abnormalPrivateBytes += grown.privateBytes;
        left.abnormalWorkingSet += grown.workingSet;
        return true;
    }
    const std::int64_t l = left.listingCalls - callsBefore.listingCalls;
    const std::int64_t x = left.extractionCalls - callsBefore.extractionCalls;
    auto beyond = [&](std::int64_t found, std::int64_t CallResidue::*perCall) {
        return static_cast<long long>(found - l * (residue.listing.*perCall) - x * (residue.extraction.*perCall));
    };
    std::printf("  beyond the stand-in's: heap %+lld bytes in %+lld blocks; outside threads and heaps, private %+lld KiB, "
                "working set %+lld KiB\n",
                beyond(grown.heapBytes, &CallResidue::heapBytes), beyond(grown.heapBlocks, &CallResidue::heapBlocks),
                beyond(grown.privateBytes, &CallResidue::privateBytes) / 1024,
                beyond(grown.workingSet, &CallResidue::workingSet) / 1024);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    if (!ReadOptions(argc, argv, run.options)) {
        std::fprintf(stderr, "usage: plugin-stress [jobs [seed [seconds]]] [--verbose] [--without KIND,...]\n");
        return 2;
    }
    RunSeed = run.options.seed;
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
    std::string leftOut;
    for (const LibraryFault fault : run.options.without) leftOut += std::string(leftOut.empty() ? "" : ", ") + FaultKnob(fault);
    std::printf("plugin-stress: seed %u, %d jobs, time limit %d s%s%s\n", run.options.seed, run.options.jobs,
                run.options.seconds, leftOut.empty() ? "" : "; left out: ", leftOut.c_str());
    SetUnhandledExceptionFilter(OnCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    run.root = RunFolder();
    run.callLog = run.root / "calls.log";
    RemoveTree(run.root);
    std::filesystem::create_directories(run.root / "out");

    Heartbeat();
    HANDLE watchdog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    CloseHandle(watchdog);
    CloseEveryBox();
    run.host = CreateHostWindow();
    run.second = StartSecondWindow();

    // Every counter exists from the start: the maps do not grow mid-run.
    for (const char* what : {"exit after the job", "exit mid-job or before", "host unloads mid-job", "window changed",
                             "window changed to a stalled thread", "window set to 0", "host window destroyed",
                             "host window procedure stalls", "Extract mid-job", "host thread stops pumping",
                             "copy kept for the next session", "library delays its events",
                             "paths given while the box is open", "hostile entry: a '..' part",
                             "hostile entry: a device name"})
        run.injected[what] = 0;
    for (int f = 1; f < LibraryFaultKinds; ++f)
        run.injected[std::string("library fault ") + FaultKnob(static_cast<LibraryFault>(f))] = 0;
    for (const char* outcome : {"done", "stopped", "library error", "library fault", "refused entry",
                                "library fault, the helper's pass finished"})
        run.outcomes[outcome] = 0;

    std::mt19937 random(run.options.seed);
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG limit = static_cast<ULONGLONG>(run.options.seconds) * 1000;
    ProcessFigures baseline;
    PassResidue residue;
    std::int64_t threadAddressSpace = 0;  // what one parked thread takes, from the probe
    bool running = true;
    const char* stoppedBy = nullptr;
    for (int index = 0; running && run.jobs < run.options.jobs; ++index) {
        if (GetTickCount64() - start > limit) {
            stoppedBy = "time limit reached";
            break;
        }
        if (threadAddressSpace != 0 &&
            UnusedAddressSpace() < AddressSpaceKept + MostThreadsPerSession * static_cast<std::uint64_t>(threadAddressSpace)) {
            stoppedBy = "address space limit reached: the stand-in's parked threads fill it";
            break;
        }
        ++run.sessions;
        const bool warmUp = index < WarmUpPlans;
        const SessionPlan plan = warmUp ? WarmUpPlan(index) : DrawPlan(random);
        running = PlaySession(run, plan, random, warmUp, residue);

        if (running && index + 1 == WarmUpPlans) {
            // The warm-up is over: every kind of move and fault has been met
            // once. One call's residue is measured, then the baseline.
            running = LetGo(run) && MeasureResidue(run, residue);
            threadAddressSpace = std::max(residue.listing.addressSpace, residue.extraction.addressSpace);
            PumpUntil([] { return false; }, 300);
            baseline = SampleProcess(run.library);
            run.leftovers = LibraryLeftovers{};
            std::printf("after the warm-up (%d jobs): %s\n", run.jobs, Describe(baseline).c_str());
        }
        if (running && run.jobs / 50 != (run.jobs - plan.jobs) / 50)
            std::printf("%d jobs, %d sessions, %zu failures, %.0f s\n", run.jobs, run.sessions, run.failures.size(),
                        (GetTickCount64() - start) / 1000.0);
    }
    if (!running) {
        for (const std::string& failure : run.failures) std::printf("failure: %s\n", failure.c_str());
        std::printf("plugin-stress: stopped: a job never ended (seed %u)\n", run.options.seed);
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);  // its worker may be stuck anywhere
    }
    if (!LetGo(run)) Fail(run, "end of the run", "Plugin.dll never unloaded");
    if (stoppedBy != nullptr) std::printf("%s\n", stoppedBy);

    std::printf("%d jobs in %d sessions, %.1f s: %d checked whole and byte-identical, %d refused an entry and checked "
                "whole up to it, %d stopped or failed and checked to hold only what they may\n",
                run.jobs, run.sessions, (GetTickCount64() - start) / 1000.0, run.wholeJobs, run.refusedJobs,
                run.partJobs);
    std::printf("injected (sessions):\n");
    for (const auto& [what, count] : run.injected) std::printf("  %-38s %d\n", what.c_str(), count);
    std::printf("outcomes the host read (the last job of a session):\n");
    for (const auto& [what, count] : run.outcomes) std::printf("  %-38s %d\n", what.c_str(), count);

    if (run.sessions > WarmUpPlans) CheckGrowth(run, baseline, residue);

    StopSecondWindow(run.second);
    RemoveTree(run.root);
    for (const std::string& failure : run.failures) std::printf("failure: %s\n", failure.c_str());
    std::printf("plugin-stress: seed %u: %zu failures\n", run.options.seed, run.failures.size());
    std::fflush(stdout);
    return run.failures.empty() ? 0 : 1;
}
