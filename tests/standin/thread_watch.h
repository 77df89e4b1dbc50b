// Watches the threads unarc.dll creates, the way the plug-in does: its
// import of KERNEL32's CreateThread is redirected, in its import table, to
// a function here that creates the thread and notes it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

struct WatchedThread {
    DWORD creator;  // the thread that called CreateThread
    DWORD id;
    HANDLE handle;  // a duplicate of the thread's handle, kept open
};

// Redirects the import of the loaded module, unless it is redirected
// already. False when the module imports no CreateThread from KERNEL32 by
// name.
bool WatchThreadsOf(HMODULE module);

// Every thread created through the watched import so far, oldest first.
std::vector<WatchedThread> WatchedThreads();
