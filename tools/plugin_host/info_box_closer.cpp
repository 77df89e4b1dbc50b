#include "info_box_closer.h"

#include <windows.h>

#include "host_output.h"
#include "host_support/box_closer.h"
#include "system_message.h"

namespace {

host_support::BoxCloser Closer;

}  // namespace

void StartClosingInfoBox() {
    Closer.action = [](const host_support::InfoBoxSeen& box) {
        Note("closing the information box (--yes): %s", box.text.c_str());
    };
    if (!host_support::StartClosingBoxes(Closer))
        Note("cannot watch for the information box: %s", SystemMessage(GetLastError()).c_str());
}

void StopClosingInfoBox() { host_support::StopClosingBoxes(Closer); }
