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
// The longest start of an ANSI text of length bytes that ends where a
// character ends and has at most most bytes.
std::size_t PlatformAnsiPrefix(const char* text, std::size_t length, std::size_t most);

// --- the extraction library ---------------------------------------------------

// FreeArcExtract and its callback (extraction/unarc.h says what they carry).
using PlatformLibraryCallback = std::int32_t(PLATFORM_STDCALL*)(const char*, std::int32_t,
                                                                std::int32_t, const char*);
using PlatformExtractFunction = std::int32_t (*)(PlatformLibraryCallback, const char*, const char*,
                                                 const char*, const char*, const char*, const char*,
                                                 const char*, const char*, const char*, const char*);

enum class PlatformLibraryStatus { Ready, NotFound, NoEntryPoint, NotFenced };

// Opens the job's own copy of unarc.dll: found beside the plug-in, else
// beside the host program, else in the system folder (never the current
// folder or PATH); mapped by the plug-in itself, fresh for this job, with
// every function it imports bound to the fence or to a system function
// known to be harmless, its allocations in a heap of the job's own; and
// started. Ready, or why not, in *failure (a new text, released with free):
// NotFound names each path tried and the system's error; NoEntryPoint, a
// library without FreeArcExtract; NotFenced, a library the fence cannot
// run (an import it does not know, a damaged layout, a start that failed),
// which is never run unfenced.
PlatformLibraryStatus PlatformOpenLibrary(char** failure);

// One call of FreeArcExtract in the job's copy, under the fence:
// - Its threads are known by how they started (through the fence). A
//   hardware fault on one, or abort, exit or _amsg_exit called on one, ends
//   that thread alone and faults the call; on the worker's thread they end
//   the call. Its waits and locks wake when the call is over, and its
//   threads then end.
// - The callback receives every event; once the call is faulted it is
//   answered with stopAnswer by the fence. A call whose work is over (or
//   stalled on a dead thread) while only its timer's events come is ended
//   by the fence, and so is one still running StopGraceMs after
//   PlatformStopLibrary.
// - Its file work is let through only for a path inside destination (UTF-8,
//   as the library is given it; null: the call may write nothing) whose
//   part below it refusedName lets pass, and which passes through no link;
//   else it fails as for want of rights. What it prints is kept.
struct PlatformLibraryRequest {
    const char* const* texts;  // FreeArcExtract's ten texts
    PlatformLibraryCallback callback;
    std::int32_t stopAnswer;
    const char* destination;
    bool (*refusedName)(const char16_t* name, std::size_t length);
};
struct PlatformLibraryRecord {
    bool returned;             // the call came back by itself ...
    std::int32_t result;       // ... with this result
    bool faulted;              // a thread of it faulted, or called abort or exit
    bool lostEnd;              // its work was over but it did not return: ended by the fence
    bool cut;                  // still running when Exit's time ran out: ended by the fence
    bool workerSpent;          // the worker's stack overflowed: it runs no other job
    bool endedMidFile;         // a thread of it ended itself while a file it was writing was open
    std::uint32_t threadError; // a thread of it could not be started: the system's error, or 0
    std::uint32_t fenceError;  // the call could not be prepared: the system's error, or 0
    std::uint32_t memoryRefused;  // an allocation the system could not give: its bytes, or 0
    char* refusedWrite;        // the first write refused, named below the destination, or null
    char* tooLongWrite;        // the first write the system refused as too long, named so, or null
    bool destinationTooLong;   // ... because the destination's own path is
    char* printed;             // what the library printed, its last few KiB, or null
};
inline constexpr std::uint32_t StopGraceMs = 2000;
// The texts of the record are new (ANSI, names cut to 255 characters and
// "..."); PlatformReleaseRecord frees what the caller did not take (set to
// null).
void PlatformCallLibrary(const PlatformLibraryRequest& request, PlatformLibraryRecord& record);
void PlatformReleaseRecord(PlatformLibraryRecord& record);

// Ends the job's copy: its threads end (sent out of the library's code if
// they will not), then everything it held is given back: its handles,
// descriptors, keys, modules and thread-local indexes, its heap, the memory
// it reserved, the copy itself. A thread that cannot be ended (it stands in
// a system function for good) keeps the copy and its heap: they are left.
struct PlatformLibraryLeftovers {
    std::uint32_t threadsLeft;    // threads that could not be ended
    std::uint32_t handlesClosed;  // handles, descriptors and keys the library left open
    std::size_t bytesLeft;        // heap the library had not given back
};
PlatformLibraryLeftovers PlatformCloseLibrary();

// From Exit, on any thread: the running call, and every later one, has
// StopGraceMs to end after its stop answer, then the fence ends it.
void PlatformStopLibrary();

// Run when Plugin.dll unloads (no job runs then): the fence's handler, its
// thread-local index and the system modules it held go.
void PlatformReleaseExtractionLibrary();

// The system's text for an error code, with its number: a new ANSI text
// (released with free), or null when memory runs out.
char* PlatformDescribeError(std::uint32_t error);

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
