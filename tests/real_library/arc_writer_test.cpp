// The archive writer's own pieces, in both builds. Whether FreeArc's library
// reads what it writes is checked against the library itself, under Wine
// (real_library_test.cpp); here: the encodings, the LZMA stream's settings
// and arc-write's table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "arc_writer.h"
#ifdef ARC_WRITER_LZMA
#include <unistd.h>

#include "lzma_method.h"
#endif

namespace {

using namespace std::string_literals;

TEST(ArcWriter, VarintsCarryTheirLengthInTheFirstBytesLowBits) {
    struct Case {
        std::uint64_t value;
        std::string bytes;
    };
    const Case cases[] = {
        {0, "\x00"s},
        {127, "\xFE"s},
        {128, "\x01\x02"s},
        {(1u << 14) - 1, "\xFD\xFF"s},
        {1u << 14, "\x03\x00\x02"s},
        {(1ull << 21) + 5, "\x57\x00\x00\x02"s},
        {(1ull << 56) - 1, "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s},
        {1ull << 56, "\xFF\x00\x00\x00\x00\x00\x00\x00\x01"s},
    };
    for (const auto& c : cases) EXPECT_EQ(arc_writer::Varint(c.value), c.bytes) << c.value;
}

TEST(ArcWriter, CrcIsZlibsAndTheArchiveEndsWithTheFooterDescriptor) {
    EXPECT_EQ(arc_writer::Crc32("123456789"), 0xCBF43926u);
    const auto archive = arc_writer::WriteArchive({{arc_writer::StoringMethod, {arc_writer::File("a/b.txt", "bravo")}}});
    const std::string& bytes = archive.bytes;
    ASSERT_EQ(bytes.substr(0, 8), "ArC\x01\x00\x00\x03\x09"s);
    EXPECT_EQ(bytes.substr(archive.layout.blockOffsets[0], 5), "bravo");
    // The footer's descriptor: signature, type 4, "storing", its sizes, the
    // footer's crc, and the crc of the descriptor's bytes before that field.
    const std::size_t descriptor = bytes.rfind("ArC\x01"s);
    const std::string footer = bytes.substr(archive.layout.footerOffset, descriptor - archive.layout.footerOffset);
    const std::string expected = "ArC\x01"s + arc_writer::Varint(4) + "storing"s + '\0' + arc_writer::Varint(footer.size()) +
                                 arc_writer::Varint(footer.size());
    ASSERT_EQ(bytes.substr(descriptor, expected.size()), expected);
    auto u32At = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    EXPECT_EQ(u32At(descriptor + expected.size()), arc_writer::Crc32(footer));
    EXPECT_EQ(u32At(descriptor + expected.size() + 4), arc_writer::Crc32(bytes.substr(descriptor, expected.size() + 4)));
    EXPECT_EQ(descriptor + expected.size() + 8, bytes.size());
}

TEST(ArcWriter, AMethodWithoutACompressorIsAnError) {
    EXPECT_THROW(arc_writer::WriteArchive({{"lzma:1mb:normal:bt4:32", {arc_writer::File("a", "x")}}}),
                 arc_writer::WriteError);
}

#ifdef ARC_WRITER_LZMA
// A raw LZMA1 stream with FreeArc's settings (lc=3 lp=0 pb=2, 1 MiB
// dictionary) decodes to the block, for text, noise and nothing at all.
TEST(ArcWriter, LzmaBlocksDecodeWithTheFormatsSettings) {
    std::string noise(300000, '\0');
    std::uint32_t seed = 7;
    for (auto& byte : noise) byte = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    for (const std::string& block : {std::string(2'000'000, 'x') + "tail", noise, std::string()}) {
        const auto stream = arc_writer::CompressLzma(block);
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(arc_writer::DecompressLzma(*stream, block.size()), block) << block.size() << " bytes";
    }
}

// arc-write's table gives exactly the archive the library gives for the same
// entries: any bytes in names through the escapes, and a folder index set by
// hand.
TEST(ArcWriter, ArcWriteTableGivesTheSameArchiveAsTheLibrary) {
    const auto folder = std::filesystem::temp_directory_path() / ("arc-writer-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto table = folder / "entries.tab";
    const auto written = folder / "out.arc";
    std::ofstream(table, std::ios::binary) << "# a comment\n"
                                              "file\t\t..\\\\..\\\\x\tevil\n"
                                              "dir\tdocs\t\\xD0\\x94\n"
                                              "block\tlzma\n"
                                              "file\tdocs\tq\"uote\\tand tab\tline\\nbreak\n"
                                              "file\t\tfar\tz\t99\n"
                                              "file\t\t\t\n";
    const std::string command = std::string(ARC_WRITE) + " --table " + table.string() + " " + written.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(written, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    arc_writer::Entry far = arc_writer::File("far", "z");
    far.folderIndex = 99;
    arc_writer::Entry escaping;  // the whole path as one name, in the root
    escaping.name = "..\\..\\x";
    escaping.bytes = "evil";
    const std::vector<arc_writer::Block> blocks = {
        {arc_writer::StoringMethod, {escaping, arc_writer::Folder("docs/\xD0\x94")}},
        {arc_writer::LzmaMethod, {arc_writer::File("docs/q\"uote\tand tab", "line\nbreak"), far, arc_writer::File("", "")}}};
    EXPECT_EQ(bytes, arc_writer::WriteArchive(blocks, arc_writer::LzmaCompressor()).bytes);
    std::filesystem::remove_all(folder);
}

// arc-write on a folder: entries in path order, a folder's own entry first,
// and a new LZMA block once a block holds --block-bytes of contents.
TEST(ArcWriter, ArcWriteFolderGivesThatFoldersBlocks) {
    const auto folder = std::filesystem::temp_directory_path() / ("arc-writer-folder-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "tree" / "b" / "empty");
    std::ofstream(folder / "tree" / "b" / "x.txt", std::ios::binary) << std::string(3000, 'x');
    std::ofstream(folder / "tree" / "a.txt", std::ios::binary) << "alpha";
    std::ofstream(folder / "tree" / "z.txt", std::ios::binary) << "zulu";
    std::ofstream(folder / "tree" / "nothing", std::ios::binary);
    const auto written = folder / "out.arc";
    const std::string command = std::string(ARC_WRITE) + " --method lzma --block-bytes 2000 " +
                                (folder / "tree").string() + " " + written.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(written, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const std::vector<arc_writer::Block> blocks = {
        {arc_writer::LzmaMethod,
         {arc_writer::File("a.txt", "alpha"), arc_writer::Folder("b"), arc_writer::Folder("b/empty"),
          arc_writer::File("b/x.txt", std::string(3000, 'x'))}},
        {arc_writer::LzmaMethod, {arc_writer::File("nothing", ""), arc_writer::File("z.txt", "zulu")}}};
    EXPECT_EQ(bytes, arc_writer::WriteArchive(blocks, arc_writer::LzmaCompressor()).bytes);
    std::filesystem::remove_all(folder);
}
#endif

}  // namespace
