// The whole job through the built Plugin.dll and the stand-in unarc.dll:
// files on disk, statements at a real window, the library's arguments as it
// recorded them, and the host's moves at every point of a job.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive_format.h"
#include "plugin_host_fixture.h"
#include "support/statements.h"

namespace {

using Texts = std::vector<std::optional<std::string>>;

// The stand-in's call log: ten texts (null as "<null>", other bytes as \xHH)
// and the calling thread's id, tab-separated, one call a line.
std::vector<Texts> ReadCalls(const std::filesystem::path& log) {
    // Each line of the log becomes one call's texts, in file order; a missing log opens as a
    // failed stream, so the loop never runs and the result is empty.
    std::vector<Texts> calls;
    std::ifstream file(log, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        Texts texts;
        std::stringstream fields(line);
        std::string field;
        // Only the first ten tab-separated fields are kept, so the trailing thread id on each line
        // is read past and dropped.
        while (std::getline(fields, field, '\t') && texts.size() < 10) {
            if (field == "<null>") {
                texts.push_back(std::nullopt);
                continue;
            }
            std::string text;
            for (std::size_t i = 0; i < field.size(); ++i) {
                // An escape is decoded only when the whole "\xHH" fits in the field (index i + 3
                // exists); any other backslash is copied as it stands.
                if (field[i] == '\\' && i + 3 < field.size() + 0 && field[i + 1] == 'x') {
                    // The two hex digits after "\x" become one byte, so "\x82" yields the single
                    // char 0x82.
                    text += static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16));
                    // Together with the loop's ++i this skips all four characters of the escape.
                    i += 3;
                } else {
                    text += field[i];
                }
            }
            texts.push_back(text);
        }
        calls.push_back(texts);
    }
    return calls;
}

// The ten texts a listing pass is expected to get: the command, the end-of-options marker and the
// archive, with every unused slot null, as ReadCalls reports absent texts.
Texts Listing(const std::string& archive) {
    return {"l", "--", archive, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, std::nullopt};
}
// The ten texts an extraction pass is expected to get: the destination is glued to its "-dp"
// switch in one text, and the archive comes after "--".
Texts Extraction(const std::string& archive, const std::string& destination) {
    return {"x", "-o+", "-dp" + destination, "--", archive, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, std::nullopt};
}

// The archive and destination reach the library in their short 8.3 form, so the expected texts are
// built the same way from the test's own paths.
std::string ShortForm(const std::filesystem::path& path) {
    char buffer[MAX_PATH + 1] = {};
    GetShortPathNameA(Ansi(path).c_str(), buffer, sizeof buffer);
    return buffer;
}


