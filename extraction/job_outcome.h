// How the most recent job that Extract started stands: what GetData and
// GetFile answer. The worker records it, the host's thread reads it, both
// under the job queue's lock.
#pragma once

#include <cstdint>

#include "host_interface/plugin_api.h"

// What a job ended with, beside its PLUGIN_JOB_ number.
enum class OutcomeDetail : std::int32_t {
    None,
    ArchiveMissing,      // nothing to do: no archive file
    DestinationMissing,  // nothing to do: no destination folder given
    LibraryNotFound,     // no unarc.dll
    NoEntryPoint,        // unarc.dll without FreeArcExtract
    ErrorCode,           // the library's result code is in the number
    WorkLost,            // the library's work ended, but not every entry was announced
};

struct JobOutcome {
    std::int32_t kind;  // PLUGIN_JOB_*
    OutcomeDetail detail;
    std::int32_t number;  // entries extracted, or the library's result code
};

// Called with the job queue's lock held.
JobOutcome CurrentOutcome();
void SetOutcome(const JobOutcome& outcome);

// The outcome as a short English text, written to out (at least
// OutcomeTextSize bytes): "" before the first job, "running",
// "done: 3 entries", "failed: ...".
inline constexpr std::uint32_t OutcomeTextSize = 96;
void FormatOutcome(const JobOutcome& outcome, char* out);

// What the exports answer: read under the lock; the text stays in a buffer of
// the module's until the next call.
std::int32_t OutcomeNumber();
const char* OutcomeText();
