// The built Plugin.dll with a real FreeArc unarc.dll (the one the CTest
// setup copied beside it), in a real host process under Wine: a real window
// receives the statements, the information box is closed as a host closes
// it, and each job is waited for with a deadline. The archives are real
// FreeArc archives: the LZMA ones made by make-real-archives before the run,
// stored ones written here on the spot. Each check names its archive.
//
// A known open fault of the plug-in with the real library is checked as it
// shows (EXPECT_KNOWN_FAULT, real_library_support.h), so that mending it
// turns its check red until it is turned around; none is open now.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin_host_fixture.h"

#include <tlhelp32.h>

#include "real_archives.h"
#include "real_library_support.h"
#include "support/statements.h"

namespace {

namespace fs = std::filesystem;
using namespace real_library;
using arc_writer::Block;
using arc_writer::Entry;

std::string Windows(const fs::path& path) { return fs::path(path).make_preferred().string(); }

fs::path TypicalSource() { return ArchivesFolder() / real_archives::TypicalTree; }

std::vector<Block> TypicalBlocks(const real_archives::Made& made) {
    return arc_writer::BlocksFromFolder(TypicalSource(), made.method, made.blockBytes);
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Extraction(const fs::path& archive, const fs::path& destination) {
    return {"x", "-o+", "-dp" + Windows(destination), "--", Windows(archive)};
}

Entry Named(std::string folder, std::string name, std::string bytes) {
    Entry entry;
    entry.folder = std::move(folder);
    entry.name = std::move(name);
    entry.bytes = std::move(bytes);
    return entry;
}

// Entries of several kinds in two stored blocks: nested and empty folders,
// an empty file, blanks, an apostrophe, a byte above 7F, Cyrillic.
std::vector<Block> MixedBlocks() {
    return {{arc_writer::StoringMethod,
             {arc_writer::File("a.txt", "alpha\r\n"), arc_writer::Folder("empty dir"),
              arc_writer::File("dir/sub/deep.txt", std::string(70000, 'd')), arc_writer::File("dir/it's here.txt", "")}},
            {arc_writer::StoringMethod,
             {arc_writer::File("caf\xC3\xA9.txt", "accent"),
              arc_writer::File("\xD0\x94\xD0\xBE\xD0\xBA/\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt", "report")}}};
}

class RealLibraryWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ArchivesFolder().empty()) << "REAL_ARCHIVES is not set: run through CTest";
        root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    fs::path root;
};

// The library, called directly, extracts every archive the writer makes, in
// one block or many, stored or LZMA, to the same bytes.
TEST_F(RealLibraryWriter, ExtractsWhatTheWriterWritesByteForByte) {
    struct Case {
        std::string what;
        fs::path archive;
        Tree expected;
        std::size_t entries;
    };
    std::vector<Case> cases;
    const Tree typical = host_support::ReadFileTree(TypicalSource());
    ASSERT_FALSE(typical.empty()) << TypicalSource();
    for (const auto& made : real_archives::TypicalArchives)
        cases.push_back({made.file, ArchivesFolder() / made.file, typical, AnnouncedOrder(TypicalBlocks(made)).size()});
    cases.push_back({"mixed.arc", WriteArchiveTo(root / "mixed.arc", MixedBlocks()), TreeOfBlocks(MixedBlocks()), 6});
    cases.push_back({"one-empty-file.arc", WriteArchiveTo(root / "one-empty-file.arc", {{"storing", {arc_writer::File("e", "")}}}),
                     Tree{{"e", ""}}, 1});
    cases.push_back({"no-entries.arc", WriteArchiveTo(root / "no-entries.arc", {}), Tree{}, 0});

    for (const auto& c : cases) {
        const fs::path destination = root / ("out-" + c.what);
        const auto start = std::chrono::steady_clock::now();
        const DirectCall call = CallLibrary(Extraction(c.archive, destination));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (call.returned) {
            EXPECT_EQ(call.result, 0) << c.what << ": " << call.printed;
            EXPECT_EQ(call.names.size(), c.entries) << c.what;
            std::cout << "  " << c.what << ": " << fs::file_size(c.archive) << " bytes, extracted in " << ms.count()
                      << " ms\n";
        } else {
            std::cout << "  " << c.what << ": the call's end was lost (a known fault of the library); the tree is "
                         "checked all the same\n";
        }
        EXPECT_EQ(TreeDifference(c.expected, host_support::ReadFileTree(destination)), "") << c.what;
    }
}

