// The three option pages without a display: every key's default and stored
// form, the first store of an empty profile, a loaded profile written back
// unchanged, the edge cases of their controls, the checked 16-bit numbers
// and bind address, the host-name look-up off the window's thread, and the
// same bytes locally and through the stand-in server.
#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KVSINI.h"
#include "OptionP1.h"
#include "OptionP2.h"
#include "OptionP3.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUPage1.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

namespace ID1 = OptionP1::ID;
namespace ID2 = OptionP2::ID;
namespace ID3 = OptionP3::ID;

using Bytes8 = std::vector<std::uint8_t>;
Bytes8 U8(std::uint8_t v) { return {v}; }
// Low byte first: 40000 is 0x9C40 and becomes {0x40, 0x9C}, while 100 becomes {100, 0}. The first
// cast keeps just the low eight bits.
Bytes8 U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

// The fixed answer of the replaced look-up, so that the stored OurHostName does not depend on the
// machine running the tests.
constexpr const char* TestHostName = "mail.example.test";

// Every key of the three pages as the first store of an empty profile
// writes it: key, stored bytes.
const std::vector<std::pair<std::string, Bytes8>>& FirstStoreOfEmptyProfile() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid. AuthMethods is a sum, 2 plain + 4 login + 8 CRAM-MD5 = 14. OnlineOption 2 is
    // "always", pmchecklevel 1 is "copy", BindAddr 0 means every address, and BounceBytes 0
    // attaches the whole original.
    static const std::vector<std::pair<std::string, Bytes8>> keys = {
        // OptionP1
        {"BadPasswordLimit", Card({4})},
        {"CheckNoDNS", U8(1)},
        {"CheckNoRDNS", U8(1)},
        {"MAILFROMcheck", U8(1)},
        {"SPFenabled", U8(0)},
        {"AuthTime", Card({0})},
        {"AuthMethods", Card({14})},
        {"UseFixedLocalName", U8(0)},
        {"OurHostName", Bytes(TestHostName)},
        // OptionP2
        {"OnlineOption", Card({2})},
        {"pmchecklevel", U8(1)},
        {"MaxRecipientsPerItem", U16(100)},
        {"RetryHours", U16(100)},
        {"SingleMatch", U8(0)},
        {"OutputThreads", U16(16)},
        // OptionP3
        {"BindAddr", Card({0})},
        {"BounceBytes", Card({0})},
        {"MaxMessageSize", Card({0xFFFFFFFFu})},
    };
    return keys;
}

// A profile with a value other than the default in every key.
const std::vector<std::pair<std::string, Bytes8>>& AllKeysSet() {
    // AuthMethods 6 is plain (2) and login (4) without CRAM-MD5 (8). The recipients' 40000 does
    // not fit a signed 16-bit number, so a signed read would show up. The bind address is given as
    // its four bytes in written order.
    static const std::vector<std::pair<std::string, Bytes8>> keys = {
        {"BadPasswordLimit", Card({7})},
        {"CheckNoDNS", U8(0)},
        {"CheckNoRDNS", U8(0)},
        {"MAILFROMcheck", U8(0)},
        {"SPFenabled", U8(1)},
        {"AuthTime", Card({45})},
        {"AuthMethods", Card({6})},
        {"UseFixedLocalName", U8(1)},
        {"OurHostName", Bytes("smtp.example.org")},
        {"OnlineOption", Card({1})},
        {"pmchecklevel", U8(0)},
        {"MaxRecipientsPerItem", U16(40000)},
        {"RetryHours", U16(48)},
        {"SingleMatch", U8(1)},
        {"OutputThreads", U16(32)},
        {"BindAddr", Bytes8{192, 0, 2, 7}},
        {"BounceBytes", Card({2048})},
        {"MaxMessageSize", Card({10000000})},
    };
    return keys;
}

