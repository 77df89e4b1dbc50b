#include "statement_window.h"

#include "host_output.h"
#include "plugin_api.h"
#include "system_message.h"

namespace {

constexpr char WindowClass[] = "PluginHostStatements";

// The one session; the window and its procedure live on the main thread.
StatementSession* Session = nullptr;

void TakeStatement(WPARAM wParam, const char* statement) {
    ProgressView& view = *Session->View;
    const std::uint32_t number = view.Statements() + 1;
    if (wParam != 1)
        Note("statement %u came with wParam %lu, not 1", number, static_cast<unsigned long>(wParam));
    if (statement == nullptr) {
        Note("statement %u came with a null pointer", number);
        view.Take("");
    } else {
        view.Take(statement);
    }
    if (Session->SlowMs != 0) Sleep(Session->SlowMs);
    if (number == Session->ExitAfter) {
        Session->Plugin->Exit();
        Note("called Exit after statement %u", number);
    }
}

LRESULT CALLBACK StatementProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == PLUGIN_STATEMENT_MESSAGE) {
        TakeStatement(wParam, reinterpret_cast<const char*>(lParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

HWND CreateStatementWindow(StatementSession& session) {
    Session = &session;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = StatementProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = WindowClass;
    if (RegisterClassA(&windowClass) == 0) {
        Note("cannot register the window class: %s", SystemMessage(GetLastError()).c_str());
        return nullptr;
    }
    HWND window = CreateWindowExA(0, WindowClass, "plugin-host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
    if (window == nullptr) Note("cannot create the window: %s", SystemMessage(GetLastError()).c_str());
    return window;
}
