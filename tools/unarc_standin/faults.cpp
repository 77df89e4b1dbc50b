#include "faults.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "passes.h"
#include "win_paths.h"

namespace {

void WriteThroughNull() {
    // Volatile both ways, or the optimiser drops a store it knows is wrong.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// What an MSVC C++ throw raises: its magic number, no object.
void RaiseCppThrow() {
    const ULONG_PTR arguments[3] = {0x19930520, 0, 0};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, arguments);
}

unsigned __stdcall FaultingHelper(void*) {
    WriteThroughNull();
    return 0;
}

unsigned __stdcall EndsAtOnce(void*) { return 0; }

// A loop of the library's own code that never waits, never calls anything
// and never ends.
[[noreturn]] __attribute__((noinline)) void SpinForEver() {
    volatile unsigned turns = 0;
    for (;;) turns = turns + 1;
}

// What a use after free writes over a block's first word: a small number,
// which as an address lies in the first 64 KiB, never mapped.
void* const OverwrittenLink = reinterpret_cast<void*>(0xDEA0);

// Kept from the optimiser: what the library believes are its own pointers.
__attribute__((noinline)) void* Opaque(void* pointer) {
    void* volatile kept = pointer;
    return kept;
}

void Leak(const Command& command) {
    CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CreateSemaphoreW(nullptr, 0, 4, nullptr);
    const std::uintptr_t helper = _beginthreadex(nullptr, 0, EndsAtOnce, nullptr, 0, nullptr);
    if (helper != 0) WaitForSingleObject(reinterpret_cast<HANDLE>(helper), INFINITE);
    std::wstring path;
    if (command.pass == 'x') {
        std::wstring destination;
        if (Utf8ToWide(command.destination.empty() ? "." : command.destination, destination))
            _wopen(JoinPath(destination, L"unarc-scratch.tmp").c_str(),
                   _O_CREAT | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
    } else if (Utf8ToWide(command.archive, path)) {
        _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
    }
    constexpr std::size_t MallocBytes = 8u << 20, VirtualBytes = 4u << 20;
    if (void* block = Opaque(std::malloc(MallocBytes))) std::memset(block, 0x4C, MallocBytes);
    if (void* region = VirtualAlloc(nullptr, VirtualBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
        std::memset(region, 0x4C, VirtualBytes);
    // MEM_COMMIT alone at no address reserves too, as the real library asks
    // for its big buffers.
    if (void* region = VirtualAlloc(nullptr, VirtualBytes, MEM_COMMIT, PAGE_READWRITE))
        std::memset(region, 0x4C, VirtualBytes);
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, Opaque(nullptr));
}

int ImageWord = 0;

void DamageHeap() {
    volatile std::size_t overrun = 56;  // past the block's end: not known to the compiler
    auto* block = static_cast<unsigned char*>(std::malloc(1000));
    auto* after = static_cast<unsigned char*>(std::malloc(1000));
    if (block == nullptr || after == nullptr) return;
    std::memset(Opaque(block), 0xCD, 1000 + overrun);
    std::free(after);
    std::free(Opaque(block + 100));
    int onTheStack = 0;
    std::free(Opaque(&onTheStack));
    std::free(Opaque(&ImageWord));
    std::free(Opaque(reinterpret_cast<void*>(0x0BADF00D)));
    void* large = std::malloc(300u << 10);
    void* volatile again = large;
    std::free(large);
    std::free(again);
    std::free(block);
}

[[noreturn]] void DamageFreeLists(RecordPool& pool) {
    // malloc's own free list: a block freed, its link written over, and
    // the size asked for twice more.
    void* freed = std::malloc(48);
    void** volatile link = static_cast<void**>(freed);
    std::free(freed);
    *link = OverwrittenLink;
    Opaque(std::malloc(48));
    Opaque(std::malloc(48));
    // The pool's: the second take follows the link, under the pool's lock.
    // Should the timer thread take the record between the write and the
    // takes, nothing happened yet: again, until a take faults.
    for (;;) {
        void* record = TakeRecord(pool);
        GiveRecord(pool, record);
        *static_cast<void**>(Opaque(record)) = OverwrittenLink;
        TakeRecord(pool);
        TakeRecord(pool);
    }
}

// The vectored-handler knob's handler and what it saw.
constexpr DWORD OwnExceptionCode = 0xE0AC0DE1;
volatile LONG ExceptionsSeen = 0;
volatile LONG ExceptionsRaised = 0;

LONG CALLBACK LibraryHandler(EXCEPTION_POINTERS* exception) {
    InterlockedIncrement(&ExceptionsSeen);
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if ((record.ExceptionCode & 0x20000000) != 0 && (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

void RaiseOwnException() {
    InterlockedIncrement(&ExceptionsRaised);
    RaiseException(OwnExceptionCode, 0, 0, nullptr);
}

}  // namespace

void OpenRecordPool(RecordPool& pool) {
    InitializeCriticalSection(&pool.lock);
    pool.free = nullptr;
}

void* TakeRecord(RecordPool& pool) {
    EnterCriticalSection(&pool.lock);
    void* record = pool.free;
    if (record != nullptr) pool.free = *static_cast<void**>(record);
    LeaveCriticalSection(&pool.lock);
    return record != nullptr ? record : std::malloc(64);
}

void GiveRecord(RecordPool& pool, void* record) {
    if (record == nullptr) return;
    EnterCriticalSection(&pool.lock);
    *static_cast<void**>(record) = pool.free;
    pool.free = record;
    LeaveCriticalSection(&pool.lock);
}

void StrikeCallingThreadFault(Fault fault) {
    if (fault == Fault::AccessViolation) {
        WriteThroughNull();
    } else if (fault == Fault::Raise) {
        RaiseCppThrow();
    } else if (fault == Fault::CallerSpin) {
        SpinForEver();
    }
}

void StrikeWorkThreadFault(Fault fault, const Command& command, RecordPool& pool) {
    switch (fault) {
    case Fault::WorkAccessViolation:
        WriteThroughNull();
        break;
    case Fault::WorkRaise:
        RaiseCppThrow();
        break;
    case Fault::WorkAbort:
        std::abort();  // what std::terminate does after an uncaught std::bad_alloc
    case Fault::WorkExit:
        std::exit(3);
    case Fault::HelperAccessViolation: {
        // Started through msvcrt, not kernel32, as the real library's helpers are.
        const std::uintptr_t helper = _beginthreadex(nullptr, 0, FaultingHelper, nullptr, 0, nullptr);
        if (helper != 0) {
            WaitForSingleObject(reinterpret_cast<HANDLE>(helper), INFINITE);
            CloseHandle(reinterpret_cast<HANDLE>(helper));
        }
        break;
    }
    case Fault::WorkSpin:
        SpinForEver();
    case Fault::Leak:
        Leak(command);
        break;
    case Fault::HeapDamage:
        DamageHeap();
        break;
    case Fault::HeapFault:
        DamageFreeLists(pool);
    case Fault::EndThread:
        _endthreadex(0);
    case Fault::VectoredHandler:
        AddVectoredExceptionHandler(1, LibraryHandler);
        RaiseOwnException();
        break;
    default:
        break;
    }
}

std::int32_t FinishPassFault(Fault fault, std::int32_t result) {
    if (fault != Fault::VectoredHandler || ExceptionsRaised == 0) return result;
    RaiseOwnException();
    const LONG foreign = ExceptionsSeen - ExceptionsRaised;
    if (foreign == 0) return result;
    std::printf("\nERROR: the library's exception handler saw %ld exceptions not its own\n", foreign);
    return ResultError;
}
