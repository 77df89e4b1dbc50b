// The progress callback: which events it acts on, the statements it sends in
// order, its counters, its answers, and the percentage's exact arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "extraction/entry_names.h"
#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"
#include "support/percent_reference.h"
#include "support/statements.h"

namespace {

struct Event {
    const char* name;
    int32_t number;
    const char* text;
    bool exitBefore = false;  // the host calls Exit just before this event
};


struct StreamCase {
    const char* what;
    int32_t filesDoneBefore;  // as an earlier part of the job left it
    std::vector<Event> events;
    std::vector<std::string> statements;  // in order, as bytes
    int32_t filesDone;
    int32_t filesTotal;
    std::vector<int32_t> answers;  // empty: every answer is the carry-on one
};

const StreamCase StreamCases[] = {
    {"a total of 8",
     0,
     {{"total_files", 8, ""}, {"filename", 0, "a"}, {"filename", 0, "b"}, {"filename", 0, "c"},
      {"filename", 0, "d"}, {"filename", 0, "e"}, {"filename", 0, "f"}, {"filename", 0, "g"},
      {"filename", 0, "h"}},
     {Name("a"), Progress("12"), Name("b"), Progress("25"), Name("c"), Progress("38"), Name("d"),
      Progress("50"), Name("e"), Progress("62"), Name("f"), Progress("75"), Name("g"),
      Progress("88"), Name("h"), Progress("100")},
     8, 8, {}},
    {"a total of 3",
     0,
     {{"total_files", 3, ""}, {"filename", 0, "x"}, {"filename", 0, "y"}, {"filename", 0, "z"}},
     {Name("x"), Progress("33"), Name("y"), Progress("67"), Name("z"), Progress("100")},
     3, 3, {}},
    {"the 15th of 24 rounds the formed quotient up, not 62.5 down",
     14, {{"total_files", 24, ""}, {"filename", 0, "f15"}}, {Name("f15"), Progress("63")}, 15, 24, {}},
    {"the 27th of 24 goes past 100 unclamped",
     26, {{"total_files", 24, ""}, {"filename", 0, "f27"}}, {Name("f27"), Progress("113")}, 27, 24, {}},
    {"the 11th of 88 gives 13, not 12",
     10, {{"total_files", 88, ""}, {"filename", 0, "f"}}, {Name("f"), Progress("13")}, 11, 88, {}},
    {"the first of 200 rounds half to even, to 0",
     0, {{"total_files", 200, ""}, {"filename", 0, "f"}}, {Name("f"), Progress("0")}, 1, 200, {}},
    {"the first of 40",
     0, {{"total_files", 40, ""}, {"filename", 0, "f"}}, {Name("f"), Progress("2")}, 1, 40, {}},
    {"the 50,000,000th of 1 keeps the low 32 bits of 5,000,000,000",
     49999999, {{"total_files", 1, ""}, {"filename", 0, "f"}}, {Name("f"), Progress("705032704")},
     50000000, 1, {}},
    {"no total yet: 0 until a total other than 0 arrives",
     0,
     {{"filename", 0, "a"}, {"total_files", 0, ""}, {"filename", 0, "b"}, {"total_files", 4, ""},
      {"filename", 0, "c"}},
     {Name("a"), Progress("0"), Name("b"), Progress("0"), Name("c"), Progress("75")}, 3, 4, {}},
    {"a negative total gives a minus sign",
     0, {{"total_files", -4, ""}, {"filename", 0, "f"}}, {Name("f"), Progress("-25")}, 1, -4, {}},
    {"a count past the total",
     0,
     {{"total_files", 4, ""}, {"filename", 0, "1"}, {"filename", 0, "2"}, {"filename", 0, "3"},
      {"filename", 0, "4"}, {"filename", 0, "5"}, {"filename", 0, "6"}},
     {Name("1"), Progress("25"), Name("2"), Progress("50"), Name("3"), Progress("75"), Name("4"),
      Progress("100"), Name("5"), Progress("125"), Name("6"), Progress("150")},
     6, 4, {}},
    {"a total that changes mid-job applies to later files; the count goes on",
     0,
     {{"total_files", 2, ""}, {"filename", 0, "a"}, {"total_files", 10, ""}, {"filename", 0, "b"}},
     {Name("a"), Progress("50"), Name("b"), Progress("20")}, 2, 10, {}},
    {"the count wraps like a 32-bit counter",
     INT32_MAX, {{"total_files", 3, ""}, {"filename", 0, "w"}}, {Name("w"), Progress("1431655765")},
     INT32_MIN, 3, {}},
    {"names that almost match are ignored",
     0,
     {{"total_files", 5, ""}, {"Filename", 0, "x"}, {"FILENAME", 0, "x"}, {"filename ", 0, "x"},
      {"filenam", 0, "x"}, {"filenames", 0, "x"}, {"total_files_", 9, ""}, {"total_filesX", 9, ""},
      {"Total_files", 9, ""}, {"", 9, ""}, {nullptr, 9, "x"}, {"timer", 0, ""}, {"write", 3, ""},
      {"read", 1, ""}},
     {}, 0, 5, {}},
    {"a null or empty name is no file name: refused unnamed, the pass over",
     0,
     {{"total_files", 2, ""}, {"filename", 0, "a"}, {"filename", 0, nullptr}, {"filename", 0, "b"}},
     {Name("a"), Progress("50")}, 1, 2, {0, 0, -127, -127}},
    {"a quote passes unchanged; OEM letters reach the host in ANSI, those it lacks as ?",
     0,
     {{"total_files", 1, ""}, {"filename", 0, "dir\\it's \x84\xAE\xAA\xE3\xAC\xA5\xAD\xE2\xEB \xF0\xB0"}},
     {Name("dir\\it's \xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2\xFB \xA8?"), Progress("100")}, 1, 1, {}},
    {"a refused name ends the pass: no statement for it, every later event stopped",
     0,
     {{"total_files", 3, ""}, {"filename", 0, "a"}, {"filename", 0, "..\\evil"},
      {"filename", 0, "b"}, {"timer", 0, ""}, {"total_files", 9, ""}},
     {Name("a"), Progress("33")}, 1, 3, {0, 0, -127, -127, -127, -127}},
    {"the numbers of a file event and the text of a total event are not read",
     0,
     {{"total_files", 2, "ignored"}, {"filename", 77, "f"}},
     {Name("f"), Progress("50")}, 1, 2, {}},
    {"a stop changes only the answers, from the next call on",
     0,
     {{"total_files", 2, ""}, {"filename", 0, "a"}, {"filename", 0, "b", true},
      {"total_files", 4, ""}, {"timer", 0, ""}, {nullptr, 0, nullptr}},
     {Name("a"), Progress("50"), Name("b"), Progress("100")}, 2, 4,
     {0, 0, -127, -127, -127, -127}},
};

class ProgressCallback : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFakeAndPlugin();
        SetParentWindow(FakeHostWindow);
    }
    void TearDown() override { ResetFakeAndPlugin(); }
};

