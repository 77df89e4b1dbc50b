// memory-at-scale [events]: one job of a million "filename" events (by
// default) through the real Plugin.dll under Wine, the stand-in unarc.dll
// replaying them as fast as the callback answers, to see that the plug-in's
// memory stays flat however many files an archive holds.
//
// Printed: the process's peak working set before and after the job; its
// private bytes, working set and heap (busy blocks in every process heap)
// sampled from the window procedure at event 1,000 and at the last event;
// and the heap allocations the plug-in itself made per event in between,
// counted by pointing Plugin.dll's imports of msvcrt's malloc, calloc and
// realloc at counting wrappers. Goals: memory within 1 MiB of event 1,000
// at the last event, and no allocation per event in steady state.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_host.h"

namespace {

// --- counting the plug-in's heap calls -----------------------------------------

using MallocFunction = void*(__cdecl*)(std::size_t);
using CallocFunction = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFunction = void*(__cdecl*)(void*, std::size_t);
using FreeFunction = void(__cdecl*)(void*);

MallocFunction RealMalloc = nullptr;
CallocFunction RealCalloc = nullptr;
ReallocFunction RealRealloc = nullptr;
FreeFunction RealFree = nullptr;
volatile LONG Allocations = 0;  // malloc, calloc and realloc calls by Plugin.dll
volatile LONG Frees = 0;

void* __cdecl CountingMalloc(std::size_t size) {
    InterlockedIncrement(&Allocations);
    return RealMalloc(size);
}
void* __cdecl CountingCalloc(std::size_t count, std::size_t size) {
    InterlockedIncrement(&Allocations);
    return RealCalloc(count, size);
}
void* __cdecl CountingRealloc(void* block, std::size_t size) {
    InterlockedIncrement(&Allocations);
    return RealRealloc(block, size);
}
void __cdecl CountingFree(void* block) {
    if (block != nullptr) InterlockedIncrement(&Frees);
    RealFree(block);
}

// Points the module's imports of the four functions from msvcrt.dll at the
// counting ones. Returns how many it found.
int CountHeapCalls(HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int hooked = 0;
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        if (lstrcmpiA(reinterpret_cast<char*>(base + library->Name), "msvcrt.dll") != 0 ||
            library->OriginalFirstThunk == 0)
            continue;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
            const char* function =
                reinterpret_cast<const char*>(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)->Name);
            void* counting = nullptr;
            void** real = nullptr;
            if (std::strcmp(function, "malloc") == 0) {
                counting = reinterpret_cast<void*>(CountingMalloc);
                real = reinterpret_cast<void**>(&RealMalloc);
            } else if (std::strcmp(function, "calloc") == 0) {
                counting = reinterpret_cast<void*>(CountingCalloc);
                real = reinterpret_cast<void**>(&RealCalloc);
            } else if (std::strcmp(function, "realloc") == 0) {
                counting = reinterpret_cast<void*>(CountingRealloc);
                real = reinterpret_cast<void**>(&RealRealloc);
            } else if (std::strcmp(function, "free") == 0) {
                counting = reinterpret_cast<void*>(CountingFree);
                real = reinterpret_cast<void**>(&RealFree);
            } else {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection);
            *real = reinterpret_cast<void*>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(counting);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            ++hooked;
        }
    }
    return hooked;
}

// --- the samples -------------------------------------------------------------------

constexpr std::uint64_t EarlyEvent = 1000;

struct Sample {
    ProcessFigures memory;
    LONG allocations = 0;
    DWORD tick = 0;
};

std::uint64_t Events = 1000000;
Sample AtEarlyEvent, AtLastEvent;

// Taken in the window procedure while the worker waits in SendMessage, at
// the percentage statement of the early event and of the last one.
void Observe(std::uint64_t count, const char*) {
    if (count == 2 * EarlyEvent || count == 2 * Events) {
        Sample& sample = count == 2 * Events ? AtLastEvent : AtEarlyEvent;
        sample.allocations = Allocations;
        sample.memory = SampleProcess();
        sample.tick = GetTickCount();
    }
}

