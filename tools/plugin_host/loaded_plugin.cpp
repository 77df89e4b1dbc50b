/*
 * Loads Plugin.dll and a --unarc library with the ANSI loader calls, and reports each failure
 * through Note in the system's words. LoadPlugin resolves every export into LoadedPlugin's
 * pointers and frees the module if any export is missing, so on failure Module is null. The full
 * path it stores is what PluginStillLoaded later looks up and what ExplainMissingUnarc takes the
 * plug-in's folder from.
 */
#include "loaded_plugin.h"

#include "host_output.h"
#include "system_message.h"

namespace {

constexpr char UnarcExport[] = "FreeArcExtract";

template <typename Function>
bool Resolve(HMODULE module, const char* path, const char* name, Function& function) {
    // Going through void* turns GetProcAddress's FARPROC into the exact pointer type without a
    // direct cast between unrelated function types.
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (function == nullptr) {
        // Saved at once, so that the calls made while building the note cannot replace it.
        const DWORD error = GetLastError();
        Note("%s is not the plug-in: it has no export %s: %s", path, name, SystemMessage(error).c_str());
    }
    return function != nullptr;
}

std::string ModulePath(HMODULE module) {
    char full[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(module, full, sizeof full);
    // A length of sizeof full means the name was cut off. Both that case and a failure give an
    // empty string, which LoadPlugin replaces with the path it was given.
    return length == 0 || length >= sizeof full ? std::string() : std::string(full, length);
}

bool IsUnarcFileName(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // lstrcmpiA ignores case, so "UNARC.DLL" passes too. Only the name after the last slash or
    // backslash counts.
    return lstrcmpiA(name.c_str(), "unarc.dll") == 0;
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool LoadPlugin(const char* path, LoadedPlugin& plugin) {
    plugin.Module = LoadLibraryA(path);
    if (plugin.Module == nullptr) {
        const DWORD error = GetLastError();
        Note("cannot load the plug-in %s: %s", path, SystemMessage(error).c_str());
        // ERROR_MOD_NOT_FOUND while the file itself exists points to a dependency that failed to
        // load, not to the file.
        if (error == ERROR_MOD_NOT_FOUND && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
            Note("the file is there: a DLL it imports is missing (Plugin.dll 1.0.0 imports unarc.dll)");
        return false;
    }
    plugin.Path = ModulePath(plugin.Module);
    // The path as given is the fallback, so Path is never empty after a successful load.
    if (plugin.Path.empty()) plugin.Path = path;
    if (!Resolve(plugin.Module, path, "SetParentWindow", plugin.SetParentWindow) ||
        !Resolve(plugin.Module, path, "SetFile", plugin.SetFile) ||
        !Resolve(plugin.Module, path, "SetData", plugin.SetData) ||
        !Resolve(plugin.Module, path, "Extract", plugin.Extract) ||
        !Resolve(plugin.Module, path, "Exit", plugin.Exit) ||
        !Resolve(plugin.Module, path, "GetData", plugin.GetData) ||
        !Resolve(plugin.Module, path, "GetFile", plugin.GetFile)) {
        ReleasePlugin(plugin);
        return false;
    }
    return true;
}

void ReleasePlugin(LoadedPlugin& plugin) {
    if (plugin.Module != nullptr) FreeLibrary(plugin.Module);
    plugin.Module = nullptr;
}

bool PluginStillLoaded(const LoadedPlugin& plugin) {
    // Looks the module up by its full path without adding a reference. The result turns null once
    // every FreeLibrary, the job's included, has run.
    return GetModuleHandleA(plugin.Path.c_str()) != nullptr;
}

bool LoadUnarc(const char* path, std::string& loadedPath) {
    // The plug-in asks for the library by its name: a file called otherwise
    // is never what it finds.
    if (!IsUnarcFileName(path)) {
        Note("--unarc %s: the file must be called unarc.dll, the name the plug-in looks for", path);
        return false;
    }
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        Note("cannot load the unarc.dll given with --unarc (%s): %s", path,
             SystemMessage(GetLastError()).c_str());
        return false;
    }
    // A library without the export is freed again, so only a usable one stays loaded for the
    // plug-in's search by name.
    if (GetProcAddress(module, UnarcExport) == nullptr) {
        Note("%s is no usable unarc.dll: it has no export %s: %s", path, UnarcExport,
             SystemMessage(GetLastError()).c_str());
        FreeLibrary(module);
        return false;
    }
    loadedPath = ModulePath(module);
    return true;
}

void ExplainMissingUnarc(const LoadedPlugin& plugin) {
    // Where the plug-in looks, in its order (after a unarc.dll the host
    // loaded itself, which --unarc gives).
    char system[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryA(system, MAX_PATH);
    const std::string places[][2] = {{"beside the plug-in", FolderOf(plugin.Path) + "unarc.dll"},
                                     {"beside the host program", FolderOf(ModulePath(nullptr)) + "unarc.dll"},
                                     {"in the system folder", std::string(system, length) + "\\unarc.dll"}};
    for (const auto& place : places) {
        // GetLastError is read only when the lookup failed, to say why the file is not at that
        // place.
        const bool there = GetFileAttributesA(place[1].c_str()) != INVALID_FILE_ATTRIBUTES;
        Note("%s, %s: %s", place[0].c_str(), place[1].c_str(),
             there ? "there now" : SystemMessage(GetLastError()).c_str());
    }
    Note("put FreeArc's unarc.dll beside Plugin.dll, or name one with --unarc PATH");
}
