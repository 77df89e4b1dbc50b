// plugin-stress: drives the built Plugin.dll, with the stand-in unarc.dll,
// through many jobs as a host would, with the host's moves and the library's
// faults drawn at random from a seed, and checks by itself that nothing
// crashes or hangs, that every job ends with the outcome its plan allows,
// that every job not stopped or failed leaves its files byte for byte, that
// statements come whole and in the library's order, and that the process
// holds no more at the end than after its warm-up.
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
// Nothing of the library's is set aside. Each job runs a copy of unarc.dll
// that the plug-in lays out itself, and at the job's end the plug-in ends
// every thread the library started and gives back everything it held, its
// faults and crashed passes included: its parked timer, the work threads of
// calls whose calling thread was killed, the files those kept open, its
// heap. So after the warm-up the process's handles, threads and
// thread-local indexes may not grow at all, and its memory only within the
// tolerances below; unarc.dll is never loaded by the system, and no file of
// a job is held open once the job is over.
//
// Measured under Wine 8.0 (i686 build, 2 cores shared), growth since the
// warm-up in runs of 60 to 1,002 jobs (up to 1,709 library calls):
// handles, threads and thread-local indexes exactly 0; private bytes outside
// threads and heaps 0; heap +4.1 KiB in 3 blocks, after 60 jobs as after
// 1,000; working set outside threads and heaps up to +32 KiB. 60 jobs take
// about 15 s, 1,000 about 3 minutes.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "library_calls.h"
#include "process_figures.h"
#include "stress_host.h"
#include "stress_jobs.h"
#include "stress_plan.h"
#include "stress_session.h"

