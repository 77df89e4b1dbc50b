#include "library_call.h"

#include <cstdlib>
#include <cstring>

#include "extraction/entry_names.h"
#include "extraction/progress_callback.h"

namespace {

constinit PassWatch Watch{};
constinit bool WorkerSpent = false;

JobOutcome Plain(OutcomeDetail detail, std::int32_t number = 0) { return {detail, number, nullptr}; }

// The outcome shows one of the record's texts: it takes it.
JobOutcome Showing(OutcomeDetail detail, char*& text, std::int32_t number = 0) {
    JobOutcome outcome{detail, number, text};
    text = nullptr;
    return outcome;
}

JobOutcome Copied(OutcomeDetail detail, const char* text) {
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return {detail, 0, copy};
}

std::int32_t Bytes(std::uint32_t bytes) { return bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(bytes); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A fault: when the job's heap had refused memory before, that is said.
JobOutcome Fault(const PlatformLibraryRecord& record) {
    if (record.memoryRefused != 0) return Plain(OutcomeDetail::MemoryFault, Bytes(record.memoryRefused));
    return Plain(OutcomeDetail::LibraryFault);
}

}  // namespace

void BeginPassWatch() {
    Watch.entries = 0;
    Watch.stopAnswered = false;
    Watch.refused = false;
    Watch.refusedName[0] = '\0';
}
PassWatch& CurrentPassWatch() { return Watch; }

void KeepRefusedName(const char16_t* name, std::size_t units) {
    const bool cut = units > LongestNamed;
    std::size_t length = PlatformWideToAnsi(name, cut ? LongestNamed : units, Watch.refusedName,
                                            LongestNamed * PlatformAnsiBytesPerUnit);
    // A name is shown, not obeyed: no control character goes on.
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(Watch.refusedName[i]) < 0x20) Watch.refusedName[i] = '?';
    if (cut) {
        std::memcpy(Watch.refusedName + length, "...", 3);
        length += 3;
    }
    Watch.refusedName[length] = '\0';
}

JobOutcome GoOnOutcome() { return Plain(OutcomeDetail::Running); }

JobOutcome JudgeCall(PlatformLibraryRecord& record, const PassWatch& watch, bool extraction, std::int32_t filesTotal) {
    const std::int32_t entries = watch.entries;
    const JobOutcome finished = extraction ? Plain(OutcomeDetail::Done, entries) : GoOnOutcome();
    if (record.fenceError != 0)
        return {OutcomeDetail::CallNotFenced, 0, PlatformDescribeError(record.fenceError)};
    // An entry refused, named when it has a name.
    if (record.refusedWrite != nullptr) {
        if (record.refusedWrite[0] != '\0') return Showing(OutcomeDetail::RefusedWrite, record.refusedWrite);
        return Plain(OutcomeDetail::RefusedEntry);
    }
    if (watch.refused)
        return watch.refusedName[0] != '\0' ? Copied(OutcomeDetail::RefusedWrite, watch.refusedName)
                                            : Plain(OutcomeDetail::RefusedEntry);
    const bool succeeded = record.returned && record.result == 0 && !record.faulted;
    // The system refused a path too long for it, and the call failed for it.
    if (record.tooLongWrite != nullptr && !succeeded) {
        if (record.destinationTooLong) return Plain(OutcomeDetail::DestinationTooLong);
        return Showing(OutcomeDetail::PathTooLong, record.tooLongWrite);
    }
    if (record.faulted) return Fault(record);
    if (record.threadError != 0)
        return {OutcomeDetail::ThreadNotStarted, 0, PlatformDescribeError(record.threadError)};
    if (record.lostEnd) {
        // The library's work ended but its call did not return: stopped when
        // the plug-in had asked it to stop, failed when the library said why,
        // otherwise finished when every entry the listing counted was
        // announced.
        if (watch.stopAnswered) return Plain(OutcomeDetail::Stopped);
        if (record.printed != nullptr && std::strstr(record.printed, "ERROR: ") != nullptr)
            if (char* reason = LibraryReason(record.printed)) return {OutcomeDetail::LibraryWords, -1, reason};
        // A thread that ended itself with a file it was writing still open
        // stopped its work halfway.
        if (!extraction || (entries >= filesTotal && !record.endedMidFile)) return finished;
        return Plain(OutcomeDetail::WorkLost);
    }
    if (record.cut) return Plain(OutcomeDetail::Stopped);
    if (!record.returned) return Fault(record);
    // The library goes on with a listing after a stop answer, and ends it
    // as if nothing were asked: a stopped listing still stops the job.
    if (watch.stopAnswered && (record.result != 0 || !extraction)) return Plain(OutcomeDetail::Stopped);
    if (record.result == 0) return finished;
    if (char* reason = LibraryReason(record.printed)) return {OutcomeDetail::LibraryWords, record.result, reason};
    if (record.memoryRefused != 0) return Plain(OutcomeDetail::MemoryRefused, Bytes(record.memoryRefused));
    return Plain(OutcomeDetail::ErrorCode, record.result);
}

JobOutcome CallLibrary(const char* const* texts, const char* destination, std::int32_t (*filesTotal)()) {
    BeginPassWatch();
    const PlatformLibraryRequest request{texts, ArchiveCallback, CallbackStopCode, destination, IsRefusedEntryName};
    PlatformLibraryRecord record{};
    PlatformCallLibrary(request, record);
    if (record.workerSpent) WorkerSpent = true;
    const JobOutcome outcome = JudgeCall(record, Watch, destination != nullptr, filesTotal());
    PlatformReleaseRecord(record);
    return outcome;
}

bool TakeWorkerSpent() {
    const bool spent = WorkerSpent;
    WorkerSpent = false;
    return spent;
}

char* LibraryReason(const char* printed) {
    if (printed == nullptr) return nullptr;
    // The last line that starts with the library's "ERROR: ", else the last
    // line with anything in it.
    const char* chosen = nullptr;
    std::size_t chosenLength = 0;
    bool chosenIsError = false;
    for (const char* line = printed; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        if (end == nullptr) end = line + std::strlen(line);
        const char* from = line;
        const char* to = end;
        while (from < to && IsBlank(*from)) ++from;
        while (to > from && IsBlank(to[-1])) --to;
        constexpr char ErrorWords[] = "ERROR: ";
        const bool isError = std::strncmp(from, ErrorWords, sizeof ErrorWords - 1) == 0;
        if (isError) from += sizeof ErrorWords - 1;
        if (to > from && (isError || !chosenIsError)) {
            chosen = from;
            chosenLength = static_cast<std::size_t>(to - from);
            chosenIsError = isError;
        }
        line = *end != '\0' ? end + 1 : end;
    }
    if (chosen == nullptr) return nullptr;
    const bool cut = chosenLength > LongestNamed;
    if (cut) chosenLength = LongestNamed;
    char16_t wide[LongestNamed];
    auto* reason = static_cast<char*>(std::malloc(NamedBytes));
    if (reason == nullptr) return nullptr;
    const std::size_t units = PlatformOemToWide(chosen, chosenLength, wide);
    std::size_t length = PlatformWideToAnsi(wide, units, reason, LongestNamed * PlatformAnsiBytesPerUnit);
    // Control characters are not passed on.
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(reason[i]) < 0x20) reason[i] = ' ';
    if (cut) {
        std::memcpy(reason + length, "...", 3);
        length += 3;
    }
    reason[length] = '\0';
    return reason;
}
