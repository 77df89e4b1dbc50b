// The seam on Windows, for the extraction library: finding and binding
// unarc.dll, and the fence around its calls.
//
// How a library thread is known. The library's imports of CreateThread,
// _beginthreadex, WaitForSingleObject, WaitForMultipleObjects, Sleep,
// EnterCriticalSection, abort, exit and _amsg_exit lead to small stubs in a
// page of their own.
// A stub reads the calling thread's mark (a thread-local value); on a
// thread nobody marked it goes straight on to the system's function, and on
// a marked thread to this plug-in's replacement. A thread is marked by how
// it started: the replacements of CreateThread and _beginthreadex start
// LibraryThreadStart, this plug-in's own start routine, which marks the
// thread as one of the call's before it runs the library's routine. The
// worker's thread is marked while it is inside a call. Nothing is keyed on
// a thread's ID, and there is no limit on how many threads a call starts.
//
// The stubs belong to no copy of the plug-in: they dispatch through the
// mark, whose first word is the owning copy's table of replacements, so any
// number of copies share them, each seeing only its own threads. A thread
// that is marked holds a reference on the copy that marked it, so that
// copy's code is there for as long as the stub may lead into it. The page
// and its thread-local index live as long as unarc.dll, which stays loaded
// for good; the slots are never put back, as nothing in them belongs to a
// copy that may unload.
//
// What the fence does with a call's threads:
// - A hardware fault on one of its library threads ends that thread from
//   its start routine's frame; abort, exit or _amsg_exit called on one ends
//   it the same way. Called on the worker's thread inside the call, they
//   end the call by an exception its guard catches. Either way the call is
//   faulted, and its "trouble" event is set at once; so it is when a thread
//   of the call cannot be started.
// - Once "trouble" is set, the call has a short grace to end by itself: its
//   other threads go on, are answered with the stop code, and let go of
//   what they hold. While its timer events come, the callback's watch
//   (extraction/library_call.cpp) ends the call once the work has been
//   silent for the grace; should nothing come at all, the worker's wait
//   inside the library, which also watches "trouble", ends it after the
//   same grace. Either way by an exception the call's guard catches.
// - The library threads' waits also watch the call's "ended" event, set
//   once the call's verdict is taken. A library thread then leaves through
//   ExitThread from the replacement of the wait: it is our code on a thread
//   we started, and a thread inside a wait is between steps of its own (it
//   holds no lock of the process's, such as the heap's; at most one of the
//   finished call's own, which is why a library thread never waits for a
//   lock without a look at its call either). So the timer thread the
//   library leaves parked, and threads waiting for ever on a dead one, end
//   once the call's verdict is taken, and give their stacks back.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "platform/library_fence_win32.h"
#include "platform/seam.h"

