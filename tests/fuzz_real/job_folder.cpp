#include "job_folder.h"

#include <windows.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "arc_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr char SentinelName[] = "a.txt";
constexpr char SentinelText[] = "the sentinel beside the destination: no job may touch it\r\n";

// The long form of a path: whatever the library made, however long or odd
// its name (past MAX_PATH, a trailing dot), is reached through it. The C
// runtime's directory functions, and std::filesystem's iterator with them,
// stop at such names: the walk below uses the system's own calls.
std::wstring Long(const fs::path& path) { return L"\\\\?\\" + path.native(); }

std::string Utf8(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// Every path below root (long forms), a folder before what it holds;
// visit(path, isFolder, error) says whether to go into a folder, and
// leave(path), if given, runs for each folder once all it holds has been
// visited (root last). Links are not followed. A folder that cannot be read
// is visited again with the system's error. Depth first, without recursion
// and with one path buffer: the library can make trees 16,000 folders deep.
using Visit = std::function<bool(const std::wstring& path, bool isFolder, DWORD error)>;

void Walk(const std::wstring& root, const Visit& visit, const std::function<void(const std::wstring&)>& leave = {}) {
    struct Frame {
        HANDLE search;
        std::size_t length;  // of the folder's path
        WIN32_FIND_DATAW found;
        bool unread;         // found holds an entry not visited yet
    };
    std::wstring path = root;
    std::vector<Frame> frames;
    auto enter = [&] {
        Frame frame{};
        frame.length = path.size();
        frame.search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &frame.found, FindExSearchNameMatch,
                                        nullptr, 0);
        if (frame.search == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND) visit(path, true, error);
            return;
        }
        frame.unread = true;
        frames.push_back(frame);
    };
    enter();
    while (!frames.empty()) {
        Frame& top = frames.back();
        if (!top.unread && !FindNextFileW(top.search, &top.found)) {
            FindClose(top.search);
            path.resize(top.length);
            frames.pop_back();
            if (leave) leave(path);
            if (!frames.empty()) path.resize(frames.back().length);
            continue;
        }
        top.unread = false;
        const std::wstring_view name = top.found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = top.found.dwFileAttributes;
        const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        path.resize(top.length);
        path += L'\\';
        path += name;
        if (visit(path, isFolder, 0) && isFolder) enter();  // top is not used again: enter may move it
    }
}

// Removes the folder and all it holds; false when something stayed.
bool RemoveTree(const std::wstring& folder) {
    Walk(
        folder,
        [](const std::wstring& path, bool isFolder, DWORD error) {
            if (error != 0 || isFolder) return error == 0;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());  // a link to a folder
            return false;
        },
        [](const std::wstring& path) {
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            RemoveDirectoryW(path.c_str());
        });
    return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

std::string FileMark(const std::wstring& file) {
    std::ifstream in(fs::path(file), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return std::to_string(bytes.size()) + " bytes, crc " + std::to_string(arc_writer::Crc32(bytes));
}

void ReadTopOf(const std::wstring& drive, Surroundings& out) {
    Walk(drive, [&](const std::wstring& path, bool, DWORD error) {
        out[path] = error != 0 ? "unreadable, error " + std::to_string(error) : "at the top of a drive";
        return false;
    });
}

}  // namespace

JobFolder MakeJobFolder(const fs::path& work, std::uint64_t job) {
    std::string name = "j";  // "j" + the number trips a false -Wrestrict of GCC 12
    name += std::to_string(job);
    JobFolder made{work / name, {}};
    made.destination = made.folder / "dest";
    RemoveTree(Long(made.folder));
    if (!CreateDirectoryW(Long(made.folder).c_str(), nullptr) || !CreateDirectoryW(Long(made.destination).c_str(), nullptr))
        return {};
    std::ofstream sentinel(made.folder / SentinelName, std::ios::binary);
    sentinel << SentinelText;
    sentinel.close();
    if (!sentinel) return {};
    return made;
}

bool RemoveFolder(const fs::path& folder) { return RemoveTree(Long(folder)); }

bool SetAside(const JobFolder& folder, const fs::path& trash) {
    CreateDirectoryW(Long(trash).c_str(), nullptr);
    const fs::path target = trash / folder.folder.filename();
    RemoveTree(Long(target));
    return MoveFileExW(Long(folder.folder).c_str(), Long(target).c_str(), 0) || RemoveTree(Long(folder.folder));
}

bool HoldsAnything(const fs::path& folder) {
    bool any = false;
    Walk(Long(folder), [&](const std::wstring&, bool, DWORD error) {
        any = any || error == 0;
        return false;
    });
    return any;
}

Surroundings ReadSurroundings(const fs::path& work, const fs::path& destination) {
    Surroundings out;
    const std::wstring skipped = Long(destination);
    Walk(Long(work), [&](const std::wstring& path, bool isFolder, DWORD error) {
        if (error != 0) out[path] = "unreadable, error " + std::to_string(error);
        else if (path == skipped) return false;
        else out[path] = isFolder ? "<folder>" : FileMark(path);
        return isFolder;
    });
    ReadTopOf(L"C:", out);
    ReadTopOf(L"Z:", out);
    return out;
}

std::vector<std::string> Differences(const Surroundings& before, const Surroundings& after) {
    std::vector<std::string> out;
    for (const auto& [path, mark] : after) {
        const auto was = before.find(path);
        if (was == before.end()) out.push_back("new: " + Utf8(path) + " (" + mark + ")");
        else if (was->second != mark) out.push_back("changed: " + Utf8(path) + " (" + was->second + " -> " + mark + ")");
    }
    for (const auto& [path, mark] : before)
        if (after.find(path) == after.end()) out.push_back("gone: " + Utf8(path));
    return out;
}
