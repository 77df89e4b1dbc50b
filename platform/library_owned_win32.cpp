// What the extraction library owns of the system's: the handles,
// descriptors, streams, registry keys and modules the system gave it
// through the fence. It may use and give back only those, never a number
// it guessed (which may be the host's); what it leaves is given back when
// the job ends. The host's input, its locale, its registry, its process's
// affinity and its console are not the library's to change.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/library_fence_win32.h"

namespace {

// --- descriptors and streams -------------------------------------------------------

bool IsStandardStream(FILE* stream) { return stream == stdin || stream == stdout || stream == stderr; }

// Standard streams report success without being closed. Any other stream must first leave the
// job's set, so each stream is closed once and a stream value the library didn't get is never
// closed.
int __cdecl FencedFClose(FILE* stream) {
    const auto close = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "fclose");
    if (IsStandardStream(stream)) return 0;  // the host's: left open
    if (!TakeOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) {
        errno = EBADF;
        return EOF;
    }
    return close(stream);
}

FILE* __cdecl FencedFdOpen(int descriptor, const char* mode) {
    const auto open = SYSTEM_FUNCTION(FILE*(__cdecl*)(int, const char*), "msvcrt.dll", "_fdopen");
    if (!IsOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) {
        errno = EBADF;
        return nullptr;
    }
    FILE* stream = open(descriptor, mode);
    // The stream closes the descriptor from now on.
    if (stream != nullptr) {
        // The descriptor and its writing mark both leave the job, so CloseJobOwned won't close the
        // descriptor under the stream. The stream is owned in its place, and TakeOwned's results
        // are not needed here.
        TakeOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor));
        TakeOwned(Job.writing, static_cast<std::uintptr_t>(descriptor));
    }
    // OwnStream passes a null stream through. If the set can't grow, it closes the new stream and
    // returns null with ENOMEM.
    return OwnStream(stream);
}

// Sets EBADF on a miss, so each caller only has to return its own failure value.
bool OwnsDescriptor(int descriptor) {
    if (IsOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) return true;
    errno = EBADF;
    return false;
}

int __cdecl FencedRead(int descriptor, void* buffer, unsigned int size) {
    LeaveIfCallIsOver();
    const auto read = SYSTEM_FUNCTION(int(__cdecl*)(int, void*, unsigned int), "msvcrt.dll", "_read");
    return OwnsDescriptor(descriptor) ? read(descriptor, buffer, size) : -1;
}

int __cdecl FencedClose(int descriptor) {
    const auto close = SYSTEM_FUNCTION(int(__cdecl*)(int), "msvcrt.dll", "_close");
    // The descriptor leaves the set before it is closed. A second close of the same number
    // therefore fails with EBADF instead of reaching a descriptor the process may have reused.
    if (!TakeOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) {
        errno = EBADF;
        return -1;
    }
    // Its writing mark goes too; the result is ignored, since the close goes ahead either way.
    TakeOwned(Job.writing, static_cast<std::uintptr_t>(descriptor));
    return close(descriptor);
}

long long __cdecl FencedLSeekI64(int descriptor, long long offset, int origin) {
    const auto seek = SYSTEM_FUNCTION(long long(__cdecl*)(int, long long, int), "msvcrt.dll", "_lseeki64");
    return OwnsDescriptor(descriptor) ? seek(descriptor, offset, origin) : -1;
}

long long __cdecl FencedFileLengthI64(int descriptor) {
    const auto length = SYSTEM_FUNCTION(long long(__cdecl*)(int), "msvcrt.dll", "_filelengthi64");
    return OwnsDescriptor(descriptor) ? length(descriptor) : -1;
}

// The host's input is not the library's to read.
int __cdecl FencedGetc(FILE* stream) {
    const auto get = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "getc");
    // Any stream outside the job's set reads as EOF, as if its input had ended.
    if (!IsOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) return EOF;
    return get(stream);
}

