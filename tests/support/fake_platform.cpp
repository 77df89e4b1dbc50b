/*
 * Answers the platform seam the plug-in calls, keeping everything in one process-wide FakePlatform
 * that tests set up and inspect: window messages, info boxes, path and code page conversions,
 * archive locks, module holds, worker threads and the extraction library's open, call and close. A
 * library call runs the test's extract function through a trampoline that watches for a lost end
 * on the fake's clock, answers faulted calls with the stop answer, and records what happened in
 * the caller's record. Between tests, ResetFakeAndPlugin waits until no worker runs and no module
 * reference is held, then clears the fake and the plug-in's own state.
 */
#include "fake_platform.h"

#include "platform/call_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "extraction/job_outcome.h"
#include "extraction/progress_callback.h"
#include "extraction/unarc.h"
#include "extraction/host_state.h"
#include "platform/seam.h"

// Function-local static: one FakePlatform for the whole process, built on first use and shared by
// every thread and test.
FakePlatform& Fake() {
    static FakePlatform fake;
    return fake;
}

namespace {
// Backs PlatformLockJobs and PlatformUnlockJobs; ResetFakeAndPlugin also holds it while it resets
// the outcome.
std::mutex JobsMutex;
}  // namespace

// A test whose worker never ends cannot be followed by another: the worker
// still uses the plug-in's state that a reset would clear under it. The run
// stops here, naming what did not end (the test that was running is the one
// GoogleTest printed last).
[[noreturn]] static void StopTheRun(const char* what) {
    // stdout is flushed first so the output already printed comes before the message and the
    // abort.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::abort();
}

void ResetFakeAndPlugin() {
    if (!WaitForWorkers()) {
        char what[300];
        std::snprintf(what, sizeof what,
                      "A worker of the plug-in did not end within 10 s (%d running, %d module references "
                      "held): its job never finished, so the plug-in's state cannot be reset for the next test",
                      Fake().workersRunning.load(), Fake().moduleReferences.load());
        StopTheRun(what);
    }
    FakePlatform& fake = Fake();
    {
        // Lists the plug-in's threads fill under fake.lock are cleared under it; the rest are
        // cleared without it, since the wait above left no worker running.
        std::lock_guard guard(fake.lock);
        fake.messages.clear();
        fake.lostMessages.clear();
        fake.infoBoxes.clear();
        fake.passes.clear();
        fake.fencedDestinations.clear();
        fake.refusedWrite.reset();
        fake.libraryOutput.clear();
    }
    // After a reset only the host window is live, so messages sent to any other window land in
    // lostMessages.
    fake.liveWindows = {FakeHostWindow};
    fake.whileBoxOpen = nullptr;
    fake.shortForms.clear();
    fake.attributes.clear();
    // PlatformLibraryPath puts this folder in front of relative paths.
    fake.currentFolder = "C:\\cwd";
    fake.lockedArchives.clear();
    fake.libraryStatus = PlatformLibraryStatus::Ready;
    fake.workEnded = false;
    fake.libraryFaulted = false;
    fake.clockMs = 0;
    fake.abandonedCalls = 0;
    fake.threadsAvailable = true;
    fake.threadStartError = 0;
    fake.bindFailure.clear();
    fake.extract = nullptr;
    fake.sendHook = nullptr;
    fake.openLibraries = 0;
    fake.stopsAsked = 0;
    fake.guardedFailures = 0;

    // The plug-in's own statement buffer, host state and progress state are reset after the
    // fake's, and the outcome is set under the jobs lock, as the plug-in sets it.
    ReleaseStatementBuffer();
    ResetHostState();
    ResetProgressState();
    PlatformLockJobs();
    SetOutcome({OutcomeDetail::None, 0, nullptr});
    PlatformUnlockJobs();
}

