// The extraction library's file work and what it prints, during its calls.
//
// The library writes an entry where its stored name points, and it opens
// (creating or truncating) the file and makes the folders on the way before
// it tells the callback the name: refusing the name there comes too late.
// So every import of the library that would create, truncate, write,
// delete, rename, make or remove anything, or set a time, leads here on the
// call's threads, and is let through only for a path inside the call's
// destination whose part below it is a plain file name; anything else fails
// as the system would fail it for want of rights, before it touches
// anything. Reading (the archive) is never stopped.
//
// What the library prints (its error lines) would reach the host's console,
// or nowhere in a windowed host; on the call's threads it is kept, the last
// few KiB, for the job's outcome to give the library's own reason.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/library_fence_win32.h"
#include "platform/seam.h"

namespace {

constexpr std::size_t OutputCapacity = 4096;

// --- paths ----------------------------------------------------------------------

wchar_t* CopyText(const wchar_t* text, std::size_t length) {
    auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return nullptr;
    std::wmemcpy(copy, text, length);
    copy[length] = L'\0';
    return copy;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path absolute (against the current folder, as the library's own
// calls take it), ".", ".." and separators resolved, each part that exists
// in its long form, no separator at the end (a drive's root stays "C:").
// A new text, or null.
wchar_t* FullLongPath(const wchar_t* path) {
    const DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (need == 0) return nullptr;
    auto* full = static_cast<wchar_t*>(std::malloc((need + 1) * sizeof(wchar_t)));
    if (full == nullptr) return nullptr;
    const DWORD got = GetFullPathNameW(path, need + 1, full, nullptr);
    if (got == 0 || got > need) {
        std::free(full);
        return nullptr;
    }
    std::size_t length = got;
    while (length > 0 && IsSeparator(full[length - 1])) --length;
    full[length] = L'\0';

    // The longest part that exists, in its long form, then the rest as it is.
    for (std::size_t cut = length; cut > 0;) {
        const wchar_t kept = full[cut];
        full[cut] = L'\0';
        const DWORD longNeed = GetLongPathNameW(full, nullptr, 0);
        wchar_t* result = nullptr;
        if (longNeed != 0) {
            const std::size_t rest = length - cut;
            result = static_cast<wchar_t*>(std::malloc((longNeed + rest + 1) * sizeof(wchar_t)));
            const DWORD longLength = result != nullptr ? GetLongPathNameW(full, result, longNeed) : 0;
            if (longLength == 0 || longLength >= longNeed) {
                std::free(result);
                result = nullptr;
            } else {
                full[cut] = kept;
                std::wmemcpy(result + longLength, full + cut, rest + 1);
            }
        }
        full[cut] = kept;
        if (result != nullptr) {
            std::free(full);
            return result;
        }
        while (cut > 0 && !IsSeparator(full[cut - 1])) --cut;
        if (cut > 0) --cut;
    }
    return full;  // nothing of it exists: as it is
}

bool SameText(const wchar_t* a, const wchar_t* b, std::size_t length) {
    return CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// What a path is to the destination.
enum class Place { Inside, TheDestination, OnTheWay, Outside };

Place PlaceOf(const wchar_t* full, const wchar_t* destination, const wchar_t*& below) {
    const std::size_t length = std::wcslen(full);
    const std::size_t destinationLength = std::wcslen(destination);
    if (length >= destinationLength && SameText(full, destination, destinationLength)) {
        if (length == destinationLength) return Place::TheDestination;
        if (IsSeparator(full[destinationLength])) {
            below = full + destinationLength + 1;
            return Place::Inside;
        }
        return Place::Outside;
    }
    // A folder the destination lies in: made on the way to it.
    if (length < destinationLength && IsSeparator(destination[length]) && SameText(full, destination, length))
        return Place::OnTheWay;
    return Place::Outside;
}

// A link or junction on the way down from the destination, or at the path
// itself, could lead out of it.
bool PassesThroughALink(wchar_t* full, const wchar_t* below) {
    for (wchar_t* at = const_cast<wchar_t*>(below);; ++at) {
        if (*at != L'\0' && !IsSeparator(*at)) continue;
        const wchar_t kept = *at;
        *at = L'\0';
        const DWORD attributes = GetFileAttributesW(full);
        *at = kept;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
        if (kept == L'\0') return false;
    }
}

enum class Work { File, Folder };

// Whether the call may do this work at this path; a refusal is recorded,
// the first one kept to name the entry by.
bool MayWrite(const wchar_t* path, Work work) {
    LibraryCall& call = *CurrentMark()->call;
    bool allowed = false;
    if (path != nullptr && call.destination != nullptr) {
        if (wchar_t* full = FullLongPath(path)) {
            const wchar_t* below = nullptr;
            switch (PlaceOf(full, call.destination, below)) {
                case Place::Inside:
                    allowed = !call.refusedName(reinterpret_cast<const char16_t*>(below), std::wcslen(below)) &&
                              !PassesThroughALink(full, below);
                    break;
                case Place::TheDestination:
                case Place::OnTheWay:
                    allowed = work == Work::Folder;
                    break;
                case Place::Outside:
                    break;
            }
            std::free(full);
        }
    }
    if (!allowed && call.refusedPath == nullptr && path != nullptr) {
        wchar_t* copy = CopyText(path, std::wcslen(path));
        if (copy != nullptr && InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&call.refusedPath),
                                                                 copy, nullptr) != nullptr)
            std::free(copy);
    }
    return allowed;
}

template <typename Function>
Function Real(FencedImport import) {
    return reinterpret_cast<Function>(RealImport(import));
}

// --- the C runtime's file work ----------------------------------------------------

int __cdecl FencedWOpen(const wchar_t* path, int flags, ...) {
    int mode = 0;
    if ((flags & _O_CREAT) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, int);
        va_end(arguments);
    }
    const bool writes = (flags & (_O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND)) != 0;
    if (writes && !MayWrite(path, Work::File)) {
        errno = EACCES;
        return -1;
    }
    return Real<int(__cdecl*)(const wchar_t*, int, ...)>(ImportWOpen)(path, flags, mode);
}

FILE* __cdecl FencedWFOpen(const wchar_t* path, const wchar_t* mode) {
    const bool writes = mode != nullptr && std::wcspbrk(mode, L"wa+") != nullptr;
    if (writes && !MayWrite(path, Work::File)) {
        errno = EACCES;
        return nullptr;
    }
    return Real<FILE*(__cdecl*)(const wchar_t*, const wchar_t*)>(ImportWFOpen)(path, mode);
}

template <FencedImport import, Work work>
int __cdecl FencedOnePath(const wchar_t* path) {
    if (!MayWrite(path, work)) {
        errno = EACCES;
        return -1;
    }
    return Real<int(__cdecl*)(const wchar_t*)>(import)(path);
}

int __cdecl FencedWRename(const wchar_t* from, const wchar_t* to) {
    if (!MayWrite(from, Work::File) || !MayWrite(to, Work::File)) {
        errno = EACCES;
        return -1;
    }
    return Real<int(__cdecl*)(const wchar_t*, const wchar_t*)>(ImportWRename)(from, to);
}

int __cdecl FencedWUtime(const wchar_t* path, void* times) {
    if (!MayWrite(path, Work::File)) {
        errno = EACCES;
        return -1;
    }
    return Real<int(__cdecl*)(const wchar_t*, void*)>(ImportWUtime)(path, times);
}

// --- the system's file work -----------------------------------------------------

HANDLE WINAPI FencedCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
    constexpr DWORD WritingAccess = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                    FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | DELETE | WRITE_DAC | WRITE_OWNER;
    const bool writes = (access & WritingAccess) != 0 || disposition != OPEN_EXISTING ||
                        (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (writes && !MayWrite(path, Work::File)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return Real<decltype(&CreateFileW)>(ImportCreateFileW)(path, access, share, security, disposition, flags,
                                                           templateFile);
}

BOOL WINAPI FencedCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    if (!MayWrite(path, Work::Folder)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return Real<decltype(&CreateDirectoryW)>(ImportCreateDirectoryW)(path, security);
}

template <FencedImport import>
BOOL WINAPI FencedRemoval(LPCWSTR path) {
    if (!MayWrite(path, Work::File)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return Real<BOOL(WINAPI*)(LPCWSTR)>(import)(path);
}

BOOL WINAPI FencedMoveFileW(LPCWSTR from, LPCWSTR to) {
    if (!MayWrite(from, Work::File) || !MayWrite(to, Work::File)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return Real<decltype(&MoveFileW)>(ImportMoveFileW)(from, to);
}

BOOL WINAPI FencedMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!MayWrite(from, Work::File) || (to != nullptr && !MayWrite(to, Work::File))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return Real<decltype(&MoveFileExW)>(ImportMoveFileExW)(from, to, flags);
}

// --- what the library prints ------------------------------------------------------

void Capture(const char* bytes, std::size_t length) {
    LibraryCall& call = *CurrentMark()->call;
    if (call.output == nullptr || bytes == nullptr) return;
    AcquireSRWLockExclusive(&call.outputLock);
    if (length >= OutputCapacity) {
        bytes += length - OutputCapacity;
        length = OutputCapacity;
        call.outputLength = 0;
    } else if (call.outputLength + length > OutputCapacity) {
        const std::size_t dropped = call.outputLength + length - OutputCapacity;
        std::memmove(call.output, call.output + dropped, call.outputLength - dropped);
        call.outputLength -= dropped;
    }
    std::memcpy(call.output + call.outputLength, bytes, length);
    call.outputLength += length;
    ReleaseSRWLockExclusive(&call.outputLock);
}

// Formatted by the C runtime the library uses, so its words come out as it
// meant them.
int CaptureFormatted(const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    const int length = _vscprintf(format, arguments);
    if (length > 0) {
        if (auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1))) {
            _vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again);
            Capture(text, static_cast<std::size_t>(length));
            std::free(text);
        }
    }
    va_end(again);
    return length;
}

