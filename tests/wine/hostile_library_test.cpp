// The real Plugin.dll against what an unkind library and a hostile archive do:
// entries that would leave the destination, calls whose end is lost, quiet
// stretches, and faults on the library's own threads. The stand-in behaves
// as FreeArc's unarc.dll does in all of these.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_format.h"
#include "extraction/unarc.h"
#include "plugin_host_fixture.h"
#include "support/statements.h"

namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

class HostileLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ClearStandInSettings();
        ASSERT_FALSE(PluginLoaded());
        root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        archive = root / "in" / "a.arc";
        destination = root / "out" / "0";
        std::filesystem::create_directories(root / "in");
    }
    void TearDown() override { ClearStandInSettings(); }

    // A fresh archive of these entries and a fresh destination; one job,
    // waited for. (A library thread that faulted keeps its files open: new
    // ones each time.)
    JobResult Extract(const std::vector<ArchiveItem>& items) {
        ++jobs;
        archive = root / "in" / (std::to_string(jobs) + ".arc");
        destination = root / "out" / std::to_string(jobs);
        std::filesystem::create_directories(destination);
        if (!WriteArchiveFile(archive, items)) ADD_FAILURE() << "archive not written";
        return RunJob(JobScript{{Ansi(archive), Ansi(destination)}});
    }

    // Files anywhere under root but in the destination and the archive's folder.
    std::vector<std::string> FilesOutside() const {
        std::vector<std::string> outside;
        for (const auto& [path, contents] : TreeOf(root))
            if (contents != "<folder>" && !path.starts_with("out/") && !path.starts_with("in/"))
                outside.push_back(path);
        return outside;
    }

    std::filesystem::path root, archive, destination;
    int jobs = 0;
};

const std::vector<ArchiveItem> Plain = {{"a.txt", false, "alpha"}, {"b.txt", false, "bravo"}};
const Tree PlainTree = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};

// Entries with data are reported in directory order: the one in the middle
// is refused, the first stays, the last is never reached.
TEST_F(HostileLibrary, EntriesThatLeaveTheDestinationOrAreNoFileNamesAreRefused) {
    const char* const refused[] = {
        "..\\escaped.txt",        "..\\..\\escaped-far\\evil.txt", "dir\\..\\..\\escaped-up.txt",
        "...\\escaped-dots.txt",  "\\rooted.txt",                  "/rooted.txt",
        "C:escaped-drive.txt",    "a.txt:stream",                  "d'\r\nEvil$ = 'pwn",
        "tab\there.txt",          "nul.txt",                       "PRN",
        "lpt9.log",               "dir\\Con .txt"};
    for (const char* name : refused) {
        const JobResult result = Extract({{"first.txt", false, "1"}, {name, false, "evil"}, {"last.txt", false, "2"}});
        EXPECT_EQ(result.outcome, PLUGIN_JOB_REFUSED_ENTRY) << name << ": " << result.outcomeText;
        EXPECT_EQ(result.window.statements, (std::vector<std::string>{Name("first.txt"), Progress("33")})) << name;
        // The library makes the folders on the way before it asks (dir\\..).
        Tree files;
        for (const auto& entry : TreeOf(destination))
            if (entry.second != "<folder>") files.push_back(entry);
        EXPECT_EQ(files, (Tree{{"first.txt", "1"}})) << name;
        EXPECT_EQ(FilesOutside(), std::vector<std::string>{}) << name;
    }
}

TEST_F(HostileLibrary, NamesThatOnlyLookOddAreExtracted) {
    const JobResult result = Extract({{"a..b.txt", false, "1"},
                                      {"..hidden", false, "2"},
                                      {"it's.txt", false, "3"},
                                      {"dir\\.\\y.txt", false, "4"},
                                      {"com10.txt", false, "5"},
                                      {"console.txt", false, "6"},
                                      {"nul_file", false, "7"}});
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << result.outcomeText;
    EXPECT_EQ(result.outcomeText, "done: 7 entries");
    EXPECT_EQ(TreeOf(destination), (Tree{{"..hidden", "2"},
                                         {"a..b.txt", "1"},
                                         {"com10.txt", "5"},
                                         {"console.txt", "6"},
                                         {"dir", "<folder>"},
                                         {"dir/y.txt", "4"},
                                         {"it's.txt", "3"},
                                         {"nul_file", "7"}}));
}

