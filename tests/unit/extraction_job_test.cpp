// The extraction job on the fake seam: the box, the paths, the gate, the two
// passes' exact arguments, the stop request, overlapping jobs, a pass that
// throws, and the module reference each worker holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extraction/extraction_job.h"
#include "extraction/progress_callback.h"
#include "extraction/host_state.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"
#include "support/statements.h"

namespace {

constexpr std::uint32_t AFile = 0x20;    // FILE_ATTRIBUTE_ARCHIVE
constexpr std::uint32_t AFolder = 0x10;  // FILE_ATTRIBUTE_DIRECTORY

PassArguments Texts(std::vector<std::optional<std::string>> texts) {
    texts.resize(10);
    return texts;
}

PassArguments Listing(const std::string& archive) { return Texts({"l", "--", archive}); }
PassArguments Extraction(const std::string& archive, const std::string& destination) {
    return Texts({"x", "-o+", "-dp" + destination, "--", archive});
}

// A library that reports a total in the listing pass and one "filename" per
// name in the extraction pass, and records every answer it got.
struct ScriptedLibrary {
    explicit ScriptedLibrary(std::vector<std::string> entryNames) : names(std::move(entryNames)) {}
    std::vector<std::string> names;
    std::mutex lock;
    std::vector<std::int32_t> answers;

    void Install() {
        Fake().extract = [this](FreeArcCallback callback, const PassArguments& arguments) {
            auto answer = [&](const char* event, std::int32_t number, const char* text) {
                const std::int32_t result = callback(event, number, 0, text);
                std::lock_guard guard(lock);
                answers.push_back(result);
                return result;
            };
            if (arguments[0] == "l")
                return answer("total_files", static_cast<std::int32_t>(names.size()), "") < 0 ? -10 : 0;
            for (const auto& name : names)
                if (answer("filename", 0, name.c_str()) < 0) return -10;
            return 0;
        };
    }
};

// Where a scripted library holds its pass until the test lets it go. The
// hold ends after 10 s at most, failing the test (a test that stopped early
// never opens it), and the gate opens when it goes out of scope, then waits
// for the workers, so that no worker is left waiting on a gate that is gone.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
        Open();
        WaitForWorkers();
    }
    void Open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // On the library's side: waits until the gate opens.
    void Pass(const char* what) {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return open_; }))
            ADD_FAILURE() << what << ": held 10 s, and the test never let it go";
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

class ExtractionJobTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    // A freshly loaded plug-in with a window, the usual archive and folder:
    // each case of a table starts here.
    static void Fresh() {
        ResetFakeAndPlugin();
        SetParentWindow(FakeHostWindow);
        Fake().attributes["C:\\in\\a.arc"] = AFile;
        Fake().attributes["C:\\out"] = AFolder;
    }
    void TearDown() override {
        EXPECT_TRUE(WaitForWorkers()) << "a worker did not end";
        ResetFakeAndPlugin();
    }
    std::vector<PassArguments> Passes() {
        std::lock_guard guard(Fake().lock);
        return Fake().passes;
    }
    // One job from the usual archive into the usual folder, waited for.
    void RunUsualJob() {
        SetFile("C:\\in\\a.arc");
        SetFile("C:\\out");
        Extract();
        ASSERT_TRUE(WaitForWorkers());
    }
};

void ExpectOutcome(std::int32_t kind, const std::string& text, const std::string& what = "") {
    EXPECT_EQ(GetData(), kind) << what;
    EXPECT_EQ(std::string(GetFile()), text) << what;
}

TEST_F(ExtractionJobTest, TypicalJobSendsEveryFileAndItsPercentage) {
    ScriptedLibrary library{{"a.txt", "dir\\b.txt", "dir", "c"}};
    library.Install();
    SetFile("C:\\in\\a.arc");
    SetFile("C:\\out");
    Extract();
    ASSERT_TRUE(WaitForWorkers());

    EXPECT_EQ(Passes(), (std::vector<PassArguments>{Listing("C:\\in\\a.arc"),
                                                    Extraction("C:\\in\\a.arc", "C:\\out")}));
    EXPECT_EQ(SentStatements(),
              (std::vector<std::string>{"ArcFileName$ = 'a.txt'", "ArcProgress$ = '25'",
                                        "ArcFileName$ = 'dir\\b.txt'", "ArcProgress$ = '50'",
                                        "ArcFileName$ = 'dir'", "ArcProgress$ = '75'",
                                        "ArcFileName$ = 'c'", "ArcProgress$ = '100'"}));
    EXPECT_EQ(Fake().openLibraries, 0) << "the job's copy of the library is closed when the job ends";
    ExpectOutcome(PLUGIN_JOB_DONE, "done: 4 entries");
    EXPECT_TRUE(Fake().lockedArchives.empty()) << "the archive is let go when the job ends";
}

