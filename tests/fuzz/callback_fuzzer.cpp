// Drives the progress callback with event streams decoded from the input and
// checks everything it does against a model of its own: every statement it
// sends (bytes, wParam, window, order), every answer, and both counters after
// every call, names refused for leaving the destination included. Any
// difference aborts with a description of it.
//
// The model computes the percentage in plain double arithmetic. On x86-64
// doubles live in SSE registers, so each operation is the exact binary64 one
// (this target is also built without contraction into fused operations).
//
// A longer run, from the seeds, in a folder the fuzzer keeps adding to:
//   cmake --preset fuzz && cmake --build --preset fuzz -j2
//   build/fuzz/tests/fuzz/callback_fuzzer_seeds corpus
//   build/fuzz/tests/fuzz/callback_fuzzer -max_total_time=600 -max_len=4096 corpus
// A crash leaves its input in crash-*; running the fuzzer on that file alone
// replays it, since every input starts from a freshly reset plug-in.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "event_stream.h"
#include "extraction/progress_callback.h"
#include "host_interface/plugin_api.h"
#include "platform/seam.h"
#include "support/fake_platform.h"
#include "support/percent_reference.h"
#include "support/statements.h"

namespace {

using namespace event_stream;

// The rules for names the plug-in refuses, written out again on whole strings.
bool ReferenceRefused(const std::u16string& name) {
    if (!name.empty() && (name[0] == u'\\' || name[0] == u'/')) return true;
    for (const char16_t c : name)
        if (c == u':' || (c >= 1 && c < 0x20)) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) end = name.size();
        const std::u16string part = name.substr(start, end - start);
        if (part.size() >= 2 && part.starts_with(u"..") && part.find_first_not_of(u". ") == std::u16string::npos)
            return true;
        std::u16string stem = part.substr(0, part.find(u'.'));
        while (!stem.empty() && stem.back() == u' ') stem.pop_back();
        std::string upper;
        for (const char16_t c : stem) {
            // The superscript digits Windows reads as port numbers stand as '1' to '3'.
            if (c == u'\u00B9' || c == u'\u00B2' || c == u'\u00B3') upper += c == u'\u00B9' ? '1' : c == u'\u00B2' ? '2' : '3';
            else upper += c < 0x80 ? static_cast<char>(std::toupper(c)) : '?';
        }
        for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
            if (upper == device) return true;
        if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
            upper[3] <= '9')
            return true;
        // The last part must leave a name once Windows drops trailing dots and blanks.
        if (end == name.size() && part.find_first_not_of(u". ") == std::u16string::npos) return true;
        start = end + 1;
    }
    return false;
}

std::u16string FromOem(const std::string& oem) {
    std::u16string wide(oem.size(), u'\0');
    wide.resize(PlatformOemToWide(oem.data(), oem.size(), wide.data()));
    return wide;
}

std::string ToAnsi(const std::u16string& wide) {
    std::string ansi(wide.size() * PlatformAnsiBytesPerUnit, '\0');
    ansi.resize(PlatformWideToAnsi(wide.data(), wide.size(), ansi.data(), ansi.size()));
    return ansi;
}

std::string Printable(const char* bytes, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length && i < 200; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    if (length > 200) text += "...(" + std::to_string(length) + " bytes)";
    return text;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "callback_fuzzer: %s\n", what.c_str());
    std::abort();
}

// What the model expects of the call in progress, and what the host does
// while a statement is being sent.
struct Model {
    std::uint32_t done = 0;  // wraps as the 32-bit counter does
    std::int32_t total = 0;
    bool stop = false;
    bool halted = false;  // a name was refused: the pass is over
    std::uintptr_t window = FakeHostWindow;

    std::string expected[2];  // the statements of one "filename" event, in order
    int expectedCount = 0;
    int received = 0;
    int stopWhileSending = -1;  // index of the statement during which Exit is called
    long eventIndex = 0;
};

Model TheModel;

void CheckStatement(std::uintptr_t window, std::uintptr_t wParam, const char* statement) {
    Model& m = TheModel;
    auto where = [&] {
        return "event " + std::to_string(m.eventIndex) + ", statement " + std::to_string(m.received) +
               ": ";
    };
    if (statement == nullptr) Fail(where() + "null lParam");
    const std::size_t length = std::strlen(statement);
    if (m.received >= m.expectedCount)
        Fail(where() + "sent '" + Printable(statement, length) + "', but none expected");
    const std::string& expected = m.expected[m.received];
    if (length != expected.size() || std::memcmp(statement, expected.data(), length) != 0)
        Fail(where() + "sent '" + Printable(statement, length) + "', expected '" +
             Printable(expected.data(), expected.size()) + "'");
    if (wParam != 1) Fail(where() + "wParam " + std::to_string(wParam) + ", expected 1");
    if (window != m.window)
        Fail(where() + "window " + std::to_string(window) + ", expected " + std::to_string(m.window));
    if (m.stopWhileSending == m.received) {
        // The host's window procedure calls Exit while it handles the statement.
        Exit();
        m.stop = true;
    }
    ++m.received;
}

std::int32_t ReadNumber(Reader& in) {
    switch (in.Byte() % 4) {
        case NumberInteresting:
            return Interesting[in.Byte() % std::size(Interesting)];
        case NumberSignedByte:
            return static_cast<std::int8_t>(in.Byte());
        case NumberFourBytes:
            return static_cast<std::int32_t>(in.FourBytes());
        default:
            return in.Byte();
    }
}

