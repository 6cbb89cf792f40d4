// The binary form: layout checked by an independent reader, and damaged files refused.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "BinaryForm.h"
#include "ProfTestUtil.h"
#include "Profstore.h"

namespace {

using proftest::Bytes;

// Reader of the binary layout written from the documented layout alone: header
// (signature, first application, file size), application records (next,
// first key, 0, length twice, name offset), key records (next, 0, length
// twice, name offset, value length twice, value offset).
struct Item {
    std::string app, key;
    std::vector<std::uint8_t> value;
    bool operator==(const Item&) const = default;
};

// Uses none of BinaryForm, so a mistake shared by its writer and parser still shows. Reads go
// through at(), so an offset past the end throws and fails the test instead of reading stray
// memory.
std::vector<Item> IndependentRead(const std::vector<std::uint8_t>& f) {
    // Little-endian: the bytes 9C 00 at offset 8 read as 156.
    auto u16 = [&](std::size_t at) { return unsigned(f.at(at)) | unsigned(f.at(at + 1)) << 8; };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    auto str = [&](std::size_t at, std::size_t len) {
        // The stored length counts the NUL: "$SYS" is stored as 5 and comes back as 4 characters.
        // Length 0 is refused first, because len - 1 would wrap around.
        if (len == 0 || f.at(at + len - 1) != 0) throw std::runtime_error("no NUL");
        return std::string(f.begin() + long(at), f.begin() + long(at + len - 1));
    };
    if (u32(0) != 0xFFFFFFFFu || u32(8) != f.size() || u32(12) != 0 || u32(16) != 0)
        throw std::runtime_error("bad header");
    std::vector<Item> items;
    // Counts keys over the whole file, so a key chain that runs in a circle ends in an exception
    // instead of hanging the test.
    int guard = 0;
    // Each record starts with the offset of the next one. Zero can end the chain because offset 0
    // belongs to the header.
    for (std::uint32_t a = u32(4); a != 0; a = u32(a)) {
        if (u32(a + 8) != 0 || u16(a + 12) != u16(a + 14)) throw std::runtime_error("bad app record");
        std::string app = str(u32(a + 16), u16(a + 12));
        for (std::uint32_t k = u32(a + 4); k != 0; k = u32(k)) {
            if (++guard > 100000) throw std::runtime_error("loop");
            if (u32(k + 4) != 0 || u16(k + 8) != u16(k + 10) || u16(k + 16) != u16(k + 18))
                throw std::runtime_error("bad key record");
            std::string key = str(u32(k + 12), u16(k + 8));
            std::uint32_t voff = u32(k + 20), vlen = u16(k + 16);
            // Values carry no NUL and may be empty, so an offset equal to the file size is fine
            // when the length is 0.
            if (voff + vlen > f.size()) throw std::runtime_error("value outside");
            items.push_back({app, key, {f.begin() + voff, f.begin() + voff + vlen}});
        }
    }
    return items;
}

// Keeps stored order. An application without keys leaves no item, just as in IndependentRead, so
// the two lists stay comparable.
std::vector<Item> Flatten(const ProfileData::Profile& p) {
    std::vector<Item> items;
    for (const auto& a : p.applications)
        for (const auto& k : a.keys) items.push_back({a.name, k.name, k.value});
    return items;
}

// Writes through Store::Update and reads the file back from disk, so the whole path to the disk is
// checked and not just the serializer.
TEST(BinaryLayout, IndependentReaderFindsWhatTheStoreWrote) {
    proftest::TempDir dir;
    std::string err;
    auto store = Profstore::Store::Create(dir.File("Kelvor.INI"), {}, err);
    ASSERT_TRUE(store) << err;
    ProfileData::Profile want = proftest::RandomProfile(77, 20, 15);
    ASSERT_TRUE(store->Update(
        [&](ProfileData::Profile& p, bool& changed, std::string&) {
            // Replaces the whole profile without calling Put, so the callback has to report the
            // change itself.
            p = want;
            changed = true;
            return true;
        },
        err))
        << err;
    std::vector<Item> items = IndependentRead(proftest::ReadBytes(dir.File("Kelvor.INI")));
    EXPECT_EQ(items, Flatten(want));
    // Guards against a seed that yields next to nothing, where the comparison above would prove
    // little.
    EXPECT_GT(items.size(), 20u);
}

TEST(BinaryLayout, EmptyProfileIsTheBareHeader) {
    std::vector<std::uint8_t> b;
    std::string err;
    ASSERT_TRUE(BinaryForm::Serialize({}, b, err));
    // Signature, first application 0 (no chain), file size 20, and two zero fields.
    EXPECT_EQ(b, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A small profile whose layout the cases below poke at:
//   0 header | 20 app "$SYS" record, 40 name (5)
//   45 key "A" record, 69 name (2), 71 value "xyz" | 74 key "B" record, 98 name, 100 empty value
//   100 app "user" record, 120 name (5) | 125 key "pw" record, 149 name (3), 152 value (4 bytes)
std::vector<std::uint8_t> Sample() {
    // Application records take 20 bytes and key records 24, each followed by its name and, for a
    // key, its value. Key "A" starts at 45, so its name is at 45 + 24 = 69, its value at 71 and
    // the next record at 74. Changing a name or value here moves everything after it and breaks
    // the offsets in kDamage.
    ProfileData::Profile p;
    bool c;
    std::string e;
    ProfileData::Put(p, "$SYS", "A", Bytes("xyz"), c, e);
    ProfileData::Put(p, "$SYS", "B", {}, c, e);
    ProfileData::Put(p, "user", "pw", std::vector<std::uint8_t>{1, 2, 3, 4}, c, e);
    std::vector<std::uint8_t> b;
    BinaryForm::Serialize(p, b, e);
    return b;
}

// Low byte first. The caller must make sure that at + 1 lies inside the buffer.
void Set16(std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void Set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    Set16(b, at, v & 0xFFFF);
    Set16(b, at + 2, v >> 16);
}

// Pins the layout that kDamage relies on. If this fails, the damage cases hit other fields than
// their names say, so settle this one before looking at them.
TEST(BinaryLayout, SampleHasTheOffsetsTheDamageCasesAssume) {
    auto b = Sample();
    ASSERT_EQ(b.size(), 156u);
    EXPECT_EQ(IndependentRead(b), (std::vector<Item>{{"$SYS", "A", Bytes("xyz")},
                                                     {"$SYS", "B", {}},
                                                     {"user", "pw", {1, 2, 3, 4}}}));
    // An application's name offset is at +16 in its record. One byte is enough to compare, since
    // the offsets checked here are below 256.
    EXPECT_EQ(b[20 + 16], 40);
    EXPECT_EQ(b[100], 0);  // record of "user": next = 0
    // A key's value offset is at +20 in its record.
    EXPECT_EQ(b[45 + 20], 71);
    EXPECT_EQ(b[125 + 20], 152);
}

// One way to spoil the sample. The name becomes part of the test name, so it may hold only
// letters, digits and underscores; expect is a piece of the error text.
struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    const char* expect;
};

// Offsets are record start plus field. Application: first key +4, lengths +12 and +14, name offset
// +16. Key: name lengths +8 and +10, value lengths +16 and +18, value offset +20. So 104 is the
// first key of "user", and 45 there shares key "A". Bounds cases cross 156: a 3-byte value at 154
// would end at 157. NameInHeader picks offset 8 with length 2 because the bytes there are 156 and
// 0: the NUL is in place and just the overlap remains to be found.
const Damage kDamage[] = {
    {"WrongSignature", [](auto& b) { b[0] = 0xFE; }, "signature"},
    {"SizeFieldTooBig", [](auto& b) { Set32(b, 8, 157); }, "size field"},
    {"SizeFieldTooSmall", [](auto& b) { Set32(b, 8, 155); }, "size field"},
    {"FirstAppPastEnd", [](auto& b) { Set32(b, 4, 150); }, "outside the file"},
    {"FirstAppInHeader", [](auto& b) { Set32(b, 4, 4); }, "outside the file"},
    {"AppLoopsToItself", [](auto& b) { Set32(b, 20, 20); }, "loop in the application chain"},
    {"AppLoopsBack", [](auto& b) { Set32(b, 100, 20); }, "loop in the application chain"},
    {"KeyLoopsBack", [](auto& b) { Set32(b, 74, 45); }, "loop in a key chain"},
    {"KeyShared", [](auto& b) { Set32(b, 104, 45); }, "loop in a key chain"},
    {"AppNameLengthsDisagree", [](auto& b) { Set16(b, 34, 6); }, "two lengths"},
    {"KeyNameLengthsDisagree", [](auto& b) { Set16(b, 55, 3); }, "two lengths"},
    {"ValueLengthsDisagree", [](auto& b) { Set16(b, 63, 2); }, "two value lengths"},
    {"MissingNul", [](auto& b) { b[44] = 'X'; }, "lacks its NUL"},
    {"NulInsideName", [](auto& b) { b[42] = 0; }, "shorter than its length"},
    {"EmptyName", [](auto& b) { Set16(b, 32, 1); Set16(b, 34, 1); b[40] = 0; }, "empty"},
    {"NameOffsetPastEnd", [](auto& b) { Set32(b, 36, 154); }, "past the end"},
    {"ValueOffsetPastEnd", [](auto& b) { Set32(b, 65, 154); }, "past the end"},
    {"ValueLengthPastEnd", [](auto& b) { Set16(b, 141, 9); Set16(b, 143, 9); }, "past the end"},
    {"KeyRecordOverlapsApp", [](auto& b) { Set32(b, 24, 30); }, "overlaps"},
    {"NameInHeader", [](auto& b) { Set32(b, 36, 8); Set16(b, 32, 2); Set16(b, 34, 2); }, "overlaps"},
    {"ValueOverRecord", [](auto& b) { Set32(b, 65, 45); }, "overlaps"},
    {"NamesShared", [](auto& b) { Set32(b, 116, 40); }, "overlaps"},
    {"DuplicateApp", [](auto& b) { std::copy_n("$SYS", 4, b.begin() + 120); }, "appears twice"},
};

class Damaged : public testing::TestWithParam<Damage> {};

// Each case runs twice: on the bytes alone for the exact reason, then as a file through the store,
// which must refuse it without writing.
TEST_P(Damaged, IsAnErrorAndTheFileStaysUntouched) {
    auto bytes = Sample();
    GetParam().apply(bytes);
    ProfileData::Profile p;
    std::string err;
    ASSERT_FALSE(BinaryForm::Parse(bytes, p, err));
    EXPECT_NE(err.find(GetParam().expect), std::string::npos) << err;
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;

    proftest::TempDir dir;
    const std::string path = dir.File("Kelvor.INI");
    proftest::WriteBytes(path, bytes);
    EXPECT_FALSE(Profstore::Store::Open(path, err));
    EXPECT_NE(err.find("Kelvor.INI"), std::string::npos) << err;
    EXPECT_FALSE(Profstore::Store::Create(path, {}, err));
    // Another spelling must find the damaged file too, and not put a second profile beside it.
    EXPECT_FALSE(Profstore::Store::Create(dir.File("KELVOR.ini"), {}, err));
    EXPECT_EQ(proftest::ReadBytes(path), bytes);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.INI"});
}

// Uses the case's own name instead of an index, so a failure report says which damage was missed.
INSTANTIATE_TEST_SUITE_P(Table, Damaged, testing::ValuesIn(kDamage),
                         [](const auto& case_info) { return case_info.param.name; });

// Covers each length from 0 to 155, so the cut falls inside every record, name and value of the
// sample at some point.
TEST(BinaryLayout, EveryTruncationIsAnError) {
    const auto full = Sample();
    for (std::size_t len = 0; len < full.size(); ++len) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + long(len));
        ProfileData::Profile p;
        std::string err;
        EXPECT_FALSE(BinaryForm::Parse(cut, p, err)) << "length " << len;
        // Also with the size field made to agree, so the deeper checks must catch it.
        if (len >= 12) {
            // The size field fills bytes 8 to 11, so shorter cuts have no complete field to patch.
            Set32(cut, 8, std::uint32_t(len));
            EXPECT_FALSE(BinaryForm::Parse(cut, p, err)) << "length " << len << " with size fixed";
        }
    }
}