// Keeps the three option pages beside a basic page, since the thread count of page 2 shows up
// there. The host-name look-up is replaced for each test, so that no test waits for a real
// resolver.
class OptionPagesTest : public ServerDirTest {
protected:
    void SetUp() override {
        ServerDirTest::SetUp();
        // Set before a page can load, because loading a profile without a stored name starts the
        // look-up.
        OptionP1::SetHostNameLookup([] { return std::string(TestHostName); });
        OptionP1::SetLookupTimeLimit(std::chrono::seconds(5));
    }
    // The look-up function and its time limit belong to the module and not to a page, so they
    // would carry over into the next test. They are put back after the pages are gone, and the
    // basic page goes after page 2, which reports to it.
    void TearDown() override {
        p1.reset();
        p2.reset();
        p3.reset();
        basic.reset();
        OptionP1::SetHostNameLookup({});
        OptionP1::SetLookupTimeLimit(std::chrono::seconds(5));
        ServerDirTest::TearDown();
    }
    // Being an ASSERT inside a helper, a failed write ends this loop but not the calling test.
    void Seed(const std::vector<std::pair<std::string, Bytes8>>& keys) {
        for (const auto& [key, bytes] : keys) ASSERT_TRUE(PutItem(profile, "$SYS", key, bytes));
    }
    // The basic page first, as the notebook makes it: option page 2 reports
    // its thread count there.
    void LoadAll() {
        basic = std::make_unique<SUPage1::Page>();
        basic->LoadValues();
        p1 = std::make_unique<OptionP1::Page>();
        p1->LoadValues();
        p2 = std::make_unique<OptionP2::Page>();
        p2->LoadValues();
        p3 = std::make_unique<OptionP3::Page>();
        p3->LoadValues();
    }
    bool StoreAll() {
        // The three stores run before their results are joined. Written as one && expression, a
        // refusal on page 1 would skip the stores of pages 2 and 3.
        bool a = p1->StoreData(), b = p2->StoreData(), c = p3->StoreData();
        return a && b && c;
    }
    // $SYS without the basic page's keys.
    std::map<std::string, Bytes8> OptionKeys() {
        auto s = ReadSnapshot(profile)["$SYS"];
        // These two belong to the basic page and would otherwise disturb the exact comparison with
        // the option pages' key lists.
        for (const char* k : {"MailRoot", "Language"}) s.erase(k);
        return s;
    }

    // Declared first and so destroyed last, should the fixture ever go without TearDown having
    // emptied the pointers.
    std::unique_ptr<SUPage1::Page> basic;
    std::unique_ptr<OptionP1::Page> p1;
    std::unique_ptr<OptionP2::Page> p2;
    std::unique_ptr<OptionP3::Page> p3;
};

