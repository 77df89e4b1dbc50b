// fuzz-real-host: the shipped Plugin.dll and a real FreeArc unarc.dll beside
// it, fuzzed in this one long-lived process as a host uses them: a real
// window receives the statements, the information box is closed as a host
// closes it, and job follows job. Each job's archive is a seed of the corpus
// changed by the format-aware mutator (tools/arc_mutator), from the run's
// seed and the job's number alone, so any job can be made again.
//
//   fuzz-real-host --corpus DIR --run DIR [--seed S] [--first J] [--count N] [--standalone]
//                  [--trace] [--deadline-ms 20000] [--exit-wait-ms 10000] [--figures-every 100]
//   fuzz-real-host --run DIR --replay ARCHIVE [--count N] [--expect-outcome K]
//                                            the same archive N times, each to end with outcome K
//   fuzz-real-host --run DIR --summary                      the run's summary
//
// --standalone: a run of its own (the test command's), not one host of the
// driver script's: the run's folder is emptied first, and the summary
// printed at the end. --trace: a line as each job begins (its seed and
// changes), so that the last one names the job of a host that died.
//
// In the run's folder: work\ (the archive of the job under way, and each
// job's folder: a fresh dest\ with a sentinel beside it), trash\ (job
// folders moved out of the way, for the driver script to remove),
// findings\ (the archive of each job that wrote outside its destination,
// sent a malformed statement, ended only after Exit, or never ended, with a
// note), jobs.tsv (a line a job, fuzz_summary.h), figures.txt (threads and
// memory every 100 jobs), last-job.txt (the job under way, for the driver
// script when the host dies).
//
// A job that does not end within the deadline gets Exit; one that ended so
// is followed by a fresh load of Plugin.dll (Exit stops every later job of
// the same load). A job that does not end even then keeps the plug-in's one
// worker for good ("hang"), and a plug-in that does not unload after such a
// job cannot be loaded afresh ("no-unload"): the host stops there, exit code
// 41, and the driver script goes on with a new host. Exit codes: 0 every job clean (or ended
// by Exit past its deadline: a slow archive), 1 some job not clean, 41 a job never ended, 42 the host's thread stuck (the
// watchdog), 43 a crash the plug-in did not contain, 40 nothing to fuzz
// with (no corpus, no Plugin.dll), 2 usage (host_watchdog.h).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arc_mutations.h"
#include "arc_parts.h"
#include "fuzz_job.h"
#include "fuzz_summary.h"
#include "host_support/pump.h"
#include "host_support/statement_window.h"
#include "host_watchdog.h"
#include "job_folder.h"
#include "process_figures.h"
#include "statement_check.h"
#include "support/plugin_library.h"

namespace {

namespace fs = std::filesystem;
using namespace arc_mutator;

constexpr int HangExitCode = 41;
constexpr int SetupExitCode = 40;

struct Options {
    fs::path corpus, run, replay;
    std::int32_t expectedOutcome = -1;  // none
    std::uint64_t seed = 1, first = 0, count = 100;
    DWORD deadlineMs = 20000, exitWaitMs = 10000;
    std::uint64_t figuresEvery = 100;
    bool summary = false;
    bool standalone = false;
    bool trace = false;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        auto number = [&] { return std::strtoull(argv[++i], nullptr, 10); };
        if (arg == "--summary") options.summary = true;
        else if (arg == "--standalone") options.standalone = true;
        else if (arg == "--trace") options.trace = true;
        else if (!hasValue) return false;
        else if (arg == "--corpus") options.corpus = fs::path(argv[++i]).make_preferred();
        else if (arg == "--run") options.run = fs::path(argv[++i]).make_preferred();
        else if (arg == "--replay") options.replay = fs::path(argv[++i]).make_preferred();
        else if (arg == "--expect-outcome") options.expectedOutcome = static_cast<std::int32_t>(number());
        else if (arg == "--seed") options.seed = number();
        else if (arg == "--first") options.first = number();
        else if (arg == "--count") options.count = number();
        else if (arg == "--deadline-ms") options.deadlineMs = static_cast<DWORD>(number());
        else if (arg == "--exit-wait-ms") options.exitWaitMs = static_cast<DWORD>(number());
        else if (arg == "--figures-every") options.figuresEvery = std::max<std::uint64_t>(1, number());
        else return false;
    }
    return !options.run.empty() && (options.summary || !options.corpus.empty() || !options.replay.empty());
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Seed {
    std::string name;
    Parts parts;
};

std::vector<Seed> LoadCorpus(const fs::path& folder) {
    std::vector<Seed> seeds;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != ".arc") continue;
        const auto parts = Parse(ReadFile(it->path()));
        if (!parts) {
            std::fprintf(stderr, "fuzz-real-host: %s is no archive the mutator can take apart\n",
                         it->path().string().c_str());
            return {};
        }
        seeds.push_back({it->path().filename().string(), *parts});
    }
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

