#include "loaded_plugin.h"

#include <cstdio>

namespace {

template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (function == nullptr) std::fprintf(stderr, "plugin-host: the plug-in has no export %s\n", name);
    return function != nullptr;
}

}  // namespace

bool LoadPlugin(const char* path, LoadedPlugin& plugin) {
    plugin.Module = LoadLibraryA(path);
    if (plugin.Module == nullptr) {
        std::fprintf(stderr, "plugin-host: cannot load %s (error %lu)\n", path, GetLastError());
        return false;
    }
    plugin.Held = true;
    char full[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(plugin.Module, full, sizeof full);
    if (length == 0 || length >= sizeof full) {
        std::fprintf(stderr, "plugin-host: cannot tell where %s was loaded from\n", path);
        ReleasePlugin(plugin);
        return false;
    }
    plugin.Path.assign(full, length);
    if (!Resolve(plugin.Module, "SetParentWindow", plugin.SetParentWindow) ||
        !Resolve(plugin.Module, "SetFile", plugin.SetFile) ||
        !Resolve(plugin.Module, "Extract", plugin.Extract) ||
        !Resolve(plugin.Module, "Exit", plugin.Exit)) {
        ReleasePlugin(plugin);
        return false;
    }
    return true;
}

bool ReleasePlugin(LoadedPlugin& plugin) {
    if (!plugin.Held) return false;
    plugin.Held = false;
    FreeLibrary(plugin.Module);
    return true;
}

bool PluginStillLoaded(const LoadedPlugin& plugin) {
    return GetModuleHandleA(plugin.Path.c_str()) != nullptr;
}
