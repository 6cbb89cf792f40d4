// The remote-profile protocol as the client speaks it, against a scripted
// server on loopback: transcripts, line endings, hex values, failed and
// missing replies, a server that stops answering, the login.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

// Answers "+" to everything, with per-letter overrides.
struct Script {
    // Keyed by the first letter of a command line; the text is sent as it stands, so it must bring
    // its own CR LF. A 'P' entry would have no effect, because the password is checked before this
    // map is searched.
    std::map<char, std::string> replies;
    std::string password = "secret";
    std::optional<std::string> operator()(const std::string& line) {
        if (line.empty()) return std::string("-\r\n");
        char c = line[0];
        // Everything after the letter is the password: "Psecret" is compared as "secret".
        if (c == 'P') return std::string(line.substr(1) == password ? "+\r\n" : "-\r\n");
        auto it = replies.find(c);
        if (it != replies.end()) {
            // No value means no reply, which leaves the client waiting until its own time limit.
            // Other markers, such as "<close>", are passed on to FakeServer unchanged.
            if (it->second == "<silent>") return std::nullopt;
            return it->second;
        }
        return std::string("+\r\n");
    }
};

// Runs the client's real code against a FakeServer on loopback. A test describes the server's
// answers in a Script, hands it to Start, calls the profile functions and then compares their
// results, the reported failures and the lines the server received. The client's state belongs to
// its modules and not to an object, so it is reset before and after each test, and tests that loop
// over cases disconnect and drop the server at the end of each round.
class RemoteProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetModules();
        cd = std::make_unique<ChDir>(client.Path());
    }
    void TearDown() override {
        // The order matters: the server goes first, and the working directory guard is dropped
        // while the temporary directory it was made from still exists.
        server.reset();
        ResetModules();
        cd.reset();
    }
    // Starts the scripted server and logs in; the remote profile is selected.
    void Start(Script s, std::string greeting = "+ ready\r\n") {
        script = std::make_shared<Script>(std::move(s));
        // The handler holds its own share of the script, so the script stays alive as long as the
        // server that calls it, even if the fixture's pointer is replaced.
        auto sp = script;
        server = std::make_unique<FakeServer>(greeting, [sp](const std::string& l) { return (*sp)(l); });
        // A failed ASSERT here leaves Start but not the test that called it, so the test body goes
        // on without a session. The password is fixed, so a Script with another one cannot be used
        // with Start.
        ASSERT_TRUE(ConnectRemote(server->Port(), "secret", "/srv/kelvor"));
        RProfstore::SetRemote(true);
        KVSINI::SetTNIMode(false);
    }
    std::vector<std::string> LinesAfterLogin() {
        auto l = server->Lines();
        // Needs a login that got as far as the directory command: with fewer than two lines the
        // range would start beyond the end.
        return std::vector<std::string>(l.begin() + 2, l.end());  // skip P and C
    }
    // Members are destroyed in reverse order, so the directory outlives the guard and the server
    // declared after it.
    TempDir client;
    std::unique_ptr<ChDir> cd;
    std::shared_ptr<Script> script;
    std::unique_ptr<FakeServer> server;
};

TEST_F(RemoteProtocolTest, LoginSendsPasswordAndDirectory) {
    Start({});
    auto lines = server->Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Psecret");
    EXPECT_EQ(lines[1], "C/srv/kelvor");
    // Every command line ends CR LF.
    EXPECT_EQ(server->Raw(), "Psecret\r\nC/srv/kelvor\r\n");
}

