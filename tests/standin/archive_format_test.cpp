// The stand-in archive format's reader and writer.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "archive_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Mixes folders and files, an empty file, a CRLF payload, non-ASCII path bytes and a 700-byte
// payload, so each field round-trips with more than trivial values.
const std::vector<ArchiveItem> Sample = {
    {"docs", true, ""},
    {"docs\\read me.txt", false, "hello\r\n"},
    {"empty.txt", false, ""},
    {"caf\xC3\xA9\\\xE2\x82\xAC.bin", false, std::string(700, '\xA5')},
    {"empty folder", true, ""},
};

// Only whether the whole buffer parses matters here; the entries read are dropped.
bool Reads(std::span<const std::uint8_t> bytes) {
    std::vector<DirectoryEntry> entries;
    return ReadDirectory(bytes, entries);
}

TEST(ArchiveFormat, Crc32IsTheZlibOne) {
    const std::string text = "123456789";
    EXPECT_EQ(Crc32(0, text.data(), text.size()), 0xCBF43926u);
    // Feeding the first 4 bytes and then the other 5 with the running value gives the same result,
    // so the first argument chains partial sums.
    EXPECT_EQ(Crc32(Crc32(0, text.data(), 4), text.data() + 4, 5), 0xCBF43926u);
    // Zero bytes leave a zero seed unchanged, and a null pointer is accepted with a zero length.
    EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
}

TEST(ArchiveFormat, WrittenArchivesReadBack) {
    const Bytes archive = BuildArchive(Sample);
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(ReadDirectory(archive, entries));
    ASSERT_EQ(entries.size(), Sample.size());
    for (std::size_t i = 0; i < Sample.size(); ++i) {
        SCOPED_TRACE(Sample[i].path);
        const std::string& bytes = Sample[i].bytes;
        EXPECT_EQ(entries[i].path, Sample[i].path);
        EXPECT_EQ(entries[i].isFolder, Sample[i].isFolder);
        EXPECT_EQ(entries[i].size, bytes.size());
        EXPECT_EQ(entries[i].crc, Crc32(0, bytes.data(), bytes.size()));
        // Checked before the iterator arithmetic below, so a bad offset fails the test instead of
        // reading past the buffer.
        ASSERT_LE(entries[i].dataOffset + entries[i].size, archive.size());
        const auto data = archive.begin() + static_cast<std::ptrdiff_t>(entries[i].dataOffset);
        EXPECT_TRUE(std::string(data, data + static_cast<std::ptrdiff_t>(bytes.size())) == bytes);
    }
    // An archive of no items must still read as valid.
    EXPECT_TRUE(Reads(BuildArchive({})));
}

TEST(ArchiveFormat, EveryTruncationAndAnyExtraByteIsRefused) {
    const Bytes archive = BuildArchive(Sample);
    // Every proper prefix, from the empty buffer up to one byte short, must be refused.
    for (std::size_t length = 0; length < archive.size(); ++length) {
        ASSERT_FALSE(Reads(std::span(archive).first(length))) << "cut to " << length;
    }
    Bytes longer = archive;
    longer.push_back(0);
    EXPECT_FALSE(Reads(longer));
}