// Five entries: nested, empty, a blank, an apostrophe, a byte above 7F, and
// one file of several 64 KiB chunks.
std::vector<ArchiveItem> SampleItems() {
    // 200 * 1024 = 204800 bytes, which is three full 65536-byte chunks and part of a fourth; the
    // multiply-and-shift pattern keeps the chunks from repeating one another.
    std::string big(200 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    // Items are given in this order, but SampleNames gives the order the library reports them in,
    // which differs.
    return {{"a.txt", false, "alpha\r\n"},
            {"dir", true, ""},
            {"dir\\b c.txt", false, "bravo"},
            {"dir\\it's.txt", false, ""},
            {"dir\\caf\xC3\xA9.bin", false, big}};
}

// The names as the host gets them, in the order the library reports them
// (folders and empty files first): "\\" between the parts, and the ANSI
// code page (é is E9 in 1252; the library reports it in OEM 437, as 82).
const std::vector<std::string> SampleNames = {"dir", "dir\\it's.txt", "a.txt", "dir\\b c.txt",
                                              "dir\\caf\xE9.bin"};

// The tree the destination should hold after extracting SampleItems, in the same shape TreeOf
// returns: "/" separators, "<folder>" for folders, sorted by path.
std::vector<std::pair<std::string, std::string>> SampleTree() {
    std::vector<std::pair<std::string, std::string>> tree;
    for (const auto& item : SampleItems()) {
        std::string path = item.path;
        for (char& c : path)
            if (c == '\\') c = '/';
        tree.emplace_back(path, item.isFolder ? "<folder>" : item.bytes);
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

// One Name and one Progress statement per file, the percentage being (i + 1) * 20 of five files;
// files = 3 gives six statements ending at "60", the count a stopped job compares against.
std::vector<std::string> SampleStatements(std::size_t files = 5) {
    std::vector<std::string> statements;
    for (std::size_t i = 0; i < files; ++i) {
        statements.push_back(Name(SampleNames[i]));
        statements.push_back(Progress(std::to_string((i + 1) * 20)));
    }
    return statements;
}

class PluginJob : public ::testing::Test {
protected:
    void SetUp() override {
        ClearStandInSettings();
        ASSERT_FALSE(PluginLoaded());
        // The folder is named after the running test, so each test works in its own fresh tree.
        root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "in");
        archive = root / "in" / "sample.arc";
        destination = root / "out";
        std::filesystem::create_directories(destination);
        ASSERT_TRUE(WriteArchiveFile(archive, SampleItems()));
        log = root / "calls.log";
        SetStandIn("UNARC_STANDIN_LOG", Ansi(log));
    }
    void TearDown() override { ClearStandInSettings(); }

    // The two pushes in the order the gate accepts them, archive then destination; every other
    // field keeps its default, a window and the release after Extract.
    JobScript Typical() const { return JobScript{{Ansi(archive), Ansi(destination)}}; }

    std::filesystem::path root, archive, destination, log;
};

TEST_F(PluginJob, TypicalJobExtractsEveryFileAndReportsEachInOrder) {
    const JobResult result = RunJob(Typical());
    // libraryGone shows the worker, holding the last reference, let Plugin.dll go when the job
    // ended.
    EXPECT_TRUE(result.libraryGone);
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE);
    EXPECT_EQ(result.outcomeText, "done: 5 entries");
    EXPECT_EQ(result.window.statements, SampleStatements());
    // Every statement arrives with wParam 1.
    for (WPARAM wParam : result.window.wParams) EXPECT_EQ(wParam, 1u);
    EXPECT_EQ(TreeOf(destination), SampleTree());
    EXPECT_EQ(GetModuleHandleA("unarc.dll"), nullptr) << "the library runs as the job's own copy, never loaded by the system";
}

// Progress by bytes, asked for with SetData: a big file moves the
// percentage while it is written, by the MiB the stand-in reports as the
// real library does, and 100 comes once the job has ended well; an archive
// too small for its figures counts the files finished. Any other newest
// value keeps the percentage of files, statement for statement.
TEST_F(PluginJob, ProgressByBytesWhenTheHostAsksForIt) {
    // 8 MiB in all: "origsize" 8, so each MiB written is 100 / 9 percent.
    const auto bigArchive = root / "in" / "big.arc";
    // 8 MiB less 100 bytes, plus the 100-byte small.txt, makes exactly 8 MiB, so each MiB moves
    // the figure by 100 / 9: 1 MiB gives 11, 8 MiB gives 88, and 100 waits for the job's end.
    std::string big(8 * 1024 * 1024 - 100, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    ASSERT_TRUE(WriteArchiveFile(bigArchive, {{"small.txt", false, std::string(100, 's')}, {"big.bin", false, big}}));
    const std::vector<std::string> bigByBytes = {Name("small.txt"), Progress("0"),  Name("big.bin"),
                                                 Progress("0"),     Progress("11"), Progress("22"),
                                                 Progress("33"),    Progress("44"), Progress("55"),
                                                 Progress("66"),    Progress("77"), Progress("88"),
                                                 Progress("100")};
    // Counting files instead, two files give 50 and then 100, one Progress per Name.
    const std::vector<std::string> bigByFiles = {Name("small.txt"), Progress("50"), Name("big.bin"), Progress("100")};
    std::vector<std::string> sampleByBytes;
    // By bytes on the small archive the percentage at each name counts the files finished before
    // it, 0, 20 … 80, and the final 100 comes after the last.
    for (std::size_t i = 0; i < SampleNames.size(); ++i) {
        sampleByBytes.push_back(Name(SampleNames[i]));
        sampleByBytes.push_back(Progress(std::to_string(i * 20)));
    }
    sampleByBytes.push_back(Progress("100"));
    const struct {
        const char* what;
        std::filesystem::path archive;
        std::vector<std::int32_t> data;
        std::vector<std::string> statements;
    } cases[] = {
        {"8 MiB by bytes", bigArchive, {PLUGIN_PROGRESS_BY_BYTES}, bigByBytes},
        {"8 MiB, another value after it", bigArchive, {PLUGIN_PROGRESS_BY_BYTES, 1}, bigByFiles},
        {"8 MiB, no SetData", bigArchive, {}, bigByFiles},
        {"200 KiB by bytes: files finished", archive, {PLUGIN_PROGRESS_BY_BYTES}, sampleByBytes},
    };
    for (const auto& c : cases) {
        // Each case starts from no destination folder, so the tree checked is only what this
        // case's job wrote.
        std::filesystem::remove_all(destination);
        JobScript script{{Ansi(c.archive), Ansi(destination)}};
        script.data = c.data;
        const JobResult result = RunJob(script);
        EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << c.what << ": " << result.outcomeText;
        EXPECT_EQ(result.window.statements, c.statements) << c.what;
        // Only the 8 MiB cases check the files on disk; the sample tree is checked by other tests.
        if (c.archive == bigArchive) {
            EXPECT_TRUE(TreeOf(destination) == (std::vector<std::pair<std::string, std::string>>{
                                                   {"big.bin", big}, {"small.txt", std::string(100, 's')}}))
                << c.what << ": the files differ";
        }
    }
}

// Exactly two library calls, listing then extraction, each with precisely its ten texts.
TEST_F(PluginJob, BothPassesGetExactlyTheirArguments) {
    RunJob(Typical());
    const auto calls = ReadCalls(log);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], Listing(ShortForm(archive)));
    EXPECT_EQ(calls[1], Extraction(ShortForm(archive), ShortForm(destination)));
}

