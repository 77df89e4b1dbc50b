// The host's message loop, in the two forms its programs need. The plug-in's
// statements come by SendMessage from its worker thread, and a sent message
// is handled only while the window's thread pumps: every wait of a host goes
// through here.
#pragma once

#include <windows.h>

#include <functional>

namespace host_support {

// Waits until a message comes or waitMs pass, then handles every message
// waiting for this thread: one turn of a host's message loop.
void PumpMessagesOnce(DWORD waitMs);

// Turns the loop, waiting up to turnMs each time, until done() holds (true)
// or timeoutMs have passed (false). done() is asked before each turn;
// INFINITE waits for as long as it takes.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, DWORD turnMs);

}  // namespace host_support
