/*
 * Builds each job's random archive and what the run expects of it, then checks what the run left
 * against those expectations. MakeStressJob draws the entries, may insert a hostile one, derives
 * the library's order, the reachable count and the expected statements, clears the destination and
 * writes the archive. CheckTree compares the disk tree read by ReadTree with the expected tree of
 * a leading part of that order; CheckStatements matches arrivals against the jobs' statement lists
 * one job after another, either strictly or as a subsequence. RemoveJobFiles,
 * CheckBesideDestinations and RemoveTree clean up and report what is still held.
 */
#include "stress_jobs.h"

#include <windows.h>

#include <fstream>
#include <iterator>

#include "support/percent_reference.h"
#include "support/statements.h"

namespace {

// Stored paths use backslashes; trees are compared with "/".
std::string Slashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Each byte takes one draw, so the same seed always yields the same archives.
std::string Bytes(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Folders and empty files both count as having no data.
bool HasData(const ArchiveItem& item) { return !item.isFolder && !item.bytes.empty(); }

// Two passes over the items: first the indices with no data, then those with data, each ascending.
// Example: [file of 10 bytes, folder, empty file] gives [1, 2, 0].
std::vector<std::size_t> LibraryOrder(const std::vector<ArchiveItem>& items) {
    std::vector<std::size_t> order;
    for (const bool withData : {false, true})
        for (std::size_t i = 0; i < items.size(); ++i)
            if (HasData(items[i]) == withData) order.push_back(i);
    return order;
}

// Stored paths that leave the destination: a ".." part, or a device name.
std::string HostilePath(Hostile hostile, const std::string& top, const std::string& tag, std::mt19937& random) {
    // Drawn for both kinds; the device kind is "nul.txt" at the top, "NUL.log" under the job's
    // folder, or "nul .dat" with a blank before the dot.
    const unsigned variant = random() % 3;
    if (hostile == Hostile::ParentFolder)
        return variant == 0 ? "..\\escaped-" + tag + "\\evil.txt"
               : variant == 1 ? top + "\\..\\..\\escaped-" + tag + ".txt"
                              : "..\\escaped-" + tag + "\\..\\escaped-" + tag + ".txt";
    return variant == 0 ? "nul.txt" : variant == 1 ? top + "\\NUL.log" : top + "\\nul .dat";
}

// Puts a hostile file in the middle of the directory: after a file with
// data (so that, in the library's order too, something comes before it),
// and before another entry.
void AddHostile(StressJob& job, Hostile hostile, const std::string& top, std::mt19937& random) {
    std::size_t firstData = 0;
    while (firstData < job.items.size() && !HasData(job.items[firstData])) ++firstData;
    // With no file holding data, one is appended; firstData then equals its index, which its name
    // carries.
    if (firstData == job.items.size())
        job.items.push_back({top + "\\before" + std::to_string(firstData) + ".bin", false, Bytes(random, 1 + random() % 2048)});
    // room is at least 1, so at lies in [firstData + 1, size]: after the data file, possibly at
    // the very end.
    const std::size_t room = job.items.size() - firstData;  // places after it
    const std::size_t at = firstData + 1 + random() % room;
    job.hostilePath = HostilePath(hostile, top, job.tag, random);
    if (hostile == Hostile::ParentFolder) job.escapedFolder = "escaped-" + job.tag;
    job.items.insert(job.items.begin() + static_cast<std::ptrdiff_t>(at),
                     {job.hostilePath, false, Bytes(random, 1 + random() % 4096)});
    // When the hostile file went last, one more entry follows it; its size may be 0.
    if (at + 1 == job.items.size())
        job.items.push_back({top + "\\after" + std::to_string(at) + ".bin", false, Bytes(random, random() % 2048)});
}

// The tree of the first `entries` entries in the library's order: each of
// them, and every folder above one (made on the way).
Tree ExpectedTree(const StressJob& job, std::size_t entries) {
    Tree tree;
    // The bound on order.size() lets callers pass any large count to mean every entry.
    for (std::size_t i = 0; i < entries && i < job.order.size(); ++i) {
        const ArchiveItem& item = job.items[job.order[i]];
        const std::string path = Slashes(item.path);
        // Each '/' yields a parent folder: "tX/d1/f3.bin" adds "tX" and "tX/d1".
        for (std::size_t cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1))
            tree[path.substr(0, cut)] = "<folder>";
        tree[path] = item.isFolder ? "<folder>" : item.bytes;
    }
    return tree;
}

// Up to 60 bytes, each non-printable one shown as \xNN, with "..." when the text is longer.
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
                        bool createDestination, Hostile hostile) {
    StressJob job;
    job.tag = tag;
    job.archive = root / "archives" / (tag + ".arc");
    job.destination = root / "out" / tag;
    const std::string top = "t" + tag;

    const int entries = 1 + static_cast<int>(random() % 9);
    std::set<std::string> used;
    // One job in three lists its top folder as an entry of its own.
    if (random() % 3 == 0) {
        job.items.push_back({top, true, ""});
        used.insert(top);
    }
    static const char* const Stems[] = {"f", "data file", "it's", "x_y", "(1)"};
    while (static_cast<int>(job.items.size()) < entries) {
        const int index = static_cast<int>(job.items.size());
        const bool nested = random() % 3 == 0;
        // One entry in three goes under d0, d1 or d2; those sub-folders are not entries themselves
        // and appear only on the way.
        std::string path = top + "\\" + (nested ? "d" + std::to_string(random() % 3) + "\\" : std::string());
        if (random() % 6 == 0) {
            path += "folder" + std::to_string(index);
            // A path already used is skipped, and the loop draws again for the same index.
            if (used.insert(path).second) job.items.push_back({path, true, ""});
            continue;
        }
        path += Stems[random() % 5] + std::to_string(index) + ".bin";
        const unsigned kind = random() % 10;
        // kind 0-1: empty; 2-5: under 4 KiB; 6-8: under 100 KiB; 9: under 300 KiB.
        const std::size_t size = kind < 2 ? 0 : kind < 6 ? random() % 4096 : kind < 9 ? random() % (100 * 1024) : random() % (300 * 1024);
        if (used.insert(path).second) job.items.push_back({path, false, Bytes(random, size)});
    }
    if (hostile != Hostile::None) AddHostile(job, hostile, top, random);

    job.order = LibraryOrder(job.items);
    job.reachable = job.order.size();
    // The hostile file has at least one byte, so it comes after every no-data entry; reachable
    // counts the entries before it in library order, or all of them.
    for (std::size_t i = 0; i < job.order.size(); ++i) {
        const std::string& path = job.items[job.order[i]].path;
        if (path == job.hostilePath) {
            job.reachable = i;
            break;
        }
        job.statements.push_back(Name(path));
        // The percentage uses the entry's 1-based position against the count of every item, the
        // hostile one and those past it included.
        job.statements.push_back(Progress(ReferencePercentText(i + 1, job.items.size())));
    }
    std::filesystem::create_directories(job.archive.parent_path());
    // Removed first, so the destination starts absent, or empty when created.
    RemoveTree(job.destination);
    if (createDestination) std::filesystem::create_directories(job.destination);
    WriteArchiveFile(job.archive, job.items);
    return job;
}

