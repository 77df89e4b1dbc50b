// The fence around the extraction library, as its files share it:
//
//   library_image_win32.cpp    finding unarc.dll; a fresh copy of it for each
//                              job, mapped by the plug-in, every import bound
//                              to the fence or to a function known harmless
//   library_threads_win32.cpp  the threads it starts, its waits and locks,
//                              its faults and exits, a call's forced end
//   library_heap_win32.cpp     the job's heap, and the memory it asks of the
//                              system
//   library_files_win32.cpp    its file work: paths judged, writes let
//                              through only inside the destination
//   library_owned_win32.cpp    what it owns of the system's (handles,
//                              descriptors, streams, keys, modules)
//   library_output_win32.cpp   what it prints
//   library_call_win32.cpp     a job and its calls, from request to record
//
// A job is one copy of the library, from the job's start to its end; a call
// is one FreeArcExtract in it (or the copy's start or end). Everything the
// library does goes through the imports the fence bound for it, on threads
// the plug-in knows by how they started: its worker, inside a call, and the
// threads the library started through the fence. Nothing is known by a
// number the system reuses.
#pragma once

#include <stdio.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/path_rules.h"
#include "platform/seam.h"

// --- values the job owns -------------------------------------------------------

// Handles, descriptors, keys, modules, regions: what the library was given
// by the system through the fence and has not given back. In the plug-in's
// memory, out of the library's reach.
struct OwnedSet {
    std::uintptr_t* values;
    std::size_t count;
    std::size_t capacity;
    SRWLOCK lock;
};
bool AddOwned(OwnedSet& set, std::uintptr_t value);   // false when memory runs out
bool TakeOwned(OwnedSet& set, std::uintptr_t value);  // true when it was there
bool IsOwned(OwnedSet& set, std::uintptr_t value);
// Takes one value out (for the job's end); false when none is left.
bool TakeAnyOwned(OwnedSet& set, std::uintptr_t& value);
void ReleaseOwnedSet(OwnedSet& set);

// --- a lock the library's threads wait for together with their call -------------

// Takes the place of a CRITICAL_SECTION of the library's (in its memory), or
// of one of the C runtime's locks it takes. Recursive, like theirs.
struct FenceLock {
    volatile LONG state;  // 0 free, 1 held, 2 held and waited for
    volatile LONG owner;  // the holder's serial (never reused in a job)
    LONG recursion;
    HANDLE volatile wake; // auto-reset, made at the first wait; the job's
};
static_assert(sizeof(FenceLock) <= sizeof(CRITICAL_SECTION));

// --- a call --------------------------------------------------------------------

// The destination's forms a written path is held against.
inline constexpr int DestinationForms = 2;

struct LibraryCall {
    volatile LONG references;  // the worker's part, and each thread started for it
    HANDLE over;               // manual reset: the call's verdict is taken
    volatile LONG overFlag;    // the same, read without a system call
    volatile LONG faulted;     // a thread of it faulted, or called abort or exit
    volatile LONG threadError; // the first thread start that failed: its system error
    volatile LONG cut;         // the fence ended it: its work was lost, or Exit's time ran out
    volatile LONG troubleAt;   // when it faulted or a thread did not start (tick count | 1), or 0
    volatile LONG workerOverflowed;  // the worker's stack overflowed inside it
    volatile LONG stopWatched; // a watch of Exit's time runs for it
    volatile LONG threadEndedItself;  // a thread of it left through _endthreadex or ExitThread
    bool lifetime;             // the copy's start or end, not a FreeArcExtract
    std::int32_t stopAnswer;   // what its events are answered once it is over
    HANDLE worker;             // the calling thread, a handle of the fence's own
    int startedByCaller;       // worker's thread only
    HANDLE workThread;         // the second thread the worker started (the library's work)

