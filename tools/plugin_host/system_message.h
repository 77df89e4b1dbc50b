// The system's own words for an error code, as FormatMessage gives them.
#pragma once

#include <windows.h>

#include <string>

// E.g. "The specified module could not be found. (error 126)"; the number
// alone when the system has no text for it.
std::string SystemMessage(DWORD error);
