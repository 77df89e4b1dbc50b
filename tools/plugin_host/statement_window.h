// The window plugin-host gives the plug-in (SetParentWindow). It receives the
// statements, hands them to the view, and at the chosen statement calls Exit.
#pragma once

#include <windows.h>

#include <cstdint>

#include "loaded_plugin.h"
#include "progress_view.h"

struct StatementSession {
    LoadedPlugin* Plugin = nullptr;
    ProgressView* View = nullptr;
    std::uint32_t ExitAfter = 0;  // 0: never
    std::uint32_t SlowMs = 0;
};

// The shared host window (host_support) on the calling thread, serving
// session, which must outlive it; null on failure (reason noted).
HWND CreateStatementWindow(StatementSession& session);
