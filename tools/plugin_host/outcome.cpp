/*
 * Turns the PLUGIN_JOB_ number that GetData reports into plugin-host's exit code, and into a line
 * of advice for the user. Done maps to exit code 0. Every other known outcome maps to 10 plus its
 * number.
 */
#include "outcome.h"

#include "plugin_api.h"

int ExitCodeFor(std::int32_t outcome) {
    if (outcome == PLUGIN_JOB_DONE) return ExitFinished;
    // A value outside the NONE..REFUSED_ENTRY range gets 19 instead of a code that could look like
    // a known outcome. RUNNING gets 19 as well.
    if (outcome < PLUGIN_JOB_NONE || outcome > PLUGIN_JOB_REFUSED_ENTRY || outcome == PLUGIN_JOB_RUNNING)
        return ExitUnknownOutcome;
    return ExitOutcomeBase + outcome;
}

const char* OutcomeAdvice(std::int32_t outcome) {
    switch (outcome) {
        case PLUGIN_JOB_NONE:
            return "the plug-in reports no job (GetData answered 0): a Plugin.dll before 1.1.0 does not "
                   "report its jobs";
        case PLUGIN_JOB_STOPPED: return "files extracted before the stop are kept; the one being written is deleted";
        case PLUGIN_JOB_NOTHING_TO_DO: return "check that the archive is a file and that a folder was given";
        case PLUGIN_JOB_LIBRARY_ERROR:
            return "the reason above is unarc.dll's own, where it gave one";
        case PLUGIN_JOB_LIBRARY_FAULT: return "unarc.dll crashed; the plug-in contained the fault";
        case PLUGIN_JOB_REFUSED_ENTRY:
            return "an entry would have been written outside the folder, or is no file name; "
                   "nothing was written for it, and the job ended there";
        default: return nullptr;
    }
}
