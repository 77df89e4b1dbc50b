// One call of the extraction library, from start to verdict: the fence
// around it (its threads, their faults), what the callback saw of it, the
// watch for a lost end, and what its end means for the job.
#pragma once

#include <cstdint>

#include "extraction/job_outcome.h"
#include "extraction/unarc.h"

// What the callback saw of one library call, from BeginPassWatch (before the
// call) to EndPassWatch (after it). Worker thread only.
struct PassWatch {
    std::int32_t entries;      // "filename" events let through
    bool stopAnswered;         // answered with the stop code because of Exit
    bool refused;              // an entry's name was refused; the pass is over
    bool abandoned;            // the call's work had ended and the plug-in ended the call
    bool workEndSeen;          // the library's work thread was seen gone ...
    std::uint64_t workEndSeenAt;  // ... at this time
    std::uint64_t lastWorkEventAt;  // when the last event other than "timer" came
    bool troubleSeen;          // a thread of the call faulted or could not start ...
    std::uint64_t troubleSeenAt;  // ... as a timer event first saw at this time
};
void BeginPassWatch();
PassWatch EndPassWatch();
PassWatch& CurrentPassWatch();

// True once the pass is over for the plug-in (an entry refused, the call
// given up on, or a thread of it faulted): every later event is answered
// with the stop code.
bool PassIsOver();

// On each event other than "timer": the library's work goes on.
void NoteWorkEvent();

// On each "timer" event: the call is ended here (on Windows this does not
// return) once only timer events have come for a grace time after the
// call's work thread has ended (its end was lost), or after a thread of the
// call faulted or could not start (the rest of its work is waiting for the
// dead one). Before that, the call may still end by itself.
void WatchForLostEnd();

// One FreeArcExtract call with these ten texts, under the fence and the
// guard, judged: GoOnOutcome() after a listing that went well, otherwise the
// job's outcome. destination is the extraction's folder, as the library is
// given it (null for the listing, which may write nothing); filesTotal is
// what the listing counted.
JobOutcome CallLibrary(FreeArcExtractFunction extract, FreeArcCallback callback, const char* const* texts,
                       const char* destination, std::int32_t (*filesTotal)());

// The library's reason for a failure, from what it printed during the call:
// its last "ERROR: " line without those words, else its last line that says
// anything; converted from the OEM code page (the library's console text)
// to ANSI. A new text (released with free), or null when it printed nothing.
char* LibraryReason(const char* printed);

// The outcome that lets the job go on.
JobOutcome GoOnOutcome();
