// fence-figures [jobs [shape]] | fence-figures --real [jobs]
//
// What the fence around the extraction library costs and leaves behind.
//
// With the stand-in unarc.dll beside it (the testbed), first what a thread
// start costs: the stand-in's listing starts 2,000 short helpers with
// _beginthreadex, called directly before Plugin.dll is loaded (no fence),
// then as a job of Plugin.dll (each start through the plug-in's start
// routine), the difference with a job without helpers divided by 2,000.
// Then `jobs` jobs (600 by default) in one process with the stand-in in the
// real library's shapes (its timer parked after each call, `shape` helpers,
// "x:3" by default): threads and memory every 100 jobs, and the outcomes.
//
// With --real, the unarc.dll beside the program is FreeArc's own (copy it,
// Plugin.dll and this program into a folder of their own): the archive is a
// stored FreeArc archive of three files written here, and only the jobs'
// figures are printed. --real-straight [calls] calls that library straight,
// without the plug-in, for comparison. --real-hostile [jobs] alternates
// jobs of an archive whose entries name a folder out of range (the real
// library faults on it) with good ones, and prints each job's outcome and
// time.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_host.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- a stored FreeArc archive, as the real library reads it -----------------------

std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Varint(std::string& out, std::uint64_t value) {
    int k = 1;
    while (k < 8 && value >= (std::uint64_t{1} << (7 * k))) ++k;
    const std::uint64_t coded = (value << k) | ((std::uint64_t{1} << (k - 1)) - 1);
    for (int i = 0; i < k; ++i) out.push_back(static_cast<char>((coded >> (8 * i)) & 0xFF));
}
void U32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void Cstr(std::string& out, const std::string& text) {
    out += text;
    out.push_back('\0');
}

// A block's descriptor, after its data.
std::string Descriptor(int type, const std::string& data) {
    std::string d = "ArC\x01";
    Varint(d, static_cast<std::uint64_t>(type));
    Cstr(d, "storing");
    Varint(d, data.size());
    Varint(d, data.size());
    U32(d, Crc32(data));
    U32(d, Crc32(d));
    return d;
}

std::string StoredArchive(const std::vector<std::pair<std::string, std::string>>& files,
                          std::uint64_t folderIndex = 0) {
    std::string archive;
    const std::string header("ArC\x01\x00\x00\x03\x09", 8);
    archive += header + Descriptor(1, header);
    const std::size_t dataOffset = archive.size();
    std::string data;
    for (const auto& file : files) data += file.second;
    archive += data;

    const std::size_t directoryOffset = archive.size();
    std::string directory;
    Varint(directory, 1);
    Varint(directory, files.size());
    Cstr(directory, "storing");
    Varint(directory, directoryOffset - dataOffset);
    Varint(directory, data.size());
    Varint(directory, 1);
    Cstr(directory, "");
    for (const auto& file : files) Cstr(directory, file.first);
    for (std::size_t i = 0; i < files.size(); ++i) Varint(directory, folderIndex);
    for (const auto& file : files) Varint(directory, file.second.size());
    for (std::size_t i = 0; i < files.size(); ++i) U32(directory, 1700000000u);
    for (std::size_t i = 0; i < files.size(); ++i) directory.push_back('\0');
    for (const auto& file : files) U32(directory, Crc32(file.second));
    archive += directory + Descriptor(3, directory);

    const std::size_t footerOffset = archive.size();
    std::string footer;
    Varint(footer, 2);
    Varint(footer, 1);
    Cstr(footer, "storing");
    Varint(footer, footerOffset);
    Varint(footer, header.size());
    Varint(footer, header.size());
    U32(footer, Crc32(header));
    Varint(footer, 3);
    Cstr(footer, "storing");
    Varint(footer, footerOffset - directoryOffset);
    Varint(footer, directory.size());
    Varint(footer, directory.size());
    U32(footer, Crc32(directory));
    footer.push_back('\0');
    Varint(footer, 0);
    Cstr(footer, "");
    archive += footer + Descriptor(4, footer);
    return archive;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// --- jobs ------------------------------------------------------------------------------

struct JobEnd {
    std::int32_t outcome;
    std::string text;
};

JobEnd RunOne(const BenchPlugin& plugin, HWND window, const std::string& archive) {
    StartJob(plugin, window, archive);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    WaitPumping([&] { return plugin.GetData() != PLUGIN_JOB_RUNNING || Clock::now() > deadline; });
    return {plugin.GetData(), plugin.GetFile()};
}

// The listing with 2,000 helpers, called straight (no fence): seconds per call.
double DirectListing(const std::string& archive) {
    const FreeArcExtractFunction extract = BindUnarc(ProgramFolder() + "\\unarc.dll");
    if (extract == nullptr) return -1;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        extract(AnswerGoOn, "l", "--", archive.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr);
        best = std::min(best, Seconds(Clock::now() - start));
    }
    return best;  // the library stays loaded, as Plugin.dll keeps it
}

double BestJob(const BenchPlugin& plugin, HWND window, const std::string& archive) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        RunOne(plugin, window, archive);
        best = std::min(best, Seconds(Clock::now() - start));
    }
    return best;
}

void PrintFigures(int jobs, const ProcessFigures& f, double seconds) {
    std::printf("%5d jobs  %4u threads  private %8.2f MiB  heap %8.2f MiB  handles %5u  %6.1f ms/job\n", jobs,
                f.threads, Mebibytes(f.privateBytes), Mebibytes(f.heapBytes), f.handles,
                jobs > 0 ? 1000.0 * seconds / jobs : 0.0);
}

}  // namespace

