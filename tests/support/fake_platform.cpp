#include "fake_platform.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "extraction/progress_callback.h"
#include "extraction/unarc.h"
#include "host_interface/module_state.h"
#include "platform/seam.h"

FakePlatform& Fake() {
    static FakePlatform fake;
    return fake;
}

namespace {
std::mutex JobsMutex;
std::condition_variable_any JobsCondition;
}  // namespace

void ResetFakeAndPlugin() {
    WaitForWorkers();
    FakePlatform& fake = Fake();
    {
        std::lock_guard guard(fake.lock);
        fake.messages.clear();
        fake.infoBoxes.clear();
        fake.passes.clear();
    }
    fake.liveWindows = {FakeHostWindow};
    fake.whileBoxOpen = nullptr;
    fake.shortForms.clear();
    fake.attributes.clear();
    fake.threadsAvailable = true;
    fake.extract = nullptr;
    fake.sendHook = nullptr;
    fake.pins = 0;
    fake.guardedFailures = 0;

    ReleaseStatementBuffer();
    ReleaseHostTexts();
    HostWindow = 0;
    for (auto& slot : DataHistory) slot = 0;
    ResultData = 0;
    StopRequested = false;
    FilesDone = 0;
    FilesTotal = 0;
}

bool WaitForWorkers(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Fake().workersRunning != 0 || Fake().moduleReferences != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> SentStatements() {
    std::lock_guard guard(Fake().lock);
    std::vector<std::string> statements;
    for (const auto& message : Fake().messages) statements.push_back(message.statement);
    return statements;
}

// --- the seam -------------------------------------------------------------

std::intptr_t PlatformSendMessage(std::uintptr_t window, std::uint32_t message,
                                  std::uintptr_t wParam, std::intptr_t lParam) {
    FakePlatform& fake = Fake();
    const char* statement = reinterpret_cast<const char*>(lParam);
    if (fake.sendHook) {
        fake.sendHook(window, wParam, statement);
        return 0;
    }
    std::lock_guard guard(fake.lock);
    bool live = false;
    for (auto w : fake.liveWindows) live = live || w == window;
    if (!live) return 0;
    fake.messages.push_back({window, message, wParam, statement != nullptr ? statement : "<null>"});
    return 0;
}

void PlatformShowInfoBox(const char* text) {
    {
        std::lock_guard guard(Fake().lock);
        Fake().infoBoxes.push_back({text});
    }
    if (Fake().whileBoxOpen) Fake().whileBoxOpen();
}

std::uint32_t PlatformShortPath(const char* path, char* buffer, std::uint32_t size) {
    std::string result = path;
    if (auto found = Fake().shortForms.find(path); found != Fake().shortForms.end()) {
        if (!found->second) return 0;
        result = *found->second;
    } else if (Fake().attributes.find(path) == Fake().attributes.end()) {
        return 0;  // no such path: no short form
    }
    if (result.size() + 1 > size) return static_cast<std::uint32_t>(result.size() + 1);
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return static_cast<std::uint32_t>(result.size());
}

std::uint32_t PlatformFileAttributes(const char* path) {
    auto found = Fake().attributes.find(path);
    return found == Fake().attributes.end() ? PlatformInvalidAttributes : found->second;
}

void* PlatformHoldModule() {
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
    --Fake().workersRunning;
}

#if defined(_WIN32)
DWORD WINAPI WorkerThread(void* start) {
    RunWorker(*static_cast<WorkerStart*>(start));
    delete static_cast<WorkerStart*>(start);
    return 0;
}
#endif
}  // namespace

bool PlatformStartWorker(PlatformThreadProc proc, void* parameter) {
    if (!Fake().threadsAvailable) return false;
    ++Fake().workersRunning;
#if defined(_WIN32)
    // A system thread, as the plug-in makes: under Wine, a detached
    // winpthreads thread sometimes never starts when another has just ended.
    auto* start = new WorkerStart{proc, parameter};
    HANDLE thread = CreateThread(nullptr, 0, WorkerThread, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        --Fake().workersRunning;
        return false;
    }
    CloseHandle(thread);
#else
    std::thread(RunWorker, WorkerStart{proc, parameter}).detach();
#endif
    return true;
}

void PlatformEndWorker(void* module) { PlatformReleaseModule(module); }

void PlatformPinExtractionLibrary() { ++Fake().pins; }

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
void PlatformWaitJobs() { JobsCondition.wait(JobsMutex); }
void PlatformWakeJobs() { JobsCondition.notify_all(); }

// --- the extraction library -------------------------------------------------

extern "C" std::int32_t FreeArcExtract(FreeArcCallback callback, const char* a1, const char* a2,
                                       const char* a3, const char* a4, const char* a5,
                                       const char* a6, const char* a7, const char* a8,
                                       const char* a9, const char* a10) {
    PassArguments arguments;
    for (const char* text : {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10})
        arguments.push_back(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
    {
        std::lock_guard guard(Fake().lock);
        Fake().passes.push_back(arguments);
    }
    if (!Fake().extract) return 0;
    return Fake().extract(callback, arguments);
}
