/*
 * Samples the current process's resource use into ProcessFigures: handle count, committed private
 * memory and unused address space, working set, heap blocks and committed heap bytes, thread count
 * and the memory held by the threads' stacks and TEBs. SampleProcess runs every measurement, while
 * CountHeaps, FreeTlsIndexes and UnusedAddressSpace each take a single figure. Memory is measured
 * by walking regions with VirtualQuery, and residency by asking QueryWorkingSetEx about each
 * 4096-byte page.
 */
#include "process_figures.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

namespace {

std::uint32_t CountHandles() {
    DWORD reported = 0;
    // A reported count of zero is treated as unavailable, and the handles are then counted by
    // probing every value below 0x10000.
    if (GetProcessHandleCount(GetCurrentProcess(), &reported) && reported != 0) return reported;
    // Handle values are multiples of 4; this process never comes near 16384.
    std::uint32_t open = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        // GetHandleInformation succeeds only for a handle that is open.
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
    }
    return open;
}

// Committed private memory, and the unused address space, in one walk.
void WalkAddressSpace(ProcessFigures& figures) {
    MEMORY_BASIC_INFORMATION region;
    const char* at = nullptr;
    // The walk starts from address zero, and each step moves to the end of the region just
    // returned.
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) figures.privateBytes += region.RegionSize;
        // Reserved and free regions both count as unused.
        if (region.State != MEM_COMMIT) figures.unusedAddressSpace += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        // Stops when the next address wraps past the top of the address space.
        if (next <= at) break;
        at = next;
    }
}

using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

QueryThread QueryThreadFunction() {
    // Looked up once; it is null when ntdll.dll does not export the function, and ReadThread then
    // reads nothing.
    static const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    return query;
}

// The allocations a thread owns: its stack's, the one that starts right at
// its stack's base (under Wine the thread's second stack, for the system's
// side), and its TEB's (Wine keeps TEBs in blocks shared by many threads).
bool ReadThread(DWORD threadId, std::set<std::uintptr_t>& allocations) {
    constexpr int ThreadBasicInformation = 0;
    struct BasicInformation {
        LONG exitStatus;
        void* teb;
        ULONG_PTR process, thread, affinity;
        LONG priority, basePriority;
    };
    const QueryThread query = QueryThreadFunction();
    if (query == nullptr) return false;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return false;
    BasicInformation basic{};
    // A status of 0 means success; a null TEB leaves nothing to read.
    const bool read = query(thread, ThreadBasicInformation, &basic, sizeof basic, nullptr) == 0 && basic.teb != nullptr;
    CloseHandle(thread);
    if (!read) return false;
    const auto* tib = static_cast<const NT_TIB*>(basic.teb);
    constexpr std::size_t DeallocationStackOffset = 0xE0C;  // in a 32-bit TEB
    void* const stackAllocation = *reinterpret_cast<void* const*>(static_cast<const char*>(basic.teb) + DeallocationStackOffset);
    MEMORY_BASIC_INFORMATION region;
    // Each address is turned into the base of its whole allocation, so the set holds one entry per
    // allocation even when threads share a TEB block.
    for (const void* at : {static_cast<const void*>(stackAllocation), static_cast<const void*>(basic.teb)})
        if (at != nullptr && VirtualQuery(at, &region, sizeof region) == sizeof region)
            allocations.insert(reinterpret_cast<std::uintptr_t>(region.AllocationBase));
    // Kept only when an allocation starts exactly at the stack base.
    if (VirtualQuery(tib->StackBase, &region, sizeof region) == sizeof region && region.AllocationBase == tib->StackBase)
        allocations.insert(reinterpret_cast<std::uintptr_t>(region.AllocationBase));
    return true;
}

// Adds the committed and resident bytes of [at, end) to the totals.
void MeasureRange(const char* at, const char* end, std::uint64_t& committed, std::uint64_t& resident) {
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages;
    MEMORY_BASIC_INFORMATION region;
    while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
        const char* regionEnd = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        const char* stop = regionEnd < end ? regionEnd : end;
        if (region.State == MEM_COMMIT) {
            committed += static_cast<std::uint64_t>(stop - at);
            // Pages are taken as 4096 bytes, so a committed 12288-byte stretch is queried as three
            // pages.
            pages.resize(static_cast<std::size_t>(stop - at) / 4096);
            for (std::size_t i = 0; i < pages.size(); ++i) pages[i].VirtualAddress = const_cast<char*>(at) + i * 4096;
            if (QueryWorkingSetEx(GetCurrentProcess(), pages.data(), static_cast<DWORD>(pages.size() * sizeof pages[0])))
                for (const auto& page : pages) resident += page.VirtualAttributes.Valid ? 4096 : 0;
        }
        at = stop;
    }
}

