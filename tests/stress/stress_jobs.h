// One job's material and what the run expects of it: an archive whose names
// all sit under a folder named after the job (so its statements can be told
// from any other job's), the destination folder, the tree it should leave,
// and the statements the host should receive, in the library's order.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive_format.h"
#include "stress_host.h"
#include "stress_plan.h"

struct StressJob {
    std::string tag;  // e.g. "s0012j2": unique in the run
    std::filesystem::path archive;
    std::filesystem::path destination;
    std::vector<ArchiveItem> items;  // in the archive's directory order
    // The order the library extracts them in: folders and empty files first,
    // then files with data, each group in directory order (indices into items).
    std::vector<std::size_t> order;
    // How many entries, in that order, the extraction reports: all of them,
    // or those before the hostile entry.
    std::size_t reachable = 0;
    std::string hostilePath;    // the stored path the plug-in must refuse ("" for none)
    std::string escapedFolder;  // the folder beside the destination on its way, never to be made ("" for none)
    std::vector<std::string> statements;  // name and percentage for each reachable entry, in order
};

// Makes the archive on disk: 1 to 9 entries (files of 0 to 300 KiB of random
// bytes, some in sub-folders, and folders), names with blanks and quotes.
// A hostile job has a file with data before it and an entry after it in the
// directory. The destination is created beforehand when createDestination
// is set.
StressJob MakeStressJob(const std::filesystem::path& root, const std::string& tag, std::mt19937& random,
                        bool createDestination, Hostile hostile);

// The destination as found: relative path ("/" separated) to contents, or
// to "<folder>" for a folder.
using Tree = std::map<std::string, std::string>;
Tree ReadTree(const std::filesystem::path& root);

// What may be in a job's destination: the first `entries` entries in the
// library's order (and the folders on their way), byte for byte, except
// that one of them may be cut short (a crash while it was being written),
// or must not be there as a file (its extraction failed).
struct TreeRule {
    static constexpr std::size_t NoEntry = static_cast<std::size_t>(-1);
    std::size_t entries = 0;
    bool exact = false;  // all of them there, and nothing else
    std::size_t mayBeCut = NoEntry;    // a position in the library's order
    std::size_t mustBeGone = NoEntry;  // likewise
};
// "" when the destination keeps to the rule.
std::string CheckTree(const StressJob& job, const TreeRule& rule);

// The statements one job may send: a leading part of `allowed`, all of it
// when whole.
struct StatementRule {
    const StressJob* job;
    std::size_t allowed;  // how many of job->statements
    bool whole;
};
// Checks the statements a session's jobs sent, in arrival order. Without
// loss, each job sent a leading part of what it may send (all of it when
// whole), jobs one after another, and nothing else. With loss (no window,
// or a destroyed one), what arrived is a subsequence of that.
std::string CheckStatements(const std::vector<Arrival>& arrivals, const std::vector<StatementRule>& rules, bool lossy);

// What stays once a job's archive and destination are deleted: files that
// something in the process still holds open.
struct Leftovers {
    bool archiveHeld = false;
    int filesHeld = 0;  // in the destination
};
Leftovers RemoveJobFiles(const StressJob& job);

// Beside the destinations (in their parent folder) there may be only this
// session's destinations, the ones kept from earlier sessions (files held
// in them), and the empty folders hostile entries made on their way, which
// are removed here. Destinations of this session that could not be removed
// join `kept`. "" when nothing else is there.
std::string CheckBesideDestinations(const std::filesystem::path& parent, const std::vector<StressJob>& jobs,
                                    std::set<std::string>& kept);

// Removes a folder and all it holds, as far as it can; never throws.
void RemoveTree(const std::filesystem::path& root);
