// FreeArcExtract, the library's one export.
#include <windows.h>

#include "call_log.h"
#include "command.h"
#include "extraction/unarc.h"
#include "knobs.h"
#include "passes.h"

namespace {

// Like the real library, this one leaves a thread of its own running in its
// code from the first call on. Unloading the library afterwards pulls the
// code from under that thread and crashes the process, so a caller that
// unloads it is caught.
DWORD WINAPI StayInLibrary(void*) {
    for (;;) Sleep(5);
}

void StartResidentThread() {
    static LONG started = 0;
    if (InterlockedExchange(&started, 1) != 0) return;
    HANDLE thread = CreateThread(nullptr, 0, StayInLibrary, nullptr, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
}

}  // namespace

extern "C" std::int32_t FreeArcExtract(FreeArcCallback callback, const char* a1, const char* a2,
                                       const char* a3, const char* a4, const char* a5,
                                       const char* a6, const char* a7, const char* a8,
                                       const char* a9, const char* a10) {
    StartResidentThread();
    const char* const texts[FreeArcArgumentCount] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};

    Knobs knobs;
    const bool knobsValid = ReadKnobs(knobs);
    if (!knobs.logFile.empty()) AppendLogLine(knobs.logFile, FormatLogLine(texts, GetCurrentThreadId()));

    Command command;
    if (!knobsValid || !ParseCommand(texts, FreeArcArgumentCount, command)) return ResultError;
    return RunPass(command, knobs, callback);
}
