// What the extraction library prints: its error lines would reach the
// host's console, or nowhere in a windowed host. During its calls it is
// kept instead, the last few KiB, for the job's outcome to give the
// library's own reason. The host's streams are never written, flushed or
// set by the library.
#include <stdarg.h>
#include <stdio.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/library_fence_win32.h"

namespace {

// Size of each call's kept buffer, and the longest single piece Keep accepts. A longer piece keeps
// only its last 4096 bytes, so the job's outcome shows the library's latest words.
constexpr std::size_t OutputCapacity = 4096;

// The copy is made under the call's lock from a text the fence already
// holds in its own memory: nothing of the library's is read under the lock,
// so a fault cannot leave it held.
void Keep(const char* bytes, std::size_t length) {
    LibraryCall& call = *CurrentCall();
    // Nothing is kept when the call has no buffer, which is the case if OpenCallOutput failed or
    // CloseCallOutput already ran. A null or empty piece is also dropped.
    if (call.output == nullptr || bytes == nullptr || length == 0) return;
    // A piece longer than the capacity keeps only its tail. For 5000 bytes, the first 904 are
    // skipped and 4096 remain.
    if (length > OutputCapacity) {
        bytes += length - OutputCapacity;
        length = OutputCapacity;
    }
    // This stack copy lets the lock be taken only after every read of the caller's bytes is
    // finished.
    char copy[OutputCapacity];
    std::memcpy(copy, bytes, length);  // a fault here is the library's, before the lock
    AcquireSRWLockExclusive(&call.outputLock);
    // The oldest bytes slide out to make room. With 4000 bytes kept and 200 arriving, 104 are
    // dropped, 3896 move to the front and the new 200 follow them, ending at exactly 4096.
    if (call.outputLength + length > OutputCapacity) {
        const std::size_t dropped = call.outputLength + length - OutputCapacity;
        std::memmove(call.output, call.output + dropped, call.outputLength - dropped);
        call.outputLength -= dropped;
    }
    std::memcpy(call.output + call.outputLength, copy, length);
    call.outputLength += length;
    ReleaseSRWLockExclusive(&call.outputLock);
}

// Formatted by the C runtime the library uses, so its words come out as it
// meant them; at most the capacity, the rest cut (the last part is kept).
int KeepFormatted(const char* format, va_list arguments) {
    // A va_list may be walked only once, so a copy is made for the second pass. The first pass
    // measures and the second formats.
    va_list again;
    va_copy(again, arguments);
    // _vscprintf gives the length without the terminator. Zero, or a negative error, keeps nothing
    // and is returned unchanged.
    const int length = _vscprintf(format, arguments);
    if (length > 0) {
        // One more byte is allocated for the terminator _vsnprintf writes; Keep is given the
        // length without it.
        const std::size_t size = static_cast<std::size_t>(length) + 1;
        // If the allocation fails, the text is lost but the measured length is still returned to
        // the library.
        if (auto* text = static_cast<char*>(std::malloc(size))) {
            _vsnprintf(text, size, format, again);
            Keep(text, static_cast<std::size_t>(length));
            std::free(text);
        }
    }
    va_end(again);
    return length;
}

// Only the process's stdout and stderr are turned into kept text. A stream the library opened
// itself is written by the runtime.
bool IsStandardStream(FILE* stream) { return stream == stdout || stream == stderr; }
// A stream counts as the library's only while it is in the job's stream set, which OwnStream fills
// and FencedFClose empties.
bool IsOwnStream(FILE* stream) { return IsOwned(Job.streams, reinterpret_cast<std::uintptr_t>(stream)); }

int __cdecl FencedPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = KeepFormatted(format, arguments);
    va_end(arguments);
    return length;
}

int __cdecl FencedVfprintf(FILE* stream, const char* format, va_list arguments) {
    // Resolved before the stream is checked, but used only for a stream the library owns.
    const auto print = SYSTEM_FUNCTION(int(__cdecl*)(FILE*, const char*, va_list), "msvcrt.dll", "vfprintf");
    if (IsStandardStream(stream)) return KeepFormatted(format, arguments);
    // Any other stream, stdin or one the library never opened, gets -1 and nothing is written.
    if (!IsOwnStream(stream)) return -1;
    return print(stream, format, arguments);
}

int __cdecl FencedFprintf(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The arguments go to the va_list form, so standard and owned streams take one path.
    const int length = FencedVfprintf(stream, format, arguments);
    va_end(arguments);
    return length;
}

// As puts does, a newline follows the text, and here it is added even when text is null. The
// result is always 0 rather than a count.
int __cdecl FencedPuts(const char* text) {
    if (text != nullptr) Keep(text, std::strlen(text));
    Keep("\n", 1);
    return 0;
}

int __cdecl FencedFputs(const char* text, FILE* stream) {
    const auto put = SYSTEM_FUNCTION(int(__cdecl*)(const char*, FILE*), "msvcrt.dll", "fputs");
    // Unlike FencedPuts, no newline is added, matching fputs on an ordinary stream.
    if (IsStandardStream(stream)) {
        if (text != nullptr) Keep(text, std::strlen(text));
        return 0;
    }
    return IsOwnStream(stream) ? put(text, stream) : EOF;
}

int __cdecl FencedFputc(int c, FILE* stream) {
    const auto put = SYSTEM_FUNCTION(int(__cdecl*)(int, FILE*), "msvcrt.dll", "fputc");
    if (IsStandardStream(stream)) {
        // The int is cut to the one byte fputc would write, and that byte is returned as unsigned:
        // for -1 the result is 255.
        const char byte = static_cast<char>(c);
        Keep(&byte, 1);
        return c & 0xFF;
    }
    return IsOwnStream(stream) ? put(c, stream) : EOF;
}

