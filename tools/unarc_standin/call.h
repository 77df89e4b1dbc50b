// One FreeArcExtract call: its state and its two threads. On the calling
// thread it creates, with kernel32's CreateThread (through the import table,
// where a caller may redirect it), first a timer thread that hands a "timer"
// event over every 10 ms and never ends, then a work thread that runs the
// pass and posts "quit" with its result. The calling thread serves the
// hand-over until it reads "quit".
#pragma once

#include <atomic>
#include <cstdint>

#include "command.h"
#include "extraction/unarc.h"
#include "faults.h"
#include "hand_over.h"
#include "knobs.h"

struct Call {
    HandOver handOver;
    Knobs knobs;
    bool valid;        // knobs well formed and command understood
    Command command;
    // Set once any event is answered negatively; the work thread ends its
    // pass (-10) at the next point where it looks.
    std::atomic<bool> stopRequested;
    // With the heap-fault knob for this pass, the timer thread takes each
    // event's record from this pool (opened then only).
    bool timerUsesPool;
    RecordPool pool;
};

std::int32_t RunCall(FreeArcCallback callback, const char* const texts[FreeArcArgumentCount]);