TEST_F(RemoteProtocolTest, WriteTranscriptAndHexForm) {
    Start({});
    ASSERT_TRUE(KVSINI::OpenINIFile());
    // Each byte becomes two upper-case hex digits, so 00 1A FF travels as "001AFF"; the leading
    // zero byte shows that the value is not treated as a C string.
    const std::uint8_t v[] = {0x00, 0x1A, 0xFF};
    EXPECT_TRUE(RProfstore::INIPutBinary("$SYS", "Key", v));
    EXPECT_TRUE(RProfstore::INIPutString("App", "Text", "ab"));
    EXPECT_TRUE(RProfstore::INIDeleteKey("App", "Text"));
    EXPECT_TRUE(RProfstore::INIDeleteApp("App"));
    KVSINI::CloseINIFile();
    // The file is selected once, but each operation names its section and key again. Deleting a
    // key is A, K, D; deleting a whole section is the same with an empty K. Closing the profile
    // sends nothing.
    std::vector<std::string> expected = {"FKelvor.INI", "A$SYS", "KKey", "W001AFF", "AApp", "KText",
                                         "W6162", "AApp", "KText", "D", "AApp", "K", "D"};
    EXPECT_EQ(LinesAfterLogin(), expected);
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(RemoteProtocolTest, SizeAndValueRepliesAreDecoded) {
    struct Case {
        const char* sizeReply;
        const char* valueReply;
        std::size_t size;
        std::vector<std::uint8_t> value;
    } cases[] = {
        {"+1a\r\n", "+", 26, {}},                                  // lower-case size digits
        {"+4\r\n", "+0a0B0c0D\r\n", 4, {0x0A, 0x0B, 0x0C, 0x0D}},    // mixed case value
        {"+4\r", "+01020304\r", 4, {1, 2, 3, 4}},                  // CR alone ends a line
        {"+3\n\r", "+\n0\n1\n02\nF\r\n", 3, {0x01, 0x02, 0x0F}},   // LF anywhere is ignored; lone digit
    };
    // In the last case the value reply without its line feeds reads "+0102F": the pairs give 01
    // and 02, and the digit left over becomes 0F, three bytes as the size reply "+3" announced.
    for (const auto& c : cases) {
        Script s;
        s.replies['S'] = c.sizeReply;
        // A bare "+" gets its line end here; without one the client would never see a complete
        // reply.
        s.replies['V'] = std::string(c.valueReply) + (std::string(c.valueReply) == "+" ? "\r\n" : "");
        Start(s);
        ASSERT_TRUE(KVSINI::OpenINIFile());
        // A start value that no case expects, so a call that succeeds without setting the size is
        // noticed.
        std::size_t n = 99;
        EXPECT_TRUE(RProfstore::ItemSize("A", "K", n)) << c.sizeReply;
        EXPECT_EQ(n, c.size) << c.sizeReply;
        // The first case announces 26 bytes but has no value to match, so its size alone is
        // checked.
        if (!c.value.empty()) {
            std::vector<std::uint8_t> got(c.size, 0);
            EXPECT_TRUE(RProfstore::INIFetchBinary("A", "K", got)) << c.valueReply;
            EXPECT_EQ(got, c.value) << c.valueReply;
        }
        KVSINI::CloseINIFile();
        // The client must let go of this session before the next round's Start logs in to a new
        // server.
        Remote::Disconnect();
        server.reset();
    }
}

// A server's size is never taken as an allocation: "+FFFFFFFFF" once ended
// Setup with bad_alloc. Anything above the largest value is a protocol error
// that the user is shown; the session stays in step.
TEST_F(RemoteProtocolTest, ASizeAboveTheLargestValueIsAProtocolError) {
    struct Case {
        const char* sizeReply;
        const char* message;
    } cases[] = {
        {"+FFFFFFFFF\r\n", "Protocol error: the remote server reported an item size above 65535 bytes"},
        {"+10000\r\n", "Protocol error: the remote server reported an item size above 65535 bytes"},
        {"+00000000000000000000000010000\r\n",  // 30 characters, within the reply capacity
         "Protocol error: the remote server reported an item size above 65535 bytes"},
        {"+\r\n", "Protocol error: the remote server's size reply holds no number"},
        {"+ 12\r\n", "Protocol error: the remote server's size reply holds no number"},
    };
    // Sizes are hexadecimal: "+10000" is 65536, the first number above the limit of 65535. The
    // long form is the same number behind leading zeros, so it is the value that is judged. In "+
    // 12" no digit follows the plus directly, so it holds no number.
    for (const auto& c : cases) {
        Script s;
        s.replies['S'] = c.sizeReply;
        Start(s);
        ASSERT_TRUE(KVSINI::OpenINIFile());
        std::size_t n = 99;
        ASSERT_FALSE(RProfstore::ItemSize("$SYS", "Local", n)) << c.sizeReply;
        // A failed call sets the size to 0 and does not leave the 99, so a caller that ignores the
        // result sees an empty item.
        EXPECT_EQ(n, 0u);
        std::string text = "kept";
        EXPECT_FALSE(RProfstore::INIGetString("$SYS", "MailRoot", text, 512));
        // A failed string read leaves the caller's text, which may be a default, as it was.
        EXPECT_EQ(text, "kept");
        RProfstore::StringReadState st;
        RProfstore::GetStringList("$SYS", "Local", st);
        std::string name;
        // A list whose size could not be read behaves like an empty one: the first name is "",
        // which is also how the end of a list is shown.
        RProfstore::NextString(st, name);
        EXPECT_EQ(name, "");
        RProfstore::CloseStringList(st);
        // The bad reply was still one complete line, so the next command can be matched with its
        // own answer and the connection is kept.
        EXPECT_TRUE(Remote::Connected()) << c.sizeReply;
        auto failures = RProfstore::TakeFailures();
        ASSERT_FALSE(failures.empty()) << c.sizeReply;
        // Several reads failed above, so there may be more entries; the first one must name the
        // cause.
        EXPECT_EQ(failures[0], c.message) << c.sizeReply;
        KVSINI::CloseINIFile();
        Remote::Disconnect();
        server.reset();
    }
}

// Calls the two parsers directly, without a server or a session.
TEST(RemoteReplies, SizeAndValueDecoding) {
    struct SizeCase {
        const char* line;
        std::optional<std::size_t> size;
    } sizes[] = {
        {"+0", 0},      {"+1a", 26},     {"+FFFF", 65535}, {"+00FFFF", 65535}, {"+12 trailing", 0x12},
        {"+10000", {}}, {"-5", {}},      {"", {}},         {"+", {}},          {"+g1", {}},
    };
    // Parsing stops at the first character that is no hex digit, so "+12 trailing" gives 0x12,
    // which is 18. At least one digit must come straight after the plus, so "+" and "+g1" give no
    // size.
    for (const auto& c : sizes) EXPECT_EQ(Remote::ParseSizeReply(c.line), c.size) << c.line;

    struct ValueCase {
        const char* line;
        std::size_t room;
        std::optional<std::vector<std::uint8_t>> value;
    } values[] = {
        {"+001AFF", 3, std::vector<std::uint8_t>{0x00, 0x1A, 0xFF}},
        {"+001aff", 8, std::vector<std::uint8_t>{0x00, 0x1A, 0xFF}},
        {"+001AFF", 2, std::vector<std::uint8_t>{0x00, 0x1A}},  // never past the room given
        {"+ABC", 4, std::vector<std::uint8_t>{0xAB, 0x0C}},     // a lone last digit is a byte
        {"+01zz02", 4, std::vector<std::uint8_t>{0x01}},
        {"+", 4, std::vector<std::uint8_t>{}},
        {"-01", 4, std::nullopt},
    };
    for (const auto& c : values) {
        // The filler 0xEE occurs in no expected value, so a byte that is counted but was never
        // written fails the comparison.
        std::vector<std::uint8_t> out(c.room, 0xEE);
        // The result is the number of bytes written. "+" gives a count of 0, an empty value, while
        // "-01" gives no count at all. "+01zz02" stops at the first z and gives 1; the 02 behind
        // it is not picked up.
        auto n = Remote::ParseValueReply(c.line, out);
        // Must end the test on a mismatch, since the expected value is dereferenced below whenever
        // the parser returned a count.
        ASSERT_EQ(n.has_value(), c.value.has_value()) << c.line;
        if (n) {
            EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + *n), *c.value) << c.line;
        }
    }
}

