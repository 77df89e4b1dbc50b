#include "stress_host.h"

#include <atomic>

namespace {

constexpr UINT StatementMessage = PLUGIN_STATEMENT_MESSAGE;
constexpr UINT DestroyRequest = WM_APP + 1;  // to the host window
constexpr UINT StallRequest = WM_APP + 2;    // to the second window's thread

std::function<void(std::size_t)> HostStatementHook;
std::function<void()> HostDestroyedHook;
std::function<void()> BoxAction;
int Boxes = 0;
HHOOK BoxHook = nullptr;
std::atomic<std::uint64_t> Beat{0};

std::size_t Log(Receiver window, LPARAM statement) {
    StatementLog& log = Statements();
    std::lock_guard guard(log.lock);
    log.arrivals.push_back({window, reinterpret_cast<const char*>(statement)});
    return log.arrivals.size();
}

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == StatementMessage) {
        const std::size_t size = Log(Receiver::Host, lParam);
        if (HostStatementHook) HostStatementHook(size);
        return 0;
    }
    if (message == DestroyRequest) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY && HostDestroyedHook) HostDestroyedHook();
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK SecondWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == StatementMessage) {
        Log(Receiver::Second, lParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeWindow(const char* className, WNDPROC procedure) {
    WNDCLASSA description{};
    description.lpfnWndProc = procedure;
    description.hInstance = GetModuleHandleA(nullptr);
    description.lpszClassName = className;
    RegisterClassA(&description);  // fails harmlessly once registered
    return CreateWindowA(className, className, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

struct SecondStart {
    HANDLE ready;
    HWND window;
};

DWORD WINAPI SecondWindowThread(void* parameter) {
    auto* start = static_cast<SecondStart*>(parameter);
    HWND window = MakeWindow("PluginStressSecond", SecondWindowProc);
    start->window = window;
    SetEvent(start->ready);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == nullptr && message.message == StallRequest) {
            Sleep(static_cast<DWORD>(message.wParam));  // no messages handled meanwhile
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    DestroyWindow(window);
    return 0;
}

// A box can be activated more than once (when another program's window takes
// the focus and gives it back): it is counted when it is made, and its
// action runs at its first activation only.
HWND BoxAwaitingAction = nullptr;

LRESULT CALLBACK BoxHookProc(int code, WPARAM wParam, LPARAM lParam) {
    HWND window = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_CREATEWND && IsInfoBox(window)) {
        ++Boxes;
        BoxAwaitingAction = window;
    }
    if (code == HCBT_ACTIVATE && IsInfoBox(window)) {
        if (window == BoxAwaitingAction) {
            BoxAwaitingAction = nullptr;
            if (BoxAction) {
                auto action = std::move(BoxAction);
                BoxAction = nullptr;
                action();
            }
        }
        PostMessageA(window, WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(BoxHook, code, wParam, lParam);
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

HWND CreateHostWindow() { return MakeWindow("PluginStressHost", HostWindowProc); }

void SetHostStatementHook(std::function<void(std::size_t)> hook) { HostStatementHook = std::move(hook); }

void PostDestroyHostWindow(HWND window) { PostMessageA(window, DestroyRequest, 0, 0); }

void SetHostDestroyedHook(std::function<void()> hook) { HostDestroyedHook = std::move(hook); }

SecondWindow StartSecondWindow() {
    SecondWindow second;
    SecondStart start{CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr};
    second.thread = CreateThread(nullptr, 0, SecondWindowThread, &start, 0, &second.threadId);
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
    second = SecondWindow{};
}

void CloseEveryBox() {
    if (BoxHook == nullptr) BoxHook = SetWindowsHookExA(WH_CBT, BoxHookProc, nullptr, GetCurrentThreadId());
}

void SetBoxAction(std::function<void()> action) { BoxAction = std::move(action); }

int BoxesShown() { return Boxes; }

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    while (!done()) {
        Heartbeat();
        if (GetTickCount64() - start > timeoutMs) return false;
        PumpMessagesOnce(2);
    }
    return true;
}

void Heartbeat() { Beat.store(GetTickCount64(), std::memory_order_relaxed); }

std::uint64_t LastHeartbeat() { return Beat.load(std::memory_order_relaxed); }

bool WaitUntilHeld(DWORD timeoutMs) {
    HANDLE held = StandInEvent("UnarcStandinHeld");
    const bool reached =
        PumpUntil([&] { return WaitForSingleObject(held, 0) == WAIT_OBJECT_0; }, timeoutMs);
    ResetEvent(held);
    CloseHandle(held);
    return reached;
}

