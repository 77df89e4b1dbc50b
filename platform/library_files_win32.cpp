// The extraction library's file work, and what it owns of the system's.
//
// The library writes an entry where its stored name points, and it opens
// (creating or truncating) the file and makes the folders on the way before
// it tells the callback the name: refusing the name there comes too late.
// So every function of the library's that would create, truncate, write,
// delete, rename, make or remove anything, or set a time, is let through
// during an extraction only for a path inside the destination whose part
// below it is a plain file name, and which passes through no link; anything
// else fails as the system would fail it for want of rights, before it
// touches anything. A listing may write nothing. Reading is never stopped.
//
// A path is judged by string rules (its full form by the system's rules,
// held against the destination's forms worked out once per call), and the
// folders below the destination are looked at for links once per call:
// each write costs a fixed few steps and one look at the file itself,
// whatever the length of the path or the files already in its folder.
//
// What the library owns: the handles, descriptors, streams, keys and
// modules the system gave it through the fence. It may use and give back
// only those (never a number it guessed, which may be the host's), and what
// it leaves is given back when the job ends.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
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

// The longest path any Windows file call takes, in units.
constexpr std::size_t LongestPath = 32767;
// Names in the texts the host reads are cut to this many units.
constexpr std::size_t LongestNamed = 255;

bool SameIgnoringCase(const char16_t* a, const char16_t* b, std::size_t length) {
    return length == 0 || CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a), static_cast<int>(length),
                                               reinterpret_cast<const wchar_t*>(b), static_cast<int>(length),
                                               TRUE) == CSTR_EQUAL;
}

// "\\?\" and the full path: a look at any length.
DWORD AttributesOf(const char16_t* full, std::size_t length) {
    auto* path = static_cast<wchar_t*>(std::malloc((length + 8) * sizeof(wchar_t)));
    if (path == nullptr) return INVALID_FILE_ATTRIBUTES;
    const bool share = length >= 2 && full[0] == u'\\' && full[1] == u'\\';
    const wchar_t* prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    std::size_t at = std::wcslen(prefix);
    std::wmemcpy(path, prefix, at);
    const std::size_t skip = share ? 1 : 0;  // "\\server" keeps one "\"
    std::memcpy(path + at, full + skip, (length - skip) * sizeof(wchar_t));
    path[at + length - skip] = L'\0';
    if (at + length - skip == 6 && path[5] == L':') {  // a drive's root: "\\?\C:\"
        path[6] = L'\\';
        path[7] = L'\0';
    }
    const DWORD attributes = GetFileAttributesW(path);
    const DWORD error = GetLastError();
    std::free(path);
    SetLastError(error);
    return attributes;
}

enum class Look { Plain, Absent, Refused };

// A link could lead out; a look that fails for another reason than absence
// is not taken for a pass.
Look LookAt(const char16_t* full, std::size_t length) {
    const DWORD attributes = AttributesOf(full, length);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Look::Absent : Look::Refused;
    }
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Look::Refused : Look::Plain;
}

bool Remembers(LibraryCall& call, const char16_t* full, std::size_t length) {
    AcquireSRWLockShared(&call.foldersLock);
    const bool known = RemembersFolder(call.folders, full, length);
    ReleaseSRWLockShared(&call.foldersLock);
    return known;
}

// The folders of a path inside the destination, from the first one to look
// at down to the one holding it, each looked at once per call. A folder is
// remembered only once every folder above it passed, so the search for
// what is new starts at the bottom and stops at the first one remembered:
// a write in a known folder costs one look-up, however deep it lies.
bool FoldersPass(LibraryCall& call, const char16_t* full, std::size_t length, std::size_t from) {
    std::size_t known = length;
    while (known > from) {
        --known;
        while (known > from && full[known] != u'\\') --known;
        if (known <= from || Remembers(call, full, known)) break;
    }
    // Below the last known folder (or from the first one to look at): each
    // folder in turn, down to the one holding the path.
    for (std::size_t end = known + 1; end < length; ++end) {
        if (full[end] != u'\\') continue;
        const Look look = LookAt(full, end);
        if (look == Look::Refused) return false;
        if (look == Look::Absent) return true;  // nothing below it exists either
        AcquireSRWLockExclusive(&call.foldersLock);
        RememberFolder(call.folders, full, end);
        ReleaseSRWLockExclusive(&call.foldersLock);
    }
    return true;
}

