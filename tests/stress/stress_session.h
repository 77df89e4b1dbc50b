// One session of the stress run: a copy of Plugin.dll given the session's
// jobs, the host's moves made on it, its end awaited, and everything it left
// checked. The run's state, which sessions add to, lives here too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stress_host.h"
#include "stress_jobs.h"
#include "stress_plan.h"

inline constexpr DWORD JobTimeoutMs = 60000;  // a session's jobs end within this

struct Options {
    int jobs = 300;
    std::uint32_t seed = 0;
    int seconds = 600;
    bool verbose = false;
    std::set<LibraryFault> without;  // faults left out of the run
};

// What the stand-in leaves behind by design, added up over sessions.
struct LibraryLeftovers {
    int listingCalls = 0;
    int extractionCalls = 0;
    // Of those, the calls of sessions whose passes end abnormally, which are
    // measured around (EndsPassAbnormally).
    int abnormalListingCalls = 0;
    int abnormalExtractionCalls = 0;
    int abnormalSessions = 0;
    std::int64_t abnormalHeapBytes = 0, abnormalHeapBlocks = 0, abnormalPrivateBytes = 0, abnormalWorkingSet = 0;
    int parkedWorkThreads = 0;  // work threads of calls whose calling thread was killed
    int archivesHeld = 0;
    int filesHeld = 0;
};

struct Run {
    Options options;
    std::filesystem::path root;     // in its short form: the plug-in gives the library these very paths
    std::filesystem::path callLog;  // the stand-in's call log
    HMODULE library = nullptr;      // unarc.dll, once a job has loaded it
    PluginCopy copy{};
    bool copyLoaded = false;  // a copy this host has loaded and not let go of
    HWND host = nullptr;
    SecondWindow second;
    int sessions = 0;
    int jobs = 0;
    int wholeJobs = 0;  // checked complete, byte for byte
    int refusedJobs = 0;  // ended at a hostile entry: what came before it checked whole
    int partJobs = 0;     // stopped or failed: checked to hold only what they may
    std::map<std::string, int> injected;
    std::map<std::string, int> outcomes;  // the last job's outcome of each session the host saw end
    std::vector<std::string> failures;
    LibraryLeftovers leftovers;
    std::set<std::string> keptDestinations;  // files held in them: they cannot be removed
};

void Fail(Run& run, const std::string& plan, const std::string& what);

// One session; false when the run cannot go on (a job that never ended).
bool RunSession(Run& run, const SessionPlan& plan, std::vector<StressJob>& jobs);

// What the watchdog and the crash handler print: the session under way.
extern char CurrentSession[512];