TEST_F(OptionPagesTest, AnEmptyProfileShowsTheDefaultsAndWritesThemAtTheFirstStore) {
    LoadAll();
    struct Text {
        const PageModel::Model* page;
        int id;
        std::string text;
    } texts[] = {{p1.get(), ID1::BadPasswordLimit, "4"},   {p1.get(), ID1::AuthTime, "0"},
                 {p2.get(), ID2::MaxRecipients, "100"},    {p2.get(), ID2::RetryHours, "100"},
                 {p2.get(), ID2::OutputThreads, "16"},     {p3.get(), ID3::BounceBytes, "0"},
                 {p3.get(), ID3::MaxMessageSize, "4294967295"}};
    for (const auto& t : texts) EXPECT_EQ(t.page->Text(t.id), t.text) << t.id;
    struct Check {
        const PageModel::Model* page;
        int id;
        bool on;
    } checks[] = {{p1.get(), ID1::BadPasswordEnabled, true}, {p1.get(), ID1::CheckNoDNS, true},
                  {p1.get(), ID1::CheckNoRDNS, true},        {p1.get(), ID1::MAILFROMcheck, true},
                  {p1.get(), ID1::SPFenabled, false},        {p1.get(), ID1::POPbeforeSMTP, false},
                  {p1.get(), ID1::Plain, true},              {p1.get(), ID1::Login, true},
                  {p1.get(), ID1::CramMD5, true},            {p1.get(), ID1::UseFixedLocalName, false},
                  {p2.get(), ID2::OnlineONLINE, false},      {p2.get(), ID2::OnlineDialup, false},
                  {p2.get(), ID2::OnlineAlways, true},       {p2.get(), ID2::PMDisabled, false},
                  {p2.get(), ID2::PMCopy, true},             {p2.get(), ID2::PMReject, false},
                  {p2.get(), ID2::SingleMatch, false},       {p3.get(), ID3::BindAll, true},
                  {p3.get(), ID3::BindSpecific, false},      {p3.get(), ID3::AttachOriginal, true}};
    for (const auto& c : checks) EXPECT_EQ(c.page->Checked(c.id), c.on) << c.id;
    // The controls that depend on others.
    EXPECT_TRUE(p1->Visible(ID1::BadPasswordLimit));
    // The time waits for its POP-before-SMTP box, the host name for the fixed-name box and the
    // bind address for "this address only". All three are off by default. The byte count is
    // hidden, not just disabled, while the whole original is attached.
    EXPECT_FALSE(p1->Enabled(ID1::AuthTime));
    EXPECT_FALSE(p1->Enabled(ID1::OurHostName));
    EXPECT_FALSE(p3->Enabled(ID3::BindAddress));
    EXPECT_FALSE(p3->Visible(ID3::BounceBytes));
    EXPECT_EQ(basic->ThreadCount(), 16u + 12u + 10u);  // the outbound threads are counted

    // Nothing was edited: missing keys are written from the defaults. The host name comes from
    // another thread, so page 1's store may first have to wait for the look-up to deliver it.
    EXPECT_TRUE(StoreAll());
    // Copied into a map so that the order of the list above does not matter.
    std::map<std::string, Bytes8> expected(FirstStoreOfEmptyProfile().begin(),
                                           FirstStoreOfEmptyProfile().end());
    EXPECT_EQ(OptionKeys(), expected);
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(OptionPagesTest, ALoadedProfileIsWrittenBackUnchanged) {
    Seed(AllKeysSet());
    auto before = FileBytes(profile);
    LoadAll();
    EXPECT_EQ(p1->Text(ID1::BadPasswordLimit), "7");
    EXPECT_EQ(p1->Text(ID1::AuthTime), "45");
    EXPECT_TRUE(p1->Checked(ID1::Plain));
    EXPECT_TRUE(p1->Checked(ID1::Login));
    // The stored 6 has no 8 in it, so CRAM-MD5 is off while plain (2) and login (4) are on.
    EXPECT_FALSE(p1->Checked(ID1::CramMD5));
    EXPECT_EQ(p1->Text(ID1::OurHostName), "smtp.example.org");
    EXPECT_FALSE(p1->LookupPending());  // a stored name is not looked up
    EXPECT_TRUE(p2->Checked(ID2::OnlineDialup));
    EXPECT_TRUE(p2->Checked(ID2::PMDisabled));
    EXPECT_EQ(p2->Text(ID2::MaxRecipients), "40000");
    EXPECT_EQ(p3->Text(ID3::BindAddress), "192.0.2.7");
    EXPECT_TRUE(p3->Checked(ID3::BindSpecific));
    EXPECT_EQ(p3->Text(ID3::BounceBytes), "2048");
    EXPECT_TRUE(p3->Visible(ID3::BounceBytes));
    // The 32 stored outbound threads have already reached the basic page by loading alone: 32 + 12
    // + 10 = 54.
    EXPECT_EQ(basic->ThreadCount(), 32u + 12u + 10u);
    // Stored ahead of the comparison so that keys the basic page adds do not count as changes by
    // the option pages.
    basic->StoreData(false);
    before = FileBytes(profile);  // with the basic page's own first keys
    EXPECT_TRUE(StoreAll());
    EXPECT_EQ(FileBytes(profile), before);
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(OptionPagesTest, OnlyWhatChangedIsWritten) {
    Seed(AllKeysSet());
    // A key that none of the pages knows; it has to survive their stores.
    ASSERT_TRUE(PutItem(profile, "$SYS", "OnlyHere", Bytes("keep")));
    LoadAll();
    auto before = OptionKeys();
    p1->SetChecked(ID1::SPFenabled, false);
    p1->Edited(ID1::SPFenabled);
    p2->SetText(ID2::RetryHours, "72");
    p2->Edited(ID2::RetryHours);
    EXPECT_TRUE(StoreAll());
    auto after = OptionKeys();
    EXPECT_EQ(after["SPFenabled"], U8(0));
    EXPECT_EQ(after["RetryHours"], U16(72));
    // The two edited keys are removed from both maps, so what is left must be identical, the
    // unknown key included.
    after.erase("SPFenabled");
    after.erase("RetryHours");
    before.erase("SPFenabled");
    before.erase("RetryHours");
    EXPECT_EQ(after, before);
}

TEST_F(OptionPagesTest, ADamagedProfileTakesNoEditsAndIsNeverReplaced) {
    WriteFile(profile, "\xFF\xFF\xFF\xFF not a profile");
    auto damaged = FileBytes(profile);
    LoadAll();
    // The element type is spelled out because the three pointers have different types, and a plain
    // braced list could not settle on one.
    for (PageModel::Model* p : std::initializer_list<PageModel::Model*>{p1.get(), p2.get(), p3.get()})
        EXPECT_TRUE(p->ReadOnly());
    // With an unreadable profile no look-up is started, as its result could not be stored anyway.
    EXPECT_FALSE(p1->LookupPending());
    p2->SetText(ID2::RetryHours, "5");
    // The page answers an edit with no reaction at all, so the window has nothing to update.
    EXPECT_EQ(p2->Edited(ID2::RetryHours), PageModel::Reaction::None);
    EXPECT_FALSE(StoreAll());
    EXPECT_EQ(FileBytes(profile), damaged);
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

// ------------------------------------------------------------ option page 1

TEST_F(OptionPagesTest, AuthMethodsDropTheBitWithoutAControl) {
    Seed({{"AuthMethods", Card({3})}});  // cheat and plain
    LoadAll();
    EXPECT_TRUE(p1->Checked(ID1::Plain));
    EXPECT_FALSE(p1->Checked(ID1::Login));
    EXPECT_FALSE(p1->Checked(ID1::CramMD5));
    p1->StoreData();
    // The value is rebuilt from the three boxes: of 3 = 1 + 2 only plain (2) has a control. The 1
    // disappears at the store although nobody edited the page.
    EXPECT_EQ(GetItem(profile, "$SYS", "AuthMethods"), Card({2}));
}

TEST_F(OptionPagesTest, BoxesDecideTheLimitAndTheAuthenticationTime) {
    Seed({{"BadPasswordLimit", Card({0})}, {"AuthTime", Card({0})}});
    LoadAll();
    // A stored limit of 0 means the check is off, so the box is clear and both the field and its
    // label are hidden.
    EXPECT_FALSE(p1->Checked(ID1::BadPasswordEnabled));
    EXPECT_FALSE(p1->Visible(ID1::BadPasswordLimit));
    EXPECT_FALSE(p1->Visible(ID1::BadPasswordLabel));
    // Checking the box offers the default limit; the time follows its box.
    p1->SetChecked(ID1::BadPasswordEnabled, true);
    p1->Edited(ID1::BadPasswordEnabled);
    EXPECT_TRUE(p1->Visible(ID1::BadPasswordLimit));
    // The default 4 is offered in place of the stored 0, since a 0 would switch the check off
    // again.
    EXPECT_EQ(p1->Text(ID1::BadPasswordLimit), "4");
    p1->SetChecked(ID1::POPbeforeSMTP, true);
    p1->Edited(ID1::POPbeforeSMTP);
    EXPECT_TRUE(p1->Enabled(ID1::AuthTime));
    p1->SetText(ID1::AuthTime, "40000");  // minutes beyond a signed 16-bit number
    p1->Edited(ID1::AuthTime);
    EXPECT_TRUE(p1->StoreData());
    EXPECT_EQ(GetItem(profile, "$SYS", "BadPasswordLimit"), Card({4}));
    EXPECT_EQ(GetItem(profile, "$SYS", "AuthTime"), Card({40000}));
    // Unchecked, the fields are not used: 0 is stored whatever they hold.
    p1->SetChecked(ID1::POPbeforeSMTP, false);
    // No Edited call follows these two changes: the store reads the boxes as they stand. The
    // fields still hold 4 and 40000, but both keys become 0.
    p1->SetChecked(ID1::BadPasswordEnabled, false);
    EXPECT_TRUE(p1->StoreData());
    EXPECT_EQ(GetItem(profile, "$SYS", "BadPasswordLimit"), Card({0}));
    EXPECT_EQ(GetItem(profile, "$SYS", "AuthTime"), Card({0}));
}

TEST_F(OptionPagesTest, ANumberThatIsNoneIsRefusedAndTheOldValueKept) {
    Seed(AllKeysSet());
    LoadAll();
    // Trailing letters, an empty text, a negative number and one above 65535. The seeded 7 has to
    // survive each of them.
    for (const char* bad : {"12x", "", "-3", "99999"}) {
        p1->SetText(ID1::BadPasswordLimit, bad);
        EXPECT_FALSE(p1->Valid(ID1::BadPasswordLimit)) << bad;
        EXPECT_FALSE(p1->StoreData()) << bad;
        EXPECT_EQ(GetItem(profile, "$SYS", "BadPasswordLimit"), Card({7})) << bad;
        EXPECT_FALSE(RProfstore::TakeFailures().empty()) << bad;
    }
}

// A resolver that answers only when the test lets it.
struct SlowResolver {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. It is never set back, so one Release answers the waiting call and later ones
    // as well.
    bool release = false;
    std::atomic<int> calls{0};
    std::string Answer() {
        ++calls;
        std::unique_lock<std::mutex> lock(m);
        // The condition is tested before sleeping, so a Release that came first is not missed.
        // After 20 seconds the call returns its name anyway, which keeps a test that never
        // releases from leaving a thread blocked for good.
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return release; });
        return "late.example.test";
    }
    void Release() {
        // Setting the flag under the lock closes the gap between the waiter's test and its sleep,
        // where a notification would be lost.
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
};

// Calls done on the test's own thread about every 10 ms and gives up after 10 seconds. It is tried
// at least once before the time is looked at, and the steady clock ignores changes of the system
// time.
bool WaitUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(OptionPagesTest, TheHostNameLookUpNeverHoldsTheWindow) {
    auto resolver = std::make_shared<SlowResolver>();
    // The lambda holds its own share of the resolver, because the look-up thread may still be
    // inside Answer when the test's pointer is gone.
    OptionP1::SetHostNameLookup([resolver] { return resolver->Answer(); });
    LoadAll();  // returns although the resolver has not answered
    EXPECT_TRUE(p1->LookupPending());
    EXPECT_EQ(p1->Text(ID1::OurHostName), "");
    std::vector<int> told;
    auto sub = p1->Subscribe([&](int id) { told.push_back(id); });
    // No answer yet, so polling returns false at once instead of waiting.
    EXPECT_FALSE(p1->PollHostName());
    resolver->Release();
    // Polling is what brings the name into the page. It returns true on the call that takes it
    // over, and the subscriber is told then.
    ASSERT_TRUE(WaitUntil([&] { return p1->PollHostName(); }));
    EXPECT_EQ(p1->Text(ID1::OurHostName), "late.example.test");
    // Exactly one notice: neither the empty poll above nor the store below may add another.
    EXPECT_EQ(told, std::vector<int>{ID1::OurHostName});
    EXPECT_FALSE(p1->LookupPending());
    p1->StoreData();
    EXPECT_EQ(GetItem(profile, "$SYS", "OurHostName"), Bytes("late.example.test"));
}

TEST_F(OptionPagesTest, AStoreWaitsForTheLookUpOnlyUpToItsLimit) {
    auto resolver = std::make_shared<SlowResolver>();
    OptionP1::SetHostNameLookup([resolver] { return resolver->Answer(); });
    // Far below the resolver's 20 seconds, so the store must run into the limit.
    OptionP1::SetLookupTimeLimit(std::chrono::milliseconds(200));
    LoadAll();
    // A missing host name is not a failure of the store; the page's other keys are written.
    EXPECT_TRUE(p1->StoreData());
    // Nothing found in time: nothing written, the next opening tries again.
    EXPECT_FALSE(GetItem(profile, "$SYS", "OurHostName"));
    // The store has given up on this look-up, so an answer that comes later finds nobody waiting.
    EXPECT_FALSE(p1->LookupPending());
    // Lets the look-up thread finish now and gives the late answer a chance to arrive before the
    // checks.
    resolver->Release();
    // A late answer changes nothing any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p1->PollHostName());
    EXPECT_EQ(p1->Text(ID1::OurHostName), "");
}

TEST_F(OptionPagesTest, ANameTypedDuringTheLookUpWins) {
    auto resolver = std::make_shared<SlowResolver>();
    OptionP1::SetHostNameLookup([resolver] { return resolver->Answer(); });
    LoadAll();
    p1->SetText(ID1::OurHostName, "typed.example.test");
    p1->Edited(ID1::OurHostName);
    resolver->Release();
    // Waits for the look-up to end, not for a true result from polling, because here the answer is
    // to be dropped in favour of the typed name.
    ASSERT_TRUE(WaitUntil([&] {
        p1->PollHostName();
        return !p1->LookupPending();
    }));
    EXPECT_EQ(p1->Text(ID1::OurHostName), "typed.example.test");
    EXPECT_TRUE(p1->StoreData());
    EXPECT_EQ(GetItem(profile, "$SYS", "OurHostName"), Bytes("typed.example.test"));
}

// ------------------------------------------------------------ option page 2

// The two counts were read as signed 16-bit numbers: 40000 stored 1.
TEST_F(OptionPagesTest, RecipientsAndRetryHoursTakeOneTo65535) {
    LoadAll();
    // The value counts only when stored is true. Spaces around a number are accepted, so " 250 "
    // is stored as 250, while 0 and 65536 lie just outside the range on either side.
    struct Case {
        const char* text;
        bool stored;
        std::uint16_t value;
    } cases[] = {{"40000", true, 40000}, {"65535", true, 65535}, {"1", true, 1},
                 {" 250 ", true, 250},   {"0", false, 0},        {"65536", false, 0},
                 {"-1", false, 0},       {"70000", false, 0},    {"ten", false, 0}};
    std::uint16_t last = 100;
    for (const auto& c : cases) {
        for (int id : {ID2::MaxRecipients, ID2::RetryHours}) {
            p2->SetText(id, c.text);
            p2->Edited(id);
            EXPECT_EQ(p2->Valid(id), c.stored) << c.text;
        }
        EXPECT_EQ(p2->StoreData(), c.stored) << c.text;
        auto failures = RProfstore::TakeFailures();
        EXPECT_EQ(failures.empty(), c.stored) << c.text;
        // Follows the last accepted number. From "0" on the texts are refused, so the profile has
        // to go on showing 250.
        if (c.stored) last = c.value;
        EXPECT_EQ(GetItem(profile, "$SYS", "MaxRecipientsPerItem"), U16(last)) << c.text;
        EXPECT_EQ(GetItem(profile, "$SYS", "RetryHours"), U16(last)) << c.text;
    }
}

TEST_F(OptionPagesTest, StoredValuesOutsideTheControlsAreShownInRange) {
    // Each number here is one its control cannot show. Zeros rise to 1, 500 threads fall to 64,
    // the unknown online option 7 becomes "always" and check level 5 becomes "reject".
    Seed({{"MaxRecipientsPerItem", U16(0)},
          {"RetryHours", U16(0)},
          {"OnlineOption", Card({7})},
          {"pmchecklevel", U8(5)},
          {"OutputThreads", U16(500)}});
    LoadAll();
    EXPECT_EQ(p2->Text(ID2::MaxRecipients), "1");
    EXPECT_EQ(p2->Text(ID2::RetryHours), "1");
    EXPECT_TRUE(p2->Checked(ID2::OnlineAlways));
    EXPECT_TRUE(p2->Checked(ID2::PMReject));
    EXPECT_EQ(p2->Text(ID2::OutputThreads), "64");
    // The store writes the values as shown, so the corrected numbers replace the seeded ones
    // without an edit.
    p2->StoreData();
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxRecipientsPerItem"), U16(1));
    EXPECT_EQ(GetItem(profile, "$SYS", "OnlineOption"), Card({2}));
    EXPECT_EQ(GetItem(profile, "$SYS", "pmchecklevel"), U8(2));
    EXPECT_EQ(GetItem(profile, "$SYS", "OutputThreads"), U16(64));
}

TEST_F(OptionPagesTest, ARadioButtonClearsTheOthersOfItsGroup) {
    LoadAll();
    std::vector<int> told;
    auto sub = p2->Subscribe([&](int id) { told.push_back(id); });
    p2->SetChecked(ID2::OnlineONLINE, true);
    p2->Edited(ID2::OnlineONLINE);
    EXPECT_FALSE(p2->Checked(ID2::OnlineAlways));
    EXPECT_TRUE(p2->Checked(ID2::PMCopy));  // the other group stays
    // The other two buttons are reported in order, even the dial-up one that was already off. The
    // clicked button is not among them.
    EXPECT_EQ(told, (std::vector<int>{ID2::OnlineDialup, ID2::OnlineAlways}));
    p2->SetChecked(ID2::PMDisabled, true);
    p2->Edited(ID2::PMDisabled);
    p2->StoreData();
    // The online choices are stored by position: 0 for the first, 1 dial-up, 2 always.
    EXPECT_EQ(GetItem(profile, "$SYS", "OnlineOption"), Card({0}));
    EXPECT_EQ(GetItem(profile, "$SYS", "pmchecklevel"), U8(0));
}

TEST_F(OptionPagesTest, OutputThreadsAreClampedAndReachTheBasicPage) {
    LoadAll();
    std::vector<int> told;
    auto sub = basic->Subscribe([&](int id) { told.push_back(id); });
    // The range is 1 to 64: 100 falls to 64, 0 rises to 1, and both ends pass unchanged.
    struct Case {
        const char* typed;
        std::uint32_t threads;
    } cases[] = {{"100", 64}, {"0", 1}, {"8", 8}, {"64", 64}, {"1", 1}};
    for (const auto& c : cases) {
        told.clear();
        p2->SetText(ID2::OutputThreads, c.typed);
        p2->Edited(ID2::OutputThreads);
        EXPECT_EQ(p2->OutputThreadCount(), c.threads) << c.typed;
        // The basic page gets the limited number and not the typed one: "100" gives 64 + 12 + 10 =
        // 86.
        EXPECT_EQ(basic->ThreadCount(), c.threads + 12u + 10u) << c.typed;
        EXPECT_EQ(p2->StoreData(), true) << c.typed;
        EXPECT_EQ(GetItem(profile, "$SYS", "OutputThreads"), U16(static_cast<std::uint16_t>(c.threads)))
            << c.typed;
        // After the store the field shows the number that was really used, so "100" now reads
        // "64".
        EXPECT_EQ(p2->Text(ID2::OutputThreads), std::to_string(c.threads)) << c.typed;
    }
    // A text that is no number changes nothing until it is one.
    p2->SetText(ID2::OutputThreads, "x");
    p2->Edited(ID2::OutputThreads);
    // Still the 1 of the last case above: 1 + 12 + 10 = 23.
    EXPECT_EQ(basic->ThreadCount(), 1u + 12u + 10u);
    EXPECT_FALSE(p2->StoreData());
    EXPECT_EQ(GetItem(profile, "$SYS", "OutputThreads"), U16(1));
}

// ------------------------------------------------------------ option page 3

TEST(OptionP3Address, TextsAndValues) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"192.0.2.7", 0x070200C0u},     {"[10.1.2.3]", 0x0302010Au},   {" 0.0.0.0 ", 0u},
        {"255.255.255.255", 0xFFFFFFFFu}, {" [1.2.3.4] ", 0x04030201u},
        {"256.1.1.1", std::nullopt},    {"1.2.3", std::nullopt},       {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},       {"a.b.c.d", std::nullopt},     {"[1.2.3.4", std::nullopt},
        {"1.2.3.4]", std::nullopt},     {"", std::nullopt},            {"0001.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},     {"1.2.3.4 x", std::nullopt},   {"[]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OptionP3::StringToIPAddress(c.text), c.value) << c.text;
    // The way back, again with the lowest byte printed first.
    EXPECT_EQ(OptionP3::CardinalToDotted(0x070200C0u), "192.0.2.7");
    EXPECT_EQ(OptionP3::CardinalToDotted(0), "0.0.0.0");
}

