// One job's material and what the run expects of it: an archive whose names
// all sit under a folder named after the job (so its statements can be told
// from any other job's), the destination folder, the tree it should leave,
// and the statements the host should receive.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive_format.h"
#include "stress_host.h"

struct StressJob {
    std::string tag;  // e.g. "s0012j2": unique in the run
    std::filesystem::path archive;
    std::filesystem::path destination;
    std::vector<ArchiveItem> items;
    std::vector<std::string> statements;  // name and percentage for each entry, in order
};

// Makes the archive on disk: 1 to 9 entries (files of 0 to 300 KiB of random
// bytes, some in sub-folders, and folders), names with blanks and quotes.
// The destination is created beforehand when createDestination is set.
StressJob MakeStressJob(const std::filesystem::path& root, const std::string& tag, std::mt19937& random,
                        bool createDestination);

// True once the job's last entry exists in its destination: the library has
// then made its last call back for the job.
bool LastEntryExists(const StressJob& job);

// The destination as found: relative path ("/" separated) to contents, or
// to "<folder>" for a folder.
using Tree = std::map<std::string, std::string>;
Tree ReadTree(const std::filesystem::path& root);

// "" when the destination holds exactly the job's tree, byte for byte.
std::string CheckWholeTree(const StressJob& job);
// "" when every entry in the destination is one of the job's, byte for byte
// (a stopped or failed job may leave any part of its tree, nothing else).
std::string CheckPartTree(const StressJob& job);

// Checks the statements a session's jobs sent, in arrival order.
//   whole[j]     job j must have sent all of its statements
//   lossy        statements may have been lost (no window, or a destroyed one)
// Without loss, each job sent a leading part of its own statements (all of
// them when whole), jobs one after another, and nothing else. With loss,
// what arrived is a subsequence of the jobs' statements in order.
std::string CheckStatements(const std::vector<Arrival>& arrivals, const std::vector<StressJob>& jobs,
                            const std::vector<bool>& whole, bool lossy);

// Removes the job's archive and destination. False when the archive is still
// there after its deletion: something in the process still holds it open.
bool RemoveJobFiles(const StressJob& job);

// Removes a folder and all it holds, as far as it can; never throws.
void RemoveTree(const std::filesystem::path& root);
