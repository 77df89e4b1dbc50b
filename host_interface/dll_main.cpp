// The library's load and unload notifications. Loading runs nothing of the
// plug-in (its state is constant-initialised). Unloading by FreeLibrary, which
// happens only once no job runs (each holds a reference), releases the texts
// it holds and undoes what it changed in unarc.dll, which stays loaded. At
// process exit the system reclaims everything.
#include <windows.h>

#include "extraction/progress_callback.h"
#include "host_interface/module_state.h"
#include "platform/seam.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        PlatformReleaseExtractionLibrary();
        ReleaseStatementBuffer();
        ReleaseHostTexts();
    }
    return TRUE;
}
