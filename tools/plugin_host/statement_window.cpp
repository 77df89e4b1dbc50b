#include "statement_window.h"

#include <cstdio>

#include "printable.h"

namespace {

constexpr UINT StatementMessage = 2247;
constexpr char WindowClass[] = "PluginHostStatements";

// The one session; the window and its procedure live on the main thread.
StatementSession* Session = nullptr;

void TakeStatement(WPARAM wParam, const char* statement) {
    const std::uint32_t number = ++Session->Received;
    if (wParam != 1)
        std::fprintf(stderr, "plugin-host: statement %u came with wParam %lu, not 1\n", number,
                     static_cast<unsigned long>(wParam));
    if (statement == nullptr) {
        std::fprintf(stderr, "plugin-host: statement %u came with a null pointer\n", number);
    } else {
        const std::string line = Printable(statement) + '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (Session->SlowMs != 0) Sleep(Session->SlowMs);

    // The worker waits in SendMessage until this returns, holding its own
    // reference: the plug-in is loaded here even after plugin-host freed its
    // reference, so Exit may be called safely.
    LoadedPlugin& plugin = *Session->Plugin;
    if (number == Session->ExitAfter) {
        plugin.Exit();
        std::fprintf(stderr, "plugin-host: called Exit after statement %u\n", number);
        if (Session->UnloadAfter == 0) ReleasePlugin(plugin);
    }
    if (number == Session->UnloadAfter && ReleasePlugin(plugin)) {
        std::fprintf(stderr, "plugin-host: freed its reference after statement %u; the plug-in is %s\n",
                     number, PluginStillLoaded(plugin) ? "still loaded" : "gone");
    }
}

LRESULT CALLBACK StatementProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == StatementMessage) {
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
        std::fprintf(stderr, "plugin-host: cannot register the window class (error %lu)\n",
                     GetLastError());
        return nullptr;
    }
    HWND window = CreateWindowExA(0, WindowClass, "plugin-host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  windowClass.hInstance, nullptr);
    if (window == nullptr)
        std::fprintf(stderr, "plugin-host: cannot create the window (error %lu)\n", GetLastError());
    return window;
}
