// The seam on Windows, for the extraction library: finding and binding
// unarc.dll, and watching the threads its calls start.
//
// Once bound, the library's imports of CreateThread and _beginthreadex lead
// here, so every thread it starts while a call runs is known (in a fixed
// table, from any thread of the library). A call's work thread is the second
// thread the call starts on the calling thread; when it has ended and the
// call still does not return, the call's end was lost. A hardware exception
// on one of those threads, or abort, exit or _amsg_exit called on one, ends
// that thread alone instead of the host's process.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "platform/seam.h"

namespace {

// The exception that ends a library call whose end was lost ("PLG" in ASCII).
constexpr DWORD AbandonCallCode = 0xE0504C47;

constinit PlatformExtractFunction BoundExtract = nullptr;

// --- the threads of the running call --------------------------------------------

constexpr int ThreadSlots = 64;
constinit std::atomic<DWORD> CallThreads[ThreadSlots] = {};
constinit std::atomic<bool> CallOpen{false};
constinit std::atomic<bool> CallFaulted{false};

constinit std::atomic<DWORD> CallerThread{0};
constinit int ThreadsStartedByCaller = 0;  // caller's thread only
constinit HANDLE WorkThread = nullptr;     // caller's thread only

void RememberThread(DWORD id) {
    for (auto& slot : CallThreads) {
        DWORD empty = 0;
        if (slot.compare_exchange_strong(empty, id)) return;
    }
    // A full table leaves this thread unwatched: faults on it are not contained.
}

bool IsCallThread(DWORD id) {
    if (!CallOpen.load()) return false;
    for (const auto& slot : CallThreads)
        if (slot.load(std::memory_order_relaxed) == id) return true;
    return false;
}

// Ends a thread of the library's that faulted or asked to end the process.
[[noreturn]] void EndLibraryThread(DWORD code) {
    CallFaulted.store(true);
    ExitThread(code);
}

// A new thread of the library's is created suspended, so that it is known
// before it runs a single instruction, then let go as its creator asked.
void Adopt(HANDLE thread, DWORD id, bool keepSuspended) {
    RememberThread(id);
    if (GetCurrentThreadId() == CallerThread.load() && ++ThreadsStartedByCaller == 2)
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &WorkThread, SYNCHRONIZE, FALSE, 0);
    if (!keepSuspended) ResumeThread(thread);
}

HANDLE WINAPI WatchedCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD id) {
    if (!CallOpen.load()) return CreateThread(security, stack, start, parameter, flags, id);
    DWORD newId = 0;
    HANDLE thread = CreateThread(security, stack, start, parameter, flags | CREATE_SUSPENDED, &newId);
    if (thread != nullptr) {
        if (id != nullptr) *id = newId;
        Adopt(thread, newId, (flags & CREATE_SUSPENDED) != 0);
    }
    return thread;
}

using BeginThreadEx = std::uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*,
                                               unsigned, unsigned*);
constinit BeginThreadEx OriginalBeginThreadEx = nullptr;

std::uintptr_t __cdecl WatchedBeginThreadEx(void* security, unsigned stack,
                                            unsigned(__stdcall* start)(void*), void* parameter,
                                            unsigned flags, unsigned* id) {
    if (!CallOpen.load()) return OriginalBeginThreadEx(security, stack, start, parameter, flags, id);
    unsigned newId = 0;
    const std::uintptr_t thread =
        OriginalBeginThreadEx(security, stack, start, parameter, flags | CREATE_SUSPENDED, &newId);
    if (thread != 0) {
        if (id != nullptr) *id = newId;
        Adopt(reinterpret_cast<HANDLE>(thread), newId, (flags & CREATE_SUSPENDED) != 0);
    }
    return thread;
}

// The C runtime's ways of ending the process: on a thread of the running
// call they end that thread; anywhere else they are the runtime's own.
using EndProcessWithCode = void(__cdecl*)(int);
using EndProcess = void(__cdecl*)();
constinit EndProcess OriginalAbort = nullptr;
constinit EndProcessWithCode OriginalExit = nullptr;
constinit EndProcessWithCode OriginalAmsgExit = nullptr;