// "This address only" is offered the server's own address, never a loopback
// one (a host name resolving to 127.0.1.1 is common).
TEST(OptionP3Suggestion, NoLoopbackAddressIsOffered) {
    struct Case {
        std::uint8_t bytes[4];
        const char* offered;
    };
    const Case cases[] = {{{127, 0, 0, 1}, ""},
                          {{127, 0, 1, 1}, ""},
                          {{0, 0, 0, 0}, ""},
                          {{192, 0, 2, 7}, "192.0.2.7"},
                          {{10, 127, 0, 1}, "10.127.0.1"}};
    for (const Case& c : cases) {
        std::uint32_t a = 0;
        // Copying the bytes keeps the address in written order in memory whatever the machine's
        // byte order, just as the function expects it.
        std::memcpy(&a, c.bytes, 4);
        EXPECT_EQ(OptionP3::SuggestedBindAddress(a), c.offered) << c.offered;
    }
}

TEST_F(OptionPagesTest, ABindAddressInBracketsIsStoredFirstNumberFirst) {
    LoadAll();
    p3->SetChecked(ID3::BindSpecific, true);
    p3->Edited(ID3::BindSpecific);
    // The two bind choices form a radio group, so choosing one clears the other, and the address
    // field becomes usable.
    EXPECT_FALSE(p3->Checked(ID3::BindAll));
    EXPECT_TRUE(p3->Enabled(ID3::BindAddress));
    p3->SetText(ID3::BindAddress, "[198.51.100.9]");
    EXPECT_TRUE(p3->StoreData());
    // The brackets are dropped and the bytes follow the order in which the address is written.
    EXPECT_EQ(GetItem(profile, "$SYS", "BindAddr"), (Bytes8{198, 51, 100, 9}));
}

