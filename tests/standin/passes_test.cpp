// The listing and extraction passes of unarc.dll's stand-in: the events they
// send, what lands on disk, and how the callback's answers steer them.
#include <gtest/gtest.h>

#include <algorithm>

#include "standin_harness.h"

namespace {

constexpr std::uint64_t Piece = 64 * 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

std::int32_t Mebibytes(std::uint64_t bytes) { return static_cast<std::int32_t>(bytes / MiB); }

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

std::string Oem(const std::string& utf8) {
    std::wstring wide(utf8.size(), L'\0');
    wide.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                                    static_cast<int>(wide.size())));
    std::string oem(wide.size() * 2, '\0');
    oem.resize(WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), oem.data(),
                                   static_cast<int>(oem.size()), nullptr, nullptr));
    return oem;
}

// What an extraction must send, timers aside, as the real library sends it
// for a solid block: folders and empty files first, each named (no size);
// then the files with data, the first named before anything is read, their
// data back to back in pieces of 64 KiB: before each piece a "read" (the
// MiB read before it, the archive's MiB), after each part of it that goes
// into one file a "write" (the MiB written in the pass so far), and the
// next file named as soon as the one before is whole.
std::vector<RecordedEvent> ExpectedExtraction(const fs::path& archive) {
    const std::string bytes = ReadBytes(archive);
    std::vector<DirectoryEntry> entries;
    EXPECT_TRUE(ReadDirectory({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, entries));
    std::vector<RecordedEvent> events;
    std::vector<DirectoryEntry> files;
    std::uint64_t data = 0;
    for (const DirectoryEntry& entry : entries) {
        if (entry.size == 0) {
            events.push_back({"filename", 0, 0, Oem(entry.path)});
        } else {
            files.push_back(entry);
            data += entry.size;
        }
    }
    if (files.empty()) return events;
    std::size_t current = 0;
    std::uint64_t left = files[0].size;
    std::uint64_t written = 0;
    events.push_back({"filename", 0, 0, Oem(files[0].path)});
    for (std::uint64_t read = 0; read < data; read += Piece) {
        events.push_back({"read", Mebibytes(read), Mebibytes(bytes.size()), ""});
        for (std::uint64_t piece = std::min(Piece, data - read); piece != 0;) {
            const std::uint64_t part = std::min(piece, left);
            piece -= part;
            left -= part;
            written += part;
            events.push_back({"write", Mebibytes(written), 0, ""});
            if (left == 0 && ++current < files.size()) {
                events.push_back({"filename", 0, 0, Oem(files[current].path)});
                left = files[current].size;
            }
        }
    }
    return events;
}

// The tree an extraction of the items must leave: the items and the folders
// above them, as TreeListing writes it.
std::vector<std::string> ExpectedTree(const std::vector<ArchiveItem>& items) {
    std::vector<std::string> tree;
    for (const ArchiveItem& item : items) {
        std::string path = item.path;
        std::replace(path.begin(), path.end(), '\\', '/');
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            tree.push_back(path.substr(0, slash + 1));
        tree.push_back(item.isFolder ? path + '/' : path);
    }
    std::sort(tree.begin(), tree.end());
    tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
    return tree;
}

// Every event of the latest call came on the thread that called.
void ExpectOnlyOnThread(DWORD thread) {
    for (const DWORD each : RecordedThreads()) ASSERT_EQ(each, thread) << "an event came on another thread";
}

struct ArchiveCase {
    const char* label;
    std::vector<ArchiveItem> items;
};

const std::vector<ArchiveCase>& ArchiveCases() {
    static const std::vector<ArchiveCase> cases = {
        {"a tree of small files, folders, an empty file and odd names",
         {{"docs", true, ""},
          {"docs\\readme.txt", false, "read me\r\n"},
          {"empty.txt", false, ""},
          {"empty folder", true, ""},
          {"a\\b\\c\\deep.bin", false, Pattern(200 * 1024, 1)},
          {"caf\xC3\xA9 \xC3\xA0 l'heure.txt", false, "accents"},
          {"it's a file.txt", false, Pattern(Piece, 2)}}},
        {"files spanning mebibytes, pieces of 64 KiB and a short last piece",
         {{"first.bin", false, Pattern(MiB - 3, 3)},
          {"second.bin", false, Pattern(2 * MiB + 70000, 4)},
          {"third.bin", false, Pattern(Piece + 1, 5)}}},
        {"no entries at all", {}},
    };
    return cases;
}

TEST_F(StandinTest, ListingSendsCountsOnly) {
    for (const ArchiveCase& test : ArchiveCases()) {
        SCOPED_TRACE(test.label);
        const fs::path archive = MakeArchive(test.items);
        std::uint64_t original = 0;
        for (const ArchiveItem& item : test.items) original += item.bytes.size();

        StartRecording();
        EXPECT_EQ(List(archive), 0);
        const std::vector<RecordedEvent> expected = {
            {"total_files", static_cast<std::int32_t>(test.items.size()), 0, ""},
            {"origsize", Mebibytes(original), 0, ""},
            {"compsize", Mebibytes(original), 0, ""}};  // stored: packed as it is
        EXPECT_EQ(RecordedWithoutTimers(), expected);
        ExpectOnlyOnThread(LastCallThread());
    }
}

TEST_F(StandinTest, ExtractionReportsEveryEntryAndWritesExactCopies) {
    for (const ArchiveCase& test : ArchiveCases()) {
        SCOPED_TRACE(test.label);
        const fs::path archive = MakeArchive(test.items);
        RemoveTree(Destination());

        StartRecording();
        EXPECT_EQ(Extract(archive), 0);
        EXPECT_EQ(RecordedWithoutTimers(), ExpectedExtraction(archive));
        for (const RecordedEvent& event : Recorded()) {
            if (event.name == "timer") {
                EXPECT_EQ(event, (RecordedEvent{"timer", 0, 0, ""}));
            }
        }
        ExpectOnlyOnThread(LastCallThread());

        EXPECT_EQ(TreeListing(Destination()), ExpectedTree(test.items));  // and no leftovers
        for (const ArchiveItem& item : test.items) {
            if (item.isFolder) continue;
            const fs::path file = Destination() / fs::path(std::u8string(item.path.begin(), item.path.end()));
            EXPECT_TRUE(ReadBytes(file) == item.bytes) << item.path << " differs";
        }
    }
}

// The real library's pieces, worked out by hand: a piece that ends one file
// and begins the next writes twice with the name between, a file that ends
// with a piece is followed by the next one's name before the next read, and
// "read" counts what came before its piece.
TEST_F(StandinTest, PiecesRunAcrossTheEndsOfFiles) {
    const fs::path archive = MakeArchive({{"a.bin", false, Pattern(100, 8)},
                                          {"b.bin", false, Pattern(Piece - 100, 9)},
                                          {"c.bin", false, Pattern(MiB + 5, 10)},
                                          {"d.bin", false, Pattern(10, 11)}});
    ASSERT_EQ(Mebibytes(fs::file_size(archive)), 1);
    std::vector<RecordedEvent> expected = {{"filename", 0, 0, "a.bin"}, {"read", 0, 1, ""},
                                           {"write", 0, 0, ""},           {"filename", 0, 0, "b.bin"},
                                           {"write", 0, 0, ""},           {"filename", 0, 0, "c.bin"}};
    for (std::int32_t piece = 1; piece <= 16; ++piece)  // c.bin's first MiB, whole pieces
        expected.insert(expected.end(), {{"read", piece / 16, 1, ""}, {"write", (piece + 1) / 16, 0, ""}});
    expected.insert(expected.end(), {{"read", 1, 1, ""},  // c.bin's last 5 bytes and d.bin
                                     {"write", 1, 0, ""},
                                     {"filename", 0, 0, "d.bin"},
                                     {"write", 1, 0, ""}});
    StartRecording();
    ASSERT_EQ(Extract(archive), 0);
    EXPECT_EQ(RecordedWithoutTimers(), expected);
    EXPECT_EQ(ReadBytes(Destination() / L"c.bin"), Pattern(MiB + 5, 10));
}

TEST_F(StandinTest, NamesAreReportedInTheOemCodePage) {
    const std::string stored = "caf\xC3\xA9.txt";
    const fs::path archive = MakeArchive({{stored, false, "x"}});
    StartRecording();
    ASSERT_EQ(Extract(archive), 0);
    const std::vector<RecordedEvent> events = RecordedWithoutTimers();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].text, stored) << "the UTF-8 name was passed through";
    EXPECT_EQ(events[0].text, Oem(stored));
    if (GetOEMCP() == 437) {
        EXPECT_EQ(events[0].text, "caf\x82.txt");
    }
    EXPECT_TRUE(fs::exists(Destination() / L"caf\u00E9.txt"));
}

