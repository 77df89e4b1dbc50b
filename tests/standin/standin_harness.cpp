/*
 * Loads unarc.dll from the test program's folder once and runs each FreeArcExtract call on a
 * DetachedCall thread of its own, bounded by a timeout. Every callback event goes through Record
 * into a CallRecord, the shared one or the call's own, under that record's mutex; it is answered
 * from the AnswerRule table and then the probe. StartRecording must come before a call, since
 * RunStandin never clears what was recorded. FirstWatched keeps, for each call thread, how many
 * threads had been watched when the call began, so ThreadsCreatedBy sees only later ones. File
 * helpers go through Win32 alone, and TempFolder and KnobScope undo their work when their scope
 * ends.
 */
#include "standin_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>

#include "thread_watch.h"

namespace {

// The record that DetachedCall keeps static and never destroys, shared by calls started with
// Recording::Shared.
CallRecord& SharedRecord() { return DetachedCall::SharedCallRecord(); }

// The harness's call running on this thread.
thread_local DetachedCall* ThreadCall = nullptr;

// Atomic because RunStandin writes it and LastCallThread reads it, possibly from another thread.
std::atomic<DWORD> LatestCallThread{0};

// Path of the newest TempFolder, emptied by its destructor; only one folder is tracked at a time.
fs::path LatestTempFolder;

}  // namespace