// An address that is not four numbers 0-255 was stored as read.
TEST_F(OptionPagesTest, ABadBindAddressIsRefusedNeverStored) {
    Seed({{"BindAddr", Bytes8{192, 0, 2, 7}}});
    LoadAll();
    // A number above 255, too few numbers, a name and nothing at all. The seeded address has to
    // stay through each pass.
    for (const char* bad : {"300.1.1.1", "1.2.3", "host.example", ""}) {
        p3->SetText(ID3::BindAddress, bad);
        p3->Edited(ID3::BindAddress);
        EXPECT_EQ(p3->InvalidFields(), std::vector<int>{ID3::BindAddress}) << bad;
        EXPECT_FALSE(p3->StoreData()) << bad;
        EXPECT_EQ(GetItem(profile, "$SYS", "BindAddr"), (Bytes8{192, 0, 2, 7})) << bad;
        auto failures = RProfstore::TakeFailures();
        // Exactly one message per refused store. This relies on TakeFailures emptying the list, or
        // the second pass would find two.
        ASSERT_EQ(failures.size(), 1u) << bad;
        EXPECT_NE(failures[0].find("bind address"), std::string::npos) << failures[0];
    }
    // The other keys of the page are stored all the same.
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxMessageSize"), Card({0xFFFFFFFFu}));
    // Under "all addresses" the typed text does not matter.
    p3->SetChecked(ID3::BindAll, true);
    p3->Edited(ID3::BindAll);
    // The field still holds the empty text of the last pass, but it is not checked while the other
    // choice is on.
    EXPECT_TRUE(p3->InvalidFields().empty());
    EXPECT_TRUE(p3->StoreData());
    EXPECT_EQ(GetItem(profile, "$SYS", "BindAddr"), Card({0}));
}