TEST_F(RemoteProtocolTest, StringsAndListsThroughTheWire) {
    Script s;
    // A value shorter than its size is refused (RemoteLimits_test); this one fits.
    s.replies['S'] = "+6\r\n";
    // The six bytes are 61 00 62 62 00 00, exactly the announced size; if this value is changed,
    // the size reply must change with it.
    s.replies['V'] = "+610062620000\r\n";  // "a" NUL "bb" NUL NUL
    Start(s);
    ASSERT_TRUE(KVSINI::OpenINIFile());
    RProfstore::StringReadState st;
    RProfstore::GetStringList("App", "List", st);
    std::string name;
    RProfstore::NextString(st, name);
    EXPECT_EQ(name, "a");
    RProfstore::NextString(st, name);
    EXPECT_EQ(name, "bb");
    // The second NUL in a row is an empty string, which ends the list.
    RProfstore::NextString(st, name);
    EXPECT_EQ(name, "");
    RProfstore::CloseStringList(st);
    KVSINI::CloseINIFile();
}

TEST_F(RemoteProtocolTest, RefusedRepliesFailAndAreReported) {
    struct Case {
        char letter;
        std::function<bool()> op;
    } cases[] = {
        {'W', [] { return RProfstore::INIPutString("A", "K", "x"); }},
        {'K', [] { return RProfstore::INIPutString("A", "K", "x"); }},
        {'D', [] { return RProfstore::INIDeleteKey("A", "K"); }},
        {'M', [] { return RProfstore::MakeDirectory("dir"); }},
        {'R', [] { return RProfstore::MoveFile("a", "b"); }},
        {'X', [] { return RProfstore::DeleteFile("a"); }},
    };
    for (auto& c : cases) {
        Script s;
        // The other letters still get "+", so a put refused at 'W' has already had its section and
        // key accepted, while one refused at 'K' fails a step earlier.
        s.replies[c.letter] = "-\r\n";
        Start(s);
        ASSERT_TRUE(KVSINI::OpenINIFile());
        EXPECT_FALSE(c.op()) << c.letter;
        auto failures = RProfstore::TakeFailures();
        // One refused operation gives one message, although a put consists of several commands:
        // the steps after the refusal must not add reports of their own.
        EXPECT_EQ(failures.size(), 1u) << c.letter;
        KVSINI::CloseINIFile();
        Remote::Disconnect();
        server.reset();
    }
}

