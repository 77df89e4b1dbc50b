#include "plugin_host_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "host_support/file_tree.h"
#include "host_support/pump.h"
#include "host_support/statement_window.h"

HWND CreateHostWindow(HostWindowRecord& record) {
    return host_support::CreateStatementWindow([&record](WPARAM wParam, const char* statement) {
        record.statements.emplace_back(statement);
        record.wParams.push_back(wParam);
        if (record.slowMs != 0) Sleep(record.slowMs);
        if (record.onStatement) record.onStatement(record.statements.size());
    });
}

namespace {

// Extract returns once its box is closed, and blocks this thread until then:
// a box the closer missed would keep the test waiting for ever. A watch
// thread gives it 30 s, then ends the run, naming what did not return (the
// case that was running is the one GoogleTest printed last).
struct ExtractWatch {
    HANDLE returned;
};

DWORD WINAPI WatchExtract(void* context) {
    auto* watch = static_cast<ExtractWatch*>(context);
    if (WaitForSingleObject(watch->returned, 30000) == WAIT_TIMEOUT) {
        std::fflush(stdout);
        std::fprintf(stderr, "Extract did not return within 30 s: its information box was never closed\n");
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return 0;
}

void ExtractWatched(const PluginEntryPoints& plugin) {
    ExtractWatch watch{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE watcher = watch.returned != nullptr ? CreateThread(nullptr, 0, WatchExtract, &watch, 0, nullptr) : nullptr;
    // A process out of threads (a test may drive it there on purpose) still
    // runs the job, without the watch.
    if (watcher == nullptr)
        std::fprintf(stderr, "no watch thread for Extract (error %lu): called without one\n", GetLastError());
    plugin.Extract();
    if (watcher != nullptr) {
        SetEvent(watch.returned);
        // It ends at once, its event set.
        if (WaitForSingleObject(watcher, 10000) != WAIT_OBJECT_0) ADD_FAILURE() << "the watch on Extract did not end";
        CloseHandle(watcher);
    }
    if (watch.returned != nullptr) CloseHandle(watch.returned);
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    return host_support::PumpUntil(done, timeoutMs, 5);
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
    for (const std::int32_t value : script.data) plugin.SetData(value);

    host_support::BoxCloser closer;
    closer.action = [&](const InfoBoxSeen& seen) {
        result.boxes.push_back(seen);
        if (script.whileBoxOpen) script.whileBoxOpen(plugin);
    };
    // Extract shows the box modally: without the closer it would wait for a
    // click that never comes.
    if (!host_support::StartClosingBoxes(closer)) {
        ADD_FAILURE() << "the box closer's hook could not be set (error " << GetLastError()
                      << "): Extract not called, its box would never close";
        FreeLibrary(plugin.module);
        if (window != nullptr) DestroyWindow(window);
        return result;
    }
    ExtractWatched(plugin);
    host_support::StopClosingBoxes(closer);

    if (script.afterExtract) script.afterExtract(plugin, result.window, window);
    if (script.releaseAfterExtract) {
        if (WaitForOutcome(plugin)) {
            result.outcome = plugin.GetData();
            result.outcomeText = plugin.GetFile();
        } else {
            std::fprintf(stderr, "RunJob: the job did not end within 30 s: GetData still says running\n");
        }
        FreeLibrary(plugin.module);
    }
    result.libraryGone = PumpUntil([] { return !PluginLoaded(); });
    if (!result.libraryGone) std::fprintf(stderr, "RunJob: Plugin.dll was still loaded 30 s after the host let it go\n");
    // Statements sent just before the end are already handled: SendMessage
    // returns only after the window procedure has.
    if (window != nullptr && IsWindow(window)) DestroyWindow(window);
    return result;
}

void ExtractClosingTheBox(const PluginEntryPoints& plugin) {
    host_support::BoxCloser closer;
    if (!host_support::StartClosingBoxes(closer)) {
        ADD_FAILURE() << "the box closer's hook could not be set (error " << GetLastError()
                      << "): Extract not called, its box would never close";
        return;
    }
    ExtractWatched(plugin);
    host_support::StopClosingBoxes(closer);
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
    // Removed in the "\\?\" form: a test may leave paths past MAX_PATH.
    std::error_code ignored;
    std::filesystem::remove_all(L"\\\\?\\" + folder.native(), ignored);
    std::filesystem::create_directories(folder);
    return folder;
}

std::vector<std::pair<std::string, std::string>> TreeOf(const std::filesystem::path& root) {
    const host_support::FileTree tree = host_support::ReadFileTree(root);
    return {tree.begin(), tree.end()};  // in path order, as the map keeps it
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