TEST_F(OptionPagesTest, TheWholeOriginalBoxKeepsTheByteCount) {
    LoadAll();
    // No earlier number: 1024.
    p3->SetChecked(ID3::AttachOriginal, false);
    p3->Edited(ID3::AttachOriginal);
    EXPECT_EQ(p3->Text(ID3::BounceBytes), "1024");
    EXPECT_TRUE(p3->Visible(ID3::BounceBytes));
    p3->SetText(ID3::BounceBytes, "3000");
    p3->Edited(ID3::BounceBytes);
    p3->SetChecked(ID3::AttachOriginal, true);
    p3->Edited(ID3::AttachOriginal);
    // Checking the box puts 0 in the field, which is the stored form of "the whole original". The
    // 3000 is remembered by the page.
    EXPECT_EQ(p3->Text(ID3::BounceBytes), "0");
    EXPECT_FALSE(p3->Visible(ID3::BounceBytesLabel));
    p3->StoreData();
    EXPECT_EQ(GetItem(profile, "$SYS", "BounceBytes"), Card({0}));
    p3->SetChecked(ID3::AttachOriginal, false);
    p3->Edited(ID3::AttachOriginal);
    // The remembered number comes back even though a 0 was stored in between; the default of 1024
    // is only for a page without an earlier number.
    EXPECT_EQ(p3->Text(ID3::BounceBytes), "3000");
    p3->StoreData();
    EXPECT_EQ(GetItem(profile, "$SYS", "BounceBytes"), Card({3000}));
}