bool WaitForWorkers(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Both counts must reach zero: a worker's count drops only after its procedure returns, and a
    // module reference only when it is released. The counts are polled every millisecond; false
    // once the deadline has passed.
    while (Fake().workersRunning != 0 || Fake().moduleReferences != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> SentStatements() {
    // Only messages to live windows are listed; they are copied under the lock, so a worker
    // sending meanwhile cannot change the list mid-copy.
    std::lock_guard guard(Fake().lock);
    std::vector<std::string> statements;
    for (const auto& message : Fake().messages) statements.push_back(message.statement);
    return statements;
}

// --- the seam -------------------------------------------------------------

std::intptr_t PlatformSendMessage(std::uintptr_t window, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam) {
    FakePlatform& fake = Fake();
    // lParam carries the statement text as a pointer; a null one is recorded as "<null>".
    const char* statement = reinterpret_cast<const char*>(lParam);
    // With a sendHook set, the message goes only to the hook, without the lock, and nothing is
    // recorded.
    if (fake.sendHook) {
        fake.sendHook(window, wParam, statement);
        return 0;
    }
    std::lock_guard guard(fake.lock);
    bool live = false;
    for (auto w : fake.liveWindows) live = live || w == window;
    (live ? fake.messages : fake.lostMessages)
        .push_back({window, message, wParam, statement != nullptr ? statement : "<null>"});
    return 0;
}

void PlatformShowInfoBox(const char* text) {
    {
        std::lock_guard guard(Fake().lock);
        Fake().infoBoxes.push_back({text});
    }
    // The hook runs after the lock is released, so it may call fake functions that take fake.lock,
    // such as SentStatements.
    if (Fake().whileBoxOpen) Fake().whileBoxOpen();
}

namespace {

bool IsAbsolute(const std::string& path) {
    // A drive letter or a leading backslash counts as absolute: "a.arc" becomes "C:\cwd\a.arc"
    // after a reset, "D:\x" stays as it is.
    return (path.size() >= 2 && path[1] == ':') || (path.size() >= 1 && path[0] == '\\');
}

// 1251 bytes of the Cyrillic letters: C0-FF are U+0410-U+044F, A8 and B8 are Ё and ё.
char16_t AnsiToWide(unsigned char byte) {
    // For example, byte 0xC1 gives U+0411; bytes 0x80 to 0xBF other than A8 and B8 give U+FFFD.
    if (byte < 0x80) return byte;
    if (byte >= 0xC0) return static_cast<char16_t>(0x410 + (byte - 0xC0));
    if (byte == 0xA8) return u'\u0401';
    if (byte == 0xB8) return u'\u0451';
    return u'\uFFFD';
}

// Encodes one UTF-16 unit in one to three bytes: U+0410 gives D0 90, U+FFFD gives EF BF BD.
void AppendUtf8(std::string& out, char16_t unit) {
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

}  // namespace

char* PlatformLibraryPath(const char* ansiPath) {
    // Null or empty input gives nullptr rather than a path.
    if (ansiPath == nullptr || ansiPath[0] == '\0') return nullptr;
    FakePlatform& fake = Fake();
    std::string path = ansiPath;
    if (!IsAbsolute(path)) path = fake.currentFolder + "\\" + path;
    // A shortForms entry with a value replaces the path; an entry with no value leaves the long
    // path as it is.
    if (auto found = fake.shortForms.find(path); found != fake.shortForms.end()) {
        if (found->second) path = *found->second;
    }
    std::string utf8;
    // Each byte is read as 1251 and written as UTF-8, so a Cyrillic byte turns into two output
    // bytes.
    for (const char c : path) AppendUtf8(utf8, AnsiToWide(static_cast<unsigned char>(c)));
    return CopyText(utf8.c_str());
}

std::uint32_t PlatformFileAttributes(const char* path) {
    auto found = Fake().attributes.find(path);
    // Paths are matched as exact strings; any path not set by the test has
    // PlatformInvalidAttributes.
    return found == Fake().attributes.end() ? PlatformInvalidAttributes : found->second;
}

void* PlatformLockArchive(const char* path) {
    std::lock_guard guard(Fake().lock);
    // Every lock adds its path, and the handle returned is the list itself, so unlocking any
    // handle clears every locked path.
    Fake().lockedArchives.push_back(path);
    return &Fake().lockedArchives;
}

void PlatformUnlockArchive(void* lock) {
    if (lock == nullptr) return;
    std::lock_guard guard(Fake().lock);
    Fake().lockedArchives.clear();
}

namespace {

// Tables, as the system's conversions are: the benchmarks measure the
// plug-in's work, not the fake's.
struct CodePages {
    // Maps each 866 byte to its UTF-16 unit.
    char16_t oem[256];
    unsigned char ansi[0x460];  // U+0000 to U+045F; anything above has no 1251 byte here
};

// Built at compile time: 866 byte 0xE0 maps to U+0440, and U+0440 maps back to 1251 byte 0xC0 +
// 0x30 = 0xF0.
constexpr CodePages MakeCodePages() {
    CodePages pages{};
    for (int byte = 0; byte < 256; ++byte) {
        // 866: 80-AF are U+0410-U+043F, E0-EF are U+0440-U+044F, F0 and F1 are Ё and ё.
        char16_t unit = u'\uFFFD';
        if (byte < 0x80) unit = static_cast<char16_t>(byte);
        else if (byte <= 0xAF) unit = static_cast<char16_t>(0x410 + (byte - 0x80));
        else if (byte >= 0xE0 && byte <= 0xEF) unit = static_cast<char16_t>(0x440 + (byte - 0xE0));
        else if (byte == 0xF0) unit = u'\u0401';
        else if (byte == 0xF1) unit = u'\u0451';
        pages.oem[byte] = unit;
    }
    for (int unit = 0; unit < 0x460; ++unit) {
        // Any unit with no 1251 byte here becomes '?'.
        unsigned char byte = '?';
        if (unit < 0x80) byte = static_cast<unsigned char>(unit);
        else if (unit >= 0x410 && unit <= 0x44F) byte = static_cast<unsigned char>(0xC0 + (unit - 0x410));
        else if (unit == 0x401) byte = 0xA8;
        else if (unit == 0x451) byte = 0xB8;
        pages.ansi[unit] = byte;
    }
    return pages;
}
constexpr CodePages Pages = MakeCodePages();

}  // namespace

std::size_t PlatformOemToWide(const char* text, std::size_t length, char16_t* out) {
    // One unit per byte, so out must hold length units and length is returned.
    for (std::size_t i = 0; i < length; ++i) out[i] = Pages.oem[static_cast<unsigned char>(text[i])];
    return length;
}

std::size_t PlatformWideToAnsi(const char16_t* text, std::size_t length, char* out,
                               std::size_t capacity) {
    // Output stops at capacity and no terminator is written; the count written is returned.
    const std::size_t count = length < capacity ? length : capacity;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(text[i] < 0x460 ? Pages.ansi[text[i]] : '?');
    return count;
}

void* PlatformHoldModule() {
    // The handle is the fake itself; only a non-null handle counts down on release.
    ++Fake().moduleReferences;
    return &Fake();
}

void PlatformReleaseModule(void* module) {
    if (module != nullptr) --Fake().moduleReferences;
}

namespace {
struct WorkerStart {
    PlatformThreadProc proc;
    void* parameter;
};

void RunWorker(WorkerStart start) {
    start.proc(start.parameter);
    // Counted down only after the procedure returns, so WaitForWorkers sees the worker as running
    // until its work is done.
    --Fake().workersRunning;
}

#if defined(_WIN32)
DWORD WINAPI WorkerThread(void* start) {
    // The heap-held start is copied into RunWorker, then freed here on the worker's own thread.
    RunWorker(*static_cast<WorkerStart*>(start));
    delete static_cast<WorkerStart*>(start);
    return 0;
}
#endif
}  // namespace

std::uint32_t PlatformStartWorker(PlatformThreadProc proc, void* parameter) {
    // With threads unavailable, no worker is counted and 8 is returned.
    if (!Fake().threadsAvailable) return 8;  // ERROR_NOT_ENOUGH_MEMORY
    // Counted before the thread starts, so a wait right after sees it; undone if CreateThread
    // fails.
    ++Fake().workersRunning;
#if defined(_WIN32)
    // A system thread, as the plug-in makes: under Wine, a detached
    // winpthreads thread sometimes never starts when another has just ended.
    auto* start = new WorkerStart{proc, parameter};
    HANDLE thread = CreateThread(nullptr, 0, WorkerThread, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        --Fake().workersRunning;
        return 8;
    }
    // The thread is never joined; its end shows only in workersRunning.
    CloseHandle(thread);
#else
    std::thread(RunWorker, WorkerStart{proc, parameter}).detach();
#endif
    return 0;
}

void PlatformEndWorker(void* module) { PlatformReleaseModule(module); }

namespace {

// The fake's library call does what the platform does around the real one:
// every event passes through this trampoline, which watches for a lost end
// on the fake's clock (the same watch as the platform's), answers a faulted
// call's events with the stop answer, and ends the call (throws) where the
// platform's fence would.
struct AbandonedCall {};
// Set by PlatformCallLibrary for the length of one call on this thread; the trampoline reads the
// plug-in's callback and stop answer from it.
thread_local const PlatformLibraryRequest* RunningRequest = nullptr;
thread_local CallWatch Watch{};
thread_local bool WatchLost = false;

std::int32_t PLATFORM_STDCALL CallbackTrampoline(const char* name, std::int32_t number,
                                                 std::int32_t number2, const char* text) {
    FakePlatform& fake = Fake();
    // Only "timer" events ask the watch whether the call is lost; the throw unwinds through the
    // test's extract back to PlatformCallLibrary. Every other event counts as work.
    if (name != nullptr && std::strcmp(name, "timer") == 0) {
        const bool trouble = fake.libraryFaulted || fake.threadStartError != 0;
        if (CallIsLost(Watch, fake.workEnded, trouble, fake.clockMs)) {
            ++fake.abandonedCalls;
            WatchLost = true;
            throw AbandonedCall{};
        }
    } else {
        NoteWorkEvent(Watch, fake.clockMs);
    }
    // Once the library is faulted, every event gets the request's stop answer instead of reaching
    // the plug-in's callback.
    if (fake.libraryFaulted) return RunningRequest->stopAnswer;
    return RunningRequest->callback(name, number, number2, text);
}

char* CopyOf(const std::string& text) {
    // Allocated with malloc, so PlatformReleaseRecord can free it; nullptr when allocation fails.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

PlatformLibraryStatus PlatformOpenLibrary(char** failure) {
    FakePlatform& fake = Fake();
    // A failure text is written only when the status is not Ready and a pointer is given; only a
    // Ready open is counted.
    if (fake.libraryStatus != PlatformLibraryStatus::Ready && failure != nullptr) *failure = CopyOf(fake.bindFailure);
    if (fake.libraryStatus == PlatformLibraryStatus::Ready) ++fake.openLibraries;
    return fake.libraryStatus;
}

PlatformLibraryLeftovers PlatformCloseLibrary() {
    --Fake().openLibraries;
    return {};
}

void PlatformCallLibrary(const PlatformLibraryRequest& request, PlatformLibraryRecord& record) {
    FakePlatform& fake = Fake();
    record = PlatformLibraryRecord{};
    fake.workEnded = false;
    fake.libraryFaulted = false;
    PassArguments arguments;
    // A null text becomes nullopt, so a test can tell a missing argument from an empty one.
    for (int i = 0; i < FreeArcArgumentCount; ++i)
        arguments.push_back(request.texts[i] != nullptr ? std::optional<std::string>(request.texts[i]) : std::nullopt);
    {
        std::lock_guard guard(fake.lock);
        // A null destination is recorded as an empty string.
        fake.fencedDestinations.push_back(request.destination != nullptr ? request.destination : "");
        fake.refusedWrite.reset();
        fake.libraryOutput.clear();
        fake.passes.push_back(arguments);
    }
    RunningRequest = &request;
    // The watch and its lost flag start afresh for each call on this thread.
    Watch = CallWatch{};
    WatchLost = false;
    try {
        // With no extract function set, the call returns 0 at once.
        record.result = fake.extract ? fake.extract(CallbackTrampoline, arguments) : 0;
        record.returned = true;
    } catch (const AbandonedCall&) {
        // An abandoned call leaves returned false and sets lostEnd; any other exception is counted
        // in guardedFailures and also leaves returned false.
        record.lostEnd = WatchLost;
    } catch (...) {
        ++fake.guardedFailures;
    }
    RunningRequest = nullptr;
    record.faulted = fake.libraryFaulted;
    record.threadError = fake.threadStartError;
    // The strings are copied under the lock; PlatformReleaseRecord frees them.
    std::lock_guard guard(fake.lock);
    if (fake.refusedWrite) record.refusedWrite = CopyOf(*fake.refusedWrite);
    record.printed = CopyOf(fake.libraryOutput);
}

void PlatformReleaseRecord(PlatformLibraryRecord& record) {
    std::free(record.refusedWrite);
    std::free(record.tooLongWrite);
    std::free(record.printed);
    // Nulled, so releasing the same record again frees nothing.
    record.refusedWrite = record.tooLongWrite = record.printed = nullptr;
}

void PlatformStopLibrary() { ++Fake().stopsAsked; }
void PlatformReleaseExtractionLibrary() {}

char* PlatformDescribeError(std::uint32_t error) { return CopyOf("system error " + std::to_string(error)); }

std::size_t PlatformAnsiPrefix(const char*, std::size_t length, std::size_t most) {
    return length < most ? length : most;  // the fake's ANSI is one byte a character
}

// True when body returns; any exception is caught, counted and turned into false.
bool PlatformRunGuarded(void (*body)(void* context), void* context) {
    try {
        body(context);
        return true;
    } catch (...) {
        ++Fake().guardedFailures;
        return false;
    }
}

void PlatformLockJobs() { JobsMutex.lock(); }
void PlatformUnlockJobs() { JobsMutex.unlock(); }

// Each thread's own buffer, as the plug-in gets it on Windows.
namespace {
// The buffer grows and never shrinks; a pointer returned earlier stays valid only until a larger
// request on the same thread resizes it.
thread_local std::vector<char> ThreadText;
}  // namespace

char* PlatformThreadBuffer(std::size_t size) {
    if (ThreadText.size() < size) ThreadText.resize(size);
    return ThreadText.data();
}
void PlatformThreadEnding() {}
void PlatformReleaseThreadBuffers() {}

