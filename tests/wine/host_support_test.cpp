// The shared host layer on its own, on this thread's real windows: the box
// closer, the statement window, the message loop, the tree reader and the
// byte escaper.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_interface/plugin_api.h"
#include "host_support/box_closer.h"
#include "host_support/escaped_bytes.h"
#include "host_support/file_tree.h"
#include "host_support/pump.h"
#include "host_support/statement_window.h"

namespace {

using host_support::BoxCloser;
using host_support::InfoBoxSeen;

TEST(BoxCloser, ReadsWhatEachBoxShowsAndClosesIt) {
    struct Case {
        const char* what;
        bool owned;
        UINT style;
        const char* text;
        const char* title;
        std::vector<int> buttons;
    };
    const Case cases[] = {
        {"no owner, OK alone", false, MB_OK, "caf\xE9 \xEA\xEE\xED", "Title", {IDOK}},
        {"an owner, OK and Cancel", true, MB_OKCANCEL | MB_ICONWARNING, "two\nlines", nullptr, {IDOK, IDCANCEL}},
    };
    // The statement window here only serves as an owner for the owned case, so it gets no handler.
    HWND owner = host_support::CreateStatementWindow(nullptr);
    ASSERT_NE(owner, nullptr);
    // For each case a fresh closer is started; MessageBoxA blocks this thread in the box's own
    // modal loop until the closer answers it. The test then checks that the action saw the box's
    // text, title, owner and buttons. When the title is null, the closer reads the system's
    // default title.
    for (const auto& c : cases) {
        BoxCloser closer;
        std::vector<InfoBoxSeen> seen;
        closer.action = [&](const InfoBoxSeen& box) { seen.push_back(box); };
        // The closer must be running before MessageBoxA is called, since nothing else on this
        // thread could close the box and the call would not return.
        ASSERT_TRUE(host_support::StartClosingBoxes(closer));
        const int answer = MessageBoxA(c.owned ? owner : nullptr, c.text, c.title, c.style);
        host_support::StopClosingBoxes(closer);
        // The closer answers OK even when Cancel is also offered.
        EXPECT_EQ(answer, IDOK) << c.what;
        EXPECT_EQ(closer.boxesMade, 1) << c.what;
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].text, c.text) << c.what;
        EXPECT_EQ(seen[0].title, c.title != nullptr ? c.title : "Error") << c.what << ": the system's default";
        EXPECT_EQ(seen[0].hasOwner, c.owned) << c.what;
        EXPECT_EQ(seen[0].buttons, c.buttons) << c.what;
    }
    DestroyWindow(owner);
}

// A box activated twice, as happens under Wine when focus bounces between
// programs: its action runs at the first activation only.
HWND Box = nullptr;
// These are globals because a hook procedure takes no context: the box handle, the hook handle for
// CallNextHookEx and the activation count all have to be reachable from CountActivations.
HHOOK Counter = nullptr;
int BoxActivations = 0;

// This is a CBT hook on this thread. It remembers the window that IsInfoBox accepts at creation
// and counts every activation of that window, so the test can prove that the box really was
// activated twice.
LRESULT CALLBACK CountActivations(int code, WPARAM wParam, LPARAM lParam) {
    const HWND window = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_CREATEWND && host_support::IsInfoBox(window)) Box = window;
    if (code == HCBT_ACTIVATE && window == Box) ++BoxActivations;
    return CallNextHookEx(Counter, code, wParam, lParam);
}

// The value is in the WM_APP range, so no system message shares it.
constexpr UINT Bounce = WM_APP + 7;

