// The order of work on disk in the extraction pass: an entry's folders are
// made and its file opened (created, or truncated) before its "filename"
// goes out; folders and empty files come first; a stop deletes the file
// that was open.
#include <gtest/gtest.h>

#include <map>

#include "standin_harness.h"

namespace {

enum class OnDisk { Missing, File, Folder };

// What was on disk at the moment an entry's "filename" was answered.
struct Seen {
    OnDisk kind;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{" << static_cast<int>(seen.kind) << ", \"" << seen.bytes << "\"}";
}

OnDisk Kind(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return OnDisk::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? OnDisk::Folder : OnDisk::File;
}

std::vector<std::string> NamesSent() {
    std::vector<std::string> names;
    for (const RecordedEvent& event : Recorded()) {
        if (event.name == "filename") names.push_back(event.text);
    }
    return names;
}

const std::vector<ArchiveItem> Mixed = {{"data.bin", false, std::string(70000, 'd')},
                                        {"old.txt", false, "new contents"},
                                        {"empty.txt", false, ""},
                                        {"folder", true, ""},
                                        {"new\\deep\\file.txt", false, "deep"}};

TEST_F(StandinTest, EachEntryIsOnDiskBeforeItsNameIsAnswered) {
    const fs::path archive = MakeArchive(Mixed);
    const struct {
        bool overwrite;
        std::map<std::string, Seen> seen;
    } cases[] = {
        {true,
         {{"data.bin", {OnDisk::File, ""}},
          {"old.txt", {OnDisk::File, ""}},  // truncated already
          {"empty.txt", {OnDisk::File, ""}},
          {"folder", {OnDisk::Folder, ""}},
          {"new\\deep\\file.txt", {OnDisk::File, ""}}}},
        {false,
         {{"data.bin", {OnDisk::File, ""}},
          {"old.txt", {OnDisk::File, "old contents"}},  // kept, only named
          {"empty.txt", {OnDisk::File, ""}},
          {"folder", {OnDisk::Folder, ""}},
          {"new\\deep\\file.txt", {OnDisk::File, ""}}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.overwrite ? "-o+" : "no -o+");
        RemoveTree(Destination());
        CreateDirectoryW(Destination().c_str(), nullptr);
        WriteBytes(Destination() / L"old.txt", "old contents");
        std::map<std::string, Seen> seen;
        StartRecording({}, [&](const RecordedEvent& event, std::int32_t answer) {
            if (event.name == "filename") {
                const fs::path path = Destination() / fs::path(event.text);
                const OnDisk kind = Kind(path);
                seen[event.text] = {kind, kind == OnDisk::File ? ReadBytes(path) : ""};
            }
            return answer;
        });
        EXPECT_EQ(Extract(archive, test.overwrite), 0);
        StartRecording();
        EXPECT_EQ(seen, test.seen);
        EXPECT_EQ(ReadBytes(Destination() / L"old.txt"), test.overwrite ? "new contents" : "old contents");
    }
}

TEST_F(StandinTest, FoldersAndEmptyFilesComeFirstThenFilesWithData) {
    const fs::path archive = MakeArchive({{"b.bin", false, "bee"},
                                          {"a", true, ""},
                                          {"z.txt", false, ""},
                                          {"c\\d.bin", false, "dee"},
                                          {"y", true, ""},
                                          {"x.txt", false, ""}});
    StartRecording();
    EXPECT_EQ(Extract(archive), 0);
    EXPECT_EQ(NamesSent(), (std::vector<std::string>{"a", "z.txt", "y", "x.txt", "b.bin", "c\\d.bin"}));
}

TEST_F(StandinTest, ANegativeAnswerToANameDeletesTheFileThatWasOpen) {
    // Names go out as: empty.txt, folder, data.bin, old.txt, new\deep\file.txt.
    const fs::path archive = MakeArchive(Mixed);
    const struct {
        std::uint32_t refused;  // which "filename" is answered -1
        std::vector<std::string> left;
    } cases[] = {
        {1, {"old.txt"}},                                          // the empty file
        {2, {"empty.txt", "folder/", "old.txt"}},                  // a folder stays
        {3, {"empty.txt", "folder/", "old.txt"}},                  // a new file
        {4, {"data.bin", "empty.txt", "folder/"}},                 // the old file it truncated
        {5, {"data.bin", "empty.txt", "folder/", "new/", "new/deep/", "old.txt"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE("filename #" + std::to_string(test.refused));
        RemoveTree(Destination());
        CreateDirectoryW(Destination().c_str(), nullptr);
        WriteBytes(Destination() / L"old.txt", "old contents");
        StartRecording({{"filename", test.refused, -1}});
        EXPECT_EQ(Extract(archive), -10);
        EXPECT_EQ(NamesSent().size(), test.refused);
        EXPECT_EQ(TreeListing(Destination()), test.left);
    }
}

// As in the real library: a file that cannot be opened ends the pass with
// an error, before its name goes out.
TEST_F(StandinTest, AFileThatCannotBeOpenedEndsThePassUnnamed) {
    const fs::path archive = MakeArchive({{"first.txt", false, "first"},
                                          {"taken", false, "a folder is in the way"},
                                          {"after.txt", false, "after"}});
    const struct {
        bool overwrite;
        std::int32_t result;
        std::vector<std::string> names;
    } cases[] = {
        {true, -1, {"first.txt"}},
        {false, 0, {"first.txt", "taken", "after.txt"}},  // what exists is skipped, folder or not
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.overwrite ? "-o+" : "no -o+");
        RemoveTree(Destination());
        CreateDirectoryW(Destination().c_str(), nullptr);
        CreateDirectoryW((Destination() / L"taken").c_str(), nullptr);
        StartRecording();
        EXPECT_EQ(Extract(archive, test.overwrite), test.result);
        EXPECT_EQ(NamesSent(), test.names);
        EXPECT_EQ(ReadBytes(Destination() / L"first.txt"), "first");
    }
}

}  // namespace
