// The statements' bytes, and how SendHostStatement hands them to the window.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "extraction/host_statement.h"
#include "host_interface/plugin_api.h"
#include "support/fake_platform.h"

namespace {

std::string Build(std::string_view prefix, const std::string& value) {
    // A guard byte after the room the statement may use.
    std::string out(StatementSize(prefix, value.size()) + 1, '#');
    const std::size_t length = BuildStatement(out.data(), prefix, value.data(), value.size());
    EXPECT_EQ(length, StatementSize(prefix, value.size()) - 1);
    EXPECT_EQ(out.back(), '#') << "nothing written past the statement's room";
    out.pop_back();
    EXPECT_EQ(out.back(), '\0') << "the statement ends in a NUL";
    out.pop_back();
    return out;
}

TEST(Statement, BytesFollowTheHostGrammar) {
    struct Case {
        std::string_view prefix;
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {ProgressPrefix, "42", std::string("ArcProgress$ = '42'")},
        {ProgressPrefix, "-25", "ArcProgress$ = '-25'"},
        {FileNamePrefix, "", "ArcFileName$ = ''"},
        {FileNamePrefix, "dir\\file.txt", "ArcFileName$ = 'dir\\file.txt'"},
        // A quote is neither doubled nor escaped: three quotes in all.
        {FileNamePrefix, "it's", "ArcFileName$ = 'it's'"},
        // Bytes above 7F and blanks pass unchanged; nothing is trimmed.
        {FileNamePrefix, " caf\x82\xFF ", "ArcFileName$ = ' caf\x82\xFF '"},
        // Any other variable: the statement follows the prefix's own length.
        {"X$ = '", "7", "X$ = '7'"},
        {"ArcCurrentArchiveName$ = '", "a.arc", "ArcCurrentArchiveName$ = 'a.arc'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Build(c.prefix, c.value), c.expected);

    EXPECT_EQ(Build(ProgressPrefix, "42").size(), 19u);
    EXPECT_EQ(Build(FileNamePrefix, "").size(), 17u);
    const unsigned char fileNamePrefix[] = {0x41, 0x72, 0x63, 0x46, 0x69, 0x6C, 0x65, 0x4E,
                                            0x61, 0x6D, 0x65, 0x24, 0x20, 0x3D, 0x20, 0x27};
    const unsigned char progressPrefix[] = {0x41, 0x72, 0x63, 0x50, 0x72, 0x6F, 0x67, 0x72,
                                            0x65, 0x73, 0x73, 0x24, 0x20, 0x3D, 0x20, 0x27};
    EXPECT_EQ(FileNamePrefix, std::string(fileNamePrefix, fileNamePrefix + 16));
    EXPECT_EQ(ProgressPrefix, std::string(progressPrefix, progressPrefix + 16));
}

class StatementChannel : public ::testing::Test {
protected:
    void SetUp() override { ResetFakeAndPlugin(); }
    void TearDown() override { ResetFakeAndPlugin(); }
};

TEST_F(StatementChannel, SendsMessage2247WithWParam1ToTheWindowReadAtSendTime) {
    SetParentWindow(FakeHostWindow);
    SendHostStatement("ArcProgress$ = '1'");
    SendHostStatement("ArcProgress$ = '2'");
    Fake().liveWindows.push_back(0x5678);
    SetParentWindow(0x5678);
    SendHostStatement("ArcProgress$ = '3'");

    ASSERT_EQ(Fake().messages.size(), 3u);
    const SentMessage expected[] = {{FakeHostWindow, 2247, 1, "ArcProgress$ = '1'"},
                                    {FakeHostWindow, 2247, 1, "ArcProgress$ = '2'"},
                                    {0x5678, 2247, 1, "ArcProgress$ = '3'"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Fake().messages[i].window, expected[i].window) << i;
        EXPECT_EQ(Fake().messages[i].message, expected[i].message) << i;
        EXPECT_EQ(Fake().messages[i].wParam, expected[i].wParam) << i;
        EXPECT_EQ(Fake().messages[i].statement, expected[i].statement) << i;
    }
}

// Without a window the plug-in still sends each statement to the window of
// the moment (none, or one that is gone), where the system drops it, and
// carries on without a box; a window set later gets the next statement.
TEST_F(StatementChannel, WithoutAWindowTheStatementIsLostQuietly) {
    SetParentWindow(FakeHostWindow);
    SendHostStatement("ArcProgress$ = '1'");
    for (uintptr_t window : {uintptr_t{0}, uintptr_t{0xDEAD}}) {
        SetParentWindow(window);
        SendHostStatement("ArcProgress$ = '2'");
    }
    SetParentWindow(FakeHostWindow);
    SendHostStatement("ArcProgress$ = '3'");

    ASSERT_EQ(Fake().lostMessages.size(), 2u) << "each statement without a window is still sent, once";
    EXPECT_EQ(Fake().lostMessages[0].window, 0u);
    EXPECT_EQ(Fake().lostMessages[1].window, 0xDEADu);
    for (const auto& lost : Fake().lostMessages) {
        EXPECT_EQ(lost.message, 2247u);
        EXPECT_EQ(lost.statement, "ArcProgress$ = '2'");
    }
    EXPECT_EQ(SentStatements(), (std::vector<std::string>{"ArcProgress$ = '1'", "ArcProgress$ = '3'"}))
        << "the host's window gets none of the lost statements";
    EXPECT_TRUE(Fake().infoBoxes.empty()) << "lost quietly: no box";
}

}  // namespace
