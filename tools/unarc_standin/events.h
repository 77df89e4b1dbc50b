// The events the library sends to its caller's callback.
#pragma once

#include <string_view>

enum class Event { TotalFiles, OrigSize, CompSize, Filename, Read, Write, Timer };
inline constexpr int EventKinds = 7;

inline constexpr const char* EventNames[EventKinds] = {
    "total_files", "origsize", "compsize", "filename", "read", "write", "timer"};

// The event of that name; false for none.
inline bool EventNamed(std::string_view name, Event& out) {
    for (int i = 0; i < EventKinds; ++i) {
        if (name == EventNames[i]) {
            out = static_cast<Event>(i);
            return true;
        }
    }
    return false;
}