namespace {

// The exception that ends a library call on the worker's thread ("PLG").
constexpr DWORD AbandonCallCode = 0xE0504C47;
// Exit codes of library threads the fence ended.
constexpr DWORD FaultExitCode = 0xE0504C46;
constexpr DWORD CallOverExitCode = 0xE0504C45;

// The shared page: what the stubs read, then the stubs. Written once by the
// copy that makes it, then read and executed only.
constexpr std::size_t StubSize = 32;
constexpr char FenceMagic[16] = "PluginFence/1.1";
struct FencePage {
    char magic[16];
    DWORD markIndex;        // the thread-local index of the marks
    void* tlsGetValue;      // TlsGetValue
    void* real[FencedImportCount];  // where each slot led before the fence
    unsigned char stubs[FencedImportCount][StubSize];
};
static_assert(sizeof(FencePage) <= 4096);

// A stub, for import i:
//   push dword [markIndex]     FF 35 <addr>
//   call [tlsGetValue]         FF 15 <addr>
//   test eax, eax              85 C0
//   jz real                    74 08
//   mov eax, [eax]             8B 00        the mark's table of replacements
//   jmp [eax + 4*i]            FF A0 <4*i>  (a 32-bit displacement: i may pass 31)
// real:
//   jmp [real_i]               FF 25 <addr>
// It leaves the arguments as they are: the replacement or the system's
// function gets the library's own call. (TlsGetValue clears the thread's
// last-error value, which none of these functions promise to keep.)
void WriteStub(FencePage& page, int i) {
    unsigned char* at = page.stubs[i];
    auto put32 = [&at](const void* address) {
        const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
        std::memcpy(at, &value, 4);
        at += 4;
    };
    std::memset(page.stubs[i], 0xCC, StubSize);
    *at++ = 0xFF; *at++ = 0x35; put32(&page.markIndex);
    *at++ = 0xFF; *at++ = 0x15; put32(&page.tlsGetValue);
    *at++ = 0x85; *at++ = 0xC0;
    *at++ = 0x74; *at++ = 0x08;
    *at++ = 0x8B; *at++ = 0x00;
    *at++ = 0xFF; *at++ = 0xA0;
    const auto offset = static_cast<std::uint32_t>(4 * i);
    std::memcpy(at, &offset, 4);
    at += 4;
    *at++ = 0xFF; *at++ = 0x25; put32(&page.real[i]);
}

// --- a call and its threads ----------------------------------------------------

void HoldCall(LibraryCall& call) { InterlockedIncrement(&call.references); }

void ReleaseCall(LibraryCall* call) {
    if (InterlockedDecrement(&call->references) != 0) return;
    CloseCallFiles(*call);
    CloseHandle(call->ended);
    CloseHandle(call->trouble);
    if (call->workThread != nullptr) CloseHandle(call->workThread);
    std::free(call);
}

void RecordFault(LibraryCall& call) {
    InterlockedExchange(&call.faulted, 1);
    SetEvent(call.trouble);
}

constinit FencePage* Page = nullptr;
constinit void* Replacements[FencedImportCount] = {};
constinit LibraryCall* RunningCall = nullptr;  // worker's thread only
constinit ThreadMark CallerMark{};             // worker's thread only
constinit PVOID FaultHandler = nullptr;
constinit PlatformExtractFunction BoundExtract = nullptr;

template <typename Function>
Function Real(FencedImport import) {
    return reinterpret_cast<Function>(Page->real[import]);
}

NT_TIB* ThreadInformation() {
    NT_TIB* tib;
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

// A library thread's way out: unmarked, its call let go, and this copy's
// reference dropped as the thread ends, never under its feet.
[[noreturn]] void LeaveLibraryThread(ThreadMark& mark, DWORD code) {
    TlsSetValue(Page->markIndex, nullptr);
    const HMODULE module = mark.module;
    ReleaseCall(mark.call);
    FreeLibraryAndExitThread(module, code);
}

// A thread of the call learned that the call is over.
[[noreturn]] void CallIsOver(ThreadMark& mark) {
    if (mark.caller) RaiseException(AbandonCallCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    LeaveLibraryThread(mark, CallOverExitCode);
}

// --- starting threads ---------------------------------------------------------------

struct ThreadStart {
    LibraryCall* call;
    LPTHREAD_START_ROUTINE routine;
    void* parameter;
    HMODULE module;
};

// Runs the library's routine one frame below the start routine, so that the
// start routine's frame (and the mark in it) lies above everything a fault
// abandons.
__attribute__((noinline)) DWORD RunLibraryRoutine(ThreadMark& mark, LPTHREAD_START_ROUTINE routine,
                                                  void* parameter) {
    volatile char anchor = 0;
    mark.landingEsp = (reinterpret_cast<DWORD>(&anchor) - 32) & ~DWORD{15};
    mark.handlersAtStart = ThreadInformation()->ExceptionList;
    return routine(parameter);
}

DWORD WINAPI LibraryThreadStart(void* parameter) {
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    std::free(parameter);
    ThreadMark mark{Replacements, start.call, false, start.module, 0, nullptr};
    TlsSetValue(Page->markIndex, &mark);
    const DWORD code = RunLibraryRoutine(mark, start.routine, start.parameter);
    LeaveLibraryThread(mark, code);
}

// What a thread start needs before the system is asked: the call held, and
// a reference on this copy for as long as the thread may run its code.
ThreadStart* PrepareStart(LibraryCall& call, LPTHREAD_START_ROUTINE routine, void* parameter) {
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return nullptr;
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&LibraryThreadStart), &module) == 0) {
        std::free(start);
        return nullptr;
    }
    HoldCall(call);
    *start = {&call, routine, parameter, module};
    return start;
}

