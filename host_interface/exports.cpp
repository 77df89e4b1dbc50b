// The exported entry points. Each is a thin door into the host's state or
// the extraction job; none checks its arguments or reports an error, and no
// exception leaves any of them.
#include "plugin_api.h"

#include "extraction/byte_progress.h"
#include "extraction/extraction_job.h"
#include "extraction/host_state.h"
#include "extraction/host_statement.h"
#include "extraction/job_outcome.h"
#include "extraction/progress_callback.h"
#include "host_interface/plugin_info.h"

// The job's numbers and the statements' message and variables are the ones
// this header promises hosts.
static_assert(JobNone == PLUGIN_JOB_NONE && JobRunning == PLUGIN_JOB_RUNNING && JobDone == PLUGIN_JOB_DONE &&
              JobStopped == PLUGIN_JOB_STOPPED && JobNothingToDo == PLUGIN_JOB_NOTHING_TO_DO &&
              JobLibraryError == PLUGIN_JOB_LIBRARY_ERROR && JobNoLibrary == PLUGIN_JOB_NO_LIBRARY &&
              JobLibraryFault == PLUGIN_JOB_LIBRARY_FAULT && JobRefusedEntry == PLUGIN_JOB_REFUSED_ENTRY);
static_assert(HostStatementMessage == PLUGIN_STATEMENT_MESSAGE);
static_assert(LongestOutcomeText == PLUGIN_LONGEST_TEXT);
static_assert(ProgressByBytesValue == PLUGIN_PROGRESS_BY_BYTES);
static_assert(FileNamePrefix == PLUGIN_FILE_NAME_VARIABLE " = '" && ProgressPrefix == PLUGIN_PROGRESS_VARIABLE " = '");

extern "C" {

const char* PLUGIN_CALL Copyright(void) PLUGIN_NOTHROW { return PluginCopyright; }
const char* PLUGIN_CALL GetShortInfo(void) PLUGIN_NOTHROW { return PluginShortInfo; }
const char* PLUGIN_CALL GetInfo(void) PLUGIN_NOTHROW { return PluginContact; }
int32_t PLUGIN_CALL GetType(void) PLUGIN_NOTHROW { return 0; }

void PLUGIN_CALL SetPath(const char* path) PLUGIN_NOTHROW {
    SetHostPath(path);
}

void PLUGIN_CALL SetParentWindow(uintptr_t window) PLUGIN_NOTHROW {
    SetHostWindow(window);
}

void PLUGIN_CALL Draw(void) PLUGIN_NOTHROW {}

void PLUGIN_CALL SetFile(const char* path) PLUGIN_NOTHROW { PushFileHistory(path); }

const char* PLUGIN_CALL GetFile(void) PLUGIN_NOTHROW { return OutcomeText(); }

void PLUGIN_CALL SetData(int32_t value) PLUGIN_NOTHROW { PushDataHistory(value); }

int32_t PLUGIN_CALL GetData(void) PLUGIN_NOTHROW { return OutcomeNumber(); }

void PLUGIN_CALL Exit(void) PLUGIN_NOTHROW { RequestStop(); }

void PLUGIN_CALL Extract(void) PLUGIN_NOTHROW { StartExtraction(); }

}
