#include "plugin_library.h"

#include <string>

namespace {
template <typename Function>
bool Find(HMODULE module, Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return function != nullptr;
}
}  // namespace

PluginEntryPoints LoadPlugin(const char* path) {
    PluginEntryPoints plugin{};
    plugin.module = LoadLibraryA(path);
    if (plugin.module == nullptr) return plugin;
    // Using & instead of && runs every lookup even after one fails; any miss still leaves complete
    // false.
    const bool complete =
        Find(plugin.module, plugin.Copyright, "Copyright") &
        Find(plugin.module, plugin.GetShortInfo, "GetShortInfo") &
        Find(plugin.module, plugin.GetInfo, "GetInfo") & Find(plugin.module, plugin.GetType, "GetType") &
        Find(plugin.module, plugin.SetPath, "SetPath") &
        Find(plugin.module, plugin.SetParentWindow, "SetParentWindow") &
        Find(plugin.module, plugin.Draw, "Draw") & Find(plugin.module, plugin.SetFile, "SetFile") &
        Find(plugin.module, plugin.GetFile, "GetFile") & Find(plugin.module, plugin.SetData, "SetData") &
        Find(plugin.module, plugin.GetData, "GetData") & Find(plugin.module, plugin.Exit, "Exit") &
        Find(plugin.module, plugin.Extract, "Extract");
    // A partial set is never returned: the module is freed and every member reset to null.
    if (!complete) {
        FreeLibrary(plugin.module);
        plugin = PluginEntryPoints{};
    }
    return plugin;
}

bool PluginLoaded() { return GetModuleHandleA(PluginFileName) != nullptr; }

HANDLE StandInEvent(const char* name) {
    // The pid suffix keeps concurrent test processes apart, e.g. "UnarcStandinRelease.4242".
    const std::string full = std::string(name) + "." + std::to_string(GetCurrentProcessId());
    // Manual-reset and initially unsignalled; an event already made under this name is opened
    // instead.
    return CreateEventA(nullptr, TRUE, FALSE, full.c_str());
}

void SetStandIn(const char* name, const std::string& value) {
    // Passing null removes the variable rather than setting it empty.
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

void ClearStandInSettings() {
    for (const char* name : {"UNARC_STANDIN_LOG", "UNARC_STANDIN_DELAY_MS", "UNARC_STANDIN_HOLD",
                             "UNARC_STANDIN_FAULT", "UNARC_STANDIN_REPLAY", "UNARC_STANDIN_QUIT"})
        SetStandIn(name, "");
}

void ReleaseHold() {
    HANDLE release = StandInEvent("UnarcStandinRelease");
    // A manual-reset event stays signalled once set.
    SetEvent(release);
    CloseHandle(release);
}
