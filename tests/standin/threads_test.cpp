// The threads of a FreeArcExtract call: a timer thread and a work thread,
// both created by the calling thread, whose events the callback sees on the
// calling thread alone; and the timer thread left behind in the library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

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
    // Each call is made on a thread of its own (RunStandin), never the test
    // program's main thread.
    const struct {
        const char* label;
        std::vector<std::string> texts;
        std::int32_t result;
    } cases[] = {
        {"listing", {"l", "--", archive}, 0},
        {"extraction", {"x", "-o+", out, "--", archive}, 0},
        {"a bad command", {"e", "--", archive}, -1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const std::size_t before = WatchedThreads().size();
        StartRecording();
        EXPECT_EQ(RunStandin(test.texts), test.result);
        const DWORD caller = LastCallThread();
        const std::size_t eventsAtReturn = Recorded().size();

        const std::vector<WatchedThread> threads = WatchedThreads();
        ASSERT_EQ(threads.size(), before + 2);
        const WatchedThread& timer = threads[before];
        const WatchedThread& work = threads[before + 1];
        EXPECT_EQ(timer.creator, caller);
        EXPECT_EQ(work.creator, caller);
        EXPECT_EQ(WaitForSingleObject(work.handle, CallBoundMs), WAIT_OBJECT_0) << "the work thread did not end";
        for (const DWORD thread : RecordedThreads()) ASSERT_EQ(thread, caller) << "a callback on another thread";
        // The timer thread is left parked in the library: over five of its
        // periods after the return it calls back no more, and it is still
        // there.
        Sleep(5 * 10 + 20);
        EXPECT_EQ(Recorded().size(), eventsAtReturn) << "a callback after the call returned";
        EXPECT_EQ(WaitForSingleObject(timer.handle, 0), WAIT_TIMEOUT) << "the timer thread ended";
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
        DetachedCall& call = DetachedCall::Start(
            WithNullsAfter(test.extract ? ExtractTexts(archive) : ListTexts(archive)), DetachedCall::Recording::Shared);
        if (std::string(test.knob) == "UNARC_STANDIN_HOLD") {
            EXPECT_EQ(WaitForSingleObject(held, CallBoundMs), WAIT_OBJECT_0) << "never held";
            EXPECT_TRUE(WaitUntil([] { return CountNamed(Recorded(), "timer") >= 3; }, CallBoundMs));
            EXPECT_TRUE(RecordedWithoutTimers().empty()) << "the work thread went on while held";
            SetEvent(release);
        }
        ASSERT_TRUE(call.WaitForReturn(CallBoundMs));
        EXPECT_EQ(call.Result(), 0);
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
        std::int32_t result = -10;
    } cases[] = {
        {false, "l:origsize:1", 3, {}, 0},      // the listing goes on whatever the answers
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
        DetachedCall& call = DetachedCall::Start(
            WithNullsAfter(test.extract ? ExtractTexts(archive) : ListTexts(archive)), DetachedCall::Recording::Shared);
        EXPECT_EQ(WaitForSingleObject(held, CallBoundMs), WAIT_OBJECT_0) << "never held";
        refuseTimers = true;
        // The timer thread takes a refusal in only once its hand-over has
        // ended, after the callback answered: a second refused timer shows
        // that the first was taken in before the work thread goes on.
        EXPECT_TRUE(WaitUntil([&] { return refused >= 2; }, CallBoundMs));
        SetEvent(release);
        ASSERT_TRUE(call.WaitForReturn(CallBoundMs));
        EXPECT_EQ(call.Result(), test.result);
        EXPECT_EQ(RecordedWithoutTimers().size(), test.workEventsSent) << "the held event's fate";
        if (test.extract) {
            EXPECT_EQ(TreeListing(Destination()), test.files);
        }
        StartRecording();
        CloseHandle(held);
        CloseHandle(release);
    }
}

