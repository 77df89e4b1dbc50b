// Once a job is running, "filename" events with names up to 1 KiB make no
// heap allocation: the statement buffer made for the job's first name is
// reused.
//
// Counted through the sanitizer runtime's allocator hooks, which see every
// malloc, realloc and operator new in the process. So the test exists only in
// the builds that have such a runtime: the native (AddressSanitizer), tsan and
// fuzz builds. The Windows build under Wine has no hook into msvcrt's heap,
// and neither has a native build without sanitizers; there the benchmark
// (bench/callback_benchmark) counts allocations per event instead.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLUGIN_ALLOCATOR_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PLUGIN_ALLOCATOR_HOOKS 1
#endif
#endif

#if defined(PLUGIN_ALLOCATOR_HOOKS)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));

namespace {

std::atomic<bool> Counting{false};
std::atomic<long> Allocations{0};

void OnAllocate(const volatile void*, std::size_t) {
    if (Counting.load(std::memory_order_relaxed)) Allocations.fetch_add(1, std::memory_order_relaxed);
}
void OnFree(const volatile void*) {}

// Installed before main, while this is the only thread.
const int HooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree);

template <typename Body>
long AllocationsDuring(Body body) {
    Allocations = 0;
    Counting = true;
    body();
    Counting = false;
    return Allocations;
}

TEST(HeapUse, FileNameEventsUpToOneKiBAllocateNothingOnceAJobRuns) {
    ASSERT_NE(HooksInstalled, 0);
    {  // The counting sees allocations at all: a malloc and an operator new.
        void* (*volatile allocate)(std::size_t) = std::malloc;
        void* (*volatile allocateObject)(std::size_t) = ::operator new;
        void* block = nullptr;
        void* object = nullptr;
        EXPECT_EQ(AllocationsDuring([&] {
                      block = allocate(8);
                      object = allocateObject(8);
                  }),
                  2);
        std::free(block);
        ::operator delete(object);
    }

    ResetFakeAndPlugin();
    SetParentWindow(FakeHostWindow);
    int statements = 0;
    Fake().sendHook = [&statements](std::uintptr_t, std::uintptr_t, const char*) { ++statements; };
    std::vector<std::string> names;
    for (std::size_t length : {1u, 40u, 259u, 1023u, 1024u, 1000u, 7u}) {
        names.emplace_back(length, 'n');
        names.emplace_back(length, '\x84');  // a Cyrillic letter in OEM 866: converted, not copied
    }

    ArchiveCallback("total_files", 100, 0, nullptr);
    ArchiveCallback("filename", 0, 0, "first.txt");  // the job's first name
    statements = 0;
    const long allocations = AllocationsDuring([&] {
        for (const std::string& name : names) ArchiveCallback("filename", 0, 0, name.c_str());
        ArchiveCallback("total_files", 200, 0, nullptr);
        ArchiveCallback("timer", 0, 0, nullptr);
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(statements, 2 * static_cast<int>(names.size()));  // the events did run
    ResetFakeAndPlugin();
}

// By bytes, the size events allocate nothing either: those that send nothing
// and those that send the new percentage.
TEST(HeapUse, SizeEventsByBytesAllocateNothing) {
    ASSERT_NE(HooksInstalled, 0);
    ResetFakeAndPlugin();
    SetParentWindow(FakeHostWindow);
    int statements = 0;
    Fake().sendHook = [&statements](std::uintptr_t, std::uintptr_t, const char*) { ++statements; };
    SetProgressByBytes(true);
    ArchiveCallback("total_files", 1, 0, nullptr);
    ArchiveCallback("filename", 0, 0, "big.bin");  // the job's first name
    statements = 0;
    const long allocations = AllocationsDuring([&] {
        ArchiveCallback("origsize", 200, 0, nullptr);
        for (std::int32_t mib = 0; mib <= 200; ++mib) {
            ArchiveCallback("read", mib, 200, nullptr);
            ArchiveCallback("write", mib, 0, nullptr);
            ArchiveCallback("write", mib, 0, nullptr);
        }
        ArchiveCallback("timer", 0, 0, nullptr);
        EndByteProgress(true);
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(statements, 100);  // 1 to 99 as the file is written, and 100 at the end
    ResetFakeAndPlugin();
}

}  // namespace

#endif  // PLUGIN_ALLOCATOR_HOOKS