bool IsStandardStream(FILE* stream) { return stream == stdout || stream == stderr; }

// The C runtime's own function, for streams that are files: the plug-in's
// compiler may route its own stdio calls elsewhere.
template <typename Function>
Function Runtime(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), name)));
}

int __cdecl FencedPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = CaptureFormatted(format, arguments);
    va_end(arguments);
    return length;
}

int __cdecl FencedVfprintf(FILE* stream, const char* format, va_list arguments) {
    if (IsStandardStream(stream)) return CaptureFormatted(format, arguments);
    return Runtime<int(__cdecl*)(FILE*, const char*, va_list)>("vfprintf")(stream, format, arguments);
}

int __cdecl FencedFprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = FencedVfprintf(stream, format, arguments);
    va_end(arguments);
    return length;
}

int __cdecl FencedPuts(const char* text) {
    if (text != nullptr) Capture(text, std::strlen(text));
    Capture("\n", 1);
    return 0;
}

int __cdecl FencedFputs(const char* text, FILE* stream) {
    if (!IsStandardStream(stream)) return Runtime<int(__cdecl*)(const char*, FILE*)>("fputs")(text, stream);
    if (text != nullptr) Capture(text, std::strlen(text));
    return 0;
}

int __cdecl FencedFputc(int c, FILE* stream) {
    if (!IsStandardStream(stream)) return Runtime<int(__cdecl*)(int, FILE*)>("fputc")(c, stream);
    const char byte = static_cast<char>(c);
    Capture(&byte, 1);
    return c & 0xFF;
}