// The newest SetData value, read with the paths once the box has closed,
// decides how the job counts: by bytes only for PLUGIN_PROGRESS_BY_BYTES,
// and then 100 comes after the extraction pass, only when it went well.
TEST_F(ExtractionJobTest, ProgressByBytesOnlyWhenTheNewestSetDataAsksForIt) {
    const std::vector<std::string> byFiles = {Name("a"), Progress("50"), Name("b"), Progress("100")};
    const std::vector<std::string> byBytes = {Name("a"), Progress("0"), Progress("45"), Name("b"),
                                              Progress("45"), Progress("90")};
    std::vector<std::string> byBytesDone = byBytes;
    byBytesDone.push_back(Progress("100"));
    struct Case {
        const char* what;
        std::vector<std::int32_t> pushes;       // SetData before Extract
        std::vector<std::int32_t> whileBoxOpen;  // and while the box is open
        std::int32_t extractionResult;
        std::vector<std::string> statements;
        std::int32_t outcome;
    };
    const Case cases[] = {
        {"no SetData", {}, {}, 0, byFiles, PLUGIN_JOB_DONE},
        {"by bytes", {PLUGIN_PROGRESS_BY_BYTES}, {}, 0, byBytesDone, PLUGIN_JOB_DONE},
        {"another value after it", {PLUGIN_PROGRESS_BY_BYTES, 7}, {}, 0, byFiles, PLUGIN_JOB_DONE},
        {"by bytes after another value", {7, 0, PLUGIN_PROGRESS_BY_BYTES}, {}, 0, byBytesDone, PLUGIN_JOB_DONE},
        {"a value one off", {PLUGIN_PROGRESS_BY_BYTES + 1}, {}, 0, byFiles, PLUGIN_JOB_DONE},
        {"by bytes while the box is open", {}, {PLUGIN_PROGRESS_BY_BYTES}, 0, byBytesDone, PLUGIN_JOB_DONE},
        {"another value while the box is open", {PLUGIN_PROGRESS_BY_BYTES}, {0}, 0, byFiles, PLUGIN_JOB_DONE},
        {"by bytes, the extraction failing: no 100", {PLUGIN_PROGRESS_BY_BYTES}, {}, -1, byBytes,
         PLUGIN_JOB_LIBRARY_ERROR},
    };
    for (const auto& c : cases) {
        Fresh();
        Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) {
            if (arguments[0] == "l") {
                callback("total_files", 2, 0, "");
                callback("origsize", 10, 0, "");
                callback("compsize", 9, 0, "");
                return 0;
            }
            callback("filename", 0, 0, "a");
            callback("write", 5, 0, "");
            callback("filename", 0, 0, "b");
            callback("write", 10, 0, "");
            return c.extractionResult;
        };
        for (const std::int32_t value : c.pushes) SetData(value);
        Fake().whileBoxOpen = [&] {
            for (const std::int32_t value : c.whileBoxOpen) SetData(value);
        };
        RunUsualJob();
        EXPECT_EQ(SentStatements(), c.statements) << c.what;
        EXPECT_EQ(GetData(), c.outcome) << c.what;
    }
}

TEST_F(ExtractionJobTest, TheArchiveIsHeldWhileThePassesRun) {
    std::vector<std::vector<std::string>> heldDuring;
    Fake().extract = [&](FreeArcCallback, const PassArguments&) {
        std::lock_guard guard(Fake().lock);
        heldDuring.push_back(Fake().lockedArchives);
        return 0;
    };
    RunUsualJob();
    const std::vector<std::string> held{"C:\\in\\a.arc"};
    EXPECT_EQ(heldDuring, (std::vector<std::vector<std::string>>{held, held}));
    EXPECT_TRUE(Fake().lockedArchives.empty());
}

