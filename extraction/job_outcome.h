// How the most recent job that Extract started stands: what GetData and
// GetFile answer. The one table of outcomes: each detail, its PLUGIN_JOB_
// number and its text.
#pragma once

#include <cstddef>
#include <cstdint>

// The numbers GetData answers, as plugin_api.h gives them to hosts as
// PLUGIN_JOB_ (the exports check that the two agree).
inline constexpr std::int32_t JobNone = 0;
inline constexpr std::int32_t JobRunning = 1;
inline constexpr std::int32_t JobDone = 2;
inline constexpr std::int32_t JobStopped = 3;
inline constexpr std::int32_t JobNothingToDo = 4;
inline constexpr std::int32_t JobLibraryError = 5;
inline constexpr std::int32_t JobNoLibrary = 6;
inline constexpr std::int32_t JobLibraryFault = 7;
inline constexpr std::int32_t JobRefusedEntry = 8;

// What a job ended with (or how it stands).
enum class OutcomeDetail : std::int32_t {
    None,                // no job started yet
    Running,             // queued behind another job, or running
    Done,                // the number is the entries extracted
    Stopped,             // Exit was called
    ArchiveMissing,      // nothing to do: no archive file
    DestinationMissing,  // nothing to do: no destination folder given
    ErrorCode,           // the library's result code is in the number
    WorkLost,            // the library's work ended, but not every entry was announced
    ThreadNotStarted,    // the library could not start a thread; the note says why
    CallNotFenced,       // the library's call could not be prepared; the note says why
    JobNotStarted,       // the job could not be started; the note says why
    LibraryNotFound,     // no unarc.dll; the note names what was tried
    NoEntryPoint,        // unarc.dll without FreeArcExtract
    LibraryFault,        // the library faulted; contained
    RefusedEntry,        // an entry would leave the destination
    RefusedWrite,        // the library would have written outside the destination; the note names it
    LibraryWords,        // the library's result code is in the number, its reason in the note
    LibraryNotFenced,    // unarc.dll cannot be run under the fence; the note says why
    PathTooLong,         // the system refused a path longer than it takes; the note names it
    DestinationTooLong,  // ... the destination's own path
    MemoryRefused,       // the library ran out of memory; the number is the bytes it asked for
    MemoryFault,         // the same, and it faulted; contained
};

// The longest text GetFile gives, its NUL included (PLUGIN_LONGEST_TEXT).
inline constexpr std::size_t LongestOutcomeText = 1024;

struct JobOutcome {
    OutcomeDetail detail;
    std::int32_t number;  // entries extracted, or the library's result code
    char* note;           // null, or a text of the job's own (released with free)
};

// Its number.
std::int32_t OutcomeKind(OutcomeDetail detail);

// Makes outcome the one the host sees, and takes its note; called with the
// job queue's lock held.
void SetOutcome(JobOutcome outcome);

// Frees a note that will not be shown.
void DiscardOutcome(JobOutcome& outcome);

// What the exports answer, from any thread: GetFile's text is written into
// the calling thread's own buffer, where it stays until that thread asks
// again.
std::int32_t OutcomeNumber();
const char* OutcomeText();

// Frees the note shown now (when the plug-in unloads).
void ReleaseOutcome();
