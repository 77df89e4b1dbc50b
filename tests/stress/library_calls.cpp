#include "library_calls.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "process_figures.h"
#include "stress_host.h"
#include "support/plugin_library.h"

char CurrentMeasurement[512] = "";

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One text of a log line: printable bytes as they are, any other "\xHH".
bool DecodeText(const std::string& field, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (i + 3 >= field.size()) return false;
        const int high = HexDigit(field[i + 2]);
        const int low = HexDigit(field[i + 3]);
        if (field[i + 1] != 'x' || high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 3;
    }
    return true;
}

LoggedCall ParseLine(const std::string& line) {
    LoggedCall call;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    if (fields.size() != 10) return call;  // ten texts, then the thread id
    for (const std::string& field : fields) {
        if (field == "<null>") break;
        std::string text;
        if (!DecodeText(field, text)) return LoggedCall{};
        call.texts.push_back(text);
    }
    return call;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        if (!joined.empty()) joined += ' ';
        joined += '\'';
        joined += text;
        joined += '\'';
    }
    return joined;
}

std::int32_t __stdcall CarryOn(const char*, std::int32_t, std::int32_t, const char*) { return 0; }

using DirectExtract = std::int32_t(__cdecl*)(std::int32_t(__stdcall*)(const char*, std::int32_t, std::int32_t, const char*),
                                       const char*, const char*, const char*, const char*, const char*, const char*,
                                       const char*, const char*, const char*, const char*);

// A direct call, made on a thread of its own so that one that never returns
// can be given up.
struct DirectCall {
    DirectExtract extract;
    std::vector<std::string> texts;
    std::int32_t result = 0;
};

DWORD WINAPI RunDirectCall(void* context) {
    DirectCall& call = *static_cast<DirectCall*>(context);
    const char* t[10] = {};
    for (std::size_t i = 0; i < call.texts.size() && i < 10; ++i) t[i] = call.texts[i].c_str();
    call.result = call.extract(CarryOn, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9]);
    return 0;
}

// False, with the problem, when the call could not be made or did not
// return within DirectCallBoundMs.
bool CallDirectly(DirectExtract extract, const std::vector<std::string>& texts, std::int32_t& result,
                  std::string& problem) {
    auto* call = new DirectCall{extract, texts};
    HANDLE thread = CreateThread(nullptr, 0, RunDirectCall, call, 0, nullptr);
    if (thread == nullptr) {
        problem = "cannot start a thread for a direct call: error " + std::to_string(GetLastError());
        delete call;
        return false;
    }
    const bool returned =
        PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, DirectCallBoundMs);
    CloseHandle(thread);
    if (!returned) {
        // Left running inside the library, which may go on calling back on
        // its thread: the call is never freed, on purpose.
        problem = "the direct call FreeArcExtract(" + Joined(texts) + ") did not return within " +
                  std::to_string(DirectCallBoundMs / 1000) + " s";
        return false;
    }
    result = call->result;
    delete call;
    return true;
}

ProcessFigures SettledSample(HMODULE library) {
    PumpUntil([] { return false; }, 30);
    return SampleProcess(library);
}

CallResidue Growth(const ProcessFigures& before, const ProcessFigures& after) {
    CallResidue growth;
    growth.handles = static_cast<std::int64_t>(after.handles) - before.handles;
    growth.libraryThreads = static_cast<std::int64_t>(after.moduleThreads) - before.moduleThreads;
    growth.heapBytes = static_cast<std::int64_t>(after.heapBytes - before.heapBytes);
    growth.heapBlocks = static_cast<std::int64_t>(after.heapBlocks - before.heapBlocks);
    growth.privateBytes = PrivateElsewhere(after) - PrivateElsewhere(before);
    growth.workingSet = WorkingSetElsewhere(after) - WorkingSetElsewhere(before);
    growth.addressSpace = static_cast<std::int64_t>(before.unusedAddressSpace - after.unusedAddressSpace);
    return growth;
}

std::int64_t Median(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

CallResidue MedianOf(const std::vector<CallResidue>& samples) {
    auto figure = [&](std::int64_t CallResidue::*member) {
        std::vector<std::int64_t> values;
        for (const CallResidue& sample : samples) values.push_back(sample.*member);
        return Median(values);
    };
    CallResidue median;
    for (auto member : {&CallResidue::handles, &CallResidue::libraryThreads, &CallResidue::heapBytes,
                        &CallResidue::heapBlocks, &CallResidue::privateBytes, &CallResidue::workingSet,
                        &CallResidue::addressSpace})
        median.*member = figure(member);
    return median;
}

}  // namespace