// FreeArc's own library called straight, without the plug-in: what its
// calls leave behind by themselves, for comparison.
int Straight(const std::string& archive, const std::string& destination, int calls) {
    const FreeArcExtractFunction extract = BindUnarc(ProgramFolder() + "\\unarc.dll");
    if (extract == nullptr) return 1;
    const std::string option = "-dp" + destination;
    PrintFigures(0, SampleProcess(), 0);
    const auto start = Clock::now();
    for (int call = 1; call <= calls; ++call) {
        extract(AnswerGoOn, "l", "--", archive.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        extract(AnswerGoOn, "x", "-o+", option.c_str(), "--", archive.c_str(), nullptr, nullptr, nullptr, nullptr,
                nullptr);
        if (call % 10 == 0 || call == calls) PrintFigures(call, SampleProcess(), Seconds(Clock::now() - start));
    }
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // each figure as soon as it is known
    if (argc > 1 && std::strcmp(argv[1], "--real-straight") == 0) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const std::string archive = std::string(temp) + "fence-figures-straight.arc";
        if (!WriteFile(archive, StoredArchive({{"a.txt", "alpha\r\n"}, {"b.txt", std::string(3000, 'b')},
                                               {"c.txt", "charlie"}})))
            return 1;
        std::printf("fence-figures: FreeArc's unarc.dll called straight, no plug-in (listing and extraction)\n");
        return Straight(archive, std::string(temp) + "fence-figures-straight-out", argc > 2 ? std::atoi(argv[2]) : 200);
    }
    const bool hostile = argc > 1 && std::strcmp(argv[1], "--real-hostile") == 0;
    const bool real = hostile || (argc > 1 && std::strcmp(argv[1], "--real") == 0);
    const int first = real ? 2 : 1;
    const int jobs = argc > first ? std::atoi(argv[first]) : hostile ? 6 : 600;
    const std::string shape = !real && argc > first + 1 ? argv[first + 1] : "x:3";

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string work = std::string(temp) + "fence-figures-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(work.c_str(), nullptr);
    const std::string archive = work + "\\a.arc";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "alpha\r\n"}, {"b.txt", std::string(3000, 'b')}, {"c.txt", "charlie"}};
    if (real) {
        if (!WriteFile(archive, StoredArchive(files))) return 1;
    } else {
        // The stand-in's own format is written by the tests' packer; here the
        // replay knob stands in for the archive's contents: three files.
        if (!WriteFile(archive, "any file")) return 1;
        SetEnvironmentVariableA("UNARC_STANDIN_REPLAY", "3");
    }
    std::printf("fence-figures: %s, %d jobs%s%s\n", real ? "FreeArc's unarc.dll" : "the stand-in", jobs,
                real ? "" : ", helpers ", real ? "" : shape.c_str());

    CloseBoxesOnThisThread();
    HWND window = CreateBenchWindow();

    if (!real) {
        SetEnvironmentVariableA("UNARC_STANDIN_THREADS", "l:2000");
        const double direct = DirectListing(archive);
        BenchPlugin plugin{};
        if (!LoadBenchPlugin(plugin)) return 1;
        const double withHelpers = BestJob(plugin, window, archive);
        SetEnvironmentVariableA("UNARC_STANDIN_THREADS", nullptr);
        const double without = BestJob(plugin, window, archive);
        std::printf("thread start, best of 3 x 2000 helpers:\n");
        std::printf("  straight call (no plug-in loaded): %8.1f us per helper (listing %.3f s)\n",
                    1e6 * direct / 2000, direct);
        std::printf("  through the fence (job, minus a job without helpers): %8.1f us per helper "
                    "(job %.3f s, without helpers %.3f s)\n",
                    1e6 * (withHelpers - without) / 2000, withHelpers, without);
        SetEnvironmentVariableA("UNARC_STANDIN_THREADS", nullptr);
        UnloadAndWait(plugin, 10000);
        SetEnvironmentVariableA("UNARC_STANDIN_THREADS", shape.c_str());
    }

    BenchPlugin plugin{};
    if (!LoadBenchPlugin(plugin)) return 1;
    if (hostile) {
        const std::string bad = work + "\\bad.arc";
        if (!WriteFile(bad, StoredArchive(files, 5))) return 1;
        for (int job = 1; job <= jobs; ++job) {
            const auto started = Clock::now();
            const JobEnd end = RunOne(plugin, window, job % 2 == 1 ? bad : archive);
            std::printf("job %d (%s archive): %.2f s, outcome %d \"%s\", %u threads\n", job,
                        job % 2 == 1 ? "hostile" : "good", Seconds(Clock::now() - started), end.outcome,
                        end.text.c_str(), SampleProcess().threads);
        }
        const auto unload = Clock::now();
        const bool gone = UnloadAndWait(plugin, 10000);
        std::printf("Plugin.dll %s %.2f s after it was freed\n", gone ? "left memory" : "still loaded",
                    Seconds(Clock::now() - unload));
        return 0;
    }
    std::map<std::string, int> outcomes;
    PrintFigures(0, SampleProcess(), 0);
    const auto start = Clock::now();
    for (int job = 1; job <= jobs; ++job) {
        const JobEnd end = RunOne(plugin, window, archive);
        ++outcomes[std::to_string(end.outcome) + " " + end.text];
        if (job % 100 == 0 || job == jobs) PrintFigures(job, SampleProcess(), Seconds(Clock::now() - start));
    }
    for (const auto& [outcome, count] : outcomes) std::printf("  %5d x %s\n", count, outcome.c_str());
    const auto unload = Clock::now();
    const bool gone = UnloadAndWait(plugin, 10000);
    std::printf("Plugin.dll %s %.2f s after it was freed\n", gone ? "left memory" : "still loaded",
                Seconds(Clock::now() - unload));
    Sleep(500);
    PrintFigures(jobs, SampleProcess(), Seconds(unload - start));
    return 0;
}
