// A job's copy of the extraction library and its calls, from request to
// record: the copy opened and started, each FreeArcExtract run under the
// fence with the callback's events watched, the record of how it ended, and
// the copy's end, which gives back everything the library held.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/call_watch.h"
#include "platform/library_fence_win32.h"

constinit LibraryJob Job{};

namespace {

// Asked by Exit: every call from then on has StopGraceMs to end.
constinit volatile LONG StopAsked = 0;
// Guards Job.runningCall against Exit's look at it from the host's thread.
constinit SRWLOCK RunningCallLock = SRWLOCK_INIT;
// Whether a call of this job faulted or was cut: its end is then not run.
constinit bool JobDamaged = false;

// The running call's request and what its events showed (worker only).
struct RunningRequest {
    const PlatformLibraryRequest* request;
    CallWatch watch;
    bool lost;
    std::int32_t result;
};
constinit RunningRequest Running{};

LibraryCall* NewCall(bool lifetime, const char* destination,
                     bool (*refusedName)(const char16_t*, std::size_t), DWORD& error) {
    auto* call = static_cast<LibraryCall*>(std::calloc(1, sizeof(LibraryCall)));
    if (call == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    call->references = 1;
    call->lifetime = lifetime;
    call->over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const bool duplicated = DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                            &call->worker, 0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
    error = 0;
    if (call->over == nullptr || !duplicated || !OpenCallOutput(*call)) error = GetLastError();
    if (error == 0 && !lifetime) error = OpenCallFiles(*call, destination, refusedName);
    if (lifetime) call->mayWrite = true;  // the library's own start and end: not the archive's doing
    if (error != 0 || call->over == nullptr || !duplicated || call->output == nullptr) {
        if (error == 0) error = ERROR_NOT_ENOUGH_MEMORY;
        ReleaseCall(call);
        return nullptr;
    }
    return call;
}

void SetRunningCall(LibraryCall* call) {
    AcquireSRWLockExclusive(&RunningCallLock);
    Job.runningCall = call;
    ReleaseSRWLockExclusive(&RunningCallLock);
}

// Exit's time for a call: once it has run out, the fence ends the call.
DWORD WINAPI StopWatch(void* parameter) {
    auto* call = static_cast<LibraryCall*>(parameter);
    if (WaitForSingleObject(call->over, StopGraceMs) == WAIT_TIMEOUT) CutCall(*call);
    ReleaseCall(call);
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&StopWatch), &module);
    FreeLibraryAndExitThread(module, 0);
}

// A watch of the stop over the running call; one per call (held by it).
void WatchStop(LibraryCall& call) {
    HMODULE module = nullptr;
    if (InterlockedCompareExchange(&call.stopWatched, 1, 0) != 0 ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&StopWatch), &module))
        return;
    HoldCall(call);
    HANDLE thread = CreateThread(nullptr, 64 * 1024, StopWatch, &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
        return;
    }
    ReleaseCall(&call);
    FreeLibrary(module);
}

// Every event of the library's passes through here, on the worker's thread.
std::int32_t __stdcall FenceCallback(const char* name, std::int32_t number, std::int32_t number2,
                                     const char* text) {
    // The library calls back on the thread that called it; a call from
    // another thread is passed on, but only the worker's events are
    // watched, and only the worker's call can be ended from here.
    const ThreadMark* mark = CurrentMark();
    LibraryCall* running = Job.runningCall;
    if (mark == nullptr) return 0;  // never: the library's code runs on the fence's threads only
    if (mark->call != running) return mark->call->stopAnswer;  // a thread of a call that is over
    if (!mark->caller) return Running.request->callback(name, number, number2, text);
    LibraryCall& call = *running;
    const ULONGLONG now = GetTickCount64();
    if (name != nullptr && std::strcmp(name, "timer") == 0) {
        const bool workEnded = call.workThread != nullptr && WaitForSingleObject(call.workThread, 0) == WAIT_OBJECT_0;
        const bool trouble = call.faulted != 0 || call.threadError != 0;
        if (CallIsLost(Running.watch, workEnded, trouble, now)) {
            Running.lost = true;
            AbandonWorkersCall();
        }
    } else {
        NoteWorkEvent(Running.watch, now);
    }
    if (call.cut != 0) AbandonWorkersCall();
    // A pass one of whose threads faulted is over: whatever else comes is
    // answered with the stop.
    if (call.faulted != 0) return Running.request->stopAnswer;
    return Running.request->callback(name, number, number2, text);
}

