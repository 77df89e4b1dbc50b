// The fuzzer's archive mutator, in both builds, on the seed corpus: every
// seed comes apart and goes back together byte for byte; a change made with
// the CRCs recomputed passes the format's CRC checks (so that it reaches the
// library's later checks), and the same change with them stale does not; a
// job's mutant is the same however often it is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "arc_mutations.h"
#include "arc_parts.h"
#include "arc_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace arc_mutator;

struct Seed {
    std::string name;
    std::string bytes;
};

std::vector<Seed> Corpus() {
    const char* folder = std::getenv("FUZZ_CORPUS");
    std::vector<Seed> seeds;
    if (folder == nullptr) return seeds;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().extension() != ".arc") continue;
        std::ifstream in(item.path(), std::ios::binary);
        seeds.push_back({item.path().filename().string(),
                         {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    }
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

const Seed* SeedNamed(const std::vector<Seed>& seeds, const std::string& name) {
    for (const auto& seed : seeds)
        if (seed.name == name) return &seed;
    return nullptr;
}

// --- the format's CRC checks, read from the bytes alone -----------------------

// Reads what the checks need, and says where it stopped making sense.
struct Bytes {
    std::string_view all;
    std::size_t at;
    bool bad = false;

    std::uint64_t Fixed(int count) {
        if (bad || all.size() - at < static_cast<std::size_t>(count)) return bad = true, 0;
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(all[at + i]);
        at += count;
        return value;
    }
    std::uint64_t Varint() {
        if (bad || at >= all.size()) return bad = true, 0;
        const auto first = static_cast<unsigned char>(all[at]);
        if (first == 0xFF) return ++at, Fixed(8);
        int width = 1;
        while ((first >> (width - 1) & 1) != 0) ++width;
        return Fixed(width) >> width;
    }
    void Text() {
        const std::size_t end = bad ? std::string_view::npos : all.find('\0', at);
        if (end == std::string_view::npos) bad = true;
        else at = end + 1;
    }
};

// "" when the descriptor at `at` holds its own CRC and that of the data
// before it, else what is wrong; `end` is where the descriptor ends.
std::string CheckDescriptor(std::string_view archive, std::size_t at, std::size_t* end = nullptr) {
    Bytes in{archive, at};
    if (archive.substr(at, 4) != std::string_view("ArC\x01", 4)) return "no descriptor signature";
    in.at += 4;
    in.Varint();
    in.Text();
    in.Varint();
    const std::uint64_t size = in.Varint();
    const std::uint64_t dataCrc = in.Fixed(4);
    const std::size_t ownEnd = in.at;
    const std::uint64_t ownCrc = in.Fixed(4);
    if (in.bad || size > at) return "a descriptor that does not hold together";
    if (ownCrc != arc_writer::Crc32(archive.substr(at, ownEnd - at))) return "a descriptor's own CRC";
    if (dataCrc != arc_writer::Crc32(archive.substr(at - size, size))) return "a descriptor's data CRC";
    if (end != nullptr) *end = in.at;
    return "";
}

// The checks a reader makes before it trusts any control block: the
// footer's descriptor (the one that ends the file), the footer's record of
// each control block against that block's bytes, and their descriptors.
std::string CheckControlCrcs(std::string_view archive) {
    for (std::size_t at = archive.rfind(std::string_view("ArC\x01", 4)); at != std::string_view::npos && at > 0;
         at = archive.rfind(std::string_view("ArC\x01", 4), at - 1)) {
        std::size_t end = 0;
        if (!CheckDescriptor(archive, at, &end).empty() || end != archive.size()) continue;
        Bytes descriptor{archive, at + 4};
        descriptor.Varint();
        descriptor.Text();
        descriptor.Varint();
        const std::size_t footerOffset = at - descriptor.Varint();
        Bytes footer{archive.substr(0, at), footerOffset};
        const std::uint64_t records = footer.Varint();
        for (std::uint64_t i = 0; i < records && !footer.bad; ++i) {
            footer.Varint();
            footer.Text();
            const std::uint64_t distance = footer.Varint();
            footer.Varint();
            const std::uint64_t size = footer.Varint();
            const std::uint64_t crc = footer.Fixed(4);
            if (footer.bad || distance > footerOffset || size > archive.size() - (footerOffset - distance))
                return "a footer record out of place";
            const std::size_t offset = footerOffset - distance;
            if (crc != arc_writer::Crc32(archive.substr(offset, size))) return "a footer record's CRC";
            if (std::string wrong = CheckDescriptor(archive, offset + size); !wrong.empty()) return wrong;
        }
        return footer.bad ? "a footer that does not hold together" : "";
    }
    return "no footer descriptor at the end";
}

// ------------------------------------------------------------------------------

TEST(ArcMutator, EverySeedComesApartAndGoesBackTogetherByteForByte) {
    const std::vector<Seed> seeds = Corpus();
    ASSERT_GE(seeds.size(), 6u) << "FUZZ_CORPUS names no folder with the seed archives";
    for (const auto& seed : seeds) {
        const auto parts = Parse(seed.bytes);
        ASSERT_TRUE(parts.has_value()) << seed.name;
        EXPECT_EQ(Write(*parts, true), seed.bytes) << seed.name;
        EXPECT_EQ(CheckControlCrcs(seed.bytes), "") << seed.name;
    }
    // The writer's own archive, with a field written wider than it needs and
    // a stored block's byte changed: both come out as they went in.
    auto written = arc_writer::WriteArchive({{arc_writer::StoringMethod, {arc_writer::File("a/b.txt", "bravo")}}});
    auto parts = Parse(written.bytes);
    ASSERT_TRUE(parts.has_value());
    parts->footer.records[1].distance.width = 9;
    parts->directory.blocks[0].bytes[0] = 'B';
    const std::string changed = Write(*parts, true);
    const auto again = Parse(changed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->footer.records[1].distance.width, 9);
    EXPECT_EQ(again->directory.blocks[0].entries[0].crc.value, arc_writer::Crc32("Bravo"));
    EXPECT_EQ(CheckControlCrcs(changed), "");
    EXPECT_FALSE(Parse(written.bytes.substr(0, written.bytes.size() - 1)).has_value());
}

TEST(ArcMutator, VarintsTakeTheWidthAskedAndNoLessThanTheyNeed) {
    struct Case {
        std::uint64_t value;
        int width;
        std::string bytes;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {5, 0, "\x0A"s},                       // as few bytes as it needs
        {5, 2, "\x15\x00"s},                   // two bytes: tag 01
        {5, 9, "\xFF\x05\x00\x00\x00\x00\x00\x00\x00"s},
        {200, 1, "\x21\x03"s},                 // too wide for one: two
        {(1ull << 56) - 1, 8, "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s},
    };
    for (const auto& c : cases) EXPECT_EQ(VarintOfWidth(c.value, c.width), c.bytes) << c.value << " in " << c.width;
}

// Each kind, from every seed, many times: with the CRCs recomputed the
// control blocks' CRCs hold (but where the kind sets a descriptor's or a
// record's field itself, or changes the written bytes); with them stale, a
// change to a control block is caught.
TEST(ArcMutator, RecomputedCrcsPassTheFormatsChecksAndStaleOnesDoNot) {
    struct Row {
        Kind kind;
        bool passesWithCrcs;      // always, with CRCs recomputed
        bool caughtWithoutThem;   // always, with them stale
    };
    const Row rows[] = {
        {Kind::EntryName, true, true},   {Kind::FolderPath, true, true},    {Kind::EntryField, true, true},
        {Kind::Count, true, true},       {Kind::BlockPlace, true, true},    {Kind::BlockMethod, true, true},
        {Kind::BlockBytes, true, false}, {Kind::Entries, true, true},       {Kind::VarintWidth, true, true},
        {Kind::Comment, true, true},     {Kind::FooterTail, true, true},    {Kind::Header, true, true},
        {Kind::ControlRecord, false, false}, {Kind::DescriptorField, false, false},
        {Kind::Cut, false, false},       {Kind::RawBytes, false, false},
    };
    static_assert(std::size(rows) == KindCount);
    const std::vector<Seed> seeds = Corpus();
    ASSERT_FALSE(seeds.empty());
    std::map<Kind, int> changedSomething;
    for (const auto& row : rows) {
        for (const auto& seed : seeds) {
            const auto parts = Parse(seed.bytes);
            ASSERT_TRUE(parts.has_value()) << seed.name;
            for (std::uint64_t job = 0; job < 40; ++job) {
                Random random = JobRandom(static_cast<std::uint64_t>(row.kind), job);
                const Mutant with = MutateWith(*parts, random, row.kind, true);
                if (with.bytes != seed.bytes) ++changedSomething[row.kind];
                if (row.passesWithCrcs) {
                    EXPECT_EQ(CheckControlCrcs(with.bytes), "") << seed.name << ": " << with.what;
                }
                random = JobRandom(static_cast<std::uint64_t>(row.kind), job);
                const Mutant stale = MutateWith(*parts, random, row.kind, false);
                // A value set to the one it had changes nothing to catch.
                if (row.caughtWithoutThem && stale.bytes != seed.bytes) {
                    EXPECT_NE(CheckControlCrcs(stale.bytes), "") << seed.name << ": " << stale.what;
                }
            }
        }
        EXPECT_GT(changedSomething[row.kind], 0) << KindName(row.kind);
    }
}

TEST(ArcMutator, AJobsMutantIsTheSameEveryTimeAndEveryKindComesUp) {
    const std::vector<Seed> seeds = Corpus();
    const Seed* seed = SeedNamed(seeds, "mixed-methods.arc");  // two blocks, two methods
    ASSERT_NE(seed, nullptr);
    const auto parts = Parse(seed->bytes);
    ASSERT_TRUE(parts.has_value());
    std::map<std::string, int> kinds;
    int recomputed = 0;
    for (std::uint64_t job = 0; job < 2000; ++job) {
        Random first = JobRandom(7, job);
        Random second = JobRandom(7, job);
        const Mutant mutant = Mutate(*parts, first);
        const Mutant again = Mutate(*parts, second);
        ASSERT_TRUE(mutant.bytes == again.bytes && mutant.what == again.what) << job << ": " << mutant.what;
        recomputed += mutant.crcsRecomputed ? 1 : 0;
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t colon = mutant.what.find(':', at);
            if (colon == std::string::npos) break;
            ++kinds[mutant.what.substr(at, colon - at)];
            at = mutant.what.find("; ", colon);
            if (at != std::string::npos) at += 2;
        }
    }
    for (int k = 0; k < KindCount; ++k) EXPECT_GT(kinds[std::string(KindName(static_cast<Kind>(k)))], 0) << k;
    EXPECT_NEAR(recomputed, 1600, 100);
}

}  // namespace
