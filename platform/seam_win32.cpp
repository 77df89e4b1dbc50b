// The seam on Windows: each function is one or two Win32 calls.
#include <windows.h>


#include "platform/seam.h"

std::intptr_t PlatformSendMessage(std::uintptr_t window, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam) {
    return SendMessageA(reinterpret_cast<HWND>(window), message, wParam, lParam);
}

void PlatformShowInfoBox(const char* text) { MessageBoxA(nullptr, text, nullptr, MB_ICONINFORMATION); }

std::uint32_t PlatformShortPath(const char* path, char* buffer, std::uint32_t size) {
    return GetShortPathNameA(path, buffer, size);
}

std::uint32_t PlatformFileAttributes(const char* path) { return GetFileAttributesA(path); }

void* PlatformHoldModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&PlatformHoldModule), &module);
    return module;
}

void PlatformReleaseModule(void* module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

bool PlatformStartWorker(PlatformThreadProc proc, void* parameter) {
    HANDLE worker = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(proc),
                                 parameter, 0, nullptr);
    if (worker == nullptr) return false;
    CloseHandle(worker);
    return true;
}

void PlatformEndWorker(void* module) {
    // The last reference may be this one: the library unloads as the thread
    // ends, never under its feet.
    if (module != nullptr) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    ExitThread(0);
}

void PlatformPinExtractionLibrary() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "unarc.dll", &module);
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

// --- the job queue lock -------------------------------------------------------

namespace {
constinit SRWLOCK JobsLock = SRWLOCK_INIT;
constinit CONDITION_VARIABLE JobsChanged = CONDITION_VARIABLE_INIT;
}  // namespace

void PlatformLockJobs() { AcquireSRWLockExclusive(&JobsLock); }
void PlatformUnlockJobs() { ReleaseSRWLockExclusive(&JobsLock); }
void PlatformWaitJobs() { SleepConditionVariableSRW(&JobsChanged, &JobsLock, INFINITE, 0); }
void PlatformWakeJobs() { WakeAllConditionVariable(&JobsChanged); }