TEST_F(OptionPagesTest, NoMessageSizeLimitIsWrittenAsTheLargestNumber) {
    Seed({{"MaxMessageSize", Card({0})}});
    LoadAll();
    EXPECT_EQ(p3->Text(ID3::MaxMessageSize), "4294967295");
    // A stored 0 means no limit and is shown as 4294967295. Storing turns it into that number in
    // the profile as well, without an edit.
    p3->StoreData();
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxMessageSize"), Card({0xFFFFFFFFu}));
    // One more than the largest 32-bit number. It must be refused, since cut to 32 bits it would
    // become 0.
    p3->SetText(ID3::MaxMessageSize, "4294967296");
    EXPECT_FALSE(p3->StoreData());
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxMessageSize"), Card({0xFFFFFFFFu}));
}

// ------------------------------------------------------------ local vs remote

void EditAll(OptionP1::Page& p1, OptionP2::Page& p2, OptionP3::Page& p3) {
    p1.SetChecked(ID1::CramMD5, false);
    p1.Edited(ID1::CramMD5);
    p1.SetChecked(ID1::POPbeforeSMTP, true);
    // The box comes before the time because the time field is disabled until it is checked.
    p1.Edited(ID1::POPbeforeSMTP);
    p1.SetText(ID1::AuthTime, "30");
    p1.Edited(ID1::AuthTime);
    p2.SetText(ID2::MaxRecipients, "40000");
    p2.Edited(ID2::MaxRecipients);
    // Typed above the range on purpose: both sides have to store the limited 64.
    p2.SetText(ID2::OutputThreads, "100");
    p2.Edited(ID2::OutputThreads);
    p2.SetChecked(ID2::PMReject, true);
    p2.Edited(ID2::PMReject);
    p3.SetChecked(ID3::BindSpecific, true);
    p3.Edited(ID3::BindSpecific);
    // A loopback address is not offered as a suggestion, but one typed by hand is accepted.
    p3.SetText(ID3::BindAddress, "[127.0.0.2]");
    p3.Edited(ID3::BindAddress);
    p3.SetChecked(ID3::AttachOriginal, false);
    p3.Edited(ID3::AttachOriginal);
    EXPECT_TRUE(p1.StoreData());
    EXPECT_TRUE(p2.StoreData());
    EXPECT_TRUE(p3.StoreData());
}