// On Bounce, this activates its own window and then the box again, which gives the still-open box
// its second activation.
LRESULT CALLBACK BounceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == Bounce) {
        SetActiveWindow(window);  // focus goes elsewhere, then back to the box
        SetActiveWindow(Box);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

TEST(BoxCloser, ActsOnceWhenTheBoxIsActivatedAgainAndCountsOnlyBoxes) {
    WNDCLASSA description{};
    description.lpfnWndProc = BounceProc;
    description.hInstance = GetModuleHandleA(nullptr);
    description.lpszClassName = "HostSupportBounce";
    ASSERT_NE(RegisterClassA(&description), 0);

    BoxCloser closer;
    HWND other = nullptr;
    int actions = 0;
    closer.action = [&](const InfoBoxSeen&) {
        ++actions;
        // Handled by the box's own loop before the OK the closer posts next.
        PostMessageA(other, Bounce, 0, 0);
    };
    ASSERT_TRUE(host_support::StartClosingBoxes(closer));
    // The hook is thread-local (null module, this thread's id). It is installed before the box
    // exists, so the box's HCBT_CREATEWND is seen.
    Counter = SetWindowsHookExA(WH_CBT, CountActivations, nullptr, GetCurrentThreadId());
    // The other window is visible so that it can take activation. Because it is created while the
    // closer runs, the later boxesMade check shows that the closer counts only boxes.
    other = CreateWindowA("HostSupportBounce", "other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100,
                          nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    const int answer = MessageBoxA(nullptr, "text", "title", MB_OK);
    UnhookWindowsHookEx(Counter);
    host_support::StopClosingBoxes(closer);
    DestroyWindow(other);

    // This assertion guards the precondition: without a second activation, an action count of one
    // would prove nothing.
    ASSERT_GE(BoxActivations, 2) << "the box was not activated again: the case did not happen";
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(closer.boxesMade, 1) << "the other window is no box";
}

// Closers nest. The closer started last handles boxes, and once it stops, the earlier one acts
// again. Only the sum of boxesMade is checked, not which closer counted which box.
TEST(BoxCloser, TheCloserStartedLastActsUntilItStops) {
    BoxCloser outer, inner;
    int outerActions = 0, innerActions = 0;
    outer.action = [&](const InfoBoxSeen&) { ++outerActions; };
    inner.action = [&](const InfoBoxSeen&) { ++innerActions; };
    ASSERT_TRUE(host_support::StartClosingBoxes(outer));
    ASSERT_TRUE(host_support::StartClosingBoxes(inner));
    EXPECT_EQ(MessageBoxA(nullptr, "inner", "", MB_OK), IDOK);
    host_support::StopClosingBoxes(inner);
    EXPECT_EQ(MessageBoxA(nullptr, "outer", "", MB_OK), IDOK);
    host_support::StopClosingBoxes(outer);
    EXPECT_EQ(innerActions, 1);
    EXPECT_EQ(outerActions, 1);
    EXPECT_EQ(inner.boxesMade + outer.boxesMade, 2);
}

// --- the statement window and the loop ------------------------------------------

TEST(StatementWindow, HandsEachStatementFromAnotherThreadToTheHandlerOnItsOwnThread) {
    // The thread id is recorded to show that each statement is handled on the window's own thread,
    // not on the sender's.
    struct Received {
        WPARAM wParam;
        std::string statement;
        DWORD thread;
    };
    std::vector<Received> received;
    HWND window = host_support::CreateStatementWindow([&](WPARAM wParam, const char* statement) {
        received.push_back({wParam, statement, GetCurrentThreadId()});
    });
    ASSERT_NE(window, nullptr);

    // As the plug-in's worker does: SendMessage, which returns only once the
    // window's thread, pumping, has handled it.
    struct Sender {
        HWND window;
        // CreateThread needs a WINAPI function taking void*. The static member fits that signature
        // and reads the target window back out of the Sender.
        static DWORD WINAPI Send(void* parameter) {
            HWND to = static_cast<Sender*>(parameter)->window;
            SendMessageA(to, PLUGIN_STATEMENT_MESSAGE, 1, reinterpret_cast<LPARAM>("ArcFileName$ = 'a.txt'"));
            SendMessageA(to, PLUGIN_STATEMENT_MESSAGE, 7, reinterpret_cast<LPARAM>("ArcProgress$ = '\xE9'"));
            return 0;
        }
    } sender{window};
    HANDLE thread = CreateThread(nullptr, 0, Sender::Send, &sender, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // A SendMessage from another thread is delivered only while this thread retrieves messages, so
    // blocking on the thread handle here would deadlock. PumpUntil pumps and polls the handle with
    // a zero wait, giving up after 10000 ms.
    EXPECT_TRUE(host_support::PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }, 10000, 5));
    CloseHandle(thread);

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].wParam, 1u);
    EXPECT_EQ(received[0].statement, "ArcFileName$ = 'a.txt'");
    EXPECT_EQ(received[1].wParam, 7u);
    EXPECT_EQ(received[1].statement, "ArcProgress$ = '\xE9'");
    for (const auto& r : received) EXPECT_EQ(r.thread, GetCurrentThreadId());
    DestroyWindow(window);
}

// PostDestroyRequest only posts, so the window survives until this thread pumps. After that, the
// destroy callback runs exactly once.
TEST(StatementWindow, ADestroyRequestWaitsForThePumpAndThenRunsOnDestroy) {
    int destroyed = 0;
    HWND window = host_support::CreateStatementWindow(nullptr, [&] { ++destroyed; });
    ASSERT_NE(window, nullptr);
    host_support::PostDestroyRequest(window);
    EXPECT_TRUE(IsWindow(window)) << "not before this thread pumps";
    EXPECT_TRUE(host_support::PumpUntil([&] { return !IsWindow(window); }, 10000, 5));
    EXPECT_EQ(destroyed, 1);
}