TEST_F(PluginJob, TheBoxShowsItsTextWithoutOwnerOrChoiceAndTheHistoryIsReadAfterIt) {
    // The paths pushed before Extract lead nowhere; the job still extracts the sample, so the
    // paths it uses are those pushed while the box is open.
    JobScript script{{"C:\\not an archive", "C:\\not a folder"}};
    script.whileBoxOpen = [&](const PluginEntryPoints& plugin) {
        plugin.SetFile(Ansi(archive).c_str());
        plugin.SetFile(Ansi(destination).c_str());
    };
    const JobResult result = RunJob(script);
    // One box only, with no owner window and only an OK button.
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_EQ(result.boxes[0].text, "\xEA\xEE\xED\xED\xE5\xEA\xF2\xFE");
    EXPECT_FALSE(result.boxes[0].hasOwner);
    EXPECT_EQ(result.boxes[0].buttons, (std::vector<int>{IDOK}));
    EXPECT_EQ(result.boxes[0].title, "Error") << "the system's default title";
    EXPECT_EQ(result.window.statements, SampleStatements());
}

// Each bad set of pushes still shows the box, but the job then runs no pass, sends no statement
// and writes nothing.
TEST_F(PluginJob, TheGateRunsNothingWithoutAnArchiveFileAndADestination) {
    struct Case {
        const char* what;
        std::vector<std::string> pushes;
    };
    const Case cases[] = {
        {"a missing archive", {Ansi(root / "missing.arc"), Ansi(destination)}},
        {"a folder as the archive", {Ansi(root / "in"), Ansi(destination)}},
        {"one push only", {Ansi(archive)}},
        {"the folder pushed first", {Ansi(destination), Ansi(archive)}},
    };
    for (const auto& c : cases) {
        // No log file exists in these cases, which ReadCalls reads as no calls.
        const JobResult result = RunJob(JobScript{c.pushes});
        EXPECT_TRUE(result.libraryGone) << c.what;
        EXPECT_EQ(result.boxes.size(), 1u) << c.what;
        EXPECT_TRUE(result.window.statements.empty()) << c.what;
        EXPECT_TRUE(ReadCalls(log).empty()) << c.what;
        EXPECT_TRUE(TreeOf(destination).empty()) << c.what;
        EXPECT_EQ(result.outcome, PLUGIN_JOB_NOTHING_TO_DO) << c.what;
    }
}

