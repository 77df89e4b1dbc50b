// Plugin.dll as the Windows test programs load it: the thirteen entry points
// found by name, and the stand-in library's settings and hold events. The
// host's side (window, box, message loop) is tools/host_support.
#pragma once

#include <windows.h>

#include <string>

#include "host_interface/plugin_api.h"

struct PluginEntryPoints {
    HMODULE module;
    decltype(&::Copyright) Copyright;
    decltype(&::GetShortInfo) GetShortInfo;
    decltype(&::GetInfo) GetInfo;
    decltype(&::GetType) GetType;
    decltype(&::SetPath) SetPath;
    decltype(&::SetParentWindow) SetParentWindow;
    decltype(&::Draw) Draw;
    decltype(&::SetFile) SetFile;
    decltype(&::GetFile) GetFile;
    decltype(&::SetData) SetData;
    decltype(&::GetData) GetData;
    decltype(&::Exit) Exit;
    decltype(&::Extract) Extract;
};

inline constexpr char PluginFileName[] = "Plugin.dll";

// LoadLibrary on the Plugin.dll beside the program, or on the one at path.
// All members null when it cannot be loaded or an entry point is missing.
PluginEntryPoints LoadPlugin(const char* path = PluginFileName);

// True while some copy of Plugin.dll is loaded in this process.
bool PluginLoaded();

// The stand-in's named manual-reset event "<name>.<pid>", made if absent.
HANDLE StandInEvent(const char* name);

// Sets (or, with "", clears) one of the stand-in's environment settings,
// which it reads at each call: UNARC_STANDIN_LOG, _DELAY_MS, _HOLD, _FAULT,
// _REPLAY, _QUIT.
void SetStandIn(const char* name, const std::string& value);
void ClearStandInSettings();

// Lets a pass held at the UNARC_STANDIN_HOLD point go on.
void ReleaseHold();
