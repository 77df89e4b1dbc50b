// --timeout. Should the time be up while Extract is still inside (the
// information box open), plugin-host ends at once with exit code 5. Should
// it be up while the job runs, the main thread is woken to ask the job to
// stop (Exit) and wait for its end: a library stopped that way deletes the
// file it was writing, one cut off by the end of the process does not. If
// the job has not ended GraceSeconds later, plugin-host ends all the same.
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr std::uint32_t GraceSeconds = 30;

// Starts counting; the main thread is the one to wake.
void StartWatchdog(std::uint32_t seconds);

// Extract has returned: from now on the job is asked to stop, not cut off.
void WatchJob();

// True once the time is up (the main thread then calls Exit).
bool TimeIsUp();

// The job is over: the watchdog has nothing left to do.
void StopWatchdog();