enum class Work { File, Folder };

// Whether a write inside or at the destination passes, its full form known.
bool FullPathPasses(LibraryCall& call, const char16_t* full, std::size_t length, Work work) {
    for (std::size_t form = 0; form < call.destinationFormCount; ++form) {
        const PathPosition position =
            PositionOf(full, length, call.destination[form], call.destinationLength[form], SameIgnoringCase);
        switch (position.place) {
            case PathPlace::Outside:
                continue;
            case PathPlace::TheFolder:
            case PathPlace::OnTheWay:
                return work == Work::Folder;
            case PathPlace::Inside:
                if (call.refusedName(full + position.below, length - position.below)) return false;
                // The destination, the folders made on the way, those below;
                // and the file itself (a folder being made cannot be a link
                // that its making follows).
                if (!FoldersPass(call, full, length, call.checkedFrom[form])) return false;
                return work == Work::Folder || LookAt(full, length) != Look::Refused;
        }
    }
    return false;
}

// The part below the destination as the library built it, before the
// system's rules tidy it: a name that began with a separator
// ("<destination>\\evil.txt") or, for a file, ends with one ("name\") is
// no file name of the archive's, whatever the system would make of it.
bool RawNameRefused(const LibraryCall& call, const wchar_t* path, std::size_t length, bool file) {
    if (call.destinationGiven == nullptr) return false;
    const std::size_t given = std::wcslen(call.destinationGiven);
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (length <= given + 1 || !separator(path[given]) ||
        !SameIgnoringCase(reinterpret_cast<const char16_t*>(path),
                          reinterpret_cast<const char16_t*>(call.destinationGiven), given))
        return false;
    return separator(path[given + 1]) || (file && separator(path[length - 1]));
}

void KeepFirst(wchar_t* volatile& slot, const wchar_t* path) {
    if (slot != nullptr || path == nullptr) return;
    const std::size_t length = wcsnlen(path, LongestPath + 1);
    auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return;
    std::wmemcpy(copy, path, length);
    copy[length] = L'\0';
    if (InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&slot), copy, nullptr) != nullptr)
        std::free(copy);
}

// Whether the call may do this work at this path; the first refusal is kept
// to name the entry by.
bool MayWrite(const wchar_t* path, Work work) {
    LibraryCall& call = *CurrentCall();
    bool allowed = false;
    if (call.mayWrite && call.destinationFormCount == 0) return true;  // the library's own start and end
    const std::size_t length = path != nullptr ? wcsnlen(path, LongestPath + 1) : 0;
    if (call.mayWrite && length != 0 && length <= LongestPath &&
        !RawNameRefused(call, path, length, work == Work::File)) {
        if (auto* full = static_cast<char16_t*>(std::malloc(length * sizeof(char16_t)))) {
            const std::size_t fullLength = FullPathOf(reinterpret_cast<const char16_t*>(path), length, full);
            allowed = fullLength != 0 && FullPathPasses(call, full, fullLength, work);
            std::free(full);
        }
    }
    if (!allowed) KeepFirst(call.refusedPath, path);
    return allowed;
}

// A folder the library just made through the fence is a plain folder: it
// is remembered as looked at.
void RememberMadeFolder(const wchar_t* path) {
    LibraryCall& call = *CurrentCall();
    if (call.destinationFormCount == 0 || path == nullptr) return;
    const std::size_t length = wcsnlen(path, LongestPath + 1);
    auto* full = length <= LongestPath ? static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t))) : nullptr;
    if (full == nullptr) return;
    const std::size_t fullLength = FullPathOf(reinterpret_cast<const char16_t*>(path), length, full);
    if (fullLength != 0) {
        AcquireSRWLockExclusive(&call.foldersLock);
        RememberFolder(call.folders, full, fullLength);
        ReleaseSRWLockExclusive(&call.foldersLock);
    }
    std::free(full);
}

