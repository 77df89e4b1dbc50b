// A fake of the platform seam for unit tests: it records what the plug-in
// asks of the system, answers from tables the test fills, and runs workers
// on ordinary threads. One instance per test process; Reset() between tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extraction/unarc.h"
#include "platform/seam.h"

// The fake's code pages, like a Russian Windows: OEM is 866 and ANSI 1251,
// for ASCII and the Cyrillic letters; other OEM bytes become U+FFFD, and
// characters 1251 lacks become "?".

struct SentMessage {
    std::uintptr_t window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::string statement;  // the bytes behind lParam, up to the NUL
};

struct InfoBoxCall {
    std::string text;
};

// One FreeArcExtract call: the ten texts, std::nullopt for a null pointer.
using PassArguments = std::vector<std::optional<std::string>>;

struct FakePlatform {
    std::mutex lock;
    std::vector<SentMessage> messages;  // in the order they were sent
    // Messages sent to a window that does not exist: the system drops them.
    std::vector<SentMessage> lostMessages;
    std::vector<InfoBoxCall> infoBoxes;
    std::vector<PassArguments> passes;

    // Windows that exist; a message to any other is lost, as SendMessageA does.
    std::vector<std::uintptr_t> liveWindows;
    // Runs inside the box, on the caller's thread, before it closes.
    std::function<void()> whileBoxOpen;
    // Short forms of absolute paths: a short form, or none (std::nullopt).
    // Paths not listed have a short form of their own (themselves) when they
    // are in attributes, and none otherwise.
    std::map<std::string, std::optional<std::string>> shortForms;
    // What GetFileAttributes answers; paths not listed do not exist.
    std::map<std::string, std::uint32_t> attributes;
    // The host's current folder, against which relative paths are resolved.
    std::string currentFolder = "C:\\cwd";
    // Archives held open by the plug-in right now.
    std::vector<std::string> lockedArchives;
    // What binding unarc.dll gives.
    PlatformLibraryStatus libraryStatus = PlatformLibraryStatus::Ready;
    // What the plug-in sees of the library's work thread; a test sets it.
    std::atomic<bool> workEnded{false};
    // Whether a thread of the library's has faulted and been ended.
    std::atomic<bool> libraryFaulted{false};
    // The clock the plug-in reads, in ms; a test moves it.
    std::atomic<std::uint64_t> clockMs{0};
    std::atomic<int> abandonedCalls{0};
    // When false, the worker thread cannot be created.
    bool threadsAvailable = true;
    // What the plug-in sees of a library call that could not start a thread.
    std::atomic<std::uint32_t> threadStartError{0};
    // The fence of each library call: its destination ("" for none), in order.
    std::vector<std::string> fencedDestinations;
    // Set by a test's library body during a call: a write the fence refused
    // (as named below the destination), and what the library printed.
    std::optional<std::string> refusedWrite;
    std::string libraryOutput;
    // What binding says was tried, when it fails with NotFound.
    std::string bindFailure;
    // The body of FreeArcExtract: gets the callback and the pass's texts.
    std::function<std::int32_t(FreeArcCallback, const PassArguments&)> extract;
    // Replaces the recording of messages (a sink for benchmarks).
    std::function<void(std::uintptr_t, std::uintptr_t, const char*)> sendHook;

    std::atomic<int> moduleReferences{0};
    std::atomic<int> openLibraries{0};  // copies opened and not closed
    std::atomic<int> stopsAsked{0};     // Exit's asks of the platform
    std::atomic<int> workersRunning{0};
    std::atomic<int> guardedFailures{0};
};

FakePlatform& Fake();

// Clears the fake and the plug-in's module state (as a fresh load would),
// once every worker has ended. A worker still running after 10 s stops the
// test run with a message: the state cannot be reset under it.
void ResetFakeAndPlugin();

// Waits until every worker has ended and released the module; false after
// the timeout.
bool WaitForWorkers(int timeoutMs = 10000);

// The statements sent so far, in order.
std::vector<std::string> SentStatements();

// A window the fake treats as existing.
inline constexpr std::uintptr_t FakeHostWindow = 0x1234;