TEST_F(ExtractionJobTest, TheBoxComesFirstAndTheHistoryIsReadAfterItCloses) {
    SetFile("C:\\nothing");
    SetFile("C:\\nowhere");
    // While the box is open the host pushes the real archive and folder.
    Fake().whileBoxOpen = [] {
        EXPECT_TRUE(Fake().passes.empty());
        SetFile("C:\\in\\a.arc");
        SetFile("C:\\out");
    };
    Extract();
    ASSERT_TRUE(WaitForWorkers());
    ASSERT_EQ(Fake().infoBoxes.size(), 1u);
    EXPECT_EQ(Fake().infoBoxes[0].text, "\xEA\xEE\xED\xED\xE5\xEA\xF2\xFE");
    EXPECT_EQ(Passes(), (std::vector<PassArguments>{Listing("C:\\in\\a.arc"),
                                                    Extraction("C:\\in\\a.arc", "C:\\out")}));
}

TEST_F(ExtractionJobTest, TheGateLetsNothingThroughWithoutAnArchiveAndADestination) {
    struct Case {
        const char* what;
        std::vector<const char*> pushes;
        const char* outcome;
    };
    const char* const noArchive = "failed: nothing to do: the archive is missing or not a file";
    const Case cases[] = {
        {"nothing pushed", {}, noArchive},
        {"one push only", {"C:\\in\\a.arc"}, noArchive},
        {"the folder pushed first", {"C:\\out", "C:\\in\\a.arc"}, noArchive},
        {"a missing archive", {"C:\\in\\missing.arc", "C:\\out"}, noArchive},
        {"a folder as the archive", {"C:\\out", "C:\\out"}, noArchive},
        {"an empty destination", {"C:\\in\\a.arc", ""}, "failed: nothing to do: no destination folder"},
    };
    for (const auto& c : cases) {
        Fresh();
        SetFileCounters(3, 9);
        for (const char* push : c.pushes) SetFile(push);
        Extract();
        ASSERT_TRUE(WaitForWorkers()) << c.what;
        EXPECT_TRUE(Passes().empty()) << c.what;
        EXPECT_TRUE(SentStatements().empty()) << c.what;
        EXPECT_EQ(FilesDoneCount(), 3) << c.what << ": the counters keep their old values";
        EXPECT_EQ(FilesTotalCount(), 9) << c.what;
        EXPECT_EQ(Fake().infoBoxes.size(), 1u) << c.what << ": the box shows all the same";
        ExpectOutcome(PLUGIN_JOB_NOTHING_TO_DO, c.outcome, c.what);
    }
}

TEST_F(ExtractionJobTest, PathsGoInTheirShortFormOrAsGivenWhenThereIsNone) {
    struct Case {
        const char* what;
        std::string archive, destination;
        std::optional<std::string> archiveShort, destinationShort;  // nullopt: no short form
        std::string expectedArchive, expectedDestination;
    };
    const std::string longName = "C:\\" + std::string(300, 'L');
    const Case cases[] = {
        {"long names with blanks", "C:\\My Archives\\big one.arc", "C:\\Extracted Files",
         "C:\\MYARCH~1\\BIGONE~1.ARC", "C:\\EXTRAC~1", "C:\\MYARCH~1\\BIGONE~1.ARC", "C:\\EXTRAC~1"},
        {"a destination not created yet", "C:\\in\\a.arc", "C:\\new\\folder", std::nullopt,
         std::nullopt, "C:\\in\\a.arc", "C:\\new\\folder"},
        {"a short form longer than the buffer", "C:\\in\\a.arc", longName, std::nullopt,
         longName, "C:\\in\\a.arc", longName},
        {"a relative destination, against the current folder", "C:\\in\\a.arc", "out\\new",
         std::nullopt, std::nullopt, "C:\\in\\a.arc", "C:\\cwd\\out\\new"},
        {"ANSI letters go to the library in UTF-8", "C:\\in\\a.arc", "C:\\\xCD\xEE\xE2\xE0\xFF",
         std::nullopt, std::nullopt, "C:\\in\\a.arc", "C:\\\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x8F"},
    };
    for (const auto& c : cases) {
        ResetFakeAndPlugin();
        Fake().attributes[c.archive] = AFile;
        if (c.archiveShort) {
            Fake().shortForms[c.archive] = c.archiveShort;
            Fake().attributes[*c.archiveShort] = AFile;
        }
        if (c.destinationShort) Fake().shortForms[c.destination] = c.destinationShort;
        SetFile(c.archive.c_str());
        SetFile(c.destination.c_str());
        Extract();
        ASSERT_TRUE(WaitForWorkers()) << c.what;
        EXPECT_EQ(Passes(), (std::vector<PassArguments>{Listing(c.expectedArchive),
                                                        Extraction(c.expectedArchive, c.expectedDestination)}))
            << c.what;
    }
}