// After the system refused a write the fence let through: a path longer
// than the system takes is kept, to say so.
void NoteFailure(const wchar_t* path, DWORD systemError) {
    LibraryCall& call = *CurrentCall();
    if (path == nullptr || call.tooLongPath != nullptr) return;
    const std::size_t length = wcsnlen(path, LongestPath + 1);
    auto* full = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (full == nullptr) return;
    const std::size_t fullLength = FullPathOf(reinterpret_cast<const char16_t*>(path), length, full);
    if (systemError == ERROR_FILENAME_EXCED_RANGE || (fullLength != 0 && ExceedsPathLimits(full, fullLength))) {
        for (std::size_t form = 0; form < call.destinationFormCount; ++form)
            if (ExceedsPathLimits(call.destination[form], call.destinationLength[form]))
                InterlockedExchange(&call.destinationTooLong, 1);
        KeepFirst(call.tooLongPath, path);
    }
    std::free(full);
}

int CrtError() { return static_cast<int>(*__doserrno()); }

// --- the C runtime's file work -------------------------------------------------------

template <typename Result>
Result RefuseWrite(Result failed) {
    errno = EACCES;
    return failed;
}

bool Writes(int flags) { return (flags & (_O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND)) != 0; }

int __cdecl FencedWOpen(const wchar_t* path, int flags, ...) {
    const auto open = SYSTEM_FUNCTION(int(__cdecl*)(const wchar_t*, int, ...), "msvcrt.dll", "_wopen");
    int mode = 0;
    if ((flags & _O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, int);
        va_end(arguments);
    }
    if (Writes(flags) && !MayWrite(path, Work::File)) return RefuseWrite(-1);
    const int descriptor = open(path, flags, mode);
    if (descriptor == -1) {
        if (Writes(flags)) NoteFailure(path, static_cast<DWORD>(CrtError()));
    } else if (!AddOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) {
        const auto close = SYSTEM_FUNCTION(int(__cdecl*)(int), "msvcrt.dll", "_close");
        close(descriptor);
        errno = ENOMEM;
        return -1;
    }
    return descriptor;
}

bool ModeWrites(const wchar_t* mode) { return mode != nullptr && std::wcspbrk(mode, L"wa+") != nullptr; }

FILE* OwnStream(FILE* stream) {
    if (stream != nullptr && !AddOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) {
        const auto close = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "fclose");
        close(stream);
        errno = ENOMEM;
        return nullptr;
    }
    return stream;
}

FILE* __cdecl FencedWFOpen(const wchar_t* path, const wchar_t* mode) {
    const auto open = SYSTEM_FUNCTION(FILE*(__cdecl*)(const wchar_t*, const wchar_t*), "msvcrt.dll", "_wfopen");
    if (ModeWrites(mode) && !MayWrite(path, Work::File)) return RefuseWrite<FILE*>(nullptr);
    FILE* stream = open(path, mode);
    if (stream == nullptr && ModeWrites(mode)) NoteFailure(path, static_cast<DWORD>(CrtError()));
    return OwnStream(stream);
}

// An ANSI path as the wide functions take it; a new text or null.
wchar_t* WideOf(const char* text) {
    if (text == nullptr) return nullptr;
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    auto* wide = units > 0 ? static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)))
                           : nullptr;
    if (wide != nullptr) MultiByteToWideChar(CP_ACP, 0, text, -1, wide, units);
    return wide;
}

FILE* __cdecl FencedFOpen(const char* path, const char* mode) {
    wchar_t* widePath = WideOf(path);
    wchar_t* wideMode = WideOf(mode);
    FILE* stream = widePath != nullptr && wideMode != nullptr ? FencedWFOpen(widePath, wideMode) : nullptr;
    std::free(widePath);
    std::free(wideMode);
    return stream;
}

bool IsStandardStream(FILE* stream) { return stream == stdin || stream == stdout || stream == stderr; }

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
    if (stream != nullptr) TakeOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor));
    return OwnStream(stream);
}