// Exit while the box is open, or while a pass is held at an event: that
// event is still handled (a file's name still reported), answered with the
// stop code, and the job ends there; a stopped listing ends it at once.
TEST_F(PluginJob, ExitStopsTheJobAtTheNextEvent) {
    // calls is how many passes reach the log; statements is the count of statements, always two
    // per file named before the stop.
    struct Case {
        const char* what;
        const char* hold;  // "": Exit in the box, before the job
        std::size_t calls, statements;
        std::vector<std::string> left;  // what stays in the destination
    };
    const Case cases[] = {
        {"before the job", "", 1, 0, {}},
        {"in the listing pass", "l:total_files:1", 1, 0, {}},
        // The third entry, opened before it was named, is deleted when stopped.
        {"in the extraction pass", "x:filename:3", 2, 6, {"dir", "dir/it's.txt"}},
    };
    // Log and destination are removed so each case counts only its own calls and files.
    for (const auto& c : cases) {
        std::filesystem::remove_all(destination);
        std::filesystem::remove(log);
        SetStandIn("UNARC_STANDIN_HOLD", c.hold);
        JobScript script = Typical();
        // An empty hold means Exit is called in the box, before any pass begins.
        if (c.hold[0] == '\0') {
            script.whileBoxOpen = [](const PluginEntryPoints& plugin) { plugin.Exit(); };
        } else {
            // Exit is called while the pass waits at its hold; the HoldReleaser then lets the pass
            // go on when the lambda ends, so it meets the stop at the event it is holding.
            script.afterExtract = [hold = c.hold](const PluginEntryPoints& plugin, HostWindowRecord&, HWND) {
                const HoldReleaser release;
                ASSERT_TRUE(WaitUntilHeld()) << "the pass did not reach its hold at " << hold << " within 30 s";
                plugin.Exit();
            };
        }
        const JobResult result = RunJob(script);
        EXPECT_TRUE(result.libraryGone) << c.what;
        // A stop in the listing pass leaves one call: the extraction pass is never started.
        EXPECT_EQ(ReadCalls(log).size(), c.calls) << c.what;
        // Six statements give SampleStatements(3): three names with 20, 40 and 60.
        EXPECT_EQ(result.window.statements, SampleStatements(c.statements / 2)) << c.what;
        EXPECT_EQ(result.outcome, PLUGIN_JOB_STOPPED) << c.what;
        EXPECT_EQ(result.outcomeText, "stopped: Exit was called") << c.what;
        std::vector<std::string> left;
        for (const auto& entry : TreeOf(destination)) left.push_back(entry.first);
        EXPECT_EQ(left, c.left) << c.what;
    }
}

// The host drops its own reference in afterExtract rather than leaving it to RunJob, while the
// extraction pass is held.
TEST_F(PluginJob, UnloadingMidPassLetsTheJobFinishAndTheLibraryGoAfterIt) {
    SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
    JobScript script = Typical();
    script.releaseAfterExtract = false;
    bool loadedWhileHeld = false;
    script.afterExtract = [&](const PluginEntryPoints& plugin, HostWindowRecord&, HWND) {
        const HoldReleaser release;
        const bool held = WaitUntilHeld();
        // FreeLibrary comes before the assert so the reference is dropped even when the hold was
        // not reached.
        FreeLibrary(plugin.module);  // the host lets go mid-pass (or, failing, at least lets go)
        // Read after the host's reference is gone, so a loaded module here can only be the
        // worker's reference.
        loadedWhileHeld = PluginLoaded();
        ASSERT_TRUE(held) << "the pass did not reach its hold at x:filename:2 within 30 s";
    };
    const JobResult result = RunJob(script);
    EXPECT_TRUE(loadedWhileHeld) << "the worker keeps the library loaded";
    EXPECT_TRUE(result.libraryGone) << "and lets it go when it ends";
    EXPECT_EQ(result.window.statements, SampleStatements()) << "the statements go on";
    EXPECT_EQ(TreeOf(destination), SampleTree());
    EXPECT_EQ(GetModuleHandleA("unarc.dll"), nullptr) << "the library runs as the job's own copy, never loaded by the system";
}