// Committed and resident bytes of one whole allocation.
void MeasureAllocation(std::uintptr_t base, std::uint64_t& committed, std::uint64_t& resident) {
    MEMORY_BASIC_INFORMATION region;
    const char* at = reinterpret_cast<const char*>(base);
    // Regions are followed until one belongs to another allocation, which gives this allocation's
    // end.
    while (VirtualQuery(at, &region, sizeof region) == sizeof region &&
           reinterpret_cast<std::uintptr_t>(region.AllocationBase) == base) {
        at += region.RegionSize;
    }
    MeasureRange(reinterpret_cast<const char*>(base), at, committed, resident);
}

void CountThreads(ProcessFigures& figures) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    // A set, so an allocation shared by several threads is measured only once.
    std::set<std::uintptr_t> allocations;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot holds the threads of every process, and only this process's threads are
        // counted.
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        ++figures.threads;
        // A thread that cannot be read is still counted, but adds no memory.
        ReadThread(entry.th32ThreadID, allocations);
    }
    CloseHandle(snapshot);
    for (const std::uintptr_t base : allocations) MeasureAllocation(base, figures.threadMemory, figures.threadWorkingSet);
}

void WalkHeaps(ProcessFigures& figures) {
    HANDLE heaps[256];
    // At most 256 heaps are read. GetProcessHeaps returns the full count when there are more,
    // hence the second bound in the loop.
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) continue;
        std::vector<std::pair<const char*, const char*>> regions;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            // Busy entries are allocated blocks, and cbData is their size.
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                figures.heapBytes += entry.cbData;
                ++figures.heapBlocks;
            }
            if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
                const char* begin = static_cast<const char*>(entry.lpData);
                // A region's end is taken as the later of its data end and its last block.
                const char* end = std::max(begin + entry.cbData, static_cast<const char*>(entry.Region.lpLastBlock));
                regions.emplace_back(begin, end);
            }
        }
        HeapUnlock(heaps[i]);
        // Regions are measured after HeapUnlock, so the heap stays locked only for the walk.
        for (const auto& [begin, end] : regions) MeasureRange(begin, end, figures.heapCommitted, figures.heapWorkingSet);
    }
}

}  // namespace

void CountHeaps(std::uint64_t& bytes, std::uint64_t& blocks) {
    ProcessFigures figures;
    WalkHeaps(figures);
    bytes = figures.heapBytes;
    blocks = figures.heapBlocks;
}

std::uint32_t FreeTlsIndexes() {
    // A process has 1,088 at most (64, and 1,024 more on demand).
    std::vector<DWORD> taken;
    // Indexes are taken until none is left, up to 4096, and then all freed, so the count is of
    // those that were free.
    taken.reserve(1088);
    while (taken.size() < 4096) {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) break;
        taken.push_back(index);
    }
    for (const DWORD index : taken) TlsFree(index);
    return static_cast<std::uint32_t>(taken.size());
}

std::uint64_t UnusedAddressSpace() {
    ProcessFigures figures;
    WalkAddressSpace(figures);
    return figures.unusedAddressSpace;
}

ProcessFigures SampleProcess() {
    ProcessFigures figures;
    CountThreads(figures);  // first: the handles it opens are closed again
    figures.handles = CountHandles();
    WalkAddressSpace(figures);
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
        figures.workingSet = memory.WorkingSetSize;
        figures.peakWorkingSet = memory.PeakWorkingSetSize;
    }
    WalkHeaps(figures);
    return figures;
}

std::string Describe(const ProcessFigures& figures) {
    char line[400];
    int length = std::snprintf(
        line, sizeof line, "handles %u, private %.2f MiB, working set %.2f MiB, heap %.1f KiB in %llu blocks, threads %u",
        figures.handles, figures.privateBytes / 1048576.0, figures.workingSet / 1048576.0, figures.heapBytes / 1024.0,
        static_cast<unsigned long long>(figures.heapBlocks), figures.threads);
    auto append = [&](const char* format, auto... values) {
        // snprintf returns the length it wanted to write. Once the line is full or an error
        // occurs, any further parts are dropped.
        if (length > 0 && length < static_cast<int>(sizeof line))
            length += std::snprintf(line + length, sizeof line - length, format, values...);
    };
    // The thread-memory part appears only when some thread memory was found.
    if (figures.threadMemory != 0)
        append(" owning %.2f MiB private, %.2f MiB working set", figures.threadMemory / 1048576.0,
               figures.threadWorkingSet / 1048576.0);
    append(", heaps committed %.2f MiB", figures.heapCommitted / 1048576.0);
    append(", address space unused %.0f MiB", figures.unusedAddressSpace / 1048576.0);
    return line;
}