// Offsets alone define the layout, so a reader must not count on the order or tight packing of our
// own writer. The 0xEE filler makes a stray read from a gap give a non-zero value instead of
// passing for an end of chain.
TEST(BinaryLayout, ForeignLayoutWithGapsAndOtherOrderIsRead) {
    // Records after their names, a gap of free bytes, keys before their application.
    std::vector<std::uint8_t> b(120, 0xEE);
    Set32(b, 0, 0xFFFFFFFF);
    // The chain starts at the application record at 90, though its key record sits earlier, at 40.
    Set32(b, 4, 90);
    Set32(b, 8, 120);
    Set32(b, 12, 0);
    Set32(b, 16, 0);
    // Names are copied with their NUL, hence 4 bytes; the value below has none, hence 3.
    std::copy_n("App\0", 4, b.begin() + 20);
    std::copy_n("Key\0", 4, b.begin() + 24);
    std::copy_n("val", 3, b.begin() + 28);
    // key record at 40
    Set32(b, 40, 0); Set32(b, 44, 0); Set16(b, 48, 4); Set16(b, 50, 4); Set32(b, 52, 24);
    Set16(b, 56, 3); Set16(b, 58, 3); Set32(b, 60, 28);
    // application record at 90
    Set32(b, 90, 0); Set32(b, 94, 40); Set32(b, 98, 0); Set16(b, 102, 4); Set16(b, 104, 4); Set32(b, 106, 20);
    ProfileData::Profile p;
    std::string err;
    ASSERT_TRUE(BinaryForm::Parse(b, p, err)) << err;
    EXPECT_EQ(Flatten(p), (std::vector<Item>{{"App", "Key", Bytes("val")}}));
}

}  // namespace