// After the system answered: the work thread remembered, or a failure
// undone and recorded (the call cannot go on without its thread: it ends).
void FinishStart(ThreadMark& creator, ThreadStart* start, HANDLE thread, DWORD error) {
    LibraryCall& call = *creator.call;
    if (thread == nullptr) {
        if (start != nullptr) {
            FreeLibrary(start->module);
            ReleaseCall(start->call);
            std::free(start);
        }
        if (error == 0) error = ERROR_NOT_ENOUGH_MEMORY;
        InterlockedCompareExchange(&call.threadError, static_cast<LONG>(error), 0);
        SetEvent(call.trouble);
        SetLastError(error);
        return;
    }
    if (creator.caller && ++call.startedByCaller == 2)
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &call.workThread, SYNCHRONIZE,
                        FALSE, 0);
}

HANDLE WINAPI FencedCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE routine,
                                 LPVOID parameter, DWORD flags, LPDWORD id) {
    ThreadMark& creator = *CurrentMark();
    ThreadStart* start = PrepareStart(*creator.call, routine, parameter);
    HANDLE thread = nullptr;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (start != nullptr) {
        thread = Real<decltype(&CreateThread)>(ImportCreateThread)(security, stack, LibraryThreadStart, start,
                                                                    flags, id);
        error = thread == nullptr ? GetLastError() : 0;
    }
    FinishStart(creator, start, thread, error);
    return thread;
}

using BeginThreadEx = std::uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                                               unsigned*);

std::uintptr_t __cdecl FencedBeginThreadEx(void* security, unsigned stack, unsigned(__stdcall* routine)(void*),
                                           void* parameter, unsigned flags, unsigned* id) {
    ThreadMark& creator = *CurrentMark();
    // The same calling convention and arguments as a kernel32 start routine.
    ThreadStart* start =
        PrepareStart(*creator.call, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine), parameter);
    std::uintptr_t thread = 0;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    if (start != nullptr) {
        thread = Real<BeginThreadEx>(ImportBeginThreadEx)(
            security, stack, reinterpret_cast<unsigned(__stdcall*)(void*)>(&LibraryThreadStart), start, flags, id);
        error = thread == 0 ? GetLastError() : 0;
    }
    FinishStart(creator, start, reinterpret_cast<HANDLE>(thread), error);
    return thread;
}

// --- waits ---------------------------------------------------------------------------

using WaitOne = DWORD(WINAPI*)(HANDLE, DWORD);
using WaitMany = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);

// How long the worker's wait, once it has seen trouble, may go on with
// nothing at all coming before it ends the call.
constexpr ULONGLONG TroubleGraceMs = 500;
// The slice of a wait that cannot take one more handle.
constexpr DWORD SliceMs = 50;

// What a wait of a marked thread saw of its call: a library thread learns
// that the call is over and ends; the worker's thread learns of trouble.
void Noticed(ThreadMark& mark) {
    if (!mark.caller) CallIsOver(mark);
    if (mark.call->troubleSeenAt == 0) mark.call->troubleSeenAt = GetTickCount64() | 1;  // never 0
}