TEST_F(RemoteProtocolTest, ARefusedSelectionKeepsKeysOutOfTheOldProfile) {
    Script s;
    s.replies['F'] = "-\r\n";
    Start(s);
    EXPECT_FALSE(KVSINI::OpenINIFile());
    // Both the write and the read below must fail in the client, before anything is sent. A server
    // that refused the selection may still have another file open, and an item command would then
    // act on that one.
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "Language", "de"));
    std::uint32_t v = 0;
    EXPECT_FALSE(RProfstore::INIGetCard("$SYS", "Enable", v));
    KVSINI::CloseINIFile();
    // Only the refused "F" reached the server: no A/K/W went to the file still selected there.
    EXPECT_EQ(LinesAfterLogin(), std::vector<std::string>{"FKelvor.INI"});
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

TEST_F(RemoteProtocolTest, LineBreaksInArgumentsAreRefusedUnsent) {
    Start({});
    ASSERT_TRUE(KVSINI::OpenINIFile());
    // Sent as it is, this key would arrive as two lines, "KBad" and a second command "WFF" that
    // writes a value.
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "Bad\r\nWFF", "x"));
    EXPECT_FALSE(RProfstore::MakeDirectory("a\nb"));
    // The length is given because a string built from the literal alone would end at the NUL and
    // be the harmless "Ma".
    EXPECT_FALSE(Remote::SendCommand(std::string("Ma\0b", 4)));
    KVSINI::CloseINIFile();
    for (const auto& l : LinesAfterLogin()) EXPECT_NE(l, "WFF");
    // The section was sent before the key was examined, so "A$SYS" is there, but no K, W or M
    // follows it.
    EXPECT_EQ(LinesAfterLogin(), (std::vector<std::string>{"FKelvor.INI", "A$SYS"}));
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
    EXPECT_TRUE(Remote::Connected());  // a refused argument does not end the session
}

