// long-life valid [jobs] [--every N] [--stop-below MiB]
// long-life damaged [jobs] [--every N] [--stop-below MiB] [--no-heap-damage]
// long-life tiny [jobs]
//
// A long-lived host, with FreeArc's own unarc.dll beside Plugin.dll
// (scripts/bench-real-library.sh sets it up): one process, one load of
// Plugin.dll, a real window on the host's thread that the host pumps while it
// polls GetData, and job after job.
//
//   valid    `jobs` jobs (10,000 by default) on a valid stored archive of 14
//            entries (folders, empty files, 64 KiB of noise), in two blocks.
//   damaged  `jobs` jobs (2,000 by default) cycling through a mix of damaged
//            archives made from it: cut ones, bytes flipped with the CRCs left
//            and with them recomputed, a footer whose comment runs past the
//            footer, long names (1,000, 10,000 and 70,000 characters), and the
//            valid one among them. --no-heap-damage leaves out the two the
//            library answers by damaging the process heap (the footer's
//            comment, the 70,000-character name).
//
// Printed at job 100 (the baseline) and every N jobs (1,000 by default):
// threads, handles, committed private memory, heap in use, address space
// left, milliseconds per job since the line before, and the count of each
// outcome (GetData) so far; each outcome text the first time it shows; at
// the end, the growth from the baseline per 1,000 jobs and, for the damaged
// mix, the outcomes of each kind. The run ends early, saying why, when a job
// does not end within two minutes nor stop after Exit; when the host's thread
// is stuck for five minutes (in a heap the library damaged); and when less
// than 32 MiB of address space is left (--stop-below), before the host's own
// allocations fail: jobs that fail for want of memory before that show in
// the outcomes. The program never judges: it prints.
//
//   tiny     the cost of a job on a tiny archive (one entry of 5 bytes):
//            `jobs` jobs (40 by default) through Plugin.dll without a window,
//            timed from Extract's return to GetData leaving 1, alternating
//            with the library called straight for the same two passes (a copy
//            of its own, loaded once); and what loading a fresh copy of
//            unarc.dll costs (the file copied, loaded, bound, freed), 20 times,
//            beside the same for copies of Plugin.dll (the system's loader's
//            own share). Medians and ranges.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "arc_writer.h"
#include "bench_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// --- the archives --------------------------------------------------------------------

using arc_writer::Lines;
using arc_writer::Noise;

// Fourteen entries in two stored blocks.
std::vector<arc_writer::Block> ValidBlocks() {
    using arc_writer::File;
    using arc_writer::Folder;
    return {{arc_writer::StoringMethod,
             {Folder("docs"), File("docs/readme.txt", Lines(2100, "read me")), File("docs/empty.txt", ""),
              Folder("docs/notes"), File("docs/notes/to do.md", "- nothing\n"), File("log.txt", Lines(20000, "log"))}},
            {arc_writer::StoringMethod,
             {Folder("src"), File("src/main.cpp", "int main() { return 0; }\n"), Folder("src/util"),
              File("src/util/strings.h", "#pragma once\n"), File("src/util/strings.cpp", Lines(9000, "strings")),
              Folder("bin"), File("bin/data.bin", Noise(64 * 1024, 20261213)), File("zero.dat", "")}}};
}

constexpr std::string_view Signature{"ArC\x01", 4};

std::string U32(std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A control block's descriptor, as the writer makes it.
std::string Descriptor(std::uint64_t type, const std::string& data) {
    std::string descriptor(Signature);
    descriptor += arc_writer::Varint(type);
    descriptor += std::string(arc_writer::StoringMethod) + '\0';
    descriptor += arc_writer::Varint(data.size()) + arc_writer::Varint(data.size());
    descriptor += U32(arc_writer::Crc32(data));
    return descriptor + U32(arc_writer::Crc32(descriptor));
}

// The archive with its directory and footer changed and every CRC that
// covers them made right again, so that the library reads the changes.
// The directory keeps its size.
std::string Resealed(const arc_writer::Archive& archive, const std::function<void(std::string&)>& changeDirectory,
                     const std::function<void(std::string&)>& changeFooter) {
    const std::string& bytes = archive.bytes;
    const std::size_t directoryAt = archive.layout.directoryOffset;
    const std::size_t footerAt = archive.layout.footerOffset;
    std::string directory = bytes.substr(directoryAt, bytes.rfind(Signature, footerAt - 1) - directoryAt);
    std::string footer = bytes.substr(footerAt, bytes.rfind(Signature) - footerAt);
    const std::string oldCrc = U32(arc_writer::Crc32(directory));
    changeDirectory(directory);
    if (const std::size_t at = footer.find(oldCrc); at != std::string::npos)
        footer.replace(at, 4, U32(arc_writer::Crc32(directory)));
    changeFooter(footer);
    return bytes.substr(0, directoryAt) + directory + Descriptor(3, directory) + footer + Descriptor(4, footer);
}

struct Kind {
    std::string name;
    std::string bytes;
    bool damagesHeap = false;
};

std::string Flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    return bytes;
}

