// Sends events to the caller's callback, one at a time on the calling
// thread, with what the knobs add: the delay, the hold, and the faults that
// strike after a pass's first event. In the extraction pass it slips in a
// "timer" event whenever 10 ms have passed since the last one.
#pragma once

#include <cstdint>

#include "events.h"
#include "extraction/unarc.h"
#include "knobs.h"

struct EventChannel {
    FreeArcCallback callback;
    char pass;
    const Knobs* knobs;
    std::uint32_t sent[EventKinds];  // events sent so far, by kind
    std::uint32_t sentInAll;
    std::uint64_t lastTimer;  // GetTickCount64 at the last timer or at the start
};

EventChannel OpenChannel(FreeArcCallback callback, char pass, const Knobs& knobs);

// The callback's answer (0 when there is no callback).
std::int32_t SendEvent(EventChannel& channel, Event event, std::int32_t number,
                       std::int32_t number2, const char* text);
