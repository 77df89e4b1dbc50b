/*
 * Keeps, per thread, a stack of BoxCloser objects linked through covered with Active at the top,
 * and one CBT hook that exists while the stack is not empty. The hook reports window creation,
 * activation and destruction to the top closer only, which follows its dialog windows in unopened
 * until their first activation.
 */
#include "host_support/box_closer.h"

#include <algorithm>

namespace host_support {
namespace {

constexpr int MessageBoxTextId = 0xFFFF;  // a message box's static text

thread_local BoxCloser* Active = nullptr;
thread_local HHOOK Hook = nullptr;

// Room for the terminator, then cut to the count GetWindowTextA actually copied.
std::string WindowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Returns TRUE to keep enumerating; class names are compared without regard to case.
BOOL CALLBACK CollectButton(HWND child, LPARAM list) {
    char className[32] = {};
    GetClassNameA(child, className, sizeof className);
    if (lstrcmpiA(className, "Button") == 0)
        reinterpret_cast<std::vector<int>*>(list)->push_back(GetDlgCtrlID(child));
    return TRUE;
}

InfoBoxSeen Read(HWND box) {
    InfoBoxSeen seen;
    seen.text = WindowText(GetDlgItem(box, MessageBoxTextId));
    seen.title = WindowText(box);
    seen.hasOwner = GetWindow(box, GW_OWNER) != nullptr;
    EnumChildWindows(box, CollectButton, reinterpret_cast<LPARAM>(&seen.buttons));
    return seen;
}

// Takes the box off the list of boxes not activated yet: true the first
// time only.
bool TakeUnopened(BoxCloser& closer, HWND box) {
    const auto at = std::find(closer.unopened.begin(), closer.unopened.end(), box);
    if (at == closer.unopened.end()) return false;
    closer.unopened.erase(at);
    return true;
}

LRESULT CALLBACK Watch(int code, WPARAM wParam, LPARAM lParam) {
    const HWND window = reinterpret_cast<HWND>(wParam);
    BoxCloser* closer = Active;
    // A negative code goes straight to CallNextHookEx; for the three codes handled, wParam is the
    // window.
    if (closer != nullptr && code >= 0) {
        if (code == HCBT_CREATEWND && IsInfoBox(window)) {
            ++closer->boxesMade;
            closer->unopened.push_back(window);
        } else if (code == HCBT_DESTROYWND) {
            TakeUnopened(*closer, window);  // gone without an activation: nothing to do for it
        } else if (code == HCBT_ACTIVATE && TakeUnopened(*closer, window)) {
            const InfoBoxSeen seen = Read(window);
            if (closer->action) closer->action(seen);
            // Posted: the box's own message loop takes it once the box is up.
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)));
        }
    }
    return CallNextHookEx(Hook, code, wParam, lParam);
}

}  // namespace

bool StartClosingBoxes(BoxCloser& closer) {
    // The hook is set once per thread; later closers only push themselves on the stack. When
    // setting it fails, nothing changes.
    if (Hook == nullptr) {
        Hook = SetWindowsHookExA(WH_CBT, Watch, nullptr, GetCurrentThreadId());
        if (Hook == nullptr) return false;
    }
    closer.unopened.clear();
    closer.covered = Active;
    Active = &closer;
    return true;
}

void StopClosingBoxes(BoxCloser& closer) {
    // Only the top closer can be stopped; for any other the call does nothing. The hook goes once
    // the stack is empty.
    if (Active != &closer) return;
    Active = closer.covered;
    closer.covered = nullptr;
    if (Active == nullptr && Hook != nullptr) {
        UnhookWindowsHookEx(Hook);
        Hook = nullptr;
    }
}

bool IsInfoBox(HWND window) {
    char className[32] = {};
    GetClassNameA(window, className, sizeof className);
    return lstrcmpA(className, "#32770") == 0;
}

}  // namespace host_support