// The bytes of a name or text; absent for a null pointer. The buffer always
// holds a NUL after them, and may hold one earlier.
struct Text {
    bool null = false;
    std::string bytes;
    const char* Pointer() const { return null ? nullptr : bytes.c_str(); }
    std::string UpToNul() const { return null ? std::string() : std::string(bytes.c_str()); }
};

Text ReadName(Reader& in) {
    const std::uint8_t choice = in.Byte();
    if (choice < TotalFiles) return {false, "filename"};
    if (choice < NearMiss) return {false, "total_files"};
    if (choice < ArbitraryName) return {false, std::string(NearMisses[choice % std::size(NearMisses)])};
    if (choice < EmptyName) return {false, in.Bytes(in.Byte() % 48)};
    if (choice < NullName) return {false, ""};
    return {true, ""};
}

std::string Repeated(Reader& in, std::size_t length) {
    const std::string pattern = in.Bytes(in.Byte() % 64 + 1);
    std::string text;
    text.reserve(length);
    while (text.size() < length) text.append(pattern, 0, length - text.size());
    const std::size_t nulAt = in.TwoBytes();
    if (nulAt < text.size()) text[nulAt] = '\0';
    return text;
}

Text ReadText(Reader& in) {
    switch (in.Byte() % 8) {
        case TextNull:
            return {true, ""};
        case TextEmpty:
            return {false, ""};
        case TextLong:
            return {false, Repeated(in, LongTextBase + in.TwoBytes())};
        case TextAroundOneKiB:
            return {false, Repeated(in, AroundOneKiBBase + in.Byte() % 8)};
        case TextOneByte:
            return {false, in.Bytes(1)};
        default:
            return {false, in.Bytes(in.Byte())};
    }
}

void RunEvent(Reader& in, int stopWhileSending) {
    Model& m = TheModel;
    const Text name = ReadName(in);
    const std::int32_t n1 = ReadNumber(in);
    const std::int32_t n2 = ReadNumber(in);
    const Text text = ReadText(in);

    const bool stopBefore = m.stop;
    const std::string eventName = name.UpToNul();
    const bool isFileName = !name.null && eventName == "filename";
    const bool isTotal = !name.null && eventName == "total_files";

    m.received = 0;
    m.expectedCount = 0;
    m.stopWhileSending = isFileName ? stopWhileSending : -1;
    std::uint32_t doneAfter = m.done;
    const std::u16string wideName = FromOem(text.UpToNul());
    const bool refused = !m.halted && isFileName && ReferenceRefused(wideName);
    const bool halted = m.halted || refused;
    if (isFileName && !halted) {
        doneAfter = m.done + 1u;
        char percent[16];
        std::snprintf(percent, sizeof percent, "%d",
                      ReferencePercent(static_cast<std::int32_t>(doneAfter), m.total));
        m.expected[0] = Name(ToAnsi(wideName));
        m.expected[1] = Progress(percent);
        m.expectedCount = 2;
    }

    const std::int32_t answer = ArchiveCallback(name.Pointer(), n1, n2, text.Pointer());

    auto where = [&] {
        return "event " + std::to_string(m.eventIndex) + " (name " +
               (name.null ? std::string("null")
                          : "'" + Printable(name.bytes.data(), name.bytes.size()) + "'") +
               ", n1 " + std::to_string(n1) + "): ";
    };
    if (m.received != m.expectedCount)
        Fail(where() + std::to_string(m.received) + " statements sent, expected " +
             std::to_string(m.expectedCount));
    const std::int32_t expectedAnswer = stopBefore || halted ? -127 : 0;
    if (answer != expectedAnswer)
        Fail(where() + "answered " + std::to_string(answer) + ", expected " +
             std::to_string(expectedAnswer));
    m.done = doneAfter;
    if (isTotal && !halted) m.total = n1;
    m.halted = halted;
    if (FilesDoneCount() != static_cast<std::int32_t>(m.done))
        Fail(where() + "FilesDone " + std::to_string(FilesDoneCount()) + ", expected " +
             std::to_string(static_cast<std::int32_t>(m.done)));
    if (FilesTotalCount() != m.total)
        Fail(where() + "FilesTotal " + std::to_string(FilesTotalCount()) + ", expected " +
             std::to_string(m.total));
    ++m.eventIndex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every input starts from a freshly loaded plug-in, so a crash reproduces
    // from its input alone.
    ResetFakeAndPlugin();
    Fake().sendHook = CheckStatement;
    TheModel = Model{};
    SetParentWindow(TheModel.window);

    Reader in(data, size);
    while (!in.AtEnd()) {
        const std::uint8_t action = in.Byte() % 16;
        switch (action) {
            case Stop:
                Exit();
                TheModel.stop = true;
                break;
            case NewJob:
                // What the worker does between two jobs.
                ReleaseStatementBuffer();
                BeginPassWatch();
                SetFileCounters(0, 0);
                TheModel.done = 0;
                TheModel.total = 0;
                TheModel.halted = false;
                break;
            case JumpCount: {
                const std::int32_t count = ReadNumber(in);
                SetFileCounters(count, FilesTotalCount());
                TheModel.done = static_cast<std::uint32_t>(count);
                break;
            }
            case NewWindow:
                TheModel.window = static_cast<std::uint32_t>(ReadNumber(in));
                SetParentWindow(TheModel.window);
                break;
            case EventStopDuringFirst:
                RunEvent(in, 0);
                break;
            case EventStopDuringSecond:
                RunEvent(in, 1);
                break;
            default:
                RunEvent(in, -1);
                break;
        }
    }
    return 0;
}
