#include "info_box_closer.h"

#include <windows.h>

#include <cstring>

#include "host_output.h"
#include "system_message.h"

namespace {

constexpr int MessageBoxTextId = 0xFFFF;  // the box's static text control

HHOOK Hook = nullptr;
bool Closed = false;  // the box is answered; one Extract shows one box

LRESULT CALLBACK WatchActivation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        char className[16] = {};
        GetClassNameA(box, className, sizeof className);
        // Under Wine, focus moving between programs can activate a dialog
        // window again: only the first activation is the box to close.
        if (!Closed && std::strcmp(className, "#32770") == 0) {
            Closed = true;
            char text[512] = {};
            GetDlgItemTextA(box, MessageBoxTextId, text, sizeof text);
            Note("closing the information box (--yes): %s", text);
            // Posted: the box's own loop takes it once it is up.
            PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        }
    }
    return CallNextHookEx(Hook, code, wParam, lParam);
}

}  // namespace

void StartClosingInfoBox() {
    Closed = false;
    Hook = SetWindowsHookExA(WH_CBT, WatchActivation, nullptr, GetCurrentThreadId());
    if (Hook == nullptr)
        Note("cannot watch for the information box: %s", SystemMessage(GetLastError()).c_str());
}

void StopClosingInfoBox() {
    if (Hook != nullptr) UnhookWindowsHookEx(Hook);
    Hook = nullptr;
}
