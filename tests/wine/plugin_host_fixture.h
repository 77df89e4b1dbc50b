// A host for the tests: it loads the built Plugin.dll as a host program
// does, owns a real window that receives the statements, closes the
// information box, and knows a job has ended when the library, whose last
// reference the worker holds, is gone. The window, the box closer, the
// message loop and the tree reader are the shared host layer's
// (tools/host_support).
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_support/box_closer.h"
#include "support/plugin_library.h"

// What the information box showed.
using InfoBoxSeen = host_support::InfoBoxSeen;

// The host's window: a real top-level window of this thread.
struct HostWindowRecord {
    std::vector<std::string> statements;
    std::vector<WPARAM> wParams;
    DWORD slowMs = 0;                        // the window procedure sleeps this long per statement
    std::function<void(std::size_t)> onStatement;  // runs after the n-th statement (1-based)
};

HWND CreateHostWindow(HostWindowRecord& record);

// Everything a test may set up around one Extract call.
struct JobScript {
    std::vector<std::string> pushes{};       // SetFile calls before Extract, in order
    std::vector<std::int32_t> data{};        // then SetData calls, in order
    std::function<void(const PluginEntryPoints&)> whileBoxOpen{};
    std::function<void(const PluginEntryPoints&, HostWindowRecord&, HWND)> afterExtract{};
    bool withWindow = true;
    bool releaseAfterExtract = true;         // drop the host's reference once Extract returns
};

struct JobResult {
    std::vector<InfoBoxSeen> boxes;          // each box, as it showed at its first activation
    HostWindowRecord window;
    bool libraryGone = false;                // the plug-in unloaded after its job
    // GetData and GetFile once the job has ended, read while the host still
    // holds the library (only when the script leaves the release to RunJob).
    std::int32_t outcome = -1;
    std::string outcomeText;
};

// Runs one job through a fresh Plugin.dll, waits (pumping messages) until
// its outcome is no longer "running", and then until the library, released,
// has unloaded; 30 seconds at most for each. A wait that runs out is noted
// on stderr, naming what did not end, and shows in the result (outcome -1,
// libraryGone false), which the test judges: some tests expect a job that
// never ends. A box closer that cannot be set fails the test (Extract is then
// not called).
JobResult RunJob(const JobScript& script);

// Extract, with the box closed as soon as it shows (a second job, say); a
// closer that cannot be set fails the test, and Extract is not called.
void ExtractClosingTheBox(const PluginEntryPoints& plugin);

// Pumps this thread's messages until done() or the timeout; false on timeout.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 30000);

// Pumps until the plug-in's newest job has ended; false on timeout.
bool WaitForOutcome(const PluginEntryPoints& plugin, DWORD timeoutMs = 30000);

// --- the stand-in extraction library's test settings --------------------------

// The stand-in holds its pass at the point set with UNARC_STANDIN_HOLD: wait
// (pumping messages) until it is there; ReleaseHold lets it go on.
bool WaitUntilHeld(DWORD timeoutMs = 30000);

// Lets a held pass go on when the scope ends, however it ends: a failed
// ASSERT returns early, and a pass left held would keep the job, and
// Plugin.dll with it, for ever.
struct HoldReleaser {
    HoldReleaser() = default;
    HoldReleaser(const HoldReleaser&) = delete;
    HoldReleaser& operator=(const HoldReleaser&) = delete;
    ~HoldReleaser() { ReleaseHold(); }
};

// --- files --------------------------------------------------------------------

// A fresh, empty folder of the test's own under the temporary folder.
std::filesystem::path FreshFolder(const std::string& name);

// Every file and folder under root: relative path ("/" separated) -> contents
// (folders map to "<folder>").
std::vector<std::pair<std::string, std::string>> TreeOf(const std::filesystem::path& root);

// The path as the ANSI functions take it.
std::string Ansi(const std::filesystem::path& path);
