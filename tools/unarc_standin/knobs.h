// Test knobs: environment variables read at every FreeArcExtract call, so a
// test can change them with SetEnvironmentVariableA between calls.
//
//   UNARC_STANDIN_LOG=<file>         append one line per call (see call_log.h)
//   UNARC_STANDIN_DELAY_MS=<n>       sleep n ms before each event sent
//   UNARC_STANDIN_HOLD=<pass>:<event>:<k>
//       just before the k-th (from 1) event of that name in that pass ("l" or
//       "x"), set the manual-reset event "UnarcStandinHeld.<pid>" and wait for
//       "UnarcStandinRelease.<pid>" (pid in decimal; either side may create
//       them); once released, reset both and send the event
//   UNARC_STANDIN_FAULT=<pass>:<kind>
//       access-violation  write through a null pointer after the pass's first event
//       raise             RaiseException(0xE06D7363), an MSVC C++ throw, after it
//       damage            (pass x) the first file written fails its CRC check
//       The first two leave the pass the way a crash would: nothing of it is
//       cleaned up, so its archive handle and a little heap stay behind.
//   UNARC_STANDIN_REPLAY=<n>         ignore the archive's contents (it must still
//       be an existing file): "l" reports n files, "x" sends n "filename"
//       events ("replay\000001.txt", ..., numbered from 1 in at least six
//       digits) and writes nothing
//
// An unset or empty variable is off. A malformed one makes the call fail as
// a bad command (-1, no event), so a mistyped knob cannot go unnoticed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events.h"

enum class Fault { None, AccessViolation, Raise, Damage };

struct Knobs {
    std::string logFile;
    std::uint32_t delayMs = 0;
    char holdPass = 0;  // 0: no hold
    Event holdEvent = Event::Timer;
    std::uint32_t holdIndex = 0;
    char faultPass = 0;  // 0: no fault
    Fault fault = Fault::None;
    bool replay = false;
    std::uint32_t replayCount = 0;
};

// Each reads one variable's value into knobs; false when it is malformed.
bool ParseDelay(std::string_view value, Knobs& knobs);
bool ParseHold(std::string_view value, Knobs& knobs);
bool ParseFault(std::string_view value, Knobs& knobs);
bool ParseReplay(std::string_view value, Knobs& knobs);

// Reads all the variables of this process. False when one is malformed.
bool ReadKnobs(Knobs& knobs);
