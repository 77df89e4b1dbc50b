// How plugin-host shows the plug-in's bytes: printable ASCII (0x20..0x7E) as
// it is, every other byte as \xNN with two upper-case hex digits.
#pragma once

#include <string>

std::string Printable(const char* text);
