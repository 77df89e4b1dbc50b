/*
 * Builds an archive image in memory: fixed header bytes, each block's entries concatenated and
 * kept as is or compressed, then a directory and a footer, each followed by a descriptor that ends
 * in a CRC over itself. WriteArchive records where each piece lands in Layout, and the directory
 * and footer point back to earlier pieces by their distance rather than by absolute offset.
 * BlocksFromFolder turns a disk tree into sorted entries split into blocks.
 */
#include "arc_writer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>

namespace arc_writer {

namespace {

enum BlockType : std::uint64_t { HeaderBlock = 1, DataBlock = 2, DirectoryBlock = 3, FooterBlock = 4 };

constexpr std::string_view HeaderBytes{"ArC\x01\x00\x00\x03\x09", 8};
constexpr std::string_view DescriptorSignature{"ArC\x01", 4};

// Table for a byte-at-a-time reflected CRC: each entry is its index shifted right eight times,
// XORed with the polynomial whenever a 1 bit falls off.
std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        table[i] = value;
    }
    return table;
}

void PutU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, std::string_view text) {
    out += text;
    out += '\0';
}

// A control block's descriptor: it follows the block's data.
std::string Descriptor(BlockType type, std::string_view data) {
    // Signature, type, method, the same size twice because the data is stored as is, the data's
    // CRC, then a CRC over every descriptor byte before it, the data CRC included.
    std::string descriptor(DescriptorSignature);
    descriptor += Varint(type);
    PutText(descriptor, StoringMethod);
    descriptor += Varint(data.size());
    descriptor += Varint(data.size());
    PutU32(descriptor, Crc32(data));
    PutU32(descriptor, Crc32(descriptor));
    return descriptor;
}

// Splits at the last '/' or '\': a/b\c.txt gives folder a/b and name c.txt; with no separator the
// folder is the root "", and a trailing separator leaves an empty name.
std::pair<std::string_view, std::string_view> SplitPath(std::string_view path) {
    const std::size_t last = path.find_last_of("/\\");
    if (last == std::string_view::npos) return {{}, path};
    return {path.substr(0, last), path.substr(last + 1)};
}

