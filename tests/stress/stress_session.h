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

struct Run {
    Options options;
    std::filesystem::path root;     // in its short form: the plug-in gives the library these very paths
    std::filesystem::path callLog;  // the stand-in's call log
    PluginCopy copy{};
    bool copyLoaded = false;  // a copy this host has loaded and not let go of
    HWND host = nullptr;
    SecondWindow second;
    int sessions = 0;
    int jobs = 0;
    int wholeJobs = 0;  // checked complete, byte for byte
    int refusedJobs = 0;  // ended at a hostile entry: what came before it checked whole
    int partJobs = 0;     // stopped or failed: checked to hold only what they may
    int listingCalls = 0;     // the library's calls, from its call log
    int extractionCalls = 0;
    std::map<std::string, int> injected;
    std::map<std::string, int> outcomes;  // the last job's outcome of each session the host saw end
    std::vector<std::string> failures;
    std::set<std::string> keptDestinations;  // files held in them (a failure): they cannot be removed
};

void Fail(Run& run, const std::string& plan, const std::string& what);

// One session; false when the run cannot go on (a job that never ended).
bool RunSession(Run& run, const SessionPlan& plan, std::vector<StressJob>& jobs);

// What the watchdog and the crash handler print: the session under way.
extern char CurrentSession[512];
