// One call of the extraction library, from request to verdict: what the
// callback saw of it, and what its record means for the job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extraction/job_outcome.h"
#include "extraction/unarc.h"
#include "platform/seam.h"

// Names in the texts the host reads are cut to this many characters, then
// "..." (with ANSI's bytes per character, and room for the rest of a text,
// GetFile's longest text stays under PLUGIN_LONGEST_TEXT).
inline constexpr std::size_t LongestNamed = 255;
inline constexpr std::size_t NamedBytes = LongestNamed * PlatformAnsiBytesPerUnit + 4;

// What the callback saw of one library call, from BeginPassWatch (before the
// call) to its end. Worker thread only.
struct PassWatch {
    std::int32_t entries;  // "filename" events let through
    bool stopAnswered;     // answered with the stop code because of Exit
    bool refused;          // an entry's name was refused; the pass is over
    char refusedName[NamedBytes];  // ... that name, in ANSI, cut
};
void BeginPassWatch();
PassWatch& CurrentPassWatch();
// The callback refused this name (UTF-16): kept in the watch, to name it by.
void KeepRefusedName(const char16_t* name, std::size_t units);

// What a call's end means for the job: GoOnOutcome() after a listing that
// went well, otherwise the job's outcome. Plain logic on the record (whose
// texts it takes where the outcome shows them, setting them to null).
// extraction: the extraction pass (a listing's success lets the job go on);
// filesTotal: what the listing counted.
JobOutcome JudgeCall(PlatformLibraryRecord& record, const PassWatch& watch, bool extraction, std::int32_t filesTotal);

// One FreeArcExtract call with these ten texts, under the fence, judged.
// destination is the extraction's folder as the library is given it (null
// for the listing, which may write nothing); filesTotal is what the listing
// counted.
JobOutcome CallLibrary(const char* const* texts, const char* destination, std::int32_t (*filesTotal)());

// Whether the worker's stack overflowed in the last call: it then runs no
// further job (its stack has no guard left). Read and cleared.
bool TakeWorkerSpent();

// The library's reason for a failure, from what it printed during the call:
// its last "ERROR: " line without those words, else its last line that says
// anything; converted from the OEM code page (the library's console text)
// to ANSI, cut. A new text (released with free), or null when it printed
// nothing.
char* LibraryReason(const char* printed);

// The outcome that lets the job go on.
JobOutcome GoOnOutcome();