// Each block is checked by its CRC: a byte changed anywhere, or a cut tail,
// makes the library fail with its reason printed.
TEST_F(RealLibraryWriter, AChangedByteOrACutTailIsReportedByTheLibrary) {
    const auto& made = real_archives::TypicalArchives[0];
    const std::string bytes = ReadBytes(ArchivesFolder() / made.file);
    const auto written = arc_writer::WriteArchive(MixedBlocks());
    struct Case {
        std::string what;
        std::string bytes;
        std::string words;  // what the library prints
    };
    auto flipped = [](std::string archive, std::uint64_t at) {
        archive[at] = static_cast<char>(archive[at] ^ 0x55);
        return archive;
    };
    // The stored mixed archive, written here, tells where its parts are; the
    // LZMA archive's first block starts where every archive's does, right
    // after the header block, and its blocks fill most of it.
    const std::vector<Case> cases = {
        {"an LZMA block's first byte", flipped(bytes, written.layout.blockOffsets[0]), "archive data corrupted"},
        {"a byte amid the LZMA blocks", flipped(bytes, bytes.size() / 2), "archive data corrupted"},
        {"a stored block's byte", flipped(written.bytes, written.layout.blockOffsets[1] + 2), "CRC"},
        {"the directory", flipped(written.bytes, written.layout.directoryOffset + 3), "archive structure corrupted"},
        {"the footer", flipped(written.bytes, written.layout.footerOffset + 1), "archive structure corrupted"},
        {"a cut tail", bytes.substr(0, bytes.size() - 10), "archive structure corrupted"},
        {"only the header", bytes.substr(0, 8), "archive structure corrupted"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path archive = root / ("damaged-" + std::to_string(++n) + ".arc");
        arc_writer::WriteFile(archive, c.bytes);
        const DirectCall call = CallLibrary(Extraction(archive, root / ("out-" + std::to_string(n))));
        if (!call.returned) continue;  // a lost end: nothing to judge
        std::string words = call.printed;
        words.erase(std::remove_if(words.begin(), words.end(), [](char ch) { return ch == '\r' || ch == '\n'; }),
                    words.end());
        std::cout << "  " << c.what << ": " << call.result << ", \"" << words << "\"\n";
        EXPECT_EQ(call.result, -1) << c.what;
        EXPECT_NE(call.printed.find(c.words), std::string::npos) << c.what << ": printed \"" << call.printed << "\"";
    }
}

// --- Plugin.dll with the real library ------------------------------------------

// One job as a host runs it, with what the library printed meanwhile.
struct Job {
    JobResult result;
    std::string printed;
};

Job RunCaught(const JobScript& script) {
    StdoutCatcher catcher;
    catcher.Start();
    Job job{RunJob(script), {}};
    job.printed = catcher.Stop();
    return job;
}

Job RunOn(const fs::path& archive, const fs::path& destination) {
    return RunCaught(JobScript{{Ansi(archive), Ansi(destination)}});
}

std::string DoneText(std::size_t entries) {
    return "done: " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
}

class RealLibraryJob : public ::testing::Test {
protected:
    void SetUp() override {
        ClearStandInSettings();
        ASSERT_FALSE(PluginLoaded());
        ASSERT_FALSE(ArchivesFolder().empty()) << "REAL_ARCHIVES is not set: run through CTest";
        // The library reads c:\arc.ini when there is one, and works as it says.
        ASSERT_FALSE(fs::exists("C:\\arc.ini")) << "C:\\arc.ini in this Wine prefix changes the library's work";
        root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root / "in");
    }
    fs::path root;
};