constexpr char WMkdir[] = "_wmkdir";
constexpr char WRemove[] = "_wremove";
constexpr char WUnlink[] = "_wunlink";
constexpr char WRmdir[] = "_wrmdir";

template <const char* Name, Work TheWork>
int __cdecl FencedOnePath(const wchar_t* path) {
    const auto real = SYSTEM_FUNCTION(int(__cdecl*)(const wchar_t*), "msvcrt.dll", Name);
    if (!MayWrite(path, TheWork)) return RefuseWrite(-1);
    const int result = real(path);
    if (result != 0) NoteFailure(path, static_cast<DWORD>(CrtError()));
    else if (Name == WMkdir) RememberMadeFolder(path);
    return result;
}

int __cdecl FencedWRename(const wchar_t* from, const wchar_t* to) {
    const auto rename = SYSTEM_FUNCTION(int(__cdecl*)(const wchar_t*, const wchar_t*), "msvcrt.dll", "_wrename");
    if (!MayWrite(from, Work::File) || !MayWrite(to, Work::File)) return RefuseWrite(-1);
    return rename(from, to);
}

int __cdecl FencedWUtime(const wchar_t* path, void* times) {
    const auto utime = SYSTEM_FUNCTION(int(__cdecl*)(const wchar_t*, void*), "msvcrt.dll", "_wutime");
    if (!MayWrite(path, Work::File)) return RefuseWrite(-1);
    return utime(path, times);
}

bool OwnsDescriptor(int descriptor) {
    if (IsOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) return true;
    errno = EBADF;
    return false;
}

int __cdecl FencedRead(int descriptor, void* buffer, unsigned int size) {
    const auto read = SYSTEM_FUNCTION(int(__cdecl*)(int, void*, unsigned int), "msvcrt.dll", "_read");
    return OwnsDescriptor(descriptor) ? read(descriptor, buffer, size) : -1;
}

int __cdecl FencedClose(int descriptor) {
    const auto close = SYSTEM_FUNCTION(int(__cdecl*)(int), "msvcrt.dll", "_close");
    if (!TakeOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) {
        errno = EBADF;
        return -1;
    }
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
    if (!IsOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) return EOF;
    return get(stream);
}

int __cdecl FencedUngetc(int c, FILE* stream) {
    const auto unget = SYSTEM_FUNCTION(int(__cdecl*)(int, FILE*), "msvcrt.dll", "ungetc");
    if (!IsOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream))) return EOF;
    return unget(c, stream);
}

// The C runtime's locale is the whole process's: the library may ask what
// it is, but not change it under the host.
char* __cdecl FencedSetlocale(int category, const char* locale) {
    const auto set = SYSTEM_FUNCTION(char*(__cdecl*)(int, const char*), "msvcrt.dll", "setlocale");
    return set(category, locale == nullptr ? nullptr : nullptr);
}

// --- the system's file work ------------------------------------------------------------

template <typename Result>
Result RefuseSystemWrite(Result failed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return failed;
}

HANDLE OwnHandle(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        !AddOwned(Job.handles, reinterpret_cast<std::uintptr_t>(handle))) {
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

HANDLE WINAPI FencedCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
    constexpr DWORD WritingAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                    FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER;
    const bool writes = (access & WritingAccess) != 0 || disposition != OPEN_EXISTING ||
                        (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (writes && !MayWrite(path, Work::File)) return RefuseSystemWrite(INVALID_HANDLE_VALUE);
    HANDLE file = CreateFileW(path, access, share, security, disposition, flags, templateFile);
    if (file == INVALID_HANDLE_VALUE) {
        if (writes) NoteFailure(path, GetLastError());
        return file;
    }
    HANDLE owned = OwnHandle(file);
    return owned != nullptr ? owned : INVALID_HANDLE_VALUE;
}

HANDLE WINAPI FencedCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
    wchar_t* wide = WideOf(path);
    if (wide == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = FencedCreateFileW(wide, access, share, security, disposition, flags, templateFile);
    const DWORD error = GetLastError();
    std::free(wide);
    SetLastError(error);
    return file;
}

BOOL WINAPI FencedCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    if (!MayWrite(path, Work::Folder)) return RefuseSystemWrite(FALSE);
    const BOOL made = CreateDirectoryW(path, security);
    if (!made) NoteFailure(path, GetLastError());
    else RememberMadeFolder(path);
    return made;
}

