/*
 * Runs one FreeArcExtract call on a heap `Call` shared by three threads. `RunCall` reads the
 * knobs, logs the arguments and parses the command. It then starts a timer thread and a work
 * thread, and serves their events on the calling thread until the work thread posts "quit". The
 * work thread runs the pass through an event channel, applies the end-of-pass fault and the quit
 * hold, then posts "quit" in the way the knobs choose. `AfterFirstAnswer` runs on the calling
 * thread once the first non-timer event is answered, and strikes the faults meant for that thread.
 */
#include "call.h"

#include "call_log.h"
#include "event_channel.h"
#include "faults.h"
#include "passes.h"
#include "thread_shapes.h"

namespace {

constexpr DWORD TimerPeriodMs = 10;

DWORD WINAPI TimerThread(void* context) {
    Call& call = *static_cast<Call*>(context);
    for (;;) {
        Sleep(TimerPeriodMs);
        // A record is taken only with heap-fault in this pass. It stays held across the hand-over
        // and is given back after, so the pool's free list is in use while the work thread damages
        // it.
        void* record = call.timerUsesPool ? TakeRecord(call.pool) : nullptr;
        // A negative answer only asks the work thread to stop; the timer goes on ticking
        // regardless.
        if (HandOverEvent(call.handOver, Event::Timer, 0, 0, "") < 0) call.stopRequested = true;
        if (record != nullptr) GiveRecord(call.pool, record);
    }
}

DWORD WINAPI WorkThread(void* context) {
    Call& call = *static_cast<Call*>(context);
    // An invalid call skips the pass but still posts "quit" with `ResultError`, so the calling
    // thread returns instead of waiting for ever.
    std::int32_t result = ResultError;
    if (call.valid) {
        RunHelpers(call.knobs.threads, call.command.pass);
        EventChannel channel = OpenChannel(call);
        result = RunPass(call.command, call.knobs, channel);
    }
    const Knobs& knobs = call.knobs;
    const bool inPass = call.valid && knobs.faultPass == call.command.pass;
    if (inPass) result = FinishPassFault(knobs.fault, result);
    if (call.valid && knobs.holdBeforeQuit && knobs.holdPass == call.command.pass) HoldUntilReleased();
    // A lost quit needs the lost-quit fault aimed at this very pass. Otherwise `lockedQuit`
    // decides, and it is read even for an invalid call.
    const QuitPost how = inPass && knobs.fault == Fault::LostQuit ? QuitPost::Lost
                         : knobs.lockedQuit                        ? QuitPost::Locked
                                                                   : QuitPost::Unlocked;
    PostQuit(call.handOver, result, how);
    return 0;
}

void AfterFirstAnswer(void* context) {
    const Call& call = *static_cast<const Call*>(context);
    if (call.valid && call.knobs.faultPass == call.command.pass) StrikeCallingThreadFault(call.knobs.fault);
    if (call.valid) StrikeCallerEnd(call.knobs.threads, call.command.pass);
}

}  // namespace

std::int32_t RunCall(FreeArcCallback callback, const char* const texts[FreeArcArgumentCount]) {
    // Never freed, on purpose: the timer thread outlives the call. Its next
    // event after the call is handed over to nobody, and it waits for that
    // event's "done" for ever, holding the lock, in this state.
    Call* call = new Call();
    // The log line is written even when the knobs are malformed, so every call is recorded.
    const bool knobsValid = ReadKnobs(call->knobs);
    if (!call->knobs.logFile.empty())
        AppendLogLine(call->knobs.logFile, FormatLogLine(texts, GetCurrentThreadId()));
    call->valid = knobsValid && ParseCommand(texts, FreeArcArgumentCount, call->command);
    call->timerUsesPool =
        call->valid && call->knobs.fault == Fault::HeapFault && call->knobs.faultPass == call->command.pass;
    if (call->timerUsesPool) OpenRecordPool(call->pool);

    // Failing here returns before any thread exists, so nothing is left waiting on the hand-over.
    if (!OpenHandOver(call->handOver)) return ResultError;
    // The timer thread starts first, so its events can already be in flight when the work thread's
    // first event arrives.
    for (const LPTHREAD_START_ROUTINE start : {TimerThread, WorkThread}) {
        HANDLE thread = CreateThread(nullptr, 0, start, call, 0, nullptr);
        if (thread == nullptr) return ResultError;
        CloseHandle(thread);
    }
    return ServeUntilQuit(call->handOver, callback, AfterFirstAnswer, call);
}