int __cdecl FencedUngetc(int c, FILE* stream) {
    const auto unget = SYSTEM_FUNCTION(int(__cdecl*)(int, FILE*), "msvcrt.dll", "ungetc");
    // EOF is ungetc's failure value, so pushing a character back onto a foreign stream fails.
    if (!IsOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) return EOF;
    return unget(c, stream);
}

// The C runtime's locale is the whole process's: the library may ask what
// it is, but not change it under the host.
char* __cdecl FencedSetlocale(int category, const char* /*locale*/) {
    const auto set = SYSTEM_FUNCTION(char*(__cdecl*)(int, const char*), "msvcrt.dll", "setlocale");
    // A null locale makes setlocale only report the current setting. Every request therefore
    // returns the current name for that category, whatever locale was asked for.
    return set(category, nullptr);
}

// --- handles ---------------------------------------------------------------------------

bool IsPseudoHandle(HANDLE handle) { return handle == GetCurrentProcess() || handle == GetCurrentThread(); }

// Leaves ERROR_INVALID_HANDLE on a miss, so callers can just return FALSE.
bool OwnsHandle(HANDLE handle) {
    if (IsOwned(Job.handles, reinterpret_cast<std::uintptr_t>(handle))) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

BOOL WINAPI FencedReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    return OwnsHandle(file) ? ReadFile(file, buffer, size, read, overlapped) : FALSE;
}

BOOL WINAPI FencedCloseHandle(HANDLE handle) {
    // Closing the current process or thread pseudo handle succeeds without doing anything.
    if (IsPseudoHandle(handle)) return TRUE;
    if (!TakeOwned(Job.handles, reinterpret_cast<std::uintptr_t>(handle))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A handle that was open for writing loses that mark as well.
    TakeOwned(Job.writingFiles, reinterpret_cast<std::uintptr_t>(handle));
    return CloseHandle(handle);
}

BOOL WINAPI FencedDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                  DWORD access, BOOL inherit, DWORD options) {
    const HANDLE self = GetCurrentProcess();
    const bool ownSource = IsPseudoHandle(source) || IsOwned(Job.handles, reinterpret_cast<std::uintptr_t>(source));
    // Only duplication within this process, from an owned or pseudo handle, into a non-null target
    // is allowed. Anything else gets ERROR_ACCESS_DENIED.
    if (sourceProcess != self || targetProcess != self || target == nullptr || !ownSource) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // When the system is asked to close the source, the handle leaves the set first, because after
    // the call that value is no longer the library's.
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && !IsPseudoHandle(source))
        TakeOwned(Job.handles, reinterpret_cast<std::uintptr_t>(source));
    if (!DuplicateHandle(self, source, self, target, access, inherit, options)) return FALSE;
    // The new handle joins the set. If it can't, OwnHandle closes it and the call reports FALSE.
    return OwnHandle(*target) != nullptr;
}

HANDLE WINAPI FencedCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
    // OwnHandle passes a null result through, so CreateEvent's own failure and last error reach
    // the library.
    return OwnHandle(CreateEventA(security, manual, initial, name));
}

HANDLE WINAPI FencedCreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCWSTR name) {
    return OwnHandle(CreateEventW(security, manual, initial, name));
}

HANDLE WINAPI FencedCreateSemaphoreA(LPSECURITY_ATTRIBUTES security, LONG initial, LONG most, LPCSTR name) {
    return OwnHandle(CreateSemaphoreA(security, initial, most, name));
}

HANDLE WINAPI FencedCreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initial, LONG most, LPCWSTR name) {
    return OwnHandle(CreateSemaphoreW(security, initial, most, name));
}

BOOL WINAPI FencedSetEvent(HANDLE event) { return OwnsHandle(event) ? SetEvent(event) : FALSE; }
BOOL WINAPI FencedResetEvent(HANDLE event) { return OwnsHandle(event) ? ResetEvent(event) : FALSE; }

BOOL WINAPI FencedReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
    return OwnsHandle(semaphore) ? ReleaseSemaphore(semaphore, count, previous) : FALSE;
}

