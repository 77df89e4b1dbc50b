// The command the texts of one FreeArcExtract call make up.
#pragma once

#include <string>

struct Command {
    char pass;                // 'l' listing, 'x' extraction
    bool overwrite;           // "-o+": replace existing files
    std::string destination;  // "-dp<dir>"; empty: the current folder
    std::string archive;
};

// Reads the texts up to the first null or empty one: a command word, then
// options, then (after "--", or as the first word not starting with "-")
// the archive path and nothing after it. False for a bad command.
bool ParseCommand(const char* const texts[], int count, Command& out);
