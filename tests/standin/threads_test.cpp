// The threads of a FreeArcExtract call: a timer thread and a work thread,
// both created by the calling thread, whose events the callback sees on the
// calling thread alone; and the timer thread left behind in the library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "crash_report.h"
#include "standin_harness.h"
#include "thread_watch.h"

namespace {

const std::vector<ArchiveItem> ThreeFiles = {{"one.bin", false, std::string(70000, '1')},
                                             {"two.bin", false, std::string(70000, '2')},
                                             {"three.txt", false, "three"}};

TEST_F(StandinTest, EachCallCreatesATimerThreadThenAWorkThread) {
    ASSERT_TRUE(WatchThreadsOf(GetModuleHandleW(L"unarc.dll")))
        << "unarc.dll imports no CreateThread from KERNEL32 by name";
    const std::string archive = Utf8(MakeArchive(ThreeFiles));
    const std::string out = "-dp" + Utf8(Destination());
    const struct {
        const char* label;
        std::vector<std::string> texts;
        bool fromAnotherThread;
        std::int32_t result;
    } cases[] = {
        {"listing", {"l", "--", archive}, false, 0},
        {"extraction", {"x", "-o+", out, "--", archive}, false, 0},
        {"extraction called from another thread", {"x", "-o+", out, "--", archive}, true, 0},
        {"a bad command", {"e", "--", archive}, false, -1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const std::size_t before = WatchedThreads().size();
        DWORD caller = 0;
        std::int32_t result = 1;
        const auto call = [&] {
            caller = GetCurrentThreadId();
            result = RunStandin(test.texts);
        };
        StartRecording();
        test.fromAnotherThread ? std::thread(call).join() : call();
        EXPECT_EQ(result, test.result);

        const std::vector<WatchedThread> threads = WatchedThreads();
        ASSERT_EQ(threads.size(), before + 2);
        const WatchedThread& timer = threads[before];
        const WatchedThread& work = threads[before + 1];
        EXPECT_EQ(timer.creator, caller);
        EXPECT_EQ(work.creator, caller);
        EXPECT_EQ(WaitForSingleObject(work.handle, 5000), WAIT_OBJECT_0) << "the work thread did not end";
        EXPECT_EQ(WaitForSingleObject(timer.handle, 100), WAIT_TIMEOUT) << "the timer thread ended";
        for (const DWORD thread : RecordedThreads()) ASSERT_EQ(thread, caller) << "a callback on another thread";
    }
}

TEST_F(StandinTest, TimerEventsComeWhileTheWorkThreadWaits) {
    const fs::path archive = MakeArchive(ThreeFiles);
    const struct {
        bool extract;
        const char* knob;
        const char* value;
    } cases[] = {{false, "UNARC_STANDIN_HOLD", "l:total_files:1"},
                 {true, "UNARC_STANDIN_HOLD", "x:filename:1"},
                 {false, "UNARC_STANDIN_DELAY_MS", "60"},
                 {true, "UNARC_STANDIN_DELAY_MS", "60"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.knob) + "=" + test.value);
        RemoveTree(Destination());
        KnobScope knob(test.knob, test.value);
        HANDLE held = HoldEvent("UnarcStandinHeld");
        HANDLE release = HoldEvent("UnarcStandinRelease");
        StartRecording();
        std::future<std::int32_t> call = std::async(std::launch::async, [&] {
            return test.extract ? Extract(archive) : List(archive);
        });
        if (std::string(test.knob) == "UNARC_STANDIN_HOLD") {
            ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0) << "never held";
            EXPECT_TRUE(WaitUntil([] { return CountNamed(Recorded(), "timer") >= 3; }, 10000));
            EXPECT_TRUE(RecordedWithoutTimers().empty()) << "the work thread went on while held";
            SetEvent(release);
        }
        EXPECT_EQ(call.get(), 0);
        const std::vector<RecordedEvent> events = Recorded();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().name, "timer") << "no timer before the work thread's first event";
        EXPECT_GE(CountNamed(events, "timer"), 3u);
        for (const RecordedEvent& event : events) {
            if (event.name == "timer") {
                ASSERT_EQ(event, (RecordedEvent{"timer", 0, 0, ""}));
            }
        }
        CloseHandle(held);
        CloseHandle(release);
    }
}

TEST_F(StandinTest, ANegativeAnswerToATimerEndsThePassAtTheWorkThreadsNextEvent) {
    const fs::path archive = MakeArchive(ThreeFiles);
    const struct {
        bool extract;
        const char* hold;             // where the work thread waits for a timer's answer
        std::size_t workEventsSent;   // before the stop
        std::vector<std::string> files;
    } cases[] = {
        {false, "l:origsize:1", 1, {}},
        {true, "x:filename:1", 0, {}},          // one.bin was open: deleted
        {true, "x:filename:2", 5, {"one.bin"}}, // two.bin was open: deleted
        {true, "x:read:2", 3, {}},              // in one.bin's data: deleted
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.hold);
        RemoveTree(Destination());
        KnobScope knob("UNARC_STANDIN_HOLD", test.hold);
        HANDLE held = HoldEvent("UnarcStandinHeld");
        HANDLE release = HoldEvent("UnarcStandinRelease");
        std::atomic<bool> refuseTimers{false};
        std::atomic<int> refused{0};
        StartRecording({}, [&](const RecordedEvent& event, std::int32_t answer) {
            if (event.name != "timer" || !refuseTimers) return answer;
            ++refused;
            return -1;
        });
        std::future<std::int32_t> call = std::async(std::launch::async, [&] {
            return test.extract ? Extract(archive) : List(archive);
        });
        ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0) << "never held";
        refuseTimers = true;
        EXPECT_TRUE(WaitUntil([&] { return refused > 0; }, 10000));
        SetEvent(release);
        EXPECT_EQ(call.get(), -10);
        EXPECT_EQ(RecordedWithoutTimers().size(), test.workEventsSent) << "the held event went out";
        if (test.extract) {
            EXPECT_EQ(TreeListing(Destination()), test.files);
        }
        StartRecording();
        CloseHandle(held);
        CloseHandle(release);
    }
}

TEST_F(StandinTest, UnloadingRightAfterACallCrashesTheProcess) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(ReportCrash);
            const std::string path = Utf8(archive);
            // The call's timer thread is asleep between two ticks in the
            // library's code, and its work thread may still be on its way
            // out after its "quit". In the rare case that the timer ticked
            // just before the unloading, it waits for good instead, out of
            // harm's way: try again.
            for (int attempt = 0; attempt < 5; ++attempt) {
                HMODULE library = LoadLibraryW((ProgramFolder() / L"unarc.dll").c_str());
                WatchThreadsOf(library);  // loaded afresh after the first attempt
                auto extract = reinterpret_cast<FreeArcExtractFunction>(
                    reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract")));
                extract(RecordingCallback, "l", "--", path.c_str(), nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr);
                while (FreeLibrary(library)) {
                }
                Sleep(200);
            }
            std::fprintf(stderr, "still running\n");
            EndChildProcess(0);
        },
        ::testing::ExitedWithCode(CrashExitCode), "exception C0000005 on the call's");
}

}  // namespace