// The statements of the job under way go here (the window's procedure runs
// on this thread, inside the waits).
StatementTally* CurrentTally = nullptr;

struct Host {
    Options options;
    fs::path work, findings;
    PluginEntryPoints plugin{};
    HWND window = nullptr;
    std::vector<Seed> seeds;
    ULONGLONG started = 0;
    std::uint64_t jobsRun = 0, unclean = 0, leftovers = 0;
};

bool LoadThePlugin(Host& host) {
    host.plugin = LoadPlugin();
    if (host.plugin.module == nullptr) return false;
    host.plugin.SetParentWindow(reinterpret_cast<uintptr_t>(host.window));
    return true;
}

// Exit stops every later job of the same load: after it, a fresh load.
bool ReloadThePlugin(Host& host) {
    FreeLibrary(host.plugin.module);
    if (!host_support::PumpUntil([] { return !PluginLoaded(); }, host.options.exitWaitMs, 5)) return false;
    return LoadThePlugin(host);
}

void NoteLastJob(const Host& host, const std::string& state) {
    WriteFile(host.options.run / "last-job.txt", state);
}

void KeepFinding(const Host& host, const JobLine& line, const std::string& details) {
    const std::string name = line.jobClass + "-" + std::to_string(host.options.seed) + "-" + std::to_string(line.job);
    std::error_code error;
    fs::copy_file(host.work / "archive.arc", host.findings / (name + ".arc"), fs::copy_options::overwrite_existing, error);
    WriteFile(host.findings / (name + ".txt"),
              "job " + std::to_string(line.job) + " of seed " + std::to_string(host.options.seed) + " from " + line.seed +
                  "\nmutations: " + line.what + "\noutcome " + std::to_string(line.outcome) + ": " + line.text + "\n" +
                  details);
}

void PrintFigures(Host& host, std::uint64_t job) {
    WatchPhase(job, "figures");
    const double seconds = (GetTickCount64() - host.started) / 1000.0;
    char line[600];
    std::snprintf(line, sizeof line, "after job %llu (%llu in this host, %.1f jobs/s): %s",
                  static_cast<unsigned long long>(job), static_cast<unsigned long long>(host.jobsRun),
                  host.jobsRun / std::max(seconds, 0.001), Describe(SampleProcess()).c_str());
    std::printf("%s\n", line);
    std::fflush(stdout);
    std::ofstream(host.options.run / "figures.txt", std::ios::app | std::ios::binary) << line << '\n';
}

// The job's class (fuzz_summary.h), the worst thing it did first, and what
// made it so.
std::string Classify(const JobEnd& end, const std::vector<std::string>& outside, const StatementTally& tally,
                     std::int32_t expectedOutcome, std::string& details) {
    for (const auto& difference : outside) details += "outside: " + difference + "\n";
    for (const auto& problem : tally.problems) details += "statements: " + problem + "\n";
    if (end.ending == JobEnding::AfterExit) details += "ended only after Exit\n";
    if (end.ending == JobEnding::Never) return "hang";
    if (end.ending == JobEnding::NotStarted) return "not-started";
    if (!outside.empty()) return "outside";
    if (!tally.problems.empty()) return "malformed";
    if (expectedOutcome >= 0 && end.outcome != expectedOutcome) {
        details += "outcome " + std::to_string(expectedOutcome) + " expected\n";
        return "outcome";
    }
    return end.ending == JobEnding::AfterExit ? "deadline" : "clean";
}

