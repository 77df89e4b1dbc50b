// The fuzz run's record and its summary. Each job is one line of jobs.tsv
// in the run's folder, appended as the job ends (by the host; a job that
// took the host down is appended by the driver script): so a run that
// outlives several hosts sums up from one file.
//
//   job  seed  class  outcome  listed  wrote  ms  text  what
//
// class: clean, outside (wrote outside the destination), malformed (a
// statement), deadline (ended only after Exit), hang (not even then),
// no-unload (ended after Exit, but Plugin.dll would not unload for a fresh
// load), outcome (a replay's outcome not the one expected), not-started,
// and, from the driver, crash and stuck (the host's
// thread blocked). listed: the listing passed (the extraction pass began);
// wrote: the destination held something afterwards. ms: the job's whole
// cycle in the host, mutation to clean-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct JobLine {
    std::uint64_t job = 0;
    std::string seed;
    std::string jobClass;
    std::int32_t outcome = -1;
    bool listed = false;
    bool wrote = false;
    std::uint32_t ms = 0;
    std::string text;
    std::string what;
};

// Appends the line (tabs and line breaks in the texts become blanks) and flushes it.
void AppendJobLine(const std::filesystem::path& file, const JobLine& line);

// Prints the summary of every line of jobs.tsv in the run's folder, and the
// figures the hosts printed (figures.txt). Returns the number of jobs that
// were not clean, past-deadline ones aside (Exit ended them: slow, no fault).
std::uint64_t PrintSummary(const std::filesystem::path& run);
