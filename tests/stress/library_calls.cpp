#include "library_calls.h"

#include <windows.h>

#include <fstream>

namespace {

// Only digits and uppercase A to F are accepted; anything else gives -1 and makes DecodeText fail.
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
        // A backslash needs three more bytes, an x and two hex digits; a shorter tail fails the
        // whole text. For example \x1F becomes the single byte 31.
        if (i + 3 >= field.size()) return false;
        const int high = HexDigit(field[i + 2]);
        const int low = HexDigit(field[i + 3]);
        if (field[i + 1] != 'x' || high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        // Skips the x and the two digits here; the loop's increment then moves past the last one.
        i += 3;
    }
    return true;
}

LoggedCall ParseLine(const std::string& line) {
    LoggedCall call;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Only fields followed by a tab are kept, so the thread id after the last tab is dropped.
    for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    // Any other field count gives a call with no texts.
    if (fields.size() != 10) return call;  // ten texts, then the thread id
    for (const std::string& field : fields) {
        if (field == "<null>") break;
        std::string text;
        // One bad escape discards the texts of the whole line.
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

}  // namespace

std::vector<LoggedCall> TakeCallLog(const std::filesystem::path& log) {
    std::vector<LoggedCall> calls;
    {
        std::ifstream file(log, std::ios::binary);
        std::string line;
        while (std::getline(file, line)) calls.push_back(ParseLine(line));
    }
    // Deleting the log means the next TakeCallLog sees only calls made after this one.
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
        // An extraction is optional: when the next call is not this job's extraction, it is
        // checked as the next job's listing instead. For jobs A and B, the calls listA, extractA,
        // listB give extracted {true, false} and "".
        if (at < calls.size() && calls[at].texts == ExtractionTexts(jobs[j])) {
            extracted[j] = true;
            ++at;
        }
    }
    // Calls left over after the last job are reported by the first of them.
    if (at != calls.size())
        return "call " + std::to_string(at + 1) + " " + Joined(calls[at].texts) + " belongs to no job at that point";
    return "";
}
