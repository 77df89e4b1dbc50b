#include "event_channel.h"

#include <windows.h>

#include <cstdio>

namespace {

constexpr std::uint64_t TimerPeriodMs = 10;

HANDLE NamedEvent(const char* prefix) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%lu", prefix, GetCurrentProcessId());
    return CreateEventA(nullptr, TRUE, FALSE, name);
}

void HoldUntilReleased() {
    HANDLE held = NamedEvent("UnarcStandinHeld");
    HANDLE release = NamedEvent("UnarcStandinRelease");
    if (held != nullptr && release != nullptr) {
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        ResetEvent(held);
        ResetEvent(release);
    }
    if (held != nullptr) CloseHandle(held);
    if (release != nullptr) CloseHandle(release);
}

void StrikeFault(Fault fault) {
    if (fault == Fault::AccessViolation) {
        // Volatile both ways, or the optimiser drops a store it knows is wrong.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    } else if (fault == Fault::Raise) {
        // What an MSVC C++ throw raises: its magic number, no object.
        const ULONG_PTR arguments[3] = {0x19930520, 0, 0};
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, arguments);
    }
}

std::int32_t SendOne(EventChannel& channel, Event event, std::int32_t number,
                     std::int32_t number2, const char* text) {
    const Knobs& knobs = *channel.knobs;
    if (knobs.delayMs != 0) Sleep(knobs.delayMs);
    const std::uint32_t count = ++channel.sent[static_cast<int>(event)];
    if (knobs.holdPass == channel.pass && knobs.holdEvent == event && knobs.holdIndex == count)
        HoldUntilReleased();

    const std::int32_t answer =
        channel.callback != nullptr
            ? channel.callback(EventNames[static_cast<int>(event)], number, number2, text)
            : 0;

    if (++channel.sentInAll == 1 && knobs.faultPass == channel.pass) StrikeFault(knobs.fault);
    return answer;
}

}  // namespace

EventChannel OpenChannel(FreeArcCallback callback, char pass, const Knobs& knobs) {
    return EventChannel{callback, pass, &knobs, {}, 0, GetTickCount64()};
}

std::int32_t SendEvent(EventChannel& channel, Event event, std::int32_t number,
                       std::int32_t number2, const char* text) {
    if (channel.pass == 'x') {
        const std::uint64_t now = GetTickCount64();
        if (now - channel.lastTimer >= TimerPeriodMs) {
            channel.lastTimer = now;
            SendOne(channel, Event::Timer, 0, 0, "");
        }
    }
    return SendOne(channel, event, number, number2, text);
}