Tree ReadTree(const std::filesystem::path& root) {
    Tree tree;
    std::error_code error;
    // A missing destination gives an empty tree.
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

std::string CheckTree(const StressJob& job, const TreeRule& rule) {
    const Tree expected = ExpectedTree(job, rule.entries);
    const Tree found = ReadTree(job.destination);
    auto pathAt = [&](std::size_t position) {
        return position < job.order.size() ? Slashes(job.items[job.order[position]].path) : std::string();
    };
    const std::string cut = pathAt(rule.mayBeCut);
    const std::string gone = pathAt(rule.mustBeGone);
    // Only found entries are walked: each must be expected, a file at the mustBeGone position
    // fails even with the right contents, and contents must match unless the file is at the
    // mayBeCut position and holds a leading part. Missing entries fail only with exact.
    for (const auto& [path, contents] : found) {
        const auto at = expected.find(path);
        if (at == expected.end()) return job.tag + ": unexpected " + path;
        const bool file = at->second != "<folder>";
        if (file && path == gone) return job.tag + ": " + path + " was left, though its extraction failed";
        if (at->second == contents) continue;
        // True when the found bytes are a prefix of the expected ones: 300 of 1000 pass; found
        // bytes longer than expected fail.
        const bool cutShort = file && path == cut && at->second.compare(0, contents.size(), contents) == 0;
        if (!cutShort)
            return job.tag + ": " + path + " differs (" + std::to_string(contents.size()) + " bytes, expected " +
                   std::to_string(at->second.size()) + ")";
    }
    if (rule.exact)
        for (const auto& [path, contents] : expected)
            if (found.find(path) == found.end()) return job.tag + ": " + path + " missing";
    return "";
}

std::string CheckStatements(const std::vector<Arrival>& arrivals, const std::vector<StatementRule>& rules, bool lossy) {
    std::size_t at = 0;
    if (!lossy) {
        for (const StatementRule& rule : rules) {
            const auto& expected = rule.job->statements;
            std::size_t k = 0;
            // Takes as many arrivals as match this job's statements from its start, up to allowed;
            // the next rule goes on from the first arrival that did not match.
            while (at < arrivals.size() && k < rule.allowed && arrivals[at].statement == expected[k]) {
                ++at;
                ++k;
            }
            // Here k is below allowed, so expected[k] is the statement that failed to come.
            if (rule.whole && k != rule.allowed)
                return rule.job->tag + ": statement " + std::to_string(k + 1) + " of " + std::to_string(rule.allowed) +
                       " is '" + Shorten(at < arrivals.size() ? arrivals[at].statement : "<none>") + "', expected '" +
                       Shorten(expected[k]) + "'";
        }
        // Arrivals left over after every rule matched no job.
        if (at != arrivals.size())
            return "statement " + std::to_string(at + 1) + " '" + Shorten(arrivals[at].statement) +
                   "' belongs to no job at that point";
        return "";
    }
    // j and k mark a place in all rules' first allowed statements laid end to end; each arrival is
    // matched at the earliest place at or after it, skipped statements counting as lost.
    std::size_t j = 0, k = 0;
    auto step = [&] {
        if (++k >= rules[j].allowed) {
            ++j;
            k = 0;
        }
    };
    while (j < rules.size() && rules[j].allowed == 0) ++j;
    for (; at < arrivals.size(); ++at) {
        while (j < rules.size() && arrivals[at].statement != rules[j].job->statements[k]) {
            step();
            while (j < rules.size() && rules[j].allowed == 0) ++j;
        }
        // Every rule was passed without a match for this arrival.
        if (j == rules.size())
            return "statement " + std::to_string(at + 1) + " '" + Shorten(arrivals[at].statement) +
                   "' is out of order or belongs to no job";
        step();
        while (j < rules.size() && rules[j].allowed == 0) ++j;
    }
    return "";
}

Leftovers RemoveJobFiles(const StressJob& job) {
    Leftovers left;
    // Removed first, so any file still counted is one something holds open.
    RemoveTree(job.destination);
    std::error_code error;
    if (std::filesystem::exists(job.destination, error))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(job.destination, error))
            if (!entry.is_directory()) ++left.filesHeld;
    const std::string archive = job.archive.string();
    // A file another handle holds with delete sharing stays visible, its
    // deletion pending, until that handle is closed.
    DeleteFileA(archive.c_str());
    // The attributes still read while a deletion is pending, which marks the archive as held.
    left.archiveHeld = GetFileAttributesA(archive.c_str()) != INVALID_FILE_ATTRIBUTES;
    return left;
}