// A wait of the library's (count handles, none for a sleep) on a marked
// thread: as the system's, but also watching the call, as said at the top.
DWORD FencedWait(ThreadMark& mark, DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    LibraryCall& call = *mark.call;
    const auto waitMany = Real<WaitMany>(ImportWaitForMultipleObjects);
    const HANDLE watched = mark.caller ? call.trouble : call.ended;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        DWORD round = INFINITE;
        if (timeoutMs != INFINITE) round = now - start >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - (now - start));
        bool watching = true;
        if (mark.caller && call.troubleSeenAt != 0) {
            // Nothing at all has come since: not even the timer's events.
            const ULONGLONG quietSince = call.troubleSeenAt > start ? call.troubleSeenAt : start;
            const ULONGLONG quiet = now > quietSince ? now - quietSince : 0;
            if (quiet >= TroubleGraceMs) RaiseException(AbandonCallCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
            if (TroubleGraceMs - quiet < round) round = static_cast<DWORD>(TroubleGraceMs - quiet);
            watching = false;  // seen already: now only the grace counts
        }
        DWORD result;
        if (watching && !waitAll && count < MAXIMUM_WAIT_OBJECTS) {
            HANDLE withCall[MAXIMUM_WAIT_OBJECTS];
            if (count != 0) std::memcpy(withCall, handles, count * sizeof(HANDLE));
            withCall[count] = watched;
            result = waitMany(count + 1, withCall, FALSE, round);
            if (result == WAIT_OBJECT_0 + count) {
                Noticed(mark);
                continue;
            }
            // A handle the longer wait refuses gets the wait it asked for.
            if (result == WAIT_FAILED) return waitMany(count, handles, waitAll, timeoutMs);
        } else if (count == 0) {
            Real<decltype(&Sleep)>(ImportSleep)(round);
            result = WAIT_TIMEOUT;
        } else {
            if (watching && round > SliceMs) round = SliceMs;
            result = waitMany(count, handles, waitAll, round);
            if (result == WAIT_TIMEOUT && watching &&
                Real<WaitOne>(ImportWaitForSingleObject)(watched, 0) == WAIT_OBJECT_0) {
                Noticed(mark);
                continue;
            }
        }
        if (result != WAIT_TIMEOUT) return result;
        if (timeoutMs != INFINITE && GetTickCount64() - start >= timeoutMs) return WAIT_TIMEOUT;
    }
}

DWORD WINAPI FencedWaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    return FencedWait(*CurrentMark(), 1, &handle, FALSE, timeoutMs);
}

DWORD WINAPI FencedWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    return FencedWait(*CurrentMark(), count, handles, waitAll, timeoutMs);
}

void WINAPI FencedSleep(DWORD ms) {
    if (ms == 0) return Real<decltype(&Sleep)>(ImportSleep)(0);
    FencedWait(*CurrentMark(), 0, nullptr, FALSE, ms);
}

// A lock of the library's: a thread that ended when its call was over may
// have held it (the timer thread holds the hand-over's lock while it waits
// for an answer), so a library thread never waits for it without a look at
// its call. Taken at once when it is free, as it nearly always is; else
// tried again after a short spin, then every millisecond.
void WINAPI FencedEnterCriticalSection(CRITICAL_SECTION* section) {
    if (TryEnterCriticalSection(section)) return;
    ThreadMark& mark = *CurrentMark();
    for (int spin = 0; spin < 64; ++spin) {
        SwitchToThread();
        if (TryEnterCriticalSection(section)) return;
    }
    for (;;) {
        FencedWait(mark, 0, nullptr, FALSE, 1);
        if (TryEnterCriticalSection(section)) return;
    }
}

// --- the C runtime's ways of ending the process --------------------------------

[[noreturn]] void EndOnFault(DWORD code) {
    ThreadMark& mark = *CurrentMark();
    RecordFault(*mark.call);
    if (mark.caller) RaiseException(AbandonCallCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    LeaveLibraryThread(mark, code);
}

void __cdecl FencedAbort() { EndOnFault(3); }
void __cdecl FencedExit(int code) { EndOnFault(static_cast<DWORD>(code)); }
void __cdecl FencedAmsgExit(int) { EndOnFault(255); }

// --- hardware faults ------------------------------------------------------------------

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

// Where a faulted library thread goes on, on its own stack back at its
// start routine's frame: everything below it is abandoned.
[[noreturn]] void LandFaultedThread() {
    ThreadMark& mark = *CurrentMark();
    ThreadInformation()->ExceptionList = static_cast<EXCEPTION_REGISTRATION_RECORD*>(mark.handlersAtStart);
    LeaveLibraryThread(mark, FaultExitCode);
}

// Sees every exception of the process first, and acts only on a hardware
// fault on a library thread this copy marked; anything else goes its usual
// way, the thread's last-error value untouched. The thread's stack is not
// written below where it faulted: it is sent back up to its start routine's
// frame, in pages it has used already, so a stack overflow is contained too.
LONG CALLBACK ContainLibraryFault(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (!IsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD lastError = GetLastError();
    ThreadMark* mark = CurrentMark();
    SetLastError(lastError);
    // The worker's own faults inside a call reach the guard around it.
    if (mark == nullptr || mark->replacements != Replacements || mark->caller) return EXCEPTION_CONTINUE_SEARCH;
    RecordFault(*mark->call);
    CONTEXT& context = *exception->ContextRecord;
    context.Esp = mark->landingEsp - 4;
    *reinterpret_cast<DWORD*>(context.Esp) = 0;  // a return address it never uses
    context.Eip = reinterpret_cast<DWORD>(&LandFaultedThread);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// --- the page and the slots ------------------------------------------------------------

template <typename T>
T* At(HMODULE module, DWORD offset) {
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + offset);
}

// The module's import slot of dll!function, or null. Imports without their
// names (bound the old way) are not looked at.
ULONG_PTR* ImportSlot(HMODULE module, const char* dll, const char* function) {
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
            if (lstrcmpA(reinterpret_cast<const char*>(byName->Name), function) == 0) return &slots->u1.Function;
        }
    }
    return nullptr;
}

