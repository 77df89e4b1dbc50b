// Plugin.dll as plugin-host holds it, and the unarc.dll it may load first.
// Each way a load can fail is told apart, in the system's words.
#pragma once

#include <windows.h>

#include <string>

#include "plugin_api.h"

struct LoadedPlugin {
    HMODULE Module = nullptr;
    std::string Path;    // the loaded module's full path
    decltype(&::SetParentWindow) SetParentWindow = nullptr;
    decltype(&::SetFile) SetFile = nullptr;
    decltype(&::SetData) SetData = nullptr;
    decltype(&::Extract) Extract = nullptr;
    decltype(&::Exit) Exit = nullptr;
    decltype(&::GetData) GetData = nullptr;
    decltype(&::GetFile) GetFile = nullptr;
};

// LoadLibraryA and the exports; on failure notes why and returns false.
bool LoadPlugin(const char* path, LoadedPlugin& plugin);

// Frees plugin-host's own reference; a running job holds one of its own.
void ReleasePlugin(LoadedPlugin& plugin);

// True while any reference keeps the module loaded.
bool PluginStillLoaded(const LoadedPlugin& plugin);

// --unarc: loads the library so that a search for "unarc.dll" by name finds
// it, and checks that it has FreeArcExtract. On failure notes why and
// returns false. It stays loaded for the life of the process; loadedPath is
// the full path the system loaded it from.
bool LoadUnarc(const char* path, std::string& loadedPath);

// After a job found no usable unarc.dll: notes what loading it beside the
// plug-in, then by name along the system's search order, gives.
void ExplainMissingUnarc(const LoadedPlugin& plugin);

// The folder of a module's path, with its final backslash.
std::string FolderOf(const std::string& path);
