// The fence around the extraction library's calls, as its two files share
// it: library_win32.cpp (binding, the stubs, threads, waits, faults) and
// library_files_win32.cpp (the library's file work and what it prints).
#pragma once

#include <windows.h>

#include <cstddef>

// --- the imports that lead through the fence ---------------------------------

enum FencedImport : int {
    ImportCreateThread,
    ImportBeginThreadEx,
    ImportWaitForSingleObject,
    ImportWaitForMultipleObjects,
    ImportSleep,
    ImportEnterCriticalSection,
    ImportAbort,
    ImportExit,
    ImportAmsgExit,
    // The library's file work: through the C runtime, or the system's own
    // calls where a build of it has the runtime linked in.
    ImportWOpen,
    ImportWFOpen,
    ImportWMkdir,
    ImportWRemove,
    ImportWUnlink,
    ImportWRename,
    ImportWRmdir,
    ImportWUtime,
    ImportCreateFileW,
    ImportCreateDirectoryW,
    ImportDeleteFileW,
    ImportMoveFileW,
    ImportMoveFileExW,
    ImportRemoveDirectoryW,
    // What it prints.
    ImportPrintf,
    ImportFprintf,
    ImportVfprintf,
    ImportPuts,
    ImportFputs,
    ImportFputc,
    ImportPutchar,
    ImportFwrite,
    ImportWrite,
    ImportWriteFile,
    FencedImportCount
};

struct ImportName {
    const char* dll;
    const char* function;
};
constexpr ImportName FencedImports[FencedImportCount] = {
    {"KERNEL32.dll", "CreateThread"},         {"msvcrt.dll", "_beginthreadex"},
    {"KERNEL32.dll", "WaitForSingleObject"},  {"KERNEL32.dll", "WaitForMultipleObjects"},
    {"KERNEL32.dll", "Sleep"},                {"KERNEL32.dll", "EnterCriticalSection"},
    {"msvcrt.dll", "abort"},
    {"msvcrt.dll", "exit"},                   {"msvcrt.dll", "_amsg_exit"},
    {"msvcrt.dll", "_wopen"},                 {"msvcrt.dll", "_wfopen"},
    {"msvcrt.dll", "_wmkdir"},                {"msvcrt.dll", "_wremove"},
    {"msvcrt.dll", "_wunlink"},               {"msvcrt.dll", "_wrename"},
    {"msvcrt.dll", "_wrmdir"},                {"msvcrt.dll", "_wutime"},
    {"KERNEL32.dll", "CreateFileW"},          {"KERNEL32.dll", "CreateDirectoryW"},
    {"KERNEL32.dll", "DeleteFileW"},          {"KERNEL32.dll", "MoveFileW"},
    {"KERNEL32.dll", "MoveFileExW"},          {"KERNEL32.dll", "RemoveDirectoryW"},
    {"msvcrt.dll", "printf"},                 {"msvcrt.dll", "fprintf"},
    {"msvcrt.dll", "vfprintf"},               {"msvcrt.dll", "puts"},
    {"msvcrt.dll", "fputs"},                  {"msvcrt.dll", "fputc"},
    {"msvcrt.dll", "putchar"},                {"msvcrt.dll", "fwrite"},
    {"msvcrt.dll", "_write"},                 {"KERNEL32.dll", "WriteFile"}};

// --- a call ------------------------------------------------------------------------

// One FreeArcExtract call. It lives as long as the worker's part in it and
// every thread started for it: each holds a reference.
struct LibraryCall {
    volatile LONG references;
    HANDLE ended;               // manual reset: the verdict is taken
    HANDLE trouble;             // manual reset: a fault, or a thread not started
    volatile LONG faulted;
    volatile LONG threadError;  // the first failed thread start's system error
    int startedByCaller;        // worker's thread only
    HANDLE workThread;          // worker's thread only: the second thread it started
    ULONGLONG troubleSeenAt;    // worker's thread only: when its wait first saw "trouble"

    // The file fence. Written before the call, then only read.
    wchar_t* destination;       // full, long form, no separator at the end; null: nothing may be written
    wchar_t* destinationGiven;  // as the library was given it, to name an entry by
    bool (*refusedName)(const char16_t* name, std::size_t length);
    // The first write the fence refused (its path as the library gave it).
    wchar_t* volatile refusedPath;

    // What the call printed, its last OutputCapacity bytes.
    SRWLOCK outputLock;
    char* output;
    std::size_t outputLength;
};

// A thread's mark. Its first word is what the stubs jump through.
struct ThreadMark {
    void* const* replacements;  // this copy's table
    LibraryCall* call;
    bool caller;                // the worker's thread, inside the call
    HMODULE module;             // the reference a library thread holds on this copy
    DWORD landingEsp;           // where a faulted library thread's stack goes back to
    void* handlersAtStart;      // its exception chain when the library's routine began
};

// The calling thread's mark (only ever asked on a marked thread).
ThreadMark* CurrentMark();

// Where the library's import led before the fence: the system's function.
void* RealImport(FencedImport import);

// --- library_files_win32.cpp ----------------------------------------------------

// This copy's replacements of the file and print imports.
void FillFileReplacements(void** replacements);

// The fence's part of a call: its destination (UTF-8, as the library is
// given it; null or empty when the call may write nothing), the rule for
// names below it, and room for what it prints. False when memory runs out.
bool OpenCallFiles(LibraryCall& call, const char* destinationUtf8,
                   bool (*refusedName)(const char16_t* name, std::size_t length));
void CloseCallFiles(LibraryCall& call);
