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
enum class LibraryFault { None, ListingRaise, ListingAccessViolation, ExtractionRaise, ExtractionAccessViolation, Damage };

struct SessionPlan {
    int jobs = 1;                 // 2 and 3: the later ones are started while the first is held
    LibraryFault fault = LibraryFault::None;  // for every pass of the session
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

// A plan for a session whose first job has firstJobEntries entries.
SessionPlan DrawPlan(std::mt19937& random, std::size_t firstJobEntries);

// The plans the warm-up goes through: each kind of move once.
SessionPlan WarmUpPlan(int index, std::size_t firstJobEntries);
inline constexpr int WarmUpPlans = 12;

std::string Describe(const SessionPlan& plan);

// The stand-in's UNARC_STANDIN_FAULT value ("" for none).
const char* FaultKnob(LibraryFault fault);