TEST_F(RemoteProtocolTest, AServerThatStopsAnsweringGivesUpWithAMessage) {
    Script s;
    s.replies['W'] = "<silent>";
    Start(s);
    // Set after the login, so the short limit covers just the commands of this test.
    Remote::SetReplyTimeout(200);
    ASSERT_TRUE(KVSINI::OpenINIFile());
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "Language", "de"));
    // A reply that came late could be taken for the answer to the next command, so a timeout ends
    // the session, unlike a refusal.
    EXPECT_FALSE(Remote::Connected());
    // Later commands fail at once, without waiting again.
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "Language", "fr"));
    KVSINI::CloseINIFile();
    auto failures = RProfstore::TakeFailures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], "The remote server stopped answering");
}

TEST_F(RemoteProtocolTest, AClosedConnectionFailsWithoutSignal) {
    Script s;
    s.replies['W'] = "<close>";
    Start(s);
    ASSERT_TRUE(KVSINI::OpenINIFile());
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "A", "1"));
    // Writing to the closed socket again must not raise SIGPIPE.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(RProfstore::INIPutString("$SYS", "B", "2"));
    KVSINI::CloseINIFile();
    auto failures = RProfstore::TakeFailures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0], "The connection to the remote server was lost");
}

TEST_F(RemoteProtocolTest, ListingsFeedTheDirectoryScan) {
    Script s;
    // A listing is a "+" line, one entry per line with a slash after each directory, and an empty
    // line as its end.
    s.replies['L'] = "+\r\nalpha.txt\r\nsub/\r\nBeta.TXT\r\nother/\r\n\r\n";
    Start(s);
    RProfstore::SearchState st;
    std::string name;
    std::vector<std::string> files, dirs;
    // The client sends the directory part and applies the pattern itself, without regard to case:
    // "Beta.TXT" matches "*.txt".
    for (bool more = RProfstore::FirstDirEntry("MailRoot\\*.txt", false, false, false, st, name); more;
         more = RProfstore::NextDirEntry(st, name))
        files.push_back(name);
    RProfstore::DirSearchDone(st);
    // This scan asks for directories; their names come back without the slash that marked them.
    for (bool more = RProfstore::FirstDirEntry("MailRoot/*", false, true, false, st, name); more;
         more = RProfstore::NextDirEntry(st, name))
        dirs.push_back(name);
    RProfstore::DirSearchDone(st);
    EXPECT_EQ(files, (std::vector<std::string>{"alpha.txt", "Beta.TXT"}));
    EXPECT_EQ(dirs, (std::vector<std::string>{"sub", "other"}));
    auto lines = LinesAfterLogin();
    // Each scan sends one L, and stepping through its entries sends nothing more. The separator
    // goes out as the caller wrote it.
    EXPECT_EQ(lines, (std::vector<std::string>{"LMailRoot\\", "LMailRoot/"}));
}