std::string WithLongName(std::size_t length) {
    auto blocks = ValidBlocks();
    blocks[0].entries.push_back(arc_writer::File(std::string(length, 'n') + ".txt", "long"));
    return arc_writer::WriteArchive(blocks).bytes;
}

std::vector<Kind> DamagedKinds(bool heapDamage) {
    const arc_writer::Archive valid = arc_writer::WriteArchive(ValidBlocks());
    const std::string& bytes = valid.bytes;
    const auto& layout = valid.layout;
    const auto keep = [](std::string&) {};
    std::vector<Kind> kinds = {
        {"valid, among the damaged", bytes},
        {"cut: the last 10 bytes", bytes.substr(0, bytes.size() - 10)},
        {"cut: half", bytes.substr(0, bytes.size() / 2)},
        {"cut: the header alone", bytes.substr(0, 8)},
        {"cut: inside the directory", bytes.substr(0, layout.directoryOffset + 5)},
        {"flipped, CRC left: a data byte", Flipped(bytes, layout.blockOffsets[1] + 100)},
        {"flipped, CRC left: a directory byte", Flipped(bytes, layout.directoryOffset + 3)},
        {"flipped, CRC left: a footer byte", Flipped(bytes, layout.footerOffset + 1)},
    };
    const std::size_t directorySize = bytes.rfind(Signature, layout.footerOffset - 1) - layout.directoryOffset;
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{4}, directorySize / 4, directorySize / 2,
                                 directorySize * 3 / 4, directorySize - 40, directorySize - 3}) {
        kinds.push_back({"flipped, CRCs recomputed: directory byte " + std::to_string(at),
                         Resealed(valid, [at](std::string& d) { d[at] = static_cast<char>(d[at] ^ 0x55); }, keep)});
    }
    kinds.push_back({"a name of 1,000 characters", WithLongName(1000)});
    kinds.push_back({"a name of 10,000 characters", WithLongName(10000)});
    if (heapDamage) {
        // Locked 0, then a comment of 1,000 bytes where a dozen follow.
        kinds.push_back({"a footer comment running past the footer",
                         Resealed(valid, keep,
                                  [](std::string& f) { f = f.substr(0, f.size() - 2) + arc_writer::Varint(1000) + "runs on"; }),
                         true});
        kinds.push_back({"a name of 70,000 characters", WithLongName(70000), true});
    }
    return kinds;
}

// --- the host ------------------------------------------------------------------------

// The job under way, and when the host's thread last moved on (a job begun,
// figures taken), for a last word should the host itself run out of memory
// or get stuck.
std::atomic<int> LastJob{0};
std::atomic<ULONGLONG> Heartbeat{0};

// A heap the library damaged can leave the host's thread waiting for good
// for the heap's lock. The jobs' own waits end within three minutes, the
// figures within seconds: after five minutes without a beat the run is over.
// Written with WriteFile from a stack buffer: the heap may be what is stuck.
DWORD WINAPI WatchHostThread(void*) {
    for (;;) {
        Sleep(1000);
        const ULONGLONG beat = Heartbeat;
        if (beat == 0 || GetTickCount64() - beat < 300000) continue;
        char line[200];
        const int length = std::snprintf(line, sizeof line,
                                         "long-life: job %d has not ended after 5 minutes and the host's thread is "
                                         "stuck: the run ends here\n",
                                         LastJob.load());
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
        TerminateProcess(GetCurrentProcess(), 4);
    }
}

