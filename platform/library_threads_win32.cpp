// The library's threads, waits, locks, exits and faults, under the fence.
//
// A thread is the fence's by how it came to be: the worker, while it is
// inside a call (its mark set and cleared around it), and every thread the
// library starts, which the fence starts itself, through its own start
// routine that marks the thread before the library's routine runs. The
// marks are found through a thread-local index of this copy of the
// plug-in's own; a thread without a mark is the host's, and nothing here
// touches it.
//
// Waits. Every wait of the library's is one alertable wait of the system's,
// with the library's own handles and timeout. When a call is over, or in
// trouble, the fence queues a call of nothing to its threads: a thread in a
// wait wakes, looks at its call, and a library thread of a finished call
// leaves through the fence's own way out (it is between steps of its own
// there, and holds none of the process's locks); a thread not in a wait
// finds the call queued at its next one. No thread polls.
//
// Locks. The library's CRITICAL_SECTIONs, and the C runtime's locks it
// takes, become the fence's locks, in the library's own memory: a thread
// waits for one as it waits for anything else, so a lock that a dead thread
// held, or a finished call's thread holds, never keeps anyone for ever.
//
// Faults. A hardware fault on a library thread, an exception nothing of the
// library's catches, or abort, exit or _amsg_exit called on one, ends that
// thread (sent back to its start routine's frame); the call is faulted, and
// the worker's waits wake. On the worker, they end the call by an exception
// its guard catches.
//
// A call that will not end. Once its verdict is due (Exit's time ran out,
// or its work was lost), the fence ends it: the worker's wait gives way, and
// a thread found running the library's own code (never a system function,
// which may hold a lock of the process's) is sent to its way out.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/library_fence_win32.h"