    // The file fence: written before the call, then only read.
    bool mayWrite;
    char16_t* destination[DestinationForms];  // full forms, no separator at the end
    std::size_t destinationLength[DestinationForms];
    std::size_t destinationFormCount;
    bool (*refusedName)(const char16_t* name, std::size_t length);
    wchar_t* destinationGiven;  // as the library was given it, to name entries by
    SRWLOCK foldersLock;
    FolderMemory folders;
    void* folderStorage;
    // Per form: how much of it (units) is folders that existed when the call
    // began, above the destination itself; folders below that are looked at
    // for links (the destination, those made on the way, and below it).
    std::size_t checkedFrom[DestinationForms];
    // The first write refused, and the first the system refused as too long.
    wchar_t* volatile refusedPath;
    wchar_t* volatile tooLongPath;
    volatile LONG destinationTooLong;

    // What it printed: its last OutputCapacity bytes.
    SRWLOCK outputLock;
    char* output;
    std::size_t outputLength;
};

// A thread the fence knows: the worker inside a call, or a library thread
// (which the fence started, and whose record it keeps until it is gone).
struct ThreadMark {
    LibraryCall* call;
    bool caller;            // the worker's thread, inside the call
    LONG serial;            // this thread's number in the job, for the locks
    DWORD landingEsp;       // library threads: where a thread sent out goes back to
    void* handlersAtStart;  // its exception chain when the library's routine began
};

struct ThreadRecord {
    ThreadMark mark;
    HANDLE handle;  // the fence's own, with every right
    LPTHREAD_START_ROUTINE routine;
    void* parameter;
    HMODULE module;  // the reference the thread holds on this copy of the plug-in
    volatile LONG running;  // between its start routine's mark and its way out
};

// --- the job ---------------------------------------------------------------------

using DllEntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, void*);

// The job's heap: blocks carved from chunks of its own, large blocks in
// regions of their own. Its bookkeeping of regions is in the plug-in's
// memory, so that the job's end gives everything back whatever the library
// did to the blocks.
struct HeapRegion {
    std::uintptr_t base;
    std::size_t size;
};
inline constexpr int HeapClasses = 72;
struct JobHeap {
    FenceLock lock;
    HeapRegion* regions;  // sorted by base
    std::size_t regionCount;
    std::size_t regionCapacity;
    void* freeBlocks[HeapClasses];
    // Regions of large blocks freed, kept for the next large block rather
    // than given back to the system (whose fresh pages cost a fault each).
    HeapRegion spare[8];
    std::size_t spareCount;
    std::uintptr_t chunkAt;   // where the current chunk's unused part begins
    std::uintptr_t chunkEnd;
    std::size_t committed;    // bytes of regions held
    std::size_t largestCommitted;
    volatile LONG refusedSize;  // the first allocation the system could not give (bytes), or 0
};

struct LibraryJob {
    bool open;
    // The copy.
    BYTE* image;
    DWORD imageSize;
    std::uintptr_t codeStart, codeEnd;  // its code, where a thread may be sent out from
    DllEntryPoint entry;
    PIMAGE_TLS_CALLBACK* tlsCallbacks;  // in the image, null-terminated; or null
    PlatformExtractFunction extract;
    wchar_t* path;  // where it was read from

    // What it owns of the system's.
    OwnedSet handles;      // kernel handles
    OwnedSet descriptors;  // the C runtime's descriptors
    OwnedSet keys;         // registry keys
    OwnedSet modules;      // libraries it loaded
    OwnedSet streams;      // the C runtime's streams it opened
    OwnedSet writing;      // descriptors it opened for writing, not closed yet
    OwnedSet writingFiles; // file handles it opened for writing, not closed yet
    OwnedSet tlsIndexes;
    OwnedSet regions;      // memory it reserved (base addresses)
    OwnedSet handlers;     // its vectored exception handlers (their functions)
    OwnedSet threads;      // ThreadRecord*, every thread started for it
    OwnedSet lockEvents;   // the wake events of its locks

