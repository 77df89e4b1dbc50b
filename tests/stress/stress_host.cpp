#include "stress_host.h"

#include <atomic>

#include "host_support/box_closer.h"
#include "host_support/pump.h"
#include "host_support/statement_window.h"

namespace {

// Posted with PostThreadMessageA, so it arrives with no hwnd; that is how the second thread's loop
// tells it from window messages.
constexpr UINT StallRequest = WM_APP + 2;  // to the second window's thread

std::function<void(std::size_t)> HostStatementHook;
std::function<void()> HostDestroyedHook;
std::function<void()> BoxAction;
host_support::BoxCloser Closer;
bool Closing = false;
// Tick count of the last beat; a relaxed atomic suffices because the watchdog thread only reads
// this one value.
std::atomic<std::uint64_t> Beat{0};

// The size returned after the push is the arrival's 1-based position in the log.
std::size_t Log(Receiver window, const char* statement) {
    StatementLog& log = Statements();
    std::lock_guard guard(log.lock);
    log.arrivals.push_back({window, statement});
    return log.arrivals.size();
}

// Lives on StartSecondWindow's stack; the new thread may use it only until it signals ready,
// because the starter returns soon after.
struct SecondStart {
    HANDLE ready;
    HWND window;
};

DWORD WINAPI SecondWindowThread(void* parameter) {
    auto* start = static_cast<SecondStart*>(parameter);
    HWND window = host_support::CreateStatementWindow(
        [](WPARAM, const char* statement) { Log(Receiver::Second, statement); });
    // Stored before SetEvent, so the starter reads it only after its wait.
    start->window = window;
    SetEvent(start->ready);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        // While the Sleep lasts, posted messages queue and any SendMessage to this window blocks
        // its sender.
        if (message.hwnd == nullptr && message.message == StallRequest) {
            Sleep(static_cast<DWORD>(message.wParam));  // no messages handled meanwhile
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    // GetMessageA returns 0 on WM_QUIT and -1 on error; either ends the loop, and the window is
    // destroyed on its own thread.
    DestroyWindow(window);
    return 0;
}

}  // namespace

bool LoadPluginCopy(PluginCopy& copy) {
    copy = LoadPlugin();
    return copy.module != nullptr;
}

std::size_t StatementLog::Size() {
    std::lock_guard guard(lock);
    return arrivals.size();
}

std::vector<Arrival> StatementLog::Take() {
    std::vector<Arrival> taken;
    std::lock_guard guard(lock);
    taken.swap(arrivals);
    return taken;
}

StatementLog& Statements() {
    static StatementLog log;
    return log;
}

HWND CreateHostWindow() {
    return host_support::CreateStatementWindow(
        [](WPARAM, const char* statement) {
            const std::size_t size = Log(Receiver::Host, statement);
            if (HostStatementHook) HostStatementHook(size);
        },
        [] {
            if (HostDestroyedHook) HostDestroyedHook();
        });
}

void SetHostStatementHook(std::function<void(std::size_t)> hook) { HostStatementHook = std::move(hook); }

void PostDestroyHostWindow(HWND window) { host_support::PostDestroyRequest(window); }

void SetHostDestroyedHook(std::function<void()> hook) { HostDestroyedHook = std::move(hook); }

SecondWindow StartSecondWindow() {
    SecondWindow second;
    // Manual-reset event, not signaled at first.
    SecondStart start{CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr};
    second.thread = CreateThread(nullptr, 0, SecondWindowThread, &start, 0, &second.threadId);
    // When CreateThread fails there is no wait, and the window stays nullptr.
    if (second.thread != nullptr) WaitForSingleObject(start.ready, INFINITE);
    CloseHandle(start.ready);
    second.window = start.window;
    return second;
}

void StallSecondWindow(const SecondWindow& second, DWORD ms) {
    PostThreadMessageA(second.threadId, StallRequest, ms, 0);
}

void StopSecondWindow(SecondWindow& second) {
    if (second.thread == nullptr) return;
    PostThreadMessageA(second.threadId, WM_QUIT, 0, 0);
    WaitForSingleObject(second.thread, INFINITE);
    CloseHandle(second.thread);
    // Cleared, so a second call returns at once.
    second = SecondWindow{};
}

void CloseEveryBox() {
    // Closing becomes true only when StartClosingBoxes succeeds, so a failed start is tried again
    // on the next call.
    if (Closing) return;
    // The action set runs once, at the next box's first activation.
    Closer.action = [](const host_support::InfoBoxSeen&) {
        if (!BoxAction) return;
        // Moved out and cleared before it runs, so it runs at most once and may itself set a new
        // action for a later box.
        auto action = std::move(BoxAction);
        BoxAction = nullptr;
        action();
    };
    Closing = host_support::StartClosingBoxes(Closer);
}

void SetBoxAction(std::function<void()> action) { BoxAction = std::move(action); }

int BoxesShown() { return Closer.boxesMade; }

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    return host_support::PumpUntil(
        [&] {
            Heartbeat();
            return done();
        },
        timeoutMs, 2);
}

void Heartbeat() { Beat.store(GetTickCount64(), std::memory_order_relaxed); }

std::uint64_t LastHeartbeat() { return Beat.load(std::memory_order_relaxed); }

bool WaitUntilHeld(DWORD timeoutMs) {
    // The event is reset whether or not it was reached, so the next wait needs a fresh signal.
    HANDLE held = StandInEvent("UnarcStandinHeld");
    const bool reached =
        PumpUntil([&] { return WaitForSingleObject(held, 0) == WAIT_OBJECT_0; }, timeoutMs);
    ResetEvent(held);
    CloseHandle(held);
    return reached;
}