std::string CheckBesideDestinations(const std::filesystem::path& parent, const std::vector<StressJob>& jobs,
                                    std::set<std::string>& kept) {
    std::string problem;
    std::error_code error;
    // With the error_code overload, a missing parent ends the loop with no entries instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        // Kept from earlier sessions: skipped, neither reported nor removed.
        if (kept.count(name) != 0) continue;
        bool known = false;
        for (const StressJob& job : jobs) {
            if (name == job.tag) {
                // This session's destination still being there after RemoveJobFiles means files in
                // it are held.
                kept.insert(name);  // held files kept it
                known = true;
            } else if (name == job.escapedFolder) {
                // Only the first problem is reported; the escaped folder is removed below all the
                // same.
                if (problem.empty()) problem = job.tag + ": its hostile entry made a folder beside the destination";
                known = true;
            }
        }
        if (!known && problem.empty()) problem = name + " left beside the destinations";
        // Every entry not kept is removed, unknown ones included.
        if (kept.count(name) == 0) RemoveTree(entry.path());
    }
    return problem;
}

// Built on Win32 calls with results ignored: a file that cannot be deleted stays, and its folder's
// RemoveDirectoryA then fails.
void RemoveTree(const std::filesystem::path& root) {
    const std::string folder = root.string();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            // Skipped so that the recursion never enters the folder itself or its parent.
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