// The work thread's quit goes as the real library's does, without the lock
// that guards the events, unless a test asks for it under the lock: a quit
// posted while a timer's hand-over is in flight (its thread holds the lock
// until the callback answers) goes at once, or waits for that answer. A lost
// quit waits too, so that it is stored between two hand-overs and the next
// timer overwrites it for certain.
TEST_F(StandinTest, TheQuitGoesWithoutTheLockUnlessLockedIsAsked) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});
    enum class Ending {
        Returns,
        // Almost always returns; now and then a timer overwrites the quit
        // before the calling thread reads it (the real race), and the call
        // serves timers for ever.
        MayServeTimersForEver,
        ServesTimersForEver,
    };
    const struct {
        const char* quit;
        const char* fault;
        bool endsDuringTheTimer;  // the work thread ends while the timer is answered
        Ending ending;
    } cases[] = {{"unlocked", "", true, Ending::MayServeTimersForEver},
                 {"locked", "", false, Ending::Returns},
                 {"unlocked", "l:lost-quit", false, Ending::ServesTimersForEver}};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.quit) + " " + test.fault);
        KnobScope quit("UNARC_STANDIN_QUIT", test.quit);
        KnobScope fault("UNARC_STANDIN_FAULT", test.fault);
        KnobScope hold("UNARC_STANDIN_HOLD", "l:quit:1");
        HANDLE held = HoldEvent("UnarcStandinHeld");
        HANDLE release = HoldEvent("UnarcStandinRelease");
        HANDLE inTimer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE letTimerGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> blockATimer{false};
        StartRecording({}, [&](const RecordedEvent& event, std::int32_t answer) {
            if (event.name == "timer" && blockATimer.exchange(false)) {
                SetEvent(inTimer);
                WaitForSingleObject(letTimerGo, CallBoundMs);
            }
            return answer;
        });
        DetachedCall& call = DetachedCall::Start(WithNullsAfter(ListTexts(archive)), DetachedCall::Recording::Shared);
        const std::vector<WatchedThread> threads = ThreadsCreatedBy(call.Thread());
        EXPECT_EQ(threads.size(), 2u);
        EXPECT_EQ(WaitForSingleObject(held, CallBoundMs), WAIT_OBJECT_0) << "never held before the quit";
        blockATimer = true;
        EXPECT_EQ(WaitForSingleObject(inTimer, CallBoundMs), WAIT_OBJECT_0) << "no timer came";
        SetEvent(release);
        if (threads.size() == 2) {
            const DWORD waited = WaitForSingleObject(threads[1].handle, test.endsDuringTheTimer ? CallBoundMs : 200);
            if (test.endsDuringTheTimer) {
                EXPECT_EQ(waited, WAIT_OBJECT_0) << "the quit waited for the lock";
            } else {
                EXPECT_EQ(waited, WAIT_TIMEOUT) << "the quit did not wait for the lock";
            }
        }
        SetEvent(letTimerGo);
        EXPECT_EQ(RecordedWithoutTimers().size(), 3u);
        const bool returned = test.ending != Ending::ServesTimersForEver &&
                              WaitUntil([&] { return call.Returned(); }, CallBoundMs);
        if (returned || test.ending == Ending::Returns) {
            ASSERT_TRUE(call.WaitForReturn(CallBoundMs));
            EXPECT_EQ(call.Result(), 0);
        } else {
            if (threads.size() == 2) {
                EXPECT_EQ(WaitForSingleObject(threads[1].handle, CallBoundMs), WAIT_OBJECT_0) << "the work thread lives";
            }
            const std::size_t timers = CountNamed(Recorded(), "timer");
            EXPECT_TRUE(WaitUntil([&] { return CountNamed(Recorded(), "timer") >= timers + 5; }, CallBoundMs))
                << "the timer stopped";
            EXPECT_FALSE(call.Returned()) << "the quit was read after all";
            call.Abandon();  // serving timers for ever
        }
        for (HANDLE handle : {held, release, inTimer, letTimerGo}) CloseHandle(handle);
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
                if (RunStandin(WithNullsAfter({"l", "--", path}), extract) == NoResult) {
                    std::fprintf(stderr, "the call did not return\n");
                    EndChildProcess(1);
                }
                // Loaded twice (by the fixture and just now): unloaded for
                // good within a few tries, or the child says it was not.
                for (int release = 0; release < 8 && FreeLibrary(library); ++release) {
                }
                if (GetModuleHandleW(L"unarc.dll") != nullptr) {
                    std::fprintf(stderr, "unarc.dll stays loaded\n");
                    EndChildProcess(1);
                }
                Sleep(200);
            }
            std::fprintf(stderr, "still running\n");
            EndChildProcess(0);
        },
        ::testing::ExitedWithCode(CrashExitCode), "exception C0000005 on the call's");
}

}  // namespace
