// The plug-in's shared state under real concurrency, on the fake seam whose
// workers are real threads: the host's thread (Exit, SetParentWindow,
// Extract) racing the worker that runs the passes. Meant above all for the
// ThreadSanitizer build (the tsan preset), which reports any unguarded
// access these races reach; the checks below hold in every build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"
#include "support/statements.h"

namespace {

constexpr std::uint32_t AFile = 0x20;    // FILE_ATTRIBUTE_ARCHIVE
constexpr std::uint32_t AFolder = 0x10;  // FILE_ATTRIBUTE_DIRECTORY

using Clock = std::chrono::steady_clock;

// A bound on every wait in this file: a plug-in that loses a wake-up fails
// the test instead of hanging it.
constexpr auto Patience = std::chrono::seconds(20);


class Races : public ::testing::Test {
protected:
    void SetUp() override { Prepare(); }
    void TearDown() override {
        EXPECT_TRUE(WaitForWorkers()) << "a worker did not end";
        ResetFakeAndPlugin();
    }
    // A fresh plug-in state with one archive and one folder that exist.
    static void Prepare() {
        ResetFakeAndPlugin();
        Fake().attributes["C:\\in\\a.arc"] = AFile;
        Fake().attributes["C:\\out"] = AFolder;
    }
    static void StartJob(const char* archive = "C:\\in\\a.arc", const char* destination = "C:\\out") {
        SetFile(archive);
        SetFile(destination);
        Extract();
    }
};

// --- Exit from another thread -------------------------------------------------

// A library that asks the callback as fast as it answers. The listing pass
// sends ListingEvents events; the extraction pass sends "filename" events
// until it has had AfterStop answers since it saw the host's Exit return (it
// goes on past the stop code on purpose, to see that the answer never comes
// back), or until the patience runs out.
struct HammeringLibrary {
    static constexpr int ListingEvents = 400;
    static constexpr int AfterStop = 200;

    std::atomic<int> answered{0};      // callback calls that have returned
    std::atomic<bool> exitDone{false};  // set by the host's thread once Exit has returned

    struct Answer {
        std::int32_t value;
        bool afterExit;  // the library had seen exitDone before it asked
    };
    std::vector<Answer> answers;  // the worker's own; read after it ends

    std::int32_t Ask(FreeArcCallback callback, const char* event, std::int32_t number, const char* text) {
        const bool afterExit = exitDone.load(std::memory_order_acquire);
        const std::int32_t value = callback(event, number, 0, text);
        answers.push_back({value, afterExit});
        answered.fetch_add(1, std::memory_order_release);
        return value;
    }

