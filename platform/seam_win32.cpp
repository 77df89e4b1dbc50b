// The seam on Windows: each function is one or two Win32 calls.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/seam.h"


std::intptr_t PlatformSendMessage(std::uintptr_t window, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam) {
    return SendMessageA(reinterpret_cast<HWND>(window), message, wParam, lParam);
}

void PlatformShowInfoBox(const char* text) { MessageBoxA(nullptr, text, nullptr, MB_ICONINFORMATION); }

// --- paths ----------------------------------------------------------------------

namespace {

// A new UTF-16 copy of text in the given code page; null on failure.
wchar_t* Widen(UINT codePage, const char* text) {
    const int units = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(std::malloc(static_cast<std::size_t>(units) * sizeof(wchar_t)));
    if (wide != nullptr && MultiByteToWideChar(codePage, 0, text, -1, wide, units) != units) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}

// A new UTF-8 copy of a UTF-16 text; null on failure.
char* Utf8Of(const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return nullptr;
    auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (text != nullptr && WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, bytes, nullptr, nullptr) != bytes) {
        std::free(text);
        return nullptr;
    }
    return text;
}

constexpr DWORD ShortPathBufferSize = MAX_PATH + 1;

// A UTF-8 path as the wide file calls take it: past MAX_PATH, an absolute
// path needs the "\\?\" form.
wchar_t* FileCallPath(const char* utf8Path) {
    wchar_t* wide = Widen(CP_UTF8, utf8Path);
    if (wide == nullptr || wcslen(wide) < MAX_PATH) return wide;
    const bool unc = wide[0] == L'\\' && wide[1] == L'\\';
    const bool drive = wide[0] != L'\0' && wide[1] == L':' && wide[2] == L'\\';
    if (!unc && !drive) return wide;
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t* rest = unc ? wide + 1 : wide;  // "\\server" keeps one "\"
    const std::size_t length = wcslen(prefix) + wcslen(rest) + 1;
    auto* prefixed = static_cast<wchar_t*>(std::malloc(length * sizeof(wchar_t)));
    if (prefixed != nullptr) {
        wcscpy(prefixed, prefix);
        wcscat(prefixed, rest);
    }
    std::free(wide);
    return prefixed;
}

}  // namespace

char* PlatformLibraryPath(const char* ansiPath) {
    if (ansiPath == nullptr || ansiPath[0] == '\0') return nullptr;
    wchar_t* given = Widen(CP_ACP, ansiPath);
    if (given == nullptr) return nullptr;
    wchar_t* full = nullptr;
    if (const DWORD size = GetFullPathNameW(given, 0, nullptr, nullptr); size != 0) {
        full = static_cast<wchar_t*>(std::malloc(size * sizeof(wchar_t)));
        if (full != nullptr && GetFullPathNameW(given, size, full, nullptr) == 0) {
            std::free(full);
            full = nullptr;
        }
    }
    const wchar_t* absolute = full != nullptr ? full : given;
    wchar_t shortForm[ShortPathBufferSize];
    const DWORD shortLength = GetShortPathNameW(absolute, shortForm, ShortPathBufferSize);
    char* path = Utf8Of(shortLength != 0 && shortLength < ShortPathBufferSize ? shortForm : absolute);
    std::free(full);
    std::free(given);
    return path;
}

std::uint32_t PlatformFileAttributes(const char* utf8Path) {
    wchar_t* path = FileCallPath(utf8Path);
    const DWORD attributes = path != nullptr ? GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
    std::free(path);
    return attributes;
}

void* PlatformLockArchive(const char* utf8Path) {
    wchar_t* path = FileCallPath(utf8Path);
    HANDLE file = path != nullptr ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                  : INVALID_HANDLE_VALUE;
    std::free(path);
    return file != INVALID_HANDLE_VALUE ? file : nullptr;
}

void PlatformUnlockArchive(void* lock) {
    if (lock != nullptr) CloseHandle(lock);
}

// --- code pages -------------------------------------------------------------------