// A typical tree, LZMA or stored, in one block or many: every file and
// folder extracted to the same bytes, each entry's name and percentage in
// the library's order, and "done" with the count.
TEST_F(RealLibraryJob, TypicalTreesAreExtractedWithEveryStatement) {
    const Tree typical = host_support::ReadFileTree(TypicalSource());
    ASSERT_FALSE(typical.empty()) << TypicalSource();
    for (const auto& made : real_archives::TypicalArchives) {
        const fs::path destination = root / made.file;
        const auto announced = AnnouncedOrder(TypicalBlocks(made));
        const Job job = RunOn(ArchivesFolder() / made.file, destination);
        EXPECT_TRUE(job.result.libraryGone) << made.file;
        EXPECT_EQ(job.result.outcome, PLUGIN_JOB_DONE) << made.file << ": " << job.result.outcomeText;
        EXPECT_EQ(job.result.outcomeText, DoneText(announced.size())) << made.file;
        EXPECT_EQ(job.result.window.statements, ExpectedStatements(announced, announced.size(), announced.size()))
            << made.file;
        for (WPARAM wParam : job.result.window.wParams) EXPECT_EQ(wParam, 1u) << made.file;
        EXPECT_EQ(TreeDifference(typical, host_support::ReadFileTree(destination)), "") << made.file;
        EXPECT_EQ(job.printed, "") << made.file;
    }
}

