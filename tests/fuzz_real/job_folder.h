// Where a fuzz job extracts, and what lies around it. Each job gets a fresh
// destination folder with a sentinel file beside it, named like an entry of
// the seeds so that an entry escaping by one level would truncate it. What
// the work folder holds outside the destination (the archive, the sentinel,
// any folder left by an earlier job), and the names at the top of drives C:
// and Z:, are read before and after the job: any difference is a write
// outside the destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct JobFolder {
    std::filesystem::path folder;       // work\j<job>
    std::filesystem::path destination;  // work\j<job>\dest
};

// Empty paths when the folder cannot be made.
JobFolder MakeJobFolder(const std::filesystem::path& work, std::uint64_t job);

// Removes a folder and all it holds, however long or odd the paths in it;
// false when something stayed.
bool RemoveFolder(const std::filesystem::path& folder);

// Moves the job's folder out of the work folder into trash (a rename: quick
// however deep a tree the library made, where removing a tree 1,000 folders
// deep through Wine takes a minute), or removes it where it cannot be
// moved. The driver script empties trash from outside. False when the
// folder stayed (it is then part of what later jobs must leave alone).
bool SetAside(const JobFolder& folder, const std::filesystem::path& trash);

bool HoldsAnything(const std::filesystem::path& folder);

// Each path outside the destination: a file's size and CRC, or "<folder>".
using Surroundings = std::map<std::wstring, std::string>;

Surroundings ReadSurroundings(const std::filesystem::path& work, const std::filesystem::path& destination);

// "new: ...", "changed: ...", "gone: ..."; empty when nothing differs.
std::vector<std::string> Differences(const Surroundings& before, const Surroundings& after);