    void Install() {
        Fake().extract = [this](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
            if (arguments[0] == "l") {
                Ask(callback, "total_files", 1000, "");
                for (int i = 1; i < ListingEvents; ++i) Ask(callback, "timer", 0, "");
                return 0;
            }
            const auto deadline = Clock::now() + Patience;
            int sinceExit = 0;
            for (int file = 0; sinceExit < AfterStop && Clock::now() < deadline; ++file) {
                const bool afterExit = exitDone.load(std::memory_order_acquire);
                Ask(callback, "filename", 0, file % 2 == 0 ? "even.txt" : "dir\\odd.txt");
                if (afterExit) ++sinceExit;
            }
            return -10;
        };
    }
};

TEST_F(Races, ExitFromAnotherThreadSwitchesTheAnswerOnceAndForGood) {
    // Where the host's Exit lands, counted in answered events: early and
    // late in the listing pass, and at several points of the extraction pass.
    const int exitAfter[] = {0, 1, 150, HammeringLibrary::ListingEvents - 1,
                             HammeringLibrary::ListingEvents, HammeringLibrary::ListingEvents + 3,
                             HammeringLibrary::ListingEvents + 700, 3000};
    for (const int landing : exitAfter) {
        SCOPED_TRACE("Exit after " + std::to_string(landing) + " answers");
        Prepare();
        SetParentWindow(FakeHostWindow);
        std::atomic<long> statements{0};
        Fake().sendHook = [&statements](std::uintptr_t, std::uintptr_t, const char* statement) {
            if (statement != nullptr && statement[0] == 'A') statements.fetch_add(1, std::memory_order_relaxed);
        };
        HammeringLibrary library;
        library.Install();

        std::thread host([&] {
            const auto deadline = Clock::now() + Patience;
            while (library.answered.load(std::memory_order_acquire) < landing && Clock::now() < deadline)
                std::this_thread::yield();
            Exit();
            library.exitDone.store(true, std::memory_order_release);
            for (int again = 0; again < 50; ++again) Exit();  // more requests change nothing
        });
        StartJob();
        host.join();
        ASSERT_TRUE(WaitForWorkers());

        const auto& answers = library.answers;
        ASSERT_GE(answers.size(), static_cast<std::size_t>(landing));
        std::size_t firstStop = answers.size();
        for (std::size_t i = 0; i < answers.size(); ++i) {
            const std::int32_t value = answers[i].value;
            ASSERT_TRUE(value == CallbackCarryOn || value == CallbackStopCode) << "answer " << i << ": " << value;
            if (value == CallbackStopCode && firstStop == answers.size()) firstStop = i;
            if (i > firstStop) {
                ASSERT_EQ(value, CallbackStopCode) << "answer " << i << " went back to carry on";
            }
            if (answers[i].afterExit) {
                ASSERT_EQ(value, CallbackStopCode) << "answer " << i << " asked after Exit returned";
            }
        }
        EXPECT_GE(firstStop, static_cast<std::size_t>(landing)) << "a stop before the host asked for it";
        EXPECT_LT(firstStop, answers.size()) << "the stop never came";
        // A listing stopped on the way ends the job, although the library
        // ends it as if nothing were asked; otherwise the extraction runs.
        if (firstStop < static_cast<std::size_t>(HammeringLibrary::ListingEvents)) {
            EXPECT_EQ(Fake().passes.size(), 1u) << "the extraction pass ran after a stopped listing";
            EXPECT_EQ(statements.load(), 0) << "statements after a stopped listing";
        } else {
            EXPECT_GT(statements.load(), 0) << "the extraction pass sent nothing";
        }
    }
}

// --- SetParentWindow from another thread -------------------------------------

TEST_F(Races, StatementsLandWholeAndInOrderWhileTheWindowChanges) {
    constexpr std::uintptr_t WindowA = 0xA000;
    constexpr std::uintptr_t WindowB = 0xB000;
    constexpr int Files = 4000;
    constexpr int FilesPerSetting = 25;

    // Names of many lengths, some well past the statement buffer's first
    // size, so the buffer grows while statements are in flight.
    std::vector<std::string> names;
    for (int i = 0; i < Files; ++i) {
        const std::size_t length = (i % 97 == 0) ? 1500 + static_cast<std::size_t>(i) : 1 + static_cast<std::size_t>(i % 40);
        std::string name = std::to_string(i) + "_";
        name.resize(length, static_cast<char>('a' + i % 26));
        names.push_back(std::move(name));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < Files; ++i) {
        expected.push_back(Name(names[i]));
        expected.push_back(Progress(std::to_string(ProgressPercent(i + 1, Files))));
    }

    // Every statement, whatever window it went to (0 included), copied at
    // the moment of sending.
    struct Landed {
        std::uintptr_t window;
        std::string statement;
    };
    std::mutex landedLock;
    std::vector<Landed> landed;
    std::atomic<int> atA{0}, atB{0}, sent{0};
    Fake().sendHook = [&](std::uintptr_t window, std::uintptr_t, const char* statement) {
        std::lock_guard guard(landedLock);
        landed.push_back({window, statement != nullptr ? statement : "<null>"});
        if (window == WindowA) ++atA;
        if (window == WindowB) ++atB;
        ++sent;
    };

    // The worker keeps roughly in step with the switcher, a few files per
    // window setting, so that every setting meets statements; the switcher
    // waits on the worker only briefly, so neither can stall the other.
    std::atomic<int> settings{0};  // window settings made so far
    std::atomic<bool> jobOver{false};
    Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
        if (arguments[0] == "l") {
            callback("total_files", Files, 0, "");
            return 0;
        }
        const auto deadline = Clock::now() + Patience;
        for (int i = 0; i < Files; ++i) {
            while (settings.load() <= i / FilesPerSetting && Clock::now() < deadline) std::this_thread::yield();
            callback("filename", 0, 0, names[i].c_str());
        }
        jobOver = true;
        return 0;
    };

