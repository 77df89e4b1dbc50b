// The test knobs of unarc.dll's stand-in (environment variables read at each
// call); its faults are in faults_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>

#include "standin_harness.h"

namespace {

// Each call adds one line to the log: its ten texts separated by tabs, "<null>" for an absent
// text, then the calling thread's id. Inside a text, a tab, "\", "<" and bytes above 0x7F become
// "\x" and two hex digits, while ">" stays as it is.
TEST_F(StandinTest, LogRecordsEveryCallsTextsAndThread) {
    const fs::path log = temp_.Path() / L"calls.log";
    KnobScope knob("UNARC_STANDIN_LOG", Utf8(log));
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});

    StartRecording();
    RunStandin(CallTexts{"l", "", "tab\there\\<x>", std::nullopt, "caf\xC3\xA9", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, "last"},
               StandinEntry());
    // Taken before Extract runs, because LastCallThread then reports the second call, which the
    // second line of the log uses.
    const DWORD firstThread = LastCallThread();
    ASSERT_EQ(Extract(archive), 0);

    // Traced from the texts above: "tab\there\<x>" becomes "tab\x09here\x5C\x3Cx>", "caf\xC3\xA9"
    // keeps "caf" and escapes its two bytes, the empty second text leaves two tabs side by side,
    // and a tab ends the tenth text before the thread id.
    const std::string first =
        "l\t\ttab\\x09here\\x5C\\x3Cx>\t<null>\tcaf\\xC3\\xA9\t<null>\t<null>\t<null>\t<null>\tlast\t" +
        std::to_string(firstThread) + "\n";
    // The paths here are plain ASCII but for their "\" separators.
    const auto escaped = [](const std::string& text) {
        std::string out;
        // Only the separators need escaping, so "C:\t\a" becomes "C:\x5Ct\x5Ca".
        for (const char c : text) out += c == '\\' ? std::string("\\x5C") : std::string(1, c);
        return out;
    };
    // The texts of the call Extract makes: "x", "-o+", the destination after "-dp", "--" and the
    // archive, then five absent texts.
    const std::string second = "x\t-o+\t" + escaped("-dp" + Utf8(Destination())) + "\t--\t" + escaped(Utf8(archive)) +
                               "\t<null>\t<null>\t<null>\t<null>\t<null>\t" +
                               std::to_string(LastCallThread()) + "\n";
    // Comparing the whole file checks that the log keeps one line per call, in call order, and
    // nothing else.
    EXPECT_EQ(ReadBytes(log), first + second);
}

TEST_F(StandinTest, HoldStopsJustBeforeTheChosenEvent) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}, {"b.txt", false, "b"}, {"c.txt", false, "c"}});
    const struct {
        const char* knob;
        bool extract;
        const char* event;
        std::size_t before;  // events of that name sent when held
        std::size_t after;   // and when the call has returned
    } cases[] = {{"x:filename:2", true, "filename", 1, 3},
                 {"l:total_files:1", false, "total_files", 0, 1},
                 {"x:write:3", true, "write", 2, 3}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.knob);
        // Each extraction case starts from an empty destination.
        RemoveTree(Destination());
        KnobScope knob("UNARC_STANDIN_HOLD", test.knob);
        HANDLE heldEvent = HoldEvent("UnarcStandinHeld");
        HANDLE release = HoldEvent("UnarcStandinRelease");

        StartRecording();
        // The call runs on its own thread so that this thread can watch it while it is held.
        DetachedCall& call = DetachedCall::Start(WithNullsAfter(test.extract ? ExtractTexts(archive) : ListTexts(archive)),
                                                 DetachedCall::Recording::Shared);
        // If the hold never comes, the checks made during the hold are skipped, but the release
        // below is still set before the handles are closed.
        const bool held = WaitForSingleObject(heldEvent, CallBoundMs) == WAIT_OBJECT_0;
        EXPECT_TRUE(held) << "never held";
        if (held) {
            EXPECT_EQ(CountNamed(Recorded(), test.event), test.before);
            // Held, not merely slowed: over three timer events the pass
            // sends nothing and the call does not return.
            const std::size_t workEvents = RecordedWithoutTimers().size();
            const std::size_t timers = CountNamed(Recorded(), "timer");
            EXPECT_TRUE(WaitUntil([&] { return CountNamed(Recorded(), "timer") >= timers + 3; }, CallBoundMs))
                << "the timer stopped during the hold";
            EXPECT_EQ(RecordedWithoutTimers().size(), workEvents) << "the pass went on while held";
            EXPECT_FALSE(call.Returned()) << "the call returned while held";
        }
        SetEvent(release);
        ASSERT_TRUE(call.WaitForReturn(CallBoundMs));
        EXPECT_EQ(call.Result(), 0);
        EXPECT_EQ(CountNamed(Recorded(), test.event), test.after);
        // A zero timeout only polls. Once the call has returned, the held event must be
        // unsignalled, so the next case's wait cannot pass on a stale signal.
        EXPECT_EQ(WaitForSingleObject(heldEvent, 0), WAIT_TIMEOUT) << "not reset for the next hold";
        CloseHandle(heldEvent);
        CloseHandle(release);
    }
}

