// What the tests of unarc.dll's stand-in share: the library loaded from the
// test program's folder, a callback that records events and answers from a
// table, scratch folders and environment knobs set for one scope.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "archive_format.h"
#include "extraction/unarc.h"
#include "thread_watch.h"

namespace fs = std::filesystem;

fs::path ProgramFolder();

// FreeArcExtract of the unarc.dll beside the test program. Loaded once and
// never unloaded: every call leaves its timer thread in it. The threads it
// creates are watched (thread_watch.h).
FreeArcExtractFunction StandinEntry();

struct RecordedEvent {
    std::string name;
    std::int32_t number;
    std::int32_t number2;
    std::string text;
    bool operator==(const RecordedEvent&) const = default;
};
void PrintTo(const RecordedEvent& event, std::ostream* out);

// The index-th (from 1) event of that name is answered with answer; every
// other event with 0.
struct AnswerRule {
    const char* event;
    std::uint32_t index;
    std::int32_t answer;
};

// Called with each event as it comes and the answer the rules give it;
// returns the answer to give.
using EventProbe = std::function<std::int32_t(const RecordedEvent&, std::int32_t answer)>;

// What the recording callback saw of the calls on one thread, or of all.
struct CallRecord {
    std::mutex lock;
    std::vector<RecordedEvent> events;
    std::vector<DWORD> threads;  // the thread each event came on
    std::vector<AnswerRule> rules;
    EventProbe probe;
};

// Forgets what was recorded and sets the answers for what comes.
void StartRecording(std::vector<AnswerRule> rules = {}, EventProbe probe = {});
std::vector<RecordedEvent> Recorded();
std::vector<RecordedEvent> RecordedWithoutTimers();
std::vector<DWORD> RecordedThreads();  // the thread each event came on
std::size_t CountNamed(const std::vector<RecordedEvent>& events, const std::string& name);

std::int32_t __stdcall RecordingCallback(const char* name, std::int32_t number,
                                         std::int32_t number2, const char* text);

// How long one call into the stand-in may take before its test fails. The
// longest call here (a few MiB extracted, or a pass slowed by the delay
// knob) takes well under a second; the rest is margin for a loaded machine.
inline constexpr DWORD CallBoundMs = 10000;

// What RunStandin gives for a call that did not return in time.
inline constexpr std::int32_t NoResult = INT32_MIN;

// The ten texts of a call, null where there is none; missing ones are null.
using CallTexts = std::vector<std::optional<std::string>>;
CallTexts WithNullsAfter(const std::vector<std::string>& texts);

// Calls FreeArcExtract (StandinEntry's unless entry is given) with the
// recording callback and these texts (null after them), on a thread of its
// own, and waits for it to return, at most boundMs. A call that does not
// return fails the test, naming the call, and is abandoned (see
// DetachedCall); its result is then NoResult. Does not reset the recording.
std::int32_t RunStandin(const std::vector<std::string>& texts, DWORD boundMs = CallBoundMs);
std::int32_t RunStandin(const CallTexts& texts, FreeArcExtractFunction entry, DWORD boundMs = CallBoundMs);

// The thread the latest RunStandin call ran on, which its events came on.
DWORD LastCallThread();

std::string Utf8(const fs::path& path);

// One call, made on a thread of its own with the recording callback, that a
// test waits for with a bound. Its events go to the shared record
// (StartRecording), or are recorded apart from the rest for a call that may
// never return. The thread, its record and this object are never freed:
// the library may keep calling back on that thread for the life of the
// process. A call that is abandoned (see WaitForReturn) answers 0 to every
// later event and records nothing, so it cannot touch what its test has
// freed or what later tests record.
class DetachedCall {
public:
    enum class Recording { Apart, Shared };
    static DetachedCall& Start(std::vector<std::string> texts, std::vector<AnswerRule> rules = {});
    static DetachedCall& Start(CallTexts texts, Recording recording, FreeArcExtractFunction entry = StandinEntry(),
                               std::vector<AnswerRule> rules = {});
    std::vector<RecordedEvent> Events();   // recorded apart
    std::vector<DWORD> EventThreads();     // the thread each of Events() came on
    DWORD Thread() const { return thread_; }
    bool Returned() const { return returned_; }
    std::int32_t Result() const { return result_; }
    // Waits until the call has seen that many events; false after timeoutMs.
    bool WaitForEvents(std::size_t count, DWORD timeoutMs);
    // Waits up to timeoutMs for the call to return. When it does not, fails
    // the test with a message naming the call and abandons it.
    bool WaitForReturn(DWORD timeoutMs);
    // Leaves the call running: from now on it answers 0 and records nothing.
    void Abandon();
    // What the call was, for messages: FreeArcExtract("l", "--", ...).
    std::string Describe() const;

