#include "library_call.h"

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
};

JobOutcome Plain(OutcomeDetail detail, std::int32_t number = 0) { return {detail, number, nullptr}; }

// The verdict: what a call's end means for the job.
JobOutcome Judge(const CallEnd& end, bool extraction, std::int32_t filesTotal) {
    const std::int32_t entries = end.watch.entries;
    const JobOutcome finished = extraction ? Plain(OutcomeDetail::Done, entries) : GoOnOutcome();
    if (end.watch.refused) return Plain(OutcomeDetail::RefusedEntry);
    if (end.faulted) return Plain(OutcomeDetail::LibraryFault);
    if (end.threadError != 0)
        return {OutcomeDetail::ThreadNotStarted, 0, PlatformDescribeError(end.threadError)};
    if (end.watch.abandoned) {
        // The library's work ended but its call did not return: stopped when
        // the plug-in had asked it to stop, otherwise finished when every
        // entry the listing counted was announced.
        if (end.watch.stopAnswered) return Plain(OutcomeDetail::Stopped);
        if (!extraction || entries >= filesTotal) return finished;
        return Plain(OutcomeDetail::WorkLost);
    }
    if (!end.returned) return Plain(OutcomeDetail::LibraryFault);
    if (end.result == 0) return finished;
    if (end.watch.stopAnswered) return Plain(OutcomeDetail::Stopped);
    return Plain(OutcomeDetail::ErrorCode, end.result);
}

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
                       bool extraction, std::int32_t (*filesTotal)()) {
    Call call{extract, callback, texts, 0};
    BeginPassWatch();
    if (const std::uint32_t error = PlatformBeginLibraryCall(); error != 0)
        return {OutcomeDetail::CallNotFenced, 0, PlatformDescribeError(error)};
    const bool returned = PlatformRunGuarded(MakeCall, &call);
    const CallEnd end{returned, call.result, PlatformLibraryFaulted(), PlatformLibraryThreadError(), Watch};
    PlatformEndLibraryCall();
    return Judge(end, extraction, filesTotal());
}
