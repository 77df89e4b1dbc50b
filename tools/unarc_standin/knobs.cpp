/*
 * Reads the UNARC_STANDIN_* environment variables into one `Knobs` value. `ReadKnobs` resets the
 * knobs, takes the log name as it stands, then passes each other variable that is set to its
 * parser. Each parser fills its fields and reports whether the text was well formed. Values are
 * colon-separated fields split by `TakeField`; numbers are one to nine decimal digits and passes
 * are 'l' or 'x'. A malformed variable makes `ReadKnobs` return false but does not stop the others
 * being read.
 */
#include "knobs.h"

#include <windows.h>

namespace {

bool ParseNumber(std::string_view text, std::uint32_t& out) {
    // At most nine digits keeps the value below 1,000,000,000, so `out * 10 + digit` never
    // overflows a 32-bit unsigned.
    if (text.empty() || text.size() > 9) return false;
    out = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

bool ParsePass(std::string_view text, char& out) {
    if (text != "l" && text != "x") return false;
    out = text[0];
    return true;
}

// The text before the first ':' of rest, and rest moved past that ':'.
std::string_view TakeField(std::string_view& rest) {
    const std::size_t colon = rest.find(':');
    const std::string_view field = rest.substr(0, colon);
    // With no ':' the whole text is the field and nothing is left, so "x" yields "x" and an empty
    // rest.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    return field;
}

// The variable's value, or empty when it is unset or cannot be read whole.
std::string Variable(const char* name) {
    char small[512];
    const DWORD length = GetEnvironmentVariableA(name, small, sizeof small);
    // A value that fits returns its length without the terminator; an unset variable returns 0 and
    // so gives an empty string.
    if (length < sizeof small) return std::string(small, length);
    std::string value(length, '\0');
    // Here length is the size needed including the terminator, so a successful second read writes
    // length − 1 characters.
    const DWORD written = GetEnvironmentVariableA(name, value.data(), length);
    // If the value grew between the two reads, written is not below length and the result is
    // empty.
    value.resize(written < length ? written : 0);
    return value;
}

}  // namespace

bool ParseDelay(std::string_view value, Knobs& knobs) { return ParseNumber(value, knobs.delayMs); }

bool ParseHold(std::string_view value, Knobs& knobs) {
    std::string_view rest = value;
    const std::string_view pass = TakeField(rest);
    const std::string_view event = TakeField(rest);
    if (event == "quit") {
        // A call posts one quit.
        knobs.holdBeforeQuit = true;
        // The quit form takes an index of exactly "1", as in "x:quit:1".
        return ParsePass(pass, knobs.holdPass) && rest == "1";
    }
    // For "l:filename:2": pass 'l', event filename, rest "2", so the second filename event holds.
    // A third ':' or the timer event is refused.
    return rest.find(':') == std::string_view::npos && ParsePass(pass, knobs.holdPass) &&
           EventNamed(event, knobs.holdEvent) && knobs.holdEvent != Event::Timer &&
           ParseNumber(rest, knobs.holdIndex) && knobs.holdIndex > 0;
}

bool ParseFault(std::string_view value, Knobs& knobs) {
    static constexpr struct {
        const char* name;
        Fault fault;
    } kinds[] = {{"access-violation", Fault::AccessViolation},
                 {"raise", Fault::Raise},
                 {"damage", Fault::Damage},
                 {"lost-quit", Fault::LostQuit},
                 {"work-access-violation", Fault::WorkAccessViolation},
                 {"work-raise", Fault::WorkRaise},
                 {"work-abort", Fault::WorkAbort},
                 {"work-exit", Fault::WorkExit},
                 {"helper-access-violation", Fault::HelperAccessViolation},
                 {"work-spin", Fault::WorkSpin},
                 {"caller-spin", Fault::CallerSpin},
                 {"leak", Fault::Leak},
                 {"heap-damage", Fault::HeapDamage},
                 {"heap-fault", Fault::HeapFault},
                 {"end-thread", Fault::EndThread},
                 {"vectored-handler", Fault::VectoredHandler}};
    std::string_view rest = value;
    // For "x:heap-fault" the pass field is "x" and rest is matched whole against the names.
    if (!ParsePass(TakeField(rest), knobs.faultPass)) return false;
    for (const auto& kind : kinds) {
        // An unknown name leaves fault at `None`, which the check below turns into false.
        if (rest == kind.name) knobs.fault = kind.fault;
    }
    // Listing writes nothing that could be damaged.
    return knobs.fault != Fault::None && !(knobs.fault == Fault::Damage && knobs.faultPass != 'x');
}

bool ParseReplay(std::string_view value, Knobs& knobs) {
    // `replay` is set only when the count reads as a number, so a malformed value turns replay
    // off.
    knobs.replay = ParseNumber(value, knobs.replayCount);
    return knobs.replay;
}

bool ParseQuit(std::string_view value, Knobs& knobs) {
    // A value that cannot be read fails the call, and must not hang it too.
    knobs.lockedQuit = value != "unlocked";
    return value == "locked" || value == "unlocked";
}

bool ReadKnobs(Knobs& knobs) {
    // Clearing first keeps an earlier call's settings out of this one.
    knobs = Knobs{};
    knobs.logFile = Variable("UNARC_STANDIN_LOG");
    const struct {
        const char* name;
        bool (*parse)(std::string_view, Knobs&);
    } parsed[] = {{"UNARC_STANDIN_DELAY_MS", ParseDelay},
                  {"UNARC_STANDIN_HOLD", ParseHold},
                  {"UNARC_STANDIN_FAULT", ParseFault},
                  {"UNARC_STANDIN_REPLAY", ParseReplay},
                  {"UNARC_STANDIN_THREADS", [](std::string_view v, Knobs& k) { return ParseThreadShape(v, k.threads); }},
                  {"UNARC_STANDIN_QUIT", ParseQuit}};
    // Every variable is read, a malformed one or not: the call that fails
    // for it still ends as UNARC_STANDIN_QUIT says.
    bool wellFormed = true;
    for (const auto& knob : parsed) {
        const std::string value = Variable(knob.name);
        // An unset or empty variable is skipped and its knob keeps its default.
        if (!value.empty() && !knob.parse(value, knobs)) wellFormed = false;
    }
    return wellFormed;
}