TEST_F(ProgressCallback, EventStreams) {
    for (const auto& c : StreamCases) {
        ResetFakeAndPlugin();
        SetParentWindow(FakeHostWindow);
        SetFileCounters(c.filesDoneBefore, 0);
        std::vector<int32_t> answers;
        for (const auto& event : c.events) {
            if (event.exitBefore) Exit();
            answers.push_back(ArchiveCallback(event.name, event.number, 0, event.text));
        }
        EXPECT_EQ(SentStatements(), c.statements) << c.what;
        for (const auto& message : Fake().messages) {
            EXPECT_EQ(message.wParam, 1u) << c.what;
            EXPECT_EQ(message.message, unsigned{PLUGIN_STATEMENT_MESSAGE}) << c.what;
        }
        EXPECT_EQ(FilesDoneCount(), c.filesDone) << c.what;
        EXPECT_EQ(FilesTotalCount(), c.filesTotal) << c.what;
        const std::vector<int32_t> expectedAnswers =
            c.answers.empty() ? std::vector<int32_t>(c.events.size(), 0) : c.answers;
        EXPECT_EQ(answers, expectedAnswers) << c.what;
    }
}

TEST_F(ProgressCallback, NamesThatLeaveTheDestinationOrAreNoFileNamesAreRefused) {
    const char* const refused[] = {
        "..\\..\\escaped\\evil.txt", "../../escaped/evil.txt", "dir\\..\\..\\x", "..", "...",
        ".. \\x", "dir\\.. .\\x", "\\rooted", "/rooted", "C:x", "C:\\x", "a.txt:stream",
        "d'\r\nEvil$ = 'pwn", "tab\there", "\x1F", "CON", "con", "nul.txt", "AUX.txt",
        "com1.log", "LPT9", "dir\\prn\\x", "Com1 .log", "nul..", "NUL ", "lpt1.tar.gz", "dir/aux",
        "", ".", " ", " ..", "dir\\", "dir/", "dir\\.", "dir\\ .", "a\\b\\", "COM0", "lpt0.txt", "conin$",
        "CONOUT$.log", "dir\\Conin$ .x",
        // The same rules past the first 16 bytes, and once a name is seen not to be plain ASCII.
        "0123456789abcdef\\..\\x", "0123456789abcdef0123:x", "0123456789abcdef\\nul",
        "0123456789abcdef\\", "\x84\xAE\\..\\x", "\x84\xAE\\", "\x84\xAE\\com2"};
    const char* const passing[] = {
        "a..b.txt", "..hidden", "x..", "it's.txt", "dir\\.\\y", "com10.txt", "console.txt",
        "nul_file", "COM", "LPT", "conx", "conin", "conout$x", "dir\\x.", "\x84\xAE\xAA", ".hidden", "dir\\.\\z",
        "0123456789abcdef\\..x\\cone.d\\a..\\\x84"};
    for (const char* name : refused) {
        ResetFakeAndPlugin();
        SetParentWindow(FakeHostWindow);
        EXPECT_EQ(ArchiveCallback("filename", 0, 0, name), CallbackStopCode) << name;
        EXPECT_TRUE(SentStatements().empty()) << name;
        EXPECT_EQ(FilesDoneCount(), 0) << name;
        EXPECT_TRUE(CurrentPassWatch().refused) << name;
    }
    for (const char* name : passing) {
        ResetFakeAndPlugin();
        SetParentWindow(FakeHostWindow);
        EXPECT_EQ(ArchiveCallback("filename", 0, 0, name), CallbackCarryOn) << name;
        EXPECT_EQ(SentStatements().size(), 2u) << name;
        EXPECT_EQ(FilesDoneCount(), 1) << name;
    }
}