fs::path ProgramFolder() {
    wchar_t name[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    return fs::path(std::wstring(name, length)).parent_path();
}

// The static is set once; a missing library leaves a null function for every later call, which
// SetUp asserts against. Threads are watched before the entry is looked up, so the ones the first
// call creates are already noted.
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

// Lets gtest print events as {name, number, number2, "text"} when an EXPECT_EQ on them fails.
void PrintTo(const RecordedEvent& event, std::ostream* out) {
    *out << "{" << event.name << ", " << event.number << ", " << event.number2 << ", \"" << event.text
         << "\"}";
}

// Events and threads are cleared together under the lock, so threads[i] stays the thread of
// events[i].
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

namespace {

// The index counts this event too, from 1, and the last rule that matches wins. With a rule
// {"filename", 2, 5}, the first filename event is answered 0 and the second 5. The probe is copied
// under the lock but run after it is released, so a probe that blocks or calls Recorded() cannot
// deadlock on record.lock.
std::int32_t Record(CallRecord& record, const RecordedEvent& event) {
    EventProbe probe;
    std::int32_t answer = 0;
    {
        std::lock_guard lock(record.lock);
        record.events.push_back(event);
        record.threads.push_back(GetCurrentThreadId());
        const auto index = static_cast<std::uint32_t>(CountNamed(record.events, event.name));
        for (const AnswerRule& rule : record.rules) {
            if (event.name == rule.event && rule.index == index) answer = rule.answer;
        }
        probe = record.probe;
    }
    return probe ? probe(event, answer) : answer;
}

}  // namespace

// On a harness thread the event is served only while the call is not abandoned; if it is, serve
// never runs and the answer stays 0.
std::int32_t __stdcall RecordingCallback(const char* name, std::int32_t number,
                                         std::int32_t number2, const char* text) {
    const RecordedEvent event{name, number, number2, text};
    DetachedCall* call = DetachedCall::OnThisThread();
    if (call == nullptr) return Record(SharedRecord(), event);  // a call the harness did not start
    std::int32_t answer = 0;
    call->ServeUnlessAbandoned([&](CallRecord& record) { answer = Record(record, event); });
    return answer;
}

// Each string becomes a present optional; Start pads the rest with nulls.
CallTexts WithNullsAfter(const std::vector<std::string>& texts) { return CallTexts(texts.begin(), texts.end()); }

std::int32_t RunStandin(const std::vector<std::string>& texts, DWORD boundMs) {
    return RunStandin(WithNullsAfter(texts), StandinEntry(), boundMs);
}

// The call's thread is noted even if the call times out; Result is read only after the thread has
// ended.
std::int32_t RunStandin(const CallTexts& texts, FreeArcExtractFunction entry, DWORD boundMs) {
    DetachedCall& call = DetachedCall::Start(texts, DetachedCall::Recording::Shared, entry);
    LatestCallThread = call.Thread();
    return call.WaitForReturn(boundMs) ? call.Result() : NoResult;
}

DWORD LastCallThread() { return LatestCallThread; }

CallRecord& DetachedCall::SharedCallRecord() {
    // Never destroyed: calls that never return keep calling back while the
    // test program ends.
    static auto* record = new CallRecord;
    return *record;
}

DetachedCall* DetachedCall::OnThisThread() { return ThreadCall; }

// Recording::Apart: the events stay in the call's own record, not the shared one.
DetachedCall& DetachedCall::Start(std::vector<std::string> texts, std::vector<AnswerRule> rules) {
    DetachedCall& call = Start(WithNullsAfter(texts), Recording::Apart, StandinEntry(), std::move(rules));
    return call;
}

namespace {
// Thread IDs come back once a thread has ended: a call's threads are those
// its thread created after the call began, not earlier ones of a thread
// that had the same ID. For each call thread, how many threads the watch
// had noted when the call began.
std::mutex FirstWatchedLock;
std::map<DWORD, std::size_t> FirstWatched;
}  // namespace

DetachedCall& DetachedCall::Start(CallTexts texts, Recording recording, FreeArcExtractFunction entry,
                                  std::vector<AnswerRule> rules) {
    // Counted before the thread exists, so everything the call creates comes after this index.
    const std::size_t watchedBefore = WatchedThreads().size();
    // Never freed (see the class): leaked on purpose.
    auto* call = new DetachedCall;
    call->texts_ = std::move(texts);
    // Shorter lists are padded with nullopt, which Run passes as null; longer lists are cut to
    // FreeArcArgumentCount.
    call->texts_.resize(FreeArcArgumentCount);
    call->recording_ = recording;
    call->entry_ = entry;
    call->record_.rules = std::move(rules);
    // Started suspended, so that the call's first thread is noted only
    // once the count it follows is kept.
    call->handle_ = CreateThread(nullptr, 0, Run, call, CREATE_SUSPENDED, &call->thread_);
    // A failed EXPECT does not return; the object comes back with a null handle, and WaitForReturn
    // then gives false.
    EXPECT_NE(call->handle_, nullptr) << "cannot start a thread for " << call->Describe() << ": error "
                                      << GetLastError();
    if (call->handle_ != nullptr) {
        {
            std::lock_guard guard(FirstWatchedLock);
            FirstWatched[call->thread_] = watchedBefore;
        }
        ResumeThread(call->handle_);
    }
    return *call;
}

// The pointers point into texts_, which is never freed, so the library may keep them. returned_ is
// set only after result_, so Returned() being true means Result() is final.
DWORD WINAPI DetachedCall::Run(void* self) {
    auto& call = *static_cast<DetachedCall*>(self);
    ThreadCall = &call;
    const char* texts[FreeArcArgumentCount] = {};
    for (std::size_t i = 0; i < FreeArcArgumentCount; ++i) {
        if (call.texts_[i]) texts[i] = call.texts_[i]->c_str();
    }
    call.result_ = call.entry_(RecordingCallback, texts[0], texts[1], texts[2], texts[3], texts[4], texts[5],
                               texts[6], texts[7], texts[8], texts[9]);
    call.returned_ = true;
    return 0;
}

std::vector<RecordedEvent> DetachedCall::Events() {
    std::lock_guard lock(record_.lock);
    return record_.events;
}

std::vector<DWORD> DetachedCall::EventThreads() {
    std::lock_guard lock(record_.lock);
    return record_.threads;
}

// Counts only the call's own record, which fills only under Recording::Apart.
bool DetachedCall::WaitForEvents(std::size_t count, DWORD timeoutMs) {
    return WaitUntil([&] { return Events().size() >= count; }, timeoutMs);
}

// On success the handle is closed and cleared, so a second wait returns false without a message.
bool DetachedCall::WaitForReturn(DWORD timeoutMs) {
    if (handle_ == nullptr) return false;  // never started; said so then
    if (WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0) {
        CloseHandle(handle_);
        handle_ = nullptr;
        return true;
    }
    // Returned() being true means the function returned but its thread has not yet ended.
    ADD_FAILURE() << Describe() << " did not return within " << timeoutMs << " ms; "
                  << (Returned() ? "its thread did not end" : "left running, abandoned");
    Abandon();
    return false;
}

void DetachedCall::Abandon() {
    // A callback of the call's that is stuck in a test's probe (which
    // refers to the test's locals) cannot be left behind safely: the test
    // program stops instead, saying why.
    if (!serving_.try_lock_for(std::chrono::milliseconds(CallBoundMs))) {
        std::fprintf(stderr, "%s is stuck inside the test's callback; the test program cannot go on\n",
                     Describe().c_str());
        // Flushed before ExitProcess, which runs no destructors and would lose buffered output.
        std::fflush(stderr);
        std::fflush(stdout);
        ExitProcess(3);
    }
    abandoned_ = true;
    serving_.unlock();
}

// Trailing nulls are dropped and inner ones printed as null: {"l", "--", "a.sa", null, ...} gives
// FreeArcExtract("l", "--", "a.sa").
std::string DetachedCall::Describe() const {
    std::string text = "FreeArcExtract(";
    std::size_t used = texts_.size();
    while (used > 0 && !texts_[used - 1]) --used;
    for (std::size_t i = 0; i < used; ++i) {
        if (i > 0) text += ", ";
        text += texts_[i] ? "\"" + *texts_[i] + "\"" : std::string("null");
    }
    return text + ")";
}

// An unknown creator starts from index 0 and scans every watched thread. It polls until at least
// two are found, so the result may hold more than two, or fewer after the timeout.
std::vector<WatchedThread> ThreadsCreatedBy(DWORD creator, DWORD timeoutMs) {
    std::size_t first = 0;
    {
        std::lock_guard guard(FirstWatchedLock);
        if (const auto found = FirstWatched.find(creator); found != FirstWatched.end()) first = found->second;
    }
    std::vector<WatchedThread> mine;
    WaitUntil([&] {
        mine.clear();
        const std::vector<WatchedThread> watched = WatchedThreads();
        for (std::size_t i = first; i < watched.size(); ++i) {
            if (watched[i].creator == creator) mine.push_back(watched[i]);
        }
        return mine.size() >= 2;
    }, timeoutMs);
    return mine;
}

// For process 1234 and prefix "UnarcStandinHeld" the name is "UnarcStandinHeld.1234"; the event is
// manual-reset and starts unset, and CreateEventA opens it if it already exists.
HANDLE HoldEvent(const char* prefix) {
    const std::string name = std::string(prefix) + "." + std::to_string(GetCurrentProcessId());
    return CreateEventA(nullptr, TRUE, FALSE, name.c_str());
}

// done() is checked once more at the deadline, so a condition met during the last 5 ms sleep still
// counts; a timeout of 0 checks it twice.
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

// The counter keeps folders of one process apart; RemoveTree first clears a leftover from an
// earlier process that had the same ID.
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

// The folder is removed first because ExitProcess runs no destructor, so TempFolder's never would.
void EndChildProcess(UINT exitCode) {
    RemoveScratchFolderNow();
    ExitProcess(exitCode);
}

KnobScope::KnobScope(const char* name, const std::string& value) : name_(name) {
    char small[1024];
    // A length of 0 (unset) leaves before_ empty, so the destructor unsets the variable; a length
    // of 1024 or more is a value too long for the buffer.
    const DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
    if (length > 0 && length < sizeof small) before_ = std::string(small, length);
    EXPECT_LT(length, sizeof small) << name << " is too long to be restored";
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

KnobScope::~KnobScope() { SetEnvironmentVariableA(name_, before_ ? before_->c_str() : nullptr); }

std::string ReadBytes(const fs::path& file) {
    // Write sharing lets a file still open elsewhere for writing be read; a file that cannot be
    // opened reads as empty, just like an empty file.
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
    // CREATE_ALWAYS truncates an existing file; a folder at that path cannot be opened, and the
    // ASSERT then leaves this function early.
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
    // A missing path, or one that is not a folder, visits nothing.
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") visit(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// A folder "b" holding "c.txt" gives "b/" and then "b/c.txt"; the recursion goes through Below so
// that odd names stay under the folder.
void ListInto(const fs::path& folder, const std::string& prefix, std::vector<std::string>& listing) {
    ForEachIn(folder, [&](const std::wstring& name, bool isFolder) {
        const std::string relative = prefix + Utf8(fs::path(name)) + (isFolder ? "/" : "");
        listing.push_back(relative);
        if (isFolder) ListInto(Below(folder, name), relative, listing);
    });
}

}  // namespace

// A missing path does nothing; a folder is emptied depth-first before it is removed. The results
// of the deletes are not checked.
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
    // Sorted so that the listing does not depend on the order FindNextFileW returns; a missing
    // folder lists as empty.
    std::sort(listing.begin(), listing.end());
    return listing;
}
