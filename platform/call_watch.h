// The watch over one call of the library from its callback's events: when
// the library's work is over, or stalled on a thread of it that died, and
// only its timer's events still come, its call will never return by itself
// (its end was lost, or is waited for in vain): the fence ends it. Plain
// logic on the events and a clock, tested on any machine.
#pragma once

#include <cstdint>

// How long only timer events may come, after the call's work thread ended
// or a thread of the call faulted, before the call is ended. A call that is
// going to return does so within a few milliseconds of that; work that goes
// on sends other events.
inline constexpr std::uint64_t LostEndGraceMs = 250;

struct CallWatch {
    bool workEndSeen;            // the work thread was seen gone ...
    std::uint64_t workEndSeenAt; // ... at this time
    std::uint64_t lastWorkEventAt;  // when the last event other than "timer" came
    bool troubleSeen;            // a thread of the call faulted or could not start ...
    std::uint64_t troubleSeenAt; // ... as a timer event first saw at this time
};

// On an event other than "timer": the library's work goes on.
void NoteWorkEvent(CallWatch& watch, std::uint64_t now);

// On a "timer" event, with what is known of the call now: true when the
// call is to be ended.
bool CallIsLost(CallWatch& watch, bool workEnded, bool trouble, std::uint64_t now);
