/*
 * Carries the work thread's events to the hand-over, adding the knobs' delay, hold and first-event
 * fault. `SendEvent` counts events per kind and in all, and reports through `GoOn` whether a stop
 * was requested. `HoldUntilReleased` parks the thread on two per-process named events that the
 * test signals.
 */
#include "event_channel.h"

#include <windows.h>

#include <cstdio>

#include "faults.h"

namespace {

HANDLE NamedEvent(const char* prefix) {
    char name[64];
    // The process id in each name lets a test hold and release one process's library without
    // touching another's.
    std::snprintf(name, sizeof name, "%s.%lu", prefix, GetCurrentProcessId());
    return CreateEventA(nullptr, TRUE, FALSE, name);
}

}  // namespace

void HoldUntilReleased() {
    HANDLE held = NamedEvent("UnarcStandinHeld");
    HANDLE release = NamedEvent("UnarcStandinRelease");
    if (held != nullptr && release != nullptr) {
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        // Both events are manual-reset, so they are cleared here or the next hold would pass
        // straight through.
        ResetEvent(held);
        ResetEvent(release);
    }
    if (held != nullptr) CloseHandle(held);
    if (release != nullptr) CloseHandle(release);
}

EventChannel OpenChannel(Call& call) { return EventChannel{&call, {}, 0}; }

bool GoOn(const EventChannel& channel) { return !channel.heedsStop || !channel.call->stopRequested; }

bool SendEvent(EventChannel& channel, Event event, std::int32_t number, std::int32_t number2,
               const char* text) {
    Call& call = *channel.call;
    const Knobs& knobs = call.knobs;
    const char pass = call.command.pass;
    if (knobs.delayMs != 0) Sleep(knobs.delayMs);
    // Counts start at 1, so `holdIndex` 1 holds before the first event of that kind.
    const std::uint32_t count = ++channel.sent[static_cast<int>(event)];
    if (knobs.holdPass == pass && knobs.holdEvent == event && knobs.holdIndex == count) HoldUntilReleased();
    // The stop check comes after the hold, so a hold still takes place once a stop has been asked
    // for.
    if (!GoOn(channel)) return false;

    if (HandOverEvent(call.handOver, event, number, number2, text) < 0) call.stopRequested = true;
    // `sentInAll` counts every kind together, so the work-thread fault strikes right after the
    // first event of any kind is answered.
    if (++channel.sentInAll == 1 && knobs.faultPass == pass) StrikeWorkThreadFault(knobs.fault, call.command, call.pool);
    return GoOn(channel);
}
