/*
 * Runs one fuzz job against the loaded plug-in and reports how it ended and how long it took. The
 * archive and the destination are handed over through SetFile. Extract runs while information
 * boxes are being closed. The message pump then waits until GetData leaves the running state,
 * first within the deadline and, past it, once more after Exit.
 */
#include "fuzz_job.h"

#include "host_support/box_closer.h"
#include "host_support/pump.h"

JobEnd RunFuzzJob(const PluginEntryPoints& plugin, const std::string& archive, const std::string& destination,
                  DWORD deadlineMs, DWORD exitWaitMs) {
    JobEnd end;
    plugin.SetFile(archive.c_str());
    plugin.SetFile(destination.c_str());
    host_support::BoxCloser closer;
    if (!host_support::StartClosingBoxes(closer)) {
        end.ending = JobEnding::NotStarted;
        return end;
    }
    const ULONGLONG start = GetTickCount64();
    plugin.Extract();
    host_support::StopClosingBoxes(closer);

    auto ended = [&] { return plugin.GetData() != PLUGIN_JOB_RUNNING; };
    if (host_support::PumpUntil(ended, deadlineMs, 5)) {
        end.ending = JobEnding::InTime;
    } else {
        plugin.Exit();
        end.ending = host_support::PumpUntil(ended, exitWaitMs, 5) ? JobEnding::AfterExit : JobEnding::Never;
    }
    // Counted from just before Extract, so a job that needed Exit includes both waits.
    end.ms = static_cast<std::uint32_t>(GetTickCount64() - start);
    // A job still running leaves outcome at -1 and text empty.
    if (end.ending != JobEnding::Never) {
        end.outcome = plugin.GetData();
        end.text = plugin.GetFile();
        // A 500-character text, for example, is kept as 303: its first 300 characters and "...".
        if (end.text.size() > 300) end.text = end.text.substr(0, 300) + "...";
    }
    return end;
}
