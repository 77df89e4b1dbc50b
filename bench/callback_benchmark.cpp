// What one call of the progress callback costs, with the host's window
// replaced by a sink that only reads the statement's bytes (as the host must,
// to find their end):
//   FileNameEvent/N/W    a "filename" event with an N-byte name: the name and
//                        progress statements built and sent, the name checked
//                        one byte after the other (W 0) or with SSE2 (1); a
//                        way the processor lacks is skipped
//   NameCheck/N/W        the check of a plain ASCII name alone, the same ways
//   IgnoredEvent/...     an event the callback does not act on
//   QuietEventByBytes/...  by bytes, an event that sends nothing: a "write"
//                        that does not move the percentage, or one ignored
//   StatementFloor/N/0   the least such an event can cost: both statements'
//                        bytes copied into buffers, nothing else
//   StatementFloor/N/1   the same, each statement then handed to the sink
//   Percentage           the percentage alone, for a count and total as in a job
// Every figure comes with the heap allocations and frees per event, counted
// after a warm-up event; the callback is meant to make none for names up to
// 1 KiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench/callback_job.h"
#include "extraction/entry_names.h"
#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

// --- counting the heap ------------------------------------------------------
// malloc and its kin are replaced for the whole process (glibc lets a program
// define them and keeps its own under __libc_*), so allocations made inside
// shared libraries count too; operator new and delete are replaced as well.