void LoadEditStore() {
    // Comes first and outlives the other pages, because page 2 reports its thread count here. It
    // is not stored, so the profile gets the option pages' keys alone.
    SUPage1::Page basic;
    basic.LoadValues();
    OptionP1::Page p1;
    p1.LoadValues();
    OptionP2::Page p2;
    p2.LoadValues();
    OptionP3::Page p3;
    p3.LoadValues();
    EditAll(p1, p2, p3);
    // The typed 100 counts as 64, so the sum is 86 on either side.
    EXPECT_EQ(basic.ThreadCount(), 64u + 12u + 10u);
}

TEST(OptionPagesRemote, SameEditsGiveTheSameProfileBytes) {
    TempDir local, remote, client;
    for (const TempDir* d : {&local, &remote}) {
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "MailRoot", Bytes("MailRoot/")));
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "Language", Bytes("en")));
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "AuthMethods", Card({15})));
    }
    // This test has no fixture, so it sets the look-up itself and clears it afterwards. Both runs
    // then store the same host name.
    OptionP1::SetHostNameLookup([] { return std::string(TestHostName); });
    EditLocallyAndRemotely(local.Path(), remote.Path(), client.Path(), LoadEditStore);
    OptionP1::SetHostNameLookup({});
    EXPECT_EQ(ReadSnapshot(local / "Kelvor.INI"), ReadSnapshot(remote / "Kelvor.INI"));
    // Equal keys could still lie differently in the file; equal bytes show that both ways of
    // writing end in the same file.
    EXPECT_EQ(FileBytes(local / "Kelvor.INI"), FileBytes(remote / "Kelvor.INI"));
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "BindAddr"), (Bytes8{127, 0, 0, 2}));
    // The seeded 15 loses 8 through the cleared CRAM-MD5 box and 1 because no control carries it,
    // which leaves 2 + 4 = 6.
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "AuthMethods"), Card({6}));
}

}  // namespace
