#include "stress_plan.h"

#include <algorithm>

namespace {

// Inclusive range [low, high]; needs low <= high. For example, Between(r, 1, 3) is 1 plus random()
// % 3, so 1, 2 or 3.
int Between(std::mt19937& random, int low, int high) {
    return low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
}

// random() % 100 lies in 0..99, so a percent of 0 is never true and 100 is always true.
bool Chance(std::mt19937& random, int percent) { return static_cast<int>(random() % 100) < percent; }

// Exits that come before the first job's extraction could start.
bool StoppedEarly(const SessionPlan& plan) {
    return plan.exit == ExitPoint::BeforeJob || plan.exit == ExitPoint::InBox;
}

}  // namespace

SessionPlan DrawPlan(std::mt19937& random) {
    SessionPlan plan;
    // A 25% chance of a delay of 1 or 2 ms.
    plan.delayMs = Chance(random, 25) ? Between(random, 1, 2) : 0;
    plan.pushesInBox = Chance(random, 12);
    plan.createDestination = Chance(random, 50);

    // Drawing from 1 to LibraryFaultKinds - 1 (15) skips None at 0. This relies on the enum's
    // values running 0..15 in declaration order.
    if (Chance(random, 30)) plan.fault = static_cast<LibraryFault>(Between(random, 1, LibraryFaultKinds - 1));

    // The thresholds are cumulative: None 50%, BeforeJob 5%, InBox 6%, AtHold 14%, AtStatement
    // 10%, AfterJob 15%. For example, a draw of 58 falls past 55 and within 61, giving InBox.
    const int exitDraw = Between(random, 1, 100);
    plan.exit = exitDraw <= 50   ? ExitPoint::None
                : exitDraw <= 55 ? ExitPoint::BeforeJob
                : exitDraw <= 61 ? ExitPoint::InBox
                : exitDraw <= 75 ? ExitPoint::AtHold
                : exitDraw <= 85 ? ExitPoint::AtStatement
                                 : ExitPoint::AfterJob;

    const int jobsDraw = Between(random, 1, 100);
    // One job 60% of the time, two 25%, three 15%.
    plan.jobs = jobsDraw <= 60 ? 1 : jobsDraw <= 85 ? 2 : 3;
    if (Chance(random, 12)) {
        plan.hostile = Chance(random, 50) ? Hostile::ParentFolder : Hostile::DeviceName;
        // A 1-based job index within the plan's jobs.
        plan.hostileJob = Between(random, 1, plan.jobs);
    }
    // A hold is forced when later jobs must be started while the first is held, or when Exit is to
    // happen at the hold. Because of short-circuiting, the 30% draw consumes a number only when
    // neither is true.
    if (plan.jobs > 1 || plan.exit == ExitPoint::AtHold || Chance(random, 30)) {
        // Only a point the first job is sure to reach: a failing pass gets
        // past its first event at most, and a job stopped before it starts
        // ends with its listing.
        const bool listing = plan.fault != LibraryFault::None || StoppedEarly(plan) || Chance(random, 30);
        plan.hold = listing ? HoldPoint::Listing : HoldPoint::Extraction;
    }

    // None 60%, ToSecond 12%, ToSecondStalled 8%, ToNone 10%, Destroy 10%.
    const int moveDraw = Between(random, 1, 100);
    plan.move = moveDraw <= 60   ? WindowMove::None
                : moveDraw <= 72 ? WindowMove::ToSecond
                : moveDraw <= 80 ? WindowMove::ToSecondStalled
                : moveDraw <= 90 ? WindowMove::ToNone
                                 : WindowMove::Destroy;
    // AtHold is possible only with a hold; the 50% draw is skipped when there is none.
    if (plan.move != WindowMove::None)
        plan.movePlace = plan.hold != HoldPoint::None && Chance(random, 50) ? Place::AtHold : Place::AtStatement;
    // The second window's stall is set only for the stalled move.
    if (plan.move == WindowMove::ToSecondStalled) plan.secondStallMs = Between(random, 100, 800);

    // The host lets go of its copy mid-job, after which it calls nothing.
    if (plan.exit != ExitPoint::AfterJob && Chance(random, 20))
        plan.unload = plan.hold != HoldPoint::None ? Place::AtHold : Place::AtStatement;

    // A 10% chance that the host window's procedure sleeps 50 to 400 ms at the statement.
    if (Chance(random, 10)) plan.procStallMs = Between(random, 50, 400);
    // The host thread's stall comes after the hold, so it is drawn only when a hold exists.
    if (plan.hold != HoldPoint::None && Chance(random, 15)) plan.hostStallMs = Between(random, 50, 600);

    // Whatever the job's library did, the next session may go on with the
    // same copy: nothing of the job stays in it.
    plan.keepLoaded = plan.exit == ExitPoint::None && plan.unload == Place::None && Chance(random, 35);
    return plan;
}

