// Progress by bytes with FreeArc's own library: the built Plugin.dll in a
// real host process under Wine, the host asking for it with SetData. A big
// file moves the percentage by 1 at a time while the library writes it, 100
// comes only once the job has ended; without the request every statement is
// the one of the percentage of files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "plugin_host_fixture.h"
#include "real_archives.h"
#include "real_library_support.h"
#include "support/statements.h"

namespace {

namespace fs = std::filesystem;
using namespace real_library;
using arc_writer::Block;

constexpr std::size_t MiB = 1024 * 1024;

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + (i >> 12)) & 0xFF);
    return bytes;
}

JobResult RunWithData(const fs::path& archive, const fs::path& destination, std::vector<std::int32_t> data) {
    JobScript script{{Ansi(archive), Ansi(destination)}};
    script.data = std::move(data);
    return RunJob(script);
}

// The value of a progress statement, or -1 for a name.
int ProgressValue(const std::string& statement) {
    const std::string prefix = Progress("");
    if (statement.compare(0, prefix.size() - 1, prefix, 0, prefix.size() - 1) != 0) return -1;
    return std::stoi(statement.substr(prefix.size() - 1));
}

class RealLibraryByteProgress : public ::testing::Test {
protected:
    void SetUp() override {
        ClearStandInSettings();
        ASSERT_FALSE(PluginLoaded());
        ASSERT_FALSE(ArchivesFolder().empty()) << "REAL_ARCHIVES is not set: run through CTest";
        ASSERT_FALSE(fs::exists("C:\\arc.ini")) << "C:\\arc.ini in this Wine prefix changes the library's work";
        root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    fs::path root;
};

// A stored archive of just over 100 MiB ("origsize" 100): while the big file
// is written the percentage climbs 1, 2, ... 99, one statement each; the
// last name still says 99, and 100 follows once the job is done. Asked for
// by no SetData or another value, the same archive gives the percentage of
// files, statement for statement.
TEST_F(RealLibraryByteProgress, ABigFileMovesThePercentageByOneWhileItIsWritten) {
    const std::vector<Block> blocks = {
        {arc_writer::StoringMethod,
         {arc_writer::File("first.txt", "first"), arc_writer::File("big.bin", Pattern(100 * MiB + 300 * 1024)),
          arc_writer::File("last.txt", "last")}}};
    const fs::path archive = WriteArchiveTo(root / "big.arc", blocks);
    const Tree expectedTree = TreeOfBlocks(blocks);

    std::vector<std::string> byBytes = {Name("first.txt"), Progress("0"), Name("big.bin"), Progress("0")};
    for (int percent = 1; percent <= 99; ++percent) byBytes.push_back(Progress(std::to_string(percent)));
    for (const auto& statement : {Name("last.txt"), Progress("99"), Progress("100")}) byBytes.push_back(statement);
    const std::vector<std::string> byFiles = ExpectedStatements(AnnouncedOrder(blocks), 3, 3);

    const struct {
        const char* what;
        std::vector<std::int32_t> data;
        const std::vector<std::string>& statements;
    } cases[] = {
        {"by bytes", {PLUGIN_PROGRESS_BY_BYTES}, byBytes},
        {"no SetData", {}, byFiles},
        {"another value after it", {PLUGIN_PROGRESS_BY_BYTES, 0}, byFiles},
    };
    for (const auto& c : cases) {
        const fs::path destination = root / "out";
        fs::remove_all(destination);
        const auto start = std::chrono::steady_clock::now();
        const JobResult result = RunWithData(archive, destination, c.data);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::cout << "  " << c.what << ": " << result.window.statements.size() << " statements, " << ms << " ms\n";
        EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << c.what << ": " << result.outcomeText;
        EXPECT_EQ(result.window.statements, c.statements) << c.what;
        EXPECT_EQ(TreeDifference(expectedTree, host_support::ReadFileTree(destination)), "") << c.what;
    }
}

// The typical tree, about 4.5 MiB ("origsize" 4), stored and LZMA, in one
// block and in many: every name in the library's order with the bytes'
// percentage after it, which never falls and passes through every fifth of
// the archive, and 100 as the last statement, once the job is done.
TEST_F(RealLibraryByteProgress, TypicalTreesMoveByTheMiB) {
    const Tree typical = host_support::ReadFileTree(ArchivesFolder() / real_archives::TypicalTree);
    ASSERT_FALSE(typical.empty());
    for (const auto& made : real_archives::TypicalArchives) {
        const auto blocks =
            arc_writer::BlocksFromFolder(ArchivesFolder() / real_archives::TypicalTree, made.method, made.blockBytes);
        const std::vector<std::string> announced = AnnouncedOrder(blocks);
        const std::vector<std::string> byFiles = ExpectedStatements(announced, announced.size(), announced.size());
        std::vector<std::string> expectedNames;
        for (std::size_t i = 0; i < byFiles.size(); i += 2) expectedNames.push_back(byFiles[i]);
        const fs::path destination = root / made.file;
        const JobResult result = RunWithData(ArchivesFolder() / made.file, destination, {PLUGIN_PROGRESS_BY_BYTES});
        EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << made.file << ": " << result.outcomeText;
        EXPECT_EQ(TreeDifference(typical, host_support::ReadFileTree(destination)), "") << made.file;

        const std::vector<std::string>& statements = result.window.statements;
        std::vector<std::string> names;
        std::vector<int> percents;
        std::set<int> seen;
        bool nameWithoutProgress = false;
        for (std::size_t i = 0; i < statements.size(); ++i) {
            const int value = ProgressValue(statements[i]);
            if (value < 0) {
                names.push_back(statements[i]);
                nameWithoutProgress = nameWithoutProgress || i + 1 == statements.size() ||
                                      ProgressValue(statements[i + 1]) < 0;
            } else {
                percents.push_back(value);
                seen.insert(value);
            }
        }
        EXPECT_EQ(names, expectedNames) << made.file;
        EXPECT_FALSE(nameWithoutProgress) << made.file << ": a name without its percentage";
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << made.file << ": the percentage fell";
        EXPECT_EQ(seen, (std::set<int>{0, 20, 40, 60, 80, 100})) << made.file;
        ASSERT_FALSE(statements.empty()) << made.file;
        EXPECT_EQ(statements.back(), Progress("100")) << made.file;
        EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1) << made.file;
    }
}

}  // namespace
