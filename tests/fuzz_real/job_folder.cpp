#include "job_folder.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "arc_writer.h"
#include "host_support/file_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr char SentinelName[] = "a.txt";
// The sentinel is part of the surroundings, so any write to it changes its size or CRC and shows
// as a difference.
constexpr char SentinelText[] = "the sentinel beside the destination: no job may touch it\r\n";

// The long form of a path: whatever the library made, however long or odd
// its name (past MAX_PATH, a trailing dot), is reached through it. The C
// runtime's directory functions, and std::filesystem's iterator with them,
// stop at such names: the walk below uses the system's own calls.
std::wstring Long(const fs::path& path) { return L"\\\\?\\" + path.native(); }

std::string Utf8(const std::wstring& wide) {
    // The first call only measures the UTF-8 length; the second fills a buffer of that size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// A file that cannot be opened reads as 0 bytes, with the CRC of no data.
std::string FileMark(const std::wstring& file) {
    std::ifstream in(fs::path(file), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return std::to_string(bytes.size()) + " bytes, crc " + std::to_string(arc_writer::Crc32(bytes));
}

void ReadTopOf(const std::wstring& drive, Surroundings& out) {
    // The callback answers false for every name, the same answer ReadSurroundings gives the
    // destination it skips, so only the top names are recorded.
    host_support::WalkTree(drive, [&](const std::wstring& path, bool, DWORD error) {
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
    // Clears any folder of the same number left from an earlier run, so the job starts from an
    // empty destination.
    host_support::RemoveFileTree(made.folder);
    // If either folder cannot be created, the caller gets empty paths.
    if (!CreateDirectoryW(Long(made.folder).c_str(), nullptr) || !CreateDirectoryW(Long(made.destination).c_str(), nullptr))
        return {};
    std::ofstream sentinel(made.folder / SentinelName, std::ios::binary);
    sentinel << SentinelText;
    sentinel.close();
    // The stream is checked after close, so a failed write or close also yields empty paths.
    if (!sentinel) return {};
    return made;
}

bool RemoveFolder(const fs::path& folder) { return host_support::RemoveFileTree(folder); }

bool SetAside(const JobFolder& folder, const fs::path& trash) {
    // The result is ignored because trash usually exists from an earlier job.
    CreateDirectoryW(Long(trash).c_str(), nullptr);
    const fs::path target = trash / folder.folder.filename();
    // A same-named folder already in trash is removed first, since MoveFileExW with no flags will
    // not move onto an existing target.
    host_support::RemoveFileTree(target);
    // If the move fails, the folder is removed where it lies; false only when that fails too.
    return MoveFileExW(Long(folder.folder).c_str(), Long(target).c_str(), 0) || host_support::RemoveFileTree(folder.folder);
}

bool HoldsAnything(const fs::path& folder) {
    bool any = false;
    host_support::WalkTree(Long(folder), [&](const std::wstring&, bool, DWORD error) {
        // Only entries read without error count, so a folder whose only entry is unreadable holds
        // nothing.
        any = any || error == 0;
        return false;
    });
    return any;
}

Surroundings ReadSurroundings(const fs::path& work, const fs::path& destination) {
    Surroundings out;
    const std::wstring skipped = Long(destination);
    // Paths are compared in their long form. The destination itself is neither recorded nor
    // entered, while unreadable paths are recorded with their error.
    host_support::WalkTree(Long(work), [&](const std::wstring& path, bool isFolder, DWORD error) {
        if (error != 0) out[path] = "unreadable, error " + std::to_string(error);
        else if (path == skipped) return false;
        else out[path] = isFolder ? "<folder>" : FileMark(path);
        // Returning isFolder has the walk enter folders, so nested files outside the destination
        // are recorded too.
        return isFolder;
    });
    ReadTopOf(L"C:", out);
    ReadTopOf(L"Z:", out);
    return out;
}

// A truncated sentinel, for example, shows as "changed: ...\a.txt (N bytes, crc X -> 0 bytes, crc
// Y)".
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
