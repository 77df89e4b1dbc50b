#include "hand_over.h"

bool OpenHandOver(HandOver& handOver) {
    InitializeCriticalSection(&handOver.lock);
    handOver.doEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    handOver.doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return handOver.doEvent != nullptr && handOver.doneEvent != nullptr;
}

std::int32_t HandOverEvent(HandOver& handOver, Event event, std::int32_t number,
                           std::int32_t number2, const char* text) {
    EnterCriticalSection(&handOver.lock);
    handOver.number = number;
    handOver.number2 = number2;
    handOver.text = text;
    handOver.kind = static_cast<int>(event);
    SetEvent(handOver.doEvent);
    WaitForSingleObject(handOver.doneEvent, INFINITE);
    const std::int32_t answer = handOver.answer;
    LeaveCriticalSection(&handOver.lock);
    return answer;
}

void PostQuit(HandOver& handOver, std::int32_t result, QuitPost how) {
    switch (how) {
    case QuitPost::Unlocked:
        handOver.result = result;
        handOver.kind = QuitKind;
        SetEvent(handOver.doEvent);
        break;
    case QuitPost::Locked:
        EnterCriticalSection(&handOver.lock);
        handOver.result = result;
        handOver.kind = LockedQuitKind;
        SetEvent(handOver.doEvent);
        WaitForSingleObject(handOver.doneEvent, INFINITE);
        LeaveCriticalSection(&handOver.lock);
        break;
    case QuitPost::Lost:
        // Under the lock no hand-over is in flight: the slot has been read
        // and "do" is not signalled. The next timer event fills the slot
        // before it signals, so this quit is never read.
        EnterCriticalSection(&handOver.lock);
        handOver.result = result;
        handOver.kind = QuitKind;
        LeaveCriticalSection(&handOver.lock);
        break;
    }
}

std::int32_t ServeUntilQuit(HandOver& handOver, FreeArcCallback callback,
                            void (*afterFirstAnswer)(void*), void* context) {
    // The first event other than a timer's: which one comes first of those
    // is the pass's own doing, not the timer's luck.
    bool struck = false;
    for (;;) {
        WaitForSingleObject(handOver.doEvent, INFINITE);
        const int kind = handOver.kind;
        if (kind == QuitKind) return handOver.result;
        if (kind == LockedQuitKind) {
            const std::int32_t result = handOver.result;
            SetEvent(handOver.doneEvent);
            return result;
        }
        const std::int32_t answer =
            callback != nullptr
                ? callback(EventNames[kind], handOver.number, handOver.number2, handOver.text)
                : 0;
        if (!struck && kind != static_cast<int>(Event::Timer)) {
            struck = true;
            afterFirstAnswer(context);
        }
        handOver.answer = answer;
        SetEvent(handOver.doneEvent);
    }
}
