/*
 * Keeps the fuzz host's last resorts: an unhandled-exception filter that reports a crash, and a
 * watchdog thread that ends a phase overstaying its limit. Either one prints a line and terminates
 * the process with its own exit code. The host's thread publishes its job, phase and phase start
 * through atomics that both read. StartLastResorts must run first, to set the limit and start the
 * watchdog; WatchPhase and WatchIdle then mark each phase.
 */
#include "host_watchdog.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> WatchedJob{0};
std::atomic<const char*> WatchedPhase{nullptr};
std::atomic<ULONGLONG> PhaseStart{0};
// Written only in StartLastResorts, before the watchdog thread is created, and read by that thread
// afterward.
std::uint32_t LimitMs = 0;

void Say(const char* line, int length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

LONG WINAPI NoteCrash(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    char module[MAX_PATH] = "no module";
    HMODULE at = nullptr;
    // UNCHANGED_REFCOUNT keeps the lookup from pinning the module. When no module holds the
    // address, "no module" stays in the line.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(record.ExceptionAddress), &at))
        GetModuleFileNameA(at, module, sizeof module);
    char line[MAX_PATH + 200];
    const int length = wsprintfA(line, "CRASH job %lu: exception %08lX at %p in %s, thread %lu (phase %s)\r\n",
                                 static_cast<unsigned long>(WatchedJob.load()), record.ExceptionCode,
                                 record.ExceptionAddress, module, GetCurrentThreadId(),
                                 WatchedPhase.load() != nullptr ? WatchedPhase.load() : "idle");
    Say(line, length);
    TerminateProcess(GetCurrentProcess(), CrashExitCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI Watch(void*) {
    for (;;) {
        // Checked once a second, so a stuck phase is reported between LimitMs and about one second
        // later.
        Sleep(1000);
        const char* phase = WatchedPhase.load();
        // A null phase means idle, and idle never times out however long it lasts.
        if (phase == nullptr || GetTickCount64() - PhaseStart.load() < LimitMs) continue;
        char line[160];
        const int length = wsprintfA(line, "STUCK job %lu: the host's thread spent over %lu s in \"%s\"\r\n",
                                     static_cast<unsigned long>(WatchedJob.load()),
                                     static_cast<unsigned long>(LimitMs / 1000), phase);
        Say(line, length);
        TerminateProcess(GetCurrentProcess(), StuckExitCode);
    }
}

}  // namespace

bool StartLastResorts(std::uint32_t limitMs) {
    LimitMs = limitMs;
    SetUnhandledExceptionFilter(NoteCrash);
    // The watchdog only sleeps and formats one line, so a 64 KiB stack reservation is enough.
    HANDLE thread = CreateThread(nullptr, 64 * 1024, Watch, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    // Only the handle is closed; the thread keeps running for the life of the process and is never
    // joined.
    CloseHandle(thread);
    return true;
}

void WatchPhase(std::uint64_t job, const char* phase) {
    // Reinstalled on leaving idle, or when going idle through a null phase, so a filter a library
    // set during a job is replaced before the next job.
    if (phase == nullptr || WatchedPhase.load() == nullptr) SetUnhandledExceptionFilter(NoteCrash);
    WatchedJob.store(job);
    // The start is stored before the phase, so the watchdog cannot pair a fresh phase with the
    // previous phase's start time and fire too early.
    PhaseStart.store(GetTickCount64());
    WatchedPhase.store(phase);
}

void WatchIdle() { WatchedPhase.store(nullptr); }
