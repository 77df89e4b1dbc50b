// The fuzz host's last resorts, both of which end the process with one line
// on standard output, written without the heap or the C runtime (the host's
// thread, or a dead library thread, may hold either's lock, or the heap may
// be damaged):
// - a crash the plug-in did not contain, on any thread: "CRASH job N: ..."
//   with the exception, its address and the module there; CrashExitCode.
//   (Without it Wine's debugger would print a backtrace and the process
//   would end with exit code 0.)
// - a watchdog thread for the host's thread spending far longer in one phase
//   of a job than any deadline allows (blocked on a lock a dead library
//   thread held, say): "STUCK job N: ..."; StuckExitCode.
// The driver script counts either as the job's, keeps its archive, and
// starts a new host.
#pragma once

#include <cstdint>

inline constexpr int StuckExitCode = 42;
inline constexpr int CrashExitCode = 43;

// limitMs: how long one phase may take. False when the thread cannot start.
bool StartLastResorts(std::uint32_t limitMs);

// The host's thread says where it is; "idle" between jobs is not watched.
// phase is a constant text. Each job also sets the crash filter again, in
// case a library replaced it.
void WatchPhase(std::uint64_t job, const char* phase);
void WatchIdle();
