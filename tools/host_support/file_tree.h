// A folder as the tests compare it after a job: every file and folder under
// the root, by its path relative to the root ("/" between the parts, UTF-8),
// mapped to the file's bytes or, for a folder, to "<folder>".
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace host_support {

using FileTree = std::map<std::string, std::string>;

// Empty when the root does not exist. Reads trees past MAX_PATH too.
FileTree ReadFileTree(const std::filesystem::path& root);

// Removes the folder root and all it holds, past MAX_PATH too (links are
// removed, not followed); false when something stayed.
bool RemoveFileTree(const std::filesystem::path& root);

}  // namespace host_support