void __cdecl ContainedAbort() {
    if (IsCallThread(GetCurrentThreadId())) EndLibraryThread(3);
    OriginalAbort();
}
void __cdecl ContainedExit(int code) {
    if (IsCallThread(GetCurrentThreadId())) EndLibraryThread(static_cast<DWORD>(code));
    OriginalExit(code);
}
void __cdecl ContainedAmsgExit(int code) {
    if (IsCallThread(GetCurrentThreadId())) EndLibraryThread(255);
    OriginalAmsgExit(code);
}

bool IsHardwareFault(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_STACK_OVERFLOW: return true;
        default: return false;
    }
}

// Where a faulted thread of the library's goes on: it ends there, outside
// the exception's handling (a thread that ended inside a vectored handler
// would leave the handler counted as in use, and it could never be removed).
constexpr DWORD FaultExitCode = 0xE0504C46;
[[noreturn]] void EndFaultedThread() { EndLibraryThread(FaultExitCode); }

// Sees every exception of the process first. It acts only on a hardware
// fault on a thread of the running library call: the thread is sent on to
// EndFaultedThread, on what is left of its stack, instead of back into the
// library. For anything else it returns at once and the exception goes its
// usual way.
LONG CALLBACK ContainLibraryFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (!IsHardwareFault(code) || !IsCallThread(GetCurrentThreadId())) return EXCEPTION_CONTINUE_SEARCH;
    CallFaulted.store(true);
    CONTEXT& context = *exception->ContextRecord;
    context.Esp = (context.Esp - 64) & ~DWORD{15};
    *reinterpret_cast<DWORD*>(context.Esp) = 0;  // a return address it never uses
    context.Eip = reinterpret_cast<DWORD>(&EndFaultedThread);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// --- binding ------------------------------------------------------------------------

// What was redirected, to be put back when Plugin.dll unloads: unarc.dll
// stays loaded, and must not be left pointing into a library that is gone.
struct RedirectedImport {
    ULONG_PTR* slot;
    ULONG_PTR original;
};
constexpr int MostRedirects = 16;
constinit RedirectedImport Redirected[MostRedirects] = {};
constinit int RedirectCount = 0;
constinit PVOID FaultHandler = nullptr;

void WriteSlot(ULONG_PTR* slot, ULONG_PTR value) {
    DWORD protection = 0;
    if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection) == 0) return;
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

template <typename T>
T* At(HMODULE module, DWORD offset) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + offset);
}

// Points the module's import of dll!function at replacement and returns what
// it pointed at (null when there is no such import). Imports without their
// names (bound the old way) are left as they are.
void* RedirectImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    void* original = nullptr;
    const auto* dos = At<IMAGE_DOS_HEADER>(module, 0);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = At<IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* entry = At<IMAGE_IMPORT_DESCRIPTOR>(module, imports.VirtualAddress); entry->Name != 0; ++entry) {
        if (entry->OriginalFirstThunk == 0 || lstrcmpiA(At<char>(module, entry->Name), dll) != 0) continue;
        auto* names = At<IMAGE_THUNK_DATA>(module, entry->OriginalFirstThunk);
        auto* slots = At<IMAGE_THUNK_DATA>(module, entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = At<IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(names->u1.AddressOfData));
            if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            if (RedirectCount == MostRedirects) continue;  // could not be put back: left alone
            ULONG_PTR* slot = &slots->u1.Function;
            original = reinterpret_cast<void*>(*slot);
            Redirected[RedirectCount++] = {slot, *slot};
            WriteSlot(slot, reinterpret_cast<ULONG_PTR>(replacement));
        }
    }
    return original;
}

template <typename Function>
void Redirect(HMODULE module, const char* dll, const char* name, Function replacement, Function& original) {
    if (void* was = RedirectImport(module, dll, name, reinterpret_cast<void*>(replacement)))
        original = reinterpret_cast<Function>(was);
}

