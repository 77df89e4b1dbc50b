// The stand-in unarc.dll's calls as the run sees them: its call log
// (UNARC_STANDIN_LOG) read back and held against the jobs, and what one call
// leaves in the process by design, measured by calling the library directly.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stress_jobs.h"

// One FreeArcExtract call: its texts up to the first null one.
struct LoggedCall {
    std::vector<std::string> texts;
};

// Reads the log and empties it. Lines that are not the stand-in's (which
// should never happen) come back as calls with no texts.
std::vector<LoggedCall> TakeCallLog(const std::filesystem::path& log);

// The texts the plug-in must give the library for a job's two passes.
std::vector<std::string> ListingTexts(const StressJob& job);
std::vector<std::string> ExtractionTexts(const StressJob& job);

// The session's calls, in order: each job's listing, then its extraction
// when there was one. extracted[j] says whether job j's was; "" when the
// calls are exactly that, else what differs.
std::string MatchCalls(const std::vector<LoggedCall>& calls, const std::vector<StressJob>& jobs,
                       std::vector<bool>& extracted);

// What one call leaves behind in the process, each figure's growth.
struct CallResidue {
    std::int64_t handles = 0;
    std::int64_t libraryThreads = 0;
    std::int64_t heapBytes = 0;
    std::int64_t heapBlocks = 0;
    std::int64_t privateBytes = 0;  // outside what threads and heaps hold (see process_figures.h)
    std::int64_t workingSet = 0;    // likewise
    std::int64_t addressSpace = 0;  // taken from what was unused
};

// Calls the library (already loaded) directly, `calls` times for each pass
// of the job, with the very texts the plug-in gives it and the same knobs
// (the call log only), waiting after each until its work thread is gone.
// The quit is posted under the lock (UNARC_STANDIN_QUIT=locked): this
// measures what a call leaves, not the racy end the plug-in takes over.
// Each call is made on a thread of its own and given up, as a problem
// naming it, when it has not returned within DirectCallBoundMs. Each figure
// is the median of the calls' growths. The job's archive must exist; its
// destination is emptied after each extraction.
struct PassResidue {
    CallResidue listing;
    CallResidue extraction;
};
bool MeasureCallResidue(HMODULE library, const StressJob& job, const std::filesystem::path& log, int calls,
                        PassResidue& out, std::string& problem);

// A direct call takes a few milliseconds; the rest is margin for a loaded
// machine.
constexpr DWORD DirectCallBoundMs = 10000;

// The measurement under way, "" when none: what the watchdog names when the
// run stops making progress during it.
extern char CurrentMeasurement[512];

std::string Describe(const CallResidue& residue);
