#include "watchdog.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace {

struct Watch {
    std::uint32_t Seconds;
    const std::atomic<std::uint32_t>* Received;
};

DWORD WINAPI WaitThenGiveUp(void* parameter) {
    const Watch watch = *static_cast<Watch*>(parameter);
    delete static_cast<Watch*>(parameter);
    Sleep(static_cast<DWORD>(std::min<std::uint64_t>(std::uint64_t{watch.Seconds} * 1000, INFINITE - 1)));
    std::fprintf(stderr, "plugin-host: gave up after %u s, %u statements received\n", watch.Seconds,
                 watch.Received->load());
    std::fflush(stderr);
    // No orderly exit: the plug-in's threads may be stuck anywhere.
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

}  // namespace

void StartWatchdog(std::uint32_t seconds, const std::atomic<std::uint32_t>& received) {
    HANDLE thread = CreateThread(nullptr, 0, WaitThenGiveUp, new Watch{seconds, &received}, 0, nullptr);
    if (thread == nullptr) {
        std::fprintf(stderr, "plugin-host: cannot start the timeout (error %lu)\n", GetLastError());
        return;
    }
    CloseHandle(thread);
}
