// plugin-host: runs one extraction through Plugin.dll the way a host program
// does, and shows what the plug-in sends back. See UsageText in options.cpp.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "info_box_closer.h"
#include "loaded_plugin.h"
#include "options.h"
#include "statement_window.h"
#include "watchdog.h"

namespace {

std::string PluginBesideProgram() {
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length < sizeof path ? length : 0);
    const std::size_t slash = folder.find_last_of("\\/");
    folder.resize(slash == std::string::npos ? 0 : slash + 1);
    return folder + "Plugin.dll";
}

// Handles messages, the statements among them, until the plug-in is unloaded:
// plugin-host's reference freed and the job's worker gone with its own.
void PumpUntilUnloaded(const LoadedPlugin& plugin) {
    while (plugin.Held || PluginStillLoaded(plugin)) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The statements' bytes go out as they are, lines ending in "\n" alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    HostOptions options;
    switch (ParseOptions(argc, argv, options)) {
        case ParseResult::Help: std::fputs(UsageText, stdout); return 0;
        case ParseResult::Bad: return 2;
        case ParseResult::Run: break;
    }

    StatementSession session;
    if (options.TimeoutSeconds != 0) StartWatchdog(options.TimeoutSeconds, session.Received);

    LoadedPlugin plugin;
    const std::string pluginPath = options.PluginPath.empty() ? PluginBesideProgram() : options.PluginPath;
    if (!LoadPlugin(pluginPath.c_str(), plugin)) return 1;

    session.Plugin = &plugin;
    session.ExitAfter = options.ExitAfter;
    session.UnloadAfter = options.UnloadAfter;
    session.SlowMs = options.SlowMs;
    HWND window = CreateStatementWindow(session);
    if (window == nullptr) {
        ReleasePlugin(plugin);
        return 1;
    }

    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    plugin.SetFile(options.Archive.c_str());
    plugin.SetFile(options.Destination.c_str());
    if (options.CloseBox) StartClosingInfoBox();
    plugin.Extract();  // returns once the box is closed and the job's worker started
    StopClosingInfoBox();
    if (options.ExitAfter == 0 && options.UnloadAfter == 0) ReleasePlugin(plugin);

    PumpUntilUnloaded(plugin);
    DestroyWindow(window);
    std::fprintf(stderr, "plugin-host: %u statements received\n", session.Received.load());
    return 0;
}