// Listed names become path components here: the server may not name the
// directory itself, its parent or a deeper path (found by fuzzing: an entry
// "/" gave a subdirectory with an empty name).
TEST_F(RemoteProtocolTest, ListingEntriesThatAreNoNamesArePassedOver) {
    Script s;
    // Without its slash, "/" is an empty name; "../" and "." are the parent and the directory
    // itself, "sub/../x/" and "a\b" are paths, and one entry holds a control character. The valid
    // names come last, so the scan has to go on past the bad ones. The slash also ends the hex
    // escape before it; a letter from a to f there would be read as part of it.
    s.replies['L'] = "+\r\n/\r\n../\r\n.\r\nsub/../x/\r\na\\b\r\nbad\x01/\r\nok.txt\r\nuser/\r\n\r\n";
    Start(s);
    RProfstore::SearchState st;
    std::string name;
    std::vector<std::string> dirs, files;
    for (bool more = RProfstore::FirstDirEntry("MailRoot/*", false, true, true, st, name); more;
         more = RProfstore::NextDirEntry(st, name))
        dirs.push_back(name);
    RProfstore::DirSearchDone(st);
    for (bool more = RProfstore::FirstDirEntry("MailRoot/*", false, false, true, st, name); more;
         more = RProfstore::NextDirEntry(st, name))
        files.push_back(name);
    RProfstore::DirSearchDone(st);
    EXPECT_EQ(dirs, std::vector<std::string>{"user"});
    EXPECT_EQ(files, std::vector<std::string>{"ok.txt"});
    EXPECT_FALSE(RProfstore::Exists(".."));
    // Entries passed over are still read from the stream up to the empty line, so the session
    // stays in step.
    EXPECT_TRUE(Remote::Connected());
}

TEST_F(RemoteProtocolTest, ARefusedListingReadsNothingMore) {
    Script s;
    // No entries and no closing empty line follow a refusal, so a client that went on reading
    // would wait in vain or swallow the next command's reply.
    s.replies['L'] = "-\r\n";
    Start(s);
    RProfstore::SearchState st;
    std::string name;
    EXPECT_FALSE(RProfstore::FirstDirEntry("x/*", false, false, true, st, name));
    RProfstore::DirSearchDone(st);
    // The session is still in step: the next command gets its own reply.
    EXPECT_TRUE(RProfstore::MakeDirectory("y"));
}

TEST_F(RemoteProtocolTest, ChooseDefaultINIWhenBothFormsDisagree) {
    // Both files exist; UseTNI is 0 in the INI file and 1 in the TNI file.
    auto selected = std::make_shared<std::string>();
    Script s;
    // The handler remembers the last file selected, because the V reply depends on it: 01 for the
    // TNI file and 00 otherwise.
    server = std::make_unique<FakeServer>("+ hi\r\n", [selected](const std::string& l) -> std::optional<std::string> {
        switch (l.empty() ? ' ' : l[0]) {
            case 'F': *selected = l.substr(1); return std::string("+\r\n");
            case 'L': return std::string("+\r\nKelvor.INI\r\nKelvor.TNI\r\n\r\n");
            case 'S': return std::string("+1\r\n");
            case 'V': return std::string(*selected == "Kelvor.TNI" ? "+01\r\n" : "+00\r\n");
            default: return std::string("+\r\n");
        }
    });
    ASSERT_TRUE(ConnectRemote(server->Port(), "any", "/d"));
    RProfstore::SetRemote(true);
    bool useTNI = false;
    // The call returns false for this conflict but still sets a choice: useTNI goes from false to
    // true.
    EXPECT_FALSE(RProfstore::ChooseDefaultINI("Kelvor", useTNI));
    EXPECT_TRUE(useTNI);
}

