// The work thread's events: each goes through the call's hand-over, with
// what the knobs add (the delay, the hold, the work-thread faults), and
// tells the pass whether to go on.
#pragma once

#include <cstdint>

#include "call.h"
#include "events.h"

struct EventChannel {
    Call* call;
    std::uint32_t sent[EventKinds];  // events sent so far, by kind
    std::uint32_t sentInAll;
    bool heedsStop = true;  // false for the listing, which goes on whatever the answers
};

EventChannel OpenChannel(Call& call);

// Sends the event unless a stop was asked for. False when the pass must end
// now with -10: this event's answer, or an earlier one (a timer's included),
// was negative.
bool SendEvent(EventChannel& channel, Event event, std::int32_t number, std::int32_t number2,
               const char* text);

// Holds the work thread until the test releases it (the hold knob; see
// knobs.h for the named events).
void HoldUntilReleased();

// False when an answer so far was negative. The pass asks before each piece
// of data it handles.
bool GoOn(const EventChannel& channel);