// The ports Windows also reads with a superscript digit (no OEM code page of
// the fake's spells them: the names are given as UTF-16).
TEST(EntryNames, PortsWithSuperscriptDigitsAreDevices) {
    for (const char16_t* name : {u"COM\u00B9", u"lpt\u00B2.txt", u"dir\\Com\u00B3 .log"})
        EXPECT_TRUE(IsRefusedEntryName(name, std::char_traits<char16_t>::length(name)));
    for (const char16_t* name : {u"COM\u00B9\u00B9", u"COM\u00B4", u"LPT\u2074.txt"})
        EXPECT_FALSE(IsRefusedEntryName(name, std::char_traits<char16_t>::length(name)));
}

// The check on plain ASCII bytes agrees with the check on UTF-16 for every
// name, at every length and position, whichever way it reads the bytes: one
// after the other, or 64 at a time with SSE2 (which every x86 processor that
// runs these tests has, and which the check then takes by itself).
TEST(EntryNames, TheAsciiCheckAgreesWithTheWideOneEveryWay) {
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_TRUE(ProcessorRuns(AsciiCheckPath::Sse2));
    EXPECT_EQ(AsciiCheckPathInUse(), AsciiCheckPath::Sse2);
#endif
    const AsciiCheckPath chosen = AsciiCheckPathInUse();
    struct Restore {
        AsciiCheckPath path;
        ~Restore() { ChooseAsciiCheckPath(path); }
    } restore{chosen};

    std::vector<AsciiCheckPath> paths;
    for (const AsciiCheckPath path : {AsciiCheckPath::EachByte, AsciiCheckPath::Sse2})
        if (ProcessorRuns(path)) paths.push_back(path);

    const char alphabet[] = {'a', 'c', 'o', 'n', 'l', 'p', 'u', 'x', 'M', '1', '.', '.', ' ',
                             '\\', '/', '\\', ':', '\x01', '\x84'};
    std::mt19937 random(20261213);
    for (int round = 0; round < 50000; ++round) {
        const std::size_t length = random() % 150;
        const bool rare = random() % 4 == 0;  // colons, controls and high bytes only now and then
        std::string name;
        std::u16string wide;
        for (std::size_t i = 0; i < length; ++i) {
            const char c = alphabet[random() % (rare ? sizeof alphabet : sizeof alphabet - 3)];
            name += c;
            wide += static_cast<char16_t>(static_cast<unsigned char>(c));
        }
        const bool refused = IsRefusedEntryName(wide.data(), wide.size());
        for (const AsciiCheckPath path : paths) {
            ASSERT_TRUE(ChooseAsciiCheckPath(path));
            const char* way = path == AsciiCheckPath::Sse2 ? "SSE2" : "one byte after the other";
            // Left to the wide check only when a byte is no ASCII; otherwise the same verdict.
            const AsciiNameCheck check = CheckAsciiEntryName(name.data(), name.size());
            if (check == AsciiNameCheck::NotAscii) {
                ASSERT_NE(name.find('\x84'), std::string::npos) << way << ": " << name;
            } else {
                ASSERT_EQ(check == AsciiNameCheck::Refused, refused) << way << ": " << name;
            }
        }
    }
}