// Which forms exist is asked by listing: a server that makes a missing profile
// when it is selected must not be led to create one.
TEST_F(RemoteProtocolTest, ChooseDefaultINISelectsNoProfileThatIsNotThere) {
    auto selected = std::make_shared<std::vector<std::string>>();
    Script s;
    server = std::make_unique<FakeServer>("+ hi\r\n", [selected](const std::string& l) -> std::optional<std::string> {
        switch (l.empty() ? ' ' : l[0]) {
            case 'F': selected->push_back(l.substr(1)); return std::string("+\r\n");
            case 'L': return std::string("+\r\nKelvor.INI\r\n\r\n");
            default: return std::string("+\r\n");
        }
    });
    ASSERT_TRUE(ConnectRemote(server->Port(), "any", "/d"));
    RProfstore::SetRemote(true);
    // Starts as the opposite of the expected result, so the call has to set it.
    bool useTNI = true;
    EXPECT_TRUE(RProfstore::ChooseDefaultINI("Kelvor", useTNI));
    EXPECT_FALSE(useTNI);
    // Selecting the file that exists is allowed, and so is selecting nothing; the missing one is
    // the sole name ruled out.
    for (const auto& name : *selected) EXPECT_NE(name, "Kelvor.TNI") << "a missing profile was selected";
}

// Uses the base fixture's setup and server but not Start, which insists on a login that succeeds.
class LoginTest : public RemoteProtocolTest {};

TEST_F(LoginTest, WrongPasswordIsRejectedWithQuitAndRetryConnectsAnew) {
    Script s;
    s.password = "right";
    auto sp = std::make_shared<Script>(s);
    server = std::make_unique<FakeServer>("+ hi\r\n", [sp](const std::string& l) { return (*sp)(l); });
    std::vector<std::string> status;
    Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/d", false);
    Remote::Details d;
    d.port = server->Port();
    d.password = "wrong";
    d.directory = "/d";
    // ConnectToServer is given no details of its own, so they must be stored before each attempt.
    ASSERT_TRUE(Remote::StoreDetails(d));
    EXPECT_FALSE(Remote::ConnectToServer([&](const std::string& t) { status.push_back(t); }));
    EXPECT_EQ(status, (std::vector<std::string>{"Attempting to connect", "Password rejected"}));
    EXPECT_FALSE(Remote::Connected());
    // After the refused password the client says goodbye with Q and never sends the directory.
    EXPECT_EQ(server->Lines(), (std::vector<std::string>{"Pwrong", "Q"}));
    d.password = "right";
    ASSERT_TRUE(Remote::StoreDetails(d));
    status.clear();
    // The same server takes this second connection, so the retry needs nothing but the corrected
    // password.
    EXPECT_TRUE(Remote::ConnectToServer([&](const std::string& t) { status.push_back(t); }));
    EXPECT_EQ(status.back(), "Connected");
}

TEST_F(LoginTest, ConnectFailuresAreReportedInTheStatus) {
    struct Case {
        std::string greeting;
        std::map<char, std::string> replies;
        const char* last;
    } cases[] = {
        {"- busy\r\n", {}, "Server rejected us"},
        {"+ hi\r\n", {{'C', "-\r\n"}}, "Invalid remote directory"},
    };
    for (const auto& c : cases) {
        Script s;
        // The script's password stays "secret", the one sent below, so the second case gets past
        // the login and fails at the directory. The first is turned away by the greeting.
        s.replies = c.replies;
        auto sp = std::make_shared<Script>(s);
        server = std::make_unique<FakeServer>(c.greeting, [sp](const std::string& l) { return (*sp)(l); });
        std::vector<std::string> status;
        Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/d", false);
        Remote::Details d;
        d.port = server->Port();
        d.password = "secret";
        d.directory = "/d";
        ASSERT_TRUE(Remote::StoreDetails(d));
        EXPECT_FALSE(Remote::ConnectToServer([&](const std::string& t) { status.push_back(t); }));
        // Must end the test when there is no status at all, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back(), c.last);
        EXPECT_FALSE(Remote::Connected());
        server.reset();
    }
    // Nobody listening.
    TempDir none;
    Remote::Details d;
    d.port = 1;  // nothing listens on port 1 of loopback
    d.directory = "/d";
    ASSERT_TRUE(Remote::StoreDetails(d));
    std::vector<std::string> status;
    EXPECT_FALSE(Remote::ConnectToServer([&](const std::string& t) { status.push_back(t); }));
    EXPECT_EQ(status.back(), "Failed to connect");
}

}  // namespace
