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
    std::vector<InfoBoxCall> infoBoxes;
    std::vector<PassArguments> passes;

    // Windows that exist; a message to any other is lost, as SendMessageA does.
    std::vector<std::uintptr_t> liveWindows;
    // Runs inside the box, on the caller's thread, before it closes.
    std::function<void()> whileBoxOpen;
    // What GetShortPathNameA answers: a short form, or a failure (0). Paths
    // not listed have no short form of their own and come back unchanged.
    std::map<std::string, std::optional<std::string>> shortForms;
    // What GetFileAttributesA answers; paths not listed do not exist.
    std::map<std::string, std::uint32_t> attributes;
    // When false, the worker thread cannot be created.
    bool threadsAvailable = true;
    // The body of FreeArcExtract: gets the callback and the pass's texts.
    std::function<std::int32_t(FreeArcCallback, const PassArguments&)> extract;
    // Replaces the recording of messages (a sink for benchmarks).
    std::function<void(std::uintptr_t, std::uintptr_t, const char*)> sendHook;

    std::atomic<int> moduleReferences{0};
    std::atomic<int> workersRunning{0};
    std::atomic<int> pins{0};
    std::atomic<int> guardedFailures{0};
};

FakePlatform& Fake();

// Clears the fake and the plug-in's module state (as a fresh load would).
void ResetFakeAndPlugin();

// Waits until every worker has ended and released the module; false after
// the timeout.
bool WaitForWorkers(int timeoutMs = 10000);

// The statements sent so far, in order.
std::vector<std::string> SentStatements();

// A window the fake treats as existing.
inline constexpr std::uintptr_t FakeHostWindow = 0x1234;
