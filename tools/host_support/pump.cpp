/*
 * Both calls wait in MsgWaitForMultipleObjectsEx with no handles, so only this thread's queue
 * wakes them. PumpUntil repeats PumpMessagesOnce under a GetTickCount64 deadline.
 */
#include "host_support/pump.h"

namespace host_support {

void PumpMessagesOnce(DWORD waitMs) {
    // MWMO_INPUTAVAILABLE: a message already in the queue ends the wait too.
    MsgWaitForMultipleObjectsEx(0, nullptr, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, DWORD turnMs) {
    const ULONGLONG start = GetTickCount64();
    while (!done()) {
        // Unsigned 64-bit tick subtraction. The deadline is checked only between turns, so a wait
        // can run past timeoutMs by up to turnMs plus the handling.
        if (timeoutMs != INFINITE && GetTickCount64() - start > timeoutMs) return false;
        PumpMessagesOnce(turnMs);
    }
    return true;
}

}  // namespace host_support
