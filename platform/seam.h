// The thin seam between the plug-in's logic and the operating system.
//
// Every system call the plug-in makes goes through one of these plain
// functions. Plugin.dll links the Win32 implementation (seam_win32.cpp); the
// unit tests link a fake one, so the same logic runs and is tested on Linux
// and under Wine alike.
#pragma once

#include <cstddef>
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

// The path as the extraction library takes it: the ANSI path made absolute
// against the current folder (now, not when the library reads it), in its
// 8.3 short form where the volume keeps one that fits 260 characters,
// converted to UTF-8 (the library reads its path arguments as UTF-8). A new
// text the caller releases with ReleaseText; null for an empty path.
char* PlatformLibraryPath(const char* ansiPath);

inline constexpr std::uint32_t PlatformInvalidAttributes = 0xFFFFFFFFu;
inline constexpr std::uint32_t PlatformDirectoryAttribute = 0x10u;

// GetFileAttributes of a UTF-8 path, longer ones than MAX_PATH included.
std::uint32_t PlatformFileAttributes(const char* utf8Path);

// Opens the archive for reading and shares it for reading only, so nothing
// (the library extracting an entry of the same name included) can write to
// it while the job runs. Null when it cannot be opened so.
void* PlatformLockArchive(const char* utf8Path);
void PlatformUnlockArchive(void* lock);

// --- code pages -------------------------------------------------------------

// The library's entry names are in the OEM code page; the host reads ANSI.
// OEM bytes to UTF-16: out has room for length units; returns the units.
std::size_t PlatformOemToWide(const char* text, std::size_t length, char16_t* out);
// UTF-16 to ANSI bytes (characters the code page lacks become its default
// character); out has room for capacity bytes; returns the bytes written.
std::size_t PlatformWideToAnsi(const char16_t* text, std::size_t length, char* out,
                               std::size_t capacity);
inline constexpr std::size_t PlatformAnsiBytesPerUnit = 3;  // a UTF-8 ANSI code page

// --- the extraction library ---------------------------------------------------

// FreeArcExtract and its callback (extraction/unarc.h says what they carry).
using PlatformLibraryCallback = std::int32_t(PLATFORM_STDCALL*)(const char*, std::int32_t,
                                                                std::int32_t, const char*);
using PlatformExtractFunction = std::int32_t (*)(PlatformLibraryCallback, const char*, const char*,
                                                 const char*, const char*, const char*, const char*,
                                                 const char*, const char*, const char*, const char*);

enum class PlatformLibraryStatus { Ready, NotFound, NoEntryPoint };

// Finds unarc.dll (first in the plug-in's own folder, then through the
// system's safe search only: never the current folder or PATH), binds
// FreeArcExtract by name, leads the library's thread, wait and exit imports
// through the fence (below) and keeps the library loaded for good: it may
// leave threads of its own in it. The first success is kept; a failure is
// tried again by the next job. With NotFound, *failure (when not null)
// receives a new text (released with free) naming each path or search tried
// and the system's error for it.
PlatformLibraryStatus PlatformBindExtractionLibrary(PlatformExtractFunction& out, char** failure);

// Run when Plugin.dll unloads (no job runs then, and no thread of the
// library's runs this copy's code): the fault handler goes.
void PlatformReleaseExtractionLibrary();

// The fence around one call of the library, on the calling thread. Every
// thread the call starts is known by how it started (the plug-in's own start
// routine marks it). A hardware fault on one of them, or the C runtime's
// abort, exit or _amsg_exit called on one, ends that thread alone and marks
// the call faulted; abort, exit or _amsg_exit on the calling thread inside
// the call end the call as PlatformAbandonLibraryCall does. Once the call is
// faulted, or a thread of it could not be started, it has half a second to
// end by itself; then the calling thread's wait inside the library ends it
// (PlatformRunGuarded returns false), also when the call's other threads
// wait for ever on a dead one. PlatformEndLibraryCall takes the verdict:
// every thread of the call that still waits, or waits later, then ends.
// Begin answers 0, or the system's error when the call cannot be fenced.
//
// The call's file work is fenced too: every operation of the library's that
// would create, truncate, write, delete, rename, make or remove anything, or
// set a time, is let through only for a path inside destination (UTF-8, as
// the library is given it; null when the call may write nothing) whose part
// below it refusedName lets pass, and which passes through no link; else it
// fails as for want of rights, and the first such path is kept. What the
// library prints during the call is kept instead of printed.
std::uint32_t PlatformBeginLibraryCall(const char* destination,
                                       bool (*refusedName)(const char16_t* name, std::size_t length));
void PlatformEndLibraryCall();
// Before PlatformEndLibraryCall: the first write the fence refused, named as
// the library named it below the destination (ANSI), or null; and what the
// library printed during the call (its last few KiB, its own bytes), or
// null. New texts, released with free.
char* PlatformLibraryRefusedWrite();
char* PlatformLibraryOutput();
// True once the call's work thread (the second one it started on the
// calling thread) is known to have ended.
bool PlatformLibraryWorkEnded();
// True once a thread of the call has faulted and been ended.
bool PlatformLibraryFaulted();
// The system's error of the call's first thread that could not be started;
// 0 when every one started.
std::uint32_t PlatformLibraryThreadError();
// Called from the callback: ends the running library call at once, as if an
// exception had escaped it, so that PlatformRunGuarded returns false. On
// Windows it does not return.
void PlatformAbandonLibraryCall();

// The system's text for an error code, with its number: a new ANSI text
// (released with free), or null when memory runs out.
char* PlatformDescribeError(std::uint32_t error);

// A millisecond clock.
std::uint64_t PlatformMilliseconds();

// --- the worker thread ----------------------------------------------------

using PlatformThreadProc = unsigned long(PLATFORM_STDCALL*)(void* parameter);

// Takes a reference on the module that holds the plug-in's code, so it stays
// loaded while a worker runs in it. Returns the module, or null.
void* PlatformHoldModule();

// Drops a reference taken by PlatformHoldModule (used when no worker started).
void PlatformReleaseModule(void* module);

// Starts a thread running proc(parameter) at once and releases its handle.
// 0, or the system's error when the thread could not be created.
std::uint32_t PlatformStartWorker(PlatformThreadProc proc, void* parameter);

// The worker's last step: drops the worker's module reference and ends the
// thread with exit code 0. On Windows it does not return.
void PlatformEndWorker(void* module);

// Runs body(context) so that any exception escaping it (a C++ exception, or
// a structured exception such as an access violation in the extraction
// library) ends the call quietly. True when body returned normally.
bool PlatformRunGuarded(void (*body)(void* context), void* context);

// --- texts for any thread ------------------------------------------------

// A buffer of at least size bytes of the calling thread's own: what it
// writes there stays until it asks again, whatever other threads do. Null
// when memory runs out. A thread's buffer goes back to the plug-in when the
// thread ends (PlatformThreadEnding), and all of them when it unloads
// (PlatformReleaseThreadBuffers).
char* PlatformThreadBuffer(std::size_t size);
void PlatformThreadEnding();
void PlatformReleaseThreadBuffers();

// --- the job queue lock ---------------------------------------------------
// One process-wide lock, constant-initialised, that guards the queue of jobs
// and the outcome.

void PlatformLockJobs();
void PlatformUnlockJobs();
