// What unarc.dll's stand-in refuses: archives and commands it fails up front
// (-1 before the work thread's first event), and damaged data it fails
// part-way. Stored names are never refused (odd_names_test.cpp).
#include <gtest/gtest.h>

#include <functional>

#include "standin_harness.h"

namespace {

// Two plain files, the second named with a backslash; every damaged case below starts from these
// bytes.
const std::vector<ArchiveItem> Good = {{"a.txt", false, "alpha"}, {"b\\c.txt", false, "gamma"}};

// Builds the good archive anew each call and copies it into a string, the form that WriteBytes and
// substr take.
std::string GoodBytes() {
    const std::vector<std::uint8_t> bytes = BuildArchive(Good);
    return std::string(bytes.begin(), bytes.end());
}

// Takes the bytes by value, so each case damages its own copy; at must be below the size, since
// operator[] does not check.
std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

TEST_F(StandinTest, BadArchivesFailBeforeAnyEvent) {
    const struct {
        const char* label;
        std::function<void(const fs::path& archive)> make;  // makes (or not) the file
    } cases[] = {
        {"missing", [](const fs::path&) {}},
        {"empty file", [](const fs::path& at) { WriteBytes(at, ""); }},
        {"not an archive", [](const fs::path& at) { WriteBytes(at, "PK\x03\x04 some other archive"); }},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"truncated by one byte", [](const fs::path& at) { WriteBytes(at, GoodBytes().substr(0, GoodBytes().size() - 1)); }},
        {"header only", [](const fs::path& at) { WriteBytes(at, GoodBytes().substr(0, ArchiveHeaderSize)); }},
        {"one byte too long", [](const fs::path& at) { WriteBytes(at, GoodBytes() + "x"); }},
        {"wrong magic", [](const fs::path& at) { WriteBytes(at, WithByte(GoodBytes(), 0, 'X')); }},
        {"entry count too high", [](const fs::path& at) { WriteBytes(at, WithByte(GoodBytes(), 8, 3)); }},
        {"unknown entry kind", [](const fs::path& at) { WriteBytes(at, WithByte(GoodBytes(), ArchiveHeaderSize, 7)); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const fs::path archive = temp_.Path() / L"bad.sa";
        // Clears what the previous case left, above all the folder case's directory, which
        // WriteBytes could not open for the next case.
        RemoveTree(archive);
        test.make(archive);
        for (const bool extract : {false, true}) {
            StartRecording();
            // Each bad archive is tried with both list and extract; the streamed letter tells
            // which of the two failed.
            EXPECT_EQ(extract ? Extract(archive) : List(archive), -1) << (extract ? "x" : "l");
            // With timer events dropped, any event left means the call got past its up-front
            // checks.
            EXPECT_EQ(RecordedWithoutTimers().size(), 0u);
        }
        // Checked after both runs: a refused extract must not create the destination folder.
        EXPECT_FALSE(fs::exists(Destination())) << "the destination was made for a bad archive";
    }
}

TEST_F(StandinTest, BadCommandsFailBeforeAnyEvent) {
    const fs::path archive = MakeArchive(Good);
    // A plain file whose name the last case uses as a folder, so that destination cannot be made.
    fs::path blocker = temp_.Path() / L"a file";
    WriteBytes(blocker, "in the way");
    const std::string path = Utf8(archive);
    const std::string out = "-dp" + Utf8(Destination());
    const struct {
        const char* label;
        // Handed to RunStandin, which fills the slots after the last text with nulls.
        std::vector<std::string> texts;
    } cases[] = {
        {"no texts", {}},
        {"unknown command", {"e", "--", path}},
        {"command in capitals", {"X", "--", path}},
        {"unknown option", {"x", "-y", "--", path}},
        {"destination option without a folder", {"x", "-dp", "--", path}},
        {"no archive", {"l", "--"}},
        {"an empty text ends the texts", {"l", "", "--", path}},
        {"a second archive", {"l", "--", path, path}},
        {"destination under a file", {"x", "-o+", "-dp" + Utf8(blocker / L"sub"), "--", path}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        StartRecording();
        EXPECT_EQ(RunStandin(test.texts), -1);
        EXPECT_EQ(RecordedWithoutTimers().size(), 0u);
    }
    // The same archive with commands that are well formed works.
    StartRecording();
    // Extract with the destination option, then list; both returning 0 shows that the cases above
    // fail for their texts alone.
    EXPECT_EQ(RunStandin({"x", out, "--", path}), 0);
    EXPECT_EQ(RunStandin({"l", path}), 0);  // the archive as the first plain word
}

TEST_F(StandinTest, DamagedDataFailsPartWayAndRemovesTheBadFile) {
    const std::vector<ArchiveItem> items = {{"one.txt", false, "first file"},
                                            {"two.bin", false, std::string(100000, 'd')},
                                            {"three.txt", false, "third file"}};
    std::vector<std::uint8_t> damaged = BuildArchive(items);
    // "third file" is 10 bytes, so the flipped bit sits 5010 bytes before the end; XOR with 0x40
    // changes one bit and no length.
    damaged[damaged.size() - items[2].bytes.size() - 5000] ^= 0x40;  // inside two.bin's data

    const struct {
        const char* label;
        std::vector<std::uint8_t> bytes;
        const char* fault;
        // The filename events in the order they came; the file that fails is still reported.
        std::vector<std::string> namesReported;
        // What TreeListing finds in the destination afterwards, sorted.
        std::vector<std::string> filesLeft;
    } cases[] = {
        {"a CRC mismatch in the second file", damaged, "", {"one.txt", "two.bin"}, {"one.txt"}},
        {"the damage knob", BuildArchive(items), "x:damage", {"one.txt"}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const fs::path archive = temp_.Path() / L"damaged.sa";
        WriteBytes(archive, std::string(test.bytes.begin(), test.bytes.end()));
        // Each case starts with no destination, so its listing holds only what that case
        // extracted.
        RemoveTree(Destination());
        // An empty fault unsets UNARC_STANDIN_FAULT for the CRC case; the earlier value comes back
        // at the end of each pass.
        KnobScope fault("UNARC_STANDIN_FAULT", test.fault);

        StartRecording();
        EXPECT_EQ(Extract(archive), -1);
        std::vector<std::string> names;
        for (const RecordedEvent& event : Recorded()) {
            // Only filename events are compared, each one's text being the name it reports.
            if (event.name == "filename") names.push_back(event.text);
        }
        EXPECT_EQ(names, test.namesReported);
        EXPECT_EQ(TreeListing(Destination()), test.filesLeft);  // no part of the bad file either
    }
}

}  // namespace