BOOL WINAPI FencedDeleteFileW(LPCWSTR path) {
    return MayWrite(path, Work::File) ? DeleteFileW(path) : RefuseSystemWrite(FALSE);
}

BOOL WINAPI FencedRemoveDirectoryW(LPCWSTR path) {
    return MayWrite(path, Work::File) ? RemoveDirectoryW(path) : RefuseSystemWrite(FALSE);
}

BOOL WINAPI FencedMoveFileW(LPCWSTR from, LPCWSTR to) {
    if (!MayWrite(from, Work::File) || !MayWrite(to, Work::File)) return RefuseSystemWrite(FALSE);
    return MoveFileW(from, to);
}

BOOL WINAPI FencedMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!MayWrite(from, Work::File) || (to != nullptr && !MayWrite(to, Work::File))) return RefuseSystemWrite(FALSE);
    return MoveFileExW(from, to, flags);
}

// --- handles ---------------------------------------------------------------------------

bool IsPseudoHandle(HANDLE handle) { return handle == GetCurrentProcess() || handle == GetCurrentThread(); }

bool OwnsHandle(HANDLE handle) {
    if (IsOwned(Job.handles, reinterpret_cast<std::uintptr_t>(handle))) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

BOOL WINAPI FencedReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    return OwnsHandle(file) ? ReadFile(file, buffer, size, read, overlapped) : FALSE;
}

BOOL WINAPI FencedCloseHandle(HANDLE handle) {
    if (IsPseudoHandle(handle)) return TRUE;
    if (!TakeOwned(Job.handles, reinterpret_cast<std::uintptr_t>(handle))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}

BOOL WINAPI FencedDuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                                  DWORD access, BOOL inherit, DWORD options) {
    const HANDLE self = GetCurrentProcess();
    const bool ownSource = IsPseudoHandle(source) || IsOwned(Job.handles, reinterpret_cast<std::uintptr_t>(source));
    if (sourceProcess != self || targetProcess != self || target == nullptr || !ownSource) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && !IsPseudoHandle(source))
        TakeOwned(Job.handles, reinterpret_cast<std::uintptr_t>(source));
    if (!DuplicateHandle(self, source, self, target, access, inherit, options)) return FALSE;
    return OwnHandle(*target) != nullptr;
}

HANDLE WINAPI FencedCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCSTR name) {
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
    OwnHandle(information->hProcess);
    OwnHandle(information->hThread);
    return TRUE;
}

