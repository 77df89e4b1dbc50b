// The window a host gives the plug-in (SetParentWindow): a hidden top-level
// window of the calling thread. Its procedure hands each statement (message
// PLUGIN_STATEMENT_MESSAGE, the text at lParam) and the message's wParam to
// the host's handler, and destroys the window when asked by a posted
// request, which a handler can make where a destruction must wait.
#pragma once

#include <windows.h>

#include <functional>

namespace host_support {

// statement is lParam as it came: null if the sender passed null.
using StatementHandler = std::function<void(WPARAM wParam, const char* statement)>;

// The window keeps both functions until it is destroyed; onDestroy, if
// given, runs at WM_DESTROY. Null on failure, GetLastError telling why.
HWND CreateStatementWindow(StatementHandler onStatement, std::function<void()> onDestroy = {});

// Asks the window to destroy itself when its thread next pumps.
void PostDestroyRequest(HWND window);

}  // namespace host_support