namespace {

// The exception that ends a library call on the worker's thread ("PLG").
constexpr DWORD AbandonCallCode = 0xE0504C47;
// Exit codes of library threads the fence ended.
constexpr DWORD FaultExitCode = 0xE0504C46;
constexpr DWORD CallOverExitCode = 0xE0504C45;

// How long the worker's wait may go on, once a thread of the call faulted
// or could not start, before the fence ends the call: time for the rest of
// the library to end the call itself.
constexpr DWORD TroubleGraceMs = 500;

constinit DWORD MarkIndex = TLS_OUT_OF_INDEXES;
constinit PVOID FaultHandler = nullptr;
constinit ThreadMark WorkerMark{};  // worker's thread only

NT_TIB* ThreadInformation() {
    NT_TIB* tib;
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

void WINAPI WakeOnly(ULONG_PTR) {}

// Every thread of the call that waits, or waits later, looks at it.
void WakeCallThreads(LibraryCall& call) {
    AcquireSRWLockShared(&Job.threads.lock);
    for (std::size_t i = 0; i < Job.threads.count; ++i) {
        auto* record = reinterpret_cast<ThreadRecord*>(Job.threads.values[i]);
        if (record->mark.call == &call && record->running != 0) QueueUserAPC(WakeOnly, record->handle, 0);
    }
    ReleaseSRWLockShared(&Job.threads.lock);
}

// --- a library thread's way out ----------------------------------------------------------

HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

ThreadRecord* RecordOf(ThreadMark& mark) {
    return reinterpret_cast<ThreadRecord*>(reinterpret_cast<char*>(&mark) - offsetof(ThreadRecord, mark));
}

// Unmarked, its call let go, and this copy's reference dropped as the thread
// ends, never under its feet. Its record stays until the job sees it gone.
[[noreturn]] void LeaveLibraryThread(ThreadMark& mark, DWORD code) {
    ThreadRecord& record = *RecordOf(mark);
    TlsSetValue(MarkIndex, nullptr);
    InterlockedExchange(&record.running, 0);
    ReleaseCall(mark.call);
    FreeLibraryAndExitThread(record.module, code);
}

// A thread of the call learned that the call is over.
[[noreturn]] void CallIsOver(ThreadMark& mark) {
    if (mark.caller) AbandonWorkersCall();
    LeaveLibraryThread(mark, CallOverExitCode);
}

// Where a library thread sent out goes on: on its own stack, back at its
// start routine's frame; everything below is abandoned.
[[noreturn]] void LandFaultedThread() {
    ThreadMark& mark = *CurrentMark();
    ThreadInformation()->ExceptionList = static_cast<EXCEPTION_REGISTRATION_RECORD*>(mark.handlersAtStart);
    LeaveLibraryThread(mark, FaultExitCode);
}

[[noreturn]] void LandEndedThread() {
    ThreadMark& mark = *CurrentMark();
    ThreadInformation()->ExceptionList = static_cast<EXCEPTION_REGISTRATION_RECORD*>(mark.handlersAtStart);
    LeaveLibraryThread(mark, CallOverExitCode);
}

// --- starting threads -------------------------------------------------------------------

// Runs the library's routine one frame below the start routine, so that the
// start routine's frame lies above everything a fault abandons.
__attribute__((noinline)) DWORD RunLibraryRoutine(ThreadRecord& record) {
    volatile char anchor = 0;
    record.mark.landingEsp = (reinterpret_cast<DWORD>(&anchor) - 32) & ~DWORD{15};
    record.mark.handlersAtStart = ThreadInformation()->ExceptionList;
    NotifyLibraryThread(DLL_THREAD_ATTACH);
    const DWORD code = record.routine(record.parameter);
    NotifyLibraryThread(DLL_THREAD_DETACH);
    return code;
}

struct RoutineRun {
    ThreadRecord* record;
    DWORD code;
};

void RunRoutine(void* context) {
    auto& run = *static_cast<RoutineRun*>(context);
    run.code = RunLibraryRoutine(*run.record);
}

// An exception that nothing of the library's catches would reach the
// system's last handler, which ends the process: the guard around the
// routine takes it, and it ends the thread as a fault does.
DWORD WINAPI LibraryThreadStart(void* parameter) {
    auto& record = *static_cast<ThreadRecord*>(parameter);
    TlsSetValue(MarkIndex, &record.mark);
    RoutineRun run{&record, 0};
    if (!PlatformRunGuarded(RunRoutine, &run)) {
        RecordFault(*record.mark.call);
        LeaveLibraryThread(record.mark, FaultExitCode);
    }
    LeaveLibraryThread(record.mark, run.code);
}

// What a thread start needs before the system is asked: a record in the
// plug-in's memory, the call held, and a reference on this copy for as long
// as the thread may run its code.
void ForgetGoneThreads();

ThreadRecord* PrepareStart(LibraryCall& call, LPTHREAD_START_ROUTINE routine, void* parameter) {
    // The job is ending: no thread starts any more.
    if (Job.threadsEnding != 0) return nullptr;
    if (Job.threads.count >= 64 && (Job.threads.count & 63) == 0) ForgetGoneThreads();
    auto* record = static_cast<ThreadRecord*>(std::calloc(1, sizeof(ThreadRecord)));
    if (record == nullptr) return nullptr;
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&LibraryThreadStart),
                           &module) == 0) {
        std::free(record);
        return nullptr;
    }
    HoldCall(call);
    record->mark = ThreadMark{&call, false, InterlockedIncrement(&Job.nextSerial), 0, nullptr};
    record->routine = routine;
    record->parameter = parameter;
    record->module = module;
    record->running = 1;
    return record;
}

