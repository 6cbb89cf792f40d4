// Both file forms: round trips, the text form's readable output and its parser's errors.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include "BinaryForm.h"
#include "ProfTestUtil.h"
#include "TextForm.h"

namespace {

using proftest::Bytes;

// Checks that the binary and text forms carry the same profiles without loss, and that the text
// parser and Put enforce the same limits. Profiles come from Make, RandomProfile or parsed text,
// pass through Serialize and Parse of one or both forms, and are compared as structures, as bytes
// or as literal text. The refusal tests also check that a failed call leaves the profile it was
// given as it was.
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Puts the items in list order, which becomes the stored order. Values are std::string so that
// they can hold NULs, provided the caller builds them with an explicit length.
ProfileData::Profile Make(std::initializer_list<std::tuple<std::string, std::string, std::string>> items) {
    ProfileData::Profile p;
    for (const auto& [app, key, value] : items) {
        bool changed;
        std::string err;
        EXPECT_TRUE(ProfileData::Put(p, app, key, Bytes(value), changed, err)) << err;
    }
    return p;
}

// INI -> TNI -> INI must give the same bytes, for every profile the store can hold.
TEST(Forms, RandomProfilesRoundTripThroughTextToIdenticalBytes) {
    // The failure messages carry the seed: RandomProfile(seed) rebuilds the failing profile for
    // debugging.
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        ProfileData::Profile p = proftest::RandomProfile(seed);
        std::vector<std::uint8_t> ini, tni, ini2;
        std::string err;
        ASSERT_TRUE(BinaryForm::Serialize(p, ini, err)) << "seed " << seed << ": " << err;
        ProfileData::Profile fromIni, fromTni;
        ASSERT_TRUE(BinaryForm::Parse(ini, fromIni, err)) << "seed " << seed << ": " << err;
        // Checks the binary trip by itself first, so a later mismatch points to the text form.
        ASSERT_EQ(fromIni, p) << "seed " << seed;
        ASSERT_TRUE(TextForm::Serialize(fromIni, tni, err)) << "seed " << seed << ": " << err;
        ASSERT_TRUE(TextForm::Parse(tni, fromTni, err)) << "seed " << seed << ": " << err << "\n" << Text(tni);
        ASSERT_TRUE(BinaryForm::Serialize(fromTni, ini2, err)) << "seed " << seed;
        // Comparing bytes also covers the order of applications and keys.
        ASSERT_EQ(ini, ini2) << "seed " << seed << "\n" << Text(tni);
    }
}

TEST(Forms, ManyApplicationsAndKeysKeepTheirStoredOrder) {
    ProfileData::Profile p;
    // 7919 shares no factor with 300, nor 13 with 20, so each name comes up once but out of order:
    // keys arrive as 0, 13, 6, 19 and so on. A form that sorted names would fail the comparison.
    for (int a = 0; a < 300; ++a)
        for (int k = 0; k < 20; ++k) {
            bool changed;
            std::string err;
            ASSERT_TRUE(ProfileData::Put(p, "user" + std::to_string((a * 7919) % 300),
                                         "key" + std::to_string((k * 13) % 20), Bytes(std::to_string(a * k)),
                                         changed, err));
        }
    std::vector<std::uint8_t> ini, tni, ini2;
    std::string err;
    ProfileData::Profile q;
    ASSERT_TRUE(BinaryForm::Serialize(p, ini, err));
    ASSERT_TRUE(TextForm::Serialize(p, tni, err));
    ASSERT_TRUE(TextForm::Parse(tni, q, err)) << err;
    ASSERT_EQ(q, p);
    ASSERT_TRUE(BinaryForm::Serialize(q, ini2, err));
    EXPECT_EQ(ini, ini2);
    // 7919 % 300 is 119, so "user119" must stay second, which shows that Put itself does not sort.
    EXPECT_EQ(p.applications[1].name, "user" + std::to_string(7919 % 300));
}