int __cdecl FencedPutchar(int c) { return FencedFputc(c, stdout); }

std::size_t __cdecl FencedFwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    if (!IsStandardStream(stream))
        return Runtime<std::size_t(__cdecl*)(const void*, std::size_t, std::size_t, FILE*)>("fwrite")(
            data, size, count, stream);
    Capture(static_cast<const char*>(data), size * count);
    return count;
}

int __cdecl FencedWrite(int fd, const void* data, unsigned int length) {
    if (fd != 1 && fd != 2) return Real<int(__cdecl*)(int, const void*, unsigned int)>(ImportWrite)(fd, data, length);
    Capture(static_cast<const char*>(data), length);
    return static_cast<int>(length);
}

BOOL WINAPI FencedWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    const bool standard = file != nullptr && file != INVALID_HANDLE_VALUE &&
                          (file == GetStdHandle(STD_OUTPUT_HANDLE) || file == GetStdHandle(STD_ERROR_HANDLE));
    if (!standard)
        return Real<decltype(&WriteFile)>(ImportWriteFile)(file, data, length, written, overlapped);
    Capture(static_cast<const char*>(data), length);
    if (written != nullptr) *written = length;
    return TRUE;
}

// The text of a UTF-8 path in UTF-16, or null.
wchar_t* FromUtf8(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
    if (wide != nullptr) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, units);
    return wide;
}

char* ToAnsi(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return nullptr;
    auto* ansi = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (ansi != nullptr) WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, bytes, nullptr, nullptr);
    return ansi;
}

}  // namespace