// After the system answered (the thread made suspended): the thread known
// to the job before it runs, so that no end of its call can miss it; or a
// failure undone and recorded (the call cannot go on without its thread).
HANDLE FinishStart(ThreadMark& creator, ThreadRecord* record, HANDLE thread, DWORD error, DWORD flags) {
    LibraryCall& call = *creator.call;
    HANDLE own = nullptr;
    if (thread != nullptr &&
        (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
         !AddOwned(Job.handles, reinterpret_cast<std::uintptr_t>(thread)))) {
        error = GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        if (own != nullptr) CloseHandle(own);
        own = nullptr;
    }
    if (own != nullptr) {
        record->handle = own;
        if (!AddOwned(Job.threads, reinterpret_cast<std::uintptr_t>(record))) {
            // Without its record in the job the thread could not be ended: it never runs.
            TerminateThread(own, 0);  // it never ran a single instruction of its own
            CloseHandle(own);
            own = nullptr;
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (own == nullptr) {
        if (thread != nullptr) {
            TakeOwned(Job.handles, reinterpret_cast<std::uintptr_t>(thread));
            CloseHandle(thread);
            thread = nullptr;
        }
        if (record != nullptr) {
            FreeLibrary(record->module);
            ReleaseCall(record->mark.call);
            std::free(record);
        }
        if (error == 0) error = ERROR_NOT_ENOUGH_MEMORY;
        InterlockedCompareExchange(&call.threadError, static_cast<LONG>(error), 0);
        InterlockedCompareExchange(&call.troubleAt, static_cast<LONG>(GetTickCount() | 1), 0);
        if (call.worker != nullptr) QueueUserAPC(WakeOnly, call.worker, 0);
        SetLastError(error);
        return nullptr;
    }
    if (creator.caller && ++call.startedByCaller == 2) call.workThread = own;
    if ((flags & CREATE_SUSPENDED) == 0) ResumeThread(own);
    return thread;
}

HANDLE WINAPI FencedCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                 LPVOID parameter, DWORD flags, LPDWORD id) {
    ThreadMark& creator = *CurrentMark();
    ThreadRecord* record = PrepareStart(*creator.call, routine, parameter);
    HANDLE thread = nullptr;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (record != nullptr) {
        thread = CreateThread(security, stack, LibraryThreadStart, record, flags | CREATE_SUSPENDED, id);
        error = thread == nullptr ? GetLastError() : 0;
    }
    return FinishStart(creator, record, thread, error, flags);
}

using BeginThreadEx = std::uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                                               unsigned*);

std::uintptr_t __cdecl FencedBeginThreadEx(void* security, unsigned stack, unsigned(__stdcall* routine)(void*),
                                           void* parameter, unsigned flags, unsigned* id) {
    const auto begin = SYSTEM_FUNCTION(BeginThreadEx, "msvcrt.dll", "_beginthreadex");
    ThreadMark& creator = *CurrentMark();
    // The same calling convention and arguments as a kernel32 start routine.
    ThreadRecord* record = PrepareStart(*creator.call, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine), parameter);
    std::uintptr_t thread = 0;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (record != nullptr && begin != nullptr) {
        thread = begin(security, stack, reinterpret_cast<unsigned(__stdcall*)(void*)>(&LibraryThreadStart), record,
                       flags | CREATE_SUSPENDED, id);
        error = thread == 0 ? GetLastError() : 0;
    }
    return reinterpret_cast<std::uintptr_t>(FinishStart(creator, record, reinterpret_cast<HANDLE>(thread), error, flags));
}

// The library ends a thread of its own: the same way out as a return from
// its routine. On the worker it ends the call: the worker is not its to end.
[[noreturn]] void EndOnFault(DWORD code);

[[noreturn]] void __cdecl FencedEndThreadEx(unsigned code) {
    ThreadMark& mark = *CurrentMark();
    if (mark.caller) EndOnFault(code);
    InterlockedExchange(&mark.call->threadEndedItself, 1);
    LeaveLibraryThread(mark, code);
}

[[noreturn]] void WINAPI FencedExitThread(DWORD code) { FencedEndThreadEx(code); }

// --- waits ---------------------------------------------------------------------------

// What a wait learns of its call when it wakes: a library thread of a
// finished call leaves; the worker of a call the fence ended leaves it.
void LookAtCall(ThreadMark& mark) {
    LibraryCall& call = *mark.call;
    if (mark.caller) {
        if (call.cut != 0) AbandonWorkersCall();
    } else if (call.overFlag != 0) {
        CallIsOver(mark);
    }
}

// A wait of the library's (count handles; none for a sleep) on a marked
// thread: one alertable wait of the system's per wake.
DWORD FencedWait(ThreadMark& mark, DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    LibraryCall& call = *mark.call;
    const ULONGLONG start = timeoutMs != INFINITE ? GetTickCount64() : 0;
    DWORD left = timeoutMs;
    for (;;) {
        LookAtCall(mark);
        DWORD limit = left;
        bool graceLimits = false;
        const LONG troubleAt = call.troubleAt;
        if (mark.caller && troubleAt != 0) {
            // The call faulted: the rest of it has the grace to end by itself.
            const DWORD since = (GetTickCount() | 1) - static_cast<DWORD>(troubleAt);  // as troubleAt was taken
            if (since >= TroubleGraceMs) AbandonWorkersCall();
            if (TroubleGraceMs - since < limit) {
                limit = TroubleGraceMs - since;
                graceLimits = true;
            }
        }
        DWORD result;
        if (count == 0) result = SleepEx(limit, TRUE) == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : WAIT_TIMEOUT;
        else result = WaitForMultipleObjectsEx(count, handles, waitAll, limit, TRUE);
        if (result == WAIT_TIMEOUT && graceLimits) AbandonWorkersCall();
        if (result != WAIT_IO_COMPLETION) return result;
        if (timeoutMs != INFINITE) {
            const ULONGLONG waited = GetTickCount64() - start;
            if (waited >= timeoutMs) {
                LookAtCall(mark);
                return WAIT_TIMEOUT;
            }
            left = static_cast<DWORD>(timeoutMs - waited);
        }
    }
}