// One job, start to end; false when the host cannot go on (a hang).
bool RunOne(Host& host, std::uint64_t job) {
    const ULONGLONG cycleStart = GetTickCount64();
    JobLine line;
    line.job = job;
    std::string archive;
    WatchPhase(job, "mutating");
    if (host.options.replay.empty()) {
        Random random = JobRandom(host.options.seed, job);
        const Seed& seed = host.seeds[Below(random, host.seeds.size())];
        Mutant mutant = Mutate(seed.parts, random);
        line.seed = seed.name;
        line.what = std::move(mutant.what);
        archive = std::move(mutant.bytes);
    } else {
        line.seed = host.options.replay.filename().string();
        line.what = "replay";
        archive = ReadFile(host.options.replay);
    }
    NoteLastJob(host, "job " + std::to_string(job) + "\n" + line.seed + "\n" + line.what + "\n");
    if (host.options.trace) {
        std::printf("job %llu: %s | %s\n", static_cast<unsigned long long>(job), line.seed.c_str(),
                    line.what.substr(0, 200).c_str());
        std::fflush(stdout);
    }
    WriteFile(host.work / "archive.arc", archive);

    WatchPhase(job, "preparing");
    const JobFolder folder = MakeJobFolder(host.work, job);
    if (folder.destination.empty()) {
        std::fprintf(stderr, "fuzz-real-host: job %llu: its folder could not be made in %s\n",
                     static_cast<unsigned long long>(job), host.work.string().c_str());
        return false;
    }
    const Surroundings before = ReadSurroundings(host.work, folder.destination);
    SetCurrentDirectoryW(folder.folder.c_str());

    WatchPhase(job, "extracting");
    StatementTally tally;
    CurrentTally = &tally;
    const JobEnd end = RunFuzzJob(host.plugin, (host.work / "archive.arc").string(), folder.destination.string(),
                                  host.options.deadlineMs, host.options.exitWaitMs);
    CurrentTally = nullptr;
    FinishStatements(tally);

    WatchPhase(job, "checking");
    SetCurrentDirectoryW(host.options.run.c_str());
    const std::vector<std::string> outside = Differences(before, ReadSurroundings(host.work, folder.destination));
    line.outcome = end.outcome;
    line.text = end.text;
    line.wrote = HoldsAnything(folder.destination);
    // The extraction pass, the only one that writes, runs once the listing passed.
    line.listed = end.outcome == PLUGIN_JOB_DONE || tally.firstNameSeen > 1 || line.wrote;

    std::string details;
    line.jobClass = Classify(end, outside, tally, host.options.expectedOutcome, details);
    // Without a fresh load the host could run no job any more: it stops too.
    if (end.ending == JobEnding::AfterExit && !ReloadThePlugin(host)) {
        line.jobClass = "no-unload";
        details += "Plugin.dll was still loaded " + std::to_string(host.options.exitWaitMs) +
                   " ms after the host let it go, after the job that needed Exit\n";
    }
    const bool goOn = line.jobClass != "hang" && line.jobClass != "no-unload";
    if (line.jobClass != "clean") {
        // A job Exit ended in time is how a host copes with a slow archive
        // (thousands of entries): kept for a look, but no fault.
        if (line.jobClass != "deadline") ++host.unclean;
        KeepFinding(host, line, details);
        std::printf("job %llu (%s) %s: %s | %s\n%s", static_cast<unsigned long long>(job), line.seed.c_str(),
                    line.jobClass.c_str(), line.text.c_str(), line.what.substr(0, 300).c_str(), details.c_str());
        std::fflush(stdout);
    }
    if (goOn && !SetAside(folder, host.options.run / "trash")) ++host.leftovers;
    ++host.jobsRun;
    line.ms = static_cast<std::uint32_t>(GetTickCount64() - cycleStart);
    AppendJobLine(host.options.run / "jobs.tsv", line);
    NoteLastJob(host, "ended " + std::to_string(job) + "\n");
    if (goOn && (job + 1) % host.options.figuresEvery == 0) PrintFigures(host, job + 1);
    WatchIdle();
    return goOn;
}

}  // namespace