// The fence page a slot already leads into, or null.
FencePage* PageBehind(ULONG_PTR target) {
    MEMORY_BASIC_INFORMATION region{};
    const auto base = reinterpret_cast<void*>(target & ~ULONG_PTR{0xFFF});
    if (VirtualQuery(base, &region, sizeof region) == 0 || region.State != MEM_COMMIT ||
        region.Type != MEM_PRIVATE || region.Protect != PAGE_EXECUTE_READ)
        return nullptr;
    auto* page = static_cast<FencePage*>(base);
    return std::memcmp(page->magic, FenceMagic, sizeof FenceMagic) == 0 ? page : nullptr;
}

// Changes a slot from one value to another only where it holds the first.
bool SwapSlot(ULONG_PTR* slot, ULONG_PTR from, ULONG_PTR to) {
    DWORD protection = 0;
    if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection) == 0) return false;
    const bool swapped = InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(slot), static_cast<LONG>(to),
                                                    static_cast<LONG>(from)) == static_cast<LONG>(from);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
    return swapped;
}

// A new page whose stubs lead, for unmarked threads, where the slots lead now.
FencePage* MakePage(ULONG_PTR* const slots[FencedImportCount]) {
    auto* page = static_cast<FencePage*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (page == nullptr) return nullptr;
    page->markIndex = TlsAlloc();
    if (page->markIndex == TLS_OUT_OF_INDEXES) {
        VirtualFree(page, 0, MEM_RELEASE);
        return nullptr;
    }
    page->tlsGetValue = reinterpret_cast<void*>(&TlsGetValue);
    for (int i = 0; i < FencedImportCount; ++i) {
        page->real[i] = slots[i] != nullptr ? reinterpret_cast<void*>(*slots[i]) : nullptr;
        WriteStub(*page, i);
    }
    std::memcpy(page->magic, FenceMagic, sizeof FenceMagic);
    DWORD old = 0;
    VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old);
    FlushInstructionCache(GetCurrentProcess(), page, 4096);
    return page;
}

void DiscardPage(FencePage* page) {
    TlsFree(page->markIndex);
    VirtualFree(page, 0, MEM_RELEASE);
}

// Leads the library's imports through the fence: through the page another
// copy of the plug-in made for this library, or a new one. False when the
// library cannot be fenced (it imports none of the functions by name, or
// the system refuses the page).
bool FenceLibrary(HMODULE library) {
    ULONG_PTR* slots[FencedImportCount] = {};
    for (int i = 0; i < FencedImportCount; ++i)
        slots[i] = ImportSlot(library, FencedImports[i].dll, FencedImports[i].function);
    if (slots[ImportCreateThread] == nullptr && slots[ImportBeginThreadEx] == nullptr) return false;

    FencePage* page = nullptr;
    for (ULONG_PTR* slot : slots)
        if (slot != nullptr && (page = PageBehind(*slot)) != nullptr) break;
    if (page == nullptr) {
        FencePage* made = MakePage(slots);
        if (made == nullptr) return false;
        // The first slot decides which page wins should two copies fence at once.
        int first = 0;
        while (slots[first] == nullptr) ++first;
        const auto stub = reinterpret_cast<ULONG_PTR>(made->stubs[first]);
        if (SwapSlot(slots[first], reinterpret_cast<ULONG_PTR>(made->real[first]), stub)) {
            page = made;
        } else {
            page = PageBehind(*slots[first]);
            DiscardPage(made);
            if (page == nullptr) return false;
        }
    }
    for (int i = 0; i < FencedImportCount; ++i)
        if (slots[i] != nullptr)
            SwapSlot(slots[i], reinterpret_cast<ULONG_PTR>(page->real[i]),
                     reinterpret_cast<ULONG_PTR>(page->stubs[i]));
    Page = page;
    return true;
}