TEST(StatementWindow, AHandlerMayDestroyItsOwnWindow) {
    int destroyed = 0;
    std::vector<std::string> received;
    HWND window = nullptr;
    // The handler captures window by reference. It can use the variable because it runs only on a
    // message sent after this assignment has completed.
    window = host_support::CreateStatementWindow(
        [&](WPARAM, const char* statement) {
            DestroyWindow(window);
            received.emplace_back(statement);  // the handler's own state is still there
        },
        [&] { ++destroyed; });
    ASSERT_NE(window, nullptr);
    // A same-thread SendMessageA calls the window procedure directly, so the handler destroys the
    // window in the middle of its own message.
    SendMessageA(window, PLUGIN_STATEMENT_MESSAGE, 1, reinterpret_cast<LPARAM>("last"));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(received, std::vector<std::string>{"last"});
    EXPECT_EQ(destroyed, 1);
}

// When done always answers false, PumpUntil returns false after at least 100 ms and has asked more
// than once. When done is true at once, it asks once and returns true even with a zero timeout.
TEST(Pump, GivesUpAfterItsTimeoutAndAsksDoneBeforeEachTurn) {
    int asked = 0;
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(host_support::PumpUntil(
        [&] {
            ++asked;
            return false;
        },
        100, 5));
    EXPECT_GE(GetTickCount64() - start, 100u);
    EXPECT_GT(asked, 1);
    asked = 0;
    EXPECT_TRUE(host_support::PumpUntil(
        [&] {
            ++asked;
            return true;
        },
        0, 5));
    EXPECT_EQ(asked, 1) << "done at once: no turn, even with no time at all";
}

// --- files and bytes ---------------------------------------------------------------

TEST(FileTree, ReadsEveryFileAndFolderByItsRelativePath) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id in the folder name keeps concurrent test processes apart. remove_all clears
    // any folder left behind by an earlier run.
    const auto root = std::filesystem::path(temp) / ("host-support-tree-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "empty folder");
    std::filesystem::create_directories(root / "sub" / "deeper");
    const auto write = [](const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    // The length 4 is given explicitly because the literal starts with a NUL, which would
    // otherwise end the string at zero bytes.
    const std::string binary("\0\r\n\xFF", 4);
    write(root / "a.txt", binary);
    write(root / "sub" / "deeper" / "b c.bin", "");
    write(root / L"caf\u00e9.txt", "e");

    // Keys are relative paths with '/' separators. Folders, including empty ones, map to
    // "<folder>", and files map to their exact bytes. The wide file name comes back as its UTF-8
    // bytes.
    EXPECT_EQ(host_support::ReadFileTree(root), (host_support::FileTree{
                                                    {"a.txt", binary},
                                                    {"caf\xC3\xA9.txt", "e"},
                                                    {"empty folder", "<folder>"},
                                                    {"sub", "<folder>"},
                                                    {"sub/deeper", "<folder>"},
                                                    {"sub/deeper/b c.bin", ""},
                                                }));
    std::filesystem::remove_all(root);
    // A root that no longer exists reads as an empty tree rather than as a failure.
    EXPECT_TRUE(host_support::ReadFileTree(root).empty());
}

// Deep folders run past MAX_PATH, where the C runtime's directory functions
// (and std::filesystem's iterator with them) stop: the tree is read, and
// removed, all the same.
TEST(FileTree, ReadsAndRemovesATreePastMaxPath) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const auto root = std::filesystem::path(temp) / ("host-support-deep-" + std::to_string(GetCurrentProcessId()));
    // RemoveFileTree clears what an earlier run may have left, including parts past MAX_PATH.
    host_support::RemoveFileTree(root);
    std::wstring folder = L"\\\\?\\" + root.native();
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    host_support::FileTree expected;
    std::string below;
    for (char letter : {'a', 'b', 'c', 'd'}) {
        const std::string part(200, letter);
        // Each part is ASCII, so widening it character by character gives the same name.
        folder += L"\\" + std::wstring(part.begin(), part.end());
        below += (below.empty() ? "" : "/") + part;
        // Streaming below.size() shows how deep the path was when creation failed.
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << below.size();
        expected[below] = "<folder>";
    }
    HANDLE file = CreateFileW((folder + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "deep", 4, &written, nullptr);
    CloseHandle(file);
    expected[below + "/f.txt"] = "deep";

    EXPECT_EQ(host_support::ReadFileTree(root), expected);
    EXPECT_TRUE(host_support::RemoveFileTree(root));
    // The root must be gone entirely after removal, not just emptied.
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Bytes 0x20 through 0x7E pass through unchanged, quotes and backslashes included. Every other
// byte becomes \x followed by two uppercase hex digits. For example, "\x1F\x20\x7E\x7F" yields
// \x1F, a blank, a tilde and \x7F.
TEST(EscapeBytes, KeepsPrintableAsciiAndShowsEveryOtherByteInHex) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" ArcFileName$ = 'it''s ~\\'", " ArcFileName$ = 'it''s ~\\'"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1F\x20\x7E\x7F", "\\x1F \x7E\\x7F"},
        {"caf\xE9\x80\xFF", "caf\\xE9\\x80\\xFF"},
    };
    for (const auto& [bytes, shown] : cases) EXPECT_EQ(host_support::EscapeBytes(bytes), shown) << shown;
}

}  // namespace