int main(int argc, char** argv) {
    Host host;
    if (!ParseOptions(argc, argv, host.options)) {
        std::fprintf(stderr,
                     "usage: fuzz-real-host --corpus DIR --run DIR [--seed S] [--first J] [--count N] [--standalone]\n"
                     "                      [--trace] [--deadline-ms MS] [--exit-wait-ms MS] [--figures-every N]\n"
                     "       fuzz-real-host --run DIR --replay ARCHIVE [--count N] [--expect-outcome K]\n"
                     "       fuzz-real-host --run DIR --summary\n");
        return 2;
    }
    const Options& options = host.options;
    if (options.summary) return PrintSummary(options.run) == 0 ? 0 : 1;

    // The long path forms the job folders are read through want it absolute.
    host.options.run = fs::absolute(host.options.run);
    host.work = options.run / "work";
    host.findings = options.run / "findings";
    std::error_code error;
    if (options.standalone) RemoveFolder(options.run);
    fs::create_directories(host.work, error);
    fs::create_directories(host.findings, error);
    if (options.replay.empty()) {
        host.seeds = LoadCorpus(options.corpus);
        if (host.seeds.empty()) {
            std::fprintf(stderr, "fuzz-real-host: no seed archives in %s\n", options.corpus.string().c_str());
            return SetupExitCode;
        }
    }
    if (fs::exists("C:\\arc.ini", error)) {
        std::fprintf(stderr, "fuzz-real-host: C:\\arc.ini exists: the library would work as it says\n");
        return SetupExitCode;
    }
    host.window = host_support::CreateStatementWindow([](WPARAM wParam, const char* statement) {
        if (CurrentTally != nullptr) TakeStatement(*CurrentTally, wParam, statement);
    });
    if (host.window == nullptr || !LoadThePlugin(host)) {
        std::fprintf(stderr, "fuzz-real-host: no window, or no Plugin.dll beside the program\n");
        return SetupExitCode;
    }
    if (!StartLastResorts(options.deadlineMs + options.exitWaitMs + 15000)) {
        std::fprintf(stderr, "fuzz-real-host: the watchdog could not start\n");
        return SetupExitCode;
    }
    std::printf("fuzz-real-host: seed %llu, jobs %llu to %llu, deadline %lu ms (+%lu ms after Exit)\n",
                static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(options.first),
                static_cast<unsigned long long>(options.first + options.count - 1),
                static_cast<unsigned long>(options.deadlineMs), static_cast<unsigned long>(options.exitWaitMs));
    std::fflush(stdout);

    host.started = GetTickCount64();
    for (std::uint64_t job = options.first; job < options.first + options.count; ++job) {
        if (!RunOne(host, job)) {
            std::printf("job %llu: this host stops here\n",
                        static_cast<unsigned long long>(job));
            std::fflush(stdout);
            // The library's threads may hold any lock: no clean-up, no unload.
            TerminateProcess(GetCurrentProcess(), HangExitCode);
        }
    }
    const double seconds = (GetTickCount64() - host.started) / 1000.0;
    // The test command passes on the first line alone: a host that died never prints it.
    if (host.unclean == 0) std::printf("fuzz-real-host: all %llu jobs clean\n", static_cast<unsigned long long>(host.jobsRun));
    std::printf("fuzz-real-host: %llu jobs in %.0f s (%.1f jobs/s), %llu not clean, %llu job folders left\n",
                static_cast<unsigned long long>(host.jobsRun), seconds, host.jobsRun / std::max(seconds, 0.001),
                static_cast<unsigned long long>(host.unclean), static_cast<unsigned long long>(host.leftovers));
    std::fflush(stdout);
    NoteLastJob(host, "finished\n");
    if (options.standalone) PrintSummary(options.run);
    return host.unclean == 0 ? 0 : 1;
}