std::vector<LoggedCall> TakeCallLog(const std::filesystem::path& log) {
    std::vector<LoggedCall> calls;
    {
        std::ifstream file(log, std::ios::binary);
        std::string line;
        while (std::getline(file, line)) calls.push_back(ParseLine(line));
    }
    DeleteFileA(log.string().c_str());
    return calls;
}

std::vector<std::string> ListingTexts(const StressJob& job) { return {"l", "--", job.archive.string()}; }

std::vector<std::string> ExtractionTexts(const StressJob& job) {
    return {"x", "-o+", "-dp" + job.destination.string(), "--", job.archive.string()};
}

std::string MatchCalls(const std::vector<LoggedCall>& calls, const std::vector<StressJob>& jobs,
                       std::vector<bool>& extracted) {
    extracted.assign(jobs.size(), false);
    std::size_t at = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const std::vector<std::string> listing = ListingTexts(jobs[j]);
        if (at == calls.size()) return jobs[j].tag + ": the library was never called";
        if (calls[at].texts != listing)
            return jobs[j].tag + ": call " + std::to_string(at + 1) + " was " + Joined(calls[at].texts) + ", expected " +
                   Joined(listing);
        ++at;
        if (at < calls.size() && calls[at].texts == ExtractionTexts(jobs[j])) {
            extracted[j] = true;
            ++at;
        }
    }
    if (at != calls.size())
        return "call " + std::to_string(at + 1) + " " + Joined(calls[at].texts) + " belongs to no job at that point";
    return "";
}

bool MeasureCallResidue(HMODULE library, const StressJob& job, const std::filesystem::path& log, int calls,
                        PassResidue& out, std::string& problem) {
    const auto extract = reinterpret_cast<DirectExtract>(reinterpret_cast<void*>(GetProcAddress(library, "FreeArcExtract")));
    if (extract == nullptr) {
        problem = "unarc.dll has no FreeArcExtract";
        return false;
    }
    ClearStandInSettings();
    SetStandIn("UNARC_STANDIN_LOG", log.string());
    SetStandIn("UNARC_STANDIN_QUIT", "locked");
    const auto done = [&](bool measured) {
        ClearStandInSettings();
        DeleteFileA(log.string().c_str());
        CurrentMeasurement[0] = '\0';
        return measured;
    };
    for (const bool extraction : {false, true}) {
        const std::vector<std::string> texts = extraction ? ExtractionTexts(job) : ListingTexts(job);
        std::vector<CallResidue> samples;
        for (int i = 0; i < calls; ++i) {
            std::snprintf(CurrentMeasurement, sizeof CurrentMeasurement,
                          "measuring one call's residue, direct %s call %d of %d", extraction ? "extraction" : "listing",
                          i + 1, calls);
            const ProcessFigures before = SettledSample(library);
            std::int32_t result = 0;
            if (!CallDirectly(extract, texts, result, problem)) return done(false);
            // The call returns once its work thread has posted its end; the
            // thread itself may take a moment more to be gone.
            PumpUntil([&] { return SampleProcess(library).moduleThreads <= before.moduleThreads + 1; }, 5000);
            const ProcessFigures after = SettledSample(library);
            if (result != 0) {
                problem = "a direct " + texts[0] + " call returned " + std::to_string(result);
                return done(false);
            }
            samples.push_back(Growth(before, after));
            RemoveTree(job.destination);
        }
        (extraction ? out.extraction : out.listing) = MedianOf(samples);
    }
    return done(true);
}

std::string Describe(const CallResidue& residue) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%lld handles, %lld threads, %lld heap bytes in %lld blocks, private %+.1f KiB and working set "
                  "%+.1f KiB outside threads and heaps, address space %.1f KiB",
                  static_cast<long long>(residue.handles), static_cast<long long>(residue.libraryThreads),
                  static_cast<long long>(residue.heapBytes), static_cast<long long>(residue.heapBlocks),
                  residue.privateBytes / 1024.0, residue.workingSet / 1024.0, residue.addressSpace / 1024.0);
    return line;
}