// An archive of three files whose data takes four pieces: the second holds
// one.bin's end and two.bin's start, the fourth two.bin's end and three.txt.
const std::vector<ArchiveItem> ThreeFiles = {{"one.bin", false, Pattern(Piece + 100, 6)},
                                             {"two.bin", false, Pattern(2 * Piece + 5, 7)},
                                             {"three.txt", false, "three"}};

TEST_F(StandinTest, ExtractionFollowsTheCallbacksAnswers) {
    const struct {
        AnswerRule rule;
        std::uint32_t delayMs;
        std::int32_t result;
        std::vector<std::string> files;  // what is left in the destination
    } cases[] = {
        {{"filename", 1, -1}, 0, -10, {}},
        {{"filename", 2, -1}, 0, -10, {"one.bin"}},
        {{"read", 3, -1}, 0, -10, {"one.bin"}},         // the first piece of two.bin alone
        {{"read", 4, -100}, 0, -10, {"one.bin"}},       // a later piece
        {{"write", 5, -1}, 0, -10, {"one.bin"}},        // two.bin's last part, whole but not yet closed
        {{"filename", 3, -1}, 0, -10, {"one.bin", "two.bin"}},
        {{"filename", 1, 1}, 0, 0, {"one.bin", "three.txt", "two.bin"}},
        {{"write", 1, 7}, 0, 0, {"one.bin", "three.txt", "two.bin"}},
        {{"timer", 1, 5}, 15, 0, {"one.bin", "three.txt", "two.bin"}},  // the delay brings timers
    };
    const fs::path archive = MakeArchive(ThreeFiles);
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.rule.event) + " #" + std::to_string(test.rule.index) + " answered " +
                     std::to_string(test.rule.answer));
        RemoveTree(Destination());
        KnobScope delay("UNARC_STANDIN_DELAY_MS", std::to_string(test.delayMs));

        StartRecording({test.rule});
        EXPECT_EQ(Extract(archive), test.result);
        EXPECT_EQ(TreeListing(Destination()), test.files);
        const std::vector<RecordedEvent> events = Recorded();
        const auto answered = std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) {
            return e.name == test.rule.event;
        });
        EXPECT_GE(answered, test.rule.index) << "the answered event never came";
        if (test.result != 0) {
            const std::vector<RecordedEvent> work = RecordedWithoutTimers();
            EXPECT_EQ(work.back().name, test.rule.event) << "events went on after the stop";
            EXPECT_EQ(answered, test.rule.index);
        }
    }
}

