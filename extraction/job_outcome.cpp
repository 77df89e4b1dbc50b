/*
 * Maps each outcome detail to its PLUGIN_JOB_ number and its text through one table, which RowOf
 * searches row by row. Latest holds the outcome the host sees, under the job queue's lock, and
 * owns its note. SetOutcome frees the previous note and takes the new one. OutcomeNumber and
 * OutcomeText read Latest under that same lock, and OutcomeText builds its answer in the calling
 * thread's own buffer.
 */
#include "job_outcome.h"

#include <cstdlib>
#include <cstring>

#include "extraction/host_statement.h"
#include "platform/seam.h"

namespace {

// None prints no number. Entries prints the count and then " entry" or " entries" in place of the
// row's tail. Code prints the number and then the row's tail.
enum class Number { None, Entries, Code };

struct OutcomeRow {
    OutcomeDetail detail;
    std::int32_t kind;
    const char* text;  // followed by the number, the tail, then the note, as the row says
    Number number;
    const char* tail = "";
};

constexpr OutcomeRow Outcomes[] = {
    {OutcomeDetail::None, JobNone, "", Number::None},
    {OutcomeDetail::Running, JobRunning, "running", Number::None},
    {OutcomeDetail::Done, JobDone, "done: ", Number::Entries},
    {OutcomeDetail::Stopped, JobStopped, "stopped: Exit was called", Number::None},
    {OutcomeDetail::ArchiveMissing, JobNothingToDo,
     "failed: nothing to do: the archive is missing or not a file", Number::None},
    {OutcomeDetail::DestinationMissing, JobNothingToDo, "failed: nothing to do: no destination folder",
     Number::None},
    {OutcomeDetail::ErrorCode, JobLibraryError, "failed: the extraction library reported error ",
     Number::Code},
    {OutcomeDetail::WorkLost, JobLibraryError,
     "failed: the extraction library ended its work before every entry was extracted", Number::None},
    {OutcomeDetail::ThreadNotStarted, JobLibraryError,
     "failed: the extraction library could not start a thread: ", Number::None},
    {OutcomeDetail::CallNotFenced, JobLibraryError,
     "failed: the extraction library's call could not be prepared: ", Number::None},
    {OutcomeDetail::JobNotStarted, JobLibraryError, "failed: the job could not be started: ",
     Number::None},
    {OutcomeDetail::LibraryNotFound, JobNoLibrary, "failed: unarc.dll could not be loaded: ",
     Number::None},
    {OutcomeDetail::NoEntryPoint, JobNoLibrary, "failed: unarc.dll has no FreeArcExtract", Number::None},
    {OutcomeDetail::LibraryFault, JobLibraryFault,
     "failed: the extraction library faulted; the fault was contained", Number::None},
    {OutcomeDetail::RefusedEntry, JobRefusedEntry,
     "refused: an entry would leave the destination or is no file name", Number::None},
    {OutcomeDetail::RefusedWrite, JobRefusedEntry,
     "refused: an entry would leave the destination or is no file name: ", Number::None},
    {OutcomeDetail::LibraryWords, JobLibraryError, "failed: ", Number::None},
    {OutcomeDetail::LibraryNotFenced, JobNoLibrary, "failed: unarc.dll cannot be run under the fence: ",
     Number::None},
    {OutcomeDetail::PathTooLong, JobLibraryError, "failed: a path is longer than the system allows: ",
     Number::None},
    {OutcomeDetail::DestinationTooLong, JobLibraryError,
     "failed: the destination's path is longer than the system allows", Number::None},
    {OutcomeDetail::MemoryRefused, JobLibraryError, "failed: out of memory: the extraction library asked for ",
     Number::Code, " bytes"},
    {OutcomeDetail::MemoryFault, JobLibraryFault, "failed: out of memory: the extraction library asked for ",
     Number::Code, " bytes and faulted; the fault was contained"},
};

const OutcomeRow& RowOf(OutcomeDetail detail) {
    for (const OutcomeRow& row : Outcomes)
        if (row.detail == detail) return row;
    // A detail with no row falls back to the None row, which gives JobNone and the empty text.
    return Outcomes[0];
}

// Guarded by the job queue's lock.
constinit JobOutcome Latest{OutcomeDetail::None, 0, nullptr};

}  // namespace

std::int32_t OutcomeKind(OutcomeDetail detail) { return RowOf(detail).kind; }

// The caller holds the lock; the note of the previous outcome is freed here, and the new note now
// belongs to Latest.
void SetOutcome(JobOutcome outcome) {
    std::free(Latest.note);
    Latest = outcome;
}

void DiscardOutcome(JobOutcome& outcome) {
    std::free(outcome.note);
    // The note is set to null, so discarding the same outcome again frees nothing twice.
    outcome.note = nullptr;
}

void ReleaseOutcome() {
    std::free(Latest.note);
    // After this, OutcomeNumber answers JobNone.
    Latest = {OutcomeDetail::None, 0, nullptr};
}

std::int32_t OutcomeNumber() {
    PlatformLockJobs();
    const std::int32_t kind = OutcomeKind(Latest.detail);
    PlatformUnlockJobs();
    return kind;
}

const char* OutcomeText() {
    static constexpr char Empty[] = "";
    PlatformLockJobs();
    const OutcomeRow& row = RowOf(Latest.detail);
    // The row's text, a number and its unit or tail, the note: within the
    // longest text, the note cut at a character's end if need be.
    char* out = PlatformThreadBuffer(LongestOutcomeText);
    if (out != nullptr) {
        char* at = out;
        const std::size_t textLength = std::strlen(row.text);
        std::memcpy(at, row.text, textLength);
        at += textLength;
        // FormatDecimal's NUL is overwritten by whatever comes next.
        if (row.number != Number::None) at += FormatDecimal(Latest.number, at);
        // For Done, a number of 1 gives "done: 1 entry" and 3 gives "done: 3 entries".
        const char* tail = row.number != Number::Entries ? row.tail : Latest.number == 1 ? " entry" : " entries";
        std::memcpy(at, tail, std::strlen(tail));
        at += std::strlen(tail);
        if (Latest.note != nullptr) {
            // One byte is kept for the NUL. After "failed: " (8 bytes), for example, the room is
            // 1024 - 1 - 8 = 1015 bytes.
            const std::size_t room = LongestOutcomeText - 1 - static_cast<std::size_t>(at - out);
            const std::size_t noteLength = PlatformAnsiPrefix(Latest.note, std::strlen(Latest.note), room);
            std::memcpy(at, Latest.note, noteLength);
            at += noteLength;
        }
        *at = '\0';
    }
    PlatformUnlockJobs();
    // Without a buffer, the caller gets a static empty text instead of null.
    return out != nullptr ? out : Empty;
}