// A second Extract while the first job is held must queue behind it and use the paths pushed for
// it.
TEST_F(PluginJob, ASecondExtractMidJobRunsAfterTheFirstOnItsOwnPaths) {
    const auto secondArchive = root / "in" / "second.arc";
    const auto secondDestination = root / "second out";
    ASSERT_TRUE(WriteArchiveFile(secondArchive, {{"z.txt", false, "zulu"}, {"y.txt", false, "yankee"}}));
    SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
    JobScript script = Typical();
    script.afterExtract = [&](const PluginEntryPoints& plugin, HostWindowRecord&, HWND) {
        const HoldReleaser release;
        ASSERT_TRUE(WaitUntilHeld()) << "the pass did not reach its hold at x:filename:2 within 30 s";
        // The hold is cleared before the second job starts so its own pass is not held too.
        SetStandIn("UNARC_STANDIN_HOLD", "");
        plugin.SetFile(Ansi(secondArchive).c_str());
        plugin.SetFile(Ansi(secondDestination).c_str());
        // The second Extract shows its box as well, which must be closed or the test would wait on
        // it.
        ExtractClosingTheBox(plugin);
    };
    const JobResult result = RunJob(script);
    EXPECT_TRUE(result.libraryGone);
    std::vector<std::string> expected = SampleStatements();
    for (const auto& statement : {Name("z.txt"), Progress("50"), Name("y.txt"), Progress("100")})
        expected.push_back(statement);
    EXPECT_EQ(result.window.statements, expected) << "whole jobs, one after the other";
    EXPECT_EQ(TreeOf(destination), SampleTree());
    EXPECT_EQ(TreeOf(secondDestination),
              (std::vector<std::pair<std::string, std::string>>{{"y.txt", "yankee"}, {"z.txt", "zulu"}}));
    const auto calls = ReadCalls(log);
    // Four calls: listing and extraction for each job, the second job's after the first's.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], Extraction(ShortForm(archive), ShortForm(destination)));
    // The second destination does not exist yet, so it has no short form and reaches the library
    // as pushed.
    EXPECT_EQ(calls[3], Extraction(ShortForm(secondArchive), Ansi(secondDestination)))
        << "a destination not created yet goes as given";
}

// The destination "relative out" must resolve against the current folder at the moment of Extract,
// not when the queued job later runs.
TEST_F(PluginJob, ARelativeDestinationIsTheOneOfTheMomentOfExtract) {
    const auto elsewhere = FreshFolder("elsewhere");
    SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
    char before[MAX_PATH] = {};
    // The current folder is saved here and restored once RunJob returns, since the lambda changes
    // it for the whole process.
    GetCurrentDirectoryA(MAX_PATH, before);
    JobScript script = Typical();
    script.afterExtract = [&](const PluginEntryPoints& plugin, HostWindowRecord&, HWND) {
        const HoldReleaser release;
        ASSERT_TRUE(WaitUntilHeld()) << "the pass did not reach its hold at x:filename:2 within 30 s";
        SetStandIn("UNARC_STANDIN_HOLD", "");
        // A second job, queued behind the held one, into a relative folder;
        // then the host moves elsewhere before the job runs.
        SetCurrentDirectoryA(Ansi(root).c_str());
        plugin.SetFile(Ansi(archive).c_str());
        plugin.SetFile("relative out");
        ExtractClosingTheBox(plugin);
        // Moving away after Extract: had the plug-in resolved the path later, it would land under
        // elsewhere.
        SetCurrentDirectoryA(Ansi(elsewhere).c_str());
    };
    const JobResult result = RunJob(script);
    // Restored before the checks so a failed EXPECT does not leave later tests in another folder.
    SetCurrentDirectoryA(before);
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE);
    EXPECT_EQ(TreeOf(root / "relative out"), SampleTree());
    EXPECT_TRUE(TreeOf(elsewhere).empty());
}

