#include "stress_jobs.h"

#include <windows.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include "support/percent_reference.h"
#include "support/statements.h"

namespace {

std::string Slashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::string Bytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The whole tree the job should leave: every entry, and every folder above
// one (created on the way).
Tree ExpectedTree(const StressJob& job) {
    Tree tree;
    for (const ArchiveItem& item : job.items) {
        const std::string path = Slashes(item.path);
        for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
            tree[path.substr(0, cut)] = "<folder>";
        tree[path] = item.isFolder ? "<folder>" : item.bytes;
    }
    return tree;
}

std::string Shorten(const std::string& text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 60)) {
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        }
    }
    return text.size() > 60 ? shown + "..." : shown;
}

}  // namespace

StressJob MakeStressJob(const std::filesystem::path& root, const std::string& tag, std::mt19937& random,
                        bool createDestination) {
    StressJob job;
    job.tag = tag;
    job.archive = root / "archives" / (tag + ".arc");
    job.destination = root / "out" / tag;
    const std::string top = "t" + tag;

    const int entries = 1 + static_cast<int>(random() % 9);
    std::set<std::string> used;
    if (random() % 3 == 0) {
        job.items.push_back({top, true, ""});
        used.insert(top);
    }
    static const char* const Stems[] = {"f", "data file", "it's", "x_y", "(1)"};
    while (static_cast<int>(job.items.size()) < entries) {
        const int index = static_cast<int>(job.items.size());
        const bool nested = random() % 3 == 0;
        std::string path = top + "\\" + (nested ? "d" + std::to_string(random() % 3) + "\\" : std::string());
        if (random() % 6 == 0) {
            path += "folder" + std::to_string(index);
            if (used.insert(path).second) job.items.push_back({path, true, ""});
            continue;
        }
        path += Stems[random() % 5] + std::to_string(index) + ".bin";
        const unsigned kind = random() % 10;
        const std::size_t size = kind < 2 ? 0 : kind < 6 ? random() % 4096 : kind < 9 ? random() % (100 * 1024) : random() % (300 * 1024);
        if (used.insert(path).second) job.items.push_back({path, false, Bytes(random, size)});
    }

    for (std::size_t i = 0; i < job.items.size(); ++i) {
        job.statements.push_back(Name(job.items[i].path));
        job.statements.push_back(Progress(ReferencePercentText(i + 1, job.items.size())));
    }
    std::filesystem::create_directories(job.archive.parent_path());
    RemoveTree(job.destination);
    if (createDestination) std::filesystem::create_directories(job.destination);
    WriteArchiveFile(job.archive, job.items);
    return job;
}

bool LastEntryExists(const StressJob& job) {
    const std::string path = (job.destination / Slashes(job.items.back().path)).string();
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Tree ReadTree(const std::filesystem::path& root) {
    Tree tree;
    std::error_code error;
    if (!std::filesystem::exists(root, error)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        if (entry.is_directory()) {
            tree[relative] = "<folder>";
        } else {
            std::ifstream file(entry.path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    return tree;
}

std::string CheckWholeTree(const StressJob& job) {
    const Tree expected = ExpectedTree(job);
    const Tree found = ReadTree(job.destination);
    for (const auto& [path, contents] : expected) {
        const auto at = found.find(path);
        if (at == found.end()) return job.tag + ": " + path + " missing";
        if (at->second != contents)
            return job.tag + ": " + path + " differs (" + std::to_string(at->second.size()) + " bytes, expected " +
                   std::to_string(contents.size()) + ")";
    }
    for (const auto& [path, contents] : found)
        if (expected.find(path) == expected.end()) return job.tag + ": unexpected " + path;
    return "";
}

std::string CheckPartTree(const StressJob& job) {
    const Tree expected = ExpectedTree(job);
    for (const auto& [path, contents] : ReadTree(job.destination)) {
        const auto at = expected.find(path);
        if (at == expected.end()) return job.tag + ": unexpected " + path;
        if (at->second != contents)
            return job.tag + ": " + path + " differs (" + std::to_string(contents.size()) + " bytes, expected " +
                   std::to_string(at->second.size()) + ")";
    }
    return "";
}

std::string CheckStatements(const std::vector<Arrival>& arrivals, const std::vector<StressJob>& jobs,
                            const std::vector<bool>& whole, bool lossy) {
    std::size_t at = 0;
    if (!lossy) {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            const auto& expected = jobs[j].statements;
            std::size_t k = 0;
            while (at < arrivals.size() && k < expected.size() && arrivals[at].statement == expected[k]) {
                ++at;
                ++k;
            }
            if (whole[j] && k != expected.size())
                return jobs[j].tag + ": statement " + std::to_string(k + 1) + " of " + std::to_string(expected.size()) +
                       " is '" + Shorten(at < arrivals.size() ? arrivals[at].statement : "<none>") + "', expected '" +
                       Shorten(expected[k]) + "'";
        }
        if (at != arrivals.size())
            return "statement " + std::to_string(at + 1) + " '" + Shorten(arrivals[at].statement) +
                   "' belongs to no job at that point";
        return "";
    }
    std::size_t j = 0, k = 0;
    for (; at < arrivals.size(); ++at) {
        while (j < jobs.size() && arrivals[at].statement != jobs[j].statements[k]) {
            if (++k == jobs[j].statements.size()) {
                ++j;
                k = 0;
            }
        }
        if (j == jobs.size())
            return "statement " + std::to_string(at + 1) + " '" + Shorten(arrivals[at].statement) +
                   "' is out of order or belongs to no job";
        if (++k == jobs[j].statements.size()) {
            ++j;
            k = 0;
        }
    }
    return "";
}

bool RemoveJobFiles(const StressJob& job) {
    RemoveTree(job.destination);
    const std::string archive = job.archive.string();
    // A file another handle holds with delete sharing stays visible, its
    // deletion pending, until that handle is closed.
    DeleteFileA(archive.c_str());
    return GetFileAttributesA(archive.c_str()) == INVALID_FILE_ATTRIBUTES;
}

void RemoveTree(const std::filesystem::path& root) {
    const std::string folder = root.string();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveTree(path);
            } else {
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}