// Entries that would leave the destination, or are no file name, are
// refused at the library's first file work for them, before anything is
// touched and before they are named: the job ends there, GetFile names the
// entry as the library did, the files before stay, nothing after is
// reached. A name the plug-in lets through but Windows cannot open (a
// quote) fails in the library, in its own words.
TEST_F(RealLibraryJob, EscapingAndBrokenEntriesEndTheJob) {
    struct Case {
        std::string what;
        Entry entry;
        std::int32_t outcome;
        std::string text;  // GetFile's text
    };
    const std::string refused = "refused: an entry would leave the destination or is no file name";
    const std::vector<Case> cases = {
        {"..\\escaped.txt", Named("", "..\\escaped.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY,
         refused + ": ..\\escaped.txt"},
        {"dir\\..\\..\\escaped-up.txt", Named("", "dir\\..\\..\\escaped-up.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY,
         refused + ": dir\\..\\..\\escaped-up.txt"},
        {"folder .. and up.txt", Named("..", "up.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY, refused + ": ..\\up.txt"},
        {"folder ../x/.. and up2.txt", Named("../x/..", "up2.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY,
         refused + ": ..\\x\\..\\up2.txt"},
        {"C:escaped-drive.txt", Named("", "C:escaped-drive.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY,
         refused + ": C:escaped-drive.txt"},
        {"a.txt:stream", Named("", "a.txt:stream", "evil"), PLUGIN_JOB_REFUSED_ENTRY, refused + ": a.txt:stream"},
        {"nul.txt", Named("", "nul.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY, refused + ": nul.txt"},
        {"dir\\LPT9.log", Named("dir", "LPT9.log", "evil"), PLUGIN_JOB_REFUSED_ENTRY, refused + ": dir\\LPT9.log"},
        {"a tab in a name", Named("", "tab\there.txt", "evil"), PLUGIN_JOB_REFUSED_ENTRY, refused + ": tab?here.txt"},
        {"a statement in a name", Named("", "d'\r\nEvil$ = 'pwn", "evil"), PLUGIN_JOB_REFUSED_ENTRY,
         refused + ": d'??Evil$ = 'pwn"},
        {"an empty name", Named("", "", "nameless"), PLUGIN_JOB_REFUSED_ENTRY, refused},
        {"a name with a quote", Named("", "q\"uote.txt", "q"), PLUGIN_JOB_LIBRARY_ERROR, "failed: can't open file "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path archive = WriteArchiveTo(root / "in" / (std::to_string(++n) + ".arc"),
                                                {{"storing", {arc_writer::File("first.txt", "1"), c.entry,
                                                              arc_writer::File("last.txt", "2")}}});
        const fs::path destination = root / "out" / std::to_string(n);
        const Job job = RunOn(archive, destination);
        EXPECT_TRUE(job.result.libraryGone) << c.what;
        EXPECT_EQ(job.result.outcome, c.outcome) << c.what << ": " << job.result.outcomeText;
        if (c.outcome == PLUGIN_JOB_REFUSED_ENTRY) {
            EXPECT_EQ(job.result.outcomeText, c.text) << c.what;
        } else {  // the library's words, with the path it could not open
            EXPECT_EQ(job.result.outcomeText.substr(0, c.text.size()), c.text) << c.what;
        }
        EXPECT_EQ(job.result.window.statements, (std::vector<std::string>{Name("first.txt"), Progress("33")}))
            << c.what;
        EXPECT_EQ(job.printed, "") << c.what << ": the library's words reached the console";
        Tree files;
        for (const auto& entry : host_support::ReadFileTree(destination))
            if (entry.second != "<folder>") files.insert(entry);
        EXPECT_EQ(TreeDifference(Tree{{"first.txt", "1"}}, files), "") << c.what;
        EXPECT_EQ(PathsOutside(root, {"in", "out"}), std::vector<std::string>{}) << c.what;
    }
}

// The library opens (creating or truncating) an entry's file and makes the
// folders on its way before it names the entry: that file work is refused
// before it touches anything, so a file outside keeps its bytes and no
// folder is made outside.
TEST_F(RealLibraryJob, ARefusedEntryDoesNoFileWorkOutsideTheDestination) {
    const fs::path victim = root / "victim.txt";
    arc_writer::WriteFile(victim, "precious");
    const fs::path destination = root / "out";
    const fs::path archive = WriteArchiveTo(
        root / "in" / "escaping.arc",
        {{"storing", {arc_writer::File("first.txt", "1"), Named("", "..\\victim.txt", "evil"),
                      Named("", "..\\escaped-far\\evil.txt", "evil")}}});
    const Job first = RunOn(archive, destination);
    EXPECT_EQ(first.result.outcome, PLUGIN_JOB_REFUSED_ENTRY) << first.result.outcomeText;
    EXPECT_EQ(first.result.outcomeText,
              "refused: an entry would leave the destination or is no file name: ..\\victim.txt");
    EXPECT_TRUE(fs::exists(victim) && ReadBytes(victim) == "precious")
        << "the file outside the destination was truncated or deleted";

    const fs::path second = WriteArchiveTo(root / "in" / "escaping-far.arc",
                                           {{"storing", {Named("", "..\\escaped-far\\evil.txt", "evil")}}});
    EXPECT_EQ(RunOn(second, destination).result.outcome, PLUGIN_JOB_REFUSED_ENTRY);
    EXPECT_FALSE(fs::exists(root / "escaped-far")) << "a folder was made outside the destination";
}

// A damaged or cut archive ends the job with the library's error: the
// entries before the damage are extracted and named, nothing more.
TEST_F(RealLibraryJob, DamagedAndCutArchivesEndTheJobWithTheLibrarysError) {
    const auto& made = real_archives::TypicalArchives[0];  // LZMA, in blocks
    const std::vector<Block> blocks = TypicalBlocks(made);
    ASSERT_GE(blocks.size(), 3u) << made.file;
    const std::string bytes = ReadBytes(ArchivesFolder() / made.file);
    const arc_writer::Layout layout = real_archives::ReadLayout(ArchivesFolder() / made.file);
    ASSERT_EQ(layout.blockOffsets.size(), blocks.size()) << made.file;

    // A byte changed in the middle of the last block: the entries of the
    // blocks before are extracted, and those of the last without contents
    // (which the library makes before it decodes the block).
    const std::vector<Block> intact(blocks.begin(), blocks.end() - 1);
    std::vector<std::string> reached = AnnouncedOrder(intact);
    for (const auto& entry : blocks.back().entries)
        if (entry.isFolder || entry.bytes.empty())
            reached.push_back(AnnouncedOrder({{made.method, {entry}}})[0]);
    Tree reachedTree = TreeOfBlocks(intact);
    for (const auto& entry : blocks.back().entries)
        if (entry.isFolder || entry.bytes.empty()) reachedTree.merge(TreeOfBlocks({{made.method, {entry}}}));
    const std::size_t total = AnnouncedOrder(blocks).size();

    struct Case {
        std::string what;
        std::string bytes;
        std::size_t named;  // entries named before the error
        std::string words;  // the library's reason, as it prints it
    };
    std::string lastBlockDamaged = bytes;
    const std::uint64_t middle = layout.blockOffsets.back() + layout.blockSizes.back() / 2;
    lastBlockDamaged[middle] = static_cast<char>(lastBlockDamaged[middle] ^ 0x55);
    const std::vector<Case> cases = {
        {"a byte changed in the last LZMA block", lastBlockDamaged, reached.size(), "archive data corrupted"},
        {"a cut tail", bytes.substr(0, bytes.size() - 10), 0, "archive structure corrupted"},
        {"no archive at all", std::string(5000, 'x'), 0, "this is not FreeArc archive or this archive is corrupt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path archive = root / "in" / ("damaged-" + std::to_string(++n) + ".arc");
        arc_writer::WriteFile(archive, c.bytes);
        const fs::path destination = root / "out" / std::to_string(n);
        const Job job = RunOn(archive, destination);
        EXPECT_TRUE(job.result.libraryGone) << c.what;
        EXPECT_EQ(job.result.outcome, PLUGIN_JOB_LIBRARY_ERROR) << c.what << ": " << job.result.outcomeText;
        EXPECT_EQ(job.result.outcomeText.substr(0, 8), "failed: ") << c.what << ": " << job.result.outcomeText;
        EXPECT_EQ(job.result.window.statements, ExpectedStatements(reached, c.named, total)) << c.what;
        EXPECT_EQ(TreeDifference(c.named == 0 ? Tree{} : reachedTree, host_support::ReadFileTree(destination)), "")
            << c.what;
        EXPECT_NE(job.result.outcomeText.find(c.words), std::string::npos)
            << c.what << ": GetFile says \"" << job.result.outcomeText << "\" instead of the library's words";
        EXPECT_EQ(job.printed, "") << c.what << ": the library's words reached the host's console";
    }
}

// A stored file whose bytes fail its CRC: the library names it, writes it,
// finds the CRC wrong, deletes it and fails. The host has been told its
// name; the outcome says the job failed.
TEST_F(RealLibraryJob, AFileFailingItsCrcIsNamedThenRemoved) {
    const std::vector<Block> blocks = {{"storing",
                                        {arc_writer::File("a.txt", "alpha"), arc_writer::File("b.txt", "bravo"),
                                         arc_writer::File("c.txt", "charlie")}}};
    auto written = arc_writer::WriteArchive(blocks);
    written.bytes[written.layout.blockOffsets[0] + 5] ^= 0x20;  // "bravo" becomes "Bravo"
    const fs::path archive = root / "in" / "bad-crc.arc";
    arc_writer::WriteFile(archive, written.bytes);
    const fs::path destination = root / "out";
    const Job job = RunOn(archive, destination);
    EXPECT_TRUE(job.result.libraryGone);
    EXPECT_EQ(job.result.outcome, PLUGIN_JOB_LIBRARY_ERROR) << job.result.outcomeText;
    // The library's words, with the path it wrote.
    EXPECT_EQ(job.result.outcomeText.substr(0, 13), "failed: file ") << job.result.outcomeText;
    EXPECT_NE(job.result.outcomeText.find("b.txt failed CRC check"), std::string::npos) << job.result.outcomeText;
    EXPECT_EQ(job.result.window.statements, ExpectedStatements(AnnouncedOrder(blocks), 2, 3));
    EXPECT_EQ(TreeDifference(Tree{{"a.txt", "alpha"}}, host_support::ReadFileTree(destination)), "");
    EXPECT_EQ(job.printed, "") << "the library's words reached the host's console";
}

// Exit after an entry's name stops the job at the library's next event,
// whatever it is (a timer event, a block of data, the next name, which is
// then still reported): the entries named before are there, whole; the last
// one named may be gone (the library deletes the file it was writing); and
// nothing after it is there.
TEST_F(RealLibraryJob, ExitDuringAJobStopsItAtTheNextEvent) {
    const auto& made = real_archives::TypicalArchives[1];  // LZMA, one block
    const auto announced = AnnouncedOrder(TypicalBlocks(made));
    const Tree typical = host_support::ReadFileTree(TypicalSource());
    auto inTree = [](std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    };
    // After a folder's name, after an empty file's, and after the name of a
    // file of 1.5 MiB, whose data is still to come.
    for (std::size_t exitAfter : {std::size_t{2}, std::size_t{3}, std::size_t{11}}) {
        const std::string what = made.file + std::string(": Exit after ") + std::to_string(exitAfter) + " names";
        const fs::path destination = root / "out" / std::to_string(exitAfter);
        JobScript script{{Ansi(ArchivesFolder() / made.file), Ansi(destination)}};
        script.afterExtract = [exitAfter](const PluginEntryPoints& plugin, HostWindowRecord& window, HWND) {
            window.onStatement = [&plugin, exitAfter](std::size_t n) {
                if (n == 2 * exitAfter - 1) plugin.Exit();
            };
        };
        const Job job = RunCaught(script);
        EXPECT_TRUE(job.result.libraryGone) << what;
        EXPECT_EQ(job.result.outcome, PLUGIN_JOB_STOPPED) << what << ": " << job.result.outcomeText;
        EXPECT_EQ(job.result.outcomeText, "stopped: Exit was called") << what;
        const std::size_t named = job.result.window.statements.size() / 2;
        EXPECT_TRUE(named == exitAfter || named == exitAfter + 1) << what << ": " << named << " named";
        EXPECT_EQ(job.result.window.statements, ExpectedStatements(announced, named, announced.size())) << what;

        Tree found = host_support::ReadFileTree(destination);
        if (named != 0) {  // the last one named: a file may be gone
            const std::string last = inTree(announced[named - 1]);
            if (typical.at(last) != "<folder>" && !found.contains(last)) found[last] = typical.at(last);
        }
        Tree expected;
        for (std::size_t i = 0; i < named; ++i) {
            const std::string path = inTree(announced[i]);
            expected[path] = typical.at(path);
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                expected.emplace(path.substr(0, slash), "<folder>");
        }
        EXPECT_EQ(TreeDifference(expected, found), "") << what;
    }
}

// Exit while the box is open, before the job has started: the job is
// stopped. The real library's listing pass ignores a stop answer (it
// returns 0 all the same); the plug-in ends the job there all the same, so
// no extraction starts: nothing is made and nothing named.
TEST_F(RealLibraryJob, ExitBeforeTheJobStopsIt) {
    const auto& made = real_archives::TypicalArchives[1];
    const fs::path destination = root / "out";
    JobScript script{{Ansi(ArchivesFolder() / made.file), Ansi(destination)}};
    script.whileBoxOpen = [](const PluginEntryPoints& plugin) { plugin.Exit(); };
    const Job job = RunCaught(script);
    EXPECT_TRUE(job.result.libraryGone);
    EXPECT_EQ(job.result.outcome, PLUGIN_JOB_STOPPED) << job.result.outcomeText;
    EXPECT_EQ(job.result.outcomeText, "stopped: Exit was called");
    EXPECT_EQ(job.result.window.statements, std::vector<std::string>{});
    EXPECT_TRUE(host_support::ReadFileTree(destination).empty()) << "the extraction pass ran after Exit";
}

// An entry whose folder index is past the folders makes a helper thread of
// the library's fault (a null read in msvcrt's strcpy), while the library's
// work thread waits for the helper's event. The plug-in ends the helper and
// wakes the waiting work thread, which leaves: the job ends with the fault
// contained, and Plugin.dll can unload. What the library reads past its
// folders is whatever lies there: now and then it is a name, and the job
// goes on (into the fence, or not); so the job is run until it faults, three times
// at most, and every run must end, unloaded, with nothing outside the
// destination. Run in a process of its own.
TEST_F(RealLibraryJob, AFaultOnALibraryHelperThreadEndsTheJob) {
    Entry outOfRange = Named("", "far.txt", "far");
    outOfRange.folderIndex = 99;
    const fs::path archive = WriteArchiveTo(
        root / "in" / "folder-index-99.arc",
        {{"storing", {arc_writer::File("first.txt", "1"), outOfRange, arc_writer::File("last.txt", "2")}}});
    bool faulted = false;
    for (int run = 1; run <= 3 && !faulted; ++run) {
        const fs::path destination = root / "out" / std::to_string(run);
        const Job job = RunOn(archive, destination);
        EXPECT_TRUE(job.result.libraryGone) << "run " << run << ": Plugin.dll stayed loaded after the job";
        EXPECT_EQ(PathsOutside(root, {"in", "out"}), std::vector<std::string>{}) << "run " << run;
        faulted = job.result.outcome == PLUGIN_JOB_LIBRARY_FAULT;
        if (faulted) {
            EXPECT_EQ(job.result.window.statements, (std::vector<std::string>{Name("first.txt"), Progress("33")}));
        } else {
            // What it read served as a folder's name: a plain one, or one
            // the fence refuses.
            EXPECT_TRUE(job.result.outcome == PLUGIN_JOB_DONE || job.result.outcome == PLUGIN_JOB_LIBRARY_ERROR ||
                        job.result.outcome == PLUGIN_JOB_REFUSED_ENTRY)
                << "run " << run << ": " << job.result.outcomeText;
            std::cout << "  run " << run << ": the library read a name past its folders and did not fault ("
                      << job.result.outcomeText << ")\n";
        }
    }
}

TEST_F(RealLibraryJob, AMissingArchiveIsNothingToDo) {
    const fs::path destination = root / "out";
    fs::create_directories(destination);
    const Job job = RunOn(root / "in" / "missing.arc", destination);
    EXPECT_TRUE(job.result.libraryGone);
    EXPECT_EQ(job.result.boxes.size(), 1u);
    EXPECT_EQ(job.result.outcome, PLUGIN_JOB_NOTHING_TO_DO);
    EXPECT_EQ(job.result.outcomeText, "failed: nothing to do: the archive is missing or not a file");
    EXPECT_TRUE(job.result.window.statements.empty());
    EXPECT_TRUE(host_support::ReadFileTree(destination).empty());
}

// Under a Russian Windows (ANSI 1251, OEM 866; CTest runs this with
// LANG=ru_RU.UTF-8): a Cyrillic archive name and a new, nested, Cyrillic
// destination reach the library intact, the files get their Cyrillic names,
// and the host gets the names in 1251.
TEST(RealLibraryInRussian, CyrillicNamesAndANewCyrillicDestination) {
    ASSERT_EQ(GetACP(), 1251u) << "run with LANG=ru_RU.UTF-8";
    ASSERT_EQ(GetOEMCP(), 866u);
    const fs::path root = FreshFolder("real-russian");
    const fs::path archive = root / L"\u0430\u0440\u0445\u0438\u0432.arc";  // архив.arc
    // Новая папка\вложенная: neither exists yet.
    const fs::path destination = root / L"\u041d\u043e\u0432\u0430\u044f \u043f\u0430\u043f\u043a\u0430" /
                                 L"\u0432\u043b\u043e\u0436\u0435\u043d\u043d\u0430\u044f";
    const std::string documents = "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";  // Документы
    const std::string report = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt";  // отчёт.txt
    const std::string tree = "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0 \xE2\x84\x96" "1.txt";  // Ёлка №1.txt
    const std::string dash = "em \xE2\x80\x94 dash.txt";  // em — dash.txt
    const std::vector<Block> blocks = {{"storing",
                                        {arc_writer::Folder(documents), arc_writer::File(documents + "/" + report, "report"),
                                         arc_writer::File(tree, "tree"), arc_writer::File(dash, "dash")}}};
    WriteArchiveTo(archive, blocks);

    const Job job = RunOn(archive, destination);
    EXPECT_EQ(job.result.outcome, PLUGIN_JOB_DONE) << job.result.outcomeText;
    EXPECT_EQ(job.result.outcomeText, "done: 4 entries");
    EXPECT_EQ(TreeDifference(TreeOfBlocks(blocks), host_support::ReadFileTree(destination)), "");
    // The same names in 1251. The library names entries in OEM 866, which
    // has no em dash: it comes best-fitted, as '-', though the file on disk
    // has its own name.
    const std::string ansiDocuments = "\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFB";
    EXPECT_EQ(job.result.window.statements,
              (std::vector<std::string>{Name(ansiDocuments), Progress("25"),
                                        Name(ansiDocuments + "\\\xEE\xF2\xF7\xB8\xF2.txt"), Progress("50"),
                                        Name("\xA8\xEB\xEA\xE0 \xB9" "1.txt"), Progress("75"),
                                        Name("em - dash.txt"), Progress("100")}));
    EXPECT_EQ(job.printed, "");
}

// --- many jobs in one process --------------------------------------------------

int ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// Jobs one after another in one process, as a host extracting many archives
// runs them; each checked whole. Returns how many ended as they should; the
// first that does not is described.
int RunJobsInOneProcess(int count, std::string& firstFailure) {
    const fs::path root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::vector<Block> blocks = {
        {"storing", {arc_writer::Folder("d"), arc_writer::File("d/a.txt", "alpha"), arc_writer::File("b.txt", "bravo")}}};
    const fs::path archive = WriteArchiveTo(root / "small.arc", blocks);
    const auto announced = AnnouncedOrder(blocks);
    const auto statements = ExpectedStatements(announced, announced.size(), announced.size());
    std::cout << "  " << ThreadsOfThisProcess() << " threads in the process before the jobs\n";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const fs::path destination = root / "out" / std::to_string(i);
        const JobResult result = RunJob(JobScript{{Ansi(archive), Ansi(destination)}});
        std::string difference;
        if (result.outcome == -1) difference = "the job did not end within 30 s";
        else if (result.outcome != PLUGIN_JOB_DONE) difference = "outcome " + std::to_string(result.outcome) + " \"" + result.outcomeText + "\"";
        else if (result.window.statements != statements) difference = "other statements";
        else if (!result.libraryGone) difference = "Plugin.dll did not unload";
        else difference = TreeDifference(TreeOfBlocks(blocks), host_support::ReadFileTree(destination));
        if (!difference.empty()) {
            firstFailure = "job " + std::to_string(i + 1) + " of " + std::to_string(count) + " (small.arc): " + difference;
            return i;
        }
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        if ((i + 1) % 100 == 0)
            std::cout << "  " << i + 1 << " jobs, "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() / (i + 1)
                      << " ms a job, " << ThreadsOfThisProcess() << " threads in the process\n";
    }
    return count;
}

TEST(RealLibraryManyJobs, TwoHundredJobsInOneProcess) {
    std::string failure;
    EXPECT_EQ(RunJobsInOneProcess(200, failure), 200) << failure;
}

// The library's timer thread parks for ever once each call has returned;
// after some 265 jobs (two calls each) the process can start no more of them
// and a job never ends.
TEST(RealLibraryManyJobs, SixHundredJobsInOneProcess) {
    std::string failure;
    const int ended = RunJobsInOneProcess(600, failure);
    std::cout << "  " << ended << " of 600 jobs ended as they should" << (failure.empty() ? "" : "; then ") << failure << "\n";
    EXPECT_EQ(ended, 600) << failure;
}

}  // namespace
