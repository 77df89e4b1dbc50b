// One fuzz job through the loaded plug-in, as a host runs one: the archive
// and the destination handed over, Extract with its information box closed,
// then the host's message loop until GetData leaves "running" or the
// deadline passes; past the deadline, Exit and a second bounded wait.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "support/plugin_library.h"

enum class JobEnding {
    InTime,     // ended within the deadline
    AfterExit,  // ended only once Exit had been called
    Never,      // still running after Exit and the second wait: a hang
    NotStarted  // the box could not be closed, so Extract was not called
};

struct JobEnd {
    JobEnding ending = JobEnding::Never;
    std::int32_t outcome = -1;  // GetData once ended
    std::string text;           // GetFile once ended
    std::uint32_t ms = 0;       // from Extract to the end
};

JobEnd RunFuzzJob(const PluginEntryPoints& plugin, const std::string& archive, const std::string& destination,
                  DWORD deadlineMs, DWORD exitWaitMs);