DWORD WINAPI FencedWaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    return FencedWait(*CurrentMark(), 1, &handle, FALSE, timeoutMs);
}

DWORD WINAPI FencedWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return FencedWait(*CurrentMark(), count, handles, waitAll, timeoutMs);
}

void WINAPI FencedSleep(DWORD ms) { FencedWait(*CurrentMark(), 0, nullptr, FALSE, ms); }

// --- locks ------------------------------------------------------------------------------

LONG SerialOf(ThreadMark* mark) { return mark != nullptr ? mark->serial : -1; }

// The wake event, made at the first wait, kept by the job.
HANDLE WakeOf(FenceLock& lock) {
    HANDLE wake = lock.wake;
    if (wake != nullptr) return wake;
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (made == nullptr) return nullptr;
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&lock.wake), made, nullptr) != nullptr) {
        CloseHandle(made);
        return lock.wake;
    }
    if (!AddOwned(Job.lockEvents, reinterpret_cast<std::uintptr_t>(made))) {
        // Kept by the lock alone: closed with it, or left to the process.
    }
    return made;
}

void WINAPI FencedInitializeCriticalSection(CRITICAL_SECTION* section) {
    InitFenceLock(*reinterpret_cast<FenceLock*>(section));
}

BOOL WINAPI FencedInitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD) {
    InitFenceLock(*reinterpret_cast<FenceLock*>(section));
    return TRUE;
}

void WINAPI FencedEnterCriticalSection(CRITICAL_SECTION* section) {
    EnterFenceLock(*reinterpret_cast<FenceLock*>(section));
}

BOOL WINAPI FencedTryEnterCriticalSection(CRITICAL_SECTION* section) {
    return TryEnterFenceLock(*reinterpret_cast<FenceLock*>(section)) ? TRUE : FALSE;
}

void WINAPI FencedLeaveCriticalSection(CRITICAL_SECTION* section) {
    LeaveFenceLock(*reinterpret_cast<FenceLock*>(section));
}

void WINAPI FencedDeleteCriticalSection(CRITICAL_SECTION* section) {
    DeleteFenceLock(*reinterpret_cast<FenceLock*>(section));
}

// The C runtime's numbered locks, as the library takes them: the job's own
// (they guard what the library's start-up code keeps of its own).
void __cdecl FencedLock(int number) { EnterFenceLock(Job.runtimeLocks[static_cast<unsigned>(number) % 64]); }
void __cdecl FencedUnlock(int number) { LeaveFenceLock(Job.runtimeLocks[static_cast<unsigned>(number) % 64]); }

// --- the C runtime's ways of ending the process ----------------------------------------

[[noreturn]] void EndOnFault(DWORD code) {
    ThreadMark& mark = *CurrentMark();
    RecordFault(*mark.call);
    if (mark.caller) AbandonWorkersCall();
    LeaveLibraryThread(mark, code);
}

[[noreturn]] void __cdecl FencedAbort() { EndOnFault(3); }
[[noreturn]] void __cdecl FencedExit(int code) { EndOnFault(static_cast<DWORD>(code)); }
[[noreturn]] void __cdecl FencedAmsgExit(int) { EndOnFault(255); }

// --- what the library does to threads ---------------------------------------------------

bool IsThreadItsOwn(HANDLE thread) {
    return thread == GetCurrentThread() || IsOwned(Job.handles, reinterpret_cast<std::uintptr_t>(thread));
}

template <typename Result>
Result RefuseHandle(Result failed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return failed;
}

DWORD WINAPI FencedSuspendThread(HANDLE thread) {
    return IsThreadItsOwn(thread) ? SuspendThread(thread) : RefuseHandle<DWORD>(static_cast<DWORD>(-1));
}

