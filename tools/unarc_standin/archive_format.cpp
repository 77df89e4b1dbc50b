/*
 * Reads, checks and writes the archive layout. A 16-byte header (magic, entry count, directory
 * size) comes first, then a directory of entries (kind byte, 2-byte path length, path, 8-byte
 * size, 4-byte CRC), then every entry's data back to back in directory order. All integers are
 * little-endian. Readers call ParseHeader, then ParseDirectory, which gives each entry its data
 * offset from the running total of sizes. Writers go through BuildArchive, which computes sizes
 * and CRCs and has EncodeDirectory fill in the directory size. IsSafeStoredPath is a separate path
 * check that parsing does not make.
 */
#include "archive_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace {

constexpr std::uint8_t FileKind = 0;
constexpr std::uint8_t FolderKind = 1;
constexpr std::size_t EntryFixedSize = 1 + 2 + 8 + 4;  // kind, path length, size, crc

// Builds the 256-entry table for the reflected CRC-32 at compile time. Each entry is the result of
// eight shift-and-xor steps on its index.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> CrcTable = MakeCrcTable();

// The last byte is shifted in first, so the bytes {0x34, 0x12} read with a width of 2 give 0x1234.
std::uint64_t ReadLittle(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// Writes the low bytes of value, least significant first. Bits above bytes*8 are dropped.
void AppendLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Length of the UTF-8 sequence starting at text[0], or 0 when it is not a
// valid, shortest-form sequence of a code point other than a surrogate.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length;
    std::uint32_t point;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the part is invalid.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3Fu);
    }
    // For example, E0 80 80 decodes to a point under 0x800 and is refused as not shortest form. F4
    // 90 80 80 is refused as above 0x10FFFF. The lead bytes C0, C1 and F5 and above were already
    // refused.
    const std::uint32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