struct JobEnd {
    int code = PLUGIN_JOB_RUNNING;
    std::string text;
    bool stuck = false;  // still running after Exit
};

JobEnd RunJob(const BenchPlugin& plugin, HWND window, const std::string& archive, const std::string& destination) {
    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    plugin.SetFile(archive.c_str());
    plugin.SetFile(destination.c_str());
    plugin.Extract();
    const auto over = [&] { return plugin.GetData() != PLUGIN_JOB_RUNNING; };
    if (!host_support::PumpUntil(over, 120000, 5)) {
        plugin.Exit();
        host_support::PumpUntil(over, 30000, 5);
    }
    JobEnd end;
    end.code = plugin.GetData();
    end.text = plugin.GetFile();
    end.stuck = end.code == PLUGIN_JOB_RUNNING;
    return end;
}

// Open handles. Under Wine GetProcessHandleCount answers 0, so each handle
// value is asked about, up to a gap of 16,384 unused values past the last
// open one: the library's calls leave thousands open.
std::uint32_t OpenHandles() {
    std::uint32_t open = 0;
    ULONG_PTR last = 0;
    for (ULONG_PTR value = 4; value < last + 4 * 16384 + 4; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++open;
            last = value;
        }
    }
    return open;
}

struct Sample {
    int job = 0;
    ProcessFigures process;
    std::uint32_t handles = 0;
    Clock::time_point at;
};

Sample TakeSample(int job) {
    Sample sample{job, SampleProcess(), OpenHandles(), Clock::now()};
    return sample;
}

void PrintHeader() {
    std::printf("%6s %8s %8s %12s %10s %12s %8s  %s\n", "job", "threads", "handles", "private MiB", "heap MiB",
                "free VA MiB", "ms/job", "outcomes so far (GetData x count)");
}

// " 2x1000 5x3": each outcome and its count.
std::string Counts(const std::map<int, int>& outcomes) {
    std::string counts;
    for (const auto& [code, count] : outcomes) {
        char item[32];
        std::snprintf(item, sizeof item, " %dx%d", code, count);
        counts += item;
    }
    return counts;
}

void PrintSample(const Sample& sample, const Sample& previous, const std::map<int, int>& outcomes) {
    const double ms = sample.job > previous.job
                          ? Milliseconds(sample.at - previous.at) / (sample.job - previous.job)
                          : 0.0;
    std::printf("%6d %8u %8u %12.2f %10.2f %12.1f %8.1f %s\n", sample.job, sample.process.threads, sample.handles,
                Mebibytes(sample.process.privateBytes), Mebibytes(sample.process.heapBytes),
                Mebibytes(sample.process.unusedAddressSpace), ms, Counts(outcomes).c_str());
}

void PrintGrowth(const Sample& from, const Sample& to) {
    if (to.job <= from.job) return;
    const double per = 1000.0 / (to.job - from.job);
    auto grown = [](std::uint64_t a, std::uint64_t b) { return static_cast<double>(static_cast<std::int64_t>(b - a)); };
    std::printf("from job %d to job %d: threads %+d, handles %+d, private %+.2f MiB, heap %+.2f MiB, "
                "free address space %+.2f MiB; per 1,000 jobs: handles %+.0f, private %+.2f MiB, heap %+.2f MiB\n",
                from.job, to.job, static_cast<int>(to.process.threads) - static_cast<int>(from.process.threads),
                static_cast<int>(to.handles) - static_cast<int>(from.handles),
                grown(from.process.privateBytes, to.process.privateBytes) / 1048576.0,
                grown(from.process.heapBytes, to.process.heapBytes) / 1048576.0,
                grown(from.process.unusedAddressSpace, to.process.unusedAddressSpace) / 1048576.0,
                (static_cast<double>(to.handles) - from.handles) * per,
                grown(from.process.privateBytes, to.process.privateBytes) / 1048576.0 * per,
                grown(from.process.heapBytes, to.process.heapBytes) / 1048576.0 * per);
}

std::string WorkFolder() {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string work = std::string(temp) + "long-life-" + std::to_string(GetCurrentProcessId());
    fs::create_directories(work);
    return work;
}

