// The fence around the extraction library, as a host author meets it: a
// host whose own threads fault and handle their faults while jobs run, a
// library that starts many helpers, faults in one, or waits for ever on a
// dead one, one that spins, leaks, damages its heap or ends its own work
// thread, hundreds of jobs in one process, two copies of the plug-in, and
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_format.h"
#include "platform/seam.h"
#include "plugin_host_fixture.h"
#include "process_figures.h"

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

    // Starts one job of this plug-in into a fresh folder (destination).
    void Start(const PluginEntryPoints& plugin, const std::filesystem::path& from) {
        destination = root / "out" / std::to_string(++jobs);
        std::filesystem::create_directories(destination);
        plugin.SetFile(Ansi(from).c_str());
        plugin.SetFile(Ansi(destination).c_str());
        ExtractClosingTheBox(plugin);
    }
    // Its end, waited for (30 s at most).
    static Ended End(const PluginEntryPoints& plugin) {
        Ended ended;
        if (WaitForOutcome(plugin, 30000)) {
            ended.outcome = plugin.GetData();
            ended.text = plugin.GetFile();
        }
        return ended;
    }
    Ended Job(const PluginEntryPoints& plugin, const std::filesystem::path& from) {
        Start(plugin, from);
        return End(plugin);
    }
    Ended Job(const PluginEntryPoints& plugin) { return Job(plugin, archive); }

    std::filesystem::path root, archive;
    std::filesystem::path destination;  // the latest job's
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

// The library's work thread ends itself halfway through its only entry: the
// entry was announced, but its file was never finished, and the job says so
// rather than done.
TEST_F(LibraryFence, AWorkThreadThatEndsItselfMidFileIsNoFinishedJob) {
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    const auto one = root / "one.arc";
    ASSERT_TRUE(WriteArchiveFile(one, {{"a.txt", false, std::string(100000, 'a')}}));
    SetStandIn("UNARC_STANDIN_FAULT", "x:end-thread");
    const Ended ended = Job(plugin, one);
    EXPECT_EQ(ended.outcome, PLUGIN_JOB_LIBRARY_ERROR) << ended.text;
    EXPECT_EQ(ended.text, "failed: the extraction library ended its work before every entry was extracted");
    SetStandIn("UNARC_STANDIN_FAULT", "");
    EXPECT_EQ(Job(plugin, one).outcome, PLUGIN_JOB_DONE);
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

// --- a library that spins, leaks, damages its heap, ends its own thread ----------

// What a job could leave behind in the process.
struct Held {
    std::uint32_t threads;
    std::uint32_t handles;
    std::uint32_t freeTlsIndexes;
    std::int64_t privateBytes;  // outside what threads and heaps hold
};

// Taken while no job runs (the free thread-local indexes are counted by
// taking them all).
Held Holding() {
    const ProcessFigures figures = SampleProcess();
    return {figures.threads, figures.handles, FreeTlsIndexes(), PrivateElsewhere(figures)};
}

// What a job may leave of private memory: Wine's own bookkeeping moves a
// little; a leak the fence missed is megabytes a job.
constexpr std::int64_t PrivateBytesTolerance = 4 << 20;

// "" when the process holds what it held before: no thread, handle or
// thread-local index more (threads on their way out given five seconds),
// and private memory within the tolerance; else what it holds more.
std::string LeftSince(const Held& before) {
    PumpUntil([&] {
        const ProcessFigures now = SampleProcess();
        return now.threads <= before.threads && now.handles <= before.handles;
    }, 5000);
    const Held now = Holding();
    std::string left;
    auto more = [&](const char* what, std::int64_t was, std::int64_t is) {
        left += std::string(left.empty() ? "" : ", ") + what + " " + std::to_string(was) + " -> " + std::to_string(is);
    };
    if (now.threads != before.threads) more("threads", before.threads, now.threads);
    if (now.handles != before.handles) more("handles", before.handles, now.handles);
    if (now.freeTlsIndexes != before.freeTlsIndexes)
        more("free thread-local indexes", before.freeTlsIndexes, now.freeTlsIndexes);
    if (now.privateBytes - before.privateBytes > PrivateBytesTolerance)
        more("private KiB outside threads and heaps", before.privateBytes / 1024, now.privateBytes / 1024);
    return left;
}

// The host's own work on a thread of its own: its heaps (malloc, the process
// heap, every heap validated) and its own exceptions, software and hardware,
// each caught by its own guard. Its exit code: how many things went wrong.
DWORD WINAPI UseHeapsAndRaise(void*) {
    DWORD wrong = 0;
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(std::malloc(16 + (i * 37) % 4000));
    for (void* block : blocks) wrong += block == nullptr;
    for (void* block : blocks) std::free(block);
    for (SIZE_T size = 24; size < 24 + 500; ++size) {
        void* block = HeapAlloc(GetProcessHeap(), 0, size);
        wrong += block == nullptr;
        if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
    }
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) wrong += HeapValidate(heaps[i], 0, nullptr) == FALSE;
    for (int i = 0; i < 20; ++i) {
        // A continuable software exception, and a write through a null pointer.
        wrong += PlatformRunGuarded([](void*) { RaiseException(0xE0484F53, 0, 0, nullptr); }, nullptr);
        wrong += PlatformRunGuarded([](void*) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }, nullptr);
    }
    return wrong;
}

