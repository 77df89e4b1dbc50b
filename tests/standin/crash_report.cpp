#include "crash_report.h"

#include <cstdio>

#include "standin_harness.h"
#include "thread_watch.h"

namespace {

// The latest call's threads: the two it created last, and their creator.
const char* ThreadName(DWORD thread) {
    const std::vector<WatchedThread> threads = WatchedThreads();
    if (threads.size() >= 2) {
        const WatchedThread& timer = threads[threads.size() - 2];
        const WatchedThread& work = threads.back();
        if (thread == work.creator) return "calling";
        if (thread == work.id) return "work";
        if (thread == timer.id) return "timer";
    }
    return "other";
}

}  // namespace

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
    std::fprintf(stderr, "exception %08lX on the %s thread; events seen: %u, %u of them the work thread's\n",
                 exception->ExceptionRecord->ExceptionCode, ThreadName(GetCurrentThreadId()),
                 static_cast<unsigned>(Recorded().size()), static_cast<unsigned>(RecordedWithoutTimers().size()));
    std::fflush(stderr);
    EndChildProcess(CrashExitCode);
}