int __cdecl FencedPutchar(int c) { return FencedFputc(c, stdout); }

std::size_t __cdecl FencedFwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    const auto write = SYSTEM_FUNCTION(std::size_t(__cdecl*)(const void*, std::size_t, std::size_t, FILE*), "msvcrt.dll", "fwrite");
    if (IsStandardStream(stream)) {
        // If size * count would wrap past SIZE_MAX, nothing is kept and 0 elements are reported.
        // With size 0, Keep gets length 0 and drops it, and count is returned.
        if (size != 0 && count > SIZE_MAX / size) return 0;
        Keep(static_cast<const char*>(data), size * count);
        return count;
    }
    return IsOwnStream(stream) ? write(data, size, count, stream) : 0;
}

// A flush of null (meaning all streams), of a standard stream, or of a foreign stream does nothing
// and reports 0, so the host's buffers are never emptied by the library.
int __cdecl FencedFflush(FILE* stream) {
    const auto flush = SYSTEM_FUNCTION(int(__cdecl*)(FILE*), "msvcrt.dll", "fflush");
    return stream != nullptr && IsOwnStream(stream) ? flush(stream) : 0;
}

int __cdecl FencedSetvbuf(FILE* stream, char* buffer, int mode, std::size_t size) {
    const auto set = SYSTEM_FUNCTION(int(__cdecl*)(FILE*, char*, int, std::size_t), "msvcrt.dll", "setvbuf");
    // Success is reported, so the library carries on as though its buffering request took effect.
    if (IsStandardStream(stream) || stream == stdin) return 0;  // the host's: left as they are
    return IsOwnStream(stream) ? set(stream, buffer, mode, size) : -1;
}

int __cdecl FencedWrite(int descriptor, const void* data, unsigned int length) {
    const auto write = SYSTEM_FUNCTION(int(__cdecl*)(int, const void*, unsigned int), "msvcrt.dll", "_write");
    // Descriptors 1 and 2 are the runtime's stdout and stderr. Their bytes are kept and the full
    // length is reported as written.
    if (descriptor == 1 || descriptor == 2) {
        Keep(static_cast<const char*>(data), length);
        return static_cast<int>(length);
    }
    // Any other descriptor must be in the job's set; otherwise the call fails with EBADF, as a
    // closed descriptor would.
    if (!IsOwned(Job.descriptors, static_cast<std::uintptr_t>(descriptor))) {
        errno = EBADF;
        return -1;
    }
    return write(descriptor, data, length);
}

BOOL WINAPI FencedWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    // The null and invalid checks stop a missing standard handle, for which GetStdHandle can
    // return null, from making a null file look standard.
    const bool standard = file != nullptr && file != INVALID_HANDLE_VALUE &&
                          (file == GetStdHandle(STD_OUTPUT_HANDLE) || file == GetStdHandle(STD_ERROR_HANDLE));
    if (standard) {
        Keep(static_cast<const char*>(data), length);
        // The whole length is reported written and overlapped is ignored, so the write completes
        // at once.
        if (written != nullptr) *written = length;
        return TRUE;
    }
    if (!IsOwned(Job.handles, reinterpret_cast<std::uintptr_t>(file))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return WriteFile(file, data, length, written, overlapped);
}

}  // namespace

// Each line exports a pointer named Fenced_ followed by the system function's name, pointing at
// the fence that stands in for it.
#define FENCED_AS(name, function) extern void* const Fenced_##name = reinterpret_cast<void*>(&function);
FENCED_AS(printf, FencedPrintf)
FENCED_AS(fprintf, FencedFprintf)
FENCED_AS(vfprintf, FencedVfprintf)
FENCED_AS(puts, FencedPuts)
FENCED_AS(fputs, FencedFputs)
FENCED_AS(fputc, FencedFputc)
FENCED_AS(putchar, FencedPutchar)
FENCED_AS(fwrite, FencedFwrite)
FENCED_AS(fflush, FencedFflush)
FENCED_AS(setvbuf, FencedSetvbuf)
FENCED_AS(_write, FencedWrite)
FENCED_AS(WriteFile, FencedWriteFile)
#undef FENCED_AS

bool OpenCallOutput(LibraryCall& call) {
    // This must run before the library's call can print, because Keep locks outputLock and writes
    // into output.
    InitializeSRWLock(&call.outputLock);
    call.output = static_cast<char*>(std::malloc(OutputCapacity));
    call.outputLength = 0;
    // False when the buffer can't be allocated. Keep then drops every piece, since it checks
    // output for null.
    return call.output != nullptr;
}

void CloseCallOutput(LibraryCall& call) {
    // Once output is null, Keep ignores prints and CallOutputText returns null.
    std::free(call.output);
    call.output = nullptr;
    call.outputLength = 0;
}

// Returns a new null-terminated copy that the caller must free. It returns null when the call has
// no buffer or the copy can't be allocated. The copy is made under the lock, so a print on another
// thread can't shift the bytes mid-copy.
char* CallOutputText(LibraryCall& call) {
    if (call.output == nullptr) return nullptr;
    AcquireSRWLockExclusive(&call.outputLock);
    auto* text = static_cast<char*>(std::malloc(call.outputLength + 1));
    if (text != nullptr) {
        std::memcpy(text, call.output, call.outputLength);
        text[call.outputLength] = '\0';
    }
    ReleaseSRWLockExclusive(&call.outputLock);
    return text;
}
