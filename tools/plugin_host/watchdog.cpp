/*
 * Runs one background thread that waits on the Done event for the timeout. State is shared through
 * globals. StartWatchdog records the limit and the thread to wake, WatchJob switches from cutting
 * the process off to asking the job to stop, TimeIsUp reports expiry, and StopWatchdog signals
 * Done. StartWatchdog must run on the main thread before the others are called.
 */
#include "watchdog.h"

#include <algorithm>
#include <atomic>

#include "host_output.h"
#include "system_message.h"

namespace {

constexpr UINT TimedOutExitCode = 5;

std::atomic<bool> JobPhase{false};
std::atomic<bool> TimedOut{false};
HANDLE Done = nullptr;     // set when the job is over
DWORD MainThread = 0;
std::uint32_t Seconds = 0;

DWORD Milliseconds(std::uint64_t seconds) {
    // The wait is capped just under INFINITE, so a very long timeout never turns into an endless
    // wait. For example, 3600 seconds gives 3,600,000 ms.
    return static_cast<DWORD>(std::min<std::uint64_t>(seconds * 1000, INFINITE - 1));
}

DWORD WINAPI Watch(void*) {
    if (WaitForSingleObject(Done, Milliseconds(Seconds)) == WAIT_OBJECT_0) return 0;
    if (!JobPhase.load()) {
        Note("gave up after %u s: the information box is still open", Seconds);
        TerminateProcess(GetCurrentProcess(), TimedOutExitCode);
    }
    // TimedOut is stored before the message is posted, so the woken main thread already sees it
    // set.
    TimedOut.store(true);
    PostThreadMessageA(MainThread, WM_NULL, 0, 0);  // wakes the main thread's wait
    if (WaitForSingleObject(Done, Milliseconds(GraceSeconds)) == WAIT_OBJECT_0) return 0;
    Note("gave up: the job did not end within %u s of Exit", GraceSeconds);
    // No orderly exit: the plug-in's threads may be stuck anywhere.
    TerminateProcess(GetCurrentProcess(), TimedOutExitCode);
    return 0;
}

}  // namespace

void StartWatchdog(std::uint32_t seconds) {
    Seconds = seconds;
    MainThread = GetCurrentThreadId();
    Done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = Done != nullptr ? CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        Note("cannot start the timeout: %s", SystemMessage(GetLastError()).c_str());
        return;
    }
    // Only the handle is closed here. The thread keeps running until Done is set or it ends the
    // process.
    CloseHandle(thread);
}

void WatchJob() { JobPhase.store(true); }

bool TimeIsUp() { return TimedOut.load(); }

void StopWatchdog() {
    if (Done != nullptr) SetEvent(Done);
}
