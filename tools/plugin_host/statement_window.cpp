/*
 * Connects the host window to the session. Each statement received is checked, passed to the view,
 * optionally followed by a pause, and counted, so that Exit is called once the chosen statement
 * has been taken.
 */
#include "statement_window.h"

#include "host_output.h"
#include "host_support/statement_window.h"
#include "system_message.h"

namespace {

void TakeStatement(StatementSession& session, WPARAM wParam, const char* statement) {
    ProgressView& view = *session.View;
    // The number is read before Take increments the count, so it is this statement's 1-based
    // number. ExitAfter 0 never matches it.
    const std::uint32_t number = view.Statements() + 1;
    if (wParam != 1)
        Note("statement %u came with wParam %lu, not 1", number, static_cast<unsigned long>(wParam));
    if (statement == nullptr) {
        Note("statement %u came with a null pointer", number);
        view.Take("");
    } else {
        view.Take(statement);
    }
    if (session.SlowMs != 0) Sleep(session.SlowMs);
    if (number == session.ExitAfter) {
        session.Plugin->Exit();
        Note("called Exit after statement %u", number);
    }
}

}  // namespace

HWND CreateStatementWindow(StatementSession& session) {
    HWND window = host_support::CreateStatementWindow(
        [&session](WPARAM wParam, const char* statement) { TakeStatement(session, wParam, statement); });
    if (window == nullptr) Note("cannot create the window: %s", SystemMessage(GetLastError()).c_str());
    return window;
}
