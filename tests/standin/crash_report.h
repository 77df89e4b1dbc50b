// For death tests' children: reports the exception that ends the process,
// on which of the last call's threads it struck, and the events seen.
#pragma once

#include <windows.h>

inline constexpr int CrashExitCode = 86;

// An unhandled exception filter. Writes to stderr
//   exception <code> on <thread>; events seen: <n>, <k> of them the work thread's; the last: <name>
// where <thread> is "the calling thread", "the call's work thread", "the
// call's timer thread" (of the latest call) or "another thread", <name> is
// the last event's ("none" before the first), and ends the process with
// CrashExitCode.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception);
