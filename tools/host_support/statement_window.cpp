/*
 * Registers one window class on first use and creates windows that carry a WindowState through
 * CreateWindowA's creation parameter into GWLP_USERDATA. StatementProc adopts it at WM_NCCREATE
 * and calls the handlers through Run. It frees the state at WM_NCDESTROY, unless a handler of that
 * window is still on the stack; then the last Run to return frees it. PostDestroyRequest lets a
 * handler ask for destruction from the message loop instead of from inside itself.
 */
#include "host_support/statement_window.h"

#include "host_interface/plugin_api.h"

namespace host_support {
namespace {

constexpr char ClassName[] = "PluginHostStatements";
constexpr UINT DestroyRequest = WM_APP + 1;

// What a window holds, from WM_NCCREATE to WM_NCDESTROY. A handler may
// destroy its own window: the state then outlives the window until the
// handler has returned.
struct WindowState {
    StatementHandler onStatement;
    std::function<void()> onDestroy;
    int running = 0;       // handlers of this window on the stack
    bool adopted = false;  // the window owns it (WM_NCCREATE came)
    bool gone = false;     // WM_NCDESTROY came while a handler ran
};

WindowState* StateOf(HWND window) {
    return reinterpret_cast<WindowState*>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

// Counting the handler lets a DestroyWindow inside it, which reaches WM_NCDESTROY before call
// returns, only mark the state gone; the outermost Run then deletes it.
template <typename Call>
void Run(WindowState* state, Call call) {
    ++state->running;
    call();
    if (--state->running == 0 && state->gone) delete state;
}

LRESULT CALLBACK StatementProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* state = static_cast<WindowState*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
        state->adopted = true;
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    }
    WindowState* state = StateOf(window);
    // Messages that come before WM_NCCREATE or after WM_NCDESTROY find no state.
    if (state == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    switch (message) {
        case PLUGIN_STATEMENT_MESSAGE:
            if (state->onStatement)
                Run(state, [&] { state->onStatement(wParam, reinterpret_cast<const char*>(lParam)); });
            return 0;
        case DestroyRequest:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            if (state->onDestroy) Run(state, [&] { state->onDestroy(); });
            return DefWindowProcA(window, message, wParam, lParam);
        case WM_NCDESTROY:
            // Cleared first, so that any later message for this handle falls to DefWindowProcA
            // instead of reaching freed state.
            SetWindowLongPtrA(window, GWLP_USERDATA, 0);
            if (state->running != 0)
                state->gone = true;
            else
                delete state;
            return DefWindowProcA(window, message, wParam, lParam);
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

}  // namespace

HWND CreateStatementWindow(StatementHandler onStatement, std::function<void()> onDestroy) {
    // A static initializer registers the class once per process; if registration fails, the atom
    // stays 0 and every call returns null.
    static const ATOM windowClass = [] {
        WNDCLASSA description{};
        description.lpfnWndProc = StatementProc;
        description.hInstance = GetModuleHandleA(nullptr);
        description.lpszClassName = ClassName;
        return RegisterClassA(&description);
    }();
    if (windowClass == 0) return nullptr;
    auto* state = new WindowState{std::move(onStatement), std::move(onDestroy)};
    HWND window = CreateWindowA(ClassName, "host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleA(nullptr), state);
    // Once WM_NCCREATE has run, the window owns the state and its destruction frees it. Only a
    // failure before that leaves the state here to delete, with GetLastError kept across the
    // delete.
    if (window == nullptr && !state->adopted) {
        const DWORD error = GetLastError();
        delete state;
        SetLastError(error);
    }
    return window;
}

void PostDestroyRequest(HWND window) { PostMessageA(window, DestroyRequest, 0, 0); }

}  // namespace host_support
