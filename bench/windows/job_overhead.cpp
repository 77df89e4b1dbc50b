// job-overhead [--rounds N] [--pairs N] [--out folder] <archive>...
//
// What Plugin.dll adds to a whole job, with FreeArc's own unarc.dll beside it
// (scripts/bench-real-library.sh sets it up): the plug-in's job against the
// library called straight for the same two passes, on the same archives, in
// alternating rounds. Four sides, each run in a child process of its own (the
// library leaves two threads behind per call; every side starts as fresh as a
// host's process):
//
//   alone           FreeArcExtract called straight on the program's thread with
//                   the plug-in's two argument lists (listing "l", "--", archive;
//                   extraction "x", "-o+", "-dp<destination>", "--", archive; the
//                   rest null) and the paths as the plug-in gives them (absolute,
//                   short form, UTF-8); the callback answers 0. Timed from the
//                   first call to the second's return, the library loaded before.
//   plug-in         a job through Plugin.dll without a window (SetParentWindow(0)):
//                   the system drops each statement at once, so what is left is
//                   the plug-in's own cost. The host polls GetData every
//                   millisecond. Timed from Extract's return to GetData leaving 1:
//                   the worker's start, binding the library, both passes.
//   plug-in+window  the same with a real window on the host's thread, the host
//                   pumping as the guide shows (MsgWaitForMultipleObjects up to
//                   100 ms, then every waiting message) while it polls GetData.
//   floor+window    the library straight on a thread of its own, its callback
//                   sending two bare SendMessageA per "filename" event to the same
//                   kind of window; the host's thread waits in the same loop until
//                   that thread's two calls are over. No plug-in that tells a
//                   window of each file can go below it.
//
// On a small shared machine a run's time moves by a fifth from one run to the
// next, far more than the gap the goal allows, so three rounds cannot tell
// whether a shape meets it. After the rounds, each comparison also runs as
// pairs in one process: alone and plug-in in turn, then floor+window and
// plug-in+window in turn with one window (straight, plug-in, plug-in,
// straight, ...), the plug-in loaded and the library bound once. A pair's
// ratio compares two runs seconds apart, and the median of many pairs' ratios
// is the figure the goals are read from.
//
// Each run extracts into a fresh empty folder (the one before deleted outside
// the timing), and the files it left are counted. The children's standard
// output is NUL, as a host without a console has it. A straight call whose end
// the library lost (only timer events for 20 s) is run again.
//
// Printed per archive: each run; each side's median seconds and range; the
// median and range of each round's ratios plug-in / alone, plug-in+window /
// alone and plug-in+window / floor+window; then each pair and the median,
// middle half and range of the pairs' ratios. Goal: at most 1.05 without a
// window against the library alone, and with one against the floor. A summary
// of all archives closes.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum Side { Alone, PlugIn, PlugInWindow, Floor, SideCount };
constexpr const char* SideName[SideCount] = {"alone", "plug-in", "plug-in+window", "floor+window"};
constexpr const char* SideArgument[SideCount] = {"alone", "plugin", "plugin-window", "floor"};

// What a child reports.
struct Run {
    bool measured = false;  // false: lost, timed out, or no result
    double seconds = 0;
    long long entries = 0;  // "filename" events, or the entries GetFile counts
    int code = 0;           // GetData; for the straight sides 0 when both calls returned 0
    std::string text;       // GetFile, or the two calls' results
    std::uintmax_t files = 0;
};

// --- the child: one side, one run ----------------------------------------------------

std::string ResultFile;

void Report(double seconds, long long entries, int code, const std::string& text) {
    if (FILE* out = std::fopen(ResultFile.c_str(), "w")) {
        std::fprintf(out, "%.6f %lld %d\n%s\n", seconds, entries, code, text.c_str());
        std::fclose(out);
    }
}

