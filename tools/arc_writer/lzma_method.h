// The LZMA method of FreeArc archives, "lzma:1mb:normal:bt4:32", through
// Debian's liblzma: a raw LZMA stream, lc=3 lp=0 pb=2, a 1 MiB dictionary.
// Native only (there is no liblzma for mingw in Debian).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "arc_writer.h"

namespace arc_writer {

// The block's bytes as a raw LZMA stream; nullopt when liblzma fails.
std::optional<std::string> CompressLzma(std::string_view bytes);

// The raw stream decoded back (outputSize bytes); nullopt when it is not a
// valid stream of that size. For the writer's own tests.
std::optional<std::string> DecompressLzma(std::string_view stream, std::size_t outputSize);

// A Compressor that takes LzmaMethod (and nothing else).
Compressor LzmaCompressor();

}  // namespace arc_writer
