/*
 * Parses the thread-shape knob and acts it out on two threads: RunHelpers, on the work thread,
 * starts helper threads sixteen at a time and waits on each one's event, while StrikeCallerEnd
 * ends the calling thread's call by abort, exit or stack overflow. ParseThreadShape fills the
 * ThreadShape that both of them read, and each acts only when the shape's pass matches the pass it
 * is given. A helper that faults, overflows or never starts leaves its event unset, and the wait
 * for that event has no timeout.
 */
#include "thread_shapes.h"

#include <process.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

namespace {

// One helper's state, held in the work thread's vector for its batch and read by the helper
// through a pointer; the vector lives until every event of the batch has been waited for.
struct Helper {
    HANDLE done;  // set by the helper as its last step
    HelperEnd end;
};

// Both the pointer and its target are volatile, so the compiler must keep the null write.
void WriteThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Deep enough to run out of any stack: each frame keeps a page. (The depth
// never reaches the limit; the compiler cannot know that.)
volatile int NeverReached = -1;
// page[0] is read after the inner call returns, so every frame keeps its page alive and the calls
// cannot be folded into a loop.
__attribute__((noinline)) int Recurse(int depth) {
    if (depth == NeverReached) return 0;
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + page[0];
}

// A Fault or Overflow end never gets past its own line, so SetEvent is reached only by a helper
// that ends as Signals.
unsigned __stdcall HelperThread(void* context) {
    auto& helper = *static_cast<Helper*>(context);
    if (helper.end == HelperEnd::Fault) WriteThroughNull();
    if (helper.end == HelperEnd::Overflow) Recurse(0);
    SetEvent(helper.done);
    return 0;
}

}  // namespace

// Worked cases: "x:20:fault" gives pass 'x', 20 helpers and a faulting last helper;
// "l:0:caller-exit" is valid; "l:5" is valid; "l:0" and "x:3:caller-abort" are malformed.
bool ParseThreadShape(std::string_view value, ThreadShape& shape) {
    const std::size_t colon = value.find(':');
    if (colon != 1 || (value[0] != 'l' && value[0] != 'x')) return false;
    shape.pass = value[0];
    std::string_view rest = value.substr(2);
    const std::size_t second = rest.find(':');
    const std::string_view count = rest.substr(0, second);
    // At most six digits keeps the running value far below overflow before the 100000 bound is
    // checked.
    if (count.empty() || count.size() > 6) return false;
    shape.helpers = 0;
    for (const char c : count) {
        if (c < '0' || c > '9') return false;
        shape.helpers = shape.helpers * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (shape.helpers > 100000) return false;
    if (second == std::string_view::npos) return shape.helpers != 0;
    const std::string_view end = rest.substr(second + 1);
    static constexpr struct {
        const char* name;
        HelperEnd end;
    } callerEnds[] = {{"caller-abort", HelperEnd::CallerAbort},
                      {"caller-exit", HelperEnd::CallerExit},
                      {"caller-overflow", HelperEnd::CallerOverflow}};
    // A caller end is accepted only with zero helpers.
    for (const auto& callerEnd : callerEnds) {
        if (end != callerEnd.name) continue;
        shape.lastEnd = callerEnd.end;
        return shape.helpers == 0;
    }
    if (shape.helpers == 0) return false;
    if (end == "fault") shape.lastEnd = HelperEnd::Fault;
    else if (end == "overflow") shape.lastEnd = HelperEnd::Overflow;
    else if (end == "unstartable") shape.lastEnd = HelperEnd::Unstartable;
    else return false;
    return true;
}

// A shape with no pass (0) never matches the 'l' or 'x' given here, and a helper end matches none
// of the three checks, so both do nothing.
void StrikeCallerEnd(const ThreadShape& shape, char pass) {
    if (shape.pass != pass) return;
    if (shape.lastEnd == HelperEnd::CallerAbort) std::abort();
    if (shape.lastEnd == HelperEnd::CallerExit) std::exit(3);
    if (shape.lastEnd == HelperEnd::CallerOverflow) Recurse(0);
}

// With 20 helpers, the first batch starts 16 and waits for all of them, then the second starts 4;
// the 20th gets lastEnd.
void RunHelpers(const ThreadShape& shape, char pass) {
    if (shape.pass != pass || shape.helpers == 0) return;
    constexpr std::uint32_t Batch = 16;
    for (std::uint32_t first = 0; first < shape.helpers; first += Batch) {
        const std::uint32_t count = shape.helpers - first < Batch ? shape.helpers - first : Batch;
        std::vector<Helper> helpers(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const bool last = first + i + 1 == shape.helpers;
            helpers[i] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), last ? shape.lastEnd : HelperEnd::Signals};
            // No process can give a thread a stack of 1.9 GB.
            const unsigned stack = helpers[i].end == HelperEnd::Unstartable ? 0x78000000u : 0u;
            // The thread handle is closed at once; if _beginthreadex fails, the helper's event is
            // never set and the wait below never ends.
            const std::uintptr_t thread = _beginthreadex(nullptr, stack, HelperThread, &helpers[i], 0, nullptr);
            if (thread != 0) CloseHandle(reinterpret_cast<HANDLE>(thread));
        }
        // The event, not the thread: a helper that died never signals it.
        for (Helper& helper : helpers) {
            WaitForSingleObject(helper.done, INFINITE);
            CloseHandle(helper.done);
        }
    }
}
