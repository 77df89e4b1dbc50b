// The Win32 side of the seam, for real: statements to a real window from a
// worker thread, the exception guard, and the percentage on a fresh thread
// whatever its floating-point mode.
#include <windows.h>

#include <float.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "extraction/progress_callback.h"
#include "extraction/host_statement.h"
#include "extraction/host_state.h"
#include "platform/seam.h"
#include "support/percent_reference.h"

namespace {

struct Received {
    WPARAM wParam;
    std::string statement;
};
std::vector<Received> Inbox;

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == HostStatementMessage) {
        Inbox.push_back({wParam, reinterpret_cast<const char*>(lParam)});
        return 12345;  // whatever the host answers is ignored
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeHostWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = HostWindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "SeamTestHost";
    RegisterClassA(&windowClass);
    return CreateWindowA("SeamTestHost", "host", 0, 0, 0, 0, 0, nullptr, nullptr,
                         windowClass.hInstance, nullptr);
}

// Runs body on a thread made with CreateThread while this thread pumps its
// messages, as a host's window thread does; 10 s in all. A worker still
// running then uses this frame's locals: the run stops there, naming it.
DWORD WINAPI RunBody(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
}

void OnWorkerThread(const std::string& what, std::function<void()> body) {
    HANDLE thread = CreateThread(nullptr, 0, RunBody, &body, 0, nullptr);
    ASSERT_NE(thread, nullptr) << what << ": no thread, error " << GetLastError();
    const ULONGLONG deadline = GetTickCount64() + 10000;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (MsgWaitForMultipleObjects(1, &thread, FALSE, left, QS_ALLINPUT) != WAIT_OBJECT_0 + 1) break;
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    }
    if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
        ADD_FAILURE() << what << ": the worker thread did not end within 10 s";
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    CloseHandle(thread);
}

TEST(StatementToARealWindow, ArrivesWhole_InOrder_EachHandledBeforeTheNextIsSent) {
    Inbox.clear();
    HWND window = MakeHostWindow();
    ASSERT_NE(window, nullptr);
    SetHostWindow(reinterpret_cast<std::uintptr_t>(window));
    const std::vector<std::string> statements = {"ArcFileName$ = 'it's caf\x82\xFF'",
                                                 "ArcProgress$ = '100'", "ArcFileName$ = ''"};
    std::vector<std::size_t> handledAfterEachSend;
    OnWorkerThread("statements to a real window", [&] {
        for (const auto& statement : statements) {
            SendHostStatement(statement.c_str());
            handledAfterEachSend.push_back(Inbox.size());
        }
    });
    ASSERT_EQ(Inbox.size(), statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        EXPECT_EQ(Inbox[i].wParam, 1u);
        EXPECT_EQ(Inbox[i].statement, statements[i]);
    }
    EXPECT_EQ(handledAfterEachSend, (std::vector<std::size_t>{1, 2, 3}));
    DestroyWindow(window);
}

// Window 0 and a destroyed window receive nothing; what is checked is that
// the statement goes nowhere else: a live window of this thread, the host's
// until then, gets none of them, and the worker carries on.
TEST(StatementToARealWindow, IsLostQuietlyWithoutAWindow) {
    Inbox.clear();
    HWND live = MakeHostWindow();
    ASSERT_NE(live, nullptr);
    HWND gone = MakeHostWindow();
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    for (HWND target : {HWND{nullptr}, gone}) {
        SetHostWindow(reinterpret_cast<std::uintptr_t>(live));
        bool carriedOn = false;
        OnWorkerThread(target == nullptr ? "window 0" : "a destroyed window", [&] {
            SendHostStatement("ArcProgress$ = '1'");
            SetHostWindow(reinterpret_cast<std::uintptr_t>(target));
            SendHostStatement("ArcProgress$ = '2'");
            carriedOn = true;
        });
        EXPECT_TRUE(carriedOn);
    }
    ASSERT_EQ(Inbox.size(), 2u) << "the live window gets the statements sent to it, and no others";
    for (const auto& received : Inbox) EXPECT_EQ(received.statement, "ArcProgress$ = '1'");
    DestroyWindow(live);
}

// --- the exception guard -------------------------------------------------