void MakeCall(void*) {
    const char* const* text = Running.request->texts;
    Running.result = Job.extract(reinterpret_cast<PlatformLibraryCallback>(&FenceCallback), text[0], text[1], text[2],
                                 text[3], text[4], text[5], text[6], text[7], text[8], text[9]);
}

void ResetJob() {
    const OwnedSet empty{nullptr, 0, 0, SRWLOCK_INIT};
    for (OwnedSet* set : {&Job.handles, &Job.descriptors, &Job.keys, &Job.modules, &Job.streams, &Job.writing,
                          &Job.writingFiles, &Job.tlsIndexes, &Job.regions, &Job.handlers, &Job.threads,
                          &Job.lockEvents}) {
        ReleaseOwnedSet(*set);
        *set = empty;
    }
    for (FenceLock& lock : Job.runtimeLocks) InitFenceLock(lock);
    std::free(Job.path);
    Job.path = nullptr;
    Job.nextSerial = 0;
    Job.threadsEnding = 0;
    JobDamaged = false;
}

char* Copy(const char* text) {
    auto* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (copy != nullptr) std::strcpy(copy, text);
    return copy;
}

}  // namespace

// --- what the job owns ------------------------------------------------------------------

bool AddOwned(OwnedSet& set, std::uintptr_t value) {
    AcquireSRWLockExclusive(&set.lock);
    bool added = true;
    if (set.count == set.capacity) {
        const std::size_t capacity = set.capacity != 0 ? set.capacity * 2 : 16;
        auto* grown = static_cast<std::uintptr_t*>(std::realloc(set.values, capacity * sizeof(std::uintptr_t)));
        if (grown != nullptr) {
            set.values = grown;
            set.capacity = capacity;
        }
        added = grown != nullptr;
    }
    if (added) set.values[set.count++] = value;
    ReleaseSRWLockExclusive(&set.lock);
    return added;
}

bool TakeOwned(OwnedSet& set, std::uintptr_t value) {
    AcquireSRWLockExclusive(&set.lock);
    bool found = false;
    for (std::size_t i = set.count; i-- > 0;) {
        if (set.values[i] != value) continue;
        set.values[i] = set.values[--set.count];
        found = true;
        break;
    }
    ReleaseSRWLockExclusive(&set.lock);
    return found;
}

bool IsOwned(OwnedSet& set, std::uintptr_t value) {
    AcquireSRWLockShared(&set.lock);
    bool found = false;
    for (std::size_t i = set.count; i-- > 0 && !found;) found = set.values[i] == value;
    ReleaseSRWLockShared(&set.lock);
    return found;
}

bool TakeAnyOwned(OwnedSet& set, std::uintptr_t& value) {
    AcquireSRWLockExclusive(&set.lock);
    const bool any = set.count != 0;
    if (any) value = set.values[--set.count];
    ReleaseSRWLockExclusive(&set.lock);
    return any;
}

void ReleaseOwnedSet(OwnedSet& set) {
    std::free(set.values);
    set.values = nullptr;
    set.count = set.capacity = 0;
}

// --- the seam ------------------------------------------------------------------------------

PlatformLibraryStatus PlatformOpenLibrary(char** failure) {
    if (!OpenThreadFence(failure)) return PlatformLibraryStatus::NotFenced;
    ResetJob();
    Job.path = FindLibraryFile(failure);
    if (Job.path == nullptr) return PlatformLibraryStatus::NotFound;
    OpenJobHeap();
    const MapResult mapped = MapLibrary(Job.path, failure);
    if (mapped != MapResult::Mapped) {
        CloseJobHeap();
        ResetJob();
        return mapped == MapResult::NotALibrary    ? PlatformLibraryStatus::NotFound
               : mapped == MapResult::NoEntryPoint ? PlatformLibraryStatus::NoEntryPoint
                                                   : PlatformLibraryStatus::NotFenced;
    }
    DWORD error = 0;
    Job.lifetimeCall = NewCall(true, nullptr, nullptr, error);
    bool started = false;
    if (Job.lifetimeCall != nullptr) {
        SetRunningCall(Job.lifetimeCall);
        MarkWorker(*Job.lifetimeCall);
        started = RunLibraryStart() && Job.lifetimeCall->faulted == 0;
        UnmarkWorker();
        SetRunningCall(nullptr);
    }
    Job.open = true;
    if (started) return PlatformLibraryStatus::Ready;
    if (failure != nullptr) {
        std::free(*failure);
        *failure = Copy(Job.lifetimeCall == nullptr ? "the fence for unarc.dll's start could not be prepared"
                                                    : "unarc.dll's start failed");
    }
    JobDamaged = true;
    PlatformCloseLibrary();
    return PlatformLibraryStatus::NotFenced;
}

