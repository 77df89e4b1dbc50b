#include "faults.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>

namespace {

void WriteThroughNull() {
    // Volatile both ways, or the optimiser drops a store it knows is wrong.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

unsigned __stdcall FaultingHelper(void*) {
    WriteThroughNull();
    return 0;
}

}  // namespace

void StrikeCallingThreadFault(Fault fault) {
    if (fault == Fault::AccessViolation) {
        WriteThroughNull();
    } else if (fault == Fault::Raise) {
        // What an MSVC C++ throw raises: its magic number, no object.
        const ULONG_PTR arguments[3] = {0x19930520, 0, 0};
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, arguments);
    }
}

void StrikeWorkThreadFault(Fault fault) {
    switch (fault) {
    case Fault::WorkAccessViolation:
        WriteThroughNull();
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
    default:
        break;
    }
}