// The plug-in ends a call whose end was lost by raising an exception on the
// calling thread, which its guard catches; nothing else in these jobs raises
// one that cannot be continued. Counted first, before any other handler, on
// every thread but the test's own.
volatile LONG CallsEnded = 0;
DWORD TestThread = 0;

LONG CALLBACK CountCallEnds(EXCEPTION_POINTERS* exception) {
    if ((exception->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0 &&
        GetCurrentThreadId() != TestThread)
        InterlockedIncrement(&CallsEnded);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The library's work ended but its call never returns: only timer events
// come. The plug-in ends the call, the job goes on, and later jobs run.
TEST_F(HostileLibrary, ACallWhoseEndWasLostIsEndedAndTheJobFinishes) {
    TestThread = GetCurrentThreadId();
    struct Counter {
        PVOID handler = AddVectoredExceptionHandler(1, CountCallEnds);
        ~Counter() { RemoveVectoredExceptionHandler(handler); }
    } counter;
    ASSERT_NE(counter.handler, nullptr);
    // Every other call's end is posted under the stand-in's lock: only the
    // end the fault loses is lost, so each call the plug-in ends is counted
    // against the one that was.
    SetStandIn("UNARC_STANDIN_QUIT", "locked");
    for (const char* fault : {"l:lost-quit", "x:lost-quit"}) {
        SetStandIn("UNARC_STANDIN_FAULT", fault);
        CallsEnded = 0;
        const JobResult result = Extract(Plain);
        EXPECT_EQ(CallsEnded, 1) << fault << ": the plug-in ends the call whose end was lost, and no other";
        EXPECT_TRUE(result.libraryGone) << fault;
        EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << fault << ": " << result.outcomeText;
        EXPECT_EQ(TreeOf(destination), PlainTree) << fault;
        EXPECT_EQ(result.window.statements.size(), 4u) << fault;
    }
    SetStandIn("UNARC_STANDIN_FAULT", "");
    CallsEnded = 0;
    EXPECT_EQ(Extract(Plain).outcome, PLUGIN_JOB_DONE) << "a later job";
    EXPECT_EQ(CallsEnded, 0) << "a later job's calls end by themselves";
}

// Held for three seconds in the middle of a file: timer events keep coming,
// the work thread runs on, and the call is not cut.
TEST_F(HostileLibrary, AQuietPassIsNeverCutWhileItsWorkRuns) {
    SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
    std::filesystem::create_directories(destination);
    ASSERT_TRUE(WriteArchiveFile(archive, Plain));
    JobScript script{{Ansi(archive), Ansi(destination)}};
    script.afterExtract = [](const PluginEntryPoints& plugin, HostWindowRecord&, HWND) {
        const HoldReleaser release;
        ASSERT_TRUE(WaitUntilHeld()) << "the pass did not reach its hold at x:filename:2 within 30 s";
        PumpUntil([] { return false; }, 3000);
        EXPECT_EQ(plugin.GetData(), PLUGIN_JOB_RUNNING);
    };
    const JobResult result = RunJob(script);
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << result.outcomeText;
    EXPECT_EQ(TreeOf(destination), PlainTree);
}

// A fault on a thread the library started ends that thread, not the host:
// a hardware fault, an exception nothing of the library's catches, or the C
// runtime's ways of ending the process.
// (The test after this one shows that no trace of it is left in how the
// host's own exceptions are handled once the plug-in has unloaded.)
TEST_F(HostileLibrary, FaultsOnTheLibrarysOwnThreadsAreContained) {
    for (const char* fault :
         {"x:work-access-violation", "x:work-raise", "x:work-abort", "x:work-exit", "x:helper-access-violation",
          "l:work-abort"}) {
        SetStandIn("UNARC_STANDIN_FAULT", fault);
        const JobResult result = Extract(Plain);
        EXPECT_TRUE(result.libraryGone) << fault;
        EXPECT_EQ(result.outcome, PLUGIN_JOB_LIBRARY_FAULT) << fault << ": " << result.outcomeText;
        EXPECT_LE(result.window.statements.size(), 2u) << fault << ": nothing after the fault";
    }
    SetStandIn("UNARC_STANDIN_FAULT", "");
    const JobResult later = Extract(Plain);
    EXPECT_EQ(later.outcome, PLUGIN_JOB_DONE) << "a later job";
    EXPECT_EQ(TreeOf(destination), PlainTree);
}

// --- the host's own exceptions ---------------------------------------------------

// The host's handler, called after every other: it takes an access violation
// on the host's thread that the test makes on purpose, and steps over the
// faulting instruction (movl $1, (%eax): six bytes).
DWORD HostThread = 0;
volatile LONG HostFaultsHandled = 0;

LONG CALLBACK HostHandler(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
        GetCurrentThreadId() != HostThread)
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&HostFaultsHandled);
    exception->ContextRecord->Eip += 6;
    return EXCEPTION_CONTINUE_EXECUTION;
}

