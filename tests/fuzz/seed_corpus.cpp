// Writes the callback fuzzer's seed corpus into the folder given, emptied
// first: a few event streams of the kinds a real job makes, and a few of the
// edges, so the fuzzer starts from inputs that reach every branch.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "event_stream.h"

using namespace event_stream;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (!error) std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot make a fresh folder %s: %s\n", folder.string().c_str(),
                     error.message().c_str());
        return 1;
    }

    // Each seed is read back: a seed that did not reach the disk whole would
    // leave the fuzzer's fixed run without it, and nothing else would say so.
    int failures = 0;
    auto write = [&](const char* name, const Writer& seed) {
        const std::filesystem::path path = folder / name;
        const std::string bytes = seed.Bytes();
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
            out.close();
            if (!out) {
                std::fprintf(stderr, "seed %s: cannot write %s\n", name, path.string().c_str());
                ++failures;
                return;
            }
        }
        std::ifstream in(path, std::ios::binary);
        const std::string back{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.empty() || back != bytes) {
            std::fprintf(stderr, "seed %s: %zu bytes made, %zu read back from %s\n", name, bytes.size(),
                         back.size(), path.string().c_str());
            ++failures;
        }
    };

    {  // a job of eight files
        Writer w;
        w.Total(8);
        for (const char* file : {"a", "b", "c", "d", "e", "f", "g", "h"}) w.File(file);
        write("eight_files", w);
    }
    {  // the host stops a job of three while the second name is shown
        Writer w;
        w.Total(3).File("x").File("y", EventStopDuringFirst).File("z").Byte(Event).Byte(NullName)
            .Number(0).Number(0).Byte(TextNull);
        write("stop_during_job", w);
    }
    {  // files before any total, a total of 0, then a real one; a new job after
        Writer w;
        w.File("a").Total(0).File("b").Total(4).File("c").Byte(NewJob).Total(2).File("d");
        write("totals_arriving_late", w);
    }
    {  // names that are not the two events, or only look like them
        Writer w;
        w.Total(5);
        for (std::uint8_t choice = NearMiss; choice < ArbitraryName; ++choice)
            w.Byte(Event).Byte(choice).Number(9).Number(0).ShortText("n");
        w.ArbitraryName(std::string("filename\0z", 10)).Number(0).Number(0).ShortText("m");
        w.Byte(Event).Byte(EmptyName).Number(7).Number(0).ShortText("e");
        write("near_misses", w);
    }
    {  // the count wraps; negative and extreme totals
        Writer w;
        w.Byte(JumpCount).Number(std::numeric_limits<std::int32_t>::max()).Total(3).File("w")
            .Total(-4).File("n").Total(std::numeric_limits<std::int32_t>::min()).File("m")
            .Byte(JumpCount).Number(49999999).Total(1).File("big");
        write("counter_edges", w);
    }
    {  // long names, with and without a NUL inside; names around 1 KiB
        Writer w;
        w.Total(4).Byte(Event).Byte(FileName).Number(0).Number(0).LongText("dir\\file-", 2000, 0xFFFF);
        w.Byte(Event).Byte(FileName).Number(0).Number(0).LongText("x", 24, 700);
        w.Byte(Event).Byte(FileName).Number(0).Number(0).Byte(TextAroundOneKiB).Byte(4).Byte(0)
            .Raw("q").TwoBytes(0xFFFF);
        w.File("it's caf\x82 \xFF", EventStopDuringSecond).Byte(NewWindow).Number(0).File("gone");
        write("long_names", w);
    }
    return failures == 0 ? 0 : 1;
}
