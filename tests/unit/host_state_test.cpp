// The state the host fills through the setters, read back through the
// exports and the module state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extraction/host_state.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

namespace {

// Each test starts and ends with ResetFakeAndPlugin, so the path, histories and window set by one
// test are never seen by the next.
class HostState : public ::testing::Test {
protected:
    void SetUp() override { ResetFakeAndPlugin(); }
    void TearDown() override { ResetFakeAndPlugin(); }
};

// Reads slots 0 to HistorySlots-1 into strings so a whole history compares in one EXPECT_EQ; the
// expected vectors below hold five texts, so they take HistorySlots to be 5.
std::vector<std::string> FileSlots() {
    std::vector<std::string> slots;
    for (int slot = 0; slot < HistorySlots; ++slot) slots.emplace_back(FileHistorySlot(slot));
    return slots;
}

struct FileHistoryCase {
    const char* name;
    std::vector<const char*> pushes;
    std::vector<std::string> expected;  // slots 0..4
};

// Each push moves every slot down one and writes slot 0, so with six pushes A to F slot 0 holds F,
// slot 4 holds B, and A is gone; null and empty both push an empty text.
TEST_F(HostState, FileHistoryShiftsNewestIntoSlotZero) {
    const FileHistoryCase cases[] = {
        {"nothing pushed", {}, {"", "", "", "", ""}},
        {"one push leaves slot 1 empty", {"A"}, {"A", "", "", "", ""}},
        {"three pushes", {"A", "B", "C"}, {"C", "B", "A", "", ""}},
        {"five pushes fill every slot", {"A", "B", "C", "D", "E"}, {"E", "D", "C", "B", "A"}},
        {"the sixth push drops the first", {"A", "B", "C", "D", "E", "F"}, {"F", "E", "D", "C", "B"}},
        {"null pushes an empty text", {"A", nullptr}, {"", "A", "", "", ""}},
        {"empty pushes an empty text", {"A", ""}, {"", "A", "", "", ""}},
        {"duplicates fill two slots", {"A", "A"}, {"A", "A", "", "", ""}},
        {"bytes above 7F and quotes are kept", {"C:\\\xE9t\xE9 'x'"}, {"C:\\\xE9t\xE9 'x'", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        // The fixture resets once per test, but these cases share one test, so each case resets
        // before its pushes.
        ResetFakeAndPlugin();
        for (const char* text : c.pushes) SetFile(text);
        EXPECT_EQ(FileSlots(), c.expected) << c.name;
    }
}

// Overwriting the caller's buffer after both setters return shows they kept their own copies; the
// last check also shows slot 0 is not the caller's pointer.
TEST_F(HostState, TextsAreCopiedDuringTheCall) {
    char buffer[32];
    std::strcpy(buffer, "C:\\archive.arc");
    SetFile(buffer);
    SetPath(buffer);
    std::memset(buffer, 'X', sizeof buffer - 1);
    EXPECT_STREQ(FileHistorySlot(0), "C:\\archive.arc");
    EXPECT_STREQ(HostPathText(), "C:\\archive.arc");
    EXPECT_NE(FileHistorySlot(0), buffer);
}

TEST_F(HostState, SetPathKeepsTheLatestValue) {
    SetPath("first");
    SetPath("second");
    EXPECT_STREQ(HostPathText(), "second");
    // A null path clears the stored text to empty instead of keeping "second".
    SetPath(nullptr);
    EXPECT_STREQ(HostPathText(), "");
}

// Six values into five slots: 1 falls off, leaving 6, INT32_MAX, INT32_MIN, 3, -2 from newest to
// oldest, while GetData still answers 0.
TEST_F(HostState, DataHistoryShiftsAndIsNeverRead) {
    for (int32_t value : {1, -2, 3, INT32_MIN, INT32_MAX, 6}) SetData(value);
    const int32_t expected[HistorySlots] = {6, INT32_MAX, INT32_MIN, 3, -2};
    for (int slot = 0; slot < HistorySlots; ++slot) EXPECT_EQ(DataHistorySlot(slot), expected[slot]) << slot;
    EXPECT_EQ(GetData(), 0);
}

// GetFile gives the same empty text at the same address before and after a push, so its result
// does not follow the file history.
TEST_F(HostState, ResultsAreConstant) {
    const char* file = GetFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file[0], '\0');
    SetFile("A");
    SetData(7);
    EXPECT_EQ(GetFile(), file);
    EXPECT_EQ(GetFile()[0], '\0');
    EXPECT_EQ(GetData(), 0);
    EXPECT_EQ(GetType(), 0);
}

TEST_F(HostState, InformationTextsAreStableConstants) {
    // Each information export is called twice and must give the same non-empty text at the same
    // address.
    for (auto info : {Copyright, GetShortInfo, GetInfo}) {
        const char* text = info();
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 0u);
        EXPECT_EQ(info(), text);
    }
    EXPECT_NE(std::string(GetInfo()).find('@'), std::string::npos) << "a contact address";
}

TEST_F(HostState, SetParentWindowStoresTheHandleUnchanged) {
    // Zero, a small handle and a full 32-bit value are each read back exactly as given.
    for (uintptr_t window : {uintptr_t{0x00010ABC}, uintptr_t{0xFFFFFFFF}, uintptr_t{0}}) {
        SetParentWindow(window);
        EXPECT_EQ(CurrentHostWindow(), window);
    }
}

// After release the path and all five file slots read as empty texts rather than the values
// pushed.
TEST_F(HostState, ReleasingLeavesEveryTextEmpty) {
    SetPath("p");
    for (const char* text : {"A", "B", "C", "D", "E"}) SetFile(text);
    ReleaseHostTexts();
    EXPECT_STREQ(HostPathText(), "");
    for (int slot = 0; slot < HistorySlots; ++slot) EXPECT_STREQ(FileHistorySlot(slot), "") << slot;
}

}  // namespace