// The folder is deepened, forty-odd characters at a time, until its ANSI form is at least MAX_PATH
// long.
TEST_F(PluginJob, AnArchivePathPastMaxPathIsExtracted) {
    auto folder = root;
    while (Ansi(folder).size() < MAX_PATH) folder /= "a folder name of forty characters, or so";
    const auto longArchive = folder / "sample.arc";
    // Made through the "\\?\" form, which the wide calls need past MAX_PATH.
    const std::filesystem::path prefixed = L"\\\\?\\" + longArchive.native();
    std::error_code error;
    std::filesystem::create_directories(prefixed.parent_path(), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(WriteArchiveFile(prefixed, SampleItems()));
    ASSERT_GT(Ansi(longArchive).size(), 276u);
    const JobResult result = RunJob(JobScript{{Ansi(longArchive), Ansi(destination)}});
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << result.outcomeText;
    EXPECT_EQ(TreeOf(destination), SampleTree());
}

TEST_F(PluginJob, TheArchiveCannotBeWrittenWhileItsJobRunsAndCanAfter) {
    // Asks for write access while sharing read and write, so the open fails only if a handle
    // already open on the archive refuses write sharing.
    auto openForWriting = [&] {
        HANDLE file = CreateFileA(Ansi(archive).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        CloseHandle(file);
        return true;
    };
    SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
    // Starts true so EXPECT_FALSE fails if the lambda never reaches the check.
    bool writableDuring = true;
    JobScript script = Typical();
    script.afterExtract = [&](const PluginEntryPoints&, HostWindowRecord&, HWND) {
        const HoldReleaser release;
        ASSERT_TRUE(WaitUntilHeld()) << "the pass did not reach its hold at x:filename:2 within 30 s";
        writableDuring = openForWriting();
    };
    const JobResult result = RunJob(script);
    EXPECT_FALSE(writableDuring);
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE);
    // Once the job has ended, the same open succeeds.
    EXPECT_TRUE(openForWriting()) << "let go when the job ends";
}

// A long archive path with blanks goes to the library in short form, and a destination two levels
// deep that does not exist yet is passed as given and then created.
TEST_F(PluginJob, LongNamesGoInTheirShortFormAndANewDestinationIsCreated) {
    const auto longFolder = root / "A Folder With A Long Name";
    std::filesystem::create_directories(longFolder);
    const auto longArchive = longFolder / "an archive with blanks.arc";
    std::filesystem::copy_file(archive, longArchive);
    const auto newDestination = root / "not yet" / "made here";
    const JobResult result = RunJob(JobScript{{Ansi(longArchive), Ansi(newDestination)}});
    const auto calls = ReadCalls(log);
    ASSERT_EQ(calls.size(), 2u);
    const std::string shortArchive = ShortForm(longArchive);
    // The short form must have no blanks and must differ from the long one, or the test would
    // prove nothing.
    EXPECT_EQ(shortArchive.find(' '), std::string::npos) << shortArchive;
    EXPECT_NE(shortArchive, Ansi(longArchive));
    EXPECT_EQ(calls[0], Listing(shortArchive));
    EXPECT_EQ(calls[1], Extraction(shortArchive, Ansi(newDestination)));
    EXPECT_EQ(TreeOf(newDestination), SampleTree());
    EXPECT_EQ(result.window.statements, SampleStatements());
}

// First a host that sleeps 40 ms per statement, set after Extract returns; then a host whose
// window is gone before the job starts.
TEST_F(PluginJob, ASlowHostGetsEveryStatementInOrder_AGoneOneNone) {
    JobScript slow = Typical();
    slow.afterExtract = [](const PluginEntryPoints&, HostWindowRecord& window, HWND) { window.slowMs = 40; };
    EXPECT_EQ(RunJob(slow).window.statements, SampleStatements());

    std::filesystem::remove_all(destination);
    JobScript gone = Typical();
    gone.withWindow = false;
    // The window is made and destroyed while the box is open, so the parent handle the plug-in
    // holds names no live window.
    gone.whileBoxOpen = [](const PluginEntryPoints& plugin) {
        HostWindowRecord unused;
        HWND window = CreateHostWindow(unused);
        plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
        DestroyWindow(window);
    };
    const JobResult result = RunJob(gone);
    EXPECT_TRUE(result.libraryGone);
    EXPECT_EQ(TreeOf(destination), SampleTree()) << "the job runs all the same";
}

TEST_F(PluginJob, AnExceptionInTheLibraryEndsTheJobQuietly) {
    // Each fault, in the listing pass or the extraction pass, must end the job with the library
    // fault outcome and unload the plug-in.
    for (const char* fault : {"l:raise", "x:raise", "x:access-violation", "l:access-violation"}) {
        std::filesystem::remove_all(destination);
        std::filesystem::remove(log);
        SetStandIn("UNARC_STANDIN_FAULT", fault);
        const JobResult result = RunJob(Typical());
        EXPECT_TRUE(result.libraryGone) << fault;
        // A listing fault leaves one call, an extraction fault two: no pass runs after the
        // faulting one.
        EXPECT_EQ(ReadCalls(log).size(), fault[0] == 'l' ? 1u : 2u) << fault << ": no pass after it";
        EXPECT_EQ(result.outcome, PLUGIN_JOB_LIBRARY_FAULT) << fault;
    }
    // The process goes on, and so does the next job.
    SetStandIn("UNARC_STANDIN_FAULT", "");
    std::filesystem::remove_all(destination);
    EXPECT_EQ(RunJob(Typical()).window.statements, SampleStatements());
    EXPECT_EQ(TreeOf(destination), SampleTree());
}

}  // namespace

