// FreeArcExtract, the library's one export, and the library's start.
#include <windows.h>

#include "call.h"
#include "call_log.h"
#include "extraction/unarc.h"

// Only on process attach does the library call OpenStartLog; every other reason just returns TRUE.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) OpenStartLog();
    return TRUE;
}

// The ten argument pointers go into an array in their given order, and RunCall's result is
// returned unchanged.
extern "C" std::int32_t FreeArcExtract(FreeArcCallback callback, const char* a1, const char* a2,
                                       const char* a3, const char* a4, const char* a5,
                                       const char* a6, const char* a7, const char* a8,
                                       const char* a9, const char* a10) {
    const char* const texts[FreeArcArgumentCount] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    return RunCall(callback, texts);
}
