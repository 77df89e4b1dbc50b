// The real library's thread shapes beyond the timer and the work thread:
// decoders that start helper threads with msvcrt's _beginthreadex, each of
// which signals an event of its own as its last step, while the work thread
// waits for that event (not for the thread's end).
//
//   UNARC_STANDIN_THREADS=<pass>:<helpers>[:<end>]
//       before the pass ("l" or "x") does its work, the work thread starts
//       <helpers> short helpers (1 to 100000), sixteen at a time, and waits on
//       each one's event. <end> changes the last helper:
//         fault        it writes through a null pointer before its event
//         overflow     it recurses until its stack overflows
//         unstartable  it cannot be started (a stack no process can give);
//                      the work thread waits for its event all the same
//       In each case the work thread waits for ever, as the real one does.
//   UNARC_STANDIN_THREADS=<pass>:0:<caller-end>
//       no helpers; right after the pass's first event was answered, the
//       CALLING thread ends its call so (none of them is caught here):
//         caller-abort     msvcrt's abort()
//         caller-exit      exit(3)
//         caller-overflow  it recurses until its stack overflows
#pragma once

#include <cstdint>
#include <string_view>

enum class HelperEnd { Signals, Fault, Overflow, Unstartable, CallerAbort, CallerExit, CallerOverflow };

struct ThreadShape {
    char pass = 0;  // 0: no helpers
    std::uint32_t helpers = 0;
    HelperEnd lastEnd = HelperEnd::Signals;
};

bool ParseThreadShape(std::string_view value, ThreadShape& shape);

// On the work thread, at the start of that pass.
void RunHelpers(const ThreadShape& shape, char pass);

// On the calling thread, right after the pass's first answer.
void StrikeCallerEnd(const ThreadShape& shape, char pass);