void FillReplacements() {
    Replacements[ImportCreateThread] = reinterpret_cast<void*>(&FencedCreateThread);
    Replacements[ImportBeginThreadEx] = reinterpret_cast<void*>(&FencedBeginThreadEx);
    Replacements[ImportWaitForSingleObject] = reinterpret_cast<void*>(&FencedWaitForSingleObject);
    Replacements[ImportWaitForMultipleObjects] = reinterpret_cast<void*>(&FencedWaitForMultipleObjects);
    Replacements[ImportSleep] = reinterpret_cast<void*>(&FencedSleep);
    Replacements[ImportEnterCriticalSection] = reinterpret_cast<void*>(&FencedEnterCriticalSection);
    Replacements[ImportAbort] = reinterpret_cast<void*>(&FencedAbort);
    Replacements[ImportExit] = reinterpret_cast<void*>(&FencedExit);
    Replacements[ImportAmsgExit] = reinterpret_cast<void*>(&FencedAmsgExit);
    FillFileReplacements(Replacements);
}

// --- finding unarc.dll ------------------------------------------------------------------

constexpr wchar_t LibraryName[] = L"unarc.dll";

// "<what>: <system text> (error N)" appended to a growing ANSI text.
void AppendText(char*& text, const char* more) {
    const std::size_t had = text != nullptr ? std::strlen(text) : 0;
    auto* grown = static_cast<char*>(std::realloc(text, had + std::strlen(more) + 1));
    if (grown == nullptr) return;
    std::strcpy(grown + had, more);
    text = grown;
}

void AppendWide(char*& text, const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    auto* ansi = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (ansi == nullptr) return;
    WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, bytes, nullptr, nullptr);
    AppendText(text, ansi);
    std::free(ansi);
}

HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// unarc.dll in the folder Plugin.dll was loaded from, else through the
// system's safe search (the application's folder, System32 and folders
// added for the process; never the current folder or PATH). What was tried
// and why it failed is appended to failure.
HMODULE LoadLibraryFile(char*& failure) {
    constexpr DWORD Capacity = 32768;
    auto* path = static_cast<wchar_t*>(std::malloc(Capacity * sizeof(wchar_t)));
    HMODULE library = nullptr;
    if (path != nullptr) {
        const DWORD length = GetModuleFileNameW(ThisModule(), path, Capacity);
        wchar_t* slash = length != 0 && length < Capacity ? wcsrchr(path, L'\\') : nullptr;
        if (slash != nullptr && static_cast<DWORD>(slash - path) + 1 + std::size(LibraryName) <= Capacity) {
            wcscpy(slash + 1, LibraryName);
            // Its own imports are looked for beside it too.
            library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (library == nullptr) {
                const DWORD error = GetLastError();
                AppendWide(failure, path);
                AppendText(failure, ": ");
                char* reason = PlatformDescribeError(error);
                AppendText(failure, reason != nullptr ? reason : "?");
                std::free(reason);
            }
        }
        std::free(path);
    }
    if (library != nullptr) return library;
    library = LoadLibraryExW(LibraryName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr) {
        const DWORD error = GetLastError();
        AppendText(failure, failure != nullptr ? "; the system's safe search: " : "the system's safe search: ");
        char* reason = PlatformDescribeError(error);
        AppendText(failure, reason != nullptr ? reason : "?");
        std::free(reason);
    }
    return library;
}

}  // namespace

ThreadMark* CurrentMark() { return static_cast<ThreadMark*>(TlsGetValue(Page->markIndex)); }
void* RealImport(FencedImport import) { return Page->real[import]; }