HANDLE WINAPI FencedOpenProcess(DWORD access, BOOL inherit, DWORD id) {
    // The process handle becomes the job's; CloseJobOwned closes it if the library leaves it open.
    return OwnHandle(OpenProcess(access, inherit, id));
}

// The programs c:\arc.ini names for external compressors run as the library
// alone would run them; their handles are the job's.
BOOL WINAPI FencedCreateProcessW(LPCWSTR application, LPWSTR command, LPSECURITY_ATTRIBUTES process,
                                 LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                 LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
    if (!CreateProcessW(application, command, process, thread, inherit, flags, environment, folder, startup,
                        information))
        return FALSE;
    // Both new handles join the job's set, so the library may wait on and close them, and they are
    // closed at the end if it doesn't.
    OwnHandle(information->hProcess);
    OwnHandle(information->hThread);
    return TRUE;
}

BOOL WINAPI FencedShellExecuteExW(SHELLEXECUTEINFOW* information) {
    // Resolved at run time from SHELL32; if it can't be found, the call fails with FALSE.
    const auto execute = SYSTEM_FUNCTION(BOOL(WINAPI*)(SHELLEXECUTEINFOW*), "SHELL32.dll", "ShellExecuteExW");
    if (execute == nullptr || !execute(information)) return FALSE;
    // A process handle exists only when SEE_MASK_NOCLOSEPROCESS asked for one; it then becomes the
    // job's to close.
    if ((information->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 && information->hProcess != nullptr)
        OwnHandle(information->hProcess);
    return TRUE;
}

// --- libraries --------------------------------------------------------------------------

// By name from the system folder only: never a path, the current folder or PATH.
HMODULE LoadSystemLibrary(const wchar_t* name) {
    // A null name is refused, as is any name with a backslash, slash or colon, since those form a
    // path or a drive.
    if (name == nullptr || std::wcspbrk(name, L"\\/:") != nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A module that can't be tracked is freed at once, so every module this function returns is
    // one CloseJobOwned will free.
    if (module != nullptr && !AddOwned(Job.modules, reinterpret_cast<std::uintptr_t>(module))) {
        FreeLibrary(module);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return module;
}

HMODULE WINAPI FencedLoadLibraryW(LPCWSTR name) { return LoadSystemLibrary(name); }

HMODULE WINAPI FencedLoadLibraryA(LPCSTR name) {
    // WideOf returns null for a null name or a failed conversion, and LoadSystemLibrary refuses
    // null.
    wchar_t* wide = WideOf(name);
    HMODULE module = LoadSystemLibrary(wide);
    // The error is saved around free, so the caller sees LoadSystemLibrary's last error and not
    // free's.
    const DWORD error = GetLastError();
    std::free(wide);
    SetLastError(error);
    return module;
}

BOOL WINAPI FencedFreeLibrary(HMODULE module) {
    // Only a module in the set is freed. It leaves the set first, so a second FreeLibrary of the
    // same module fails.
    if (!TakeOwned(Job.modules, reinterpret_cast<std::uintptr_t>(module))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return FreeLibrary(module);
}

// A function found at run time leads where the import table would have led
// it: to the fence, or to a harmless function; anything else is not found.
FARPROC WINAPI FencedGetProcAddress(HMODULE module, LPCSTR name) {
    char path[MAX_PATH];
    // A name value at or below 0xFFFF is an ordinal, not a string. Ordinals are not looked up and
    // end as not found.
    const DWORD length = reinterpret_cast<std::uintptr_t>(name) > 0xFFFF
                             ? GetModuleFileNameA(module, path, sizeof path) : 0;
    // A length equal to the buffer size means the path was cut, so no lookup is tried.
    if (length != 0 && length < sizeof path) {
        // Walks back from the end to the last separator, so BindImport gets the bare file name: a
        // path ending in \x.dll yields x.dll.
        const char* file = path + length;
        while (file > path && file[-1] != '\\' && file[-1] != '/') --file;
        const BoundImport bound = BindImport(file, name);
        if (bound.address != nullptr) return reinterpret_cast<FARPROC>(bound.address);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI FencedGetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size) {
    // Only the library's own image, and only once Job.path is set, is answered from Job.path;
    // every other module goes to the system.
    if (module != reinterpret_cast<HMODULE>(Job.image) || Job.path == nullptr)
        return GetModuleFileNameW(module, out, size);
    // Its own file, as the system would name it.
    const std::size_t length = std::wcslen(Job.path);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copies as much as fits with a terminator. For a 10-character path and size 6, five
    // characters and the null are written, 5 is returned, and the last error is
    // ERROR_INSUFFICIENT_BUFFER.
    const std::size_t copied = length < size ? length : size - 1;
    std::wmemcpy(out, Job.path, copied);
    out[copied] = L'\0';
    if (copied < length) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(copied);
}

// --- the registry ------------------------------------------------------------------------

bool IsRootKey(HKEY key) {
    // The predefined root keys are usable without being opened, so they pass OwnsKey without being
    // in the set.
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    return value >= 0x80000000u && value <= 0x80000006u;
}

bool OwnsKey(HKEY key) { return IsRootKey(key) || IsOwned(Job.keys, reinterpret_cast<std::uintptr_t>(key)); }

LSTATUS WINAPI FencedRegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    const auto open = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY), "ADVAPI32.dll", "RegOpenKeyExW");
    // Opening under a key the library didn't get, or with no place for the result, fails as an
    // invalid handle. Only the read bits and the 32/64-bit view bits of access survive, so a
    // request for write access opens the key for reading.
    if (!OwnsKey(key) || result == nullptr) return ERROR_INVALID_HANDLE;
    // Read only: the registry is the host's.
    const LSTATUS status = open(key, subKey, options, access & (KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY), result);
    // The opened key joins the set. If it can't, the key is closed at once and
    // ERROR_NOT_ENOUGH_MEMORY is returned.
    if (status == ERROR_SUCCESS && !AddOwned(Job.keys, reinterpret_cast<std::uintptr_t>(*result))) {
        const auto close = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY), "ADVAPI32.dll", "RegCloseKey");
        close(*result);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return status;
}

LSTATUS WINAPI FencedRegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                                   LPWSTR className, LPDWORD classLength, PFILETIME written) {
    const auto enumerate = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD, PFILETIME), "ADVAPI32.dll",
                                                                                                  "RegEnumKeyExW");
    if (!OwnsKey(key)) return ERROR_INVALID_HANDLE;
    return enumerate(key, index, name, nameLength, reserved, className, classLength, written);
}

