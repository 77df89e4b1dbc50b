// The test knobs of unarc.dll's stand-in (environment variables read at each
// call), and the resident thread that makes unloading it fatal.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "standin_harness.h"

namespace {

constexpr int CrashExitCode = 86;

// In a death test's child: reports the exception that ended the process
// and how many events had come by then.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
    std::fprintf(stderr, "exception %08lX after %u events\n",
                 exception->ExceptionRecord->ExceptionCode, static_cast<unsigned>(Recorded().size()));
    std::fflush(stderr);
    EndChildProcess(CrashExitCode);
}

HANDLE NamedEvent(const char* prefix) {
    const std::string name = std::string(prefix) + "." + std::to_string(GetCurrentProcessId());
    return CreateEventA(nullptr, TRUE, FALSE, name.c_str());
}

std::size_t CountNamed(const std::vector<RecordedEvent>& events, const std::string& name) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const RecordedEvent& event) { return event.name == name; }));
}

TEST_F(StandinTest, LogRecordsEveryCallsTextsAndThread) {
    const fs::path log = temp_.Path() / L"calls.log";
    KnobScope knob("UNARC_STANDIN_LOG", Utf8(log));
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});

    DWORD otherThread = 0;
    std::thread([&] {
        otherThread = GetCurrentThreadId();
        StandinEntry()(RecordingCallback, "l", "", "tab\there\\<x>", nullptr, "caf\xC3\xA9", nullptr,
                       nullptr, nullptr, nullptr, "last");
    }).join();
    StartRecording();
    ASSERT_EQ(Extract(archive), 0);

    const std::string first =
        "l\t\ttab\\x09here\\x5C\\x3Cx>\t<null>\tcaf\\xC3\\xA9\t<null>\t<null>\t<null>\t<null>\tlast\t" +
        std::to_string(otherThread) + "\n";
    // The paths here are plain ASCII but for their "\" separators.
    const auto escaped = [](const std::string& text) {
        std::string out;
        for (const char c : text) out += c == '\\' ? std::string("\\x5C") : std::string(1, c);
        return out;
    };
    const std::string second = "x\t-o+\t" + escaped("-dp" + Utf8(Destination())) + "\t--\t" + escaped(Utf8(archive)) +
                               "\t<null>\t<null>\t<null>\t<null>\t<null>\t" +
                               std::to_string(GetCurrentThreadId()) + "\n";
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
        fs::remove_all(Destination());
        KnobScope knob("UNARC_STANDIN_HOLD", test.knob);
        HANDLE held = NamedEvent("UnarcStandinHeld");
        HANDLE release = NamedEvent("UnarcStandinRelease");

        StartRecording();
        std::future<std::int32_t> call = std::async(std::launch::async, [&] {
            return test.extract ? Extract(archive) : List(archive);
        });
        ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0) << "never held";
        EXPECT_EQ(CountNamed(Recorded(), test.event), test.before);
        EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        SetEvent(release);
        EXPECT_EQ(call.get(), 0);
        EXPECT_EQ(CountNamed(Recorded(), test.event), test.after);
        EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_TIMEOUT) << "not reset for the next hold";
        CloseHandle(held);
        CloseHandle(release);
    }
}

TEST_F(StandinTest, DelayComesBeforeEachEventAndBringsTimers) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}, {"b.txt", false, "b"}});
    KnobScope knob("UNARC_STANDIN_DELAY_MS", "20");
    StartRecording();
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(List(archive), 0);
    EXPECT_GE(GetTickCount64() - start, 3 * 20u - 5);  // three events, slack for the clock's grain

    StartRecording();
    EXPECT_EQ(Extract(archive), 0);
    EXPECT_GE(CountNamed(Recorded(), "timer"), 1u);
}

TEST_F(StandinTest, MalformedKnobsFailTheCall) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"UNARC_STANDIN_DELAY_MS", "ten"}, {"UNARC_STANDIN_HOLD", "x:filename"},
                 {"UNARC_STANDIN_HOLD", "x:file:1"},  {"UNARC_STANDIN_HOLD", "x:filename:0"},
                 {"UNARC_STANDIN_FAULT", "x:crash"},  {"UNARC_STANDIN_FAULT", "l:damage"},
                 {"UNARC_STANDIN_REPLAY", "-3"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + "=" + test.value);
        KnobScope knob(test.name, test.value);
        StartRecording();
        EXPECT_EQ(List(archive), -1);
        EXPECT_EQ(Recorded().size(), 0u);
    }
}

TEST_F(StandinTest, FaultsStrikeAfterThePassesFirstEvent) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}, {"b.txt", false, "b"}});
    const struct {
        const char* knob;
        bool extract;
        const char* report;
    } cases[] = {{"l:access-violation", false, "exception C0000005 after 1 events"},
                 {"x:access-violation", true, "exception C0000005 after 1 events"},
                 {"x:raise", true, "exception E06D7363 after 1 events"},
                 {"l:raise", false, "exception E06D7363 after 1 events"}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.knob);
        EXPECT_EXIT(
            {
                SetEnvironmentVariableA("UNARC_STANDIN_FAULT", test.knob);
                // Replayed events: no archive left open, so the child can
                // remove its scratch folder as it ends.
                SetEnvironmentVariableA("UNARC_STANDIN_REPLAY", "2");
                SetUnhandledExceptionFilter(ReportCrash);
                StartRecording();
                test.extract ? Extract(archive) : List(archive);
                std::fprintf(stderr, "returned\n");
                EndChildProcess(0);
            },
            ::testing::ExitedWithCode(CrashExitCode), test.report);
    }
    // A fault for the other pass leaves this one alone.
    KnobScope knob("UNARC_STANDIN_FAULT", "x:access-violation");
    StartRecording();
    EXPECT_EQ(List(archive), 0);
}

TEST_F(StandinTest, UnloadingAfterACallCrashesTheProcess) {
    const fs::path archive = MakeArchive({{"a.txt", false, "a"}});
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(ReportCrash);
            HMODULE library = LoadLibraryW((ProgramFolder() / L"unarc.dll").c_str());
            auto extract = reinterpret_cast<FreeArcExtractFunction>(
                reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract")));
            const std::string path = Utf8(archive);
            extract(RecordingCallback, "l", "--", path.c_str(), nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr);
            while (FreeLibrary(library)) {
            }
            Sleep(1000);
            std::fprintf(stderr, "still running\n");
            EndChildProcess(0);
        },
        ::testing::ExitedWithCode(CrashExitCode), "exception C0000005");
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
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        KnobScope knob("UNARC_STANDIN_REPLAY", test.count);
        StartRecording(test.answers);
        EXPECT_EQ(RunStandin(test.texts), test.result);
        EXPECT_EQ(RecordedWithoutTimers(), test.events);
        EXPECT_FALSE(fs::exists(Destination())) << "replay wrote to the destination";
    }
}

}  // namespace