DWORD WINAPI FencedResumeThread(HANDLE thread) {
    return IsThreadItsOwn(thread) ? ResumeThread(thread) : RefuseHandle<DWORD>(static_cast<DWORD>(-1));
}

BOOL WINAPI FencedGetThreadContext(HANDLE thread, CONTEXT* context) {
    return IsThreadItsOwn(thread) ? GetThreadContext(thread, context) : RefuseHandle<BOOL>(FALSE);
}

BOOL WINAPI FencedSetThreadContext(HANDLE thread, const CONTEXT* context) {
    return IsThreadItsOwn(thread) ? SetThreadContext(thread, context) : RefuseHandle<BOOL>(FALSE);
}

BOOL WINAPI FencedSetThreadPriority(HANDLE thread, int priority) {
    return IsThreadItsOwn(thread) ? SetThreadPriority(thread, priority) : RefuseHandle<BOOL>(FALSE);
}

// The process's affinity and its console's title are the host's: the
// library is answered as if they were set.
BOOL WINAPI FencedSetProcessAffinityMask(HANDLE, DWORD_PTR) { return TRUE; }
BOOL WINAPI FencedSetConsoleTitleW(LPCWSTR) { return TRUE; }

// Thread-local indexes are few in a process: the job's are given back.
DWORD WINAPI FencedTlsAlloc() {
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES && !AddOwned(Job.tlsIndexes, index)) {
        TlsFree(index);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    return index;
}

BOOL WINAPI FencedTlsFree(DWORD index) {
    if (!TakeOwned(Job.tlsIndexes, index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TlsFree(index);
}

// The library's vectored handlers see the exceptions of its own threads
// only, called by the fence's handler; the system never knows of them.
PVOID WINAPI FencedAddVectoredExceptionHandler(ULONG, PVECTORED_EXCEPTION_HANDLER handler) {
    if (handler == nullptr || !AddOwned(Job.handlers, reinterpret_cast<std::uintptr_t>(handler))) return nullptr;
    return reinterpret_cast<PVOID>(handler);
}

ULONG WINAPI FencedRemoveVectoredExceptionHandler(PVOID handle) {
    return TakeOwned(Job.handlers, reinterpret_cast<std::uintptr_t>(handle)) ? 1 : 0;
}

// --- faults ----------------------------------------------------------------------------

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
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_GUARD_PAGE:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK: return true;
        default: return false;
    }
}

