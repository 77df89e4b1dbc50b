#include "standin_harness.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace {

std::mutex RecordLock;
std::vector<RecordedEvent> Events;
std::vector<DWORD> Threads;
std::vector<AnswerRule> Rules;
fs::path LatestTempFolder;

}  // namespace

fs::path ProgramFolder() {
    wchar_t name[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    return fs::path(std::wstring(name, length)).parent_path();
}

FreeArcExtractFunction StandinEntry() {
    static const FreeArcExtractFunction entry = [] {
        HMODULE library = LoadLibraryW((ProgramFolder() / L"unarc.dll").c_str());
        return library == nullptr ? nullptr
                                  : reinterpret_cast<FreeArcExtractFunction>(
                                        reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract")));
    }();
    return entry;
}

void PrintTo(const RecordedEvent& event, std::ostream* out) {
    *out << "{" << event.name << ", " << event.number << ", " << event.number2 << ", \"" << event.text
         << "\"}";
}

void StartRecording(std::vector<AnswerRule> rules) {
    std::lock_guard lock(RecordLock);
    Events.clear();
    Threads.clear();
    Rules = std::move(rules);
}

std::vector<RecordedEvent> Recorded() {
    std::lock_guard lock(RecordLock);
    return Events;
}

std::vector<RecordedEvent> RecordedWithoutTimers() {
    std::vector<RecordedEvent> events = Recorded();
    std::erase_if(events, [](const RecordedEvent& event) { return event.name == "timer"; });
    return events;
}

std::vector<DWORD> RecordedThreads() {
    std::lock_guard lock(RecordLock);
    return Threads;
}

std::int32_t __stdcall RecordingCallback(const char* name, std::int32_t number,
                                         std::int32_t number2, const char* text) {
    std::lock_guard lock(RecordLock);
    Events.push_back({name, number, number2, text});
    Threads.push_back(GetCurrentThreadId());
    const auto sameName = [&](const RecordedEvent& event) { return event.name == name; };
    const auto index = static_cast<std::uint32_t>(std::count_if(Events.begin(), Events.end(), sameName));
    for (const AnswerRule& rule : Rules) {
        if (std::string_view(rule.event) == name && rule.index == index) return rule.answer;
    }
    return 0;
}

std::int32_t RunStandin(const std::vector<std::string>& texts) {
    const char* pointers[FreeArcArgumentCount] = {};
    for (std::size_t i = 0; i < texts.size() && i < FreeArcArgumentCount; ++i) pointers[i] = texts[i].c_str();
    return StandinEntry()(RecordingCallback, pointers[0], pointers[1], pointers[2], pointers[3],
                          pointers[4], pointers[5], pointers[6], pointers[7], pointers[8], pointers[9]);
}

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TempFolder::TempFolder() {
    static int made = 0;
    path_ = fs::temp_directory_path() /
            ("standin-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made));
    fs::remove_all(path_);
    fs::create_directories(path_);
    LatestTempFolder = path_;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    LatestTempFolder.clear();
}

void EndChildProcess(UINT exitCode) {
    std::error_code ignored;
    if (!LatestTempFolder.empty()) fs::remove_all(LatestTempFolder, ignored);
    ExitProcess(exitCode);
}

KnobScope::KnobScope(const char* name, const std::string& value) : name_(name) {
    SetEnvironmentVariableA(name, value.c_str());
}

KnobScope::~KnobScope() { SetEnvironmentVariableA(name_, nullptr); }

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> TreeListing(const fs::path& folder) {
    std::vector<std::string> listing;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::u8string generic = entry.path().lexically_relative(folder).generic_u8string();
        std::string relative(generic.begin(), generic.end());
        if (entry.is_directory()) relative += '/';
        listing.push_back(relative);
    }
    std::sort(listing.begin(), listing.end());
    return listing;
}
