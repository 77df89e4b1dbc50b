// The fence around the extraction library, as a host author meets it: a
// host whose own threads fault and handle their faults while jobs run, a
// library that starts many helpers, faults in one, or waits for ever on a
// dead one, hundreds of jobs in one process, two copies of the plug-in, and
// many host threads reading the outcome. The stand-in runs in the real
// library's thread shapes (a timer thread left parked after each call,
// helpers started with _beginthreadex and waited for on events). Every wait
// here has a deadline.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_format.h"
#include "platform/seam.h"
#include "plugin_host_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int ThreadsOfThisProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

std::filesystem::path Here() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

struct Ended {
    std::int32_t outcome = -1;  // -1: still running at the deadline
    std::string text;
};

class LibraryFence : public ::testing::Test {
protected:
    void SetUp() override {
        ClearStandInSettings();
        SetStandIn("UNARC_STANDIN_THREADS", "");
        root = FreshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        archive = root / "a.arc";
        ASSERT_TRUE(WriteArchiveFile(archive, {{"a.txt", false, "alpha"}, {"b.txt", false, "bravo"},
                                               {"c\\d.txt", false, "delta"}}));
    }
    void TearDown() override {
        ClearStandInSettings();
        SetStandIn("UNARC_STANDIN_THREADS", "");
    }

    // One job of this plug-in into a fresh folder, waited for (30 s at most).
    Ended Job(const PluginEntryPoints& plugin, const std::filesystem::path& from) {
        const auto destination = root / "out" / std::to_string(++jobs);
        std::filesystem::create_directories(destination);
        plugin.SetFile(Ansi(from).c_str());
        plugin.SetFile(Ansi(destination).c_str());
        ExtractClosingTheBox(plugin);
        Ended ended;
        if (WaitForOutcome(plugin, 30000)) {
            ended.outcome = plugin.GetData();
            ended.text = plugin.GetFile();
        }
        return ended;
    }
    Ended Job(const PluginEntryPoints& plugin) { return Job(plugin, archive); }

    std::filesystem::path root, archive;
    int jobs = 0;
};

// Frees this copy of the plug-in and says whether it left memory within two
// seconds (no module holds its code's address any more).
bool Unloads(const PluginEntryPoints& plugin) {
    const auto code = reinterpret_cast<LPCSTR>(plugin.GetData);
    FreeLibrary(plugin.module);
    return PumpUntil([&] {
        HMODULE module = nullptr;
        return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  code, &module) == 0;
    }, 2000);
}