std::size_t PlatformOemToWide(const char* text, std::size_t length, char16_t* out) {
    if (length == 0) return 0;
    const int units = MultiByteToWideChar(CP_OEMCP, 0, text, static_cast<int>(length),
                                          reinterpret_cast<wchar_t*>(out), static_cast<int>(length));
    return units > 0 ? static_cast<std::size_t>(units) : 0;
}

std::size_t PlatformWideToAnsi(const char16_t* text, std::size_t length, char* out,
                               std::size_t capacity) {
    if (length == 0) return 0;
    // No best fit: a character the code page lacks becomes "?", never a
    // look-alike (a backslash for a full-width one). A UTF-8 code page takes
    // no flags, and lacks nothing.
    const DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int bytes = WideCharToMultiByte(CP_ACP, flags, reinterpret_cast<const wchar_t*>(text),
                                          static_cast<int>(length), out, static_cast<int>(capacity),
                                          nullptr, nullptr);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

std::size_t PlatformAnsiPrefix(const char* text, std::size_t length, std::size_t most) {
    if (length <= most) return length;
    if (GetACP() == CP_UTF8) {
        std::size_t at = most;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        return at;
    }
    // A double-byte code page: a lead byte and the one after it go together.
    std::size_t at = 0;
    while (at < most) {
        const std::size_t step = IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[at])) ? 2 : 1;
        if (at + step > most) break;
        at += step;
    }
    return at;
}

void* PlatformHoldModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&PlatformHoldModule), &module);
    return module;
}

void PlatformReleaseModule(void* module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

std::uint32_t PlatformStartWorker(PlatformThreadProc proc, void* parameter) {
    HANDLE worker = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(proc),
                                 parameter, 0, nullptr);
    if (worker == nullptr) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    CloseHandle(worker);
    return 0;
}

void PlatformEndWorker(void* module) {
    // The last reference may be this one: the library unloads as the thread
    // ends, never under its feet.
    if (module != nullptr) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    ExitThread(0);
}

char* PlatformDescribeError(std::uint32_t error) {
    char* system = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<LPSTR>(&system), 0, nullptr);
    std::size_t kept = length;
    while (kept != 0 && (system[kept - 1] == '\r' || system[kept - 1] == '\n' || system[kept - 1] == ' ' ||
                         system[kept - 1] == '.'))
        --kept;
    if (kept > 200) kept = 200;  // the system's words, not a page of them
    char number[32];
    wsprintfA(number, "error %lu", static_cast<unsigned long>(error));
    auto* text = static_cast<char*>(std::malloc(kept + std::strlen(number) + 4));
    if (text != nullptr) {
        if (kept != 0) {
            std::memcpy(text, system, kept);
            text[kept] = '\0';
            std::strcat(text, " (");
            std::strcat(text, number);
            std::strcat(text, ")");
        } else {
            std::strcpy(text, number);
        }
    }
    if (system != nullptr) LocalFree(system);
    return text;
}

// --- structured exceptions --------------------------------------------------

#if defined(_MSC_VER)

bool PlatformRunGuarded(void (*body)(void* context), void* context) {
    __try {
        body(context);
        return true;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return false;
    }
}

#else

// GCC has no __try on 32-bit Windows, so the guard registers a frame-based
// handler of its own on the thread's exception chain (fs:[0]). When an
// exception reaches it, the handler unwinds the frames inside the guarded
// call and jumps back into PlatformRunGuarded.

namespace {

struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD record;  // must come first: the chain points here
    void* resume[5];                       // __builtin_setjmp buffer
};