// The library sends two events in each pass, and ends the pass once an answer
// was negative, as the real one does.
TEST_F(ExtractionJobTest, ExitStopsThePassAtItsNextEventAndEndsTheJob) {
    struct Case {
        const char* what;
        int exitAfter;  // events answered before the host calls Exit (-1: before the job)
        std::vector<std::int32_t> answers;
        std::size_t passes;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"before the job", -1, {-127}, 1, {}},
        {"during the listing", 1, {0, -127}, 1, {}},
        {"during the extraction: the event under way is still reported", 3, {0, 0, 0, -127}, 2,
         {Name("a"), Progress("50"), Name("b"), Progress("100")}},
    };
    for (const auto& c : cases) {
        Fresh();
        std::vector<std::int32_t> answers;
        Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) {
            const bool listing = arguments[0] == "l";
            for (const char* name : {"a", "b"}) {
                if (static_cast<int>(answers.size()) == c.exitAfter) Exit();  // the host, mid-pass
                answers.push_back(listing ? callback("total_files", 2, 0, "") : callback("filename", 0, 0, name));
                if (answers.back() < 0) return -10;
            }
            return 0;
        };
        if (c.exitAfter < 0) Exit();
        RunUsualJob();
        EXPECT_EQ(answers, c.answers) << c.what;
        EXPECT_EQ(Passes().size(), c.passes) << c.what << ": a stopped listing ends the job";
        EXPECT_EQ(SentStatements(), c.statements) << c.what;
        ExpectOutcome(PLUGIN_JOB_STOPPED, "stopped: Exit was called", c.what);
    }
}

TEST_F(ExtractionJobTest, ExtractReturnsWhileTheWorkerRuns) {
    Gate gate;
    Fake().extract = [&](FreeArcCallback, const PassArguments&) {
        gate.Pass("the listing pass");
        return 0;
    };
    SetFile("C:\\in\\a.arc");
    SetFile("C:\\out");
    Extract();
    Exit();  // returns at once too
    EXPECT_EQ(Fake().workersRunning, 1);
    EXPECT_EQ(Fake().moduleReferences, 2) << "the job and the worker keep the module loaded";
    gate.Open();
    ASSERT_TRUE(WaitForWorkers());
    EXPECT_EQ(Fake().moduleReferences, 0) << "and lets it go when it ends";
}

TEST_F(ExtractionJobTest, OverlappingJobsRunOneAfterAnotherOnTheirOwnPaths) {
    Gate firstMayFinish;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    Fake().attributes["C:\\in\\b.arc"] = AFile;
    Fake().attributes["C:\\in\\c.arc"] = AFile;
    Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) {
        const int now = ++inside;
        if (now > mostInside) mostInside = now;
        if (arguments[0] == "l") {
            callback("total_files", 2, 0, "");
        } else {
            const std::string name = arguments[4]->substr(3);  // the archive's path without "C:\"
            callback("filename", 0, 0, name.c_str());
            if (*arguments[4] == "C:\\in\\a.arc") firstMayFinish.Pass("the first job's extraction");
            callback("filename", 0, 0, name.c_str());
        }
        --inside;
        return 0;
    };
    SetFile("C:\\in\\a.arc");
    SetFile("C:\\out");
    Extract();
    // The first job is now held mid-pass; the host starts two more.
    SetFile("C:\\in\\b.arc");
    SetFile("C:\\out\\b");
    Extract();
    SetFile("C:\\in\\c.arc");
    SetFile("C:\\out\\c");
    Extract();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    firstMayFinish.Open();
    ASSERT_TRUE(WaitForWorkers());

    EXPECT_EQ(mostInside, 1) << "two passes ran at once";
    EXPECT_EQ(Passes(), (std::vector<PassArguments>{
                            Listing("C:\\in\\a.arc"), Extraction("C:\\in\\a.arc", "C:\\out"),
                            Listing("C:\\in\\b.arc"), Extraction("C:\\in\\b.arc", "C:\\out\\b"),
                            Listing("C:\\in\\c.arc"), Extraction("C:\\in\\c.arc", "C:\\out\\c")}));
    std::vector<std::string> expected;
    for (const char* archive : {"in\\a.arc", "in\\b.arc", "in\\c.arc"})
        for (const char* percent : {"50", "100"}) {
            expected.push_back(Name(archive));
            expected.push_back(Progress(percent));
        }
    EXPECT_EQ(SentStatements(), expected) << "each job counts from its own reset";
}

