#include "library_call.h"

#include <cstdlib>
#include <cstring>

#include "extraction/entry_names.h"
#include "platform/seam.h"

namespace {

// How long the library may go on sending only timer events, after its work
// thread has ended or a thread of the call has faulted, before the plug-in
// ends the call itself. A call that is going to return does so within a
// few milliseconds of that; work that goes on sends other events.
constexpr std::uint64_t LostEndGraceMs = 250;

constinit PassWatch Watch{};

struct Call {
    FreeArcExtractFunction extract;
    FreeArcCallback callback;
    const char* const* texts;  // FreeArcArgumentCount of them
    std::int32_t result;
};

void MakeCall(void* context) {
    auto& call = *static_cast<Call*>(context);
    const char* const* text = call.texts;
    call.result = call.extract(call.callback, text[0], text[1], text[2], text[3], text[4], text[5], text[6],
                               text[7], text[8], text[9]);
}

struct CallEnd {
    bool returned;  // the call came back by itself
    std::int32_t result;
    bool faulted;   // a thread of the library's faulted and was ended
    std::uint32_t threadError;  // a thread of the call could not be started
    PassWatch watch;
    char* refusedWrite;  // the first write the fence refused, or null (the verdict takes it)
    char* printed;       // what the library printed, or null (the verdict takes it)
};

JobOutcome Plain(OutcomeDetail detail, std::int32_t number = 0) { return {detail, number, nullptr}; }

// The verdict: what a call's end means for the job.
JobOutcome Judge(const CallEnd& end, bool extraction, std::int32_t filesTotal) {
    const std::int32_t entries = end.watch.entries;
    const JobOutcome finished = extraction ? Plain(OutcomeDetail::Done, entries) : GoOnOutcome();
    // Named when it has a name.
    if (end.refusedWrite != nullptr)
        return end.refusedWrite[0] != '\0' ? JobOutcome{OutcomeDetail::RefusedWrite, 0, end.refusedWrite}
                                           : Plain(OutcomeDetail::RefusedEntry);
    if (end.watch.refused) return Plain(OutcomeDetail::RefusedEntry);
    if (end.faulted) return Plain(OutcomeDetail::LibraryFault);
    if (end.threadError != 0)
        return {OutcomeDetail::ThreadNotStarted, 0, PlatformDescribeError(end.threadError)};
    if (end.watch.abandoned) {
        // The library's work ended but its call did not return: stopped when
        // the plug-in had asked it to stop, failed when the library said why,
        // otherwise finished when every entry the listing counted was
        // announced.
        if (end.watch.stopAnswered) return Plain(OutcomeDetail::Stopped);
        if (end.printed != nullptr && std::strstr(end.printed, "ERROR: ") != nullptr)
            if (char* reason = LibraryReason(end.printed)) return {OutcomeDetail::LibraryWords, -1, reason};
        if (!extraction || entries >= filesTotal) return finished;
        return Plain(OutcomeDetail::WorkLost);
    }
    if (!end.returned) return Plain(OutcomeDetail::LibraryFault);
    // The library goes on with a listing after a stop answer, and ends it
    // as if nothing were asked: a stopped listing still stops the job.
    if (end.watch.stopAnswered && (end.result != 0 || !extraction)) return Plain(OutcomeDetail::Stopped);
    if (end.result == 0) return finished;
    if (char* reason = LibraryReason(end.printed)) return {OutcomeDetail::LibraryWords, end.result, reason};
    return Plain(OutcomeDetail::ErrorCode, end.result);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void BeginPassWatch() { Watch = PassWatch{}; }
PassWatch EndPassWatch() { return Watch; }
PassWatch& CurrentPassWatch() { return Watch; }

bool PassIsOver() { return Watch.refused || Watch.abandoned || PlatformLibraryFaulted(); }

void NoteWorkEvent() { Watch.lastWorkEventAt = PlatformMilliseconds(); }

void WatchForLostEnd() {
    if (PlatformLibraryFaulted() || PlatformLibraryThreadError() != 0) {
        const std::uint64_t now = PlatformMilliseconds();
        if (!Watch.troubleSeen) {
            Watch.troubleSeen = true;
            Watch.troubleSeenAt = now;
        }
        const std::uint64_t quietSince =
            Watch.lastWorkEventAt > Watch.troubleSeenAt ? Watch.lastWorkEventAt : Watch.troubleSeenAt;
        if (now - quietSince >= LostEndGraceMs) {
            Watch.abandoned = true;
            PlatformAbandonLibraryCall();
        }
        return;
    }
    if (!PlatformLibraryWorkEnded()) return;
    const std::uint64_t now = PlatformMilliseconds();
    if (!Watch.workEndSeen) {
        Watch.workEndSeen = true;
        Watch.workEndSeenAt = now;
    } else if (now - Watch.workEndSeenAt >= LostEndGraceMs) {
        Watch.abandoned = true;
        PlatformAbandonLibraryCall();
    }
}

JobOutcome GoOnOutcome() { return Plain(OutcomeDetail::Running); }

JobOutcome CallLibrary(FreeArcExtractFunction extract, FreeArcCallback callback, const char* const* texts,
                       const char* destination, std::int32_t (*filesTotal)()) {
    Call call{extract, callback, texts, 0};
    BeginPassWatch();
    if (const std::uint32_t error = PlatformBeginLibraryCall(destination, IsRefusedEntryName); error != 0)
        return {OutcomeDetail::CallNotFenced, 0, PlatformDescribeError(error)};
    const bool returned = PlatformRunGuarded(MakeCall, &call);
    CallEnd end{returned, call.result, PlatformLibraryFaulted(), PlatformLibraryThreadError(), Watch,
                PlatformLibraryRefusedWrite(), PlatformLibraryOutput()};
    PlatformEndLibraryCall();
    JobOutcome outcome = Judge(end, destination != nullptr, filesTotal());
    // The verdict took what it needed of the two texts.
    if (outcome.note != end.refusedWrite) std::free(end.refusedWrite);
    std::free(end.printed);
    return outcome;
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
    constexpr std::size_t LongestReason = 1024;
    if (chosenLength > LongestReason) chosenLength = LongestReason;
    auto* wide = static_cast<char16_t*>(std::malloc(chosenLength * sizeof(char16_t)));
    auto* reason = static_cast<char*>(std::malloc(chosenLength * PlatformAnsiBytesPerUnit + 1));
    if (wide == nullptr || reason == nullptr) {
        std::free(wide);
        std::free(reason);
        return nullptr;
    }
    const std::size_t units = PlatformOemToWide(chosen, chosenLength, wide);
    const std::size_t length = PlatformWideToAnsi(wide, units, reason, chosenLength * PlatformAnsiBytesPerUnit);
    reason[length] = '\0';
    std::free(wide);
    // Control characters are not passed on.
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(reason[i]) < 0x20) reason[i] = ' ';
    return reason;
}
