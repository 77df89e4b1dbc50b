// The thin seam between the plug-in's logic and the operating system.
//
// Every system call the plug-in makes goes through one of these plain
// functions. Plugin.dll links the Win32 implementation (seam_win32.cpp); the
// unit tests link a fake one, so the same logic runs and is tested on Linux
// and under Wine alike.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define PLATFORM_STDCALL __stdcall
#else
#define PLATFORM_STDCALL
#endif

// --- user32 ---------------------------------------------------------------

// SendMessageA: delivers one message and returns after the window procedure
// has handled it (at once, without effect, when the window does not exist).
std::intptr_t PlatformSendMessage(std::uintptr_t window, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam);

// MessageBoxA with no owner, a null title and MB_ICONINFORMATION; returns
// when the user has closed the box.
void PlatformShowInfoBox(const char* text);

// --- kernel32 -------------------------------------------------------------

// GetShortPathNameA: the length of the short form written to buffer, or 0 on
// failure, or the size needed when the buffer is too small.
std::uint32_t PlatformShortPath(const char* path, char* buffer, std::uint32_t size);

inline constexpr std::uint32_t PlatformInvalidAttributes = 0xFFFFFFFFu;
inline constexpr std::uint32_t PlatformDirectoryAttribute = 0x10u;

// GetFileAttributesA.
std::uint32_t PlatformFileAttributes(const char* path);

// --- the worker thread ----------------------------------------------------

using PlatformThreadProc = unsigned long(PLATFORM_STDCALL*)(void* parameter);

// Takes a reference on the module that holds the plug-in's code, so it stays
// loaded while a worker runs in it. Returns the module, or null.
void* PlatformHoldModule();

// Drops a reference taken by PlatformHoldModule (used when no worker started).
void PlatformReleaseModule(void* module);

// Starts a thread running proc(parameter) at once and releases its handle.
// False when the thread could not be created.
bool PlatformStartWorker(PlatformThreadProc proc, void* parameter);

// The worker's last step: drops the worker's module reference and ends the
// thread with exit code 0. On Windows it does not return.
void PlatformEndWorker(void* module);

// Keeps the extraction library loaded until the process ends: it leaves a
// thread of its own running inside itself, so it must never be unloaded once
// it has been called.
void PlatformPinExtractionLibrary();

// Runs body(context) so that any exception escaping it (a C++ exception, or
// a structured exception such as an access violation in the extraction
// library) ends the call quietly. True when body returned normally.
bool PlatformRunGuarded(void (*body)(void* context), void* context);

// --- the job queue lock ---------------------------------------------------
// One process-wide lock and condition, constant-initialised, that let later
// jobs wait for earlier ones.

void PlatformLockJobs();
void PlatformUnlockJobs();
void PlatformWaitJobs();    // called with the lock held; may wake spuriously
void PlatformWakeJobs();    // wakes every waiter
