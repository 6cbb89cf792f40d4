// Transaction log on a screen: the scrolling area and the two-row status
// area, read back through the screen module's copy of the cells.
#include <gtest/gtest.h>

#include "ServerTestUtil.h"
#include "SplitScreen.h"
#include "TransLog.h"

using namespace servertest;

namespace {

class TransLogScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        SplitScreen::StartOn(-1, 25, 80);  // the screen copy only, no terminal
        TransLog::StartOptions o;
        o.initialDirectory = dir.path();
        TransLog::Start(o);
        TransLog::StartTransactionLogging(dir / "screen.log", 2);
    }
    void TearDown() override { TransLog::Finish(); }

    // Finds the row whose text (after the time stamp) starts with rest.
    static int RowOf(const std::string& rest) {
        for (unsigned r = 0; r < SplitScreen::Rows(); ++r) {
            std::string t = SplitScreen::RowText(r);
            if (t.size() > 20 && t.compare(20, rest.size(), rest) == 0) return int(r);
        }
        return -1;
    }

    TempDir dir;
};

TEST(TransLogScreenStart, WithAScreenTheStartLevelIsDiskAndScreen) {
    TempDir dir;
    SplitScreen::StartOn(-1, 25, 80);
    TransLog::StartOptions o;
    o.initialDirectory = dir.path();
    TransLog::Start(o);
    EXPECT_EQ(TransLog::CurrentLevel(), 3u);
    EXPECT_EQ(SplitScreen::FirstBottomRow(), 2u);
    EXPECT_EQ(SplitScreen::RowText(0), std::string(80, ' '));
    EXPECT_EQ(SplitScreen::RowText(1), std::string(80, ' '));
    TransLog::Finish();
}

TEST_F(TransLogScreenTest, LinesScrollBelowTheStatusArea) {
    auto id = TransLog::CreateLogID("scr");
    TransLog::LogTransactionL(id, "hello screen");
    int row = RowOf("scr  hello screen");
    ASSERT_GE(row, 2);
    std::string text = SplitScreen::RowText(unsigned(row));
    EXPECT_TRUE(IsLogLine(text.substr(0, 20 + 17), "scr  hello screen")) << text;
    EXPECT_EQ(text.substr(37), std::string(80 - 37, ' '));
    TransLog::UpdateTopScreenLine(0, "STATUS");
    for (int i = 0; i < 40; ++i) TransLog::LogTransaction(id, "line " + std::to_string(i));
    EXPECT_EQ(SplitScreen::RowText(0).substr(0, 6), "STATUS");
    EXPECT_EQ(SplitScreen::RowText(1), std::string(80, ' '));
    EXPECT_EQ(RowOf("scr  line 39"), 23);  // the cursor waits on the blank last row
}

TEST_F(TransLogScreenTest, ControlCharactersNeverReachTheScreenRaw) {
    auto id = TransLog::CreateLogID("c");
    TransLog::LogTransaction(id, std::string("a\x1b[2Jb\x07z\r\n"));
    int row = RowOf("c  a");
    ASSERT_GE(row, 2);
    std::string text = SplitScreen::RowText(unsigned(row));
    EXPECT_EQ(text.substr(20, 25), "c  a\\x1b[2Jb\\x07z\\x0d\\x0a") << text;
    for (char ch : text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
}

TEST_F(TransLogScreenTest, StatusLineUpdatesKeepItsLength) {
    struct Case {
        unsigned pos;
        const char* text;
        std::string row0;  // columns 0..9 and 74..79 of row 0 afterwards
    } cases[] = {
        {5, "STATUS", "     STATU"},
        {100, "beyond", "     STATU"},  // beyond the width: nothing changes
        {0, "ab", "ab   STATU"},
    };
    for (const auto& c : cases) {
        TransLog::UpdateTopScreenLine(c.pos, c.text);
        EXPECT_EQ(SplitScreen::RowText(0).substr(0, 10), c.row0) << c.text;
    }
    TransLog::UpdateTopScreenLine(76, "ABCDEFG");  // cut at the screen's edge
    EXPECT_EQ(SplitScreen::RowText(0).substr(74), "  ABCD");
    std::string saved = TransLog::SaveTopScreenLine();
    EXPECT_EQ(saved.size(), 80u);
    EXPECT_EQ(saved.substr(0, 10), "ab   STATU");
    EXPECT_EQ(saved.substr(76), "ABCD");

    TransLog::RestoreTopScreenLine(std::string(80, '='));
    EXPECT_EQ(SplitScreen::RowText(0), std::string(80, '='));
    TransLog::RestoreTopScreenLine(saved);
    EXPECT_EQ(SplitScreen::RowText(0), saved);

    // A restored line longer than the screen keeps its length through updates.
    TransLog::RestoreTopScreenLine(std::string(100, '-'));
    TransLog::UpdateTopScreenLine(78, "XYZ");
    std::string longer = TransLog::SaveTopScreenLine();
    EXPECT_EQ(longer.size(), 100u);
    EXPECT_EQ(longer.substr(76, 6), "--XY--");
}

// When something has written over the status area, the next log line
// redraws both rows from the stored status line.
TEST_F(TransLogScreenTest, OverwrittenStatusAreaIsRedrawn) {
    TransLog::UpdateTopScreenLine(3, "busy");
    {
        SplitScreen::ScreenLock lock;
        SplitScreen::WriteStringAt(0, 0, std::string(80, '#'));
        SplitScreen::WriteStringAt(1, 0, "stray output");
    }
    auto id = TransLog::CreateLogID("r");
    TransLog::LogTransactionL(id, "next");
    EXPECT_EQ(SplitScreen::RowText(1), std::string(80, ' '));
    // The stored line carries the start-up marker in column 0.
    EXPECT_EQ(SplitScreen::RowText(0).substr(0, 8), ".  busy ");
}

}  // namespace
