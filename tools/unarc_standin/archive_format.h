// The stand-in archive format: reading, checking and writing it.
// The layout is described in docs/archive-format.md. Portable C++: the packer
// and the format's unit test build it natively, unarc.dll for Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char ArchiveMagic[8] = {'U', 'A', 'S', 'T', 'A', 'N', 'D', '1'};
inline constexpr std::size_t ArchiveHeaderSize = 16;  // magic, entry count, directory size

struct ArchiveHeader {
    std::uint32_t entryCount;
    std::uint32_t directorySize;  // bytes of directory right after the header
};

// One directory entry. dataOffset is where the entry's bytes start in the
// archive; the reader fills it in, the writer ignores it.
struct DirectoryEntry {
    std::string path;  // UTF-8, "\" between the parts
    bool isFolder = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint64_t dataOffset = 0;
};

// An entry with its contents, for making archives in memory.
struct ArchiveItem {
    std::string path;
    bool isFolder = false;
    std::string bytes;
};

// CRC-32 (the zlib one). Start with crc = 0 and feed the pieces in order.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

// A stored path that stays inside the destination folder on any system (the
// packer stores no other; the reader takes any path, as the real library):
// parts split by "\", none empty, no ".", "..", drive letter, "/", control
// or other character Windows refuses in a name, no part ending in a dot or
// a blank, no device name such as "CON" or "lpt1.txt", valid UTF-8, at most
// 65535 bytes.
bool IsSafeStoredPath(std::string_view path);

// Checks the first ArchiveHeaderSize bytes of an archive of archiveSize bytes.
bool ParseHeader(std::span<const std::uint8_t> bytes, std::uint64_t archiveSize, ArchiveHeader& out);

// Checks the whole directory's structure: every entry well formed, folders
// empty, and header + directory + data exactly archiveSize bytes. Paths are
// taken as they are, any bytes, safe or not.
bool ParseDirectory(std::span<const std::uint8_t> directory, const ArchiveHeader& header,
                    std::uint64_t archiveSize, std::vector<DirectoryEntry>& out);

// Header and directory of a whole archive held in memory, checked as above.
bool ReadDirectory(std::span<const std::uint8_t> archive, std::vector<DirectoryEntry>& out);

// Header and directory for these entries (their size and crc as given).
std::vector<std::uint8_t> EncodeDirectory(const std::vector<DirectoryEntry>& entries);

// A whole archive in memory; each file's size and CRC are computed here.
// Paths are written as given, safe or not, so tests can make bad archives.
std::vector<std::uint8_t> BuildArchive(const std::vector<ArchiveItem>& items);

// The same archive written to a file. False when the file cannot be written.
bool WriteArchiveFile(const std::filesystem::path& fileName, const std::vector<ArchiveItem>& items);
