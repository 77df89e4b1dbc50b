// Writes the callback fuzzer's seed corpus into the folder given, emptied
// first: a few event streams of the kinds a real job makes, and a few of the
// edges, so the fuzzer starts from inputs that reach every branch.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "event_stream.h"

using namespace event_stream;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    auto write = [&](const char* name, const Writer& seed) {
        std::ofstream(folder / name, std::ios::binary) << seed.Bytes();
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
    return 0;
}