BOOL WINAPI FencedShellExecuteExW(SHELLEXECUTEINFOW* information) {
    const auto execute = SYSTEM_FUNCTION(BOOL(WINAPI*)(SHELLEXECUTEINFOW*), "SHELL32.dll", "ShellExecuteExW");
    if (execute == nullptr || !execute(information)) return FALSE;
    if ((information->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 && information->hProcess != nullptr)
        OwnHandle(information->hProcess);
    return TRUE;
}

// --- libraries --------------------------------------------------------------------------

// By name from the system folder only: never a path, the current folder or PATH.
HMODULE LoadSystemLibrary(const wchar_t* name) {
    if (name == nullptr || std::wcspbrk(name, L"\\/:") != nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr && !AddOwned(Job.modules, reinterpret_cast<std::uintptr_t>(module))) {
        FreeLibrary(module);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return module;
}

HMODULE WINAPI FencedLoadLibraryW(LPCWSTR name) { return LoadSystemLibrary(name); }

HMODULE WINAPI FencedLoadLibraryA(LPCSTR name) {
    wchar_t* wide = WideOf(name);
    HMODULE module = LoadSystemLibrary(wide);
    const DWORD error = GetLastError();
    std::free(wide);
    SetLastError(error);
    return module;
}

BOOL WINAPI FencedFreeLibrary(HMODULE module) {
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
    const DWORD length = reinterpret_cast<std::uintptr_t>(name) > 0xFFFF
                             ? GetModuleFileNameA(module, path, sizeof path) : 0;
    if (length != 0 && length < sizeof path) {
        const char* file = path + length;
        while (file > path && file[-1] != '\\' && file[-1] != '/') --file;
        const BoundImport bound = BindImport(file, name);
        if (bound.address != nullptr) return reinterpret_cast<FARPROC>(bound.address);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI FencedGetModuleFileNameW(HMODULE module, LPWSTR out, DWORD size) {
    if (module != reinterpret_cast<HMODULE>(Job.image) || Job.path == nullptr)
        return GetModuleFileNameW(module, out, size);
    // Its own file, as the system would name it.
    const std::size_t length = std::wcslen(Job.path);
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::size_t copied = length < size ? length : size - 1;
    std::wmemcpy(out, Job.path, copied);
    out[copied] = L'\0';
    if (copied < length) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(copied);
}

// --- the registry ------------------------------------------------------------------------

bool IsRootKey(HKEY key) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    return value >= 0x80000000u && value <= 0x80000006u;
}

bool OwnsKey(HKEY key) { return IsRootKey(key) || IsOwned(Job.keys, reinterpret_cast<std::uintptr_t>(key)); }

LSTATUS WINAPI FencedRegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    const auto open = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY), "ADVAPI32.dll", "RegOpenKeyExW");
    if (!OwnsKey(key) || result == nullptr) return ERROR_INVALID_HANDLE;
    // Read only: the registry is the host's.
    const LSTATUS status = open(key, subKey, options, access & (KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY), result);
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
    if (!TakeOwned(Job.keys, reinterpret_cast<std::uintptr_t>(key))) return ERROR_INVALID_HANDLE;
    return close(key);
}

// Writing to the registry is writing outside the destination.
LSTATUS WINAPI FencedRegDeleteKeyW(HKEY, LPCWSTR) { return ERROR_ACCESS_DENIED; }

// --- naming an entry -------------------------------------------------------------------

// The path named as the library named it below the destination, cut to
// LongestNamed units, with control characters as '?', in ANSI.
char* NameBelowDestination(const LibraryCall& call, const wchar_t* path) {
    if (path == nullptr) return nullptr;
    const wchar_t* name = path;
    std::size_t length = wcsnlen(path, LongestPath + 1);
    if (call.destinationGiven != nullptr) {
        const std::size_t given = std::wcslen(call.destinationGiven);
        if (length > given && (path[given] == L'\\' || path[given] == L'/') &&
            SameIgnoringCase(reinterpret_cast<const char16_t*>(path), reinterpret_cast<const char16_t*>(call.destinationGiven),
                             given)) {
            name = path + given + 1;
            length -= given + 1;
        }
    }
    const bool cut = length > LongestNamed;
    if (cut) length = LongestNamed;
    const int bytes = WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes > 0 ? bytes : 0) + 4));
    if (text == nullptr) return nullptr;
    const int written = length != 0 ? WideCharToMultiByte(CP_ACP, 0, name, static_cast<int>(length), text, bytes,
                                                          nullptr, nullptr)
                                    : 0;
    std::size_t at = written > 0 ? static_cast<std::size_t>(written) : 0;
    for (std::size_t i = 0; i < at; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = '?';
    if (cut) {
        std::memcpy(text + at, "...", 3);
        at += 3;
    }
    text[at] = '\0';
    return text;
}

// A full form of the destination, as the fence holds paths against it; a
// new text or null.
char16_t* FormOf(const wchar_t* path, std::size_t& length) {
    const std::size_t units = path != nullptr ? std::wcslen(path) : 0;
    auto* form = units != 0 && units <= LongestPath ? static_cast<char16_t*>(std::malloc(units * sizeof(char16_t)))
                                                    : nullptr;
    if (form == nullptr) return nullptr;
    length = FullPathOf(reinterpret_cast<const char16_t*>(path), units, form);
    if (length == 0) {
        std::free(form);
        return nullptr;
    }
    return form;
}

