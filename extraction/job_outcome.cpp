#include "job_outcome.h"

#include <cstring>

#include "extraction/progress_callback.h"
#include "platform/seam.h"

namespace {

constinit JobOutcome Latest{PLUGIN_JOB_NONE, OutcomeDetail::None, 0};

// Only the host's thread calls GetFile, one call at a time, so the text it
// was given last is never written while it reads it.
constinit char OutcomeTextBuffer[OutcomeTextSize] = {};

void Append(char*& at, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length + 1);
    at += length;
}

void AppendNumber(char*& at, std::int32_t number) { at += FormatDecimal(number, at); }

const char* DetailText(OutcomeDetail detail) {
    switch (detail) {
        case OutcomeDetail::ArchiveMissing: return "failed: nothing to do: the archive is missing or not a file";
        case OutcomeDetail::DestinationMissing: return "failed: nothing to do: no destination folder";
        case OutcomeDetail::LibraryNotFound: return "failed: unarc.dll could not be loaded";
        case OutcomeDetail::NoEntryPoint: return "failed: unarc.dll has no FreeArcExtract";
        case OutcomeDetail::WorkLost:
            return "failed: the extraction library ended its work before every entry was extracted";
        default: return "failed";
    }
}

}  // namespace

JobOutcome CurrentOutcome() { return Latest; }
void SetOutcome(const JobOutcome& outcome) { Latest = outcome; }

void FormatOutcome(const JobOutcome& outcome, char* out) {
    char* at = out;
    *at = '\0';
    switch (outcome.kind) {
        case PLUGIN_JOB_NONE: break;
        case PLUGIN_JOB_RUNNING: Append(at, "running"); break;
        case PLUGIN_JOB_DONE:
            Append(at, "done: ");
            AppendNumber(at, outcome.number);
            Append(at, outcome.number == 1 ? " entry" : " entries");
            break;
        case PLUGIN_JOB_STOPPED: Append(at, "stopped: Exit was called"); break;
        case PLUGIN_JOB_LIBRARY_FAULT:
            Append(at, "failed: the extraction library faulted; the fault was contained");
            break;
        case PLUGIN_JOB_REFUSED_ENTRY:
            Append(at, "refused: an entry would leave the destination or is no file name");
            break;
        case PLUGIN_JOB_LIBRARY_ERROR:
            if (outcome.detail == OutcomeDetail::ErrorCode) {
                Append(at, "failed: the extraction library reported error ");
                AppendNumber(at, outcome.number);
                break;
            }
            [[fallthrough]];
        default: Append(at, DetailText(outcome.detail)); break;
    }
}

std::int32_t OutcomeNumber() {
    PlatformLockJobs();
    const std::int32_t kind = Latest.kind;
    PlatformUnlockJobs();
    return kind;
}

const char* OutcomeText() {
    PlatformLockJobs();
    const JobOutcome outcome = Latest;
    PlatformUnlockJobs();
    FormatOutcome(outcome, OutcomeTextBuffer);
    return OutcomeTextBuffer;
}
