// callback-figures [runs]: what one call of the progress callback costs in
// the code Plugin.dll ships. The plug-in's logic is built into this program
// from the same sources with the same options as Plugin.dll's objects
// (32-bit, optimised, without exceptions, SSE2 only where the name check
// has asked the processor first), on the fake seam, with the host's window
// replaced by a sink that reads each statement's bytes (as a host must, to
// find their end), as the native benchmark does. Like Plugin.dll, it takes
// strlen and memcpy from msvcrt.dll: under Wine, Wine's.
//
// Printed: ns per event, the median of the runs and their middle half (the
// quartiles), for the cases below, taking turns. The runs are short, some
// 1 ms each, and many (101 by default): on a machine others share, most of
// them then run without a break, and the median is theirs.
//   "filename" with a 40-byte and a 1 KiB name, the name checked the way the
//       plug-in takes on this processor, and one byte after the other (the
//       way of a processor without SSE2);
//   events that send nothing: "timer", "write" (ignored when progress goes
//       by files), and by bytes a "write" that does not move the percentage
//       (in a job of 200 MiB whose percentage the first one has moved as far
//       as it goes: the native benchmark's QuietEventByBytes);
//   the name check alone on those names, both ways;
//   the floor: the least a "filename" event can cost, both statements' bytes
//       copied into buffers and handed to the sink, nothing else (the native
//       benchmark's StatementFloor/N/1).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/callback_job.h"
#include "extraction/entry_names.h"
#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

namespace {

volatile std::size_t BytesRead = 0;

void Sink(std::uintptr_t, std::uintptr_t, const char* statement) { BytesRead = BytesRead + std::strlen(statement); }

enum class Kind { Event, QuietWriteByBytes, Check, Floor };

struct Case {
    std::string what;
    Kind kind;
    const char* eventName;  // for Kind::Event and Kind::QuietWriteByBytes
    std::string text;       // the name ("" for none)
    AsciiCheckPath path;
    std::uint64_t count;           // events per run
    std::vector<double> perEvent;  // ns, one per run
};

volatile std::int32_t Answers = 0;

// Both statements' bytes copied into buffers, each handed to the sink.
void Floor(const std::string& name, std::vector<char>& nameStatement) {
    static constexpr char NamePrefix[] = "ArcFileName$ = '";
    static constexpr char Progress[] = "ArcProgress$ = '42'";
    char progress[32];
    char* out = nameStatement.data();
    std::memcpy(out, NamePrefix, sizeof NamePrefix - 1);
    std::memcpy(out + sizeof NamePrefix - 1, name.data(), name.size());
    out[sizeof NamePrefix - 1 + name.size()] = '\'';
    out[sizeof NamePrefix + name.size()] = '\0';
    std::memcpy(progress, Progress, sizeof Progress);
    Sink(FakeHostWindow, 1, out);
    Sink(FakeHostWindow, 1, progress);
}

// count of the case's events, after a warm-up one: ns per event.
double Run(const Case& c, std::uint64_t count) {
    ChooseAsciiCheckPath(c.path);
    StartBenchJob(Sink);
    const char* text = c.text.empty() ? nullptr : c.text.c_str();
    std::vector<char> nameStatement(c.text.size() + 64);
    if (c.kind == Kind::QuietWriteByBytes) {
        SetProgressByBytes(true);
        ArchiveCallback("origsize", 200, 0, nullptr);
        ArchiveCallback("write", 200, 0, nullptr);
    }
    auto event = [&] {
        switch (c.kind) {
            case Kind::Event:
                Answers = Answers + ArchiveCallback(c.eventName, 0, 0, text);
                break;
            case Kind::QuietWriteByBytes:
                Answers = Answers + ArchiveCallback(c.eventName, 200, 0, text);
                break;
            case Kind::Check:
                Answers = Answers + static_cast<std::int32_t>(CheckAsciiEntryName(text, c.text.size()));
                break;
            case Kind::Floor:
                Floor(c.text, nameStatement);
                break;
        }
    };
    event();  // the callback's statement buffer is made here
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (std::uint64_t i = 0; i < count; ++i) event();
    QueryPerformanceCounter(&end);
    return 1e9 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart) /
           static_cast<double>(count);
}

const char* PathName(AsciiCheckPath path) { return path == AsciiCheckPath::Sse2 ? "SSE2" : "one byte after the other"; }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 101;
    if (runs < 1 || argc > 2) {
        std::fprintf(stderr, "usage: callback-figures [runs]\n");
        return 2;
    }
    const AsciiCheckPath taken = AsciiCheckPathInUse();
    std::vector<AsciiCheckPath> paths = {taken};
    if (taken != AsciiCheckPath::EachByte) paths.push_back(AsciiCheckPath::EachByte);
    const std::size_t lengths[] = {40, 1024};

    std::vector<Case> cases;
    auto add = [&](std::string what, Kind kind, const char* eventName, std::string text, AsciiCheckPath path) {
        cases.push_back({std::move(what), kind, eventName, std::move(text), path, 0, {}});
    };
    for (const AsciiCheckPath path : paths)
        for (const std::size_t length : lengths)
            add("\"filename\", " + std::to_string(length) + "-byte name, " + PathName(path), Kind::Event, "filename",
                BenchFileName(length), path);
    add("\"timer\" (only watched for a lost end)", Kind::Event, "timer", "", taken);
    add("\"write\" (ignored: progress by files)", Kind::Event, "write", "", taken);
    add("\"write\" by bytes, the percentage unmoved", Kind::QuietWriteByBytes, "write", "", taken);
    for (const AsciiCheckPath path : paths)
        for (const std::size_t length : lengths)
            add("the name check alone, " + std::to_string(length) + "-byte name, " + PathName(path), Kind::Check,
                nullptr, BenchFileName(length), path);
    for (const std::size_t length : lengths)
        add("the floor, " + std::to_string(length) + "-byte name", Kind::Floor, nullptr, BenchFileName(length), taken);

    // Each case's count: the first that takes 1 ms or more.
    for (Case& c : cases) {
        c.count = 100;
        while (Run(c, c.count) * static_cast<double>(c.count) < 1e6) c.count *= 2;
    }
    for (int run = 0; run < runs; ++run)
        for (Case& c : cases) c.perEvent.push_back(Run(c, c.count));
    ChooseAsciiCheckPath(taken);
    ResetFakeAndPlugin();

    std::printf("callback-figures: the progress callback as Plugin.dll's code runs it (32-bit), send replaced by a "
                "sink; the name check this processor takes: %s\n",
                PathName(taken));
    std::printf("ns per event, median of %d runs (quartiles):\n", runs);
    for (Case& c : cases) {
        std::sort(c.perEvent.begin(), c.perEvent.end());
        auto at = [&](double fraction) { return c.perEvent[static_cast<std::size_t>(fraction * (runs - 1) + 0.5)]; };
        std::printf("  %-64s %7.0f  (%.0f-%.0f)\n", c.what.c_str(), at(0.5), at(0.25), at(0.75));
    }
    return 0;
}
