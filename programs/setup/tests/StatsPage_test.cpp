// The statistics page without a display: the block's byte layout, the
// suggested limit, live figures from a block published as the server does,
// the saved figures when the block or its lock is absent, a lock held longer
// than the page waits, the switch written at once, and no local block read
// in remote mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupTestHelpers.h"
#include "StatsPage.h"
#include "StatsPublisher.h"

using namespace SetupTest;
using namespace std::chrono_literals;

namespace {

using Bytes8 = std::vector<std::uint8_t>;

StatsPage::Block Figures(std::initializer_list<std::pair<double, double>> records) {
    StatsPage::Block b{};
    std::size_t i = 0;
    for (auto [rate, duration] : records) b[i++] = {7, rate, duration};
    return b;
}

Bytes8 BlockBytes(const StatsPage::Block& b) {
    auto a = StatsPage::Encode(b);
    return Bytes8(a.begin(), a.end());
}

TEST(StatsBlock, LayoutAndSuggestion) {
    StatsPage::Block b{};
    b[1] = {0x01020304u, 0.5, 8.0};
    auto bytes = StatsPage::Encode(b);
    // Record 1 starts at byte 20: the arrival time, then two little-endian doubles.
    EXPECT_EQ(bytes[20], 0x04);
    EXPECT_EQ(bytes[23], 0x01);
    EXPECT_EQ(bytes[24 + 7], 0x3F);  // 0.5 = 0x3FE0000000000000
    EXPECT_EQ(bytes[24 + 6], 0xE0);
    EXPECT_EQ(bytes[32 + 7], 0x40);  // 8.0 = 0x4020000000000000
    EXPECT_EQ(bytes[32 + 6], 0x20);
    auto back = StatsPage::Decode(bytes);
    EXPECT_EQ(back[1].lastarrival, 0x01020304u);
    EXPECT_EQ(back[1].lambdaest, 0.5);
    EXPECT_EQ(back[1].muinvest, 8.0);

    struct {
        double rate, duration;
        std::uint32_t suggestion;
    } const cases[] = {
        {0.5, 8, 12},           // ρ = 4: 4 + 6 + 2
        {0, 100, 2},            // ρ = 0
        {1, 2, 8},              // ρ = 2: 2 + 4.24 + 2 = 8.24
        {-1, 5, 2},             // a damaged block never gives less than an idle one
        {NAN, 1, 2},
        {1e300, 1e300, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatsPage::Suggestion(c.rate, c.duration), c.suggestion) << c.rate << " " << c.duration;
    EXPECT_EQ(StatsPage::Figure(0.5).size(), 10u);
}

class StatsPageTest : public ServerDirTest {
protected:
    void SetUp() override {
        ServerDirTest::SetUp();
        names = StatsPublisher::UniqueNames(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    std::unique_ptr<StatsPage::Page> Open(std::chrono::milliseconds wait = 200ms) {
        auto p = std::make_unique<StatsPage::Page>(names, wait);
        p->LoadValues();
        return p;
    }

    StatsPage::SharedNames names;
};

TEST_F(StatsPageTest, ShowsTheLiveFiguresOfAPublishedBlock) {
    ASSERT_TRUE(PutItem(profile, "$SYS", "stats", BlockBytes(Figures({{9, 9}}))));
    StatsPublisher publisher(names);
    ASSERT_TRUE(publisher.Ok());
    ASSERT_TRUE(publisher.Write(Figures({{0.5, 8}, {2, 0.25}, {0, 0}, {1, 2}})));
    auto page = Open();
    ASSERT_TRUE(page->Live());
    EXPECT_EQ(page->FiguresFrom(), StatsPage::Source::Live);
    const auto& g = StatsPage::Groups();
    EXPECT_EQ(page->FieldText(g[0].rate), StatsPage::Figure(0.5));
    EXPECT_EQ(page->FieldText(g[0].duration), StatsPage::Figure(8));
    EXPECT_EQ(page->FieldText(g[0].suggestion), "12");
    EXPECT_EQ(page->FieldText(g[1].suggestion), "4");  // ρ = 0.5: 0.5 + 2.12 + 2
    EXPECT_EQ(page->FieldText(g[2].suggestion), "2");
    EXPECT_EQ(page->FieldText(g[3].suggestion), "8");
    // The next refresh shows what the server wrote since.
    ASSERT_TRUE(publisher.Write(Figures({{1, 16}})));
    EXPECT_TRUE(page->Refresh());
    EXPECT_EQ(page->FieldText(g[0].suggestion), "30");  // 16 + 12 + 2
}

TEST_F(StatsPageTest, FallsBackToTheSavedFiguresWithoutTheBlockOrItsLock) {
    ASSERT_TRUE(PutItem(profile, "$SYS", "stats", BlockBytes(Figures({{0.5, 8}}))));
    const auto& g = StatsPage::Groups();
    {
        auto page = Open();  // nothing published
        EXPECT_FALSE(page->Live());
        EXPECT_FALSE(page->Refresh());  // nothing to refresh
        EXPECT_EQ(page->FiguresFrom(), StatsPage::Source::Saved);
        EXPECT_EQ(page->FieldText(g[0].suggestion), "12");
    }
    {
        // The memory without its lock is not a live block.
        StatsPublisher half(names);
        ASSERT_TRUE(half.Ok());
        ASSERT_TRUE(half.Write(Figures({{1, 1}})));
        std::string lock = names.lock;
        names.lock += ".missing";
        auto page = Open();
        names.lock = lock;
        EXPECT_FALSE(page->Live());
        EXPECT_EQ(page->FieldText(g[0].suggestion), "12");
    }
    // A saved block of another size is ignored: zeros.
    ASSERT_TRUE(PutItem(profile, "$SYS", "stats", Bytes8(99, 0x40)));
    auto page = Open();
    EXPECT_EQ(page->FieldText(g[0].suggestion), "2");
    EXPECT_EQ(page->FieldText(g[0].rate), StatsPage::Figure(0));
}

TEST_F(StatsPageTest, ALockHeldLongerThanTheLimitKeepsThePageWorking) {
    StatsPublisher publisher(names);
    ASSERT_TRUE(publisher.Ok());
    ASSERT_TRUE(publisher.Write(Figures({{0.5, 8}})));
    auto page = Open(50ms);
    const auto& g = StatsPage::Groups();
    EXPECT_EQ(page->FieldText(g[0].suggestion), "12");
    // The server keeps its lock; held by this very thread, an unbounded
    // wait would never return.
    ASSERT_TRUE(publisher.Hold());
    EXPECT_TRUE(page->Refresh());
    EXPECT_EQ(page->FiguresFrom(), StatsPage::Source::Busy);
    EXPECT_EQ(page->FieldText(g[0].suggestion), "12");  // the last figures stay
    publisher.Release();
    EXPECT_TRUE(page->Refresh());
    EXPECT_EQ(page->FiguresFrom(), StatsPage::Source::Live);
    // The page gave the lock back: the server can take it again at once.
    ASSERT_TRUE(publisher.Write(Figures({{1, 16}})));
    EXPECT_TRUE(page->Refresh());
    EXPECT_EQ(page->FieldText(g[0].suggestion), "30");
}

TEST_F(StatsPageTest, TheSwitchIsWrittenWhenClicked) {
    auto page = Open();
    EXPECT_FALSE(page->Enabled());
    EXPECT_FALSE(GetItem(profile, "$SYS", "statsenable"));
    page->SetChecked(StatsPage::ID::Enable, true);
    page->Edited(StatsPage::ID::Enable);
    EXPECT_EQ(GetItem(profile, "$SYS", "statsenable"), Bytes8{1});
    page->SetChecked(StatsPage::ID::Enable, false);
    page->Edited(StatsPage::ID::Enable);
    EXPECT_EQ(GetItem(profile, "$SYS", "statsenable"), Bytes8{0});
}

TEST_F(StatsPageTest, RemoteModeNeverReadsThisMachinesBlock) {
    TempDir remote, client;
    ASSERT_TRUE(PutItem(remote / "Kelvor.INI", "$SYS", "stats", BlockBytes(Figures({{0.5, 8}}))));
    StatsPublisher local(names);  // a server running on this workstation
    ASSERT_TRUE(local.Ok());
    ASSERT_TRUE(local.Write(Figures({{1, 16}})));
    ResetModules();
    ChDir here(client.Path());
    StandIn standin(remote.Path(), "pw-for-test");
    ASSERT_TRUE(standin.Running());
    ASSERT_TRUE(ConnectRemote(standin.Port(), "pw-for-test", remote.Path()));
    RProfstore::SetRemote(true);
    KVSINI::SetTNIMode(false);
    auto page = Open();
    EXPECT_FALSE(page->Live());
    EXPECT_EQ(page->FiguresFrom(), StatsPage::Source::Saved);
    EXPECT_EQ(page->FieldText(StatsPage::Groups()[0].suggestion), "12");  // the remote's saved figures
    page->SetChecked(StatsPage::ID::Enable, true);
    page->Edited(StatsPage::ID::Enable);
    Remote::Disconnect();
    ResetModules();
    EXPECT_EQ(GetItem(remote / "Kelvor.INI", "$SYS", "statsenable"), Bytes8{1});
}

}  // namespace
