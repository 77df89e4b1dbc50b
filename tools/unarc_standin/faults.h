// The faults of the UNARC_STANDIN_FAULT knob, struck where the knob says.
// None is caught here: a fault the caller does not contain ends the process,
// as the real library's would.
#pragma once

#include <windows.h>

#include <cstdint>

#include "command.h"
#include "knobs.h"

// The library's own pool of event records, in front of malloc: a free list
// of records given back, guarded by a lock of its own. Used by the timer
// thread, and damaged, in a pass with the heap-fault knob.
struct RecordPool {
    CRITICAL_SECTION lock;
    void* free;  // the first record given back; each holds the next's address
};
void OpenRecordPool(RecordPool& pool);
void* TakeRecord(RecordPool& pool);
void GiveRecord(RecordPool& pool, void* record);

// On the calling thread: access-violation, raise and caller-spin; any other
// kind does nothing here.
void StrikeCallingThreadFault(Fault fault);

// On the work thread, right after its first event was answered:
// work-access-violation, work-raise, work-abort, work-exit, helper-access-violation
// (which returns once the helper thread has ended), work-spin, leak,
// heap-damage, heap-fault, end-thread and vectored-handler; any other kind
// does nothing here.
void StrikeWorkThreadFault(Fault fault, const Command& command, RecordPool& pool);

// On the work thread, once its pass is over, before it posts its end: the
// pass's result, or what the fault makes of it (vectored-handler).
std::int32_t FinishPassFault(Fault fault, std::int32_t result);