TEST_F(ExtractionJobTest, AnExceptionEscapingAPassEndsTheJobQuietly) {
    for (const bool inListing : {true, false}) {
        Fresh();
        Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
            if (arguments[0] == "l") {
                callback("total_files", 1, 0, "");
                if (inListing) throw std::runtime_error("the library failed");
                return 0;
            }
            callback("filename", 0, 0, "a");
            throw std::runtime_error("the library failed");
        };
        SetFile("C:\\in\\a.arc");
        SetFile("C:\\out");
        Extract();
        ASSERT_TRUE(WaitForWorkers());
        EXPECT_EQ(Fake().guardedFailures, 1);
        EXPECT_EQ(Passes().size(), inListing ? 1u : 2u) << "no pass after the exception";
        EXPECT_EQ(Fake().moduleReferences, 0);
        ExpectOutcome(PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted; the fault was contained");

        // The next job runs as usual.
        Fake().extract = nullptr;
        Extract();
        ASSERT_TRUE(WaitForWorkers());
        EXPECT_EQ(Passes().size(), inListing ? 3u : 4u);
        ExpectOutcome(PLUGIN_JOB_DONE, "done: 0 entries");
    }
}

TEST_F(ExtractionJobTest, WhenNoThreadCanBeStartedNothingRunsAndLaterJobsStillDo) {
    SetFile("C:\\in\\a.arc");
    SetFile("C:\\out");
    Fake().threadsAvailable = false;
    Extract();
    EXPECT_EQ(Fake().moduleReferences, 0) << "the reference taken for the worker is given back";
    Fake().threadsAvailable = true;
    Extract();
    ASSERT_TRUE(WaitForWorkers()) << "the later job does not wait for the one that never started";
    EXPECT_EQ(Passes().size(), 2u);
}