// Under a Russian Windows (ANSI 1251, OEM 866; the test runs with
// LANG=ru_RU.UTF-8): a Cyrillic archive name and a new Cyrillic destination
// reach the library intact, and Cyrillic entry names reach the host in 1251.
TEST(PluginJobInRussian, CyrillicPathsAndNamesWork) {
    // The code pages are checked first, since every byte below assumes them.
    ASSERT_EQ(GetACP(), 1251u) << "run with LANG=ru_RU.UTF-8";
    ASSERT_EQ(GetOEMCP(), 866u);
    const auto root = FreshFolder("russian");
    const auto archive = root / L"\u0430\u0440\u0445\u0438\u0432.arc";          // архив.arc
    const auto destination = root / L"\u041d\u043e\u0432\u0430\u044f \u043f\u0430\u043f\u043a\u0430";  // Новая папка
    // Документы\отчёт.txt, stored in UTF-8.
    const std::string folder = "\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";
    // The entry lies inside the folder, joined with a backslash as stored in the archive.
    const std::string file = folder + "\\\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt";
    ASSERT_TRUE(WriteArchiveFile(archive, {{folder, true, ""}, {file, false, "report"}}));
    // The destination must not exist yet, so its creation by the job is part of the test.
    ASSERT_FALSE(std::filesystem::exists(destination));

    const JobResult result = RunJob(JobScript{{Ansi(archive), Ansi(destination)}});
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << result.outcomeText;
    EXPECT_EQ(TreeOf(destination),
              (std::vector<std::pair<std::string, std::string>>{{folder, "<folder>"}, {folder + "/" + file.substr(folder.size() + 1), "report"}}));
    // The same names in 1251: Документы, and отчёт.txt.
    const std::string ansiFolder = "\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFB";
    // Two entries, folder first, so the percentages are 50 and 100.
    EXPECT_EQ(result.window.statements,
              (std::vector<std::string>{Name(ansiFolder), Progress("50"),
                                        Name(ansiFolder + "\\\xEE\xF2\xF7\xB8\xF2.txt"), Progress("100")}));
}

// The host may reuse or free its buffers as soon as SetFile returns. Paths
// passed in heap buffers while the box is open, each buffer then overwritten
// with a decoy path of the same length and freed: the job still runs on the
// paths as they were (a plug-in that kept the pointer would find the decoy,
// or whatever the heap left there).
TEST_F(PluginJob, PathsInBuffersFreedRightAfterSetFileAreTheOnesTheJobUses) {
    // Same lengths as the real paths: "decoy0.arc" and "sample.arc" are both ten characters, "bad"
    // and "out" both three, so a decoy fits the buffer exactly.
    const auto decoyArchive = root / "in" / "decoy0.arc";
    const auto decoyDestination = root / "bad";
    ASSERT_TRUE(WriteArchiveFile(decoyArchive, {{"decoy.txt", false, "wrong"}}));
    std::filesystem::create_directories(decoyDestination);
    const std::pair<std::string, std::string> pushes[] = {{Ansi(archive), Ansi(decoyArchive)},
                                                          {Ansi(destination), Ansi(decoyDestination)}};
    for (const auto& [path, decoy] : pushes) ASSERT_EQ(path.size(), decoy.size()) << decoy;

    // No pushes before Extract: the only paths the job can use are those passed through the freed
    // buffers.
    JobScript script;
    script.whileBoxOpen = [&](const PluginEntryPoints& plugin) {
        for (const auto& [path, decoy] : pushes) {
            // One byte beyond the path for the terminating null that lstrcpyA writes.
            char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, path.size() + 1));
            lstrcpyA(buffer, path.c_str());
            plugin.SetFile(buffer);
            // Overwritten before it is freed, so a plug-in that kept the pointer would read the
            // decoy path.
            lstrcpyA(buffer, decoy.c_str());
            HeapFree(GetProcessHeap(), 0, buffer);
        }
    };
    const JobResult result = RunJob(script);
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << result.outcomeText;
    EXPECT_EQ(TreeOf(destination), SampleTree());
    EXPECT_TRUE(TreeOf(decoyDestination).empty());
    const auto calls = ReadCalls(log);
    // The library's texts name the real paths, so the plug-in copied each path while SetFile ran.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], Listing(ShortForm(archive)));
    EXPECT_EQ(calls[1], Extraction(ShortForm(archive), ShortForm(destination)));
}
