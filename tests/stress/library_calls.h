// The stand-in unarc.dll's calls as the run sees them: its call log
// (UNARC_STANDIN_LOG) read back and held against the jobs.
#pragma once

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
