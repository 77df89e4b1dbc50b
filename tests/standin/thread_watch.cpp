/*
 * Redirects a loaded module's import-table slot for KERNEL32's CreateThread to
 * WatchingCreateThread, which creates the thread and appends its creator, id and a duplicated
 * handle to a process-wide list. WatchThreadsOf patches the slot, and WatchedThreads copies the
 * list under the same lock that WatchingCreateThread takes, so entries stay in creation order
 * while threads go on being created.
 */
#include "thread_watch.h"

#include <mutex>

namespace {

// Never destroyed: threads the library leaves behind can still create
// threads while the test program ends.
std::mutex& WatchLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<WatchedThread>& Watched() {
    static auto* threads = new std::vector<WatchedThread>;
    return *threads;
}

HANDLE WINAPI WatchingCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                                   LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                   LPDWORD threadId) {
    // A local id is always passed, so the record holds the new thread's id even when the caller
    // passes a null threadId.
    DWORD id = 0;
    HANDLE thread = CreateThread(security, stackSize, start, parameter, flags, &id);
    if (threadId != nullptr) *threadId = id;
    if (thread != nullptr) {
        HANDLE kept = nullptr;
        // The duplicate stays open after the caller closes its own handle, so a test can still
        // wait on the thread.
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        std::lock_guard lock(WatchLock());
        Watched().push_back({GetCurrentThreadId(), id, kept});
    }
    return thread;
}

template <typename T>
T* At(HMODULE module, DWORD offset) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + offset);
}

// The import address table slot of KERNEL32!CreateThread, found by name.
ULONG_PTR* CreateThreadSlot(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = At<const IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* library = At<IMAGE_IMPORT_DESCRIPTOR>(module, imports.VirtualAddress); library->Name != 0;
         ++library) {
        if (lstrcmpiA(At<const char>(module, library->Name), "KERNEL32.dll") != 0) continue;
        // OriginalFirstThunk lists the imports by name and FirstThunk holds their bound addresses
        // in the same order, so the two advance together.
        auto* names = At<IMAGE_THUNK_DATA>(module, library->OriginalFirstThunk);
        auto* slots = At<IMAGE_THUNK_DATA>(module, library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // Imports by ordinal have no name to compare and are passed over.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = At<const IMAGE_IMPORT_BY_NAME>(module, names->u1.AddressOfData);
            if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), "CreateThread") == 0)
                return &slots->u1.Function;
        }
    }
    return nullptr;
}

}  // namespace

bool WatchThreadsOf(HMODULE module) {
    ULONG_PTR* slot = module != nullptr ? CreateThreadSlot(module) : nullptr;
    if (slot == nullptr) return false;
    const auto watching = reinterpret_cast<ULONG_PTR>(&WatchingCreateThread);
    DWORD old = 0;
    // A second call on the same module finds its own function in place and changes nothing.
    if (*slot == watching) return true;
    // The slot is made writable for the one write, and its former protection is put back after.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = watching;
    VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

std::vector<WatchedThread> WatchedThreads() {
    std::lock_guard lock(WatchLock());
    // Returns a copy, so the caller reads it without the lock while threads keep being added.
    return Watched();
}
