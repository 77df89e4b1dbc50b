#include "job_folder.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "arc_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr char SentinelName[] = "a.txt";
constexpr char SentinelText[] = "the sentinel beside the destination: no job may touch it\r\n";

// The long form of a path: whatever the library made, however long or odd
// its name, can be read and removed through it.
fs::path Long(const fs::path& path) { return fs::path(L"\\\\?\\" + path.native()); }

std::string Utf8(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

std::string FileMark(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return std::to_string(bytes.size()) + " bytes, crc " + std::to_string(arc_writer::Crc32(bytes));
}

void ReadTopOf(const wchar_t* drive, Surroundings& out) {
    std::error_code error;
    for (fs::directory_iterator it(drive, error), end; !error && it != end; it.increment(error))
        out[it->path().native()] = "at the top of a drive";
}

}  // namespace

JobFolder MakeJobFolder(const fs::path& work, std::uint64_t job) {
    std::string name = "j";  // "j" + the number trips a false -Wrestrict of GCC 12
    name += std::to_string(job);
    JobFolder made{work / name, {}};
    made.destination = made.folder / "dest";
    std::error_code error;
    fs::remove_all(Long(made.folder), error);
    fs::create_directories(made.destination, error);
    std::ofstream sentinel(made.folder / SentinelName, std::ios::binary);
    sentinel << SentinelText;
    sentinel.close();
    if (error || !sentinel) return {};
    return made;
}

bool RemoveJobFolder(const JobFolder& folder) {
    std::error_code error;
    fs::remove_all(Long(folder.folder), error);
    return !error && !fs::exists(Long(folder.folder), error);
}

bool HoldsAnything(const fs::path& folder) {
    std::error_code error;
    return fs::directory_iterator(Long(folder), error) != fs::directory_iterator();
}

Surroundings ReadSurroundings(const fs::path& work, const fs::path& destination) {
    Surroundings out;
    const fs::path skipped = Long(destination);
    std::error_code error;
    fs::recursive_directory_iterator it(Long(work), error), end;
    for (; !error && it != end; it.increment(error)) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind;
        out[it->path().native()] = it->is_directory(kind) ? "<folder>" : FileMark(it->path());
    }
    if (error) out[L"(the work folder)"] = "unreadable: " + error.message();
    ReadTopOf(L"C:\\", out);
    ReadTopOf(L"Z:\\", out);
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
