// unarc-pack <folder> <archive>: packs a folder tree into a stand-in archive
// (docs/archive-format.md) for unarc.dll's stand-in to extract. Entries are
// sorted by stored path, so the same tree always makes the same archive, and
// a folder always comes before what it holds.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "archive_format.h"

namespace fs = std::filesystem;

namespace {

struct PackedEntry {
    DirectoryEntry entry;
    fs::path source;
};

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The stored form of a path below the folder: UTF-8 parts joined by "\".
// Empty when a part holds a "\" of its own (legal in a name on Linux).
std::string StoredPath(const fs::path& relative) {
    std::string stored;
    for (const fs::path& part : relative) {
        const std::string name = Utf8(part);
        if (name.find('\\') != std::string::npos) return {};
        if (!stored.empty()) stored += '\\';
        stored += name;
    }
    return stored;
}

// Size and CRC-32 of a file, read in pieces.
bool Measure(const fs::path& source, DirectoryEntry& entry) {
    std::ifstream file(source, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    entry.size = 0;
    entry.crc = 0;
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        entry.crc = Crc32(entry.crc, buffer.data(), got);
        entry.size += got;
    }
    return file.eof() && !file.bad();
}

bool Collect(const fs::path& folder, std::vector<PackedEntry>& out) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, error), end;
    for (; !error && walk != end; walk.increment(error)) {
        PackedEntry packed;
        packed.source = walk->path();
        const fs::path& source = packed.source;
        packed.entry.path = StoredPath(source.lexically_relative(folder));
        if (!IsSafeStoredPath(packed.entry.path)) {
            std::fprintf(stderr, "unarc-pack: name cannot be stored: %s\n", Utf8(source).c_str());
            return false;
        }
        if (walk->is_directory(error)) {
            packed.entry.isFolder = true;
        } else if (!walk->is_regular_file(error) || !Measure(source, packed.entry)) {
            std::fprintf(stderr, "unarc-pack: cannot read %s\n", Utf8(source).c_str());
            return false;
        }
        out.push_back(std::move(packed));
    }
    if (error) {
        std::fprintf(stderr, "unarc-pack: cannot list %s: %s\n", Utf8(folder).c_str(),
                     error.message().c_str());
        return false;
    }
    std::sort(out.begin(), out.end(), [](const PackedEntry& a, const PackedEntry& b) {
        return a.entry.path < b.entry.path;
    });
    return true;
}

bool Write(const fs::path& archive, const std::vector<PackedEntry>& entries) {
    std::vector<DirectoryEntry> directory;
    for (const PackedEntry& packed : entries) directory.push_back(packed.entry);
    const std::vector<std::uint8_t> head = EncodeDirectory(directory);

    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    for (const PackedEntry& packed : entries) {
        if (packed.entry.isFolder) continue;
        std::ifstream in(packed.source, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        std::uint64_t copied = 0;
        std::uint32_t crc = 0;
        while (in && out) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            crc = Crc32(crc, buffer.data(), got);
            copied += got;
            out.write(buffer.data(), static_cast<std::streamsize>(got));
        }
        // A file that changed since it was measured would not match its entry.
        if (copied != packed.entry.size || crc != packed.entry.crc) {
            std::fprintf(stderr, "unarc-pack: %s changed while packing\n", Utf8(packed.source).c_str());
            return false;
        }
    }
    out.close();
    if (out.fail()) std::fprintf(stderr, "unarc-pack: cannot write %s\n", Utf8(archive).c_str());
    return !out.fail();
}

int Pack(const fs::path& folder, const fs::path& archive) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        std::fprintf(stderr, "unarc-pack: not a folder: %s\n", Utf8(folder).c_str());
        return 1;
    }
    std::vector<PackedEntry> entries;
    if (!Collect(folder, entries)) return 1;
    if (!Write(archive, entries)) {
        fs::remove(archive, error);
        return 1;
    }
    return 0;
}

}  // namespace

// On Windows the wide command line keeps names outside the ANSI code page.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    if (argc != 3) {
        std::fprintf(stderr, "usage: unarc-pack <folder> <archive>\n");
        return 2;
    }
    return Pack(fs::path(argv[1]), fs::path(argv[2]));
}
