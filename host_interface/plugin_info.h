// The plug-in's fixed texts: what the information calls answer, and what the
// version resource shows in the file's properties.
#pragma once

#include "plugin_version.h"  // generated from the project's version

#define PLUGIN_VERSION_TEXT PLUGIN_VERSION
#define PLUGIN_VERSION_NUMBERS PLUGIN_VERSION_MAJOR, PLUGIN_VERSION_MINOR, PLUGIN_VERSION_PATCH, 0
#define PLUGIN_PRODUCT_NAME "FreeArc extraction plug-in"
#define PLUGIN_DESCRIPTION "Extracts FreeArc archives and reports each file to the host"
#define PLUGIN_COPYRIGHT "Copyright (c) 2026 The Plugin developers"
#define PLUGIN_CONTACT "plugin-developers@users.noreply.invalid"

#ifdef __cplusplus
inline constexpr char PluginCopyright[] = PLUGIN_COPYRIGHT;
inline constexpr char PluginShortInfo[] = PLUGIN_PRODUCT_NAME " " PLUGIN_VERSION ": " PLUGIN_DESCRIPTION;
inline constexpr char PluginContact[] = PLUGIN_CONTACT;
#endif