namespace {

// What the process may grow by between the end of the warm-up and the end of
// the run. Wine keeps caches of its own (the heap's free lists, memory for
// windows made and destroyed, loader data for the plug-in unloaded and
// loaded again) that move by a few blocks from one session to the next.
// Handles, threads and thread-local indexes have none: they are counted
// exactly.
constexpr std::int64_t PrivateBytesTolerance = 2 << 20;
constexpr std::int64_t WorkingSetTolerance = 4 << 20;
constexpr std::int64_t HeapBytesTolerance = 16 << 10;
constexpr std::int64_t HeapBlocksTolerance = 16;

constexpr std::uint64_t WatchdogMs = 120000;  // no progress at all for this long: hung
// A thread on its way out (the plug-in's last worker, as it unloads) may
// still be counted for a moment.
constexpr DWORD ThreadsSettleMs = 2000;

std::uint32_t RunSeed = 0;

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

// What the process holds once no copy of the plug-in is loaded, a thread on
// its way out given the time to go.
struct Figures {
    ProcessFigures process;
    std::uint32_t freeTlsIndexes;
};

Figures Settled() {
    // Until two looks 100 ms apart count the same threads.
    std::uint32_t last = SampleProcess().threads;
    PumpUntil([&last] {
        PumpUntil([] { return false; }, 100);
        const std::uint32_t now = SampleProcess().threads;
        return std::exchange(last, now) == now;
    }, ThreadsSettleMs);
    PumpUntil([] { return false; }, 300);
    return {SampleProcess(), FreeTlsIndexes()};
}

// The end figures against the warm-up's: no handle, thread or thread-local
// index more; memory within the tolerances.
void CheckGrowth(Run& run, const Figures& baseline) {
    const Figures end = Settled();
    std::printf("at the end: %s; %u thread-local indexes free\n", Describe(end.process).c_str(), end.freeTlsIndexes);
    std::printf("the library was called %d times since the warm-up (%d listings, %d extractions)\n",
                run.listingCalls + run.extractionCalls, run.listingCalls, run.extractionCalls);
    const ProcessFigures& before = baseline.process;
    bool within = true;
    std::string report;
    report += Growth("handles", before.handles, end.process.handles, 0, within);
    report += Growth("threads", before.threads, end.process.threads, 0, within);
    // Grown: one fewer free.
    report += Growth("TLS indexes", end.freeTlsIndexes, baseline.freeTlsIndexes, 0, within);
    report += Growth("private bytes", PrivateElsewhere(before), PrivateElsewhere(end.process), PrivateBytesTolerance,
                     within, 1024, " KiB");
    report += Growth("working set", WorkingSetElsewhere(before), WorkingSetElsewhere(end.process),
                     WorkingSetTolerance, within, 1024, " KiB");
    report += Growth("heap bytes", static_cast<std::int64_t>(before.heapBytes),
                     static_cast<std::int64_t>(end.process.heapBytes), HeapBytesTolerance, within, 1024, " KiB");
    report += Growth("heap blocks", static_cast<std::int64_t>(before.heapBlocks),
                     static_cast<std::int64_t>(end.process.heapBlocks), HeapBlocksTolerance, within);
    std::printf("growth since the warm-up (private bytes and working set: outside threads and heaps):\n%s",
                report.c_str());
    if (!within) Fail(run, "end of the run", "the process holds more than after the warm-up");
}

// Makes the session's jobs and runs it. With --verbose every session after
// the warm-up prints what the process grew by around it. False when the run
// cannot go on.
bool PlaySession(Run& run, SessionPlan plan, std::mt19937& random, bool warmUp) {
    if (run.options.without.count(plan.fault) != 0) plan.fault = LibraryFault::None;
    if (warmUp) plan.createDestination = random() % 2 == 0;
    std::vector<StressJob> jobs = MakeJobs(run, plan, random);
    if (!warmUp) PlaceInFirstJob(plan, random, jobs[0].reachable);

    const bool sampled = run.options.verbose && !warmUp;
    const ProcessFigures before = sampled ? SampleProcess() : ProcessFigures{};
    if (!RunSession(run, plan, jobs)) return false;
    if (!sampled) return true;
    PumpUntil([] { return false; }, 20);
    const ProcessFigures after = SampleProcess();
    std::printf("  grown: handles %+lld, threads %+lld, heap %+lld bytes in %+lld blocks; outside threads and heaps, "
                "private %+lld KiB, working set %+lld KiB\n",
                static_cast<long long>(after.handles) - before.handles,
                static_cast<long long>(after.threads) - before.threads,
                static_cast<long long>(after.heapBytes - before.heapBytes),
                static_cast<long long>(after.heapBlocks - before.heapBlocks),
                static_cast<long long>(PrivateElsewhere(after) - PrivateElsewhere(before)) / 1024,
                static_cast<long long>(WorkingSetElsewhere(after) - WorkingSetElsewhere(before)) / 1024);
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
    Figures baseline{};
    bool running = true;
    const char* stoppedBy = nullptr;
    for (int index = 0; running && run.jobs < run.options.jobs; ++index) {
        if (GetTickCount64() - start > limit) {
            stoppedBy = "time limit reached";
            break;
        }
        ++run.sessions;
        const bool warmUp = index < WarmUpPlans;
        const SessionPlan plan = warmUp ? WarmUpPlan(index) : DrawPlan(random);
        running = PlaySession(run, plan, random, warmUp);

        if (running && index + 1 == WarmUpPlans) {
            // The warm-up is over: every kind of move and fault has been met
            // once. The baseline, with no copy of the plug-in loaded.
            running = LetGo(run);
            baseline = Settled();
            run.listingCalls = run.extractionCalls = 0;
            std::printf("after the warm-up (%d jobs): %s; %u thread-local indexes free\n", run.jobs,
                        Describe(baseline.process).c_str(), baseline.freeTlsIndexes);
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

    if (run.sessions > WarmUpPlans) CheckGrowth(run, baseline);

    StopSecondWindow(run.second);
    RemoveTree(run.root);
    for (const std::string& failure : run.failures) std::printf("failure: %s\n", failure.c_str());
    std::printf("plugin-stress: seed %u: %zu failures\n", run.options.seed, run.failures.size());
    std::fflush(stdout);
    return run.failures.empty() ? 0 : 1;
}
