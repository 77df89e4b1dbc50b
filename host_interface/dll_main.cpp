// The library's load and unload notifications. Loading runs nothing of the
// plug-in (its state is constant-initialised). A thread that ends gives back
// the text buffer it had. Unloading by FreeLibrary, which happens only once
// no job runs and no thread of the extraction library's runs this copy's
// code (each holds a reference), releases what the plug-in holds. At process
// exit the system reclaims everything.
#include <windows.h>

#include "extraction/job_outcome.h"
#include "extraction/progress_callback.h"
#include "extraction/host_state.h"
#include "platform/seam.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_DETACH) PlatformThreadEnding();
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        PlatformReleaseExtractionLibrary();
        ReleaseStatementBuffer();
        ReleaseHostTexts();
        ReleaseOutcome();
        PlatformReleaseThreadBuffers();
    }
    return TRUE;
}
