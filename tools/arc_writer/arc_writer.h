// A writer of real FreeArc archives, the ones FreeArc's own unarc.dll reads:
// a header block, data blocks each compressed as one stream ("storing" or
// LZMA), a directory and a footer, every control block checked by its CRC.
// Tests make archives of any shape with it, hostile and damaged ones
// included: names are written as given, and a folder index or a CRC may be
// set by hand. Portable C++; the LZMA method needs liblzma (lzma_method.h),
// which only the native build has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace arc_writer {

inline constexpr char StoringMethod[] = "storing";
inline constexpr char LzmaMethod[] = "lzma:1mb:normal:bt4:32";

// Any time stamp the tests do not care about: 2023-11-14.
inline constexpr std::uint32_t DefaultTime = 1'700'000'000;

struct Entry {
    std::string folder;  // the folder it sits in, '/' between the parts; "" is the root
    std::string name;    // the bytes of its name as stored (UTF-8 for real names)
    std::string bytes;   // a file's contents
    bool isFolder = false;
    std::uint32_t time = DefaultTime;
    std::optional<std::uint64_t> folderIndex{};  // written in place of its folder's own index
    std::optional<std::uint32_t> crc{};          // written in place of the contents' CRC
};

// A file or a folder entry from a whole path ('/' or '\' between the parts
// both split it: the last part is the name, the rest the folder).
Entry File(std::string_view path, std::string bytes);
Entry Folder(std::string_view path);

struct Block {
    std::string method = StoringMethod;
    std::vector<Entry> entries;
};

// Compresses one block's bytes by a method other than "storing"; nullopt
// when it cannot.
using Compressor = std::function<std::optional<std::string>(const std::string& method, std::string_view bytes)>;

struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the archive's parts start, for tests that damage one on purpose.
struct Layout {
    std::vector<std::uint64_t> blockOffsets;  // each data block's first byte
    std::vector<std::uint64_t> blockSizes;    // and its size as written
    std::uint64_t directoryOffset = 0;        // 0 when there is no directory
    std::uint64_t footerOffset = 0;
};

struct Archive {
    std::string bytes;
    Layout layout;
};

// The whole archive. Throws WriteError when a block's method is neither
// "storing" nor one the compressor takes.
Archive WriteArchive(const std::vector<Block>& blocks, const Compressor& compressor = {});

// A folder on disk as blocks: entries in path order (a folder's own entry
// before what it holds), names in UTF-8; a new block is begun once a block
// holds blockBytes of contents (0: everything in one block).
std::vector<Block> BlocksFromFolder(const std::filesystem::path& root, const std::string& method,
                                    std::uint64_t blockBytes = 0);

// The file's bytes on disk; WriteError when it cannot be written.
void WriteFile(const std::filesystem::path& file, std::string_view bytes);

// The pieces of the format, for tests that check them.
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0);
std::string Varint(std::uint64_t value);

// Contents for test archives, the same bytes on every machine.
// Bytes no compressor can shrink: a linear congruential generator's high bytes.
inline std::string Noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Text that compresses well but not to nothing.
inline std::string Lines(std::size_t size, const std::string& word) {
    std::string text;
    for (std::size_t line = 0; text.size() < size; ++line)
        text += std::to_string(line) + ";" + word + ";" + std::to_string(line * line % 9973) + "\r\n";
    text.resize(size);
    return text;
}

}  // namespace arc_writer