TEST_F(ExtractionJobTest, TheOutcomeSaysHowTheJobEnded) {
    struct Case {
        const char* what;
        PlatformLibraryStatus library;
        std::int32_t listingResult, extractionResult;
        std::int32_t kind;
        const char* text;
        std::size_t passes;
        const char* printed = "";          // what the failing pass printed
        const char* refusedWrite = nullptr;  // a write the fence refused in it
    };
    const Case cases[] = {
        {"done", PlatformLibraryStatus::Ready, 0, 0, PLUGIN_JOB_DONE, "done: 2 entries", 2},
        {"no unarc.dll", PlatformLibraryStatus::NotFound, 0, 0, PLUGIN_JOB_NO_LIBRARY,
         "failed: unarc.dll could not be loaded: C:\\p\\unarc.dll: system error 126", 0},
        {"no FreeArcExtract", PlatformLibraryStatus::NoEntryPoint, 0, 0, PLUGIN_JOB_NO_LIBRARY,
         "failed: unarc.dll has no FreeArcExtract", 0},
        {"a listing that fails ends the job", PlatformLibraryStatus::Ready, -1, 0,
         PLUGIN_JOB_LIBRARY_ERROR, "failed: the extraction library reported error -1", 1},
        {"an extraction that fails", PlatformLibraryStatus::Ready, 0, -1, PLUGIN_JOB_LIBRARY_ERROR,
         "failed: the extraction library reported error -1", 2},
        {"a stop the plug-in did not ask for is an error", PlatformLibraryStatus::Ready, 0, -10,
         PLUGIN_JOB_LIBRARY_ERROR, "failed: the extraction library reported error -10", 2},
        {"a failure in the library's own words", PlatformLibraryStatus::Ready, 0, -1, PLUGIN_JOB_LIBRARY_ERROR,
         "failed: archive data corrupted (decompression fails)", 2,
         "Extracting 2 files\n\nERROR: archive data corrupted (decompression fails)\r\n"},
        {"a listing's words", PlatformLibraryStatus::Ready, -1, 0, PLUGIN_JOB_LIBRARY_ERROR,
         "failed: this is not FreeArc archive or this archive is corrupt", 1,
         "\nERROR: this is not FreeArc archive or this archive is corrupt\n"},
        {"the last error line wins over later words, OEM letters arrive in ANSI",
         PlatformLibraryStatus::Ready, 0, -1, PLUGIN_JOB_LIBRARY_ERROR, "failed: can't open file \xC4\xEE\xEA", 2,
         "ERROR: first\nERROR: can't open file \x84\xAE\xAA\n  bye  \n"},
        {"without an error line, the last line that says anything; a tab goes as a blank", PlatformLibraryStatus::Ready, 0, -1,
         PLUGIN_JOB_LIBRARY_ERROR, "failed: out of  memory", 2, "Extracting\nout of \tmemory\n \n"},
        {"printed blanks only: the code", PlatformLibraryStatus::Ready, 0, -1, PLUGIN_JOB_LIBRARY_ERROR,
         "failed: the extraction library reported error -1", 2, " \r\n\n"},
        {"a write outside the destination, named", PlatformLibraryStatus::Ready, 0, -1, PLUGIN_JOB_REFUSED_ENTRY,
         "refused: an entry would leave the destination or is no file name: ..\\..\\victim.txt", 2,
         "\nERROR: can't open file ..\\..\\victim.txt\n", "..\\..\\victim.txt"},
        {"a write in a listing", PlatformLibraryStatus::Ready, -1, 0, PLUGIN_JOB_REFUSED_ENTRY,
         "refused: an entry would leave the destination or is no file name: C:\\x", 1, "", "C:\\x"},
    };
    for (const auto& c : cases) {
        Fresh();
        Fake().libraryStatus = c.library;
        Fake().bindFailure = "C:\\p\\unarc.dll: system error 126";  // what binding tried, and why it failed
        Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) {
            const bool listing = arguments[0] == "l";
            if (listing) {
                callback("total_files", 2, 0, "");
            } else {
                callback("filename", 0, 0, "a");
                callback("filename", 0, 0, "b");
            }
            const std::int32_t result = listing ? c.listingResult : c.extractionResult;
            if (result != 0) {
                std::lock_guard guard(Fake().lock);
                Fake().libraryOutput = c.printed;
                if (c.refusedWrite != nullptr) Fake().refusedWrite = c.refusedWrite;
            }
            return result;
        };
        ExpectOutcome(PLUGIN_JOB_NONE, "", c.what);
        RunUsualJob();
        EXPECT_EQ(Passes().size(), c.passes) << c.what;
        ExpectOutcome(c.kind, c.text, c.what);
        // The listing may write nothing; the extraction only in its folder.
        if (c.passes == 2) {
            EXPECT_EQ(Fake().fencedDestinations, (std::vector<std::string>{"", "C:\\out"})) << c.what;
        }
    }
}

TEST_F(ExtractionJobTest, ARefusedEntryEndsTheJobAndKeepsWhatCameBefore) {
    ScriptedLibrary library{{"a.txt", "..\\..\\escaped\\evil.txt", "b.txt"}};
    library.Install();
    RunUsualJob();
    EXPECT_EQ(SentStatements(), (std::vector<std::string>{"ArcFileName$ = 'a.txt'", "ArcProgress$ = '33'"}));
    EXPECT_EQ(library.answers, (std::vector<std::int32_t>{0, 0, -127}));
    ExpectOutcome(PLUGIN_JOB_REFUSED_ENTRY,
                  "refused: an entry would leave the destination or is no file name: ..\\..\\escaped\\evil.txt");
}

TEST_F(ExtractionJobTest, WhileAJobRunsOrWaitsTheOutcomeIsRunningThenTheNewestJobsOwn) {
    Gate gate;
    Fake().attributes["C:\\in\\b.arc"] = AFile;
    Fake().extract = [&](FreeArcCallback, const PassArguments& arguments) {
        if (*arguments[1] == "--" && *arguments[2] == "C:\\in\\a.arc") {
            gate.Pass("the first job's listing");
            return -1;
        }
        return 0;
    };
    SetFile("C:\\in\\a.arc");
    SetFile("C:\\out");
    Extract();
    ExpectOutcome(PLUGIN_JOB_RUNNING, "running", "the first job, held");
    SetFile("C:\\in\\b.arc");
    SetFile("C:\\out");
    Extract();
    ExpectOutcome(PLUGIN_JOB_RUNNING, "running", "the second job, queued");
    gate.Open();
    ASSERT_TRUE(WaitForWorkers());
    ExpectOutcome(PLUGIN_JOB_DONE, "done: 0 entries", "the first job's failure is not the newest job's outcome");
}