bool WriteArchive(const std::string& path, const std::string& bytes) {
    try {
        arc_writer::WriteFile(path, bytes);
        return true;
    } catch (const arc_writer::WriteError&) {
        return false;
    }
}

int LongLife(bool damaged, int jobs, int every, bool heapDamage, int stopBelowMiB) {
    const std::string work = WorkFolder();
    std::vector<Kind> kinds = damaged ? DamagedKinds(heapDamage)
                                      : std::vector<Kind>{{"valid", arc_writer::WriteArchive(ValidBlocks()).bytes}};
    // Each kind its archive, and a destination of its own that every job
    // of the kind extracts into again.
    std::vector<std::string> archives, destinations;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        archives.push_back(work + "\\" + std::to_string(i) + ".arc");
        destinations.push_back(work + "\\out-" + std::to_string(i));
        if (!WriteArchive(archives[i], kinds[i].bytes)) {
            std::printf("long-life: %s cannot be written\n", archives[i].c_str());
            return 2;
        }
    }
    std::printf("long-life: %d jobs in one process, one load of Plugin.dll, FreeArc's unarc.dll; %s\n", jobs,
                damaged ? "a mix of damaged archives, in turn:" : "a valid stored archive of 14 entries");
    if (damaged)
        for (std::size_t i = 0; i < kinds.size(); ++i)
            std::printf("  %2zu  %s (%zu bytes)%s\n", i, kinds[i].name.c_str(), kinds[i].bytes.size(),
                        kinds[i].damagesHeap ? "  [the library damages the heap]" : "");

    CloseBoxesOnThisThread();
    const HWND window = CreateBenchWindow();
    BenchPlugin plugin{};
    if (!LoadBenchPlugin(plugin)) {
        std::printf("long-life: Plugin.dll cannot be loaded\n");
        return 2;
    }
    CloseHandle(CreateThread(nullptr, 0, WatchHostThread, nullptr, 0, nullptr));
    const Sample start = TakeSample(0);
    PrintHeader();
    PrintSample(start, start, {});
    Sample baseline = start, previous = start;
    std::map<int, int> outcomes;
    std::map<std::size_t, std::map<int, int>> byKind;
    std::set<std::string> textsSeen;
    bool lowWarned = false;
    int done = 0;
    for (int job = 1; job <= jobs; ++job) {
        const std::size_t kind = static_cast<std::size_t>(job - 1) % kinds.size();
        LastJob = job;
        Heartbeat = GetTickCount64();
        const JobEnd end = RunJob(plugin, window, archives[kind], destinations[kind]);
        ++outcomes[end.code];
        ++byKind[kind][end.code];
        done = job;
        if (textsSeen.size() < 60 && textsSeen.insert(end.text).second)
            std::printf("  job %d (%s): first \"%d %s\"\n", job, kinds[kind].name.c_str(), end.code,
                        end.text.substr(0, 200).c_str());
        if (end.stuck) {
            std::printf("  job %d did not end, nor stop after Exit: the run ends here\n", job);
            break;
        }
        if (job % 10 == 0) {
            const std::uint64_t left = UnusedAddressSpace();
            if (!lowWarned && left < 256u * 1048576u) {
                lowWarned = true;
                std::printf("  job %d: less than 256 MiB of address space left (%.1f MiB)\n", job, Mebibytes(left));
            }
            if (left < static_cast<std::uint64_t>(stopBelowMiB) * 1048576u) {
                std::printf("  job %d: %.1f MiB of address space left, below %d MiB: the run ends here, before the "
                            "host itself runs out\n", job, Mebibytes(left), stopBelowMiB);
                break;
            }
        }
        if (job == 100 || job % every == 0 || job == jobs) {
            const Sample sample = TakeSample(job);
            Heartbeat = GetTickCount64();
            PrintSample(sample, previous, outcomes);
            if (job == 100) baseline = sample;
            previous = sample;
        }
    }
    if (previous.job != done) {
        const Sample sample = TakeSample(done);
        PrintSample(sample, previous, outcomes);
        previous = sample;
    }
    PrintGrowth(baseline, previous);
    if (damaged) {
        std::printf("outcomes of each kind (GetData x count):\n");
        for (const auto& [kind, counts] : byKind)
            std::printf("  %2zu %-48s%s\n", kind, kinds[kind].name.c_str(), Counts(counts).c_str());
    }
    const auto unload = Clock::now();
    const bool gone = UnloadAndWait(plugin, 30000);
    std::printf("Plugin.dll %s %.2f s after it was freed\n", gone ? "left memory" : "still loaded",
                Milliseconds(Clock::now() - unload) / 1000);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::printf("long-life: over\n");
    return 0;
}