// The listing sends three events, so a delay of 20 ms before each adds up to at least 60 ms, and
// the check allows 55.
TEST_F(StandinTest, DelayComesBeforeEachEvent) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}, {"b.txt", false, "b"}});
    KnobScope knob("UNARC_STANDIN_DELAY_MS", "20");
    StartRecording();
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(List(archive), 0);
    EXPECT_GE(GetTickCount64() - start, 3 * 20u - 5);  // three events, slack for the clock's grain
}

// Each bad value makes the listing return -1. The cases include a number that is not a number, a
// hold with no count, an unknown event, a count of 0, and a negative replay count.
TEST_F(StandinTest, MalformedKnobsFailTheCall) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"UNARC_STANDIN_DELAY_MS", "ten"}, {"UNARC_STANDIN_HOLD", "x:filename"},
                 {"UNARC_STANDIN_HOLD", "x:file:1"},  {"UNARC_STANDIN_HOLD", "x:filename:0"},
                 {"UNARC_STANDIN_HOLD", "x:timer:1"},  // the work thread sends no timer
                 {"UNARC_STANDIN_FAULT", "x:crash"},  {"UNARC_STANDIN_FAULT", "l:damage"},
                 {"UNARC_STANDIN_FAULT", "x:work-abort:1"}, {"UNARC_STANDIN_FAULT", "lost-quit"},
                 {"UNARC_STANDIN_HOLD", "l:quit:2"},  // a call posts one quit
                 {"UNARC_STANDIN_REPLAY", "-3"},      {"UNARC_STANDIN_QUIT", "maybe"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + "=" + test.value);
        KnobScope knob(test.name, test.value);
        StartRecording();
        EXPECT_EQ(List(archive), -1);
        // With no events at all, the knob is refused before the pass begins.
        EXPECT_EQ(RecordedWithoutTimers().size(), 0u);
    }
}

TEST_F(StandinTest, ReplayIgnoresTheArchivesContents) {
    const fs::path notAnArchive = temp_.Path() / L"plain.txt";
    WriteBytes(notAnArchive, "not an archive");
    const std::string path = Utf8(notAnArchive);
    const std::string out = "-dp" + Utf8(Destination());
    const struct {
        const char* label;
        const char* count;
        std::vector<std::string> texts;
        std::vector<AnswerRule> answers;
        std::int32_t result;
        std::vector<RecordedEvent> events;
    } cases[] = {
        {"listing", "4", {"l", "--", path}, {}, 0,
         {{"total_files", 4, 0, ""}, {"origsize", 0, 0, ""}, {"compsize", 0, 0, ""}}},
        {"extraction", "3", {"x", "-o+", out, "--", path}, {}, 0,
         {{"filename", 0, 0, "replay\\000001.txt"},
          {"filename", 0, 0, "replay\\000002.txt"},
          {"filename", 0, 0, "replay\\000003.txt"}}},
        {"stopped", "5", {"x", "-o+", out, "--", path}, {{"filename", 2, -1}}, -10,
         {{"filename", 0, 0, "replay\\000001.txt"}, {"filename", 0, 0, "replay\\000002.txt"}}},
        {"missing archive", "5", {"x", "-o+", out, "--", path + ".gone"}, {}, -1, {}},
    };
    // In "stopped", answering -1 to the second name ends the call with -10 after two names. The
    // archive must still exist, so the missing one returns -1 with no events.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        KnobScope knob("UNARC_STANDIN_REPLAY", test.count);
        StartRecording(test.answers);
        EXPECT_EQ(RunStandin(test.texts), test.result);
        EXPECT_EQ(RecordedWithoutTimers(), test.events);
        // Even a replayed extraction creates no destination folder.
        EXPECT_FALSE(fs::exists(Destination())) << "replay wrote to the destination";
    }
}

}  // namespace
