// What the process holds, measured from inside: kernel handles, committed
// private memory, working set, heap blocks in use, threads, the address
// space not in use yet, and thread-local indexes. Sampled before and after a
// run to see that nothing piles up.
//
// Under Wine GetProcessHandleCount answers 0 and PrivateUsage is not filled
// in, so handles are counted by asking the handle table about each possible
// handle value, and private bytes by walking the address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ProcessFigures {
    std::uint32_t handles = 0;        // open kernel handles
    std::uint64_t privateBytes = 0;   // committed MEM_PRIVATE memory
    std::uint64_t workingSet = 0;
    std::uint64_t peakWorkingSet = 0;
    std::uint64_t heapBytes = 0;      // bytes in busy blocks of every process heap
    std::uint64_t heapBlocks = 0;     // busy blocks of every process heap
    std::uint64_t heapCommitted = 0;  // what the heaps' regions have committed
    std::uint64_t heapWorkingSet = 0; // and hold resident
    std::uint32_t threads = 0;
    // What the threads own, committed and resident: their stacks and TEBs.
    // It comes and goes with the threads, which are counted exactly; under
    // Wine it is freed some time after a thread ends, and TEB blocks keep
    // their high-water mark.
    std::uint64_t threadMemory = 0;
    std::uint64_t threadWorkingSet = 0;
    // Free, or reserved and not committed: under Wine new threads' stacks
    // come out of regions the system reserved beforehand.
    std::uint64_t unusedAddressSpace = 0;
};

ProcessFigures SampleProcess();

// The unused address space alone (a walk of it, no more).
std::uint64_t UnusedAddressSpace();

// How many thread-local indexes the process can still have: every one is
// taken and given back, so take it only while nothing else in the process
// may ask for one (no job running).
std::uint32_t FreeTlsIndexes();

// The heap figures alone (cheap enough to take around every session).
void CountHeaps(std::uint64_t& bytes, std::uint64_t& blocks);

// Private memory and working set outside what the threads and the heaps
// hold: threads are counted, and heaps measured by their blocks, exactly;
// the pages they commit come in steps that would only blur those counts.
inline std::int64_t PrivateElsewhere(const ProcessFigures& figures) {
    return static_cast<std::int64_t>(figures.privateBytes - figures.threadMemory - figures.heapCommitted);
}
inline std::int64_t WorkingSetElsewhere(const ProcessFigures& figures) {
    return static_cast<std::int64_t>(figures.workingSet - figures.threadWorkingSet - figures.heapWorkingSet);
}

// "handles 42, private 12.3 MiB, ..." on one line.
std::string Describe(const ProcessFigures& figures);
