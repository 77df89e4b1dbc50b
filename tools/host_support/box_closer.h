// Closes the plug-in's information box as a user pressing OK would. Extract
// shows the box modally on the thread that calls it, so a CBT hook on that
// thread sees the box made, then activated. Each box is counted once when
// made; at its first activation its contents are read, the action (if any)
// runs while it is still open, and OK is posted to it. Under Wine focus can
// bounce and activate a box a second time: later activations are ignored.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace host_support {

// What a box showed.
struct InfoBoxSeen {
    std::string text;
    std::string title;
    bool hasOwner = false;
    std::vector<int> buttons;  // control ids of its buttons, in child order
};

struct BoxCloser {
    // Runs at each box's first activation, before OK is posted to it.
    std::function<void(const InfoBoxSeen&)> action;
    int boxesMade = 0;

    // Kept by the hook: boxes made and not activated yet, and the closer
    // this one covers while it is started.
    std::vector<HWND> unopened;
    BoxCloser* covered = nullptr;
};

// Starts watching the calling thread's windows for closer; a closer started
// later on the same thread takes over until it is stopped. False (with the
// system's error) when the hook cannot be set.
bool StartClosingBoxes(BoxCloser& closer);
// Stops the closer most recently started on this thread.
void StopClosingBoxes(BoxCloser& closer);

// True for a dialog window of the system's class, as a message box is.
bool IsInfoBox(HWND window);

}  // namespace host_support
