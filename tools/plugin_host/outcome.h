// The job's outcome (GetData's PLUGIN_JOB_ number) as plugin-host's exit
// code, and what to tell the user about it. The codes are listed in
// UsageText (options.cpp).
#pragma once

#include <cstdint>

enum ExitCode : int {
    ExitFinished = 0,
    ExitHostFailed = 1,
    ExitBadCommandLine = 2,
    ExitNoPlugin = 3,
    ExitNoUnarc = 4,
    ExitTimedOut = 5,
    ExitOutcomeBase = 10,  // 10 + the outcome, for every outcome but "done"
    ExitUnknownOutcome = 19,
};

int ExitCodeFor(std::int32_t outcome);

// A line about what the outcome means for the user; null when the text
// GetFile gave says it all.
const char* OutcomeAdvice(std::int32_t outcome);
