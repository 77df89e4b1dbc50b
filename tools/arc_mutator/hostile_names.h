// Names an archive can hold that an extraction on Windows has to survive:
// very long, very deep, all dots, separators of every kind, device names,
// drives, streams and UNC forms, control bytes, bytes that are no UTF-8,
// letters that the OEM code page's best fit turns into dots and slashes,
// quotes and wildcards, blanks at the end, nothing at all.
#pragma once

#include <string>
#include <string_view>

#include "fuzz_random.h"

namespace arc_mutator {

struct HostileName {
    std::string bytes;
    std::string what;  // a short description: "long(70000)", "device(COM1.log)"
};

// A name of one of the kinds above; some are the current name changed.
HostileName MakeHostileName(Random& random, std::string_view current);

}  // namespace arc_mutator