TEST_F(ExtractionJobTest, AFaultOnALibraryThreadEndsThePassAndTheJobSaysSo) {
    std::vector<std::int32_t> answers;
    Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) {
        if (arguments[0] == "l") return callback("total_files", 2, 0, "") < 0 ? -10 : 0;
        answers.push_back(callback("filename", 0, 0, "a"));
        Fake().libraryFaulted = true;  // a thread of the library's faulted and was ended
        answers.push_back(callback("filename", 0, 0, "b"));
        answers.push_back(callback("timer", 0, 0, ""));
        return -10;
    };
    RunUsualJob();
    EXPECT_EQ(answers, (std::vector<std::int32_t>{0, -127, -127}));
    EXPECT_EQ(SentStatements(), (std::vector<std::string>{"ArcFileName$ = 'a'", "ArcProgress$ = '50'"}));
    ExpectOutcome(PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted; the fault was contained");

    Fake().extract = nullptr;  // the next job runs as usual
    RunUsualJob();
    ExpectOutcome(PLUGIN_JOB_DONE, "done: 0 entries");
}

TEST_F(ExtractionJobTest, AThreadTheLibraryCouldNotStartEndsTheJobAndSaysWhy) {
    Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
        if (arguments[0] == "l") return callback("total_files", 2, 0, "") < 0 ? -10 : 0;
        Fake().threadStartError = 8;  // the fence saw the library's thread start fail
        return -1;
    };
    RunUsualJob();
    ExpectOutcome(PLUGIN_JOB_LIBRARY_ERROR, "failed: the extraction library could not start a thread: system error 8");

    Fake().threadStartError = 0;
    Fake().extract = nullptr;  // the next job runs as usual
    RunUsualJob();
    ExpectOutcome(PLUGIN_JOB_DONE, "done: 0 entries");
}

// A thread of the call died (a fault, or one that could not start): the
// call may still end by itself while its work goes on, and is ended by the
// plug-in only once nothing but timer events has come for the grace time.
TEST_F(ExtractionJobTest, ACallInTroubleIsEndedOnceItsWorkFallsSilent) {
    struct Case {
        const char* what;
        bool faulted;           // else a thread could not start
        bool workGoesOn;        // other events keep coming after the trouble
        std::int32_t kind;
        const char* text;
    };
    const Case cases[] = {
        {"a fault, the work silent", true, false, PLUGIN_JOB_LIBRARY_FAULT,
         "failed: the extraction library faulted; the fault was contained"},
        {"a fault, the work going on", true, true, PLUGIN_JOB_LIBRARY_FAULT,
         "failed: the extraction library faulted; the fault was contained"},
        {"a thread not started, the work silent", false, false, PLUGIN_JOB_LIBRARY_ERROR,
         "failed: the extraction library could not start a thread: system error 8"},
    };
    for (const auto& c : cases) {
        Fresh();
        Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
            if (arguments[0] == "l") return callback("total_files", 2, 0, "") < 0 ? -10 : 0;
            if (c.faulted) Fake().libraryFaulted = true;
            else Fake().threadStartError = 8;
            for (int tick = 0; tick < 200; ++tick) {
                Fake().clockMs += 10;
                if (c.workGoesOn) callback("write", 0, 0, "");
                callback("timer", 0, 0, "");  // the fake ends the call here once asked to
            }
            return -10;  // the work saw the stop code and ended its pass
        };
        RunUsualJob();
        if (c.workGoesOn) {
            EXPECT_EQ(Fake().abandonedCalls, 0) << c.what << ": the call ended by itself";
        } else {
            EXPECT_EQ(Fake().abandonedCalls, 1) << c.what;
            // The clock stopped where the call was ended.
            EXPECT_GE(Fake().clockMs, 250u) << c.what << ": not before the grace time";
            EXPECT_LE(Fake().clockMs, 270u) << c.what;
        }
        ExpectOutcome(c.kind, c.text, c.what);
    }
}