    SetParentWindow(WindowA);
    std::thread switcher([&] {
        // Sets the window, lets the worker on, and waits until the setting
        // has met a statement (or a moment has passed).
        auto set = [&](std::uintptr_t window, std::atomic<int>& counter) {
            const int before = counter.load();
            SetParentWindow(window);
            ++settings;
            const auto until = Clock::now() + std::chrono::milliseconds(50);
            while (counter.load() == before && !jobOver && Clock::now() < until) std::this_thread::yield();
        };
        while (!jobOver) {
            set(WindowA, atA);
            set(WindowB, atB);
            set(0, sent);
        }
    });
    StartJob();
    const bool ended = WaitForWorkers();
    jobOver = true;  // stops the switcher even if the worker did not end
    switcher.join();
    ASSERT_TRUE(ended);

    std::vector<std::string> statements;
    for (const auto& item : landed) {
        ASSERT_TRUE(item.window == WindowA || item.window == WindowB || item.window == 0)
            << "a statement went to window " << item.window;
        statements.push_back(item.statement);
    }
    // Each statement sent once, whole, in the job's order; the ones sent to
    // a window (not to none) are in order at each window as a consequence.
    ASSERT_EQ(statements.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(statements[i], expected[i]) << "statement " << i;
    EXPECT_GT(atA.load(), 0);
    EXPECT_GT(atB.load(), 0);
}

// --- Extract while jobs run ----------------------------------------------------

TEST_F(Races, JobsStartedWhileOthersRunGoOneAtATimeInTheOrderStarted) {
    constexpr int Jobs = 10;
    constexpr int FilesPerJob = 4;
    std::vector<std::string> archives, destinations;
    for (int job = 0; job < Jobs; ++job) {
        archives.push_back("C:\\in\\job" + std::to_string(job) + ".arc");
        destinations.push_back("C:\\out\\job" + std::to_string(job));
        Fake().attributes[archives.back()] = AFile;  // all set before any worker reads the table
    }

    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool firstMayFinish = false;
    Fake().extract = [&](FreeArcCallback callback, const PassArguments& arguments) -> std::int32_t {
        const int now = ++inside;
        for (int seen = mostInside.load(); now > seen && !mostInside.compare_exchange_weak(seen, now);) {
        }
        if (arguments[0] == "l") {
            callback("total_files", FilesPerJob, 0, "");
        } else {
            const std::string& archive = *arguments[4];
            for (int file = 0; file < FilesPerJob; ++file) {
                const std::string name = archive.substr(3) + "|" + std::to_string(file);
                callback("filename", 0, 0, name.c_str());
                std::this_thread::yield();  // room for another pass to slip in, were the queue broken
                if (file == 1 && archive == "C:\\in\\job0.arc") {
                    std::unique_lock guard(gateLock);
                    gateChanged.wait_for(guard, Patience, [&] { return firstMayFinish; });
                }
            }
        }
        --inside;
        return 0;
    };

    SetParentWindow(FakeHostWindow);
    std::mt19937 random(20240613u);  // fixed: the same spacing each run
    for (int job = 0; job < Jobs; ++job) {
        StartJob(archives[job].c_str(), destinations[job].c_str());
        if (job == 3) {  // jobs 1..3 queued behind a held job 0; the rest while the queue drains
            {
                std::lock_guard guard(gateLock);
                firstMayFinish = true;
            }
            gateChanged.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
    ASSERT_TRUE(WaitForWorkers());

    EXPECT_EQ(mostInside.load(), 1) << "two passes ran at once";
    std::vector<PassArguments> passes;
    {
        std::lock_guard guard(Fake().lock);
        passes = Fake().passes;
    }
    ASSERT_EQ(passes.size(), 2u * Jobs);
    std::vector<std::string> expected;
    for (int job = 0; job < Jobs; ++job) {
        EXPECT_EQ(passes[2 * job][0], "l") << "job " << job;
        EXPECT_EQ(passes[2 * job][2], archives[job]) << "job " << job;
        EXPECT_EQ(passes[2 * job + 1][0], "x") << "job " << job;
        EXPECT_EQ(passes[2 * job + 1][2], "-dp" + destinations[job]) << "job " << job;
        EXPECT_EQ(passes[2 * job + 1][4], archives[job]) << "job " << job;
        for (int file = 0; file < FilesPerJob; ++file) {
            expected.push_back(Name(archives[job].substr(3) + "|" + std::to_string(file)));
            expected.push_back(Progress(std::to_string(25 * (file + 1))));
        }
    }
    EXPECT_EQ(SentStatements(), expected) << "each job whole, counted from its own start";
    EXPECT_EQ(Fake().moduleReferences.load(), 0);
}

}  // namespace