void FillFileReplacements(void** replacements) {
    replacements[ImportWOpen] = reinterpret_cast<void*>(&FencedWOpen);
    replacements[ImportWFOpen] = reinterpret_cast<void*>(&FencedWFOpen);
    replacements[ImportWMkdir] = reinterpret_cast<void*>(&FencedOnePath<ImportWMkdir, Work::Folder>);
    replacements[ImportWRemove] = reinterpret_cast<void*>(&FencedOnePath<ImportWRemove, Work::File>);
    replacements[ImportWUnlink] = reinterpret_cast<void*>(&FencedOnePath<ImportWUnlink, Work::File>);
    replacements[ImportWRename] = reinterpret_cast<void*>(&FencedWRename);
    replacements[ImportWRmdir] = reinterpret_cast<void*>(&FencedOnePath<ImportWRmdir, Work::File>);
    replacements[ImportWUtime] = reinterpret_cast<void*>(&FencedWUtime);
    replacements[ImportCreateFileW] = reinterpret_cast<void*>(&FencedCreateFileW);
    replacements[ImportCreateDirectoryW] = reinterpret_cast<void*>(&FencedCreateDirectoryW);
    replacements[ImportDeleteFileW] = reinterpret_cast<void*>(&FencedRemoval<ImportDeleteFileW>);
    replacements[ImportMoveFileW] = reinterpret_cast<void*>(&FencedMoveFileW);
    replacements[ImportMoveFileExW] = reinterpret_cast<void*>(&FencedMoveFileExW);
    replacements[ImportRemoveDirectoryW] = reinterpret_cast<void*>(&FencedRemoval<ImportRemoveDirectoryW>);
    replacements[ImportPrintf] = reinterpret_cast<void*>(&FencedPrintf);
    replacements[ImportFprintf] = reinterpret_cast<void*>(&FencedFprintf);
    replacements[ImportVfprintf] = reinterpret_cast<void*>(&FencedVfprintf);
    replacements[ImportPuts] = reinterpret_cast<void*>(&FencedPuts);
    replacements[ImportFputs] = reinterpret_cast<void*>(&FencedFputs);
    replacements[ImportFputc] = reinterpret_cast<void*>(&FencedFputc);
    replacements[ImportPutchar] = reinterpret_cast<void*>(&FencedPutchar);
    replacements[ImportFwrite] = reinterpret_cast<void*>(&FencedFwrite);
    replacements[ImportWrite] = reinterpret_cast<void*>(&FencedWrite);
    replacements[ImportWriteFile] = reinterpret_cast<void*>(&FencedWriteFile);
}

bool OpenCallFiles(LibraryCall& call, const char* destinationUtf8,
                   bool (*refusedName)(const char16_t* name, std::size_t length)) {
    InitializeSRWLock(&call.outputLock);
    call.refusedName = refusedName;
    call.output = static_cast<char*>(std::malloc(OutputCapacity));
    if (call.output == nullptr) return false;
    if (destinationUtf8 == nullptr || destinationUtf8[0] == '\0') return true;  // nothing may be written
    call.destinationGiven = FromUtf8(destinationUtf8);
    call.destination = call.destinationGiven != nullptr ? FullLongPath(call.destinationGiven) : nullptr;
    return call.destination != nullptr;
}

void CloseCallFiles(LibraryCall& call) {
    std::free(call.destination);
    std::free(call.destinationGiven);
    std::free(call.refusedPath);
    std::free(call.output);
    call.destination = nullptr;
    call.destinationGiven = nullptr;
    call.refusedPath = nullptr;
    call.output = nullptr;
}

char* PlatformLibraryRefusedWrite() {
    const LibraryCall* call = CurrentMark() != nullptr ? CurrentMark()->call : nullptr;
    if (call == nullptr || call->refusedPath == nullptr) return nullptr;
    // Named as the library named it, below the destination where it is.
    const wchar_t* name = call->refusedPath;
    if (call->destinationGiven != nullptr) {
        const std::size_t given = std::wcslen(call->destinationGiven);
        if (std::wcslen(name) > given && SameText(name, call->destinationGiven, given) && IsSeparator(name[given]))
            name += given + 1;
    }
    char* text = ToAnsi(name);
    // A name is shown, not obeyed: no control character goes on.
    for (char* at = text; at != nullptr && *at != '\0'; ++at)
        if (static_cast<unsigned char>(*at) < 0x20) *at = '?';
    return text;
}

char* PlatformLibraryOutput() {
    LibraryCall* call = CurrentMark() != nullptr ? CurrentMark()->call : nullptr;
    if (call == nullptr || call->output == nullptr) return nullptr;
    AcquireSRWLockExclusive(&call->outputLock);
    auto* text = static_cast<char*>(std::malloc(call->outputLength + 1));
    if (text != nullptr) {
        std::memcpy(text, call->output, call->outputLength);
        text[call->outputLength] = '\0';
    }
    ReleaseSRWLockExclusive(&call->outputLock);
    return text;
}