// The straight sides: the events counted, and the time of the last one that
// was not a timer event, for the watch on a lost end.
std::atomic<long long> FileNames{0};
std::atomic<ULONGLONG> LastWork{0};
std::atomic<bool> CallsOver{false};
HWND FloorWindow = nullptr;
constexpr char FloorProgress[] = "ArcProgress$ = '50'";

bool IsTimer(const char* event) { return event != nullptr && std::strcmp(event, "timer") == 0; }
bool IsFileName(const char* event) { return event != nullptr && std::strcmp(event, "filename") == 0; }

std::int32_t __stdcall CountAndGoOn(const char* event, std::int32_t, std::int32_t, const char*) {
    if (!IsTimer(event)) LastWork = GetTickCount64();
    if (IsFileName(event)) ++FileNames;
    return 0;
}

std::int32_t __stdcall SendTwoAndGoOn(const char* event, std::int32_t, std::int32_t, const char* text) {
    if (!IsTimer(event)) LastWork = GetTickCount64();
    if (IsFileName(event)) {
        ++FileNames;
        SendMessageA(FloorWindow, PLUGIN_STATEMENT_MESSAGE, 1, reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
        SendMessageA(FloorWindow, PLUGIN_STATEMENT_MESSAGE, 1, reinterpret_cast<LPARAM>(FloorProgress));
    }
    return 0;
}

// Ends this child when a straight call has lost its end: 20 s of timer events only.
// A child of pairs has its runs' lines open here: a lost end is one line more.
FILE* PairLines = nullptr;

DWORD WINAPI WatchForLostEnd(void*) {
    for (;;) {
        Sleep(500);
        if (!CallsOver && GetTickCount64() - LastWork > 20000) {
            if (PairLines != nullptr) {
                std::fprintf(PairLines, "lost 0 0\n");
                std::fflush(PairLines);
            } else {
                Report(0, FileNames, -1, "lost: the library's call did not return (only timer events for 20 s)");
            }
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}

struct StraightCalls {
    FreeArcExtractFunction extract;
    FreeArcCallback callback;
    std::string archive, destinationOption;
    std::int32_t listing = 0, extraction = 0;
};

void CallTwice(StraightCalls& calls) {
    const char* a = calls.archive.c_str();
    calls.listing = calls.extract(calls.callback, "l", "--", a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    calls.extraction = calls.extract(calls.callback, "x", "-o+", calls.destinationOption.c_str(), "--", a, nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
    CallsOver = true;
}

DWORD WINAPI CallTwiceOnThread(void* calls) {
    CallTwice(*static_cast<StraightCalls*>(calls));
    return 0;
}

// The guide's wait: up to 100 ms for a message, then every waiting one.
void PumpAsTheGuideShows(const std::function<bool()>& over, Clock::time_point deadline) {
    while (!over() && Clock::now() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
}

std::string Results(const StraightCalls& calls) {
    return "listing " + std::to_string(calls.listing) + ", extraction " + std::to_string(calls.extraction);
}

// The library alone: the two straight calls on this thread. Seconds.
double AloneJob(StraightCalls& calls) {
    CallsOver = false;
    LastWork = GetTickCount64();
    const auto start = Clock::now();
    CallTwice(calls);
    return Seconds(Clock::now() - start);
}

// The floor's job: the two straight calls on a thread of their own while
// this thread pumps as the guide shows. Seconds.
double FloorJob(StraightCalls& calls) {
    CallsOver = false;
    LastWork = GetTickCount64();
    const auto start = Clock::now();
    HANDLE thread = CreateThread(nullptr, 0, CallTwiceOnThread, &calls, 0, nullptr);
    PumpAsTheGuideShows([] { return CallsOver.load(); }, Clock::time_point::max());
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return Seconds(Clock::now() - start);
}

// A job through the plug-in, timed from Extract's return until GetData leaves
// "running", pumping as the guide shows when there is a window. Seconds; the
// outcome in code (still running after 20 minutes: PLUGIN_JOB_RUNNING).
double PluginJob(const BenchPlugin& plugin, HWND window, const std::string& archive, const std::string& destination,
                 int& code) {
    plugin.SetParentWindow(reinterpret_cast<uintptr_t>(window));
    plugin.SetFile(archive.c_str());
    plugin.SetFile(destination.c_str());
    plugin.Extract();  // the box closes itself
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::minutes(20);
    const auto over = [&] { return plugin.GetData() != PLUGIN_JOB_RUNNING; };
    if (window != nullptr) {
        PumpAsTheGuideShows(over, deadline);
    } else {
        while (!over() && Clock::now() < deadline) Sleep(1);
    }
    const double seconds = Seconds(Clock::now() - start);
    code = plugin.GetData();
    return seconds;
}

int Straight(Side side, const std::string& archive, const std::string& destination) {
    StraightCalls calls{BindUnarc(ProgramFolder() + "\\unarc.dll"), side == Floor ? SendTwoAndGoOn : CountAndGoOn,
                        LibraryPathOf(archive), "-dp" + LibraryPathOf(destination)};
    if (calls.extract == nullptr) {
        Report(0, 0, -1, "no unarc.dll with FreeArcExtract beside the program");
        return 2;
    }
    if (side == Floor) {
        CloseBoxesOnThisThread();
        FloorWindow = CreateBenchWindow();
    }
    LastWork = GetTickCount64();
    CloseHandle(CreateThread(nullptr, 0, WatchForLostEnd, nullptr, 0, nullptr));
    const double seconds = side == Alone ? AloneJob(calls) : FloorJob(calls);
    Report(seconds, FileNames, calls.listing == 0 && calls.extraction == 0 ? 0 : -1, Results(calls));
    return 0;
}

int ThroughPlugin(Side side, const std::string& archive, const std::string& destination) {
    BenchPlugin plugin{};
    if (!LoadBenchPlugin(plugin)) {
        Report(0, 0, -1, "Plugin.dll cannot be loaded");
        return 2;
    }
    CloseBoxesOnThisThread();
    const HWND window = side == PlugInWindow ? CreateBenchWindow() : nullptr;
    int code = 0;
    const double seconds = PluginJob(plugin, window, archive, destination, code);
    const std::string text = plugin.GetFile();
    long long entries = 0;
    std::sscanf(text.c_str(), "done: %lld", &entries);
    Report(seconds, entries, code, code == PLUGIN_JOB_RUNNING ? "timeout: still running after 20 minutes" : text);
    return 0;
}

void EmptyFolder(const std::string& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
}

// Pairs: the straight side's job and the plug-in's in turn, the straight one
// first in odd pairs and second in even ones, in this one process. With a
// window: floor+window and plug-in+window, one window for both; without:
// alone and plug-in. A line per run: "straight" or "plugin", seconds, 1 when
// it ended well (both calls returned 0; the job done), else 0; or "lost" when
// a straight call lost its end, and the process ends there.
int PairsChild(int pairs, bool window, const std::string& archive, const std::string& destination) {
    BenchPlugin plugin{};
    StraightCalls calls{BindUnarc(ProgramFolder() + "\\unarc.dll"), window ? SendTwoAndGoOn : CountAndGoOn,
                        LibraryPathOf(archive), "-dp" + LibraryPathOf(destination)};
    FILE* out = std::fopen(ResultFile.c_str(), "w");
    if (out == nullptr || calls.extract == nullptr || !LoadBenchPlugin(plugin)) {
        if (out != nullptr) std::fclose(out);
        Report(0, 0, -1, calls.extract == nullptr ? "no unarc.dll with FreeArcExtract beside the program"
                                                  : "Plugin.dll cannot be loaded");
        return 2;
    }
    CloseBoxesOnThisThread();
    if (window) FloorWindow = CreateBenchWindow();
    PairLines = out;
    CallsOver = true;  // the watch on a lost end looks only while the straight calls run
    CloseHandle(CreateThread(nullptr, 0, WatchForLostEnd, nullptr, 0, nullptr));
    for (int run = 0; run < 2 * pairs; ++run) {
        const bool straight = run % 4 == 0 || run % 4 == 3;
        EmptyFolder(destination);
        Sleep(500);  // the folder's removal settled, as between two processes
        double seconds = 0;
        bool ended = false;
        if (straight) {
            seconds = window ? FloorJob(calls) : AloneJob(calls);
            ended = calls.listing == 0 && calls.extraction == 0;
        } else {
            int code = 0;
            seconds = PluginJob(plugin, FloorWindow, archive, destination, code);
            ended = code == PLUGIN_JOB_DONE;
        }
        std::fprintf(out, "%s %.6f %d\n", straight ? "straight" : "plugin", seconds, ended ? 1 : 0);
        std::fflush(out);
    }
    PairLines = nullptr;
    std::fclose(out);
    return 0;
}

int Child(const std::string& sideArgument, const std::string& archive, const std::string& destination) {
    for (int side = 0; side < SideCount; ++side) {
        if (sideArgument != SideArgument[side]) continue;
        return side == Alone || side == Floor ? Straight(static_cast<Side>(side), archive, destination)
                                              : ThroughPlugin(static_cast<Side>(side), archive, destination);
    }
    return 2;
}

// --- the parent: rounds of children ----------------------------------------------------

std::uintmax_t FilesUnder(const std::string& folder) {
    std::uintmax_t files = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator item(folder, error), end; !error && item != end; item.increment(error))
        if (item->is_regular_file(error)) ++files;
    return files;
}

// Runs a child with the given side argument (and a last argument, if any)
// into an emptied destination; its result file's path, or the reason it gave
// none in failure.
std::string SpawnChild(const std::string& sideArgument, const std::string& archive, const std::string& destination,
                       const std::string& last, DWORD timeoutMs, std::string& failure) {
    EmptyFolder(destination);
    const std::string result = destination + ".result";
    DeleteFileA(result.c_str());
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string command = std::string("\"") + program + "\" --child " + sideArgument + " \"" + archive + "\" \"" +
                          destination + "\" \"" + result + "\"" + (last.empty() ? "" : " " + last);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        failure = "the child could not be started, error " + std::to_string(GetLastError());
        CloseHandle(nul);
        return result;
    }
    CloseHandle(nul);
    if (WaitForSingleObject(child.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 4);
        WaitForSingleObject(child.hProcess, 10000);
        failure = "the child did not end within " + std::to_string(timeoutMs / 60000) + " minutes";
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return result;
}

Run Spawn(Side side, const std::string& archive, const std::string& destination) {
    Run run;
    const std::string result = SpawnChild(SideArgument[side], archive, destination, "", 30 * 60 * 1000, run.text);
    if (FILE* in = std::fopen(result.c_str(), "r")) {
        char text[1024] = {};
        if (std::fscanf(in, "%lf %lld %d\n", &run.seconds, &run.entries, &run.code) == 3 &&
            std::fgets(text, sizeof text, in) != nullptr) {
            run.text = text;
            run.text.erase(run.text.find_last_not_of("\r\n") + 1);
            run.measured = run.text.rfind("lost:", 0) != 0 && run.text.rfind("timeout:", 0) != 0;
        }
        std::fclose(in);
    } else if (run.text.empty()) {
        run.text = "the child wrote no result";
    }
    DeleteFileA(result.c_str());
    run.files = FilesUnder(destination);
    return run;
}

struct Range {
    double median, low, high;
};

Range RangeOf(const std::vector<double>& values) {
    if (values.empty()) return {0, 0, 0};
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {Median(values), *low, *high};
}

// What a median ratio says of the goal; 0 when nothing was measured.
const char* GoalVerdict(double ratio) {
    if (ratio <= 0) return "not measured: no round has both runs";
    return ratio <= 1.05 ? "goal <= 1.05: met" : "goal <= 1.05: NOT MET";
}

// The value below which a share of the values lies, between neighbours.
double Quantile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = share * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

struct PairFigures {
    int pairs = 0;                    // pairs with both runs ended well
    double straight = 0, plugin = 0;  // median seconds of each side's runs
    Range ratio{0, 0, 0};             // of the pairs' ratios plug-in / straight
    double lowerQuarter = 0, upperQuarter = 0;
};

struct ShapeFigures {
    std::string name;
    long long entries = 0;
    Range side[SideCount];
    Range pluginOverAlone, windowOverAlone, windowOverFloor;
    PairFigures pairs, windowPairs;
};

// The pairs of one archive, without a window (alone, plug-in) or with one
// (floor+window, plug-in+window), in a child of their own: each pair printed,
// then the medians and the spread of the pairs' ratios.
PairFigures Pairs(const std::string& archive, const std::string& destination, int pairs, bool window) {
    PairFigures figures;
    const char* straightName = SideName[window ? Floor : Alone];
    const char* pluginName = SideName[window ? PlugInWindow : PlugIn];
    std::printf("%d pairs in one process, %s and %s in turn:\n", pairs, straightName, pluginName);
    std::vector<double> straightRuns, pluginRuns, ratios;
    // A straight call that loses its end (the library's own fault: only timer
    // events for 20 s) ends its child; the pairs left go on in a new one.
    int slots = 0;  // pairs run or lost
    for (int child = 1; child <= 3 && slots < pairs; ++child) {
        std::string failure;
        const std::string result = SpawnChild(window ? "window-pairs" : "pairs", archive, destination,
                                              std::to_string(pairs - slots), 60 * 60 * 1000, failure);
        double first = -1;  // the pair's first run; -1: it did not end well
        bool firstIsStraight = false;
        int run = 0;
        bool lost = false;
        std::string said;
        if (FILE* in = std::fopen(result.c_str(), "r")) {
            char line[1024] = {};
            while (!lost && std::fgets(line, sizeof line, in) != nullptr) {
                char side[16] = {};
                double seconds = 0;
                int ended = 0;
                const bool straight = std::sscanf(line, "%15s %lf %d", side, &seconds, &ended) == 3 &&
                                      std::strcmp(side, "straight") == 0;
                if (!straight && std::strcmp(side, "plugin") != 0) {
                    lost = std::strcmp(side, "lost") == 0;
                    // Else the child's report of why it could not start; its last line says it.
                    if (!lost) said = std::string(line).substr(0, std::strcspn(line, "\r\n"));
                    continue;
                }
                const double measured = ended != 0 ? seconds : -1;
                if (measured >= 0) (straight ? straightRuns : pluginRuns).push_back(measured);
                if (run % 2 == 0) {
                    first = measured;
                    firstIsStraight = straight;
                } else {
                    const double straightSeconds = firstIsStraight ? first : measured;
                    const double pluginSeconds = firstIsStraight ? measured : first;
                    if (straightSeconds > 0 && pluginSeconds >= 0) {
                        ratios.push_back(pluginSeconds / straightSeconds);
                        std::printf("  pair %2d  %-14s %7.3f s  %-14s %7.3f s  ratio %.3f\n", slots + 1, straightName,
                                    straightSeconds, pluginName, pluginSeconds, ratios.back());
                    } else {
                        std::printf("  pair %2d  not measured: a run did not end well\n", slots + 1);
                    }
                    ++slots;
                }
                ++run;
            }
            std::fclose(in);
        }
        DeleteFileA(result.c_str());
        if (lost) {
            std::printf("  pair %2d  lost: the library's straight call did not return (only timer events for 20 s)\n",
                        ++slots);
        } else if (slots < pairs) {
            if (failure.empty()) failure = said;
            std::printf("  the child ended after %d runs%s%s\n", run, failure.empty() ? "" : ": ", failure.c_str());
            break;
        }
    }
    figures.pairs = static_cast<int>(ratios.size());
    if (ratios.empty()) return figures;
    figures.straight = Median(straightRuns);
    figures.plugin = Median(pluginRuns);
    figures.ratio = RangeOf(ratios);
    figures.lowerQuarter = Quantile(ratios, 0.25);
    figures.upperQuarter = Quantile(ratios, 0.75);
    std::printf("  medians: %s %.3f s, %s %.3f s\n", straightName, figures.straight, pluginName, figures.plugin);
    std::printf("  %s / %s, median of %d pairs %.3f (middle half %.3f .. %.3f, range %.3f .. %.3f)  %s\n",
                pluginName, straightName, figures.pairs, figures.ratio.median, figures.lowerQuarter,
                figures.upperQuarter, figures.ratio.low, figures.ratio.high, GoalVerdict(figures.ratio.median));
    return figures;
}

std::string Stem(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.find_last_of('.'));
}

ShapeFigures Shape(const std::string& archive, const std::string& out, int rounds, int pairs) {
    ShapeFigures figures;
    figures.name = Stem(archive);
    std::error_code error;
    const auto bytes = fs::file_size(archive, error);
    std::printf("\n=== %s (%llu bytes)\n", figures.name.c_str(), static_cast<unsigned long long>(error ? 0 : bytes));
    const std::string destination = out + "\\" + figures.name;
    fs::create_directories(destination, error);
    std::printf("paths as the library gets them: \"%s\", \"-dp%s\"\n", LibraryPathOf(archive).c_str(),
                LibraryPathOf(destination).c_str());

    const Run warm = Spawn(Alone, archive, destination);  // the archive read once, Wine's first start of the program
    std::printf("warm-up (alone): %.3f s, %lld entries, %llu files, %s\n", warm.seconds, warm.entries,
                static_cast<unsigned long long>(warm.files), warm.text.c_str());

    std::printf("%5s  %-15s %9s %8s %7s  %s\n", "round", "side", "seconds", "entries", "files", "outcome");
    std::vector<double> seconds[SideCount];
    std::vector<double> pluginOverAlone, windowOverAlone, windowOverFloor;
    for (int round = 1; round <= rounds; ++round) {
        Run runs[SideCount];
        for (int i = 0; i < SideCount; ++i) {
            const auto side = static_cast<Side>((i + round - 1) % SideCount);  // each round starts one later
            for (int attempt = 1; attempt <= 3; ++attempt) {
                runs[side] = Spawn(side, archive, destination);
                const Run& run = runs[side];
                std::printf("%5d  %-15s %9.3f %8lld %7llu  %d %s\n", round, SideName[side], run.seconds, run.entries,
                            static_cast<unsigned long long>(run.files), run.code, run.text.c_str());
                if (run.measured) break;
            }
            if (runs[side].measured) seconds[side].push_back(runs[side].seconds);
            figures.entries = std::max(figures.entries, runs[side].entries);
        }
        auto ratio = [&](Side over, Side under, std::vector<double>& into) {
            if (runs[over].measured && runs[under].measured && runs[under].seconds > 0)
                into.push_back(runs[over].seconds / runs[under].seconds);
        };
        ratio(PlugIn, Alone, pluginOverAlone);
        ratio(PlugInWindow, Alone, windowOverAlone);
        ratio(PlugInWindow, Floor, windowOverFloor);
    }

    std::printf("medians of %d rounds (range):\n", rounds);
    for (int side = 0; side < SideCount; ++side) {
        figures.side[side] = RangeOf(seconds[side]);
        const Range& r = figures.side[side];
        std::printf("  %-15s %8.3f s (%.3f .. %.3f)  %8.1f us per entry\n", SideName[side], r.median, r.low, r.high,
                    figures.entries > 0 ? 1e6 * r.median / static_cast<double>(figures.entries) : 0.0);
    }
    figures.pluginOverAlone = RangeOf(pluginOverAlone);
    figures.windowOverAlone = RangeOf(windowOverAlone);
    figures.windowOverFloor = RangeOf(windowOverFloor);
    auto printRatio = [](const char* what, const Range& r, bool goal) {
        std::printf("  %-30s %6.3f (%.3f .. %.3f)%s%s\n", what, r.median, r.low, r.high, goal ? "  " : "",
                    goal ? GoalVerdict(r.median) : "");
    };
    std::printf("ratios, median of the rounds' (range):\n");
    printRatio("plug-in / alone", figures.pluginOverAlone, true);
    printRatio("plug-in+window / alone", figures.windowOverAlone, false);
    printRatio("plug-in+window / floor+window", figures.windowOverFloor, true);
    if (pairs > 0) {
        figures.pairs = Pairs(archive, destination, pairs, false);
        figures.windowPairs = Pairs(archive, destination, pairs, true);
    }
    EmptyFolder(destination);
    fs::remove(destination, error);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // each line as soon as it is known
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
        ResultFile = argv[5];
        return Child(argv[2], argv[3], argv[4]);
    }
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0 &&
        (std::strcmp(argv[2], "pairs") == 0 || std::strcmp(argv[2], "window-pairs") == 0)) {
        ResultFile = argv[5];
        return PairsChild(std::max(1, std::atoi(argv[6])), argv[2][0] == 'w', argv[3], argv[4]);
    }
    int rounds = 3;
    int pairs = 8;
    std::string out;
    std::vector<std::string> archives;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) pairs = std::max(0, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out = argv[++i];
        else archives.emplace_back(argv[i]);
    }
    if (archives.empty()) {
        std::fprintf(stderr, "usage: job-overhead [--rounds N] [--pairs N] [--out folder] <archive>...\n");
        return 2;
    }
    if (out.empty()) out = ProgramFolder() + "\\job-overhead-out";
    std::error_code error;
    fs::create_directories(out, error);
    std::printf("job-overhead: %d rounds of four sides per archive, each run a process of its own; then %d pairs of "
                "each comparison in one process; unarc.dll beside the program\n", rounds, pairs);

    std::vector<ShapeFigures> shapes;
    for (const auto& archive : archives) shapes.push_back(Shape(archive, out, rounds, pairs));

    std::printf("\nsummary: median seconds; ratios median (range) of %d rounds; pairs' ratios median (middle half) "
                "of %d pairs\n", rounds, pairs);
    std::printf("%-18s %7s %8s %8s %9s %8s  %-22s %-22s %-22s %-22s %-22s\n", "archive", "entries", "alone", "plug-in",
                "+window", "floor", "plug-in/alone", "+window/alone", "+window/floor", "plug-in/alone, pairs",
                "+window/floor, pairs");
    for (const auto& s : shapes) {
        auto cell = [](const Range& r) {
            char text[40];
            std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", r.median, r.low, r.high);
            return std::string(text);
        };
        auto pairsCell = [&](const PairFigures& p) {
            return p.pairs == 0 ? std::string("-") : cell(Range{p.ratio.median, p.lowerQuarter, p.upperQuarter});
        };
        std::printf("%-18s %7lld %8.2f %8.2f %9.2f %8.2f  %-22s %-22s %-22s %-22s %-22s\n", s.name.c_str(), s.entries,
                    s.side[Alone].median, s.side[PlugIn].median, s.side[PlugInWindow].median, s.side[Floor].median,
                    cell(s.pluginOverAlone).c_str(), cell(s.windowOverAlone).c_str(), cell(s.windowOverFloor).c_str(),
                    pairsCell(s.pairs).c_str(), pairsCell(s.windowPairs).c_str());
    }
    return 0;
}