void WatchLibrary(HMODULE library) {
    RedirectImport(library, "KERNEL32.dll", "CreateThread", reinterpret_cast<void*>(&WatchedCreateThread));
    Redirect(library, "msvcrt.dll", "_beginthreadex", &WatchedBeginThreadEx, OriginalBeginThreadEx);
    Redirect(library, "msvcrt.dll", "abort", &ContainedAbort, OriginalAbort);
    Redirect(library, "msvcrt.dll", "exit", &ContainedExit, OriginalExit);
    Redirect(library, "msvcrt.dll", "_amsg_exit", &ContainedAmsgExit, OriginalAmsgExit);
    FaultHandler = AddVectoredExceptionHandler(1, ContainLibraryFault);
}

// unarc.dll in the folder Plugin.dll was loaded from.
HMODULE LoadBesidePlugin() {
    HMODULE plugin = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LoadBesidePlugin), &plugin);
    constexpr DWORD Capacity = 32768;
    auto* path = static_cast<wchar_t*>(std::malloc(Capacity * sizeof(wchar_t)));
    if (path == nullptr) return nullptr;
    HMODULE library = nullptr;
    const DWORD length = GetModuleFileNameW(plugin, path, Capacity);
    wchar_t* slash = length != 0 && length < Capacity ? wcsrchr(path, L'\\') : nullptr;
    constexpr wchar_t Name[] = L"unarc.dll";
    if (slash != nullptr && static_cast<DWORD>(slash - path) + 1 + sizeof Name / sizeof Name[0] <= Capacity) {
        wcscpy(slash + 1, Name);
        // Its own imports are looked for beside it too.
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
            library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    std::free(path);
    return library;
}

}  // namespace

PlatformLibraryStatus PlatformBindExtractionLibrary(PlatformExtractFunction& out) {
    if (BoundExtract == nullptr) {
        HMODULE library = LoadBesidePlugin();
        if (library == nullptr) library = LoadLibraryW(L"unarc.dll");
        if (library == nullptr) return PlatformLibraryStatus::NotFound;
        FARPROC entry = GetProcAddress(library, "FreeArcExtract");
        if (entry == nullptr) {
            FreeLibrary(library);
            return PlatformLibraryStatus::NoEntryPoint;
        }
        // Never unloaded: its calls leave threads of their own running in it.
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(entry), &pinned);
        WatchLibrary(library);
        BoundExtract = reinterpret_cast<PlatformExtractFunction>(reinterpret_cast<void*>(entry));
    }
    out = BoundExtract;
    return PlatformLibraryStatus::Ready;
}

void PlatformReleaseExtractionLibrary() {
    for (int i = RedirectCount - 1; i >= 0; --i) WriteSlot(Redirected[i].slot, Redirected[i].original);
    RedirectCount = 0;
    if (FaultHandler != nullptr) RemoveVectoredExceptionHandler(FaultHandler);
    FaultHandler = nullptr;
    BoundExtract = nullptr;
}

void PlatformBeginLibraryCall() {
    for (auto& slot : CallThreads) slot.store(0);
    CallFaulted.store(false);
    ThreadsStartedByCaller = 0;
    WorkThread = nullptr;
    CallerThread.store(GetCurrentThreadId());
    CallOpen.store(true);
}

void PlatformEndLibraryCall() {
    CallOpen.store(false);
    CallerThread.store(0);
    if (WorkThread != nullptr) CloseHandle(WorkThread);
    WorkThread = nullptr;
}

bool PlatformLibraryWorkEnded() {
    return WorkThread != nullptr && WaitForSingleObject(WorkThread, 0) == WAIT_OBJECT_0;
}

bool PlatformLibraryFaulted() { return CallFaulted.load(std::memory_order_relaxed); }

void PlatformAbandonLibraryCall() {
    // Caught by the guard around the call, which unwinds the library's frames.
    RaiseException(AbandonCallCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

std::uint64_t PlatformMilliseconds() { return GetTickCount64(); }