// As the real library's: the listing sends its three events and ends well
// whatever the callback answers.
TEST_F(StandinTest, ListingGoesOnWhateverTheAnswer) {
    const fs::path archive = MakeArchive(ThreeFiles);
    const struct {
        AnswerRule rule;
        std::int32_t result;
        std::size_t sent;
    } cases[] = {{{"total_files", 1, -1}, 0, 3},
                 {{"origsize", 1, -5}, 0, 3},
                 {{"compsize", 1, -1}, 0, 3},
                 {{"total_files", 1, 3}, 0, 3}};
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.rule.event) + " answered " + std::to_string(test.rule.answer));
        StartRecording({test.rule});
        EXPECT_EQ(List(archive), test.result);
        EXPECT_EQ(RecordedWithoutTimers().size(), test.sent);
    }
}

TEST_F(StandinTest, ExistingFilesAreReplacedOnlyWithOverwrite) {
    const fs::path archive = MakeArchive({{"keep.txt", false, "new"}, {"other.txt", false, "other"}});
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "-o+" : "no -o+");
        RemoveTree(Destination());
        fs::create_directories(Destination());
        WriteBytes(Destination() / L"keep.txt", "old");

        StartRecording();
        EXPECT_EQ(Extract(archive, overwrite), 0);
        EXPECT_EQ(ReadBytes(Destination() / L"keep.txt"), overwrite ? "new" : "old");
        EXPECT_EQ(ReadBytes(Destination() / L"other.txt"), "other");
        EXPECT_EQ(TreeListing(Destination()), (std::vector<std::string>{"keep.txt", "other.txt"}));
        const std::vector<RecordedEvent> events = RecordedWithoutTimers();
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const RecordedEvent& e) { return e.name == "filename"; }),
                  2);
    }
}

TEST_F(StandinTest, AMissingDestinationIsCreatedNested) {
    const fs::path archive = MakeArchive({{"sub\\file.txt", false, "data"}});
    const fs::path destination = temp_.Path() / L"new" / L"deeper still" / L"out";
    StartRecording();
    EXPECT_EQ(RunStandin({"x", "-o+", "-dp" + Utf8(destination), "--", Utf8(archive)}), 0);
    EXPECT_EQ(ReadBytes(destination / L"sub" / L"file.txt"), "data");
}

}  // namespace
