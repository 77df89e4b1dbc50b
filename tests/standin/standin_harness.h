// What the tests of unarc.dll's stand-in share: the library loaded from the
// test program's folder, a callback that records events and answers from a
// table, scratch folders and environment knobs set for one scope.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "archive_format.h"
#include "extraction/unarc.h"

namespace fs = std::filesystem;

fs::path ProgramFolder();

// FreeArcExtract of the unarc.dll beside the test program. Loaded once and
// never unloaded: the library keeps a thread of its own running in it.
FreeArcExtractFunction StandinEntry();

struct RecordedEvent {
    std::string name;
    std::int32_t number;
    std::int32_t number2;
    std::string text;
    bool operator==(const RecordedEvent&) const = default;
};
void PrintTo(const RecordedEvent& event, std::ostream* out);

// The index-th (from 1) event of that name is answered with answer; every
// other event with 0.
struct AnswerRule {
    const char* event;
    std::uint32_t index;
    std::int32_t answer;
};

// Forgets what was recorded and sets the answers for what comes.
void StartRecording(std::vector<AnswerRule> rules = {});
std::vector<RecordedEvent> Recorded();
std::vector<RecordedEvent> RecordedWithoutTimers();
std::vector<DWORD> RecordedThreads();  // the thread each event came on

std::int32_t __stdcall RecordingCallback(const char* name, std::int32_t number,
                                         std::int32_t number2, const char* text);

// Calls FreeArcExtract with the recording callback and these texts (null
// after them). Does not reset the recording.
std::int32_t RunStandin(const std::vector<std::string>& texts);

std::string Utf8(const fs::path& path);

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Ends a death test's child process with this exit code, removing the
// scratch folder its test made (no destructor runs in it).
[[noreturn]] void EndChildProcess(UINT exitCode);

// An environment variable set for the scope; unset afterwards.
class KnobScope {
public:
    KnobScope(const char* name, const std::string& value);
    ~KnobScope();
    KnobScope(const KnobScope&) = delete;
    KnobScope& operator=(const KnobScope&) = delete;

private:
    const char* name_;
};

std::string ReadBytes(const fs::path& file);
void WriteBytes(const fs::path& file, const std::string& bytes);

// Everything below folder as sorted relative UTF-8 paths with "/" between
// the parts, folders ending in "/".
std::vector<std::string> TreeListing(const fs::path& folder);

// A scratch folder per test, with an archive and a destination in it.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(StandinEntry(), nullptr) << "unarc.dll not found beside the test"; }

    fs::path MakeArchive(const std::vector<ArchiveItem>& items) {
        const fs::path file = temp_.Path() / L"test.sa";
        EXPECT_TRUE(WriteArchiveFile(file, items));
        return file;
    }
    fs::path Destination() const { return temp_.Path() / L"out"; }

    std::int32_t List(const fs::path& archive) { return RunStandin({"l", "--", Utf8(archive)}); }
    std::int32_t Extract(const fs::path& archive, bool overwrite = true) {
        std::vector<std::string> texts = {"x", "-dp" + Utf8(Destination()), "--", Utf8(archive)};
        if (overwrite) texts.insert(texts.begin() + 1, "-o+");
        return RunStandin(texts);
    }

    TempFolder temp_;
};