std::int32_t __stdcall CarryOn(const char*, std::int32_t, std::int32_t, const char*) { return 0; }

// A listing called straight into unarc.dll, without the plug-in.
struct DirectCall {
    FreeArcExtractFunction extract;
    std::string archive;
    std::int32_t result;
};

DWORD WINAPI CallDirectly(void* context) {
    auto* call = static_cast<DirectCall*>(context);
    call->result = call->extract(CarryOn, "l", "--", call->archive.c_str(), nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    return 0;
}

__attribute__((noinline)) void FaultOnPurpose() {
    __asm__ volatile("xorl %%eax, %%eax\n\tmovl $1, (%%eax)" ::: "eax", "memory");
}

TEST_F(HostileLibrary, TheHostsOwnExceptionsAreLeftAloneDuringAndAfterAJob) {
    HostThread = GetCurrentThreadId();
    PVOID handler = AddVectoredExceptionHandler(0, HostHandler);
    SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
    std::filesystem::create_directories(destination);
    ASSERT_TRUE(WriteArchiveFile(archive, Plain));
    JobScript script{{Ansi(archive), Ansi(destination)}};
    script.afterExtract = [](const PluginEntryPoints&, HostWindowRecord&, HWND) {
        const HoldReleaser release;
        ASSERT_TRUE(WaitUntilHeld()) << "the pass did not reach its hold at x:filename:2 within 30 s";
        FaultOnPurpose();  // while the library's threads are being watched
    };
    const JobResult result = RunJob(script);
    EXPECT_EQ(HostFaultsHandled, 1) << "reached the host's handler";
    EXPECT_EQ(result.outcome, PLUGIN_JOB_DONE) << result.outcomeText;

    // Plugin.dll is gone now. A fault of the host's goes its usual way, and
    // the library, loaded by the host itself, runs as it would have without
    // the plug-in: the plug-in's copy of it was its own, and nothing of the
    // system's copy was touched.
    ASSERT_FALSE(PluginLoaded());
    FaultOnPurpose();
    EXPECT_EQ(HostFaultsHandled, 2);
    ASSERT_EQ(GetModuleHandleA("unarc.dll"), nullptr) << "the plug-in never loaded unarc.dll through the system";
    const auto extract = reinterpret_cast<FreeArcExtractFunction>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("unarc.dll"), "FreeArcExtract")));
    ASSERT_NE(extract, nullptr);
    // Called on a thread of the test's, bounded: a call that never returns
    // fails the test instead of hanging it (its context is then left to it).
    auto* call = new DirectCall{extract, Ansi(archive), -1};
    HANDLE thread = CreateThread(nullptr, 0, CallDirectly, call, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "no thread for the direct call: error " << GetLastError();
    const bool returned = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    EXPECT_TRUE(returned) << "the library, called directly (listing " << call->archive
                          << "), did not return within 10 s";
    if (returned) {
        EXPECT_EQ(call->result, 0) << "the library, called directly, starts its threads as usual";
        delete call;
    }
    RemoveVectoredExceptionHandler(handler);
}

}  // namespace
