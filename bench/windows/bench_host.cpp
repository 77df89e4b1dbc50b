/*
 * Serves the Windows benchmarks as their host: it loads Plugin.dll, makes one statement window
 * whose handler counts statements and the bytes read, prepares and starts replay jobs, and holds
 * helpers for calling FreeArc's library straight. File-scope state ties these together: the
 * observer, both counters, the box closer and the flag that it has started. CreateBenchWindow sets
 * the observer, which later statements see. ResetStatementCount clears only the statement count;
 * the bytes read keep adding up.
 */
#include "bench_host.h"

#include <algorithm>
#include <cstring>

#include "host_support/box_closer.h"
#include "host_support/statement_window.h"

namespace {

StatementObserver Observer = nullptr;
std::uint64_t Received = 0;
std::uint64_t BytesRead = 0;
host_support::BoxCloser Closer;
bool Closing = false;

// Received is incremented before the observer call, so the observer sees a count that starts at 1
// for the first statement.
void TakeStatement(WPARAM, const char* statement) {
    BytesRead += std::strlen(statement);
    ++Received;
    if (Observer != nullptr) Observer(Received, statement);
}

}  // namespace

bool LoadBenchPlugin(BenchPlugin& plugin) {
    plugin = LoadPlugin();
    return plugin.module != nullptr;
}

// PumpUntil handles messages with 50 ms waits until PluginLoaded turns false or timeoutMs passes,
// and that outcome is returned.
bool UnloadAndWait(BenchPlugin& plugin, DWORD timeoutMs) {
    FreeLibrary(plugin.module);
    plugin = BenchPlugin{};
    return host_support::PumpUntil([] { return !PluginLoaded(); }, timeoutMs, 50);
}

HWND CreateBenchWindow(StatementObserver observer) {
    Observer = observer;
    return host_support::CreateStatementWindow(TakeStatement);
}

std::uint64_t StatementsReceived() { return Received; }
std::uint64_t StatementBytesRead() { return BytesRead; }
void ResetStatementCount() { Received = 0; }

// Closing latches on the first successful start, so later calls never start a second closer; a
// failed start is tried again on the next call.
void CloseBoxesOnThisThread() {
    if (!Closing) Closing = host_support::StartClosingBoxes(Closer);
}

std::string PrepareReplay(std::uint32_t count) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string archive = std::string(temp) + "plugin-bench-replay.arc";
    HANDLE file = CreateFileA(archive.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(file, "replayed", 8, &written, nullptr);  // the replay reads nothing from it
    CloseHandle(file);
    ClearStandInSettings();
    SetStandIn("UNARC_STANDIN_REPLAY", std::to_string(count));
    return archive;
}

void StartJob(const BenchPlugin& plugin, HWND window, const std::string& archive) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    plugin.SetFile(archive.c_str());
    plugin.SetFile((std::string(temp) + "plugin-bench-out").c_str());  // nothing is written there
    plugin.Extract();
}

double Mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Values arrive by copy, so sorting leaves the caller's vector untouched; {3,1,4,2} sorts to
// {1,2,3,4}, middle 2, result (2+3)/2 = 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string ProgramFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string program = path;
    // With no backslash, find_last_of gives npos and the whole path is returned.
    return program.substr(0, program.find_last_of('\\'));
}

FreeArcExtractFunction BindUnarc(const std::string& path) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) return nullptr;
    // The module handle is not kept, so the library is never freed.
    return reinterpret_cast<FreeArcExtractFunction>(reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract")));
}

std::string LibraryPathOf(const std::string& ansiPath) {
    const int units = MultiByteToWideChar(CP_ACP, 0, ansiPath.c_str(), -1, nullptr, 0);
    // The count includes the terminator, so 1 or less means an empty or unconvertible path.
    if (units <= 1) return {};
    std::wstring given(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansiPath.c_str(), -1, given.data(), units);
    wchar_t full[4 * MAX_PATH];
    const DWORD fullLength = GetFullPathNameW(given.c_str(), 4 * MAX_PATH, full, nullptr);
    // Each step falls back to its input when the call returns 0 or a length that does not fit its
    // buffer.
    const wchar_t* absolute = fullLength != 0 && fullLength < 4 * MAX_PATH ? full : given.c_str();
    wchar_t shortForm[MAX_PATH + 1];
    const DWORD shortLength = GetShortPathNameW(absolute, shortForm, MAX_PATH + 1);
    const wchar_t* chosen = shortLength != 0 && shortLength < MAX_PATH + 1 ? shortForm : absolute;
    // Up to 3 UTF-8 bytes per UTF-16 unit: 4*MAX_PATH units need at most 12*MAX_PATH bytes.
    char utf8[12 * MAX_PATH];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, chosen, -1, utf8, sizeof utf8, nullptr, nullptr);
    return bytes > 0 ? std::string(utf8) : std::string();
}

std::int32_t __stdcall AnswerGoOn(const char*, std::int32_t, std::int32_t, const char*) { return 0; }
