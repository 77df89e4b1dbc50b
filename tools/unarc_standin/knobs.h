// Test knobs: environment variables read at every FreeArcExtract call, so a
// test can change them with SetEnvironmentVariableA between calls.
//
//   UNARC_STANDIN_LOG=<file>         append one line per call (see call_log.h)
//   UNARC_STANDIN_DELAY_MS=<n>       the work thread sleeps n ms before each of
//       its events (the timer thread keeps ticking meanwhile)
//   UNARC_STANDIN_HOLD=<pass>:<event>:<k>
//       just before the k-th (from 1) event of that name the work thread sends
//       in that pass ("l" or "x"; "timer" is not the work thread's), set the
//       manual-reset event "UnarcStandinHeld.<pid>" and wait for
//       "UnarcStandinRelease.<pid>" (pid in decimal; either side may create
//       them); once released, reset both and send the event. The timer thread
//       keeps ticking meanwhile. <event> may also be "quit" (k is then 1):
//       the hold comes just before the work thread posts its end, before it
//       takes the lock when UNARC_STANDIN_QUIT=locked.
//   UNARC_STANDIN_FAULT=<pass>:<kind>
//       access-violation  write through a null pointer on the CALLING thread,
//                         right after the pass's first event was answered
//       raise             RaiseException(0xE06D7363), an MSVC C++ throw, there
//       damage            (pass x) the first file written fails its CRC check
//       lost-quit         the work thread stores its "quit" but never signals
//                         it: the next timer event overwrites it, so the call
//                         never returns and only timer events come from then
//                         on. Certain, every time: the store is made under the
//                         lock, between two timer hand-overs, so none is in
//                         flight that the quit could overwrite in its turn
//       work-access-violation  write through a null pointer on the WORK thread,
//                         right after its first event was answered
//       work-raise        the work thread raises an MSVC C++ throw there
//                         (RaiseException(0xE06D7363)) that nothing of the
//                         library's catches
//       work-abort        the work thread calls msvcrt's abort() there
//       work-exit         the work thread calls exit(3) there
//       helper-access-violation  the work thread starts a helper thread there
//                         with msvcrt's _beginthreadex; the helper writes
//                         through a null pointer; the work thread waits for the
//                         helper's handle, then goes on with its pass
//       work-spin         the WORK thread, right after its first event was
//                         answered, spins for ever in a loop of its own code:
//                         no wait, no call, no event; the timer ticks on, the
//                         stop answer goes unheard, the call never returns
//       caller-spin       the same on the CALLING thread, right after the
//                         pass's first answer, before the answer is handed
//                         back: no event is served from then on
//       leak              the work thread, after its first event, leaves what
//                         a leaky library leaves, then goes on with its pass
//                         as usual: two events and a semaphore never closed;
//                         a thread started with _beginthreadex that ends at
//                         once, its handle never closed; a descriptor from
//                         _wopen never closed (pass x: a scratch file
//                         "unarc-scratch.tmp" in the destination, opened with
//                         _O_TEMPORARY, so it goes when its descriptor is
//                         closed; pass l: the archive, for reading); 8 MiB
//                         from malloc and twice 4 MiB from VirtualAlloc (one
//                         reserved and committed, one committed alone, which
//                         reserves too), written to and never given back; a
//                         TlsAlloc index never freed
//       heap-damage       the work thread, after its first event, damages its
//                         heap as a buggy library does, then goes on: it
//                         writes 56 bytes past the end of a 1,000-byte block
//                         from malloc (over whatever follows it), frees the
//                         block after it, a pointer into the middle of a
//                         block, a stack address, an address in its own
//                         image, 0x0BADF00D, and a 300 KiB block twice
//       heap-fault        the work thread, after its first event, writes over
//                         the link of a block it has just freed (a use after
//                         free) and allocates again: with msvcrt's heap that
//                         is the heap's free list, and the next malloc of the
//                         size follows the link and faults holding the heap's
//                         lock. It does the same to the library's own pool of
//                         event records, guarded by a CRITICAL_SECTION, until
//                         it faults there: a take from the pool follows the
//                         link to 0xDEA0, under the pool's lock.
//                         The timer thread, which takes each event's record
//                         from that pool in this pass, then waits on the lock
//                         for ever (or faults there itself, if it takes the
//                         damaged link first)
//       end-thread        the work thread ends itself with msvcrt's
//                         _endthreadex(0) right after its first event was
//                         answered: no "quit" ever comes (timer events go
//                         on); in pass x the file it had opened stays open
//       vectored-handler  the work thread, after its first event, registers
//                         a vectored exception handler with
//                         AddVectoredExceptionHandler and never removes it.
//                         The handler counts every exception it sees and
//                         takes every software one (customer bit set,
//                         continuable) as its own, continuing after it. The
//                         work thread raises one exception of its own then,
//                         and one at the end of the pass; if its handler saw
//                         any other (another thread's), the pass fails with
//                         "ERROR: the library's exception handler saw <n>
//                         exceptions not its own"
//       None of these faults is caught here: uncontained, each ends the
//       process (or, for the spins, keeps a thread for ever). Contained by the
//       caller (the faulting thread ended), they leave what a crash leaves:
//       nothing of the pass is cleaned up, and after a work-thread fault no
//       "quit" ever comes (timer events go on).
//   UNARC_STANDIN_REPLAY=<n>         ignore the archive's contents (it must still
//       be an existing file): "l" reports n files, "x" sends n "filename"
//       events ("replay\000001.txt", ..., numbered from 1 in at least six
//       digits) and writes nothing
//   UNARC_STANDIN_QUIT=<how>         how the work thread posts its "quit"
//       unlocked  the real library's way, and the default: stored without the
//                 lock that guards the events. A "timer" event handed over at
//                 that moment can overwrite it, and the call then never
//                 returns (about 1 call in 150-500 under load). The plug-in's
//                 own tests keep this: taking such a call over is its job.
//       locked    stored under that lock, and the lock is kept until the
//                 calling thread has read it, so no timer can overwrite it.
//                 For tests that are about something else, which must not
//                 hang or fail because the race happened; a test that wants
//                 the race asks for "unlocked".
//       The lost-quit fault loses the quit either way. Any other value is
//       malformed, and its call's quit goes under the lock.
//
// An unset or empty variable is off. A malformed one makes the call fail as
// a bad command (-1, no event from the work thread), so a mistyped knob
// cannot go unnoticed; UNARC_STANDIN_QUIT still says how that call ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events.h"
#include "thread_shapes.h"  // UNARC_STANDIN_THREADS, described there

