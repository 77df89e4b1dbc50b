// What one session of the stress run does: a session is a copy of
// Plugin.dll given one to three jobs, with the host's moves and the
// library's faults drawn at random from the run's seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>

enum class ExitPoint { None, BeforeJob, InBox, AtHold, AtStatement, AfterJob };
enum class HoldPoint { None, Listing, Extraction };
enum class WindowMove { None, ToSecond, ToSecondStalled, ToNone, Destroy };
enum class Place { None, AtHold, AtStatement };

// The stand-in's faults (UNARC_STANDIN_FAULT), for every pass of the session.
enum class LibraryFault {
    None,
    ListingRaise,
    ListingAccessViolation,
    ExtractionRaise,
    ExtractionAccessViolation,
    Damage,
    ListingLostQuit,
    ExtractionLostQuit,
    WorkAccessViolation,
    WorkAbort,
    WorkExit,
    HelperAccessViolation,
    ListingLeak,
    ExtractionLeak,
    HeapDamage,
    HeapFault,
};
inline constexpr int LibraryFaultKinds = 16;  // None included

// An entry in one job's archive that would leave the destination.
enum class Hostile { None, ParentFolder, DeviceName };

struct SessionPlan {
    int jobs = 1;                 // 2 and 3: the later ones are started while the first is held
    LibraryFault fault = LibraryFault::None;
    Hostile hostile = Hostile::None;
    int hostileJob = 0;           // which job's archive holds it (1-based)
    int delayMs = 0;              // before each of the library's events
    bool pushesInBox = false;     // the real archive and folder are given while the box is open
    bool createDestination = true;
    ExitPoint exit = ExitPoint::None;
    HoldPoint hold = HoldPoint::None;
    int holdFile = 1;             // for a hold in the extraction pass: before this "filename" event
    WindowMove move = WindowMove::None;
    Place movePlace = Place::None;
    Place unload = Place::None;   // the host lets go of its reference mid-job
    int procStallMs = 0;          // the host window's procedure sleeps, at the statement
    int hostStallMs = 0;          // the main thread stops pumping, after the hold
    int secondStallMs = 0;        // the second window's thread stops pumping (with ToSecondStalled)
    std::size_t statementK = 0;   // the statement the at-statement moves happen in (1-based)
    bool keepLoaded = false;      // the next session goes on with the same copy
};

// A plan is drawn in two steps: first everything but the points inside the
// first job, then, once that job is made, those points. reachableEntries:
// the entries the first job's extraction reports (those before its hostile
// entry, if it has one).
SessionPlan DrawPlan(std::mt19937& random);
void PlaceInFirstJob(SessionPlan& plan, std::mt19937& random, std::size_t reachableEntries);

// The plans the warm-up goes through: each kind of move and fault once.
SessionPlan WarmUpPlan(int index);
inline constexpr int WarmUpPlans = 24;

std::string Describe(const SessionPlan& plan);

// The stand-in's UNARC_STANDIN_FAULT value ("" for none).
const char* FaultKnob(LibraryFault fault);
// Its kind alone, as the knob names it ("raise", "lost-quit", ...; "" for none).
const char* FaultKind(LibraryFault fault);
// The pass it strikes in: 'l', 'x', or 0 for none.
char FaultPass(LibraryFault fault);

// The fault kills the thread that calls the library (an exception thrown
// through the call): the call is abandoned mid-event.
bool KillsCallingThread(LibraryFault fault);
// The fault kills the library's work thread after its first event (or,
// heap-fault, leaves it waiting for ever on the lock of a pool whose holder
// faulted).
bool KillsWorkThread(LibraryFault fault);
// Either: the pass stops where it was, the file it was writing perhaps cut
// short (the job's end closes it).
inline bool CrashesPass(LibraryFault fault) { return KillsCallingThread(fault) || KillsWorkThread(fault); }