LSTATUS WINAPI FencedRegCloseKey(HKEY key) {
    const auto close = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY), "ADVAPI32.dll", "RegCloseKey");
    // Root keys are never in the set, so closing one returns ERROR_INVALID_HANDLE without reaching
    // the system.
    if (!TakeOwned(Job.keys, reinterpret_cast<std::uintptr_t>(key))) return ERROR_INVALID_HANDLE;
    return close(key);
}

// Writing to the registry is writing outside the destination.
LSTATUS WINAPI FencedRegDeleteKeyW(HKEY, LPCWSTR) { return ERROR_ACCESS_DENIED; }

}  // namespace

// Streams the fence hands to the library pass through here; a null stream is returned as is.
FILE* OwnStream(FILE* stream) {
    if (stream != nullptr && !AddOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) {
        const auto close = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "fclose");
        close(stream);
        errno = ENOMEM;
        return nullptr;
    }
    return stream;
}

// An ANSI path as the wide functions take it; a new text or null.
wchar_t* WideOf(const char* text) {
    if (text == nullptr) return nullptr;
    // With -1 as the length, the count includes the terminator. The first call measures in wide
    // units and the second fills, both using the ANSI code page.
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    // A zero count from a failed conversion gives null. The caller releases the result with free.
    auto* wide = units > 0 ? static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)))
                           : nullptr;
    if (wide != nullptr) MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units);
    return wide;
}