    JobHeap heap;
    FenceLock runtimeLocks[64];  // the C runtime's _lock numbers, the library's own
    volatile LONG nextSerial;
    volatile LONG threadsEnding;  // the job's end has begun: no thread starts
    LibraryCall* lifetimeCall;  // the copy's start and end run in it
    LibraryCall* runningCall;   // the worker's FreeArcExtract now, or null
};

// The job of this copy of the plug-in (one at a time: one worker).
extern LibraryJob Job;

// The calling thread's mark, or null for a thread the fence does not know.
ThreadMark* CurrentMark();
// The call a fenced function works for: the marked thread's, else the
// running call (a thread the fence does not know never runs the library's
// code; this is for its own start and end).
LibraryCall* CurrentCall();

// --- library_image_win32.cpp -------------------------------------------------------

// What an import of the library's is bound to.
struct BoundImport {
    void* address;  // null when the fence does not know it
    bool fenced;
};
BoundImport BindImport(const char* dll, const char* function);
// The system module an import of a harmless function comes from, loaded
// from the system folder only.
HMODULE SystemModule(const char* dll);
void ReleaseSystemModules();  // when the plug-in unloads
// Reads, lays out, relocates and binds a fresh copy into Job; its start is
// not run. Anything but Mapped comes with *failure (a new text).
enum class MapResult { Mapped, NotALibrary, NoEntryPoint, NotFenced };
MapResult MapLibrary(const wchar_t* path, char** failure);
void UnmapLibrary();
// Finds unarc.dll: a new path, or null with *failure naming what was tried.
wchar_t* FindLibraryFile(char** failure);
// Runs the copy's start or end (DLL_PROCESS_ATTACH / DETACH) on the calling
// thread, and its thread notifications on a library thread.
bool RunLibraryStart();
void RunLibraryEnd();
void NotifyLibraryThread(DWORD reason);
bool InLibraryCode(std::uintptr_t address);

// --- library_threads_win32.cpp ------------------------------------------------------

bool OpenThreadFence(char** failure);  // the copy's marks and fault handler, once
void CloseThreadFence();               // at the plug-in's unload
void MarkWorker(LibraryCall& call);
void UnmarkWorker();
void HoldCall(LibraryCall& call);
void ReleaseCall(LibraryCall* call);
// The call's verdict is taken: its threads that wait, or wait later, end.
void EndCallThreads(LibraryCall& call);
// The fence ends a call that will not end: its worker's wait, or its work in
// the library's code, gives way.
void CutCall(LibraryCall& call);
// At the job's end: every thread started for it gone, within the time;
// the count of those that are not.
std::size_t EndJobThreads(DWORD withinMs);
[[noreturn]] void AbandonWorkersCall();
void RecordFault(LibraryCall& call);
void InitFenceLock(FenceLock& lock);
void EnterFenceLock(FenceLock& lock);
bool TryEnterFenceLock(FenceLock& lock);
void LeaveFenceLock(FenceLock& lock);
void DeleteFenceLock(FenceLock& lock);

// --- library_heap_win32.cpp ---------------------------------------------------------

void OpenJobHeap();
void CloseJobHeap();  // every block and region given back
void* JobAllocate(std::size_t size);
void JobFree(void* block);
bool IsJobMemory(const void* address, std::size_t size);
void FreeJobRegions();  // what the library reserved of the system's

// --- library_files_win32.cpp --------------------------------------------------------

// The file fence's part of a call: the destination's forms (UTF-8, as the library
// is given it; null when the call may write nothing). False with the
// system's error when it cannot be prepared.
DWORD OpenCallFiles(LibraryCall& call, const char* destinationUtf8,
                    bool (*refusedName)(const char16_t* name, std::size_t length));
void CloseCallFiles(LibraryCall& call);
// Everything the library owns of the system's, given back at the job's end.
void CloseJobOwned();  // library_owned_win32.cpp
// The first refused write and the first too-long one, named below the
// destination in ANSI, cut; new texts or null.
char* RefusedWriteText(LibraryCall& call);
char* TooLongText(LibraryCall& call, bool& destinationTooLong);

