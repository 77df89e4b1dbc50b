// The hand-over of one FreeArcExtract call: how the events of its timer and
// work threads reach the calling thread, which alone calls the callback.
// Built as the real library builds it, faults included:
//
//   a producer (timer or work thread): take the lock, fill the slot, signal
//   "do", wait for "done", read the answer, release the lock;
//   the calling thread: wait for "do"; if the slot says "quit", return its
//   result; else call the callback with the slot's event, store the answer,
//   signal "done", and wait again.
//
// The work thread posts its "quit" WITHOUT the lock. A timer event filled in
// before the calling thread reads the slot overwrites it: the calling thread
// then sees only timer events, for ever, and the call never returns. Two
// other ways serve the knobs (knobs.h): a quit posted under the lock, kept
// until the calling thread has read it (the race cannot happen), and a quit
// stored under the lock but never signalled (certainly lost).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "events.h"
#include "extraction/unarc.h"

struct HandOver {
    CRITICAL_SECTION lock;
    HANDLE doEvent;    // auto-reset: a producer filled the slot
    HANDLE doneEvent;  // auto-reset: the calling thread stored the answer

    // The slot. Atomic so that the unlocked "quit" races with a timer event
    // only in what it means, as in the real library, not as undefined C++.
    std::atomic<int> kind;  // an Event, or QuitKind
    std::atomic<std::int32_t> number;
    std::atomic<std::int32_t> number2;
    std::atomic<const char*> text;
    std::atomic<std::int32_t> answer;
    std::atomic<std::int32_t> result;  // with QuitKind
};

inline constexpr int QuitKind = -1;
// A quit posted under the lock: the calling thread signals "done" once it has
// read it, and the work thread leaves the lock then.
inline constexpr int LockedQuitKind = -2;

enum class QuitPost {
    Unlocked,  // the real library's way
    Locked,    // cannot be overwritten
    Lost,      // overwritten by the next timer event, for certain
};

// Creates the lock and the two events. False when the system refuses.
bool OpenHandOver(HandOver& handOver);

// A producer's side: hands the event over and returns the callback's answer.
std::int32_t HandOverEvent(HandOver& handOver, Event event, std::int32_t number,
                           std::int32_t number2, const char* text);

// The work thread's end: stores "quit" and the result, as `how` says.
void PostQuit(HandOver& handOver, std::int32_t result, QuitPost how);

// The calling thread's side: serves events until it reads "quit" and returns
// its result. afterFirstAnswer(context) runs once, right after the callback
// has answered the first event that is not a timer's, before the answer is
// stored.
std::int32_t ServeUntilQuit(HandOver& handOver, FreeArcCallback callback,
                            void (*afterFirstAnswer)(void*), void* context);
