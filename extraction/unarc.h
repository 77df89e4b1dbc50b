// FreeArc's extraction library, unarc.dll: its one function as the plug-in
// calls it.
#pragma once

#include <cstdint>

#include "platform/seam.h"

// The callback the library calls during a pass: event name, two numbers and a
// text. It removes its own arguments (stdcall on 32-bit Windows).
using FreeArcCallback = std::int32_t(PLATFORM_STDCALL*)(const char* eventName,
                                                        std::int32_t eventNumber,
                                                        std::int32_t eventNumber2,
                                                        const char* eventText);

inline constexpr int FreeArcArgumentCount = 10;  // texts after the callback

// C calling convention: the caller removes the eleven 32-bit arguments. The
// library reads its texts up to the first null or empty one.
extern "C" std::int32_t FreeArcExtract(FreeArcCallback callback, const char* a1, const char* a2,
                                       const char* a3, const char* a4, const char* a5,
                                       const char* a6, const char* a7, const char* a8,
                                       const char* a9, const char* a10);
