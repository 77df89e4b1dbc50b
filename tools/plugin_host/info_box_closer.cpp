#include "info_box_closer.h"

#include <windows.h>

#include "host_output.h"
#include "host_support/box_closer.h"
#include "system_message.h"

namespace {

constexpr unsigned PluginBoxCodePage = 1251;
host_support::BoxCloser Closer;

}  // namespace

void StartClosingInfoBox() {
    // The plug-in's box text is Windows-1251 bytes, whatever the system's
    // ANSI code page: shown as the plug-in means it ("коннектю").
    Closer.action = [](const host_support::InfoBoxSeen& box) {
        NoteWide(L"closing the information box (--yes): " + Widen(box.text, PluginBoxCodePage));
    };
    if (!host_support::StartClosingBoxes(Closer))
        Note("cannot watch for the information box: %s", SystemMessage(GetLastError()).c_str());
}

void StopClosingInfoBox() { host_support::StopClosingBoxes(Closer); }
