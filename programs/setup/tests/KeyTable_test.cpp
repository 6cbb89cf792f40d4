// The generic load and store of a page's key table, on a small page with
// one key of every kind: what an absent, present, odd-sized or out-of-range
// item shows, what the first store writes, and that a second store of an
// untouched page leaves the file's bytes as they were.
#include <gtest/gtest.h>

#include <filesystem>

#include "PageModel.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

using PageModel::Absent, PageModel::Key, PageModel::Kind;
using Bytes8 = std::vector<std::uint8_t>;

enum Id { Flag = 1, Count, Off, Clamped, Name, Trimmed, A, B, C, X, Y, Z };

class TablePage : public PageModel::Model {
public:
    TablePage() {
        UseKeys({
            Key{.kind = Kind::Flag, .id = Flag, .key = "flag", .dflt = 1},
            Key{.kind = Kind::Number, .id = Count, .key = "count", .dflt = 10, .bytes = 2, .min = 1, .max = 500,
                .label = "no.such.label"},
            Key{.kind = Kind::Number, .id = Off, .key = "limit", .dflt = 4, .max = 99, .offBox = 100},
            Key{.kind = Kind::Number, .id = Clamped, .key = "threads", .dflt = 8, .min = 1, .max = 64, .clamp = true},
            Key{.kind = Kind::Text, .id = Name, .key = "name", .text = "default.log", .capacity = 8},
            Key{.kind = Kind::Text, .id = Trimmed, .key = "host", .trim = true, .absent = Absent::AsDefault},
            Key{.kind = Kind::Choice, .key = "choice", .dflt = 1, .bytes = 1, .ids = {A, B, C}},
            Key{.kind = Kind::Bits, .key = "bits", .dflt = 2, .ids = {X, Y, Z}, .bits = {1, 2, 8}},
        });
    }
};

class KeyTableTest : public ServerDirTest {
protected:
    std::map<std::string, Bytes8> Stored() { return ReadSnapshot(profile)["$SYS"]; }
    void Seed(const std::string& key, const Bytes8& bytes) { ASSERT_TRUE(PutItem(profile, "$SYS", key, bytes)); }
};

TEST_F(KeyTableTest, AnAbsentKeyShowsItsDefaultAndOnlyWriteKeysAreWrittenAtTheFirstStore) {
    TablePage page;
    page.LoadValues();
    EXPECT_TRUE(page.Checked(Flag));
    EXPECT_EQ(page.Text(Count), "10");
    EXPECT_TRUE(page.Checked(100));
    EXPECT_EQ(page.Text(Off), "4");
    EXPECT_EQ(page.Text(Name), "default.log");
    EXPECT_TRUE(page.Checked(B));
    EXPECT_FALSE(page.Checked(A) || page.Checked(C));
    EXPECT_TRUE(page.Checked(Y));
    ASSERT_TRUE(page.StoreData());
    // The default name is longer than the key's capacity: it is cut, so
    // that the server (and the next load) can read it.
    std::map<std::string, Bytes8> want = {
        {"flag", {1}},      {"count", {10, 0}},         {"limit", Card({4})}, {"threads", Card({8})},
        {"name", Bytes("default.")}, {"choice", {1}}, {"bits", Card({2})},
    };
    auto got = Stored();
    for (const auto& [k, v] : want) EXPECT_EQ(got[k], v) << k;
    EXPECT_EQ(got.count("host"), 0u);  // absent counts as its default: nothing to write
    auto before = FileBytes(profile);
    TablePage again;
    again.LoadValues();
    ASSERT_TRUE(again.StoreData());
    EXPECT_EQ(FileBytes(profile), before);
}

TEST_F(KeyTableTest, StoredValuesAreShownAsTheControlsCanShowThem) {
    struct Case {
        const char* key;
        Bytes8 stored;
        int id;
        const char* text;  // the field's text, or nullptr for a box
        bool checked;
    };
    const Case cases[] = {
        {"flag", {7}, Flag, nullptr, true},                  // any non-zero byte is ticked
        {"flag", {0, 0}, Flag, nullptr, true},               // the wrong size counts as absent
        {"count", {0, 0}, Count, "1", false},                // below the range: shown at its edge
        {"count", {0xFF, 0xFF}, Count, "500", false},        // above it likewise
        {"limit", Card({0}), 100, nullptr, false},           // 0 unticks the switch ...
        {"limit", Card({0}), Off, "4", false},               // ... and offers the default again
        {"limit", Card({7}), 100, nullptr, true},
        {"threads", Card({1000}), Clamped, "64", false},
        {"host", Bytes("  mx.example  "), Trimmed, "mx.example", false},
        {"choice", {9}, C, nullptr, true},                   // past the last button: the last
        {"bits", Card({1 | 4 | 8}), X, nullptr, true},
        {"bits", Card({1 | 4 | 8}), Y, nullptr, false},
        {"bits", Card({1 | 4 | 8}), Z, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::filesystem::remove(profile);
        Seed(c.key, c.stored);
        TablePage page;
        page.LoadValues();
        if (c.text != nullptr) EXPECT_EQ(page.Text(c.id), c.text);
        else EXPECT_EQ(page.Checked(c.id), c.checked);
    }
}

TEST_F(KeyTableTest, TheStoreWritesWhatTheControlsSay) {
    Seed("bits", Card({2 | 4}));  // bit 4 has no control
    Seed("host", Bytes("old"));
    TablePage page;
    page.LoadValues();
    page.SetChecked(100, false);
    page.Edited(100);
    page.SetText(Clamped, "200");
    page.Edited(Clamped);
    page.SetText(Trimmed, "  new.example ");
    page.Edited(Trimmed);
    page.SetChecked(A, true);
    page.Edited(A);  // the other buttons of its key go off
    EXPECT_FALSE(page.Checked(B));
    page.SetChecked(Z, true);
    page.Edited(Z);
    ASSERT_TRUE(page.StoreData());
    auto got = Stored();
    EXPECT_EQ(got["limit"], Card({0}));
    EXPECT_EQ(got["threads"], Card({64}));
    EXPECT_EQ(page.Text(Clamped), "64");  // the field shows what was stored
    EXPECT_EQ(got["host"], Bytes("new.example"));
    EXPECT_EQ(got["choice"], Bytes8{0});
    EXPECT_EQ(got["bits"], Card({2 | 8}));
}

TEST_F(KeyTableTest, AFieldThatCannotBeStoredIsNeverWrittenAndTheRestIs) {
    Seed("count", {20, 0});
    TablePage page;
    page.LoadValues();
    page.SetText(Count, "501");
    page.Edited(Count);
    page.SetChecked(Flag, false);
    page.Edited(Flag);
    EXPECT_FALSE(page.Valid(Count));
    EXPECT_FALSE(page.StoreData());
    auto got = Stored();
    EXPECT_EQ(got["count"], (Bytes8{20, 0}));
    EXPECT_EQ(got["flag"], Bytes8{0});
    page.DropEdit(Count);
    EXPECT_EQ(page.Text(Count), "20");
}

}  // namespace