bool IsDeviceName(std::string_view part) {
    // Only the part before the first dot is compared, ignoring case. So "con", "Con.txt" and
    // "lpt1.txt" match, while "COM0" and "CONSOLE" do not.
    const std::string_view stem = part.substr(0, part.find('.'));
    std::string upper(stem);
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool IsSafePart(std::string_view part) {
    // The trailing-dot rule also rejects "." and "..". The character list below rejects drive
    // letters (through ':') and '/'.
    if (part.empty() || part.back() == '.' || part.back() == ' ' || IsDeviceName(part)) return false;
    for (std::size_t i = 0; i < part.size();) {
        const auto c = static_cast<std::uint8_t>(part[i]);
        // c < 0x20 is tested first, which also covers byte 0, which strchr would otherwise match
        // as the list's own terminator. Every listed character is ASCII, so none can occur inside
        // a multibyte sequence.
        if (c < 0x20 || std::strchr("<>:\"/|?*", c) != nullptr) return false;
        const std::size_t length = Utf8SequenceLength(part.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The value is inverted on entry and on exit, so a running CRC can be passed back in.
    // Crc32(Crc32(0, a), b) equals the CRC of a followed by b.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = CrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool IsSafeStoredPath(std::string_view path) {
    if (path.empty() || path.size() > 0xFFFF) return false;  // its length is stored in 16 bits
    for (std::size_t start = 0;;) {
        // When no backslash remains, end is npos and end - start wraps; substr clamps that to the
        // rest of the path. A leading, trailing or doubled backslash yields an empty part, which
        // is refused.
        const std::size_t end = path.find('\\', start);
        if (!IsSafePart(path.substr(start, end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool ParseHeader(std::span<const std::uint8_t> bytes, std::uint64_t archiveSize, ArchiveHeader& out) {
    if (bytes.size() < ArchiveHeaderSize || archiveSize < ArchiveHeaderSize) return false;
    if (std::memcmp(bytes.data(), ArchiveMagic, sizeof ArchiveMagic) != 0) return false;
    // Bytes 8..11 hold the entry count and bytes 12..15 the directory size, right after the 8-byte
    // magic.
    out.entryCount = static_cast<std::uint32_t>(ReadLittle(bytes.data() + 8, 4));
    out.directorySize = static_cast<std::uint32_t>(ReadLittle(bytes.data() + 12, 4));
    // archiveSize was checked above to be at least the header size, so the subtraction cannot
    // wrap.
    return out.directorySize <= archiveSize - ArchiveHeaderSize;
}

bool ParseDirectory(std::span<const std::uint8_t> directory, const ArchiveHeader& header,
                    std::uint64_t archiveSize, std::vector<DirectoryEntry>& out) {
    out.clear();
    if (directory.size() != header.directorySize) return false;
    // The reserve is capped by how many 16-byte entries the directory could hold, so a large entry
    // count in the header cannot force a huge allocation up front.
    out.reserve(std::min<std::size_t>(header.entryCount, directory.size() / (EntryFixedSize + 1)));
    const std::uint64_t dataStart = ArchiveHeaderSize + std::uint64_t{header.directorySize};
    std::uint64_t dataLeft = archiveSize - dataStart;  // ParseHeader made sure it is not negative
    std::uint64_t offset = dataStart;
    std::size_t at = 0;
    for (std::uint32_t index = 0; index < header.entryCount; ++index) {
        // Each length check compares against what is left, size - at. That cannot wrap, because at
        // never passes the size.
        if (directory.size() - at < EntryFixedSize) return false;
        const std::uint8_t kind = directory[at];
        const std::size_t pathLength = ReadLittle(&directory[at + 1], 2);
        at += 3;
        if (kind != FileKind && kind != FolderKind) return false;
        // 12 more bytes follow the path: 8 for the size and 4 for the CRC.
        if (directory.size() - at < pathLength + 12) return false;
        DirectoryEntry entry;
        entry.path.assign(reinterpret_cast<const char*>(&directory[at]), pathLength);
        at += pathLength;
        entry.isFolder = kind == FolderKind;
        entry.size = ReadLittle(&directory[at], 8);
        entry.crc = static_cast<std::uint32_t>(ReadLittle(&directory[at + 8], 4));
        at += 12;
        // Each entry's data starts at the data start plus all earlier sizes. For example, with
        // directorySize 40 the data starts at 56, so a 10-byte first entry lies at 56 and the
        // second entry at 66.
        entry.dataOffset = offset;
        if (entry.isFolder && (entry.size != 0 || entry.crc != 0)) return false;
        // The size is compared with what remains rather than added to an offset first. This way a
        // 64-bit size cannot overflow the sum, and data running past the file's end is caught.
        if (entry.size > dataLeft) return false;
        dataLeft -= entry.size;
        offset += entry.size;
        out.push_back(std::move(entry));
    }
    // Leftover directory bytes, or data beyond the last entry, make the archive invalid.
    return at == directory.size() && dataLeft == 0;
}

bool ReadDirectory(std::span<const std::uint8_t> archive, std::vector<DirectoryEntry>& out) {
    ArchiveHeader header;
    // The span's own size is the archive size. Once ParseHeader passes, the subspan below lies
    // within the span.
    if (!ParseHeader(archive, archive.size(), header)) return false;
    return ParseDirectory(archive.subspan(ArchiveHeaderSize, header.directorySize), header,
                          archive.size(), out);
}

std::vector<std::uint8_t> EncodeDirectory(const std::vector<DirectoryEntry>& entries) {
    std::vector<std::uint8_t> out(ArchiveMagic, ArchiveMagic + sizeof ArchiveMagic);
    AppendLittle(out, entries.size(), 4);
    // The directory size is known only after all entries are appended, so it is written into bytes
    // 12..15 afterwards.
    AppendLittle(out, 0, 4);  // directory size, filled in below
    for (const DirectoryEntry& entry : entries) {
        out.push_back(entry.isFolder ? FolderKind : FileKind);
        AppendLittle(out, entry.path.size(), 2);
        out.insert(out.end(), entry.path.begin(), entry.path.end());
        AppendLittle(out, entry.size, 8);
        AppendLittle(out, entry.crc, 4);
    }
    const std::uint64_t directorySize = out.size() - ArchiveHeaderSize;
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(directorySize >> (8 * i));
    return out;
}

std::vector<std::uint8_t> BuildArchive(const std::vector<ArchiveItem>& items) {
    std::vector<DirectoryEntry> entries;
    for (const ArchiveItem& item : items) {
        // dataOffset is left at 0, because a reader derives it from the order of the entries.
        entries.push_back({item.path, item.isFolder, item.bytes.size(),
                           Crc32(0, item.bytes.data(), item.bytes.size()), 0});
    }
    std::vector<std::uint8_t> out = EncodeDirectory(entries);
    // Contents are appended in the same order as the directory entries; this is what gives each
    // entry its offset when the archive is read back.
    for (const ArchiveItem& item : items) out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    return out;
}

bool WriteArchiveFile(const std::filesystem::path& fileName, const std::vector<ArchiveItem>& items) {
    const std::vector<std::uint8_t> bytes = BuildArchive(items);
    std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // close flushes the stream, so a write error during the flush also shows in fail().
    return !file.fail();
}
