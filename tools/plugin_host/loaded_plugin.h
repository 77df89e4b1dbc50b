// Plugin.dll as plugin-host holds it: the module, its full path and the
// exports a host calls to run a job.
#pragma once

#include <windows.h>

#include <string>

#include "plugin_api.h"

struct LoadedPlugin {
    HMODULE Module = nullptr;
    std::string Path;    // the loaded module's full path
    bool Held = false;   // plugin-host's own reference not yet freed
    decltype(&::SetParentWindow) SetParentWindow = nullptr;
    decltype(&::SetFile) SetFile = nullptr;
    decltype(&::Extract) Extract = nullptr;
    decltype(&::Exit) Exit = nullptr;
};

// LoadLibraryA and the exports; on failure prints why and returns false.
bool LoadPlugin(const char* path, LoadedPlugin& plugin);

// Frees plugin-host's own reference, once: true when this call freed it. A
// running job keeps the module loaded through a reference of its own.
bool ReleasePlugin(LoadedPlugin& plugin);

// True while any reference keeps the module loaded.
bool PluginStillLoaded(const LoadedPlugin& plugin);