TEST_F(LibraryFence, AFaultOrADeadHelperEndsTheJobWithItsOutcomeAndTheNextJobRuns) {
    struct Case {
        const char* shape;
        std::int32_t outcome;
        const char* textStart;
    };
    const Case cases[] = {
        {"x:1:fault", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
        {"x:300:fault", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
        {"l:2:fault", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
        {"x:1:overflow", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
        {"x:1:unstartable", PLUGIN_JOB_LIBRARY_ERROR, "failed: the extraction library could not start a thread: "},
        // On the calling thread, inside the call.
        {"l:0:caller-abort", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
        {"x:0:caller-exit", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
        {"x:0:caller-overflow", PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted"},
    };
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    for (const Case& c : cases) {
        SetStandIn("UNARC_STANDIN_THREADS", c.shape);
        const auto start = Clock::now();
        const Ended ended = Job(plugin);
        EXPECT_EQ(ended.outcome, c.outcome) << c.shape << ": " << ended.text;
        EXPECT_TRUE(ended.text.starts_with(c.textStart)) << c.shape << ": " << ended.text;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.shape;

        SetStandIn("UNARC_STANDIN_THREADS", "");
        const Ended next = Job(plugin);
        EXPECT_EQ(next.outcome, PLUGIN_JOB_DONE) << "after " << c.shape << ": " << next.text;
    }
    EXPECT_TRUE(Unloads(plugin)) << "every thread of those calls has ended";
}

// The worker's stack overflows inside the library while another job waits
// in the queue: the worker leaves no guard page behind it, so a new one
// takes the queue, and the next overflow is contained as the first was.
TEST_F(LibraryFence, QueuedJobsAfterAWorkersStackOverflowRunOnAFreshWorker) {
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    const auto log = root / "calls.log";
    SetStandIn("UNARC_STANDIN_LOG", Ansi(log));
    SetStandIn("UNARC_STANDIN_THREADS", "x:0:caller-overflow");
    // The first job is held at its listing's total_files event until the
    // other two wait in the queue behind it; each is let go in turn.
    SetStandIn("UNARC_STANDIN_HOLD", "l:total_files:1");
    const HoldReleaser release;
    for (int job = 0; job < 3; ++job) {
        const auto destination = root / "queued" / std::to_string(job);
        std::filesystem::create_directories(destination);
        plugin.SetFile(Ansi(archive).c_str());
        plugin.SetFile(Ansi(destination).c_str());
        ExtractClosingTheBox(plugin);
        if (job == 0) {
            ASSERT_TRUE(WaitUntilHeld()) << "the first job did not reach its hold within 30 s";
        }
    }
    for (int job = 0; job < 3; ++job) {
        if (job != 0) {
            ASSERT_TRUE(WaitUntilHeld()) << "job " << job << " did not reach its hold within 30 s";
        }
        ReleaseHold();
    }
    ASSERT_TRUE(WaitForOutcome(plugin, 60000)) << "the queued jobs did not end within 60 s";
    EXPECT_EQ(plugin.GetData(), PLUGIN_JOB_LIBRARY_FAULT) << plugin.GetFile();
    SetStandIn("UNARC_STANDIN_HOLD", "");
    // The calling thread of each call, as the library's log names it: each
    // job's two calls on one worker, each job on a worker of its own (a new
    // one starts while the spent one is still there: never the same ID).
    std::vector<std::string> callers;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) callers.push_back(line.substr(line.find_last_of('\t') + 1));
    ASSERT_EQ(callers.size(), 6u);
    for (int job = 0; job < 3; ++job) EXPECT_EQ(callers[2 * job], callers[2 * job + 1]) << job;
    EXPECT_NE(callers[1], callers[2]);
    EXPECT_NE(callers[3], callers[4]);
    SetStandIn("UNARC_STANDIN_LOG", "");
    SetStandIn("UNARC_STANDIN_THREADS", "");
    const Ended next = Job(plugin);
    EXPECT_EQ(next.outcome, PLUGIN_JOB_DONE) << next.text;
    EXPECT_TRUE(Unloads(plugin));
}

// A helper that faults while the work thread waits on the helper's own end:
// the work goes on, is answered with the stop code and closes what it holds;
// the call ends by itself, never cut while the work is alive.
TEST_F(LibraryFence, AFaultedHelperWhoseWorkGoesOnLetsItsPassFinish) {
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    const auto one = root / "one.arc";
    ASSERT_TRUE(WriteArchiveFile(one, {{"a.txt", false, "alpha"}}));
    SetStandIn("UNARC_STANDIN_FAULT", "x:helper-access-violation");
    for (int job = 0; job < 5; ++job) {
        const Ended ended = Job(plugin, one);
        EXPECT_EQ(ended.outcome, PLUGIN_JOB_LIBRARY_FAULT) << job << ": " << ended.text;
        HANDLE file = CreateFileW(one.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << job << ": the archive is still held open";
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    EXPECT_TRUE(Unloads(plugin));
}

// 600 jobs in one process, each call leaving its timer parked and starting
// helpers: all end, and the threads they leave do not pile up.
TEST_F(LibraryFence, SixHundredJobsInOneProcessLeaveNoThreadsBehind) {
    const int before = ThreadsOfThisProcess();
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    SetStandIn("UNARC_STANDIN_THREADS", "x:3");
    int done = 0;
    for (int job = 0; job < 600; ++job) {
        const Ended ended = Job(plugin);
        if (ended.outcome != PLUGIN_JOB_DONE) {
            ADD_FAILURE() << "job " << job << ": " << ended.outcome << " " << ended.text;
            break;
        }
        ++done;
    }
    EXPECT_EQ(done, 600);
    EXPECT_TRUE(PumpUntil([] { return ThreadsOfThisProcess() <= 20; }, 5000))
        << ThreadsOfThisProcess() << " threads (" << before << " before the first job)";
    EXPECT_TRUE(Unloads(plugin));
}

// A host thread that writes through a null pointer, and handles it, five
// times; its exit code says how many it handled.
constexpr DWORD FaultsPerThread = 5;
DWORD WINAPI FaultingHostThread(void*) {
    DWORD handled = 0;
    for (DWORD k = 0; k < FaultsPerThread; ++k) {
        const bool completed = PlatformRunGuarded([](void*) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }, nullptr);
        if (!completed) ++handled;
    }
    return handled;
}

// The host's own threads raise hardware faults and handle them while jobs
// run; many of them start and end, so their IDs are reused, library
// threads' included. None is ended by the plug-in, and no job is misreported.
TEST_F(LibraryFence, HostThreadsThatFaultAndHandleItAreLeftAlone) {
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    SetStandIn("UNARC_STANDIN_THREADS", "x:4");
    std::atomic<bool> jobsOver{false};
    std::atomic<int> threadsRun{0}, threadsHandledAll{0};
    std::thread host([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while ((!jobsOver || threadsRun < 400) && threadsRun < 4000 && Clock::now() < deadline) {
            std::vector<HANDLE> wave;
            for (int i = 0; i < 8; ++i)
                wave.push_back(CreateThread(nullptr, 0, FaultingHostThread, nullptr, 0, nullptr));
            for (HANDLE thread : wave) {
                if (thread == nullptr) continue;
                DWORD code = 0;
                if (WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &code) &&
                    code == FaultsPerThread)
                    ++threadsHandledAll;
                ++threadsRun;
                CloseHandle(thread);
            }
        }
    });
    int done = 0;
    for (int job = 0; job < 40; ++job) {
        const Ended ended = Job(plugin);
        EXPECT_EQ(ended.outcome, PLUGIN_JOB_DONE) << "job " << job << ": " << ended.text;
        done += ended.outcome == PLUGIN_JOB_DONE;
    }
    jobsOver = true;
    host.join();
    EXPECT_EQ(done, 40);
    EXPECT_GE(threadsRun.load(), 400);
    EXPECT_EQ(threadsHandledAll.load(), threadsRun.load()) << "a host thread was ended, or its fault taken";
    EXPECT_TRUE(Unloads(plugin));
}

// Extract calls queued behind a held job start no thread each; the queue
// then runs them all, the newest one's outcome shown.
TEST_F(LibraryFence, QueuedJobsCostNoThread) {
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    SetStandIn("UNARC_STANDIN_HOLD", "l:total_files:1");
    plugin.SetFile(Ansi(archive).c_str());
    plugin.SetFile(Ansi(root / "held").c_str());
    std::filesystem::create_directories(root / "held");
    ExtractClosingTheBox(plugin);
    ASSERT_TRUE(WaitUntilHeld(30000));
    SetStandIn("UNARC_STANDIN_HOLD", "");
    const int held = ThreadsOfThisProcess();
    for (int i = 0; i < 200; ++i) {
        const auto destination = root / "queued" / std::to_string(i);
        std::filesystem::create_directories(destination);
        plugin.SetFile(Ansi(archive).c_str());
        plugin.SetFile(Ansi(destination).c_str());
        ExtractClosingTheBox(plugin);
    }
    const int queued = ThreadsOfThisProcess();
    EXPECT_LE(queued, held + 2) << "200 queued jobs took threads: " << held << " -> " << queued;
    EXPECT_EQ(plugin.GetData(), PLUGIN_JOB_RUNNING);
    ReleaseHold();
    ASSERT_TRUE(WaitForOutcome(plugin, 120000));
    EXPECT_EQ(plugin.GetData(), PLUGIN_JOB_DONE) << plugin.GetFile();
    EXPECT_EQ(TreeOf(root / "queued" / "199").size(), 4u) << "the last queued job ran";
    EXPECT_TRUE(Unloads(plugin));
}

// Sixteen threads read GetData and GetFile while jobs end one way and
// another: every text read is a whole one.
TEST_F(LibraryFence, OutcomeTextsReadFromManyThreadsAreWhole) {
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    const std::set<std::string> whole = {"", "running", "done: 3 entries",
                                         "failed: nothing to do: the archive is missing or not a file"};
    std::atomic<bool> over{false};
    std::atomic<long> reads{0}, torn{0};
    std::string example;
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i)
        readers.emplace_back([&] {
            while (!over) {
                plugin.GetData();
                const std::string text = plugin.GetFile();
                ++reads;
                if (!whole.contains(text) && torn++ == 0) example = text;
            }
        });
    for (int job = 0; job < 30; ++job) {
        const Ended ended = job % 2 == 0 ? Job(plugin) : Job(plugin, root / "missing.arc");
        EXPECT_NE(ended.outcome, -1) << job;
    }
    over = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_GT(reads.load(), 1000);
    EXPECT_EQ(torn.load(), 0) << "e.g. \"" << example << "\"";
    EXPECT_TRUE(Unloads(plugin));
}

// Two copies of the plug-in in one process: beside each other under two
// names (sharing one unarc.dll), or in two folders each with its own
// unarc.dll. Either unloads while the other runs a job, and the other goes on
// working.
TEST_F(LibraryFence, TwoCopiesEachWorkAndEitherUnloadsWhileTheOtherRuns) {
    const auto beside = Here() / "Plugin-second.dll";
    const auto folder = root / "second";
    std::filesystem::create_directories(folder);
    std::filesystem::remove(beside);  // left by an earlier run that failed
    std::filesystem::copy_file(Here() / "Plugin.dll", beside);
    std::filesystem::copy_file(Here() / "Plugin.dll", folder / "Plugin.dll");
    std::filesystem::copy_file(Here() / "unarc.dll", folder / "unarc.dll");
    for (const auto& second : {beside, folder / "Plugin.dll"}) {
        for (const bool firstHeld : {true, false}) {
            const std::string where = Ansi(second) + (firstHeld ? ", the first held" : ", the second held");
            const PluginEntryPoints first = LoadPlugin(Ansi(Here() / "Plugin.dll").c_str());
            const PluginEntryPoints other = LoadPlugin(Ansi(second).c_str());
            ASSERT_NE(first.module, nullptr);
            ASSERT_NE(other.module, nullptr);
            ASSERT_NE(first.module, other.module);
            EXPECT_EQ(Job(first).outcome, PLUGIN_JOB_DONE) << where;
            EXPECT_EQ(Job(other).outcome, PLUGIN_JOB_DONE) << where;

            const PluginEntryPoints& running = firstHeld ? first : other;
            const PluginEntryPoints& leaving = firstHeld ? other : first;
            SetStandIn("UNARC_STANDIN_THREADS", "x:2");
            SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
            const auto destination = root / ("held-" + std::to_string(++jobs));
            std::filesystem::create_directories(destination);
            running.SetFile(Ansi(archive).c_str());
            running.SetFile(Ansi(destination).c_str());
            ExtractClosingTheBox(running);
            ASSERT_TRUE(WaitUntilHeld(30000)) << where;
            SetStandIn("UNARC_STANDIN_HOLD", "");
            EXPECT_TRUE(Unloads(leaving)) << where;
            ReleaseHold();
            ASSERT_TRUE(WaitForOutcome(running, 30000)) << where;
            EXPECT_EQ(running.GetData(), PLUGIN_JOB_DONE) << where << ": " << running.GetFile();
            EXPECT_EQ(Job(running).outcome, PLUGIN_JOB_DONE) << where << ": and its next job too";
            EXPECT_TRUE(Unloads(running)) << where;
        }
    }
    std::filesystem::remove(beside);
}

}  // namespace
