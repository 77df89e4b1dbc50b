#include "plugin_host_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// The box is closed from a CBT hook on the host's thread, once it is shown.
JobResult* CurrentJob = nullptr;
const JobScript* CurrentScript = nullptr;
const PluginEntryPoints* CurrentPlugin = nullptr;
HHOOK BoxHook = nullptr;

BOOL CALLBACK CollectButton(HWND child, LPARAM list) {
    char className[32] = {};
    GetClassNameA(child, className, sizeof className);
    if (lstrcmpiA(className, "Button") == 0)
        reinterpret_cast<std::vector<int>*>(list)->push_back(GetDlgCtrlID(child));
    return TRUE;
}

// A box is counted when it is created and handled at its first activation
// only: with other programs running, focus can bounce and activate it twice.
HWND BoxSeenLast = nullptr;

LRESULT CALLBACK BoxHookProc(int code, WPARAM wParam, LPARAM lParam) {
    HWND box = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_CREATEWND && CurrentJob != nullptr && IsInfoBox(box)) {
        CurrentJob->boxes.emplace_back();
    } else if (code == HCBT_ACTIVATE && CurrentJob != nullptr && box != BoxSeenLast && IsInfoBox(box)) {
        BoxSeenLast = box;
        InfoBoxSeen& seen = CurrentJob->boxes.back();
        char text[256] = {};
        GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
        seen.text = text;
        GetWindowTextA(box, text, sizeof text);
        seen.title = text;
        seen.hasOwner = GetWindow(box, GW_OWNER) != nullptr;
        EnumChildWindows(box, CollectButton, reinterpret_cast<LPARAM>(&seen.buttons));
        if (CurrentScript->whileBoxOpen) CurrentScript->whileBoxOpen(*CurrentPlugin);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(BoxHook, code, wParam, lParam);
}

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* record = reinterpret_cast<HostWindowRecord*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == PLUGIN_STATEMENT_MESSAGE && record != nullptr) {
        record->statements.emplace_back(reinterpret_cast<const char*>(lParam));
        record->wParams.push_back(wParam);
        if (record->slowMs != 0) Sleep(record->slowMs);
        if (record->onStatement) record->onStatement(record->statements.size());
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

HWND CreateHostWindow(HostWindowRecord& record) {
    static const ATOM windowClass = [] {
        WNDCLASSA description{};
        description.lpfnWndProc = HostWindowProc;
        description.hInstance = GetModuleHandleA(nullptr);
        description.lpszClassName = "PluginTestHost";
        return RegisterClassA(&description);
    }();
    (void)windowClass;
    return CreateWindowA("PluginTestHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                         nullptr, GetModuleHandleA(nullptr), &record);
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs) return false;
        PumpMessagesOnce(5);
    }
    return true;
}

bool WaitForOutcome(const PluginEntryPoints& plugin, DWORD timeoutMs) {
    return PumpUntil([&] { return plugin.GetData() != PLUGIN_JOB_RUNNING; }, timeoutMs);
}

JobResult RunJob(const JobScript& script) {
    JobResult result;
    const PluginEntryPoints plugin = LoadPlugin();
    if (plugin.module == nullptr) return result;
    HWND window = script.withWindow ? CreateHostWindow(result.window) : nullptr;
    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    for (const auto& push : script.pushes) plugin.SetFile(push.c_str());

    CurrentJob = &result;
    BoxSeenLast = nullptr;
    CurrentScript = &script;
    CurrentPlugin = &plugin;
    BoxHook = SetWindowsHookExA(WH_CBT, BoxHookProc, nullptr, GetCurrentThreadId());
    plugin.Extract();
    UnhookWindowsHookEx(BoxHook);
    CurrentJob = nullptr;

    if (script.afterExtract) script.afterExtract(plugin, result.window, window);
    if (script.releaseAfterExtract) {
        if (WaitForOutcome(plugin)) {
            result.outcome = plugin.GetData();
            result.outcomeText = plugin.GetFile();
        }
        FreeLibrary(plugin.module);
    }
    result.libraryGone = PumpUntil([] { return !PluginLoaded(); });
    // Statements sent just before the end are already handled: SendMessage
    // returns only after the window procedure has.
    if (window != nullptr && IsWindow(window)) DestroyWindow(window);
    return result;
}

namespace {
LRESULT CALLBACK CloseBoxProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) PostMessageA(reinterpret_cast<HWND>(wParam), WM_COMMAND, IDOK, 0);
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
}  // namespace

void ExtractClosingTheBox(const PluginEntryPoints& plugin) {
    HHOOK hook = SetWindowsHookExA(WH_CBT, CloseBoxProc, nullptr, GetCurrentThreadId());
    plugin.Extract();
    UnhookWindowsHookEx(hook);
}

bool WaitUntilHeld(DWORD timeoutMs) {
    HANDLE held = StandInEvent("UnarcStandinHeld");
    const bool reached = PumpUntil([&] { return WaitForSingleObject(held, 0) == WAIT_OBJECT_0; }, timeoutMs);
    ResetEvent(held);
    CloseHandle(held);
    return reached;
}

std::filesystem::path FreshFolder(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const auto folder = std::filesystem::path(temp) / ("plugin-tests-" + std::to_string(GetCurrentProcessId())) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

std::vector<std::pair<std::string, std::string>> TreeOf(const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::string>> tree;
    if (!std::filesystem::exists(root)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto utf8 = entry.path().lexically_relative(root).generic_u8string();
        const std::string relative(utf8.begin(), utf8.end());
        if (entry.is_directory()) {
            tree.emplace_back(relative, "<folder>");
        } else {
            std::ifstream file(entry.path(), std::ios::binary);
            std::stringstream contents;
            contents << file.rdbuf();
            tree.emplace_back(relative, contents.str());
        }
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

std::string Ansi(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr,
                        nullptr);
    return bytes;
}
