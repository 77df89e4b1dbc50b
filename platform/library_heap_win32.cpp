// The job's heap: every block the library allocates (malloc, calloc,
// realloc, _strdup, and what it asks of the system with VirtualAlloc) comes
// from memory the job owns, and all of it goes back when the job ends,
// whatever the library leaked or damaged.
//
// Small blocks are carved from chunks of 1 MiB, by size class, and kept on
// a free list per class when freed; large ones have a region each. The list
// of regions lives in the plug-in's memory, not in the blocks: the job's end
// releases every region without reading a byte the library could have
// written. A block's header and the free lists do live in the job's memory,
// so the library can damage them: every pointer taken from them is checked
// to lie in a region of the job's before it is used, so the heap never hands
// out, nor writes to, memory that is not the job's. A lock of the heap's is
// one of the fence's, so a thread that died holding it keeps no one waiting
// beyond the end of its call.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/library_fence_win32.h"

namespace {

constexpr std::size_t ChunkSize = 1u << 20;
constexpr std::size_t SmallestStep = 16;
constexpr int StepClasses = 64;                      // 16 ... 1024 bytes
constexpr std::size_t LargestSmall = 128u << 10;     // then 2 KiB ... 128 KiB
constexpr std::size_t LargeAlignment = 64u << 10;
constexpr std::size_t LargeHeader = 16;
constexpr std::size_t SpareLargest = 64u << 20;  // larger regions go back at once

constexpr std::uint32_t SmallTag = 0x4A0B5100;  // | class
constexpr std::uint32_t LargeTag = 0x4A0B5BFF;

struct BlockHeader {
    std::uint32_t tag;
    std::uint32_t size;  // small: the class's size; large: the size asked
};

int ClassOf(std::size_t size) {
    if (size <= SmallestStep * StepClasses) return size == 0 ? 0 : static_cast<int>((size - 1) / SmallestStep);
    int klass = StepClasses;
    for (std::size_t classSize = 2048; classSize < size; classSize <<= 1) ++klass;
    return klass;
}

std::size_t ClassSize(int klass) {
    return klass < StepClasses ? (klass + 1) * SmallestStep : std::size_t{2048} << (klass - StepClasses);
}

JobHeap& Heap() { return Job.heap; }

// The region holding address, or null. Under the heap's lock.
HeapRegion* RegionOf(std::uintptr_t address) {
    JobHeap& heap = Heap();
    std::size_t low = 0, high = heap.regionCount;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        const HeapRegion& region = heap.regions[middle];
        if (address < region.base) high = middle;
        else if (address - region.base >= region.size) low = middle + 1;
        else return &heap.regions[middle];
    }
    return nullptr;
}

bool AddRegion(std::uintptr_t base, std::size_t size) {
    JobHeap& heap = Heap();
    if (heap.regionCount == heap.regionCapacity) {
        const std::size_t capacity = heap.regionCapacity != 0 ? heap.regionCapacity * 2 : 64;
        auto* grown = static_cast<HeapRegion*>(std::realloc(heap.regions, capacity * sizeof(HeapRegion)));
        if (grown == nullptr) return false;
        heap.regions = grown;
        heap.regionCapacity = capacity;
    }
    std::size_t at = heap.regionCount;
    while (at > 0 && heap.regions[at - 1].base > base) --at;
    std::memmove(heap.regions + at + 1, heap.regions + at, (heap.regionCount - at) * sizeof(HeapRegion));
    heap.regions[at] = {base, size};
    ++heap.regionCount;
    heap.committed += size;
    if (heap.committed > heap.largestCommitted) heap.largestCommitted = heap.committed;
    return true;
}

void* NewRegion(std::size_t size) {
    void* base = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base != nullptr && !AddRegion(reinterpret_cast<std::uintptr_t>(base), size)) {
        VirtualFree(base, 0, MEM_RELEASE);
        base = nullptr;
    }
    return base;
}

void RefusedMemory(std::size_t size) {
    const LONG asked = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(size);
    InterlockedCompareExchange(&Heap().refusedSize, asked != 0 ? asked : 1, 0);
    errno = ENOMEM;
}

