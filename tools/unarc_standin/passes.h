// The two passes over an archive, and the replay that stands in for them.
#pragma once

#include <cstdint>

#include "command.h"
#include "extraction/unarc.h"
#include "knobs.h"

inline constexpr std::int32_t ResultSuccess = 0;
inline constexpr std::int32_t ResultError = -1;      // bad input, or damaged data part-way
inline constexpr std::int32_t ResultStopped = -10;   // the callback answered negatively

// Runs the command's pass: listing sends total_files (entries, folders
// included), origsize and compsize (MiB); extraction sends, for each entry,
// "filename" (its stored path in the OEM code page, n1 its size in MiB)
// followed by "read" and "write" for each piece of its data of up to 64 KiB.
// Everything that can fail before the first event is checked first.
std::int32_t RunPass(const Command& command, const Knobs& knobs, FreeArcCallback callback);