namespace {
std::atomic<std::uint64_t> Allocations{0};  // malloc, calloc, realloc, new
std::atomic<std::uint64_t> Frees{0};        // free and delete of a non-null pointer
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept {
    Allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    Allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
    Allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
void free(void* block) noexcept {
    if (block != nullptr) Frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(block);
}
}

void* operator new(std::size_t size) {
    Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = __libc_malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
    if (block != nullptr) Frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

namespace {

// Measures the heap traffic of the timed loop it spans.
class HeapCount {
public:
    HeapCount()
        : allocations_(Allocations.load(std::memory_order_relaxed)),
          frees_(Frees.load(std::memory_order_relaxed)) {}
    void Report(benchmark::State& state) const {
        const auto perEvent = benchmark::Counter::kAvgIterations;
        state.counters["allocs/event"] = benchmark::Counter(
            static_cast<double>(Allocations.load(std::memory_order_relaxed) - allocations_), perEvent);
        state.counters["frees/event"] = benchmark::Counter(
            static_cast<double>(Frees.load(std::memory_order_relaxed) - frees_), perEvent);
    }

private:
    std::uint64_t allocations_;
    std::uint64_t frees_;
};

// --- the plug-in's side -----------------------------------------------------

void Sink(std::uintptr_t, std::uintptr_t, const char* statement) {
    benchmark::DoNotOptimize(std::strlen(statement));
}

// A job in its stride, the sink in place of the host.
void StartJob() { StartBenchJob(Sink); }

// The name check goes the way range(1) says while it is in scope.
class CheckPathScope {
public:
    explicit CheckPathScope(benchmark::State& state)
        : before_(AsciiCheckPathInUse()), runs_(ChooseAsciiCheckPath(static_cast<AsciiCheckPath>(state.range(1)))) {
        if (!runs_) state.SkipWithError("this processor lacks that way");
    }
    ~CheckPathScope() { ChooseAsciiCheckPath(before_); }
    CheckPathScope(const CheckPathScope&) = delete;
    CheckPathScope& operator=(const CheckPathScope&) = delete;
    bool Runs() const { return runs_; }

private:
    AsciiCheckPath before_;
    bool runs_;
};

void FileNameEvent(benchmark::State& state) {
    const CheckPathScope path(state);
    if (!path.Runs()) return;
    const std::string name = BenchFileName(static_cast<std::size_t>(state.range(0)));
    StartJob();
    ArchiveCallback("filename", 0, 0, name.c_str());  // warm-up: the buffer is made here
    const HeapCount heap;
    for (auto _ : state) benchmark::DoNotOptimize(ArchiveCallback("filename", 0, 0, name.c_str()));
    heap.Report(state);
    ResetFakeAndPlugin();
}
BENCHMARK(FileNameEvent)->ArgsProduct({{40, 1024}, {0, 1}});

void NameCheck(benchmark::State& state) {
    const CheckPathScope path(state);
    if (!path.Runs()) return;
    const std::string name = BenchFileName(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const char* bytes = name.data();
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(CheckAsciiEntryName(bytes, name.size()));
    }
}
BENCHMARK(NameCheck)->ArgsProduct({{40, 1024}, {0, 1}});

void IgnoredEvent(benchmark::State& state, const char* eventName) {
    StartJob();
    ArchiveCallback(eventName, 65536, 0, nullptr);
    const HeapCount heap;
    for (auto _ : state) benchmark::DoNotOptimize(ArchiveCallback(eventName, 65536, 0, nullptr));
    heap.Report(state);
    ResetFakeAndPlugin();
}
BENCHMARK_CAPTURE(IgnoredEvent, timer, "timer");
BENCHMARK_CAPTURE(IgnoredEvent, write, "write");

// By bytes: an event that sends nothing, in a job of 200 MiB whose
// percentage the first "write" has already moved as far as it goes.
void QuietEventByBytes(benchmark::State& state, const char* eventName) {
    StartJob();
    SetProgressByBytes(true);
    ArchiveCallback("origsize", 200, 0, nullptr);
    ArchiveCallback("write", 200, 0, nullptr);
    ArchiveCallback(eventName, 200, 0, nullptr);
    const HeapCount heap;
    for (auto _ : state) benchmark::DoNotOptimize(ArchiveCallback(eventName, 200, 0, nullptr));
    heap.Report(state);
    ResetFakeAndPlugin();
}
BENCHMARK_CAPTURE(QuietEventByBytes, timer, "timer");
BENCHMARK_CAPTURE(QuietEventByBytes, read, "read");
BENCHMARK_CAPTURE(QuietEventByBytes, write, "write");

void StatementFloor(benchmark::State& state) {
    const std::string name = BenchFileName(static_cast<std::size_t>(state.range(0)));
    const bool send = state.range(1) != 0;
    StartJob();
    static constexpr char NamePrefix[] = "ArcFileName$ = '";
    static constexpr char Progress[] = "ArcProgress$ = '42'";
    std::string nameStatement(sizeof NamePrefix + name.size() + 2, '\0');
    char progressStatement[32];
    const HeapCount heap;
    for (auto _ : state) {
        char* out = nameStatement.data();
        benchmark::DoNotOptimize(out);
        std::memcpy(out, NamePrefix, sizeof NamePrefix - 1);
        std::memcpy(out + sizeof NamePrefix - 1, name.data(), name.size());
        out[sizeof NamePrefix - 1 + name.size()] = '\'';
        out[sizeof NamePrefix + name.size()] = '\0';
        char* progress = progressStatement;
        benchmark::DoNotOptimize(progress);
        std::memcpy(progress, Progress, sizeof Progress);
        if (send) {
            Fake().sendHook(FakeHostWindow, 1, out);
            Fake().sendHook(FakeHostWindow, 1, progress);
        }
        benchmark::ClobberMemory();
    }
    heap.Report(state);
    ResetFakeAndPlugin();
}
BENCHMARK(StatementFloor)->Args({40, 0})->Args({1024, 0})->Args({40, 1})->Args({1024, 1});

void Percentage(benchmark::State& state) {
    std::int32_t done = 0;
    for (auto _ : state) {
        done = done < 250000 ? done + 1 : 1;
        benchmark::DoNotOptimize(ProgressPercent(done, 250000));
    }
}
BENCHMARK(Percentage);

// The counts above are only worth something if the replaced allocator is the
// one in use: one malloc and one new must show.
bool HeapCountingWorks() {
    // Called through volatile pointers, so that neither call can be elided.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void* (*volatile allocateObject)(std::size_t) = ::operator new;
    const std::uint64_t before = Allocations.load();
    void* block = allocate(24);
    void* object = allocateObject(24);
    const bool counted = Allocations.load() - before == 2;
    std::free(block);
    ::operator delete(object);
    return counted;
}

}  // namespace

int main(int argc, char** argv) {
    if (!HeapCountingWorks()) {
        std::fprintf(stderr, "callback_benchmark: the heap counters see no allocations\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
