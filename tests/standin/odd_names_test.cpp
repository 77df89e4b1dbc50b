// Stored names go to the file system as they are: nothing in them is
// checked or refused. Where each lands is what the file system makes of the
// destination, a "\" and the name; these tests run under Wine, so they hold
// what Wine makes of it (a real Windows makes a stream of "a:stream", for
// one). "com1.log" and the like would open the machine's serial port, so
// the NUL device stands for the device names.
#include <gtest/gtest.h>

#include "standin_harness.h"

namespace {

TEST_F(StandinTest, OddNamesGoStraightToTheFileSystem) {
    const std::vector<std::string> above = {"a/", "a/b/", "a/b/out/"};  // the destination and its parents
    const struct {
        const char* label;
        std::string stored;
        std::string reported;     // the "filename" text
        std::int32_t result;
        std::string lands;        // where the file is, below the fresh tree; "" nowhere
        std::vector<std::string> more;  // what else the tree holds besides `above`
    } cases[] = {
        {"parents above the destination", "..\\..\\escaped\\evil.txt", "..\\..\\escaped\\evil.txt", 0,
         "a/escaped/evil.txt", {"a/escaped/"}},
        {"a folder, then out through it", "sub\\..\\..\\up.txt", "sub\\..\\..\\up.txt", 0, "a/b/up.txt",
         {"a/b/out/sub/"}},
        {"rooted", "/rooted\\x", "/rooted\\x", 0, "a/b/out/rooted/x", {"a/b/out/rooted/"}},
        {"drive-relative", "C:x", "C:x", 0, "a/b/out/C:x", {}},
        {"a stream", "a:stream", "a:stream", 0, "a/b/out/a:stream", {}},
        {"forward slashes", "fwd/slash.txt", "fwd/slash.txt", 0, "a/b/out/fwd/slash.txt", {"a/b/out/fwd/"}},
        {"not UTF-8", "bad\xFF.txt", "bad?.txt", 0, "a/b/out/bad\xEF\xBF\xBD.txt", {}},
        {"a device", "nul.txt", "nul.txt", 0, "", {}},                // written into NUL
        {"control bytes", "cr\r\nlf.txt", "cr\r\nlf.txt", -1, "", {}},  // cannot be opened
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const fs::path tree = temp_.Path() / L"tree";
        RemoveTree(tree);
        fs::create_directories(tree / L"a" / L"b");
        const fs::path archive = MakeArchive({{test.stored, false, "odd"}});
        const fs::path landed = tree / fs::path(std::u8string(test.lands.begin(), test.lands.end()));
        bool openAtName = false;
        StartRecording({}, [&](const RecordedEvent& event, std::int32_t answer) {
            if (event.name == "filename" && !test.lands.empty())
                openAtName = GetFileAttributesW(landed.c_str()) != INVALID_FILE_ATTRIBUTES && ReadBytes(landed).empty();
            return answer;
        });
        EXPECT_EQ(RunStandin({"x", "-o+", "-dp" + Utf8(tree / L"a" / L"b" / L"out"), "--", Utf8(archive)}),
                  test.result);
        const std::vector<RecordedEvent> events = RecordedWithoutTimers();
        StartRecording();
        if (test.result != 0) {
            // A file that cannot be opened ends the pass before it is named.
            EXPECT_TRUE(events.empty()) << events.size() << " events";
        } else {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events[0], (RecordedEvent{"filename", 0, 0, test.reported}));
        }
        std::vector<std::string> expected = above;
        expected.insert(expected.end(), test.more.begin(), test.more.end());
        if (!test.lands.empty()) expected.push_back(test.lands);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(TreeListing(tree), expected);
        if (!test.lands.empty()) {
            EXPECT_TRUE(openAtName) << "not made, with its folders, before its name went out";
            EXPECT_EQ(ReadBytes(landed), "odd");
        }
    }
}

}  // namespace
