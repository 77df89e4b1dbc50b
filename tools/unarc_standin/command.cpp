/*
 * Parses the texts of one FreeArcExtract call into a `Command`: verb, options, then exactly one
 * archive path.
 */
#include "command.h"

#include <string_view>

bool ParseCommand(const char* const texts[], int count, Command& out) {
    out = Command{};
    int used = 0;
    while (used < count && texts[used] != nullptr && texts[used][0] != '\0') ++used;
    if (used == 0) return false;

    const std::string_view verb = texts[0];
    if (verb != "l" && verb != "x") return false;
    out.pass = verb[0];

    int at = 1;
    for (; at < used; ++at) {
        const std::string_view word = texts[at];
        if (word == "--") {
            ++at;
            break;
        }
        // The first word without a leading '-' ends the options and becomes the archive.
        if (word[0] != '-') break;
        if (word == "-o+") {
            out.overwrite = true;
        } else if (word.starts_with("-dp") && word.size() > 3) {
            out.destination = word.substr(3);
        } else {
            return false;
        }
    }
    // For "x", "-o+", "a.arc": used is 3, at stops at 2, and 3 − 2 = 1.
    if (used - at != 1) return false;  // exactly one archive path
    out.archive = texts[at];
    return true;
}