// The destination's long form, where the system knows one: asked in the
// "\\?\" form, which the system takes at any length.
wchar_t* LongFormOf(const char16_t* full, std::size_t length) {
    const bool share = length >= 2 && full[0] == u'\\' && full[1] == u'\\';
    auto* prefixed = static_cast<wchar_t*>(std::malloc((length + 9) * sizeof(wchar_t)));
    if (prefixed == nullptr) return nullptr;
    wcscpy(prefixed, share ? L"\\\\?\\UNC" : L"\\\\?\\");
    const std::size_t skip = share ? 1 : 0;
    const std::size_t at = std::wcslen(prefixed);
    std::memcpy(prefixed + at, full + skip, (length - skip) * sizeof(wchar_t));
    prefixed[at + length - skip] = L'\0';
    if (length == 2) wcscat(prefixed, L"\\");
    wchar_t* result = nullptr;
    const DWORD need = GetLongPathNameW(prefixed, nullptr, 0);
    if (need != 0 && need < LongestPath + 16) {
        result = static_cast<wchar_t*>(std::malloc((need + 1) * sizeof(wchar_t)));
        const DWORD got = result != nullptr ? GetLongPathNameW(prefixed, result, need + 1) : 0;
        if (got == 0 || got > need) {
            std::free(result);
            result = nullptr;
        }
    }
    std::free(prefixed);
    if (result == nullptr) return nullptr;
    // Back from the "\\?\" form.
    const bool longShare = std::wcsncmp(result, L"\\\\?\\UNC\\", 8) == 0;
    const std::size_t drop = longShare ? 6 : std::wcsncmp(result, L"\\\\?\\", 4) == 0 ? 4 : 0;
    std::wmemmove(result, result + drop, std::wcslen(result + drop) + 1);
    if (longShare) result[0] = L'\\';
    return result;
}

// Where, in a form of the destination, the folders to look at begin: the
// destination itself, and each folder on the way that does not exist yet.
std::size_t CheckedFrom(const char16_t* form, std::size_t length) {
    std::size_t from = length;
    while (from > 0 && form[from - 1] != u'\\') --from;
    if (from > 0) --from;  // the destination's parent
    while (from > 0) {
        const Look look = LookAt(form, from);
        if (look != Look::Absent) break;
        while (from > 0 && form[from - 1] != u'\\') --from;
        if (from > 0) --from;
    }
    return from;
}

}  // namespace

#define FENCED_AS(name, function) extern void* const Fenced_##name = reinterpret_cast<void*>(&function);
FENCED_AS(_wopen, FencedWOpen)
FENCED_AS(_wfopen, FencedWFOpen)
FENCED_AS(fopen, FencedFOpen)
FENCED_AS(fclose, FencedFClose)
FENCED_AS(_fdopen, FencedFdOpen)
FENCED_AS(_wmkdir, (FencedOnePath<WMkdir, Work::Folder>))
FENCED_AS(_wremove, (FencedOnePath<WRemove, Work::File>))
FENCED_AS(_wunlink, (FencedOnePath<WUnlink, Work::File>))
FENCED_AS(_wrename, FencedWRename)
FENCED_AS(_wrmdir, (FencedOnePath<WRmdir, Work::File>))
FENCED_AS(_wutime, FencedWUtime)
FENCED_AS(_read, FencedRead)
FENCED_AS(_close, FencedClose)
FENCED_AS(_lseeki64, FencedLSeekI64)
FENCED_AS(_filelengthi64, FencedFileLengthI64)
FENCED_AS(getc, FencedGetc)
FENCED_AS(ungetc, FencedUngetc)
FENCED_AS(setlocale, FencedSetlocale)
FENCED_AS(CreateFileA, FencedCreateFileA)
FENCED_AS(CreateFileW, FencedCreateFileW)
FENCED_AS(CreateDirectoryW, FencedCreateDirectoryW)
FENCED_AS(DeleteFileW, FencedDeleteFileW)
FENCED_AS(MoveFileW, FencedMoveFileW)
FENCED_AS(MoveFileExW, FencedMoveFileExW)
FENCED_AS(RemoveDirectoryW, FencedRemoveDirectoryW)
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

