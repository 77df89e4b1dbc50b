#include "standin_harness.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "thread_watch.h"

namespace {

// Never destroyed: calls that never return keep calling back while the
// test program ends.
CallRecord& SharedRecord() {
    static auto* record = new CallRecord;
    return *record;
}

// The record of calls made on this thread when they are recorded apart.
thread_local CallRecord* ThreadRecord = nullptr;

CallRecord& CurrentRecord() { return ThreadRecord != nullptr ? *ThreadRecord : SharedRecord(); }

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
        if (library == nullptr) return FreeArcExtractFunction{};
        WatchThreadsOf(library);
        return reinterpret_cast<FreeArcExtractFunction>(
            reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract")));
    }();
    return entry;
}

void PrintTo(const RecordedEvent& event, std::ostream* out) {
    *out << "{" << event.name << ", " << event.number << ", " << event.number2 << ", \"" << event.text
         << "\"}";
}

void StartRecording(std::vector<AnswerRule> rules, EventProbe probe) {
    CallRecord& record = SharedRecord();
    std::lock_guard lock(record.lock);
    record.events.clear();
    record.threads.clear();
    record.rules = std::move(rules);
    record.probe = std::move(probe);
}

std::vector<RecordedEvent> Recorded() {
    CallRecord& record = SharedRecord();
    std::lock_guard lock(record.lock);
    return record.events;
}

std::vector<RecordedEvent> RecordedWithoutTimers() {
    std::vector<RecordedEvent> events = Recorded();
    std::erase_if(events, [](const RecordedEvent& event) { return event.name == "timer"; });
    return events;
}

std::vector<DWORD> RecordedThreads() {
    CallRecord& record = SharedRecord();
    std::lock_guard lock(record.lock);
    return record.threads;
}

std::size_t CountNamed(const std::vector<RecordedEvent>& events, const std::string& name) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const RecordedEvent& event) { return event.name == name; }));
}

std::int32_t __stdcall RecordingCallback(const char* name, std::int32_t number,
                                         std::int32_t number2, const char* text) {
    CallRecord& record = CurrentRecord();
    const RecordedEvent event{name, number, number2, text};
    EventProbe probe;
    std::int32_t answer = 0;
    {
        std::lock_guard lock(record.lock);
        record.events.push_back(event);
        record.threads.push_back(GetCurrentThreadId());
        const auto index = static_cast<std::uint32_t>(CountNamed(record.events, name));
        for (const AnswerRule& rule : record.rules) {
            if (std::string_view(rule.event) == name && rule.index == index) answer = rule.answer;
        }
        probe = record.probe;
    }
    return probe ? probe(event, answer) : answer;
}

std::int32_t RunStandin(const std::vector<std::string>& texts) {
    const char* pointers[FreeArcArgumentCount] = {};
    for (std::size_t i = 0; i < texts.size() && i < FreeArcArgumentCount; ++i) pointers[i] = texts[i].c_str();
    return StandinEntry()(RecordingCallback, pointers[0], pointers[1], pointers[2], pointers[3],
                          pointers[4], pointers[5], pointers[6], pointers[7], pointers[8], pointers[9]);
}

DetachedCall& DetachedCall::Start(std::vector<std::string> texts, std::vector<AnswerRule> rules) {
    auto* call = new DetachedCall;
    call->texts_ = std::move(texts);
    call->record_.rules = std::move(rules);
    HANDLE thread = CreateThread(nullptr, 0, Run, call, 0, &call->thread_);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) CloseHandle(thread);
    return *call;
}

DWORD WINAPI DetachedCall::Run(void* self) {
    auto& call = *static_cast<DetachedCall*>(self);
    ThreadRecord = &call.record_;
    call.result_ = RunStandin(call.texts_);
    call.returned_ = true;
    return 0;
}

std::vector<RecordedEvent> DetachedCall::Events() {
    std::lock_guard lock(record_.lock);
    return record_.events;
}

bool DetachedCall::WaitForEvents(std::size_t count, DWORD timeoutMs) {
    return WaitUntil([&] { return Events().size() >= count; }, timeoutMs);
}

HANDLE HoldEvent(const char* prefix) {
    const std::string name = std::string(prefix) + "." + std::to_string(GetCurrentProcessId());
    return CreateEventA(nullptr, TRUE, FALSE, name.c_str());
}

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    while (!done()) {
        if (GetTickCount64() >= end) return done();
        Sleep(5);
    }
    return true;
}

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TempFolder::TempFolder() {
    static int made = 0;
    path_ = fs::temp_directory_path() /
            ("standin-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made));
    RemoveTree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
    LatestTempFolder = path_;
}

TempFolder::~TempFolder() {
    RemoveTree(path_);
    LatestTempFolder.clear();
}

void RemoveScratchFolderNow() {
    if (!LatestTempFolder.empty()) RemoveTree(LatestTempFolder);
}

void EndChildProcess(UINT exitCode) {
    RemoveScratchFolderNow();
    ExitProcess(exitCode);
}

KnobScope::KnobScope(const char* name, const std::string& value) : name_(name) {
    SetEnvironmentVariableA(name, value.c_str());
}

KnobScope::~KnobScope() { SetEnvironmentVariableA(name_, nullptr); }

std::string ReadBytes(const fs::path& file) {
    HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got != 0) bytes.append(buffer, got);
    CloseHandle(in);
    return bytes;
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << "cannot write " << Utf8(file);
    DWORD wrote = 0;
    EXPECT_TRUE(WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
    CloseHandle(out);
}

namespace {

// The name below the folder. Not folder / name: a name such as "C:x" would
// replace the folder instead.
fs::path Below(const fs::path& folder, const std::wstring& name) { return folder.native() + L"\\" + name; }

// Calls visit(name, isFolder) for each entry of the folder but "." and "..".
template <typename Visit>
void ForEachIn(const fs::path& folder, Visit visit) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") visit(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void ListInto(const fs::path& folder, const std::string& prefix, std::vector<std::string>& listing) {
    ForEachIn(folder, [&](const std::wstring& name, bool isFolder) {
        const std::string relative = prefix + Utf8(fs::path(name)) + (isFolder ? "/" : "");
        listing.push_back(relative);
        if (isFolder) ListInto(Below(folder, name), relative, listing);
    });
}

}  // namespace

void RemoveTree(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    ForEachIn(path, [&](const std::wstring& name, bool) { RemoveTree(Below(path, name)); });
    RemoveDirectoryW(path.c_str());
}

std::vector<std::string> TreeListing(const fs::path& folder) {
    std::vector<std::string> listing;
    ListInto(folder, "", listing);
    std::sort(listing.begin(), listing.end());
    return listing;
}