// Expects at least one reachable entry whenever an extraction hold is drawn or the plan does not
// stop early. Otherwise Between gets a high below its low.
void PlaceInFirstJob(SessionPlan& plan, std::mt19937& random, std::size_t reachableEntries) {
    const int reachable = static_cast<int>(reachableEntries);
    if (plan.hold == HoldPoint::Extraction) plan.holdFile = Between(random, 1, reachable);
    // Two statements per reachable entry, so k ranges over 1..2*reachable; an early stop limits it
    // to 1..2. For example, with 4 entries and a hold before file 3, an Exit at a statement raises
    // k to at least 5.
    plan.statementK = static_cast<std::size_t>(Between(random, 1, StoppedEarly(plan) ? 2 : 2 * reachable));
    // An Exit at a statement before the hold would stop the pass short of it.
    if (plan.exit == ExitPoint::AtStatement && plan.hold == HoldPoint::Extraction)
        plan.statementK = std::max(plan.statementK, static_cast<std::size_t>(2 * plan.holdFile - 1));
}

// Fixed plans for indices 0..WarmUpPlans-1. Each starts from the struct's defaults with k = 1, so
// at-statement moves happen on the first statement.
SessionPlan WarmUpPlan(int index) {
    SessionPlan plan;
    plan.statementK = 1;
    switch (index) {
        case 0: plan.keepLoaded = true; break;
        case 1: plan.exit = ExitPoint::BeforeJob; break;
        case 2: plan.exit = ExitPoint::InBox; plan.pushesInBox = true; break;
        case 3: plan.hold = HoldPoint::Listing; plan.exit = ExitPoint::AtHold; break;
        case 4:
            plan.jobs = 3;
            plan.hold = HoldPoint::Extraction;
            plan.exit = ExitPoint::AtHold;
            break;
        case 5:
            plan.move = WindowMove::ToSecondStalled;
            plan.movePlace = Place::AtStatement;
            plan.secondStallMs = 100;
            break;
        // k = 2 puts the move to no window after the first statement has arrived.
        case 6: plan.move = WindowMove::ToNone; plan.movePlace = Place::AtStatement; plan.statementK = 2; break;
        case 7:
            plan.hold = HoldPoint::Extraction;
            plan.move = WindowMove::Destroy;
            plan.movePlace = Place::AtHold;
            // The destroy, the unload and the host's stall all happen at the same extraction hold.
            plan.unload = Place::AtHold;
            plan.hostStallMs = 100;
            break;
        case 8: plan.fault = LibraryFault::ListingRaise; break;
        case 9: plan.fault = LibraryFault::ExtractionAccessViolation; plan.delayMs = 1; break;
        case 10: plan.fault = LibraryFault::Damage; plan.procStallMs = 50; break;
        case 11:
            plan.jobs = 2;
            plan.hold = HoldPoint::Listing;
            plan.exit = ExitPoint::AfterJob;
            plan.createDestination = false;
            break;
        case 12: plan.fault = LibraryFault::ListingLostQuit; break;
        case 13:
            plan.jobs = 2;
            plan.hold = HoldPoint::Listing;
            plan.fault = LibraryFault::ExtractionLostQuit;
            break;
        case 14: plan.hostile = Hostile::ParentFolder; plan.hostileJob = 1; break;
        case 15:
            plan.jobs = 2;
            plan.hold = HoldPoint::Listing;
            plan.hostile = Hostile::DeviceName;
            plan.hostileJob = 2;
            plan.keepLoaded = true;
            break;
        case 16: plan.fault = LibraryFault::HelperAccessViolation; break;
        case 17: plan.fault = LibraryFault::WorkAccessViolation; break;
        case 18: plan.fault = LibraryFault::WorkAbort; break;
        case 19: plan.fault = LibraryFault::WorkExit; break;
        case 20: plan.fault = LibraryFault::ListingLeak; break;
        case 21: plan.fault = LibraryFault::ExtractionLeak; break;
        case 22: plan.fault = LibraryFault::HeapDamage; break;
        // Covers index 23 and any other index, negative ones included.
        default: plan.fault = LibraryFault::HeapFault; break;
    }
    return plan;
}

