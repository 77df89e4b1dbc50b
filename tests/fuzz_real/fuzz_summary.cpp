/*
 * Writes and reads the run's jobs.tsv. AppendJobLine adds one tab-separated line per job with nine
 * fields in a fixed order, and PrintSummary reads those same fields back. PrintSummary counts
 * classes, outcomes and grouped outcome texts, lists the jobs that were not clean under their
 * class, then copies figures.txt to the output. The returned count lets the caller tell whether
 * any job found a fault.
 */
#include "fuzz_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Tabs and line breaks are the file's separators, so a text holding one would add fields or lines
// to jobs.tsv.
std::string OneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return text;
}

// A reason as the summary groups it: numbers as '#', paths cut off.
std::string Reason(const std::string& text) {
    std::string out;
    // The grouped reason stops at 70 characters, so long texts that differ only near their end
    // fall into one group.
    for (std::size_t i = 0; i < text.size() && out.size() < 70; ++i) {
        const char c = text[i];
        // The break comes at the drive letter, so "cannot open Z:\work\j12" keeps "cannot open "
        // and drops the letter with the rest.
        if (i + 2 < text.size() && text[i + 1] == ':' && text[i + 2] == '\\') break;  // a path: Z:\...
        if (c >= '0' && c <= '9') {
            // A run of digits becomes one '#': "error 123 at 45" groups as "error # at #".
            if (out.empty() || out.back() != '#') out += '#';
        } else {
            out += c;
        }
    }
    return out;
}

// Codes not listed here, such as the -1 of a job that never ended, print as "none".
const char* OutcomeName(std::int32_t outcome) {
    switch (outcome) {
        case 2: return "done";
        case 3: return "stopped";
        case 4: return "nothing to do";
        case 5: return "library error";
        case 6: return "no library";
        case 7: return "fault contained";
        case 8: return "entry refused";
        default: return "none (the job did not end, or the host died)";
    }
}

}  // namespace

void AppendJobLine(const std::filesystem::path& file, const JobLine& line) {
    // Appending means each call adds to what earlier hosts wrote. Binary mode keeps '\n' from
    // becoming "\r\n", so the reader splits lines the same way.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line.job << '\t' << OneLine(line.seed) << '\t' << line.jobClass << '\t' << line.outcome << '\t'
        << (line.listed ? 1 : 0) << '\t' << (line.wrote ? 1 : 0) << '\t' << line.ms << '\t' << OneLine(line.text)
        << '\t' << OneLine(line.what) << '\n';
}

std::uint64_t PrintSummary(const std::filesystem::path& run) {
    std::ifstream in(run / "jobs.tsv", std::ios::binary);
    std::map<std::string, std::uint64_t> classes;
    std::map<std::int32_t, std::uint64_t> outcomes;
    std::map<std::string, std::uint64_t> reasons;
    std::map<std::string, std::vector<std::string>> findings;  // class -> "job N (seed): text | what"
    std::uint64_t jobs = 0, listed = 0, wrote = 0, ms = 0, unclean = 0;
    for (std::string text; std::getline(in, text);) {
        std::vector<std::string> fields;
        std::stringstream split(text);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // Lines with fewer than nine fields are skipped and not counted as jobs; fields past the
        // ninth are ignored.
        if (fields.size() < 9) continue;
        ++jobs;
        const std::string& jobClass = fields[2];
        ++classes[jobClass];
        // A field that is not a number reads as outcome 0.
        const std::int32_t outcome = std::atoi(fields[3].c_str());
        ++outcomes[outcome];
        listed += fields[4] == "1";
        wrote += fields[5] == "1";
        ms += std::strtoull(fields[6].c_str(), nullptr, 10);
        // Texts are grouped per outcome: "5 cannot open file #" and "7 cannot open file #" count
        // apart.
        ++reasons[std::to_string(outcome) + " " + Reason(fields[7])];
        if (jobClass != "clean") {
            // Deadline jobs are listed among the findings but do not count toward the returned
            // number.
            unclean += jobClass != "deadline";
            findings[jobClass].push_back("job " + fields[0] + " (" + fields[1] + "): " + fields[7].substr(0, 160) +
                                         " | " + fields[8].substr(0, 200));
        }
    }
    std::printf("\n=== summary of %s\n", run.string().c_str());
    // The rate uses the summed job times in the hosts, not wall time: 500 jobs over 250,000 ms
    // gives 2.0 jobs/s and 250 s.
    std::printf("jobs: %llu, %.1f jobs/s in the hosts (%.0f s of jobs)\n", static_cast<unsigned long long>(jobs),
                ms != 0 ? jobs * 1000.0 / ms : 0.0, ms / 1000.0);
    // operator[] makes an absent class print as 0, so every listed class shows up each run.
    for (const char* name : {"crash", "stuck", "hang", "no-unload", "deadline", "outside", "malformed", "outcome", "not-started"})
        std::printf("  %-12s %llu\n", name, static_cast<unsigned long long>(classes[name]));
    std::printf("  %-12s %llu\n", "clean", static_cast<unsigned long long>(classes["clean"]));
    std::printf("outcomes:\n");
    for (const auto& [outcome, count] : outcomes)
        std::printf("  %2d %-16s %llu\n", outcome, OutcomeName(outcome), static_cast<unsigned long long>(count));
    auto share = [&](std::uint64_t part) { return jobs != 0 ? 100.0 * part / jobs : 0.0; };
    std::printf("past the first checks: listing passed %llu (%.1f%%), wrote in the destination %llu (%.1f%%)\n",
                static_cast<unsigned long long>(listed), share(listed), static_cast<unsigned long long>(wrote),
                share(wrote));
    std::vector<std::pair<std::uint64_t, std::string>> top;
    for (const auto& [reason, count] : reasons) top.emplace_back(count, reason);
    // Sorting through reverse iterators puts the largest counts first, and equal counts in
    // descending reason order.
    std::sort(top.rbegin(), top.rend());
    std::printf("outcome texts (most frequent 15, outcome first):\n");
    for (std::size_t i = 0; i < top.size() && i < 15; ++i)
        std::printf("  %6llu  %s\n", static_cast<unsigned long long>(top[i].first), top[i].second.c_str());
    // Each class's findings print in name order, at most 20 jobs each, in the order their lines
    // came.
    for (const auto& [jobClass, list] : findings) {
        std::printf("%s (%zu; archives in findings\\):\n", jobClass.c_str(), list.size());
        for (std::size_t i = 0; i < list.size() && i < 20; ++i) std::printf("  %s\n", list[i].c_str());
        if (list.size() > 20) std::printf("  ... %zu more in jobs.tsv\n", list.size() - 20);
    }
    // When figures.txt is missing, only the heading prints.
    std::ifstream figures(run / "figures.txt", std::ios::binary);
    std::printf("threads and memory:\n");
    for (std::string line; std::getline(figures, line);) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    return unclean;
}
