// The two passes over an archive, and the replay that stands in for them,
// run on a call's work thread.
#pragma once

#include <cstdint>

#include "command.h"
#include "event_channel.h"
#include "knobs.h"

inline constexpr std::int32_t ResultSuccess = 0;
inline constexpr std::int32_t ResultError = -1;      // bad input, damaged data, a failed write
inline constexpr std::int32_t ResultStopped = -10;   // an event was answered negatively

// Runs the command's pass. Listing sends total_files (entries, folders
// included), origsize and compsize (MiB, rounded down). Extraction sends,
// per entry, "filename" (its stored path in the OEM code page, no size):
// folders and empty files first, then the files with data, each group in
// directory order. The files' data is read in pieces of 64 KiB across their
// ends, as the real library reads a solid block: "read" before each piece
// (the MiB read before it, the archive's MiB), "write" after each write
// into a file (the MiB written in the pass so far). A bad command, archive
// or destination fails before the first event.
std::int32_t RunPass(const Command& command, const Knobs& knobs, EventChannel& channel);