// "" when `threads` host threads did all that within ten seconds; else what
// went wrong (a heap whose lock a dead thread holds would keep them for
// ever: they are then left where they are).
std::string HostWorks(int threads = 1) {
    std::vector<HANDLE> started;
    for (int i = 0; i < threads; ++i)
        if (HANDLE thread = CreateThread(nullptr, 0, UseHeapsAndRaise, nullptr, 0, nullptr)) started.push_back(thread);
    std::string problem;
    if (started.size() != static_cast<std::size_t>(threads)) problem = "a host thread could not be started";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (HANDLE thread : started) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        DWORD wrong = 0;
        if (WaitForSingleObject(thread, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0)
            problem = "the host's heap and exception work did not end within 10 s";
        else if (GetExitCodeThread(thread, &wrong) && wrong != 0 && problem.empty())
            problem = std::to_string(wrong) + " of the host's heap calls or exceptions went wrong";
        CloseHandle(thread);
    }
    return problem;
}

bool HeldOpen(const std::filesystem::path& file) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    CloseHandle(handle);
    return false;
}

// Each fault of a library that misbehaves in the ways the fence is built
// for: its job ends as the fault allows, the host's heaps and exceptions
// work, nothing of the job stays in the process (its threads, handles,
// thread-local indexes, memory, the files it opened), and the next job runs.
// A job that spins ends only when Exit is called: the fence ends it some two
// seconds later.
TEST_F(LibraryFence, ALibraryThatSpinsLeaksOrDamagesItsHeapLeavesNothingAndTheNextJobRuns) {
    struct Ending {
        std::int32_t outcome;
        const char* textStart;
    };
    struct Case {
        const char* fault;
        std::vector<Ending> endings;
        bool spins = false;               // ended by Exit, timed from it
        bool hostRaisesWhileHeld = false;  // the host's threads work while the pass is held
    };
    const Ending done{PLUGIN_JOB_DONE, "done: 3 entries"};
    const Ending stopped{PLUGIN_JOB_STOPPED, "stopped: Exit was called"};
    const Ending faulted{PLUGIN_JOB_LIBRARY_FAULT, "failed: the extraction library faulted; the fault was contained"};
    const Ending failed{PLUGIN_JOB_LIBRARY_ERROR, "failed: "};
    const Case cases[] = {
        {"x:work-spin", {stopped}, true},
        {"x:caller-spin", {stopped}, true},
        {"x:leak", {done}},
        {"l:leak", {done}},
        // The fence's heap stands its damage; the library may still trip
        // over what it damaged of its own data.
        {"x:heap-damage", {done, failed, faulted}},
        {"x:heap-fault", {faulted}},
        {"x:end-thread",
         {{PLUGIN_JOB_LIBRARY_ERROR, "failed: the extraction library ended its work before every entry was extracted"}}},
        // A lost listing: what it counted stands, and the extraction runs.
        {"l:end-thread", {done}},
        // Its handler sees its own two exceptions only; one more, and the
        // library fails its pass saying so.
        {"x:vectored-handler", {done}, false, true},
    };
    HostWindowRecord record;
    HWND window = CreateHostWindow(record);
    PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    // Everything a first job or a first exception makes, made; and the
    // handle the system keeps from the first named object on (the hold's
    // events are named).
    ASSERT_EQ(Job(plugin).outcome, PLUGIN_JOB_DONE);
    ASSERT_EQ(HostWorks(), "");
    CloseHandle(StandInEvent("UnarcStandinHeld"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Held before = Holding();
        record.statements.clear();
        SetStandIn("UNARC_STANDIN_FAULT", c.fault);
        if (c.hostRaisesWhileHeld) SetStandIn("UNARC_STANDIN_HOLD", "x:filename:2");
        Start(plugin, archive);
        if (c.spins) {
            // Spinning after its first "filename": a job of three entries is
            // over in a few milliseconds otherwise.
            EXPECT_TRUE(PumpUntil([&] { return !record.statements.empty(); }, 30000));
            PumpUntil([] { return false; }, 500);
            EXPECT_EQ(plugin.GetData(), PLUGIN_JOB_RUNNING) << "the job ended by itself";
            const auto exitAt = Clock::now();
            plugin.Exit();
            const bool ended = WaitForOutcome(plugin, 30000);
            const double seconds = std::chrono::duration<double>(Clock::now() - exitAt).count();
            std::printf("%s: %.2f s from Exit to the job's end\n", c.fault, seconds);
            EXPECT_TRUE(ended);
            EXPECT_LT(seconds, 10.0) << "Exit's bound: two seconds' grace, then the fence ends the call";
        } else if (c.hostRaisesWhileHeld) {
            const HoldReleaser release;
            EXPECT_TRUE(WaitUntilHeld(30000));
            SetStandIn("UNARC_STANDIN_HOLD", "");
            EXPECT_EQ(HostWorks(4), "") << "while the library's handler was registered";
        }
        const Ended ended = End(plugin);
        SetStandIn("UNARC_STANDIN_FAULT", "");
        bool allowed = false;
        for (const Ending& ending : c.endings)
            allowed = allowed || (ended.outcome == ending.outcome && ended.text.starts_with(ending.textStart));
        EXPECT_TRUE(allowed) << ended.outcome << " " << ended.text;
        if (ended.outcome == PLUGIN_JOB_DONE) {
            EXPECT_EQ(TreeOf(destination).size(), 4u);
        }

        EXPECT_EQ(HostWorks(), "");
        EXPECT_EQ(LeftSince(before), "") << "left in the process by the job";
        EXPECT_FALSE(HeldOpen(archive)) << "the archive is still open";
        for (const auto& [path, contents] : TreeOf(destination)) {
            if (contents != "<folder>") {
                EXPECT_FALSE(HeldOpen(destination / path)) << path << " is still open";
            }
        }

        if (c.spins) {
            // Exit's stop holds for this copy's later jobs: the next one runs in a fresh copy.
            EXPECT_TRUE(Unloads(plugin));
            plugin = LoadPlugin();
            ASSERT_NE(plugin.module, nullptr);
            plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
        }
        const Ended next = Job(plugin);
        EXPECT_EQ(next.outcome, PLUGIN_JOB_DONE) << "the next job: " << next.text;
        EXPECT_EQ(TreeOf(destination).size(), 4u) << "the next job";
    }
    EXPECT_EQ(GetModuleHandleA("unarc.dll"), nullptr) << "the system never loaded the library";
    EXPECT_TRUE(Unloads(plugin));
    DestroyWindow(window);
}

// Hundreds of jobs whose library leaks in either pass what a leaky library
// leaves (events, a semaphore, a thread's handle, a descriptor, 8 MiB of
// heap, 4 MiB from VirtualAlloc, a thread-local index): every job is done,
// and the process holds no more at the end than before the first.
TEST_F(LibraryFence, HundredsOfLeakyJobsLeaveTheProcessFlat) {
    constexpr int Jobs = 200;
    const PluginEntryPoints plugin = LoadPlugin();
    ASSERT_NE(plugin.module, nullptr);
    ASSERT_EQ(Job(plugin).outcome, PLUGIN_JOB_DONE);
    const Held before = Holding();
    int done = 0;
    for (int job = 0; job < Jobs; ++job) {
        SetStandIn("UNARC_STANDIN_FAULT", job % 2 == 0 ? "x:leak" : "l:leak");
        const Ended ended = Job(plugin);
        if (ended.outcome != PLUGIN_JOB_DONE || TreeOf(destination).size() != 4u) {
            ADD_FAILURE() << "job " << job << ": " << ended.outcome << " " << ended.text << ", "
                          << TreeOf(destination).size() << " entries in its destination";
            break;
        }
        ++done;
    }
    SetStandIn("UNARC_STANDIN_FAULT", "");
    EXPECT_EQ(done, Jobs);
    const std::string left = LeftSince(before);
    const Held after = Holding();
    std::printf("%d leaky jobs: threads %u -> %u, handles %u -> %u, free thread-local indexes %u -> %u, "
                "private bytes outside threads and heaps %+.1f MiB\n",
                done, before.threads, after.threads, before.handles, after.handles, before.freeTlsIndexes,
                after.freeTlsIndexes, (after.privateBytes - before.privateBytes) / 1048576.0);
    EXPECT_EQ(left, "");
    EXPECT_TRUE(Unloads(plugin));
}

}  // namespace
