// plugin-host: runs one extraction through Plugin.dll the way a host program
// does, shows its progress and ends with its outcome. See UsageText in
// options.cpp.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "host_output.h"
#include "host_support/pump.h"
#include "info_box_closer.h"
#include "loaded_plugin.h"
#include "options.h"
#include "outcome.h"
#include "progress_view.h"
#include "statement_window.h"
#include "watchdog.h"

namespace {

std::string PluginBesideProgram() {
    char path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return FolderOf(std::string(path, length < sizeof path ? length : 0)) + "Plugin.dll";
}

// Handles messages until GetData leaves "running"; asks the job to stop once
// the time is up. Returns the outcome.
std::int32_t WaitForOutcome(const LoadedPlugin& plugin, ProgressView& view) {
    bool exitCalled = false;
    std::int32_t outcome;
    while ((outcome = plugin.GetData()) == PLUGIN_JOB_RUNNING) {
        host_support::PumpMessagesOnce(100);
        view.Tick();
        if (TimeIsUp() && !exitCalled) {
            exitCalled = true;
            plugin.Exit();
            Note("time is up: asked the job to stop (Exit); waiting up to %u s for it to end", GraceSeconds);
        }
    }
    return outcome;
}

// A plug-in before 1.1.0 tells nothing: its job is over when, plugin-host's
// reference freed, the worker's own is gone and the module with it.
void WaitForUnload(LoadedPlugin& plugin, ProgressView& view) {
    ReleasePlugin(plugin);
    while (PluginStillLoaded(plugin)) {
        host_support::PumpMessagesOnce(100);
        view.Tick();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Usage and parse errors go through stdio; the rest through host_output.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    StartOutput();

    HostOptions options;
    switch (ParseOptions(argc, argv, options)) {
        case ParseResult::Help: std::fputs(UsageText, stdout); return ExitFinished;
        case ParseResult::Bad: return ExitBadCommandLine;
        case ParseResult::Run: break;
    }

    std::string unarcPath;
    if (!options.UnarcPath.empty() && !LoadUnarc(options.UnarcPath.c_str(), unarcPath)) return ExitNoUnarc;
    LoadedPlugin plugin;
    const std::string pluginPath = options.PluginPath.empty() ? PluginBesideProgram() : options.PluginPath;
    if (!LoadPlugin(pluginPath.c_str(), plugin)) return ExitNoPlugin;
    const std::string besidePlugin = FolderOf(plugin.Path) + "unarc.dll";
    if (!unarcPath.empty() && lstrcmpiA(unarcPath.c_str(), besidePlugin.c_str()) != 0 &&
        GetFileAttributesA(besidePlugin.c_str()) != INVALID_FILE_ATTRIBUTES)
        Note("note: the plug-in takes %s, beside it, before the --unarc library", besidePlugin.c_str());

    ProgressView view(options.Raw ? ViewMode::Raw : StdoutIsConsole() ? ViewMode::Console : ViewMode::Lines);
    StatementSession session{&plugin, &view, options.ExitAfter, options.SlowMs};
    HWND window = CreateStatementWindow(session);
    if (window == nullptr) return ExitHostFailed;
    if (options.TimeoutSeconds != 0) StartWatchdog(options.TimeoutSeconds);

    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    plugin.SetFile(options.Archive.c_str());
    plugin.SetFile(options.Destination.c_str());
    if (options.Bytes) plugin.SetData(PLUGIN_PROGRESS_BY_BYTES);
    if (options.CloseBox)
        StartClosingInfoBox();
    else
        Note("waiting for you to close the information box (--yes closes it)");
    plugin.Extract();  // returns once the box is closed and the job is queued
    StopClosingInfoBox();
    WatchJob();

    std::int32_t outcome = WaitForOutcome(plugin, view);
    if (outcome == PLUGIN_JOB_NONE) WaitForUnload(plugin, view);
    StopWatchdog();
    view.Finish();

    const char* text = plugin.Module != nullptr ? plugin.GetFile() : "";
    Note("%s (outcome %d); %u statements in %.1f s", *text != '\0' ? text : "the job ended", outcome,
         view.Statements(), view.Elapsed());
    if (const char* advice = OutcomeAdvice(outcome)) Note("%s", advice);
    if (outcome == PLUGIN_JOB_NO_LIBRARY) ExplainMissingUnarc(plugin);
    DestroyWindow(window);
    return TimeIsUp() ? ExitTimedOut : ExitCodeFor(outcome);
}