    // The call running on this thread, if the harness started it.
    static DetachedCall* OnThisThread();
    // Under the lock that abandoning takes: false once abandoned.
    template <typename Serve>
    bool ServeUnlessAbandoned(Serve serve) {
        std::lock_guard lock(serving_);
        if (abandoned_) return false;
        serve(recording_ == Recording::Apart ? record_ : SharedCallRecord());
        return true;
    }
    static CallRecord& SharedCallRecord();

private:
    DetachedCall() = default;
    static DWORD WINAPI Run(void* self);

    CallTexts texts_;
    Recording recording_ = Recording::Apart;
    FreeArcExtractFunction entry_ = nullptr;
    CallRecord record_;
    DWORD thread_ = 0;
    HANDLE handle_ = nullptr;
    std::timed_mutex serving_;
    bool abandoned_ = false;  // under serving_
    std::atomic<bool> returned_{false};
    std::atomic<std::int32_t> result_{0};
};

// The two threads the call made on that thread created (timer, then work),
// once there are two; fewer after timeoutMs.
std::vector<WatchedThread> ThreadsCreatedBy(DWORD creator, DWORD timeoutMs = CallBoundMs);

// One of the hold knob's named events of this process, "UnarcStandinHeld"
// or "UnarcStandinRelease" (manual-reset; made if missing).
HANDLE HoldEvent(const char* prefix);

// Polls until done() or timeoutMs have passed; done()'s last answer.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs);

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Ends a death test's child process with this exit code, removing the
// scratch folder its test made (no destructor runs in it).
[[noreturn]] void EndChildProcess(UINT exitCode);

// An environment variable set for the scope ("" unsets it); what it was
// before afterwards.
class KnobScope {
public:
    KnobScope(const char* name, const std::string& value);
    ~KnobScope();
    KnobScope(const KnobScope&) = delete;
    KnobScope& operator=(const KnobScope&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// Files and trees go through the Win32 API alone: msvcrt's stat, under
// std::filesystem, hangs under Wine on names such as "C:x", which the
// stand-in writes as it is told.
std::string ReadBytes(const fs::path& file);  // empty when it cannot be read
void WriteBytes(const fs::path& file, const std::string& bytes);
void RemoveTree(const fs::path& path);  // a file, or a folder and all below it

// Everything below folder as sorted relative UTF-8 paths with "/" between
// the parts, folders ending in "/".
std::vector<std::string> TreeListing(const fs::path& folder);

// Removes the scratch folder of a death test's child now, for a child that
// is about to die without cleaning up.
void RemoveScratchFolderNow();

// A scratch folder per test, with an archive and a destination in it. The
// work thread posts its quit under the lock (UNARC_STANDIN_QUIT=locked):
// these tests are about something else than the real library's racy end,
// and must not hang or fail because the race happened. A test about that
// race asks for it with a KnobScope of its own ("unlocked").
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(StandinEntry(), nullptr) << "unarc.dll not found beside the test"; }
    // No probe of this test's may be called once its locals are gone.
    void TearDown() override { StartRecording(); }

    fs::path MakeArchive(const std::vector<ArchiveItem>& items, const wchar_t* name = L"test.sa") {
        const fs::path file = temp_.Path() / name;
        EXPECT_TRUE(WriteArchiveFile(file, items));
        return file;
    }
    fs::path Destination() const { return temp_.Path() / L"out"; }

    std::vector<std::string> ListTexts(const fs::path& archive) const { return {"l", "--", Utf8(archive)}; }
    std::vector<std::string> ExtractTexts(const fs::path& archive, bool overwrite = true) const {
        std::vector<std::string> texts = {"x", "-dp" + Utf8(Destination()), "--", Utf8(archive)};
        if (overwrite) texts.insert(texts.begin() + 1, "-o+");
        return texts;
    }
    std::int32_t List(const fs::path& archive) { return RunStandin(ListTexts(archive)); }
    std::int32_t Extract(const fs::path& archive, bool overwrite = true) {
        return RunStandin(ExtractTexts(archive, overwrite));
    }

    KnobScope lockedQuit_{"UNARC_STANDIN_QUIT", "locked"};
    TempFolder temp_;
};