std::string Slashed(std::string_view folder) {
    std::string out(folder);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string ReadWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw WriteError("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Inverted before and after, so an empty input returns crc unchanged and a previous result passed
// as crc continues the same CRC.
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = MakeCrcTable();
    crc = ~crc;
    for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The first k with value below 2^(7k) sets the length, and the k-1 low 1 bits tell a reader that
// length: 300 is not below 128 but is below 16384, so k=2 and coded = 300<<2 | 1 = 0x4B1, written
// B1 04; from 2^56 on, 0xFF and eight raw bytes.
std::string Varint(std::uint64_t value) {
    std::string out;
    for (int k = 1; k <= 8; ++k) {
        if (value >= (std::uint64_t{1} << (7 * k))) continue;
        const std::uint64_t coded = (value << k) | ((std::uint64_t{1} << (k - 1)) - 1);
        for (int i = 0; i < k; ++i) out += static_cast<char>((coded >> (8 * i)) & 0xFF);
        return out;
    }
    out += '\xFF';
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

Entry File(std::string_view path, std::string bytes) {
    const auto [folder, name] = SplitPath(path);
    Entry entry;
    entry.folder = Slashed(folder);
    entry.name = std::string(name);
    entry.bytes = std::move(bytes);
    return entry;
}

Entry Folder(std::string_view path) {
    Entry entry = File(path, {});
    entry.isFolder = true;
    return entry;
}

Archive WriteArchive(const std::vector<Block>& blocks, const Compressor& compressor) {
    Archive archive;
    std::string& out = archive.bytes;
    out += HeaderBytes;
    out += Descriptor(HeaderBlock, HeaderBytes);

    // The data blocks, and what the directory says of them.
    std::vector<std::string> folders;
    // Numbers each distinct folder string in order of first appearance over all blocks and
    // entries.
    std::map<std::string, std::uint64_t> folderIndex;
    for (const auto& block : blocks) {
        std::string data;
        for (const auto& entry : block.entries) {
            // Folder entries add no bytes; file contents go in entry order, the order their sizes
            // are later listed in.
            if (!entry.isFolder) data += entry.bytes;
            if (folderIndex.emplace(entry.folder, folders.size()).second) folders.push_back(entry.folder);
        }
        std::string packed;
        if (block.method == StoringMethod) {
            packed = std::move(data);
        } else {
            std::optional<std::string> compressed;
            if (compressor) compressed = compressor(block.method, data);
            if (!compressed) throw WriteError("no compressor for the method \"" + block.method + "\"");
            packed = std::move(*compressed);
        }
        archive.layout.blockOffsets.push_back(out.size());
        archive.layout.blockSizes.push_back(packed.size());
        out += packed;
    }

    std::size_t entryCount = 0;
    for (const auto& block : blocks) entryCount += block.entries.size();
    std::vector<std::pair<std::uint64_t, std::string>> controlBlocks = {{HeaderBlock, std::string(HeaderBytes)}};
    std::vector<std::uint64_t> controlOffsets = {0};
    // With no entries no directory is written, layout.directoryOffset stays 0, and the footer
    // lists the header alone.
    if (entryCount != 0) {
        const std::uint64_t directoryOffset = out.size();
        std::string directory = Varint(blocks.size());
        for (const auto& block : blocks) directory += Varint(block.entries.size());
        for (const auto& block : blocks) PutText(directory, block.method);
        // Distance back from the directory: a block at 20 with the directory at 500 is stored as
        // 480.
        for (std::size_t i = 0; i < blocks.size(); ++i)
            directory += Varint(directoryOffset - archive.layout.blockOffsets[i]);
        for (std::size_t i = 0; i < blocks.size(); ++i) directory += Varint(archive.layout.blockSizes[i]);
        directory += Varint(folders.size());
        for (const auto& folder : folders) PutText(directory, folder);
        std::vector<const Entry*> entries;
        for (const auto& block : blocks)
            for (const auto& entry : block.entries) entries.push_back(&entry);
        // From here each field is written for every entry before the next field starts, always in
        // the same entry order.
        for (const Entry* entry : entries) PutText(directory, entry->name);
        for (const Entry* entry : entries) directory += Varint(entry->folderIndex.value_or(folderIndex.at(entry->folder)));
        for (const Entry* entry : entries) directory += Varint(entry->isFolder ? 0 : entry->bytes.size());
        for (const Entry* entry : entries) PutU32(directory, entry->time);
        for (const Entry* entry : entries) directory += static_cast<char>(entry->isFolder ? 1 : 0);
        // A given crc is written as is; otherwise files get their contents' CRC and folders 0.
        for (const Entry* entry : entries)
            PutU32(directory, entry->crc.value_or(entry->isFolder ? 0 : Crc32(entry->bytes)));

        archive.layout.directoryOffset = directoryOffset;
        out += directory;
        out += Descriptor(DirectoryBlock, directory);
        controlBlocks.emplace_back(DirectoryBlock, std::move(directory));
        controlOffsets.push_back(directoryOffset);
    }

    const std::uint64_t footerOffset = out.size();
    // One record per control block, the header and any directory, each located by its distance
    // back from the footer.
    std::string footer = Varint(controlBlocks.size());
    for (std::size_t i = 0; i < controlBlocks.size(); ++i) {
        const auto& [type, data] = controlBlocks[i];
        footer += Varint(type);
        PutText(footer, StoringMethod);
        footer += Varint(footerOffset - controlOffsets[i]);
        footer += Varint(data.size());
        footer += Varint(data.size());
        PutU32(footer, Crc32(data));
    }
    footer += '\0';        // not locked
    footer += Varint(0);   // no comment
    PutText(footer, "");   // no recovery record
    archive.layout.footerOffset = footerOffset;
    out += footer;
    out += Descriptor(FooterBlock, footer);
    return archive;
}

std::vector<Block> BlocksFromFolder(const std::filesystem::path& root, const std::string& method,
                                    std::uint64_t blockBytes) {
    std::vector<std::pair<std::string, std::filesystem::path>> paths;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        const auto relative = item.path().lexically_relative(root).generic_u8string();
        paths.emplace_back(std::string(relative.begin(), relative.end()), item.path());
    }
    std::sort(paths.begin(), paths.end());

    std::vector<Block> blocks(1, Block{method, {}});
    std::uint64_t held = 0;
    for (const auto& [relative, path] : paths) {
        // Checked before each entry, so a block may run past blockBytes by one file: with 100 and
        // files of 60, 60 and 10, the first block holds 120 and the third file opens a second;
        // folders add nothing.
        if (blockBytes != 0 && held >= blockBytes) {
            blocks.push_back(Block{method, {}});
            held = 0;
        }
        if (std::filesystem::is_directory(path)) {
            blocks.back().entries.push_back(Folder(relative));
        } else {
            blocks.back().entries.push_back(File(relative, ReadWholeFile(path)));
            held += blocks.back().entries.back().bytes.size();
        }
    }
    if (blocks.back().entries.empty() && blocks.size() > 1) blocks.pop_back();
    // An empty tree ends with no blocks, so WriteArchive writes neither data blocks nor a
    // directory.
    if (blocks.size() == 1 && blocks[0].entries.empty()) blocks.clear();
    return blocks;
}

void WriteFile(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so a failed open, write or flush all raise WriteError.
    if (!out) throw WriteError("cannot write " + file.string());
}

}  // namespace arc_writer