// A block of the class, under the heap's lock.
void* TakeSmall(int klass) {
    JobHeap& heap = Heap();
    if (void* block = heap.freeBlocks[klass]) {
        // The free list runs through freed blocks, which the library may
        // still write to: a link that leads out of the job's memory, or to a
        // block of another class, ends the list.
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        const HeapRegion* region = RegionOf(at);
        if (region != nullptr && at - region->base >= sizeof(BlockHeader) &&
            region->base + region->size - at >= ClassSize(klass) &&
            reinterpret_cast<BlockHeader*>(at - sizeof(BlockHeader))->tag == (SmallTag | klass)) {
            void* next = *static_cast<void**>(block);
            heap.freeBlocks[klass] = next;
            return block;
        }
        heap.freeBlocks[klass] = nullptr;
    }
    const std::size_t need = sizeof(BlockHeader) + ClassSize(klass);
    if (heap.chunkEnd - heap.chunkAt < need) {
        auto* chunk = static_cast<BYTE*>(NewRegion(ChunkSize));
        if (chunk == nullptr) return nullptr;
        heap.chunkAt = reinterpret_cast<std::uintptr_t>(chunk);
        heap.chunkEnd = heap.chunkAt + ChunkSize;
    }
    auto* header = reinterpret_cast<BlockHeader*>(heap.chunkAt);
    heap.chunkAt += need;
    header->tag = SmallTag | static_cast<std::uint32_t>(klass);
    header->size = static_cast<std::uint32_t>(ClassSize(klass));
    return header + 1;
}

// A spare region of at least size bytes and at most twice as many, taken
// from the spares; or null.
BYTE* TakeSpare(std::size_t size) {
    JobHeap& heap = Heap();
    std::size_t best = heap.spareCount;
    for (std::size_t i = 0; i < heap.spareCount; ++i)
        if (heap.spare[i].size >= size && heap.spare[i].size / 2 <= size &&
            (best == heap.spareCount || heap.spare[i].size < heap.spare[best].size))
            best = i;
    if (best == heap.spareCount) return nullptr;
    auto* region = reinterpret_cast<BYTE*>(heap.spare[best].base);
    heap.spare[best] = heap.spare[--heap.spareCount];
    return region;
}

void* TakeLarge(std::size_t size) {
    if (size > (std::size_t{1} << 31)) return nullptr;
    const std::size_t regionSize = (size + LargeHeader + LargeAlignment - 1) & ~(LargeAlignment - 1);
    BYTE* region = TakeSpare(regionSize);
    if (region == nullptr) region = static_cast<BYTE*>(NewRegion(regionSize));
    if (region == nullptr) return nullptr;
    auto* header = reinterpret_cast<BlockHeader*>(region + LargeHeader - sizeof(BlockHeader));
    header->tag = LargeTag;
    header->size = static_cast<std::uint32_t>(size);
    return region + LargeHeader;
}

// The usable size of a block of the job's, or 0 when the pointer is not one.
// Under the heap's lock.
std::size_t UsableSize(const void* block) {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const HeapRegion* region = RegionOf(at);
    if (region == nullptr || at - region->base < sizeof(BlockHeader)) return 0;
    const auto* header = reinterpret_cast<const BlockHeader*>(at - sizeof(BlockHeader));
    if (header->tag == LargeTag && at == region->base + LargeHeader) return header->size;
    const std::uint32_t klass = header->tag ^ SmallTag;
    if (klass < static_cast<std::uint32_t>(HeapClasses) && header->size == ClassSize(static_cast<int>(klass)) &&
        region->base + region->size - at >= header->size)
        return header->size;
    return 0;
}

void* __cdecl FencedMalloc(std::size_t size) { return JobAllocate(size); }

void* __cdecl FencedCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        RefusedMemory(SIZE_MAX);
        return nullptr;
    }
    void* block = JobAllocate(count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}