NT_TIB* ThreadInformation() {
    NT_TIB* tib;
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD* exception, void* establisher,
                                           CONTEXT*, void*) {
    if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    auto* frame = static_cast<GuardFrame*>(establisher);
    RtlUnwind(&frame->record, nullptr, exception, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

}  // namespace

__attribute__((noinline)) bool PlatformRunGuarded(void (*body)(void* context), void* context) {
    GuardFrame frame{};
    frame.record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(GuardHandler);
    frame.record.Next = ThreadInformation()->ExceptionList;

    if (__builtin_setjmp(frame.resume) != 0) {
        // Back from the handler: the frames above ours are gone.
        ThreadInformation()->ExceptionList = frame.record.Next;
        return false;
    }
    ThreadInformation()->ExceptionList = &frame.record;
    bool completed = true;
#if defined(__cpp_exceptions)
    try {
        body(context);
    } catch (...) {
        completed = false;
    }
#else
    body(context);
#endif
    ThreadInformation()->ExceptionList = frame.record.Next;
    return completed;
}

#endif

// --- texts for any thread ----------------------------------------------------
//
// Each thread that asks gets a buffer of its own, found through a
// thread-local index of this copy's. Buffers are never freed while the
// plug-in is loaded: a thread that ends gives its buffer back to a spare
// list, where the next thread takes it, so there are never more than the
// threads that asked at one time. All are freed when the plug-in unloads.

namespace {

struct ThreadBuffer {
    ThreadBuffer* nextOfAll;
    ThreadBuffer* nextSpare;
    std::size_t capacity;
    char* text;
};

constinit SRWLOCK BuffersLock = SRWLOCK_INIT;
constinit ThreadBuffer* AllBuffers = nullptr;
constinit ThreadBuffer* SpareBuffers = nullptr;
constinit DWORD BufferIndex = TLS_OUT_OF_INDEXES;

}  // namespace

char* PlatformThreadBuffer(std::size_t size) {
    AcquireSRWLockExclusive(&BuffersLock);
    if (BufferIndex == TLS_OUT_OF_INDEXES) BufferIndex = TlsAlloc();
    const DWORD index = BufferIndex;
    ReleaseSRWLockExclusive(&BuffersLock);
    if (index == TLS_OUT_OF_INDEXES) return nullptr;

    auto* buffer = static_cast<ThreadBuffer*>(TlsGetValue(index));
    if (buffer == nullptr) {
        AcquireSRWLockExclusive(&BuffersLock);
        buffer = SpareBuffers;
        if (buffer != nullptr) {
            SpareBuffers = buffer->nextSpare;
        } else if ((buffer = static_cast<ThreadBuffer*>(std::calloc(1, sizeof(ThreadBuffer)))) != nullptr) {
            buffer->nextOfAll = AllBuffers;
            AllBuffers = buffer;
        }
        ReleaseSRWLockExclusive(&BuffersLock);
        if (buffer == nullptr) return nullptr;
        TlsSetValue(index, buffer);
    }
    if (buffer->capacity < size) {
        // Only its own thread ever touches a buffer it holds.
        char* grown = static_cast<char*>(std::realloc(buffer->text, size));
        if (grown == nullptr) return nullptr;
        buffer->text = grown;
        buffer->capacity = size;
    }
    return buffer->text;
}

void PlatformThreadEnding() {
    AcquireSRWLockExclusive(&BuffersLock);
    if (BufferIndex != TLS_OUT_OF_INDEXES) {
        if (auto* buffer = static_cast<ThreadBuffer*>(TlsGetValue(BufferIndex))) {
            TlsSetValue(BufferIndex, nullptr);
            buffer->nextSpare = SpareBuffers;
            SpareBuffers = buffer;
        }
    }
    ReleaseSRWLockExclusive(&BuffersLock);
}

void PlatformReleaseThreadBuffers() {
    AcquireSRWLockExclusive(&BuffersLock);
    while (AllBuffers != nullptr) {
        ThreadBuffer* buffer = AllBuffers;
        AllBuffers = buffer->nextOfAll;
        std::free(buffer->text);
        std::free(buffer);
    }
    SpareBuffers = nullptr;
    if (BufferIndex != TLS_OUT_OF_INDEXES) TlsFree(BufferIndex);
    BufferIndex = TLS_OUT_OF_INDEXES;
    ReleaseSRWLockExclusive(&BuffersLock);
}

// --- the job queue lock -------------------------------------------------------

namespace {
constinit SRWLOCK JobsLock = SRWLOCK_INIT;
}  // namespace

void PlatformLockJobs() { AcquireSRWLockExclusive(&JobsLock); }
void PlatformUnlockJobs() { ReleaseSRWLockExclusive(&JobsLock); }
