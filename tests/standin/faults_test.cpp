// The faults of the UNARC_STANDIN_FAULT knob: where each strikes, what it
// does to a process that does not contain it, and what a caller sees that
// contains it by ending the faulting thread, as the plug-in does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "crash_report.h"
#include "standin_harness.h"
#include "thread_watch.h"

namespace {

// Replayed events need no archive, only an existing file: this program.
// Nothing is left open, so a faulting call leaves no file in use.
std::vector<std::string> ReplayCommand(char pass, const fs::path& destination) {
    const std::string file = Utf8(ProgramFolder() / L"unarc_standin_tests.exe");
    if (pass == 'l') return {"l", "--", file};
    return {"x", "-o+", "-dp" + Utf8(destination), "--", file};
}

// In a child process: one pass with the fault knob set (and the work
// thread's delay before each event, "" for none), a crash reported by
// ReportCrash; "returned" and exit code 0 if the pass came back.
void RunFaultyPass(const char* knob, char pass, const fs::path& destination, const char* delayMs = "") {
    SetEnvironmentVariableA("UNARC_STANDIN_FAULT", knob);
    SetEnvironmentVariableA("UNARC_STANDIN_DELAY_MS", delayMs);
    SetEnvironmentVariableA("UNARC_STANDIN_REPLAY", "2");
    SetUnhandledExceptionFilter(ReportCrash);
    StartRecording();
    const bool returned = RunStandin(ReplayCommand(pass, destination)) != NoResult;
    std::fprintf(stderr, returned ? "returned\n" : "did not return\n");
    EndChildProcess(returned ? 0 : 1);
}

// Ends a thread that writes through a null pointer, as the plug-in's guard
// does, while it is in scope.
class NullWritesEndTheirThread {
public:
    NullWritesEndTheirThread() : handler_(AddVectoredExceptionHandler(1, Contain)) {}
    ~NullWritesEndTheirThread() { RemoveVectoredExceptionHandler(handler_); }
    NullWritesEndTheirThread(const NullWritesEndTheirThread&) = delete;
    NullWritesEndTheirThread& operator=(const NullWritesEndTheirThread&) = delete;