DWORD OpenCallFiles(LibraryCall& call, const char* destinationUtf8,
                    bool (*refusedName)(const char16_t* name, std::size_t length)) {
    InitializeSRWLock(&call.foldersLock);
    call.refusedName = refusedName;
    if (destinationUtf8 == nullptr || destinationUtf8[0] == '\0') return 0;  // may write nothing
    const int units = MultiByteToWideChar(CP_UTF8, 0, destinationUtf8, -1, nullptr, 0);
    if (units <= 0) return GetLastError();
    call.destinationGiven = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
    call.folderStorage = std::malloc(FolderMemoryBytes);
    if (call.destinationGiven == nullptr || call.folderStorage == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    MultiByteToWideChar(CP_UTF8, 0, destinationUtf8, -1, call.destinationGiven, units);
    InitFolderMemory(call.folders, call.folderStorage);

    // As given, made full by the system's rules; and its long form.
    call.destination[0] = FormOf(call.destinationGiven, call.destinationLength[0]);
    if (call.destination[0] == nullptr) return ERROR_BAD_PATHNAME;
    call.destinationFormCount = 1;
    if (wchar_t* longForm = LongFormOf(call.destination[0], call.destinationLength[0])) {
        std::size_t length = 0;
        char16_t* form = FormOf(longForm, length);
        std::free(longForm);
        if (form != nullptr && (length != call.destinationLength[0] ||
                                std::memcmp(form, call.destination[0], length * sizeof(char16_t)) != 0)) {
            call.destination[1] = form;
            call.destinationLength[1] = length;
            call.destinationFormCount = 2;
        } else {
            std::free(form);
        }
    }
    for (std::size_t form = 0; form < call.destinationFormCount; ++form)
        call.checkedFrom[form] = CheckedFrom(call.destination[form], call.destinationLength[form]);
    call.mayWrite = true;
    return 0;
}

void CloseCallFiles(LibraryCall& call) {
    for (char16_t*& form : call.destination) {
        std::free(form);
        form = nullptr;
    }
    std::free(call.destinationGiven);
    std::free(call.folderStorage);
    std::free(call.refusedPath);
    std::free(call.tooLongPath);
    call.destinationGiven = nullptr;
    call.folderStorage = nullptr;
    call.refusedPath = nullptr;
    call.tooLongPath = nullptr;
    call.destinationFormCount = 0;
}

char* RefusedWriteText(LibraryCall& call) {
    if (call.refusedPath == nullptr) return nullptr;
    char* text = NameBelowDestination(call, call.refusedPath);
    if (text == nullptr) {
        text = static_cast<char*>(std::malloc(1));
        if (text != nullptr) text[0] = '\0';
    }
    return text;
}

char* TooLongText(LibraryCall& call, bool& destinationTooLong) {
    destinationTooLong = call.destinationTooLong != 0;
    return call.tooLongPath != nullptr ? NameBelowDestination(call, call.tooLongPath) : nullptr;
}

void CloseJobOwned() {
    const auto close = SYSTEM_FUNCTION(int(__cdecl*)(int), "msvcrt.dll", "_close");
    const auto closeStream = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "fclose");
    const auto closeKey = SYSTEM_FUNCTION(LSTATUS(WINAPI*)(HKEY), "ADVAPI32.dll", "RegCloseKey");
    std::uintptr_t value = 0;
    while (TakeAnyOwned(Job.streams, value)) closeStream(reinterpret_cast<FILE*>(value));
    while (TakeAnyOwned(Job.descriptors, value)) close(static_cast<int>(value));
    while (TakeAnyOwned(Job.handles, value)) CloseHandle(reinterpret_cast<HANDLE>(value));
    while (TakeAnyOwned(Job.lockEvents, value)) CloseHandle(reinterpret_cast<HANDLE>(value));
    while (TakeAnyOwned(Job.keys, value)) closeKey(reinterpret_cast<HKEY>(value));
    while (TakeAnyOwned(Job.modules, value)) FreeLibrary(reinterpret_cast<HMODULE>(value));
    while (TakeAnyOwned(Job.tlsIndexes, value)) TlsFree(static_cast<DWORD>(value));
}
