#include "bench_host.h"

#include <cstring>

#include "host_support/box_closer.h"
#include "host_support/statement_window.h"

namespace {

StatementObserver Observer = nullptr;
std::uint64_t Received = 0;
std::uint64_t BytesRead = 0;
host_support::BoxCloser Closer;
bool Closing = false;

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
