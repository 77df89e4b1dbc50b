// What the process holds, measured from inside: kernel handles, committed
// private memory, working set, heap blocks in use, and threads. Sampled
// before and after a run to see that nothing piles up.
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
    std::uint32_t threads = 0;
};

ProcessFigures SampleProcess();

// The heap figures alone (cheap enough to take around every session).
void CountHeaps(std::uint64_t& bytes, std::uint64_t& blocks);

// "handles 42, private 12.3 MiB, ..." on one line.
std::string Describe(const ProcessFigures& figures);