void PrintFigures(const char* when, const ProcessFigures& figures) {
    std::printf("  %-22s private %8.2f MiB  working set %8.2f MiB  heap %9.1f KiB in %6llu blocks\n", when,
                Mebibytes(figures.privateBytes), Mebibytes(figures.workingSet), figures.heapBytes / 1024.0,
                static_cast<unsigned long long>(figures.heapBlocks));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) Events = std::max<std::uint64_t>(2 * EarlyEvent, std::strtoull(argv[1], nullptr, 10));
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);

    CloseBoxesOnThisThread();
    const HWND window = CreateBenchWindow(Observe);
    const std::string archive = PrepareReplay(static_cast<std::uint32_t>(Events));
    BenchPlugin plugin;
    if (!LoadBenchPlugin(plugin)) {
        std::fprintf(stderr, "memory-at-scale: Plugin.dll cannot be loaded\n");
        return 2;
    }
    const int hooked = CountHeapCalls(plugin.module);
    std::printf("memory at scale: one job of %llu \"filename\" events through Plugin.dll (%d heap imports counted)\n",
                static_cast<unsigned long long>(Events), hooked);
    if (hooked != 4) {
        std::fprintf(stderr, "memory-at-scale: Plugin.dll's imports of malloc, calloc, realloc and free not all found\n");
        return 2;
    }

    const ProcessFigures before = SampleProcess();
    const DWORD start = GetTickCount();
    StartJob(plugin, window, archive);
    WaitPumping([] { return StatementsReceived() >= 2 * Events; });
    const DWORD end = GetTickCount();
    if (!UnloadAndWait(plugin)) {
        std::fprintf(stderr, "memory-at-scale: the job never ended\n");
        return 2;
    }
    const ProcessFigures after = SampleProcess();
    DeleteFileA(archive.c_str());

    std::printf("  %llu statements received in %.1f s (%.1f us per event)\n",
                static_cast<unsigned long long>(StatementsReceived()), (end - start) / 1000.0,
                (end - start) * 1000.0 / static_cast<double>(Events));
    std::printf("  peak working set: %.2f MiB before the job, %.2f MiB after it\n", Mebibytes(before.peakWorkingSet),
                Mebibytes(after.peakWorkingSet));
    PrintFigures("before the job", before);
    PrintFigures("at event 1,000", AtEarlyEvent.memory);
    char lastLabel[40];
    std::snprintf(lastLabel, sizeof lastLabel, "at event %llu", static_cast<unsigned long long>(Events));
    PrintFigures(lastLabel, AtLastEvent.memory);
    PrintFigures("after the job", after);

    const auto grown = [](std::uint64_t from, std::uint64_t to) {
        return static_cast<double>(static_cast<std::int64_t>(to - from));
    };
    const double privateGrowth = grown(AtEarlyEvent.memory.privateBytes, AtLastEvent.memory.privateBytes);
    const double heapGrowth = grown(AtEarlyEvent.memory.heapBytes, AtLastEvent.memory.heapBytes);
    const double workingSetGrowth = grown(AtEarlyEvent.memory.workingSet, AtLastEvent.memory.workingSet);
    const double steadyEvents = static_cast<double>(Events - EarlyEvent);
    const double allocationsPerEvent = (AtLastEvent.allocations - AtEarlyEvent.allocations) / steadyEvents;
    std::printf("  from event 1,000 to the last: private %+.1f KiB, working set %+.1f KiB, heap %+.1f KiB\n",
                privateGrowth / 1024, workingSetGrowth / 1024, heapGrowth / 1024);
    std::printf("  the plug-in's heap allocations: %ld up to event 1,000, %ld more in the next %.0f events (%.6f per event); %ld frees in all\n",
                AtEarlyEvent.allocations, AtLastEvent.allocations - AtEarlyEvent.allocations, steadyEvents,
                allocationsPerEvent, static_cast<LONG>(Frees));
    const bool flat = std::max({privateGrowth, heapGrowth, workingSetGrowth}) <= 1048576.0;
    std::printf("goal: memory flat (within 1 MiB of event 1,000): %s\n", flat ? "met" : "NOT MET");
    std::printf("goal: no allocation per event in steady state: %s\n", allocationsPerEvent == 0 ? "met" : "NOT MET");
    return StatementsReceived() == 2 * Events ? 0 : 1;
}
