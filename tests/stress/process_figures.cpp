#include "process_figures.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>

namespace {

std::uint32_t CountHandles() {
    DWORD reported = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported != 0) return reported;
    // Handle values are multiples of 4; this process never comes near 16384.
    std::uint32_t open = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
    }
    return open;
}

std::uint64_t CommittedPrivateBytes() {
    std::uint64_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char* at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

std::uint32_t CountThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::uint32_t threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    CloseHandle(snapshot);
    return threads;
}

}  // namespace

void CountHeaps(std::uint64_t& bytes, std::uint64_t& blocks) {
    bytes = 0;
    blocks = 0;
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                bytes += entry.cbData;
                ++blocks;
            }
        }
        HeapUnlock(heaps[i]);
    }
}

ProcessFigures SampleProcess() {
    ProcessFigures figures;
    figures.threads = CountThreads();  // first: its snapshot handle is closed again
    figures.handles = CountHandles();
    figures.privateBytes = CommittedPrivateBytes();
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
        figures.workingSet = memory.WorkingSetSize;
        figures.peakWorkingSet = memory.PeakWorkingSetSize;
    }
    CountHeaps(figures.heapBytes, figures.heapBlocks);
    return figures;
}

std::string Describe(const ProcessFigures& figures) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "handles %u, private %.2f MiB, working set %.2f MiB, heap %.1f KiB in %llu blocks, threads %u",
                  figures.handles, figures.privateBytes / 1048576.0, figures.workingSet / 1048576.0,
                  figures.heapBytes / 1024.0, static_cast<unsigned long long>(figures.heapBlocks),
                  figures.threads);
    return line;
}