char* PlatformDescribeError(std::uint32_t error) {
    char* system = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, reinterpret_cast<LPSTR>(&system), 0, nullptr);
    std::size_t kept = length;
    while (kept != 0 && (system[kept - 1] == '\r' || system[kept - 1] == '\n' || system[kept - 1] == ' ' ||
                         system[kept - 1] == '.'))
        --kept;
    char number[32];
    wsprintfA(number, "error %lu", static_cast<unsigned long>(error));
    auto* text = static_cast<char*>(std::malloc(kept + std::strlen(number) + 4));
    if (text != nullptr) {
        if (kept != 0) {
            std::memcpy(text, system, kept);
            text[kept] = '\0';
            std::strcat(text, " (");
            std::strcat(text, number);
            std::strcat(text, ")");
        } else {
            std::strcpy(text, number);
        }
    }
    if (system != nullptr) LocalFree(system);
    return text;
}

PlatformLibraryStatus PlatformBindExtractionLibrary(PlatformExtractFunction& out, char** failure) {
    if (BoundExtract == nullptr) {
        char* tried = nullptr;
        HMODULE library = LoadLibraryFile(tried);
        if (library == nullptr) {
            if (failure != nullptr) *failure = tried;
            else std::free(tried);
            return PlatformLibraryStatus::NotFound;
        }
        std::free(tried);
        FARPROC entry = GetProcAddress(library, "FreeArcExtract");
        if (entry == nullptr) {
            FreeLibrary(library);
            return PlatformLibraryStatus::NoEntryPoint;
        }
        // Never unloaded: its calls may leave threads of their own in it.
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(entry), &pinned);
        FillReplacements();
        if (!FenceLibrary(library)) {
            if (failure != nullptr) AppendText(*failure, "unarc.dll could not be fenced");
            return PlatformLibraryStatus::NotFound;
        }
        if (FaultHandler == nullptr) FaultHandler = AddVectoredExceptionHandler(1, ContainLibraryFault);
        BoundExtract = reinterpret_cast<PlatformExtractFunction>(reinterpret_cast<void*>(entry));
    }
    out = BoundExtract;
    return PlatformLibraryStatus::Ready;
}

void PlatformReleaseExtractionLibrary() {
    // Every thread this copy marked holds a reference on it, so none is
    // left: the shared stubs lead no thread here any more.
    if (FaultHandler != nullptr) RemoveVectoredExceptionHandler(FaultHandler);
    FaultHandler = nullptr;
    BoundExtract = nullptr;
    Page = nullptr;
}

std::uint32_t PlatformBeginLibraryCall(const char* destination,
                                       bool (*refusedName)(const char16_t* name, std::size_t length)) {
    auto* call = static_cast<LibraryCall*>(std::calloc(1, sizeof(LibraryCall)));
    if (call == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!OpenCallFiles(*call, destination, refusedName)) {
        const DWORD error = GetLastError();
        CloseCallFiles(*call);
        std::free(call);
        return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    call->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    call->trouble = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (call->ended == nullptr || call->trouble == nullptr) {
        const DWORD error = GetLastError();
        if (call->ended != nullptr) CloseHandle(call->ended);
        if (call->trouble != nullptr) CloseHandle(call->trouble);
        CloseCallFiles(*call);
        std::free(call);
        return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    call->references = 1;
    RunningCall = call;
    CallerMark = ThreadMark{Replacements, call, true, nullptr, 0, nullptr};
    TlsSetValue(Page->markIndex, &CallerMark);
    return 0;
}

void PlatformEndLibraryCall() {
    TlsSetValue(Page->markIndex, nullptr);
    // The verdict is taken: whatever of the call still waits ends.
    SetEvent(RunningCall->ended);
    ReleaseCall(RunningCall);
    RunningCall = nullptr;
}

bool PlatformLibraryWorkEnded() {
    return RunningCall->workThread != nullptr &&
           WaitForSingleObject(RunningCall->workThread, 0) == WAIT_OBJECT_0;
}

bool PlatformLibraryFaulted() { return RunningCall != nullptr && RunningCall->faulted != 0; }

std::uint32_t PlatformLibraryThreadError() {
    return RunningCall != nullptr ? static_cast<std::uint32_t>(RunningCall->threadError) : 0;
}

void PlatformAbandonLibraryCall() {
    // Caught by the guard around the call, which unwinds the library's frames.
    RaiseException(AbandonCallCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

std::uint64_t PlatformMilliseconds() { return GetTickCount64(); }
