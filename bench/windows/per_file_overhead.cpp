// per-file-overhead [rounds [files]]: what the plug-in adds to the cost of
// telling the host about a file, measured under Wine against the floor.
//
// In each round, in one process and to one host window on the main thread:
//   plug-in  a job through the real Plugin.dll, with the stand-in unarc.dll
//            replaying `files` "filename" events as fast as the callback
//            answers: two statements per file, sent by the plug-in's worker;
//   floor    a bare thread sending the same 2 x files statements, prebuilt,
//            to the same window with SendMessageA.
// Both are timed from the first statement received to the last, with the
// same wait loop on the window's side; the order alternates between rounds.
// Printed: each round, then the median ratio plug-in / floor and its range.
// The goal is a median of at most 1.05: the plug-in costs no more than the
// messages themselves. Cross-thread SendMessageA under Wine is slow and
// noisy (tens to hundreds of microseconds, and rounds differ by tens of
// percent), hence several rounds and the median.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "support/percent_reference.h"
#include "support/statements.h"

namespace {

std::vector<std::string> Expected;  // the 2 x files statements, in order
std::uint64_t Target = 0;
LARGE_INTEGER FirstAt{}, LastAt{};
std::uint64_t Mismatches = 0;

void Observe(std::uint64_t count, const char* statement) {
    if (count == 1) QueryPerformanceCounter(&FirstAt);
    if (count <= Expected.size() && std::strcmp(statement, Expected[count - 1].c_str()) != 0) ++Mismatches;
    if (count == Target) QueryPerformanceCounter(&LastAt);
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Sender {
    HWND window;
};

DWORD WINAPI SendAll(void* parameter) {
    const HWND window = static_cast<Sender*>(parameter)->window;
    for (const std::string& statement : Expected)
        SendMessageA(window, PLUGIN_STATEMENT_MESSAGE, 1, reinterpret_cast<LPARAM>(statement.c_str()));
    return 0;
}

// One job through the plug-in; seconds from the first statement to the last.
double TimePlugin(HWND window, const std::string& archive) {
    BenchPlugin plugin;
    if (!LoadBenchPlugin(plugin)) {
        std::fprintf(stderr, "per-file-overhead: Plugin.dll cannot be loaded\n");
        std::exit(2);
    }
    ResetStatementCount();
    StartJob(plugin, window, archive);
    WaitPumping([] { return StatementsReceived() >= Target; });
    const double seconds = Seconds(FirstAt, LastAt);
    if (!UnloadAndWait(plugin)) {
        std::fprintf(stderr, "per-file-overhead: the job never ended\n");
        std::exit(2);
    }
    if (StatementsReceived() != Target) ++Mismatches;  // more than the job should send
    return seconds;
}

// The same statements from a bare thread; seconds from the first to the last.
double TimeFloor(HWND window) {
    ResetStatementCount();
    Sender sender{window};
    HANDLE thread = CreateThread(nullptr, 0, SendAll, &sender, 0, nullptr);
    WaitPumping([] { return StatementsReceived() >= Target; });
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return Seconds(FirstAt, LastAt);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::uint32_t files = argc > 2 ? static_cast<std::uint32_t>(std::max(1, std::atoi(argv[2]))) : 5000;
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);

    for (std::uint32_t file = 1; file <= files; ++file) {
        char name[64];
        std::snprintf(name, sizeof name, "ArcFileName$ = 'replay\\%06lu.txt'", static_cast<unsigned long>(file));
        Expected.emplace_back(name);
        Expected.push_back(Progress(ReferencePercentText(file, files)));
    }
    Target = Expected.size();
    CloseBoxesOnThisThread();
    const HWND window = CreateBenchWindow(Observe);
    const std::string archive = PrepareReplay(files);

    std::printf("per-file overhead: %d rounds of %lu files (%llu statements each way), Wine, one host window\n",
                rounds, static_cast<unsigned long>(files), static_cast<unsigned long long>(Target));
    TimePlugin(window, archive);  // warm-up: loading, the first box, the stand-in's first call
    TimeFloor(window);
    Mismatches = 0;

    std::printf("%5s %12s %12s %14s %14s %8s\n", "round", "plug-in ms", "floor ms", "plug-in us/file",
                "floor us/file", "ratio");
    std::vector<double> ratios, pluginPerFile, floorPerFile;
    for (int round = 1; round <= rounds; ++round) {
        double plugin, bare;
        if (round % 2 != 0) {
            plugin = TimePlugin(window, archive);
            bare = TimeFloor(window);
        } else {
            bare = TimeFloor(window);
            plugin = TimePlugin(window, archive);
        }
        ratios.push_back(plugin / bare);
        pluginPerFile.push_back(plugin * 1e6 / files);
        floorPerFile.push_back(bare * 1e6 / files);
        std::printf("%5d %12.1f %12.1f %14.1f %14.1f %8.3f\n", round, plugin * 1e3, bare * 1e3,
                    pluginPerFile.back(), floorPerFile.back(), ratios.back());
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    const double median = Median(ratios);
    std::printf("median per file: plug-in %.1f us, floor %.1f us\n", Median(pluginPerFile), Median(floorPerFile));
    std::printf("median ratio plug-in / floor: %.3f (range %.3f .. %.3f); goal <= 1.05: %s\n", median, *lowest,
                *highest, median <= 1.05 ? "met" : "NOT MET");
    DeleteFileA(archive.c_str());
    if (Mismatches != 0) {
        std::printf("statements differing from the floor's: %llu\n", static_cast<unsigned long long>(Mismatches));
        return 1;
    }
    return 0;
}