void* __cdecl FencedRealloc(void* block, std::size_t size) {
    if (block == nullptr) return JobAllocate(size);
    if (size == 0) {
        JobFree(block);
        return nullptr;
    }
    EnterFenceLock(Heap().lock);
    const std::size_t usable = UsableSize(block);
    LeaveFenceLock(Heap().lock);
    if (usable == 0) {
        errno = EINVAL;
        return nullptr;  // not a block of the job's: nothing is read from it
    }
    if (size <= usable && (usable <= LargestSmall || size > usable / 2)) return block;
    void* moved = JobAllocate(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, size < usable ? size : usable);
    JobFree(block);
    return moved;
}

void __cdecl FencedFree(void* block) { JobFree(block); }

char* __cdecl FencedStrdup(const char* text) {
    if (text == nullptr) return nullptr;
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(JobAllocate(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// --- what the library asks of the system ------------------------------------------

// The region of the library's own holding address (its base), or 0.
std::uintptr_t OwnRegionOf(const void* address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(address, &region, sizeof region) == 0 || region.State == MEM_FREE) return 0;
    const auto base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    return IsOwned(Job.regions, base) ? base : 0;
}

bool InImage(const void* address, SIZE_T size) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto image = reinterpret_cast<std::uintptr_t>(Job.image);
    return at >= image && at - image < Job.imageSize && size <= Job.imageSize - (at - image);
}

LPVOID WINAPI FencedVirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection) {
    // Committing in a region of its own, or reserving anew; never in memory
    // it was not given.
    if (address != nullptr && (type & MEM_RESERVE) == 0 && OwnRegionOf(address) == 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    void* got = VirtualAlloc(address, size, type, protection);
    // MEM_COMMIT alone at no address reserves as well: a region of its own
    // too, which it may free and the job's end frees if it does not.
    const bool reserves = (type & MEM_RESERVE) != 0 || address == nullptr;
    if (got != nullptr && reserves) {
        // A new reservation: where the system put it is its base, unless
        // an address was asked for (which the system rounds down).
        void* base = got;
        if (address != nullptr) {
            MEMORY_BASIC_INFORMATION region{};
            VirtualQuery(got, &region, sizeof region);
            base = region.AllocationBase;
        }
        if (!IsOwned(Job.regions, reinterpret_cast<std::uintptr_t>(base)) &&
            !AddOwned(Job.regions, reinterpret_cast<std::uintptr_t>(base))) {
            VirtualFree(base, 0, MEM_RELEASE);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            got = nullptr;
        }
    }
    if (got == nullptr && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) RefusedMemory(size);
    return got;
}

BOOL WINAPI FencedVirtualFree(LPVOID address, SIZE_T size, DWORD type) {
    // A release names the region's base; a decommit any address in it.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t base = (type & MEM_RELEASE) != 0 ? (IsOwned(Job.regions, at) ? at : 0) : OwnRegionOf(address);
    if (base == 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    const BOOL freed = VirtualFree(address, size, type);
    if (freed && (type & MEM_RELEASE) != 0) TakeOwned(Job.regions, base);
    return freed;
}

BOOL WINAPI FencedVirtualProtect(LPVOID address, SIZE_T size, DWORD protection, PDWORD old) {
    if (!InImage(address, size) && OwnRegionOf(address) == 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    return VirtualProtect(address, size, protection, old);
}

// A message the system allocates is copied into the job's heap, so that
// LocalFree is asked only for the job's blocks.
DWORD WINAPI FencedFormatMessageA(DWORD flags, LPCVOID source, DWORD message, DWORD language, LPSTR buffer,
                                  DWORD size, va_list* arguments) {
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0)
        return FormatMessageA(flags, source, message, language, buffer, size, arguments);
    char* system = nullptr;
    const DWORD length =
        FormatMessageA(flags, source, message, language, reinterpret_cast<LPSTR>(&system), size, arguments);
    char* copy = length != 0 ? static_cast<char*>(JobAllocate(length + 1)) : nullptr;
    if (copy != nullptr) std::memcpy(copy, system, length + 1);
    if (system != nullptr) LocalFree(system);
    *reinterpret_cast<char**>(buffer) = copy;
    return copy != nullptr ? length : 0;
}

HLOCAL WINAPI FencedLocalFree(HLOCAL memory) {
    if (memory == nullptr) return nullptr;
    if (!IsJobMemory(memory, 1)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    JobFree(memory);
    return nullptr;
}

}  // namespace

#define FENCED_AS(name, function) extern void* const Fenced_##name = reinterpret_cast<void*>(&function);
FENCED_AS(malloc, FencedMalloc)
FENCED_AS(calloc, FencedCalloc)
FENCED_AS(realloc, FencedRealloc)
FENCED_AS(free, FencedFree)
FENCED_AS(_strdup, FencedStrdup)
FENCED_AS(VirtualAlloc, FencedVirtualAlloc)
FENCED_AS(VirtualFree, FencedVirtualFree)
FENCED_AS(VirtualProtect, FencedVirtualProtect)
FENCED_AS(FormatMessageA, FencedFormatMessageA)
FENCED_AS(LocalFree, FencedLocalFree)
#undef FENCED_AS

void OpenJobHeap() {
    JobHeap& heap = Heap();
    heap = JobHeap{};
    InitFenceLock(heap.lock);
}

void CloseJobHeap() {
    JobHeap& heap = Heap();
    for (std::size_t i = 0; i < heap.regionCount; ++i)
        VirtualFree(reinterpret_cast<void*>(heap.regions[i].base), 0, MEM_RELEASE);
    std::free(heap.regions);
    DeleteFenceLock(heap.lock);
    heap = JobHeap{};
}

void* JobAllocate(std::size_t size) {
    LeaveIfCallIsOver();
    JobHeap& heap = Heap();
    EnterFenceLock(heap.lock);
    void* block = size <= LargestSmall ? TakeSmall(ClassOf(size)) : TakeLarge(size);
    LeaveFenceLock(heap.lock);
    if (block == nullptr) RefusedMemory(size);
    return block;
}

void JobFree(void* block) {
    if (block == nullptr) return;
    JobHeap& heap = Heap();
    EnterFenceLock(heap.lock);
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    HeapRegion* region = RegionOf(at);
    if (region != nullptr && at - region->base >= sizeof(BlockHeader)) {
        auto* header = reinterpret_cast<BlockHeader*>(at - sizeof(BlockHeader));
        const std::uint32_t klass = header->tag ^ SmallTag;
        if (header->tag == LargeTag && at == region->base + LargeHeader) {
            header->tag = 0;  // freed: a second free finds no block here
            if (heap.spareCount < std::size(heap.spare) && region->size <= SpareLargest) {
                heap.spare[heap.spareCount++] = *region;  // stays one of the job's regions
            } else {
                const std::size_t index = static_cast<std::size_t>(region - heap.regions);
                VirtualFree(reinterpret_cast<void*>(region->base), 0, MEM_RELEASE);
                heap.committed -= region->size;
                std::memmove(region, region + 1, (heap.regionCount - index - 1) * sizeof(HeapRegion));
                --heap.regionCount;
            }
        } else if (klass < static_cast<std::uint32_t>(HeapClasses) &&
                   region->base + region->size - at >= ClassSize(static_cast<int>(klass))) {
            *static_cast<void**>(block) = heap.freeBlocks[klass];
            heap.freeBlocks[klass] = block;
        }
        // Anything else is not a block of the heap's: left alone.
    }
    LeaveFenceLock(heap.lock);
}

bool IsJobMemory(const void* address, std::size_t size) {
    JobHeap& heap = Heap();
    EnterFenceLock(heap.lock);
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const HeapRegion* region = RegionOf(at);
    const bool inside = region != nullptr && region->base + region->size - at >= size;
    LeaveFenceLock(heap.lock);
    return inside;
}

void FreeJobRegions() {
    std::uintptr_t base = 0;
    while (TakeAnyOwned(Job.regions, base)) VirtualFree(reinterpret_cast<void*>(base), 0, MEM_RELEASE);
}