// The library's own handlers, for an exception on one of its threads.
LONG CallLibraryHandlers(EXCEPTION_POINTERS* exception) {
    constexpr std::size_t MostHandlers = 16;
    PVECTORED_EXCEPTION_HANDLER handlers[MostHandlers];
    std::size_t count = 0;
    AcquireSRWLockShared(&Job.handlers.lock);
    for (; count < Job.handlers.count && count < MostHandlers; ++count)
        handlers[count] = reinterpret_cast<PVECTORED_EXCEPTION_HANDLER>(Job.handlers.values[count]);
    ReleaseSRWLockShared(&Job.handlers.lock);
    for (std::size_t i = 0; i < count; ++i)
        if (handlers[i](exception) == EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

// Sees every exception of the process first. The host's threads' go their
// usual way, the thread's last-error value untouched; on the fence's
// threads the library's handlers come first, and a hardware fault on a
// library thread ends that thread: its stack is not written below where it
// faulted, it is sent back up to its start routine's frame, in pages it has
// used already, so a stack overflow is contained too.
LONG CALLBACK ContainLibraryFault(EXCEPTION_POINTERS* exception) {
    const DWORD lastError = GetLastError();
    ThreadMark* mark = static_cast<ThreadMark*>(TlsGetValue(MarkIndex));
    SetLastError(lastError);
    if (mark == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code != AbandonCallCode && CallLibraryHandlers(exception) == EXCEPTION_CONTINUE_EXECUTION)
        return EXCEPTION_CONTINUE_EXECUTION;
    if (!IsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    if (mark->caller) {
        // The worker's faults inside a call reach the guard around it; a
        // stack it overflowed has no guard page left for the next job.
        if (code == EXCEPTION_STACK_OVERFLOW) InterlockedExchange(&mark->call->workerOverflowed, 1);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    RecordFault(*mark->call);
    CONTEXT& context = *exception->ContextRecord;
    context.Esp = mark->landingEsp - 4;
    *reinterpret_cast<DWORD*>(context.Esp) = 0;  // a return address it never uses
    context.Eip = reinterpret_cast<DWORD>(&LandFaultedThread);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// --- a call that will not end ---------------------------------------------------------

// The worker, sent out of the library's code: it raises the exception that
// its call's guard catches.
[[noreturn]] void RaiseAbandon() {
    RaiseException(AbandonCallCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    __builtin_unreachable();  // non-continuable: the guard unwinds past this
}

// Sends a thread that runs the library's own code to its way out; false
// when it stands elsewhere (a system function, or the fence's own code),
// where it may hold a lock that is not the library's.
bool SendOut(HANDLE thread, bool worker, DWORD landingEsp) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    bool sent = false;
    if (GetThreadContext(thread, &context) && InLibraryCode(context.Eip)) {
        if (worker) {
            context.Esp -= 4;
            *reinterpret_cast<DWORD*>(context.Esp) = context.Eip;  // as if it had called
            context.Eip = reinterpret_cast<DWORD>(&RaiseAbandon);
        } else {
            context.Esp = landingEsp - 4;
            *reinterpret_cast<DWORD*>(context.Esp) = 0;
            context.Eip = reinterpret_cast<DWORD>(&LandEndedThread);
        }
        sent = SetThreadContext(thread, &context) != 0;
    }
    ResumeThread(thread);
    return sent;
}

// Whether every thread started for the job is gone, waiting up to ms for
// it. Threads are waited for in batches the system takes at once.
bool AllThreadsGone(DWORD ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        HANDLE alive[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        AcquireSRWLockShared(&Job.threads.lock);
        for (std::size_t i = 0; i < Job.threads.count && count < MAXIMUM_WAIT_OBJECTS; ++i) {
            HANDLE handle = reinterpret_cast<ThreadRecord*>(Job.threads.values[i])->handle;
            if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) alive[count++] = handle;
        }
        ReleaseSRWLockShared(&Job.threads.lock);
        if (count == 0) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= until || WaitForMultipleObjects(count, alive, TRUE, static_cast<DWORD>(until - now)) == WAIT_TIMEOUT)
            return false;
    }
}

// The records of threads that are gone, given back as the job goes on, so
// that a library starting many short threads holds no more than it runs.
void ForgetGoneThreads() {
    AcquireSRWLockExclusive(&Job.threads.lock);
    for (std::size_t i = Job.threads.count; i-- > 0;) {
        auto* record = reinterpret_cast<ThreadRecord*>(Job.threads.values[i]);
        if (WaitForSingleObject(record->handle, 0) != WAIT_OBJECT_0) continue;
        CloseHandle(record->handle);
        std::free(record);
        Job.threads.values[i] = Job.threads.values[--Job.threads.count];
    }
    ReleaseSRWLockExclusive(&Job.threads.lock);
}

}  // namespace

// --- the fenced functions' table entries ------------------------------------------------

#define FENCED_AS(name, function) extern void* const Fenced_##name = reinterpret_cast<void*>(&function);
FENCED_AS(CreateThread, FencedCreateThread)
FENCED_AS(_beginthreadex, FencedBeginThreadEx)
FENCED_AS(_endthreadex, FencedEndThreadEx)
FENCED_AS(ExitThread, FencedExitThread)
FENCED_AS(WaitForSingleObject, FencedWaitForSingleObject)
FENCED_AS(WaitForMultipleObjects, FencedWaitForMultipleObjects)
FENCED_AS(Sleep, FencedSleep)
FENCED_AS(InitializeCriticalSection, FencedInitializeCriticalSection)
FENCED_AS(InitializeCriticalSectionAndSpinCount, FencedInitializeCriticalSectionAndSpinCount)
FENCED_AS(EnterCriticalSection, FencedEnterCriticalSection)
FENCED_AS(TryEnterCriticalSection, FencedTryEnterCriticalSection)
FENCED_AS(LeaveCriticalSection, FencedLeaveCriticalSection)
FENCED_AS(DeleteCriticalSection, FencedDeleteCriticalSection)
FENCED_AS(_lock, FencedLock)
FENCED_AS(_unlock, FencedUnlock)
FENCED_AS(abort, FencedAbort)
FENCED_AS(exit, FencedExit)
FENCED_AS(_exit, FencedExit)
FENCED_AS(_amsg_exit, FencedAmsgExit)
FENCED_AS(AddVectoredExceptionHandler, FencedAddVectoredExceptionHandler)
FENCED_AS(RemoveVectoredExceptionHandler, FencedRemoveVectoredExceptionHandler)
FENCED_AS(SuspendThread, FencedSuspendThread)
FENCED_AS(ResumeThread, FencedResumeThread)
FENCED_AS(GetThreadContext, FencedGetThreadContext)
FENCED_AS(SetThreadContext, FencedSetThreadContext)
FENCED_AS(SetThreadPriority, FencedSetThreadPriority)
FENCED_AS(SetProcessAffinityMask, FencedSetProcessAffinityMask)
FENCED_AS(SetConsoleTitleW, FencedSetConsoleTitleW)
FENCED_AS(TlsAlloc, FencedTlsAlloc)
FENCED_AS(TlsFree, FencedTlsFree)
#undef FENCED_AS

ThreadMark* CurrentMark() {
    return MarkIndex != TLS_OUT_OF_INDEXES ? static_cast<ThreadMark*>(TlsGetValue(MarkIndex)) : nullptr;
}

LibraryCall* CurrentCall() {
    ThreadMark* mark = CurrentMark();
    return mark != nullptr ? mark->call : Job.runningCall;
}

bool OpenThreadFence(char** failure) {
    if (MarkIndex == TLS_OUT_OF_INDEXES) MarkIndex = TlsAlloc();
    if (MarkIndex != TLS_OUT_OF_INDEXES && FaultHandler == nullptr)
        FaultHandler = AddVectoredExceptionHandler(1, ContainLibraryFault);
    if (MarkIndex != TLS_OUT_OF_INDEXES && FaultHandler != nullptr) return true;
    char* reason = PlatformDescribeError(GetLastError());
    const char* what = MarkIndex == TLS_OUT_OF_INDEXES ? "no thread-local index for the fence: "
                                                       : "the fence's fault handler could not be set: ";
    if (failure != nullptr) {
        *failure = static_cast<char*>(std::malloc(std::strlen(what) + (reason != nullptr ? std::strlen(reason) : 0) + 1));
        if (*failure != nullptr) {
            std::strcpy(*failure, what);
            if (reason != nullptr) std::strcat(*failure, reason);
        }
    }
    std::free(reason);
    return false;
}

void CloseThreadFence() {
    // Every thread this copy marked holds a reference on it, so none is
    // left to run its code.
    if (FaultHandler != nullptr) RemoveVectoredExceptionHandler(FaultHandler);
    FaultHandler = nullptr;
    if (MarkIndex != TLS_OUT_OF_INDEXES) TlsFree(MarkIndex);
    MarkIndex = TLS_OUT_OF_INDEXES;
}

void MarkWorker(LibraryCall& call) {
    WorkerMark = ThreadMark{&call, true, InterlockedIncrement(&Job.nextSerial), 0, nullptr};
    TlsSetValue(MarkIndex, &WorkerMark);
}

void UnmarkWorker() { TlsSetValue(MarkIndex, nullptr); }

void HoldCall(LibraryCall& call) { InterlockedIncrement(&call.references); }

void ReleaseCall(LibraryCall* call) {
    if (InterlockedDecrement(&call->references) != 0) return;
    CloseCallFiles(*call);
    CloseCallOutput(*call);
    if (call->over != nullptr) CloseHandle(call->over);
    if (call->worker != nullptr) CloseHandle(call->worker);
    std::free(call);
}

void RecordFault(LibraryCall& call) {
    InterlockedCompareExchange(&call.faulted, 1, 0);
    InterlockedCompareExchange(&call.troubleAt, static_cast<LONG>(GetTickCount() | 1), 0);
    if (call.worker != nullptr) QueueUserAPC(WakeOnly, call.worker, 0);
}

void EndCallThreads(LibraryCall& call) {
    InterlockedExchange(&call.overFlag, 1);
    SetEvent(call.over);
    WakeCallThreads(call);
}

void CutCall(LibraryCall& call) {
    InterlockedExchange(&call.cut, 1);
    QueueUserAPC(WakeOnly, call.worker, 0);
    // A worker that runs the library's code and waits for nothing is sent
    // out of it; tried again while the call goes on.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (WaitForSingleObject(call.over, 10) == WAIT_OBJECT_0) return;
        SendOut(call.worker, true, 0);
    }
}

std::size_t EndJobThreads(DWORD withinMs) {
    InterlockedExchange(&Job.threadsEnding, 1);
    const ULONGLONG until = GetTickCount64() + withinMs;
    auto left = [&] { return GetTickCount64() < until ? static_cast<DWORD>(until - GetTickCount64()) : 0; };
    // Every thread's call is over by now, and each was told: half the time
    // for them to leave by themselves; then the ones that run the library's
    // own code are sent out of it, tried again a few times.
    bool gone = AllThreadsGone(withinMs / 2);
    for (int attempt = 0; !gone && left() != 0; ++attempt) {
        AcquireSRWLockShared(&Job.threads.lock);
        for (std::size_t i = 0; i < Job.threads.count; ++i) {
            auto* record = reinterpret_cast<ThreadRecord*>(Job.threads.values[i]);
            if (record->running == 0 || record->mark.landingEsp == 0) continue;
            QueueUserAPC(WakeOnly, record->handle, 0);
            SendOut(record->handle, false, record->mark.landingEsp);
        }
        ReleaseSRWLockShared(&Job.threads.lock);
        gone = AllThreadsGone(left() < 25 ? left() : 25);
    }
    if (!gone) {
        std::size_t alive = 0;
        for (std::size_t i = 0; i < Job.threads.count; ++i)
            if (WaitForSingleObject(reinterpret_cast<ThreadRecord*>(Job.threads.values[i])->handle, 0) != WAIT_OBJECT_0)
                ++alive;
        return alive;
    }
    std::uintptr_t value = 0;
    while (TakeAnyOwned(Job.threads, value)) {
        auto* record = reinterpret_cast<ThreadRecord*>(value);
        CloseHandle(record->handle);
        std::free(record);
    }
    return 0;
}

[[noreturn]] void AbandonWorkersCall() { RaiseAbandon(); }

// --- the fence's locks ----------------------------------------------------------------

void InitFenceLock(FenceLock& lock) {
    lock.state = 0;
    lock.owner = 0;
    lock.recursion = 0;
    lock.wake = nullptr;
}

void EnterFenceLock(FenceLock& lock) {
    ThreadMark* mark = CurrentMark();
    const LONG me = SerialOf(mark);
    if (lock.owner == me && lock.state != 0) {
        ++lock.recursion;
        return;
    }
    if (InterlockedCompareExchange(&lock.state, 1, 0) != 0) {
        // The wake event is there before the lock says it is waited for, so
        // that its holder's leave always finds it. Should none be made, the
        // waiter looks again every millisecond.
        for (HANDLE wake = WakeOf(lock); InterlockedExchange(&lock.state, 2) != 0; wake = WakeOf(lock)) {
            if (mark != nullptr) FencedWait(*mark, wake != nullptr ? 1 : 0, &wake, FALSE, wake != nullptr ? INFINITE : 1);
            else if (wake != nullptr) WaitForSingleObject(wake, INFINITE);
            else Sleep(1);
        }
    }
    lock.owner = me;
    lock.recursion = 1;
}

bool TryEnterFenceLock(FenceLock& lock) {
    const LONG me = SerialOf(CurrentMark());
    if (lock.owner == me && lock.state != 0) {
        ++lock.recursion;
        return true;
    }
    if (InterlockedCompareExchange(&lock.state, 1, 0) != 0) return false;
    lock.owner = me;
    lock.recursion = 1;
    return true;
}

void LeaveFenceLock(FenceLock& lock) {
    if (lock.recursion > 1) {
        --lock.recursion;
        return;
    }
    lock.recursion = 0;
    lock.owner = 0;
    if (InterlockedExchange(&lock.state, 0) == 2 && lock.wake != nullptr) SetEvent(lock.wake);
}

void DeleteFenceLock(FenceLock& lock) {
    HANDLE wake = lock.wake;
    lock.wake = nullptr;
    if (wake != nullptr && TakeOwned(Job.lockEvents, reinterpret_cast<std::uintptr_t>(wake))) CloseHandle(wake);
}
