// The statements a test expects the host's window to receive, built from the
// variable names the host header defines.
#pragma once

#include <string>

#include "host_interface/plugin_api.h"

inline std::string Name(const std::string& value) { return PLUGIN_FILE_NAME_VARIABLE " = '" + value + "'"; }
inline std::string Progress(const std::string& value) { return PLUGIN_PROGRESS_VARIABLE " = '" + value + "'"; }