// Each knob is a pass letter ('l' or 'x'), a colon, then the kind. FaultKind and FaultPass depend
// on this layout.
const char* FaultKnob(LibraryFault fault) {
    switch (fault) {
        case LibraryFault::ListingRaise: return "l:raise";
        case LibraryFault::ListingAccessViolation: return "l:access-violation";
        case LibraryFault::ExtractionRaise: return "x:raise";
        case LibraryFault::ExtractionAccessViolation: return "x:access-violation";
        case LibraryFault::Damage: return "x:damage";
        case LibraryFault::ListingLostQuit: return "l:lost-quit";
        case LibraryFault::ExtractionLostQuit: return "x:lost-quit";
        case LibraryFault::WorkAccessViolation: return "x:work-access-violation";
        case LibraryFault::WorkAbort: return "x:work-abort";
        case LibraryFault::WorkExit: return "x:work-exit";
        case LibraryFault::HelperAccessViolation: return "x:helper-access-violation";
        case LibraryFault::ListingLeak: return "l:leak";
        case LibraryFault::ExtractionLeak: return "x:leak";
        case LibraryFault::HeapDamage: return "x:heap-damage";
        case LibraryFault::HeapFault: return "x:heap-fault";
        // None, and any value outside the enum, falls through to the empty string.
        case LibraryFault::None: break;
    }
    return "";
}

const char* FaultKind(LibraryFault fault) {
    const char* knob = FaultKnob(fault);
    // Skips the two-character pass prefix: "x:damage" gives "damage". An empty knob is returned as
    // it is.
    return knob[0] != '\0' ? knob + 2 : knob;
}

// None's empty knob yields '\0', that is, 0.
char FaultPass(LibraryFault fault) { return FaultKnob(fault)[0]; }

// Only the raise and access-violation faults of the listing and extraction calls.
bool KillsCallingThread(LibraryFault fault) {
    return fault == LibraryFault::ListingRaise || fault == LibraryFault::ListingAccessViolation ||
           fault == LibraryFault::ExtractionRaise || fault == LibraryFault::ExtractionAccessViolation;
}

// The three work faults plus the heap fault.
bool KillsWorkThread(LibraryFault fault) {
    return fault == LibraryFault::WorkAccessViolation || fault == LibraryFault::WorkAbort ||
           fault == LibraryFault::WorkExit || fault == LibraryFault::HeapFault;
}

// The name tables are indexed by enum value, so they must follow each enum's order, with "" at
// None's index 0. For example, a plan with only jobs = 2 and a listing hold set renders as "jobs=2
// hold=l:total_files:1 k=0".
std::string Describe(const SessionPlan& plan) {
    static const char* const Exits[] = {"", "before-job", "in-box", "at-hold", "at-statement", "after-job"};
    static const char* const Moves[] = {"", "to-second", "to-stalled-second", "to-none", "destroy"};
    static const char* const Places[] = {"", "@hold", "@statement"};
    static const char* const Hostiles[] = {"", "parent-folder", "device-name"};
    std::string text = "jobs=" + std::to_string(plan.jobs);
    if (plan.fault != LibraryFault::None) text += " fault=" + std::string(FaultKnob(plan.fault));
    if (plan.hostile != Hostile::None)
        text += " hostile=" + std::string(Hostiles[static_cast<int>(plan.hostile)]) + "@j" +
                std::to_string(plan.hostileJob);
    if (plan.delayMs != 0) text += " delay=" + std::to_string(plan.delayMs) + "ms";
    if (plan.pushesInBox) text += " pushes-in-box";
    // Printed only when the destination is not created beforehand.
    if (!plan.createDestination) text += " new-destination";
    if (plan.exit != ExitPoint::None) text += " exit=" + std::string(Exits[static_cast<int>(plan.exit)]);
    if (plan.hold == HoldPoint::Listing) text += " hold=l:total_files:1";
    if (plan.hold == HoldPoint::Extraction) text += " hold=x:filename:" + std::to_string(plan.holdFile);
    if (plan.move != WindowMove::None)
        text += " move=" + std::string(Moves[static_cast<int>(plan.move)]) + Places[static_cast<int>(plan.movePlace)];
    if (plan.secondStallMs != 0) text += " second-stall=" + std::to_string(plan.secondStallMs) + "ms";
    if (plan.unload != Place::None) text += " unload" + std::string(Places[static_cast<int>(plan.unload)]);
    if (plan.procStallMs != 0) text += " proc-stall=" + std::to_string(plan.procStallMs) + "ms";
    if (plan.hostStallMs != 0) text += " host-stall=" + std::to_string(plan.hostStallMs) + "ms";
    // k is always printed, even when no move or exit happens at a statement.
    text += " k=" + std::to_string(plan.statementK);
    if (plan.keepLoaded) text += " keep-loaded";
    return text;
}