// The head of the thread's exception chain, fs:[0].
void* ExceptionChain() {
    void* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

TEST(ExceptionGuard, ContainsWhatEscapesAndLeavesTheThreadAsItWas) {
    struct Case {
        const char* what;
        void (*body)(void*);
        bool completes;
    };
    // Each body marks that it ran before it returns or faults: the guard
    // called it, and what it contained is the body's own fault.
    const Case cases[] = {
        {"a normal return", [](void* ran) { *static_cast<volatile bool*>(ran) = true; }, true},
        {"an access violation",
         [](void* ran) {
             *static_cast<volatile bool*>(ran) = true;
             *static_cast<volatile int*>(nullptr) = 1;
         },
         false},
        {"a C++ exception of another runtime",
         [](void* ran) {
             *static_cast<volatile bool*>(ran) = true;
             RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
         },
         false},
        {"a C++ exception of ours",
         [](void* ran) {
             *static_cast<volatile bool*>(ran) = true;
             throw 42;
         },
         false},
        {"an integer division by zero",
         [](void* ran) {
             *static_cast<volatile bool*>(ran) = true;
             volatile int zero = 0;
             volatile int result = 1000 / zero;
             (void)result;
         },
         false},
    };
    for (const auto& c : cases) {
        OnWorkerThread(c.what, [&] {
            void* chainBefore = ExceptionChain();
            volatile bool ran = false;
            EXPECT_EQ(PlatformRunGuarded(c.body, const_cast<bool*>(&ran)), c.completes) << c.what;
            EXPECT_TRUE(ran) << c.what << ": the guard did not run the body";
            EXPECT_EQ(ExceptionChain(), chainBefore) << c.what;
            // The thread goes on: a second guarded call, and a plain one.
            bool again = false;
            EXPECT_TRUE(PlatformRunGuarded([](void* flag) { *static_cast<bool*>(flag) = true; }, &again));
            EXPECT_TRUE(again) << c.what;
        });
    }
}

// --- the percentage on a new thread, in any floating-point mode ------------

TEST(PercentageOnAWindowsThread, IsTheSameInEveryFloatingPointMode) {
    // Read through volatile: the compiler cannot fold them at build time.
    const volatile PercentCase* const cases = PercentCases;
    const unsigned modes[] = {_PC_53 | _RC_NEAR, _PC_64 | _RC_NEAR, _PC_24 | _RC_NEAR,
                              _PC_53 | _RC_UP,   _PC_64 | _RC_DOWN, _PC_53 | _RC_CHOP};
    for (unsigned mode : modes) {
        OnWorkerThread("the percentage in mode " + std::to_string(mode), [&] {
            _controlfp(mode, _MCW_PC | _MCW_RC);
            for (std::size_t i = 0; i < std::size(PercentCases); ++i)
                EXPECT_EQ(ProgressPercent(cases[i].done, cases[i].total), cases[i].percent)
                    << cases[i].done << " of " << cases[i].total << " in mode " << std::hex << mode;
        });
    }
}

// --- paths and code pages, as this process's Wine has them (ANSI 1252, OEM 437) ---

std::string Utf8LibraryPath(const char* ansi) {
    char* path = PlatformLibraryPath(ansi);
    const std::string text = TextBytes(path);
    ReleaseText(path);
    return text;
}

TEST(LibraryPath, IsAbsoluteShortWhereItCanBeAndUtf8) {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string base = std::string(temp) + "seam paths " + std::to_string(GetCurrentProcessId());
    const std::string longFolder = base + "\\A Folder With A Long Name";
    CreateDirectoryA(base.c_str(), nullptr);
    CreateDirectoryA(longFolder.c_str(), nullptr);
    char shortForm[MAX_PATH + 1] = {};
    ASSERT_NE(GetShortPathNameA(longFolder.c_str(), shortForm, sizeof shortForm), 0u);
    ASSERT_STRNE(shortForm, longFolder.c_str());
    char current[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, current);
    std::string currentSlash = current;
    if (currentSlash.back() != '\\') currentSlash += '\\';

    struct Case {
        const char* what;
        std::string given, expected;
    };
    const Case cases[] = {
        {"an existing long name: its short form", longFolder, shortForm},
        {"relative: against the current folder now", "not here yet", currentSlash + "not here yet"},
        {"missing, with an ANSI letter: as given, in UTF-8", "C:\\caf\xE9 new", "C:\\caf\xC3\xA9 new"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8LibraryPath(c.given.c_str()), c.expected) << c.what;
    RemoveDirectoryA(longFolder.c_str());
    RemoveDirectoryA(base.c_str());
}

TEST(CodePages, OemNamesBecomeAnsi) {
    // é is 82 in OEM 437 and E9 in ANSI 1252; a box-drawing character has no
    // ANSI form.
    const char oem[] = "caf\x82 \xC4";
    char16_t wide[sizeof oem] = {};
    const std::size_t units = PlatformOemToWide(oem, sizeof oem - 1, wide);
    ASSERT_EQ(units, 6u);
    EXPECT_EQ(wide[3], u'\u00E9');
    char ansi[6 * PlatformAnsiBytesPerUnit] = {};
    const std::size_t bytes = PlatformWideToAnsi(wide, units, ansi, sizeof ansi);
    EXPECT_EQ(std::string(ansi, bytes), "caf\xE9 ?");
}

}  // namespace