void PlatformCallLibrary(const PlatformLibraryRequest& request, PlatformLibraryRecord& record) {
    record = PlatformLibraryRecord{};
    DWORD error = 0;
    LibraryCall* call = NewCall(false, request.destination, request.refusedName, error);
    if (call == nullptr) {
        record.fenceError = error;
        return;
    }
    call->stopAnswer = request.stopAnswer;
    Running = RunningRequest{&request, CallWatch{}, false, 0};
    SetRunningCall(call);
    MarkWorker(*call);
    if (StopAsked != 0) WatchStop(*call);
    record.returned = PlatformRunGuarded(MakeCall, nullptr);
    UnmarkWorker();
    SetRunningCall(nullptr);

    record.result = record.returned ? Running.result : 0;
    record.faulted = call->faulted != 0;
    record.lostEnd = !record.returned && Running.lost;
    record.cut = !record.returned && call->cut != 0;
    record.workerSpent = call->workerOverflowed != 0;
    record.endedMidFile = call->threadEndedItself != 0 && Job.writing.count + Job.writingFiles.count != 0;
    record.threadError = static_cast<std::uint32_t>(call->threadError);
    record.memoryRefused = static_cast<std::uint32_t>(Job.heap.refusedSize);
    record.refusedWrite = RefusedWriteText(*call);
    record.tooLongWrite = TooLongText(*call, record.destinationTooLong);
    record.printed = CallOutputText(*call);
    if (record.faulted || record.cut || !record.returned) JobDamaged = true;

    // The verdict is taken: whatever of the call still waits, ends.
    EndCallThreads(*call);
    ReleaseCall(call);
}

void PlatformReleaseRecord(PlatformLibraryRecord& record) {
    std::free(record.refusedWrite);
    std::free(record.tooLongWrite);
    std::free(record.printed);
    record.refusedWrite = record.tooLongWrite = record.printed = nullptr;
}

PlatformLibraryLeftovers PlatformCloseLibrary() {
    PlatformLibraryLeftovers left{};
    if (!Job.open) return left;
    LibraryCall* lifetime = Job.lifetimeCall;
    if (lifetime != nullptr) {
        // The copy's end, as the system would run it at an unload; not after
        // a fault, which may have left its state anywhere.
        if (!JobDamaged) {
            SetRunningCall(lifetime);
            MarkWorker(*lifetime);
            RunLibraryEnd();
            UnmarkWorker();
            SetRunningCall(nullptr);
        }
        EndCallThreads(*lifetime);
    }
    left.threadsLeft = static_cast<std::uint32_t>(EndJobThreads(1000));
    if (left.threadsLeft == 0) {
        left.handlesClosed = static_cast<std::uint32_t>(Job.handles.count + Job.descriptors.count + Job.keys.count +
                                                        Job.streams.count);
        left.bytesLeft = Job.heap.committed;
        CloseJobOwned();
        FreeJobRegions();
        CloseJobHeap();
        UnmapLibrary();
        ResetJob();
    } else {
        // A thread of the copy's still stands where it cannot be ended: the
        // copy, its heap and what it holds stay where they are, for good.
        Job = LibraryJob{};
        JobDamaged = false;
    }
    if (lifetime != nullptr) ReleaseCall(lifetime);
    Job.lifetimeCall = nullptr;
    Job.open = false;
    return left;
}

void PlatformStopLibrary() {
    InterlockedExchange(&StopAsked, 1);
    AcquireSRWLockShared(&RunningCallLock);
    LibraryCall* call = Job.runningCall;
    if (call != nullptr && !call->lifetime) WatchStop(*call);
    ReleaseSRWLockShared(&RunningCallLock);
}

void PlatformReleaseExtractionLibrary() {
    CloseThreadFence();
    ReleaseSystemModules();
    ResetJob();
}
