// unarc-pack run on a folder tree; its archive read back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive_format.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh "tree" folder under a root in the temporary directory, packs that folder
// with the packer program, and reads the archive's bytes back.
class PackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's root.
        root_ = fs::temp_directory_path() / ("packer-test-" + std::to_string(::getpid()));
        // Clears anything an earlier run with the same id left behind.
        fs::remove_all(root_);
        fs::create_directories(root_ / "tree");
    }
    void TearDown() override { fs::remove_all(root_); }

    void Put(const std::string& path, const std::string& bytes) {
        fs::create_directories((root_ / "tree" / path).parent_path());
        // The unnamed stream writes the bytes and closes at the end of the statement, so the file
        // is complete before Pack runs.
        std::ofstream(root_ / "tree" / path, std::ios::binary) << bytes;
    }
    int Pack(const fs::path& archive) {
        // UNARC_PACK is a string literal joined to its neighbours at compile time. Each path is
        // single-quoted for the shell, and the packer's error output is discarded.
        const std::string command = "'" UNARC_PACK "' '" + (root_ / "tree").string() + "' '" +
                                    archive.string() + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        // The packer's exit code, or -1 when it did not exit normally, for example when a signal
        // killed it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::vector<std::uint8_t> Load(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path root_;
};

// Folders are stored as entries of their own with size 0. Entries are sorted by path with "\" as
// the separator, so "a" comes before "a\b".
TEST_F(PackerTest, StoresTheWholeTreeSortedWithBackslashes) {
    Put("zeta.txt", "last");
    Put("with blank/it's.txt", "apostrophe");
    Put("caf\xC3\xA9/na\xC3\xAFve.bin", std::string(70000, 'n'));
    Put("empty.txt", "");
    fs::create_directories(root_ / "tree" / "empty folder");
    fs::create_directories(root_ / "tree" / "a" / "b" / "c");

    const fs::path archive = root_ / "out.sa";
    ASSERT_EQ(Pack(archive), 0);
    const std::vector<std::uint8_t> bytes = Load(archive);
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(ReadDirectory(bytes, entries));

    const struct {
        const char* path;
        bool isFolder;
        std::size_t size;
    } expected[] = {
        {"a", true, 0},
        {"a\\b", true, 0},
        {"a\\b\\c", true, 0},
        {"caf\xC3\xA9", true, 0},
        {"caf\xC3\xA9\\na\xC3\xAFve.bin", false, 70000},
        {"empty folder", true, 0},
        {"empty.txt", false, 0},
        {"with blank", true, 0},
        {"with blank\\it's.txt", false, 10},
        {"zeta.txt", false, 4},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, expected[i].path);
        EXPECT_EQ(entries[i].isFolder, expected[i].isFolder) << expected[i].path;
        EXPECT_EQ(entries[i].size, expected[i].size) << expected[i].path;
    }
    // zeta.txt sorts last and its data ends the archive unchanged, which shows the data is stored
    // as it is and in entry order.
    const std::string last(bytes.end() - 4, bytes.end());
    EXPECT_EQ(last, "last");
    // The stored checksum is the CRC-32 of the entry's data, starting from 0.
    EXPECT_EQ(entries.back().crc, Crc32(0, "last", 4));

    ASSERT_EQ(Pack(root_ / "again.sa"), 0);
    EXPECT_EQ(Load(root_ / "again.sa"), bytes) << "packing is not deterministic";
}

// A name with "\" or "?", or one ending in a dot, makes the packer exit with 1 and leave no
// archive, even though a good file sits beside it.
TEST_F(PackerTest, RefusesNamesItCannotStoreAndLeavesNoArchive) {
    for (const char* name : {"back\\slash.txt", "what?.txt", "trailing dot."}) {
        SCOPED_TRACE(name);
        // Rebuilt on each pass so the tree holds one bad name at a time.
        fs::remove_all(root_ / "tree");
        Put("fine.txt", "fine");
        Put(name, "bad");
        const fs::path archive = root_ / "bad.sa";
        EXPECT_EQ(Pack(archive), 1);
        EXPECT_FALSE(fs::exists(archive));
    }
}

}  // namespace