TEST_F(ProgressCallback, LongNamesAreSentWhole) {
    for (std::size_t length : {1023u, 1024u, 1025u, 70000u}) {
        const std::string name(length, 'n');
        ArchiveCallback("filename", 0, 0, name.c_str());
        EXPECT_EQ(SentStatements().at(SentStatements().size() - 2), Name(name)) << length;
    }
}

// --- progress by bytes ------------------------------------------------------

// Four "write" events per MiB from MiB `from` to `to`, as a pass writing a
// stored file sends them (the real library, one per 64 KiB piece).
std::vector<Event> Writes(int32_t from, int32_t to) {
    std::vector<Event> writes;
    for (int32_t mib = from; mib <= to; ++mib)
        for (int i = 0; i < 4; ++i) writes.push_back({"write", mib, ""});
    return writes;
}

std::vector<Event> Join(std::initializer_list<std::vector<Event>> parts) {
    std::vector<Event> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::string> Progresses(std::initializer_list<const char*> values) {
    std::vector<std::string> statements;
    for (const char* value : values) statements.push_back(Progress(value));
    return statements;
}

std::vector<std::string> JoinStatements(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct ByteCase {
    const char* what;
    std::vector<Event> events;
    std::optional<bool> end;  // EndByteProgress(everything written), when the job ends
    std::vector<std::string> statements;
    std::vector<int32_t> answers;  // empty: every answer is the carry-on one
};

std::vector<ByteCase> ByteCases() {
    const std::vector<Event> listing20 = {{"total_files", 1, ""}, {"origsize", 20, ""}, {"compsize", 20, ""}};
    return {
        {"one big file: the percentage moves while it is written, 100 once the job has ended",
         Join({listing20, {{"filename", 0, "big.bin"}}, Writes(0, 20)}), true,
         JoinStatements({{Name("big.bin")},
                         Progresses({"0", "4", "9", "14", "19", "23", "28", "33", "38", "42", "47", "52", "57",
                                     "61", "66", "71", "76", "80", "85", "90", "95", "100"})}),
         {}},
        {"three files of 3, 5 and 12 MiB: each name carries the bytes' percentage, the last not 100",
         Join({{{"total_files", 3, ""}, {"origsize", 20, ""}, {"filename", 0, "a"}}, Writes(0, 3),
               {{"filename", 0, "b"}}, Writes(3, 8), {{"filename", 0, "c"}}, Writes(8, 20)}),
         true,
         JoinStatements({{Name("a")}, Progresses({"0", "4", "9", "14"}), {Name("b")},
                         Progresses({"14", "19", "23", "28", "33", "38"}), {Name("c")},
                         Progresses({"38", "42", "47", "52", "57", "61", "66", "71", "76", "80", "85", "90", "95",
                                     "100"})}),
         {}},
        {"under 4 MiB: files finished count, and writes send nothing",
         Join({{{"total_files", 4, ""}, {"origsize", 3, ""}, {"filename", 0, "a"}}, Writes(0, 1),
               {{"filename", 0, "b"}}, Writes(1, 2), {{"filename", 0, "c"}, {"filename", 0, "d"}}, Writes(2, 3)}),
         true,
         {Name("a"), Progress("0"), Name("b"), Progress("25"), Name("c"), Progress("50"), Name("d"), Progress("75"),
          Progress("100")},
         {}},
        {"no size from the listing: files finished count",
         Join({{{"total_files", 2, ""}, {"filename", 0, "x"}}, Writes(0, 9), {{"filename", 0, "y"}}}), true,
         {Name("x"), Progress("0"), Name("y"), Progress("50"), Progress("100")}, {}},
        {"never falls: a write of fewer MiB than before, or a larger size announced later",
         {{"total_files", 2, ""}, {"origsize", 10, ""}, {"filename", 0, "a"}, {"write", 5, ""}, {"write", 3, ""},
          {"origsize", 40, ""}, {"filename", 0, "b"}, {"write", 30, ""}},
         true, {Name("a"), Progress("0"), Progress("45"), Name("b"), Progress("45"), Progress("73"), Progress("100")},
         {}},
        {"a job that did not end with everything written stays where it was",
         Join({listing20, {{"filename", 0, "big.bin"}}, Writes(0, 2)}), false,
         {Name("big.bin"), Progress("0"), Progress("4"), Progress("9")}, {}},
        {"a stop changes only the answers",
         {{"total_files", 1, ""}, {"origsize", 20, ""}, {"filename", 0, "big.bin"}, {"write", 1, ""},
          {"write", 2, "", true}, {"write", 3, ""}},
         std::nullopt, {Name("big.bin"), Progress("0"), Progress("4"), Progress("9"), Progress("14")},
         {0, 0, 0, 0, -127, -127}},
        {"a refused name ends the pass: its writes send nothing",
         {{"total_files", 2, ""}, {"origsize", 20, ""}, {"filename", 0, "a"}, {"write", 5, ""},
          {"filename", 0, "..\\x"}, {"write", 10, ""}},
         std::nullopt, {Name("a"), Progress("0"), Progress("23")}, {0, 0, 0, 0, -127, -127}},
    };
}

std::vector<std::string> RunStream(bool byBytes, const std::vector<Event>& events, std::optional<bool> end,
                                   std::vector<int32_t>* answers = nullptr) {
    ResetFakeAndPlugin();
    SetParentWindow(FakeHostWindow);
    SetFileCounters(0, 0);
    SetProgressByBytes(byBytes);
    for (const auto& event : events) {
        if (event.exitBefore) Exit();
        const int32_t answer = ArchiveCallback(event.name, event.number, 0, event.text);
        if (answers != nullptr) answers->push_back(answer);
    }
    if (end) EndByteProgress(*end);
    return SentStatements();
}

TEST_F(ProgressCallback, ByBytes) {
    for (const auto& c : ByteCases()) {
        std::vector<int32_t> answers;
        EXPECT_EQ(RunStream(true, c.events, c.end, &answers), c.statements) << c.what;
        const std::vector<int32_t> expectedAnswers =
            c.answers.empty() ? std::vector<int32_t>(c.events.size(), 0) : c.answers;
        EXPECT_EQ(answers, expectedAnswers) << c.what;
    }
}

// By files, the size events and the job's end change nothing: the same
// statements as the stream without them.
TEST_F(ProgressCallback, ByFilesTheSizeEventsChangeNothing) {
    for (const auto& c : ByteCases()) {
        std::vector<Event> withoutSizes;
        for (const auto& event : c.events) {
            const std::string name = event.name;
            if (name != "write" && name != "origsize" && name != "compsize") withoutSizes.push_back(event);
        }
        const std::vector<std::string> expected = RunStream(false, withoutSizes, std::nullopt);
        ASSERT_FALSE(expected.empty()) << c.what;
        EXPECT_EQ(RunStream(false, c.events, c.end), expected) << c.what;
    }
}

// An archive of 100 MiB or more: the percentage climbs by 1 at a time while
// its file is written, with at most a hundred statements beyond the name's
// two, the last of them 100 at the end.
TEST_F(ProgressCallback, ByBytesAtLeastHundredMiBStepsByOne) {
    for (const int32_t total : {100, 150, 1000, 4095}) {
        const std::vector<std::string> statements = RunStream(
            true,
            Join({{{"total_files", 1, ""}, {"origsize", total, ""}, {"filename", 0, "big.bin"}}, Writes(0, total)}),
            true);
        ASSERT_GE(statements.size(), 3u) << total;
        EXPECT_LE(statements.size(), 2u + 100u) << total;
        EXPECT_EQ(statements[0], Name("big.bin")) << total;
        EXPECT_EQ(statements[1], Progress("0")) << total;
        for (std::size_t i = 2; i < statements.size(); ++i)
            EXPECT_EQ(statements[i], Progress(std::to_string(i - 1 == statements.size() - 2 ? 100 : i - 1)))
                << total << ", statement " << i;
    }
}

// --- the percentage --------------------------------------------------------

TEST(Percentage, EdgeValues) {
    for (const auto& c : PercentCases) {
        EXPECT_EQ(ProgressPercent(c.done, c.total), c.percent) << c.done << " of " << c.total;
    }
}

// The plug-in against the plain double arithmetic over random pairs. The
// reference it is compared with must first give the worked-out edge values:
// a reference that drifted from them would make agreement with it mean
// nothing.
TEST(Percentage, AgreesWithDoubleArithmeticEverywhere) {
    for (const auto& c : PercentCases)
        ASSERT_EQ(ReferencePercent(c.done, c.total), c.percent)
            << c.done << " of " << c.total << ": the reference itself is wrong";
    std::mt19937 random(20261213);
    auto any = [&] { return static_cast<int32_t>(random()); };
    auto small = [&] { return static_cast<int32_t>(random() % 2001) - 1000; };
    for (int i = 0; i < 300000; ++i) {
        const int32_t pairs[][2] = {{any(), any()}, {small(), small()}, {any(), small()},
                                    {small(), any()}};
        for (const auto& pair : pairs)
            ASSERT_EQ(ProgressPercent(pair[0], pair[1]), ReferencePercent(pair[0], pair[1]))
                << pair[0] << " of " << pair[1];
    }
}

TEST(Decimal, Text) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {100, "100"}, {-25, "-25"}, {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"}};
    for (const auto& [value, text] : cases) {
        char out[12];
        EXPECT_EQ(FormatDecimal(value, out), std::strlen(text));
        EXPECT_STREQ(out, text);
    }
}

}  // namespace
