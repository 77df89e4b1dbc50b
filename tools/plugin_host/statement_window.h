// The window plugin-host gives the plug-in (SetParentWindow). It receives the
// statements, prints them, and at the chosen statements calls Exit or frees
// plugin-host's reference on the plug-in.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "loaded_plugin.h"

struct StatementSession {
    LoadedPlugin* Plugin = nullptr;
    std::uint32_t ExitAfter = 0;    // 0: never
    std::uint32_t UnloadAfter = 0;  // 0: not at a statement
    std::uint32_t SlowMs = 0;
    std::atomic<std::uint32_t> Received{0};
};

// A hidden top-level window on the calling thread, whose procedure serves
// session; null on failure (reason printed).
HWND CreateStatementWindow(StatementSession& session);
