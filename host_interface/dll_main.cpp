// The library's load and unload notifications. Loading runs nothing of the
// plug-in (its state is constant-initialised); unloading by FreeLibrary
// releases the texts it holds. At process exit the system reclaims them.
#include <windows.h>

#include "extraction/progress_callback.h"
#include "host_interface/module_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        ReleaseStatementBuffer();
        ReleaseHostTexts();
    }
    return TRUE;
}