// --- a tiny archive ----------------------------------------------------------------

struct TinyCalls {
    FreeArcExtractFunction extract;
    std::string archive, destinationOption;
};

DWORD WINAPI CallTinyTwice(void* context) {
    const auto& calls = *static_cast<TinyCalls*>(context);
    const char* a = calls.archive.c_str();
    calls.extract(AnswerGoOn, "l", "--", a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    calls.extract(AnswerGoOn, "x", "-o+", calls.destinationOption.c_str(), "--", a, nullptr, nullptr, nullptr,
                  nullptr, nullptr);
    return 0;
}

void PrintRange(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("  %-52s no figures\n", what);
        return;
    }
    const auto [low, high] = std::minmax_element(ms.begin(), ms.end());
    std::printf("  %-52s median %8.2f ms (%.2f .. %.2f), %zu\n", what, Median(ms), *low, *high, ms.size());
}

// Fresh copies of a library, 20 times: the file copied, loaded, its entry
// point found, freed, deleted.
struct FreshCopies {
    std::vector<double> copyMs, loadMs;
    ProcessFigures before, after;
};

FreshCopies LoadFreshCopies(const std::string& library, const std::string& copyPrefix, const char* entryPoint) {
    FreshCopies copies;
    copies.before = SampleProcess();
    for (int i = 0; i < 20; ++i) {
        const std::string copy = copyPrefix + std::to_string(i) + ".dll";
        const auto t0 = Clock::now();
        const bool copied = CopyFileA(library.c_str(), copy.c_str(), FALSE) != 0;
        const auto t1 = Clock::now();
        HMODULE module = copied ? LoadLibraryA(copy.c_str()) : nullptr;
        const bool bound = module != nullptr && GetProcAddress(module, entryPoint) != nullptr;
        if (module != nullptr) FreeLibrary(module);
        const auto t2 = Clock::now();
        if (bound) {
            copies.copyMs.push_back(Milliseconds(t1 - t0));
            copies.loadMs.push_back(Milliseconds(t2 - t1));
        }
        DeleteFileA(copy.c_str());
    }
    copies.after = SampleProcess();
    return copies;
}

void PrintFreshCopies(const char* what, const std::string& library, const FreshCopies& copies) {
    std::error_code error;
    const auto bytes = fs::file_size(library, error);
    std::printf("a fresh copy of %s (%llu bytes):\n", what, static_cast<unsigned long long>(error ? 0 : bytes));
    PrintRange("the file copied", copies.copyMs);
    PrintRange("loaded, its entry point found, freed", copies.loadMs);
    std::printf("  20 copies loaded and freed left: threads %+d, handles %+d, private %+.2f MiB, heap %+.2f MiB\n",
                static_cast<int>(copies.after.threads) - static_cast<int>(copies.before.threads),
                static_cast<int>(copies.after.handles) - static_cast<int>(copies.before.handles),
                (static_cast<double>(copies.after.privateBytes) - copies.before.privateBytes) / 1048576.0,
                (static_cast<double>(copies.after.heapBytes) - copies.before.heapBytes) / 1048576.0);
}