// Jobs queued behind a running one wait in the queue, not on threads of
// their own, and run in order.
TEST_F(ExtractionJobTest, QueuedJobsShareOneWorker) {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::string> archives;
    Fake().extract = [&](FreeArcCallback, const PassArguments& arguments) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return release; });
        if (arguments[0] == "l") archives.push_back(arguments[2].value_or(""));
        return 0;
    };
    // Every archive exists before the first job starts: the worker reads
    // the fake's table while later jobs are queued.
    for (int i = 0; i < 20; ++i) Fake().attributes["C:\\in\\" + std::to_string(i) + ".arc"] = AFile;
    for (int i = 0; i < 20; ++i) {
        const std::string archive = "C:\\in\\" + std::to_string(i) + ".arc";
        SetFile(archive.c_str());
        SetFile("C:\\out");
        Extract();
    }
    EXPECT_EQ(Fake().workersRunning, 1) << "twenty queued jobs, one thread";
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitForWorkers());
    ASSERT_EQ(archives.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(archives[i], "C:\\in\\" + std::to_string(i) + ".arc") << i;
}

// The library's work thread ended but its call goes on sending timer events:
// the plug-in ends the call after a grace time, never while the work runs.
TEST_F(ExtractionJobTest, ACallWhoseEndWasLostIsEndedByThePlugin) {
    struct Case {
        const char* what;
        bool lostInListing;
        int announced;  // of 2 entries, before the end is lost in the extraction pass
        bool workFaulted;  // the work thread ended by a fault the plug-in contained
        std::int32_t kind;
        const char* text;
        bool exitFirst = false;  // the host calls Exit before the end is lost
    };
    const Case cases[] = {
        {"lost in a stopped listing: no extraction", true, 0, false, PLUGIN_JOB_STOPPED,
         "stopped: Exit was called", true},
        {"lost in a stopped extraction", false, 1, false, PLUGIN_JOB_STOPPED, "stopped: Exit was called", true},
        {"every entry announced", false, 2, false, PLUGIN_JOB_DONE, "done: 2 entries"},
        {"an entry missing", false, 1, false, PLUGIN_JOB_LIBRARY_ERROR,
         "failed: the extraction library ended its work before every entry was extracted"},
        {"lost in the listing: the extraction still runs", true, 2, false, PLUGIN_JOB_DONE, "done: 2 entries"},
        {"the work thread faulted", false, 1, true, PLUGIN_JOB_LIBRARY_FAULT,
         "failed: the extraction library faulted; the fault was contained"},
    };
    for (const auto& c : cases) {
        Fresh();
        // The case is copied: a worker that outlives a failed case must not
        // read one that is gone.
        Fake().extract = [c](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
            const bool listing = arguments[0] == "l";
            if (listing) callback("total_files", 2, 0, "");
            if (!listing)
                for (int i = 0; i < c.announced; ++i) callback("filename", 0, 0, i == 0 ? "a" : "b");
            if (listing != c.lostInListing) return 0;
            if (c.exitFirst) {
                Exit();
                EXPECT_EQ(callback("timer", 0, 0, ""), CallbackStopCode) << c.what;
            }
            // A long quiet stretch while the work runs is never cut.
            for (int tick = 0; tick < 1000; ++tick) {
                Fake().clockMs += 10;
                EXPECT_EQ(callback("timer", 0, 0, ""), c.exitFirst ? CallbackStopCode : CallbackCarryOn) << c.what;
            }
            Fake().workEnded = true;
            Fake().libraryFaulted = c.workFaulted;
            // Only timers from now on: the plug-in ends the call (the fake
            // throws out of the callback) after its grace time. Ten seconds
            // of them, forty times the grace, without an end fail the case.
            for (int tick = 0; tick < 1000; ++tick) {
                Fake().clockMs += 10;
                callback("timer", 0, 0, "");
            }
            ADD_FAILURE() << c.what << ": the plug-in did not end the call in 10 s of timer events "
                          << "after the library's work had ended";
            return -10;
        };
        RunUsualJob();
        EXPECT_EQ(Fake().abandonedCalls, 1) << c.what;
        EXPECT_EQ(Passes().size(), c.exitFirst && c.lostInListing ? 1u : 2u) << c.what;
        ExpectOutcome(c.kind, c.text, c.what);
    }
}

}  // namespace
