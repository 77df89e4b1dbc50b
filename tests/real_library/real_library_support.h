// What the real-library layer's tests share: where the archives made by the
// native program are, what FreeArc's library is expected to announce for a
// set of blocks, a bounded direct call of the library, its printed words
// caught, and short descriptions of how two trees differ.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "arc_writer.h"
#include "host_support/file_tree.h"

// A check the real library cannot pass while a known fault is open: it runs
// and asserts today's faulty behaviour, and fails, asking to be turned
// around, once the fault is mended.
#define EXPECT_KNOWN_FAULT(correct, fault)                                                            \
    EXPECT_FALSE(correct) << "the known fault \"" << (fault)                                          \
                          << "\" no longer shows: it is mended, so turn this check into an EXPECT_TRUE"

namespace real_library {

using Tree = host_support::FileTree;

// The folder make-real-archives wrote to (REAL_ARCHIVES, set by CTest).
std::filesystem::path ArchivesFolder();

// The entries in the order the library announces them: block by block, in
// each block first the entries without contents (folders, empty files) and
// then the others, each in directory order. Paths as the library gives
// them, '\' between the parts, UTF-8.
std::vector<std::string> AnnouncedOrder(const std::vector<arc_writer::Block>& blocks);

// The statements a host gets for the first `count` of those entries out of
// `total`: each name (in the ANSI code page, converted from UTF-8) and the
// percentage after it.
std::vector<std::string> ExpectedStatements(const std::vector<std::string>& announced, std::size_t count,
                                            std::size_t total);

// The archive written to a file (stored blocks only in this build).
std::filesystem::path WriteArchiveTo(const std::filesystem::path& file, const std::vector<arc_writer::Block>& blocks);

// The tree that blocks hold, as host_support reads one from disk ('/'
// between the parts; folders as "<folder>").
Tree TreeOfBlocks(const std::vector<arc_writer::Block>& blocks);

// "" when the trees are the same, else what differs, briefly: missing and
// unexpected paths, and for a file of other contents its sizes and the
// first differing byte.
std::string TreeDifference(const Tree& expected, const Tree& actual);

// Every file and folder under root, but under the folders named.
std::vector<std::string> PathsOutside(const std::filesystem::path& root, const std::vector<std::string>& inside);

// --- calling the library directly ------------------------------------------------

struct DirectCall {
    bool returned = false;       // false: no return within the deadline (a lost end)
    std::int32_t result = 0;
    std::vector<std::string> names;  // the "filename" events' texts, as they came
    std::string printed;         // what the library wrote to standard output
};

// FreeArcExtract(callback, texts...) of the unarc.dll beside the program, on
// a thread of its own, answering every event with 0; waits deadlineMs at
// most. A call that never returns is left (it only ever gets timer events).
DirectCall CallLibrary(const std::vector<std::string>& texts, DWORD deadlineMs = 20000);

// Catches what this process's C runtime (msvcrt.dll, which the library and
// the plug-in share with the program) writes to standard output between
// Start and Stop.
class StdoutCatcher {
public:
    void Start();
    std::string Stop();

private:
    int saved_ = -1;
    std::filesystem::path file_;
};

}  // namespace real_library