TEST(Forms, TextFormShowsTextLiterallyAndEverythingElseExactly) {
    // Each item takes a different path through the escaping rules. Binary values give their length
    // explicitly, because a plain literal would end at its first NUL.
    ProfileData::Profile p = Make({
        {"$SYS", "ServerName", "mail.example.com"},
        {"$SYS", "MailRoot", "C:\\Servers\\Kelvor\\"},
        {"$SYS", "POP3Port", std::string("\x6e\0\0\0", 4)},
        {"$SYS", "UseTNI", std::string("\x01", 1)},
        {"$SYS", "Hosts", std::string("a.example\0b.example\0\0", 21)},
        {"$SYS", "Empty", ""},
        {"$SYS", "Note", " leading#"},
        {"$SYS", "Hash", "#1"},
        {"$SYS", "Escaped", "x\\0"},
        {"Gr\xC3\xBC\xC3\x9F" "e", "Gru\xC3\x9F", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
        {"a=b", "k=y", "v"},
        {"a=b", "#not comment", "cp850 M\x81ller"},
    });
    std::vector<std::uint8_t> tni;
    std::string err;
    ASSERT_TRUE(TextForm::Serialize(p, tni, err)) << err;
    // Escapes appear only where the plain text would be read differently. The backslashes in
    // MailRoot stay single, but "x\0" doubles its own so as not to become a NUL. A leading blank
    // or "#" is escaped, while a "#" at the end is not. "=" is escaped in a key but not between
    // section brackets. The cp850 value is not valid UTF-8, so the whole of it turns to hex.
    EXPECT_EQ(Text(tni),
              "[$SYS]\n"
              "ServerName=mail.example.com\n"
              "MailRoot=C:\\Servers\\Kelvor\\\n"
              "POP3Port=#6e000000\n"
              "UseTNI=#01\n"
              "Hosts=a.example\\0b.example\\0\\0\n"
              "Empty=\n"
              "Note=\\x20leading#\n"
              "Hash=\\x231\n"
              "Escaped=x\\\\0\n"
              "\n"
              "[Gr\xC3\xBC\xC3\x9F" "e]\n"
              "Gru\xC3\x9F=Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\n"
              "\n"
              "[a=b]\n"
              "k\\x3dy=v\n"
              "\\x23not comment=#6370383530204d816c6c6572\n");
    ProfileData::Profile q;
    ASSERT_TRUE(TextForm::Parse(tni, q, err)) << err;
    EXPECT_EQ(q, p);
}

// Files copied from an existing installation may end their lines with CR LF:
// they read the same, and are written back with LF alone.
TEST(Forms, TextWithCRLFLineEndsReadsTheSameAndIsWrittenWithLF) {
    // The last value has an "=" and ends in a blank; both must survive when the CR is taken off
    // the line end.
    ProfileData::Profile p = Make({
        {"$SYS", "ServerName", "mail.example.com"},
        {"$SYS", "POP3Port", std::string("\x6e\0\0\0", 4)},
        {"user", "Password", "with = and a trailing blank "},
    });
    std::vector<std::uint8_t> lf;
    std::string err;
    ASSERT_TRUE(TextForm::Serialize(p, lf, err)) << err;
    std::vector<std::uint8_t> crlf;
    for (std::uint8_t b : lf) {
        if (b == '\n') crlf.push_back('\r');
        crlf.push_back(b);
    }
    ProfileData::Profile q;
    ASSERT_TRUE(TextForm::Parse(crlf, q, err)) << err;
    EXPECT_EQ(q, p);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(TextForm::Serialize(q, again, err)) << err;
    EXPECT_EQ(again, lf);
    // A CR kept as part of a value would show up here.
    EXPECT_EQ(std::count(again.begin(), again.end(), '\r'), 0);
}

TEST(Forms, TextReaderAcceptsHandEdits) {
    // Covers a byte order mark, both comment signs, mixed line ends, blanks around names and a
    // last line without a newline. In Path, "\d" and "\xy" are no escapes and stay as typed, while
    // "\x41" becomes "A". Eq splits at its first "=", leaving "a=b" as the value.
    const std::string text =
        "\xEF\xBB\xBF; written by hand\r\n"
        "\r\n"
        "  [ $SYS ]  \r\n"
        "# another comment\n"
        "  ServerName  =  mail.example.com  \n"
        "POP3Port = #6E 00 00 00\n"
        "Path=C:\\dir\\xyz\\x41\n"
        "Eq=a=b\n"
        "[Other]\n"
        "Last=no newline at end";
    ProfileData::Profile p;
    std::string err;
    ASSERT_TRUE(TextForm::Parse(Bytes(text), p, err)) << err;
    ProfileData::Profile want = Make({
        {"$SYS", "ServerName", "mail.example.com"},
        {"$SYS", "POP3Port", std::string("\x6e\0\0\0", 4)},
        {"$SYS", "Path", "C:\\dir\\xyzA"},
        {"$SYS", "Eq", "a=b"},
        {"Other", "Last", "no newline at end"},
    });
    EXPECT_EQ(p, want);
}

// Put refuses an empty key name, so Make cannot build an application without keys; parsing text
// can.
TEST(Forms, EmptySectionIsKeptAsAnApplicationWithoutKeys) {
    ProfileData::Profile p;
    std::string err;
    ASSERT_TRUE(TextForm::Parse(Bytes("[Empty]\n[Full]\nk=v\n"), p, err)) << err;
    ASSERT_EQ(p.applications.size(), 2u);
    EXPECT_TRUE(p.applications[0].keys.empty());
    std::vector<std::uint8_t> ini, tni;
    ProfileData::Profile q;
    ASSERT_TRUE(BinaryForm::Serialize(p, ini, err));
    // In the binary form such an application has 0 as its first key, and must not be dropped on
    // the way.
    ASSERT_TRUE(BinaryForm::Parse(ini, q, err)) << err;
    EXPECT_EQ(q, p);
}

struct TextCase {
    const char* name;
    std::string text;
    const char* expect;  // part of the error text
};

class TextErrors : public testing::TestWithParam<TextCase> {};

// Starts from a profile with content, so that clearing or partly filling the output on failure
// would be noticed.
TEST_P(TextErrors, AreRefusedWithTheLine) {
    ProfileData::Profile p = Make({{"keep", "me", "1"}});
    const ProfileData::Profile before = p;
    std::string err;
    EXPECT_FALSE(TextForm::Parse(Bytes(GetParam().text), p, err));
    EXPECT_NE(err.find(GetParam().expect), std::string::npos) << err;
    EXPECT_EQ(p, before) << "the output is only changed on success";
}

// The long cases sit one past the limit: 2 * 65536 hex digits make 65536 bytes, and a name of
// 65535 leaves no room for its NUL in a 16-bit length. DuplicateKey writes "k = 2" to show that
// names are compared after trimming. The NUL cases use escapes, so names must be checked after
// decoding.
INSTANTIATE_TEST_SUITE_P(
    Table, TextErrors,
    testing::Values(TextCase{"KeyBeforeSection", "k=v\n", "line 1: key before"},
                    TextCase{"UnclosedSection", "[a\nk=v\n", "line 1: section line"},
                    TextCase{"NoEquals", "[a]\nkey\n", "line 2: line has no"},
                    TextCase{"OddHex", "[a]\nk=#abc\n", "odd number"},
                    TextCase{"BadHex", "[a]\nk=#zz\n", "not a hex digit"},
                    TextCase{"DuplicateApp", "[a]\nk=1\n[a]\n", "line 3: application \"a\" appears twice"},
                    TextCase{"DuplicateKey", "[a]\nk=1\nk = 2\n", "line 3: key \"k\" appears twice"},
                    TextCase{"EmptyKey", "[a]\n=v\n", "key name: empty name"},
                    TextCase{"EmptyApp", "[ ]\n", "application name: empty name"},
                    TextCase{"NulInName", "[a\\0b]\n", "NUL"},
                    TextCase{"HexNulInKey", "[a]\nk\\x00=v\n", "NUL"},
                    TextCase{"ValueTooLong", "[a]\nk=#" + std::string(2 * 65536, 'a') + "\n",
                             "longer than 65535"},
                    TextCase{"NameTooLong", "[" + std::string(65535, 'n') + "]\n", "longer than 65534"}),
    [](const auto& case_info) { return case_info.param.name; });

// The other side of the limits in TextErrors: 65534 characters plus the NUL give 65535, the
// largest 16-bit length. A value has no NUL and may use all 65535 bytes.
TEST(Forms, LongestValueAndNameAreAcceptedInBothForms) {
    ProfileData::Profile p;
    bool changed;
    std::string err;
    ASSERT_TRUE(ProfileData::Put(p, std::string(65534, 'a'), std::string(65534, 'k'),
                                 std::vector<std::uint8_t>(65535, 0xAB), changed, err)) << err;
    std::vector<std::uint8_t> ini, tni, ini2;
    ProfileData::Profile q;
    ASSERT_TRUE(BinaryForm::Serialize(p, ini, err)) << err;
    ASSERT_TRUE(TextForm::Serialize(p, tni, err)) << err;
    ASSERT_TRUE(TextForm::Parse(tni, q, err)) << err;
    ASSERT_TRUE(BinaryForm::Serialize(q, ini2, err)) << err;
    EXPECT_EQ(ini, ini2);
}

TEST(Forms, OverlongValueIsRefusedAndNothingStored) {
    ProfileData::Profile p = Make({{"a", "k", "old"}});
    const ProfileData::Profile before = p;
    // Starts as true so that the refusals must clear it; left at false, the check below would
    // prove nothing.
    bool changed = true;
    std::string err;
    EXPECT_FALSE(ProfileData::Put(p, "a", "k", std::vector<std::uint8_t>(65536, 1), changed, err));
    // An application that does not exist yet must not be left behind empty when its first value is
    // refused.
    EXPECT_FALSE(ProfileData::Put(p, "new", "k", std::vector<std::uint8_t>(65536, 1), changed, err));
    EXPECT_FALSE(changed);
    EXPECT_NE(err.find("65535"), std::string::npos) << err;
    EXPECT_EQ(p, before);
}

// The binary form ends names with a NUL and stores their length in 16 bits, so a NUL inside or a
// 65535th character cannot be represented.
TEST(Forms, BadNamesAreRefused) {
    ProfileData::Profile p;
    bool changed;
    std::string err;
    EXPECT_FALSE(ProfileData::Put(p, "", "k", {}, changed, err));
    EXPECT_FALSE(ProfileData::Put(p, "a", "", {}, changed, err));
    EXPECT_FALSE(ProfileData::Put(p, std::string("a\0b", 3), "k", {}, changed, err));
    EXPECT_NE(err.find("NUL"), std::string::npos);
    EXPECT_FALSE(ProfileData::Put(p, "a", std::string(65535, 'k'), {}, changed, err));
    // The application name "a" was valid in some of these calls, yet a bad key must not leave it
    // behind.
    EXPECT_TRUE(p.applications.empty());
}

}  // namespace
