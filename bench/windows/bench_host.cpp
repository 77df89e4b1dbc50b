#include "bench_host.h"


#include <cmath>
#include <cstring>

namespace {

StatementObserver Observer = nullptr;
std::uint64_t Received = 0;
std::uint64_t BytesRead = 0;
HHOOK BoxHook = nullptr;

LRESULT CALLBACK BenchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == PLUGIN_STATEMENT_MESSAGE) {
        const char* statement = reinterpret_cast<const char*>(lParam);
        BytesRead += std::strlen(statement);
        ++Received;
        if (Observer != nullptr) Observer(Received, statement);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK CloseBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) PostMessageA(reinterpret_cast<HWND>(wParam), WM_COMMAND, IDOK, 0);
    return CallNextHookEx(BoxHook, code, wParam, lParam);
}

}  // namespace

bool LoadBenchPlugin(BenchPlugin& plugin) {
    plugin = LoadPlugin();
    return plugin.module != nullptr;
}

bool UnloadAndWait(BenchPlugin& plugin, DWORD timeoutMs) {
    FreeLibrary(plugin.module);
    plugin = BenchPlugin{};
    const ULONGLONG start = GetTickCount64();
    WaitPumping([&] {
        return !PluginLoaded() || GetTickCount64() - start > timeoutMs;
    });
    return !PluginLoaded();
}

HWND CreateBenchWindow(StatementObserver observer) {
    Observer = observer;
    WNDCLASSA description{};
    description.lpfnWndProc = BenchWindowProc;
    description.hInstance = GetModuleHandleA(nullptr);
    description.lpszClassName = "PluginBenchHost";
    RegisterClassA(&description);
    return CreateWindowA("PluginBenchHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

std::uint64_t StatementsReceived() { return Received; }
std::uint64_t StatementBytesRead() { return BytesRead; }
void ResetStatementCount() { Received = 0; }

void CloseBoxesOnThisThread() {
    if (BoxHook == nullptr) BoxHook = SetWindowsHookExA(WH_CBT, CloseBox, nullptr, GetCurrentThreadId());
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
