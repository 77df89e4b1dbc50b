// FreeArc's extraction library, unarc.dll: its one function as the plug-in
// calls it. The plug-in binds it by name when a job first needs it.
#pragma once

#include "platform/seam.h"

// The callback the library calls during a pass:
//     int __stdcall callback(const char* eventName, int eventNumber,
//                            int eventNumber2, const char* eventText);
// It removes its own arguments (stdcall on 32-bit Windows).
using FreeArcCallback = PlatformLibraryCallback;

// FreeArcExtract(callback, text1, ..., text10): C calling convention, the
// caller removes the eleven 32-bit arguments. The library reads its texts up
// to the first null or empty one.
using FreeArcExtractFunction = PlatformExtractFunction;
inline constexpr int FreeArcArgumentCount = 10;  // texts after the callback
