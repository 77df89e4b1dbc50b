// For death tests' children: reports the exception that ends the process,
// on which of the last call's threads it struck, and the events seen.
#pragma once

#include <windows.h>

inline constexpr int CrashExitCode = 86;

// An unhandled exception filter. Writes to stderr
//   exception <code> on the <calling|work|timer|other> thread; events seen: <n>, <k> of them the work thread's
// and ends the process with CrashExitCode.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception);
