// What a library call's record means for the job: one table, from the
// plain record the platform gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "extraction/job_outcome.h"
#include "extraction/library_call.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

namespace {

// Gives each case's text a heap copy of its own for the record, which PlatformReleaseRecord later
// takes; a null text stays null, which the cases use to mean the field is absent.
char* Text(const char* text) {
    if (text == nullptr) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

// Defaults describe a call that returned 0 with nothing unusual, so each case names with
// designated initializers only the fields that differ.
struct Record {
    bool returned = true;
    std::int32_t result = 0;
    bool faulted = false, lostEnd = false, cut = false, endedMidFile = false;
    std::uint32_t threadError = 0, fenceError = 0, memoryRefused = 0;
    const char* refusedWrite = nullptr;
    const char* tooLongWrite = nullptr;
    bool destinationTooLong = false;
    const char* printed = nullptr;
};

// The default of 2 entries matches the 2 passed to JudgeCall as its last argument; the one case
// with 1 entry shows a lost end is then an error rather than done.
struct Watch {
    std::int32_t entries = 2;
    bool stopAnswered = false;
    const char* refusedName = nullptr;  // the callback refused this name
};

struct JudgeCase {
    const char* what;
    Record record;
    Watch watch;
    // True for an extraction, false for a listing; a listing that went well stays running while an
    // extraction that went well is done.
    bool extraction;
    std::int32_t kind;     // PLUGIN_JOB_
    const char* text;      // GetFile's
};

// Read together, the cases fix an order: an answered stop wins over a result of -10, a lost end or
// a cut call; a refused write or name gives a refused entry; a too-long path fails only when the
// result is not 0; "ERROR: " and the trailing newline are taken from the library's words; an empty
// refused name drops the ": name" tail; a call that never returned with nothing else recorded is a
// contained fault.
const JudgeCase Cases[] = {
    {"a listing that went well lets the job go on", {}, {}, false, PLUGIN_JOB_RUNNING, "running"},
    {"an extraction that went well", {}, {}, true, PLUGIN_JOB_DONE, "done: 2 entries"},
    {"the library's error in its words",
     {.result = -1, .printed = "ERROR: archive data corrupted\n"}, {}, true, PLUGIN_JOB_LIBRARY_ERROR,
     "failed: archive data corrupted"},
    {"the library's error, nothing printed", {.result = -1}, {}, true, PLUGIN_JOB_LIBRARY_ERROR,
     "failed: the extraction library reported error -1"},
    {"a write the fence refused, named", {.result = -1, .refusedWrite = "..\\victim.txt"}, {}, true,
     PLUGIN_JOB_REFUSED_ENTRY, "refused: an entry would leave the destination or is no file name: ..\\victim.txt"},
    {"a name the callback refused, named", {.result = -10}, {.refusedName = "con.txt"}, true,
     PLUGIN_JOB_REFUSED_ENTRY, "refused: an entry would leave the destination or is no file name: con.txt"},
    {"an empty name the callback refused", {.result = -10}, {.refusedName = ""}, true, PLUGIN_JOB_REFUSED_ENTRY,
     "refused: an entry would leave the destination or is no file name"},
    {"a path the system found too long, the call failing", {.result = -1, .tooLongWrite = "nnn.txt"}, {}, true,
     PLUGIN_JOB_LIBRARY_ERROR, "failed: a path is longer than the system allows: nnn.txt"},
    {"the destination itself too long",
     {.result = -1, .tooLongWrite = "a.txt", .destinationTooLong = true}, {}, true, PLUGIN_JOB_LIBRARY_ERROR,
     "failed: the destination's path is longer than the system allows"},
    {"a too-long probe in a call that went well is no failure", {.tooLongWrite = "x"}, {}, true, PLUGIN_JOB_DONE,
     "done: 2 entries"},
    {"a fault on a library thread", {.result = -10, .faulted = true}, {}, true, PLUGIN_JOB_LIBRARY_FAULT,
     "failed: the extraction library faulted; the fault was contained"},
    {"a fault after memory ran out", {.returned = false, .memoryRefused = 1073741824}, {}, true,
     PLUGIN_JOB_LIBRARY_FAULT,
     "failed: out of memory: the extraction library asked for 1073741824 bytes and faulted; the fault was contained"},
    {"an error after memory ran out, nothing printed", {.result = -1, .memoryRefused = 4096}, {}, true,
     PLUGIN_JOB_LIBRARY_ERROR, "failed: out of memory: the extraction library asked for 4096 bytes"},
    {"a thread that could not start", {.result = -1, .threadError = 8}, {}, true, PLUGIN_JOB_LIBRARY_ERROR,
     "failed: the extraction library could not start a thread: system error 8"},
    {"a call that could not be prepared", {.returned = false, .fenceError = 8}, {}, true, PLUGIN_JOB_LIBRARY_ERROR,
     "failed: the extraction library's call could not be prepared: system error 8"},
    {"a lost end after every entry", {.returned = false, .lostEnd = true}, {}, true, PLUGIN_JOB_DONE,
     "done: 2 entries"},
    {"a lost end after every entry, a file it wrote still open", {.returned = false, .lostEnd = true,
     .endedMidFile = true}, {}, true, PLUGIN_JOB_LIBRARY_ERROR,
     "failed: the extraction library ended its work before every entry was extracted"},
    {"a lost end before every entry", {.returned = false, .lostEnd = true}, {.entries = 1}, true,
     PLUGIN_JOB_LIBRARY_ERROR, "failed: the extraction library ended its work before every entry was extracted"},
    {"a lost end after a stop", {.returned = false, .lostEnd = true}, {.stopAnswered = true}, true,
     PLUGIN_JOB_STOPPED, "stopped: Exit was called"},
    {"a lost end after an error", {.returned = false, .lostEnd = true, .printed = "ERROR: bad data\n"}, {}, true,
     PLUGIN_JOB_LIBRARY_ERROR, "failed: bad data"},
    {"a call the fence cut after Exit's time", {.returned = false, .cut = true}, {.stopAnswered = true}, true,
     PLUGIN_JOB_STOPPED, "stopped: Exit was called"},
    {"the worker faulted inside the call", {.returned = false}, {}, true, PLUGIN_JOB_LIBRARY_FAULT,
     "failed: the extraction library faulted; the fault was contained"},
    {"a stopped listing stops the job though the library says 0", {}, {.stopAnswered = true}, false,
     PLUGIN_JOB_STOPPED, "stopped: Exit was called"},
    {"a stopped extraction", {.result = -10}, {.stopAnswered = true}, true, PLUGIN_JOB_STOPPED,
     "stopped: Exit was called"},
};

// Copies each case into the platform's record and watch; refused is set from a non-null name, so
// an empty name still counts as refused and is copied into the watch's own buffer.
TEST(JudgeCall, EachRecordMeansOneOutcome) {
    for (const JudgeCase& c : Cases) {
        PlatformLibraryRecord record{};
        record.returned = c.record.returned;
        record.result = c.record.result;
        record.faulted = c.record.faulted;
        record.lostEnd = c.record.lostEnd;
        record.cut = c.record.cut;
        record.endedMidFile = c.record.endedMidFile;
        record.threadError = c.record.threadError;
        record.fenceError = c.record.fenceError;
        record.memoryRefused = c.record.memoryRefused;
        record.refusedWrite = Text(c.record.refusedWrite);
        record.tooLongWrite = Text(c.record.tooLongWrite);
        record.destinationTooLong = c.record.destinationTooLong;
        record.printed = Text(c.record.printed);
        PassWatch watch{};
        watch.entries = c.watch.entries;
        watch.stopAnswered = c.watch.stopAnswered;
        watch.refused = c.watch.refusedName != nullptr;
        if (watch.refused) std::strcpy(watch.refusedName, c.watch.refusedName);

        // SetOutcome runs with the jobs lock held, as each call in this file does.
        PlatformLockJobs();
        SetOutcome(JudgeCall(record, watch, c.extraction, 2));
        PlatformUnlockJobs();
        // The record is released before the outcome is read, so the expected texts also show the
        // outcome does not depend on the record's strings.
        PlatformReleaseRecord(record);
        EXPECT_EQ(OutcomeNumber(), c.kind) << c.what;
        EXPECT_EQ(std::string(OutcomeText()), c.text) << c.what;
    }
    // Clears the outcome after the last case so later tests do not read it.
    PlatformLockJobs();
    SetOutcome({OutcomeDetail::None, 0, nullptr});
    PlatformUnlockJobs();
}

// However long a name or the library's words, GetFile's text stays within
// the longest text the header promises, cut where a character ends.
TEST(JudgeCall, TextsStayWithinTheLongest) {
    // 70000 characters is far longer than any outcome text, so the refused name must be cut.
    const std::string longName(70000, 'n');
    PlatformLibraryRecord record{};
    record.returned = true;
    record.result = -1;
    record.refusedWrite = Text(longName.c_str());
    PlatformLockJobs();
    SetOutcome(JudgeCall(record, PassWatch{}, true, 2));
    PlatformUnlockJobs();
    PlatformReleaseRecord(record);
    const std::string text = OutcomeText();
    // The text fills the longest length less one for its terminator, and the fixed words before
    // the name survive whole.
    EXPECT_EQ(text.size(), LongestOutcomeText - 1);
    EXPECT_EQ(text.rfind("refused: an entry would leave the destination or is no file name: nnn", 0), 0u);

    // The library's words are cut to a name's length, and say so.
    record = PlatformLibraryRecord{};
    record.returned = true;
    record.result = -1;
    record.printed = Text(("ERROR: can't open file " + longName + "\n").c_str());
    PlatformLockJobs();
    SetOutcome(JudgeCall(record, PassWatch{}, true, 2));
    PlatformUnlockJobs();
    PlatformReleaseRecord(record);
    const std::string words = OutcomeText();
    // The library's words, with "ERROR: " and the newline taken off, are cut to LongestNamed
    // characters and "..." is added, which stays below the longest length.
    EXPECT_EQ(words, "failed: " + ("can't open file " + longName).substr(0, LongestNamed) + "...");
    EXPECT_LT(words.size(), LongestOutcomeText);
    // Fails the build if the internal limit ever differs from the header's PLUGIN_LONGEST_TEXT.
    static_assert(LongestOutcomeText == PLUGIN_LONGEST_TEXT);
    // Clears the outcome so a later test does not read the cut text.
    PlatformLockJobs();
    SetOutcome({OutcomeDetail::None, 0, nullptr});
    PlatformUnlockJobs();
}

}  // namespace