int Tiny(int jobs) {
    const std::string work = WorkFolder();
    const std::string archive = work + "\\tiny.arc";
    const std::string plugInOut = work + "\\out-plugin", aloneOut = work + "\\out-alone";
    fs::create_directories(plugInOut);
    fs::create_directories(aloneOut);
    if (!WriteArchive(archive, arc_writer::WriteArchive({{arc_writer::StoringMethod, {arc_writer::File("t.txt", "tiny\n")}}}).bytes))
        return 2;
    const std::string library = ProgramFolder() + "\\unarc.dll";
    std::printf("long-life tiny: a stored archive of one 5-byte entry; %d jobs each way, alternating, after 3 "
                "each to warm up\n", jobs);

    const FreshCopies unarcCopies = LoadFreshCopies(library, work + "\\unarc-", "FreeArcExtract");
    // For comparison, the same with copies of Plugin.dll: what the system's
    // loader costs and keeps for any library of the kind.
    const FreshCopies pluginCopies = LoadFreshCopies(ProgramFolder() + "\\Plugin.dll", work + "\\plugin-", "Extract");

    // The library alone: a copy of its own, so that it is not the module the
    // plug-in binds.
    const std::string aloneCopy = work + "\\unarc-alone.dll";
    CopyFileA(library.c_str(), aloneCopy.c_str(), FALSE);
    TinyCalls calls{BindUnarc(aloneCopy), LibraryPathOf(archive), "-dp" + LibraryPathOf(aloneOut)};
    BenchPlugin plugin{};
    if (calls.extract == nullptr || !LoadBenchPlugin(plugin)) {
        std::printf("long-life tiny: unarc.dll or Plugin.dll cannot be loaded\n");
        return 2;
    }
    CloseBoxesOnThisThread();
    plugin.SetParentWindow(0);  // no window: statements dropped, the plug-in's own cost left
    std::vector<double> plugInMs, aloneMs;
    int lost = 0, notDone = 0;
    for (int round = -3; round < jobs; ++round) {
        const bool measured = round >= 0;
        plugin.SetFile(archive.c_str());
        plugin.SetFile(plugInOut.c_str());
        plugin.Extract();
        const auto t0 = Clock::now();
        while (plugin.GetData() == PLUGIN_JOB_RUNNING && Clock::now() - t0 < std::chrono::seconds(60)) Sleep(1);
        const auto t1 = Clock::now();
        if (plugin.GetData() != PLUGIN_JOB_DONE) ++notDone;
        else if (measured) plugInMs.push_back(Milliseconds(t1 - t0));

        const auto t2 = Clock::now();
        HANDLE thread = CreateThread(nullptr, 0, CallTinyTwice, &calls, 0, nullptr);
        const bool returned = WaitForSingleObject(thread, 20000) == WAIT_OBJECT_0;
        const auto t3 = Clock::now();
        CloseHandle(thread);
        if (!returned) ++lost;  // a lost end: left, it only gets timer events
        else if (measured) aloneMs.push_back(Milliseconds(t3 - t2));
    }
    std::printf("a job on the tiny archive:\n");
    PrintRange("through Plugin.dll, Extract's return to the end", plugInMs);
    PrintRange("the library alone, its two calls", aloneMs);
    std::printf("  difference of the medians: %.2f ms per job; %d plug-in jobs not done, %d straight calls lost\n",
                Median(plugInMs) - Median(aloneMs), notDone, lost);
    PrintFreshCopies("unarc.dll", library, unarcCopies);
    PrintFreshCopies("Plugin.dll, for comparison", ProgramFolder() + "\\Plugin.dll", pluginCopies);
    UnloadAndWait(plugin, 30000);
    std::error_code ignored;
    fs::remove_all(work, ignored);  // all but the straight calls' copy, which stays loaded
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // each line as soon as it is known: a run may end the process
    const std::string mode = argc > 1 ? argv[1] : "";
    std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
    int count = 0, every = 1000, stopBelowMiB = 32;
    bool heapDamage = true;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--every" && i + 1 < rest.size()) every = std::max(1, std::atoi(rest[++i].c_str()));
        else if (rest[i] == "--stop-below" && i + 1 < rest.size()) stopBelowMiB = std::atoi(rest[++i].c_str());
        else if (rest[i] == "--no-heap-damage") heapDamage = false;
        else count = std::atoi(rest[i].c_str());
    }
    try {
        if (mode == "valid") return LongLife(false, count > 0 ? count : 10000, every, heapDamage, stopBelowMiB);
        if (mode == "damaged") return LongLife(true, count > 0 ? count : 2000, every, heapDamage, stopBelowMiB);
        if (mode == "tiny") return Tiny(count > 0 ? count : 40);
    } catch (const std::bad_alloc&) {
        std::printf("long-life: the host itself ran out of memory during job %d\n", LastJob.load());
        return 3;
    }
    std::fprintf(stderr, "usage: long-life valid|damaged [jobs] [--every N] [--stop-below MiB] [--no-heap-damage]\n"
                         "       long-life tiny [jobs]\n");
    return 2;
}
