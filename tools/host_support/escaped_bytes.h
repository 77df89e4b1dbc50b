// Bytes as a host shows them on a terminal or in a log: printable ASCII
// (0x20..0x7E) as it is, every other byte as \xNN with two upper-case hex
// digits. The plug-in's texts are in the ANSI code page; this shows them
// the same whatever the terminal's.
#pragma once

#include <string>
#include <string_view>

namespace host_support {

std::string EscapeBytes(std::string_view bytes);

}  // namespace host_support