TEST(ArchiveFormat, CorruptStructureIsRefused) {
    const Bytes archive = BuildArchive({{"a", true, ""}, {"a\\b.txt", false, "bee"}});
    // Offsets: header 0..15; entry "a" at 16: kind, length (2), "a", size (8), crc (4).
    const struct {
        const char* label;
        // Each damage changes one byte in place: b[8] holds the entry count and b[12] to b[15] the
        // directory length; 20 and 28 are the first bytes of the folder's size and crc (16 plus a
        // 1-byte kind, 2-byte length and 1 path byte); the size count-back skips the 3 data bytes,
        // the 4-byte crc and the 8-byte size of the last entry.
        std::function<void(Bytes&)> damage;
    } cases[] = {
        {"magic", [](Bytes& b) { b[3] ^= 1; }},
        {"one entry more", [](Bytes& b) { b[8] += 1; }},
        {"one entry fewer", [](Bytes& b) { b[8] -= 1; }},
        {"directory longer", [](Bytes& b) { b[12] += 1; }},
        {"directory shorter", [](Bytes& b) { b[12] -= 1; }},
        {"directory past the end", [](Bytes& b) { b[15] = 0x7F; }},
        {"unknown kind", [](Bytes& b) { b[16] = 2; }},
        {"a file's size too big", [](Bytes& b) { b[b.size() - 3 - 4 - 8] += 1; }},
        {"a folder with data", [](Bytes& b) { b[16 + 3 + 1] = 1; }},
        {"a folder with a crc", [](Bytes& b) { b[16 + 3 + 1 + 8] = 1; }},
        {"path length past the directory", [](Bytes& b) { b[17] = 0xFF; }},
    };
    // The undamaged archive must read, so each refusal below comes from its one damaged byte.
    ASSERT_TRUE(Reads(archive));
    for (const auto& test : cases) {
        Bytes damaged = archive;
        test.damage(damaged);
        EXPECT_FALSE(Reads(damaged)) << test.label;
    }
}

TEST(ArchiveFormat, AnyPathIsWrittenAndReadAsItIs) {
    // The writer and reader keep any byte string as a path, including the empty one, an embedded
    // NUL and 0xFFFF bytes, the most a two-byte length holds.
    const std::vector<std::string> paths = {
        "",
        "..\\..\\escaped\\evil.txt",
        "/rooted\\x",
        "C:x",
        "C:\\absolute.txt",
        "a:stream",
        "cr\r\nlf.txt",
        "com1.log",
        "trailing dot.",
        "bad \xC0\xAF",
        std::string("nul\0inside", 11),
        std::string(0xFFFF, 'a'),
    };
    std::vector<ArchiveItem> items;
    // Each item gets one byte of data so that only the path varies.
    for (const std::string& path : paths) items.push_back({path, false, "x"});
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(ReadDirectory(BuildArchive(items), entries));
    ASSERT_EQ(entries.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_TRUE(entries[i].path == paths[i]) << i;
}

// The packer's rule; the reader does not apply it.
TEST(ArchiveFormat, OnlyPathsThatStayInsideAreSafe) {
    // Reserved device names count only as a whole component, with or without an extension: CON and
    // nul.txt are refused, but COM10 and console pass.
    const struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"a.txt", true},
        {"a\\b\\c.txt", true},
        {"with blank\\it's.txt", true},
        {"caf\xC3\xA9\\\xF0\x9F\x99\x82", true},
        {".hidden", true},
        {"a..b", true},
        {"", false},
        {"..", false},
        {".", false},
        {"..\\x", false},
        {"a\\..\\x", false},
        {"a\\.\\x", false},
        {"\\x", false},
        {"x\\", false},
        {"a\\\\x", false},
        {"C:\\x", false},
        {"C:x", false},
        {"a/b", false},
        {"a:stream", false},
        {"what?", false},
        {"tab\there", false},
        {"trailing dot.", false},
        {"trailing blank ", false},
        {"CON", false},
        {"nul.txt", false},
        {"a\\lpt1", false},
        {"COM10", true},
        {"console", true},
        {"bad \xC3", false},          // cut sequence
        {"bad \xC0\xAF", false},      // overlong "/"
        {"bad \xED\xA0\x80", false},  // surrogate
        {"bad \xFF", false},
    };
    for (const auto& test : cases) EXPECT_EQ(IsSafeStoredPath(test.path), test.safe) << test.path;
    // One byte past the 0xFFFF that the two-byte length can hold is refused.
    EXPECT_FALSE(IsSafeStoredPath(std::string(0x10000, 'a')));
}

}  // namespace