// --- library_owned_win32.cpp ------------------------------------------------------

// What the system gave the library, made the job's: a handle or a stream
// (given back and null when memory for the record runs out).
HANDLE OwnHandle(HANDLE handle);
FILE* OwnStream(FILE* stream);
// An ANSI text in UTF-16, as the wide functions take it: a new text or null.
wchar_t* WideOf(const char* text);

// --- library_output_win32.cpp -------------------------------------------------------

bool OpenCallOutput(LibraryCall& call);
void CloseCallOutput(LibraryCall& call);
char* CallOutputText(LibraryCall& call);  // new text or null

// --- the fenced functions, as the import table binds them ----------------------------

#define FENCED_IMPORTS(X)                                                                  \
    /* threads, waits, locks, exits, faults */                                             \
    X(KERNEL32, CreateThread)                                                              \
    X(msvcrt, _beginthreadex)                                                              \
    X(msvcrt, _endthreadex)                                                                \
    X(KERNEL32, ExitThread)                                                                \
    X(KERNEL32, WaitForSingleObject)                                                       \
    X(KERNEL32, WaitForMultipleObjects)                                                    \
    X(KERNEL32, Sleep)                                                                     \
    X(KERNEL32, InitializeCriticalSection)                                                 \
    X(KERNEL32, InitializeCriticalSectionAndSpinCount)                                     \
    X(KERNEL32, EnterCriticalSection)                                                      \
    X(KERNEL32, TryEnterCriticalSection)                                                   \
    X(KERNEL32, LeaveCriticalSection)                                                      \
    X(KERNEL32, DeleteCriticalSection)                                                     \
    X(msvcrt, _lock)                                                                       \
    X(msvcrt, _unlock)                                                                     \
    X(msvcrt, abort)                                                                       \
    X(msvcrt, exit)                                                                        \
    X(msvcrt, _exit)                                                                       \
    X(msvcrt, _amsg_exit)                                                                  \
    X(KERNEL32, AddVectoredExceptionHandler)                                               \
    X(KERNEL32, RemoveVectoredExceptionHandler)                                            \
    X(KERNEL32, SuspendThread)                                                             \
    X(KERNEL32, ResumeThread)                                                              \
    X(KERNEL32, GetThreadContext)                                                          \
    X(KERNEL32, SetThreadContext)                                                          \
    X(KERNEL32, SetThreadPriority)                                                         \
    X(KERNEL32, SetProcessAffinityMask)                                                    \
    X(KERNEL32, SetConsoleTitleW)                                                          \
    X(KERNEL32, TlsAlloc)                                                                  \
    X(KERNEL32, TlsFree)                                                                   \
    /* memory */                                                                           \
    X(msvcrt, malloc)                                                                      \
    X(msvcrt, calloc)                                                                      \
    X(msvcrt, realloc)                                                                     \
    X(msvcrt, free)                                                                        \
    X(msvcrt, _strdup)                                                                     \
    X(KERNEL32, VirtualAlloc)                                                              \
    X(KERNEL32, VirtualFree)                                                               \
    X(KERNEL32, VirtualProtect)                                                            \
    X(KERNEL32, LocalFree)                                                                 \
    X(KERNEL32, FormatMessageA)                                                            \
    /* files, and what the library owns of the system's */                                 \
    X(msvcrt, _wopen)                                                                      \
    X(msvcrt, _wfopen)                                                                     \
    X(msvcrt, fopen)                                                                       \
    X(msvcrt, fclose)                                                                      \
    X(msvcrt, _fdopen)                                                                     \
    X(msvcrt, _wmkdir)                                                                     \
    X(msvcrt, _wremove)                                                                    \
    X(msvcrt, _wunlink)                                                                    \
    X(msvcrt, _wrename)                                                                    \
    X(msvcrt, _wrmdir)                                                                     \
    X(msvcrt, _wutime)                                                                     \
    X(msvcrt, _read)                                                                       \
    X(msvcrt, _close)                                                                      \
    X(msvcrt, _lseeki64)                                                                   \
    X(msvcrt, _filelengthi64)                                                              \
    X(msvcrt, getc)                                                                        \
    X(msvcrt, ungetc)                                                                      \
    X(msvcrt, setlocale)                                                                   \
    X(KERNEL32, CreateFileA)                                                               \
    X(KERNEL32, CreateFileW)                                                               \
    X(KERNEL32, CreateDirectoryW)                                                          \
    X(KERNEL32, DeleteFileW)                                                               \
    X(KERNEL32, MoveFileW)                                                                 \
    X(KERNEL32, MoveFileExW)                                                               \
    X(KERNEL32, RemoveDirectoryW)                                                          \
    X(KERNEL32, ReadFile)                                                                  \
    X(KERNEL32, CloseHandle)                                                               \
    X(KERNEL32, DuplicateHandle)                                                           \
    X(KERNEL32, CreateEventA)                                                              \
    X(KERNEL32, CreateEventW)                                                              \
    X(KERNEL32, CreateSemaphoreA)                                                          \
    X(KERNEL32, CreateSemaphoreW)                                                          \
    X(KERNEL32, SetEvent)                                                                  \
    X(KERNEL32, ResetEvent)                                                                \
    X(KERNEL32, ReleaseSemaphore)                                                          \
    X(KERNEL32, OpenProcess)                                                               \
    X(KERNEL32, CreateProcessW)                                                            \
    X(SHELL32, ShellExecuteExW)                                                            \
    X(KERNEL32, LoadLibraryA)                                                              \
    X(KERNEL32, LoadLibraryW)                                                              \
    X(KERNEL32, FreeLibrary)                                                               \
    X(KERNEL32, GetProcAddress)                                                            \
    X(KERNEL32, GetModuleFileNameW)                                                        \
    X(ADVAPI32, RegOpenKeyExW)                                                             \
    X(ADVAPI32, RegEnumKeyExW)                                                             \
    X(ADVAPI32, RegCloseKey)                                                               \
    X(ADVAPI32, RegDeleteKeyW)                                                             \
    /* what it prints */                                                                   \
    X(msvcrt, printf)                                                                      \
    X(msvcrt, fprintf)                                                                     \
    X(msvcrt, vfprintf)                                                                    \
    X(msvcrt, puts)                                                                        \
    X(msvcrt, fputs)                                                                       \
    X(msvcrt, fputc)                                                                       \
    X(msvcrt, putchar)                                                                     \
    X(msvcrt, fwrite)                                                                      \
    X(msvcrt, fflush)                                                                      \
    X(msvcrt, setvbuf)                                                                     \
    X(msvcrt, _write)                                                                      \
    X(KERNEL32, WriteFile)

// Each fenced function's replacement, named Fenced_<function>, with the
// system's own signature; defined in the file of its kind.
#define FENCED_DECLARE(dll, function) extern void* const Fenced_##function;
FENCED_IMPORTS(FENCED_DECLARE)
#undef FENCED_DECLARE

// The system's own function behind a fenced import.
void* SystemFunction(const char* dll, const char* function);
// Looked up once, into a slot of the caller's: a constant-initialised
// pointer, so that no guard (and none of the C++ runtime's start-up code
// that comes with one) is needed.
template <typename Function>
Function Resolved(void*& slot, const char* dll, const char* function) {
    void* address = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (address == nullptr) {
        address = SystemFunction(dll, function);
        __atomic_store_n(&slot, address, __ATOMIC_RELEASE);
    }
    return reinterpret_cast<Function>(address);
}
#define SYSTEM_FUNCTION(Type, dll, function)               \
    ([]() {                                                \
        static constinit void* slot = nullptr;             \
        return Resolved<Type>(slot, dll, function);        \
    }())
