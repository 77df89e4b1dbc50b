#include "call_watch.h"

void NoteWorkEvent(CallWatch& watch, std::uint64_t now) { watch.lastWorkEventAt = now; }

bool CallIsLost(CallWatch& watch, bool workEnded, bool trouble, std::uint64_t now) {
    if (trouble) {
        // The rest of the work waits for a dead thread: ended once it has
        // been silent for the grace.
        if (!watch.troubleSeen) {
            watch.troubleSeen = true;
            watch.troubleSeenAt = now;
        }
        const std::uint64_t quietSince =
            watch.lastWorkEventAt > watch.troubleSeenAt ? watch.lastWorkEventAt : watch.troubleSeenAt;
        return now - quietSince >= LostEndGraceMs;
    }
    if (!workEnded) return false;
    if (!watch.workEndSeen) {
        watch.workEndSeen = true;
        watch.workEndSeenAt = now;
        return false;
    }
    return now - watch.workEndSeenAt >= LostEndGraceMs;
}