// Null and INVALID_HANDLE_VALUE pass through untracked, so each create call's own failure value
// reaches the library.
HANDLE OwnHandle(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        !AddOwned(Job.handles, reinterpret_cast<std::uintptr_t>(handle))) {
        // A handle that can't be tracked is closed and null is returned in its place.
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

#define FENCED_AS(name, function) extern void* const Fenced_##name = reinterpret_cast<void*>(&function);
FENCED_AS(fclose, FencedFClose)
FENCED_AS(_fdopen, FencedFdOpen)
FENCED_AS(_read, FencedRead)
FENCED_AS(_close, FencedClose)
FENCED_AS(_lseeki64, FencedLSeekI64)
FENCED_AS(_filelengthi64, FencedFileLengthI64)
FENCED_AS(getc, FencedGetc)
FENCED_AS(ungetc, FencedUngetc)
FENCED_AS(setlocale, FencedSetlocale)
FENCED_AS(ReadFile, FencedReadFile)
FENCED_AS(CloseHandle, FencedCloseHandle)
FENCED_AS(DuplicateHandle, FencedDuplicateHandle)
FENCED_AS(CreateEventA, FencedCreateEventA)
FENCED_AS(CreateEventW, FencedCreateEventW)
FENCED_AS(CreateSemaphoreA, FencedCreateSemaphoreA)
FENCED_AS(CreateSemaphoreW, FencedCreateSemaphoreW)
FENCED_AS(SetEvent, FencedSetEvent)
FENCED_AS(ResetEvent, FencedResetEvent)
FENCED_AS(ReleaseSemaphore, FencedReleaseSemaphore)
FENCED_AS(OpenProcess, FencedOpenProcess)
FENCED_AS(CreateProcessW, FencedCreateProcessW)
FENCED_AS(ShellExecuteExW, FencedShellExecuteExW)
FENCED_AS(LoadLibraryA, FencedLoadLibraryA)
FENCED_AS(LoadLibraryW, FencedLoadLibraryW)
FENCED_AS(FreeLibrary, FencedFreeLibrary)
FENCED_AS(GetProcAddress, FencedGetProcAddress)
FENCED_AS(GetModuleFileNameW, FencedGetModuleFileNameW)
FENCED_AS(RegOpenKeyExW, FencedRegOpenKeyExW)
FENCED_AS(RegEnumKeyExW, FencedRegEnumKeyExW)
FENCED_AS(RegCloseKey, FencedRegCloseKey)
FENCED_AS(RegDeleteKeyW, FencedRegDeleteKeyW)
#undef FENCED_AS

void CloseJobOwned() {
    // Everything the library still holds is given back by emptying each set. Streams go first, and
    // fclose flushes each stream before closing it.
    const auto close = SYSTEM_FUNCTION(int(__cdecl*)(int), "msvcrt.dll", "_close");
    const auto closeStream = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "fclose");
    const auto closeKey = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY), "ADVAPI32.dll", "RegCloseKey");
    // TakeAnyOwned moves one member into value and removes it from its set, so each loop ends once
    // that set is empty.
    std::uintptr_t value = 0;
    while (TakeAnyOwned(Job.streams, value)) closeStream(reinterpret_cast<FILE*>(value));
    while (TakeAnyOwned(Job.descriptors, value)) close(static_cast<int>(value));
    while (TakeAnyOwned(Job.handles, value)) CloseHandle(reinterpret_cast<HANDLE>(value));
    while (TakeAnyOwned(Job.lockEvents, value)) CloseHandle(reinterpret_cast<HANDLE>(value));
    while (TakeAnyOwned(Job.keys, value)) closeKey(reinterpret_cast<HKEY>(value));
    while (TakeAnyOwned(Job.modules, value)) FreeLibrary(reinterpret_cast<HMODULE>(value));
    while (TakeAnyOwned(Job.tlsIndexes, value)) TlsFree(static_cast<DWORD>(value));
}
