// The host side of the stress run: Plugin.dll loaded as a host loads it, two
// windows that receive the statements (one on the main thread, one on a
// window thread of its own), the box closed as soon as it shows, and the
// stand-in unarc.dll's settings.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/plugin_library.h"

// --- Plugin.dll ----------------------------------------------------------------

// One loaded copy of Plugin.dll with its entry points.
using PluginCopy = PluginEntryPoints;

// LoadLibrary on the Plugin.dll beside the program; false when it or one of
// its entry points is missing.
bool LoadPluginCopy(PluginCopy& copy);

// --- statements ------------------------------------------------------------------

enum class Receiver { Host = 1, Second = 2 };

struct Arrival {
    Receiver window;
    std::string statement;
};

// Every statement either window receives, in the order received. Both
// windows add to it; SendMessage blocks the sender until the window
// procedure returns, so this order is the order of sending.
struct StatementLog {
    std::mutex lock;
    std::vector<Arrival> arrivals;

    std::size_t Size();
    std::vector<Arrival> Take();  // and leaves the log empty, its memory freed
};

StatementLog& Statements();

// The host's window, on the calling (main) thread. onStatement runs in its
// window procedure after each statement is logged, with the log's size.
HWND CreateHostWindow();
void SetHostStatementHook(std::function<void(std::size_t)> hook);
// Asks the host window to destroy itself when the main thread next pumps
// (from inside its own window procedure, the destruction must wait).
void PostDestroyHostWindow(HWND window);
// Called (on the main thread) when the host window is destroyed.
void SetHostDestroyedHook(std::function<void()> hook);

// The second window, owned by a thread of its own that pumps its messages.
struct SecondWindow {
    HWND window = nullptr;
    DWORD threadId = 0;
    HANDLE thread = nullptr;
};
SecondWindow StartSecondWindow();
// The second window's thread stops pumping for ms milliseconds.
void StallSecondWindow(const SecondWindow& second, DWORD ms);
void StopSecondWindow(SecondWindow& second);

// --- the information box -------------------------------------------------------

// From now on, every box on the main thread is closed as soon as it shows,
// after running the action set for it (if any, once).
void CloseEveryBox();
void SetBoxAction(std::function<void()> action);
int BoxesShown();

// --- waiting ----------------------------------------------------------------------

// Pumps the main thread's messages until done() or the timeout.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

// Beats of the main thread, for the watchdog.
void Heartbeat();
std::uint64_t LastHeartbeat();

// --- the stand-in's settings ---------------------------------------------------

bool WaitUntilHeld(DWORD timeoutMs);  // ReleaseHold (plugin_library.h) lets it go on