    static inline std::atomic<int> ended{0};

private:
    static LONG CALLBACK Contain(EXCEPTION_POINTERS* exception) {
        const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
        if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2 &&
            record.ExceptionInformation[0] == 1 && record.ExceptionInformation[1] == 0) {
            ++ended;
            ExitThread(0);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    void* handler_;
};

// The timer thread starts first and ticks every 10 ms: on a busy machine a
// timer event or two may come before the pass's first, as they may in the
// real library, and with the work thread slowed by 30 ms before each event
// they always do. The fault waits for the pass's own first event: when it
// strikes, that event is the one just answered, the only one of the work
// thread's, whatever timer events came before it.
TEST_F(StandinTest, CallingThreadFaultsStrikeRightAfterThePassesFirstAnswer) {
    const struct {
        const char* knob;
        char pass;
        const char* exception;
        const char* firstEvent;  // the pass's first
    } cases[] = {{"l:access-violation", 'l', "C0000005", "total_files"},
                 {"x:access-violation", 'x', "C0000005", "filename"},
                 {"x:raise", 'x', "E06D7363", "filename"},
                 {"l:raise", 'l', "E06D7363", "total_files"}};
    for (const auto& test : cases) {
        const std::string report = std::string("exception ") + test.exception +
                                   " on the calling thread; events seen: \\d+, 1 of them the work thread's; "
                                   "the last: " + test.firstEvent;
        for (const char* delayMs : {"", "30"}) {
            SCOPED_TRACE(std::string(test.knob) + ", delay " + delayMs);
            EXPECT_EXIT(RunFaultyPass(test.knob, test.pass, Destination(), delayMs),
                        ::testing::ExitedWithCode(CrashExitCode), report);
        }
    }
    // A fault for the other pass leaves this one alone.
    KnobScope knob("UNARC_STANDIN_FAULT", "x:access-violation");
    StartRecording();
    EXPECT_EQ(List(MakeArchive({{"a.txt", false, "a"}})), 0);
}

TEST_F(StandinTest, UncontainedWorkThreadFaultsEndTheProcess) {
    const struct {
        const char* knob;
        char pass;
        int exitCode;
        const char* report;
    } cases[] = {
        {"x:work-access-violation", 'x', CrashExitCode,
         "exception C0000005 on the call's work thread; events seen: \\d+, 1 of them the work thread's"},
        {"l:work-access-violation", 'l', CrashExitCode,
         "exception C0000005 on the call's work thread; events seen: \\d+, 1 of them the work thread's"},
        {"x:helper-access-violation", 'x', CrashExitCode,
         "exception C0000005 on another thread; events seen: \\d+, 1 of them the work thread's"},
        {"x:work-abort", 'x', 3, ""},  // msvcrt's abort ends the process with 3
        {"l:work-abort", 'l', 3, ""},
        {"x:work-exit", 'x', 3, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.knob);
        EXPECT_EXIT(
            {
                RemoveScratchFolderNow();  // abort and exit leave no chance later
                RunFaultyPass(test.knob, test.pass, Destination());
            },
            ::testing::ExitedWithCode(test.exitCode), test.report);
    }
}

TEST_F(StandinTest, AContainedWorkThreadFaultLeavesTheCallServingTimersForEver) {
    NullWritesEndTheirThread guard;
    for (const char pass : {'l', 'x'}) {
        SCOPED_TRACE(pass);
        const int endedBefore = NullWritesEndTheirThread::ended;
        KnobScope fault("UNARC_STANDIN_FAULT", std::string(1, pass) + ":work-access-violation");
        KnobScope replay("UNARC_STANDIN_REPLAY", "3");
        DetachedCall& call = DetachedCall::Start(ReplayCommand(pass, Destination()));
        const std::vector<WatchedThread> threads = ThreadsCreatedBy(call.Thread());
        ASSERT_EQ(threads.size(), 2u);
        ASSERT_EQ(WaitForSingleObject(threads[1].handle, CallBoundMs), WAIT_OBJECT_0) << "the work thread lives";
        EXPECT_EQ(NullWritesEndTheirThread::ended, endedBefore + 1);

        // Its work thread gone, the call goes on serving the timer on its
        // own thread: the calling thread is still inside the call, since it
        // alone answers events.
        const std::size_t seen = call.Events().size();
        EXPECT_TRUE(call.WaitForEvents(seen + 5, CallBoundMs)) << "the timer stopped";
        const std::vector<DWORD> servedOn = call.EventThreads();
        ASSERT_GE(servedOn.size(), seen + 5);
        for (std::size_t i = seen; i < servedOn.size(); ++i)
            ASSERT_EQ(servedOn[i], call.Thread()) << "event " << i << " came on another thread";
        std::vector<RecordedEvent> events = call.Events();
        std::erase_if(events, [](const RecordedEvent& event) { return event.name == "timer"; });
        ASSERT_EQ(events.size(), 1u) << "work events after the fault";
        EXPECT_EQ(events[0].name, pass == 'l' ? "total_files" : "filename");
        // The call's thread is left blocked in the library for good.
    }
}

TEST_F(StandinTest, AContainedHelperFaultLetsThePassGoOn) {
    NullWritesEndTheirThread guard;
    for (const char pass : {'l', 'x'}) {
        SCOPED_TRACE(pass);
        const int endedBefore = NullWritesEndTheirThread::ended;
        const std::size_t threadsBefore = WatchedThreads().size();
        KnobScope fault("UNARC_STANDIN_FAULT", std::string(1, pass) + ":helper-access-violation");
        KnobScope replay("UNARC_STANDIN_REPLAY", "3");
        StartRecording();
        EXPECT_EQ(RunStandin(ReplayCommand(pass, Destination())), 0);
        EXPECT_EQ(RecordedWithoutTimers().size(), 3u);
        EXPECT_EQ(NullWritesEndTheirThread::ended, endedBefore + 1);
        // The helper comes from msvcrt's _beginthreadex, not through the
        // library's own CreateThread import.
        EXPECT_EQ(WatchedThreads().size(), threadsBefore + 2);
    }
}

TEST_F(StandinTest, ALostQuitLeavesTheCallServingTimersForEver) {
    const std::vector<ArchiveItem> items = {{"dir", true, ""}, {"dir\\a.txt", false, "alpha"},
                                            {"b.bin", false, std::string(100000, 'b')}};
    const fs::path archive = MakeArchive(items);
    const struct {
        char pass;
        std::vector<std::string> texts;
        std::size_t workEvents;
        std::vector<std::string> files;
    } cases[] = {
        {'l', {"l", "--", Utf8(archive)}, 3, {}},
        // Three names, two pieces read, three writes: a.txt and b.bin's start share the first piece.
        {'x', {"x", "-o+", "-dp" + Utf8(Destination()), "--", Utf8(archive)}, 3 + 2 + 3,
         {"b.bin", "dir/", "dir/a.txt"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.pass);
        KnobScope fault("UNARC_STANDIN_FAULT", std::string(1, test.pass) + ":lost-quit");
        DetachedCall& call = DetachedCall::Start(test.texts);
        const std::vector<WatchedThread> threads = ThreadsCreatedBy(call.Thread());
        ASSERT_EQ(threads.size(), 2u);
        ASSERT_EQ(WaitForSingleObject(threads[1].handle, CallBoundMs), WAIT_OBJECT_0) << "the work thread lives";

        const std::size_t seen = call.Events().size();
        EXPECT_TRUE(call.WaitForEvents(seen + 5, CallBoundMs)) << "the timer stopped";
        EXPECT_FALSE(call.Returned()) << "the quit was not lost";
        std::vector<RecordedEvent> events = call.Events();
        std::erase_if(events, [](const RecordedEvent& event) { return event.name == "timer"; });
        EXPECT_EQ(events.size(), test.workEvents) << "the pass did not run to its end";
        EXPECT_EQ(TreeListing(Destination()), test.files);
        // The call's thread is left blocked in the library for good.
    }
}

}  // namespace
