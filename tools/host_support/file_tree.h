// A folder as the tests compare it after a job: every file and folder under
// the root, by its path relative to the root ("/" between the parts, UTF-8),
// mapped to the file's bytes or, for a folder, to "<folder>".
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace host_support {

using FileTree = std::map<std::string, std::string>;

// Empty when the root does not exist. Reads trees past MAX_PATH too.
FileTree ReadFileTree(const std::filesystem::path& root);

// Removes the folder root and all it holds, past MAX_PATH too and however
// deep (links are removed, not followed); false when something stayed.
bool RemoveFileTree(const std::filesystem::path& root);

// Every path below root (a "\\?\" form), a folder before what it holds;
// visit(path, isFolder, error) says whether to go into a folder, and
// leave(path), if given, runs for each folder once all it holds has been
// visited (root last). Links are not followed. A folder that cannot be read
// is visited again with the system's error. Depth first, without recursion
// and with one path buffer: the library can make trees 16,000 folders deep.
using TreeVisit = std::function<bool(const std::wstring& path, bool isFolder, DWORD error)>;
void WalkTree(const std::wstring& root, const TreeVisit& visit,
              const std::function<void(const std::wstring& folder)>& leave = {});

}  // namespace host_support