enum class Fault {
    None,
    AccessViolation,
    Raise,
    Damage,
    LostQuit,
    WorkAccessViolation,
    WorkRaise,
    WorkAbort,
    WorkExit,
    HelperAccessViolation,
    WorkSpin,
    CallerSpin,
    Leak,
    HeapDamage,
    HeapFault,
    EndThread,
    VectoredHandler,
};

struct Knobs {
    std::string logFile;
    std::uint32_t delayMs = 0;
    char holdPass = 0;  // 0: no hold
    Event holdEvent = Event::Timer;
    std::uint32_t holdIndex = 0;
    bool holdBeforeQuit = false;  // the hold is at the quit, not at holdEvent
    char faultPass = 0;  // 0: no fault
    Fault fault = Fault::None;
    bool replay = false;
    std::uint32_t replayCount = 0;
    ThreadShape threads;
    bool lockedQuit = false;
};

// Each reads one variable's value into knobs; false when it is malformed.
bool ParseDelay(std::string_view value, Knobs& knobs);
bool ParseHold(std::string_view value, Knobs& knobs);
bool ParseFault(std::string_view value, Knobs& knobs);
bool ParseReplay(std::string_view value, Knobs& knobs);
bool ParseQuit(std::string_view value, Knobs& knobs);

// Reads all the variables of this process into knobs. False when one is
// malformed: the call then fails, and of the knobs only lockedQuit counts.
bool ReadKnobs(Knobs& knobs);
