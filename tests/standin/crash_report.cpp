/*
 * Turns an unhandled exception into one stderr line for death tests. It names the faulting thread
 * by matching its id against the two threads WatchedThreads lists last and the creator of the
 * newer one, then ends the process.
 */
#include "crash_report.h"

#include <cstdio>

#include "standin_harness.h"
#include "thread_watch.h"

namespace {

// Which of the latest call's threads: the two it created last, or their
// creator.
const char* ThreadName(DWORD thread) {
    const std::vector<WatchedThread> threads = WatchedThreads();
    if (threads.size() >= 2) {
        // The second-to-last watched thread is taken as the call's timer and the last as its work
        // thread; the work thread's creator stands for the calling thread.
        const WatchedThread& timer = threads[threads.size() - 2];
        const WatchedThread& work = threads.back();
        if (thread == work.creator) return "the calling thread";
        if (thread == work.id) return "the call's work thread";
        if (thread == timer.id) return "the call's timer thread";
    }
    return "another thread";
}

}  // namespace

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
    const std::vector<RecordedEvent> events = Recorded();
    std::fprintf(stderr, "exception %08lX on %s; events seen: %u, %u of them the work thread's; the last: %s\n",
                 exception->ExceptionRecord->ExceptionCode, ThreadName(GetCurrentThreadId()),
                 static_cast<unsigned>(events.size()), static_cast<unsigned>(events.size() - CountNamed(events, "timer")),
                 events.empty() ? "none" : events.back().name.c_str());
    std::fflush(stderr);
    EndChildProcess(CrashExitCode);
}
