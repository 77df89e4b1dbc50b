// The extraction library's file work.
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
// folders below the destination are looked into for links once per call:
// each write costs a fixed few steps, and a look at the file itself only in
// a folder that holds a link, whatever the length of the path or the files
// already in its folder.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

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

bool Remembers(LibraryCall& call, const char16_t* full, std::size_t length, FolderLook& look) {
    AcquireSRWLockShared(&call.foldersLock);
    const bool known = RemembersFolder(call.folders, full, length, look);
    ReleaseSRWLockShared(&call.foldersLock);
    return known;
}

void Remember(LibraryCall& call, const char16_t* full, std::size_t length, FolderLook look) {
    AcquireSRWLockExclusive(&call.foldersLock);
    RememberFolder(call.folders, full, length, look);
    ReleaseSRWLockExclusive(&call.foldersLock);
}

enum class Folders { Refused, Absent, Clean, HoldsLinks };

// A folder and what is in it: one look at the folder, and one read of its
// entries for links among them. A folder that cannot be read is taken as
// holding links: each file written in it is then looked at itself.
Folders LookIntoFolder(const char16_t* full, std::size_t length) {
    const Look look = LookAt(full, length);
    if (look != Look::Plain) return look == Look::Absent ? Folders::Absent : Folders::Refused;
    auto* pattern = static_cast<wchar_t*>(std::malloc((length + 12) * sizeof(wchar_t)));
    if (pattern == nullptr) return Folders::HoldsLinks;
    const bool share = length >= 2 && full[0] == u'\\' && full[1] == u'\\';
    wcscpy(pattern, share ? L"\\\\?\\UNC" : L"\\\\?\\");
    const std::size_t skip = share ? 1 : 0;
    const std::size_t at = std::wcslen(pattern);
    std::memcpy(pattern + at, full + skip, (length - skip) * sizeof(wchar_t));
    wcscpy(pattern + at + length - skip, L"\\*");
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(pattern, &entry);
    std::free(pattern);
    if (search == INVALID_HANDLE_VALUE) return Folders::HoldsLinks;
    bool links = false;
    do links = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    while (!links && FindNextFileW(search, &entry));
    FindClose(search);
    return links ? Folders::HoldsLinks : Folders::Clean;
}

// The folders of a path inside the destination, from the first one to look
// at down to the one holding it, each looked into once per call; what was
// found in the one holding it. A folder is remembered only once every
// folder above it passed, so the search for what is new starts at the
// bottom and stops at the first one remembered: a write in a known folder
// costs one look-up in memory, however deep it lies, and no system call.
Folders FoldersPass(LibraryCall& call, const char16_t* full, std::size_t length, std::size_t from) {
    std::size_t known = length;
    Folders found = Folders::Clean;
    FolderLook look = FolderLook::Clean;
    while (known > from) {
        --known;
        while (known > from && full[known] != u'\\') --known;
        if (known <= from) break;
        if (Remembers(call, full, known, look)) {
            found = look == FolderLook::Clean ? Folders::Clean : Folders::HoldsLinks;
            break;
        }
    }
    // Below the last folder remembered (or from the first one to look at):
    // each folder in turn, down to the one holding the path.
    for (std::size_t end = known + 1; end < length; ++end) {
        if (full[end] != u'\\') continue;
        found = LookIntoFolder(full, end);
        if (found == Folders::Refused || found == Folders::Absent) return found;  // nothing below exists either
        Remember(call, full, end, found == Folders::Clean ? FolderLook::Clean : FolderLook::HoldsLinks);
    }
    return found;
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
            case PathPlace::Inside: {
                if (call.refusedName(full + position.below, length - position.below)) return false;
                // The destination, the folders made on the way, those below;
                // and the file itself where its folder holds a link (a
                // folder being made cannot be a link that its making follows).
                const Folders folders = FoldersPass(call, full, length, call.checkedFrom[form]);
                if (folders == Folders::Refused) return false;
                if (work == Work::Folder || folders != Folders::HoldsLinks) return true;
                return LookAt(full, length) != Look::Refused;
            }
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
    LeaveIfCallIsOver();  // a thread of a call that is over makes nothing more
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
    if (fullLength != 0) Remember(call, full, fullLength, FolderLook::Clean);  // it holds nothing yet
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
    } else if ((Writes(flags) && !AddOwned(Job.writing, static_cast<std::uintptr_t>(descriptor))) ||
               !AddOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) {
        TakeOwned(Job.writing, static_cast<std::uintptr_t>(descriptor));
        const auto close = SYSTEM_FUNCTION(int(__cdecl*)(int), "msvcrt.dll", "_close");
        close(descriptor);
        errno = ENOMEM;
        return -1;
    }
    return descriptor;
}

bool ModeWrites(const wchar_t* mode) { return mode != nullptr && std::wcspbrk(mode, L"wa+") != nullptr; }

FILE* __cdecl FencedWFOpen(const wchar_t* path, const wchar_t* mode) {
    const auto open = SYSTEM_FUNCTION(FILE*(__cdecl*)(const wchar_t*, const wchar_t*), "msvcrt.dll", "_wfopen");
    if (ModeWrites(mode) && !MayWrite(path, Work::File)) return RefuseWrite<FILE*>(nullptr);
    FILE* stream = open(path, mode);
    if (stream == nullptr && ModeWrites(mode)) NoteFailure(path, static_cast<DWORD>(CrtError()));
    return OwnStream(stream);
}

FILE* __cdecl FencedFOpen(const char* path, const char* mode) {
    wchar_t* widePath = WideOf(path);
    wchar_t* wideMode = WideOf(mode);
    FILE* stream = widePath != nullptr && wideMode != nullptr ? FencedWFOpen(widePath, wideMode) : nullptr;
    std::free(widePath);
    std::free(wideMode);
    return stream;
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

// --- the system's file work ------------------------------------------------------------

template <typename Result>
Result RefuseSystemWrite(Result failed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return failed;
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
    if (owned != nullptr && writes && !AddOwned(Job.writingFiles, reinterpret_cast<std::uintptr_t>(owned))) {
        TakeOwned(Job.handles, reinterpret_cast<std::uintptr_t>(owned));
        CloseHandle(owned);
        owned = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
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
FENCED_AS(_wmkdir, (FencedOnePath<WMkdir, Work::Folder>))
FENCED_AS(_wremove, (FencedOnePath<WRemove, Work::File>))
FENCED_AS(_wunlink, (FencedOnePath<WUnlink, Work::File>))
FENCED_AS(_wrename, FencedWRename)
FENCED_AS(_wrmdir, (FencedOnePath<WRmdir, Work::File>))
FENCED_AS(_wutime, FencedWUtime)
FENCED_AS(CreateFileA, FencedCreateFileA)
FENCED_AS(CreateFileW, FencedCreateFileW)
FENCED_AS(CreateDirectoryW, FencedCreateDirectoryW)
FENCED_AS(DeleteFileW, FencedDeleteFileW)
FENCED_AS(MoveFileW, FencedMoveFileW)
FENCED_AS(MoveFileExW, FencedMoveFileExW)
FENCED_AS(RemoveDirectoryW, FencedRemoveDirectoryW)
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
