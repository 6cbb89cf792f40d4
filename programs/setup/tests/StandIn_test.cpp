// The stand-in remote-profile server, spoken to directly: login, the root
// it never leaves, profile items, files and listings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ProfileServer.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

// A raw client: sends lines, reads CR LF-ended replies (bounded wait).
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is kept as a flag, since a constructor cannot use the fatal assertions;
        // the fixture checks it.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { ::close(fd_); }
    bool Connected() const { return connected_; }
    // Bytes after the first CR LF stay in buf_ for the next call, so lines that arrive together
    // come out one by one. Lines already received are returned before a closed connection is
    // reported.
    std::string Line() {
        while (true) {
            auto crlf = buf_.find("\r\n");
            if (crlf != std::string::npos) {
                std::string l = buf_.substr(0, crlf);
                buf_.erase(0, crlf + 2);
                return l;
            }
            pollfd p{fd_, POLLIN, 0};
            // The 5 seconds apply to each wait for more bytes. Both markers begin with '<', which
            // the listing loops use to stop.
            if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
            char b[4096];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return "<closed>";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // Returns just the first reply line. After a listing command the caller must read the
    // remaining lines, or the next Ask gets one of them as its answer.
    std::string Ask(const std::string& cmd) {
        std::string l = cmd + "\r\n";
        ::send(fd_, l.data(), l.size(), MSG_NOSIGNAL);
        return Line();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// "root" and "outside" are siblings under one temporary directory, so a path that escaped the root
// would reach a real file.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(base / "root/sub");
        std::filesystem::create_directories(base / "outside");
        WriteFile(base / "outside/secret.txt", "s");
        ASSERT_TRUE(PutItem(base / "root/Kelvor.INI", "$SYS", "Language", Bytes("en")));
        server = std::make_unique<StandIn>(base / "root", "open sesame");
        ASSERT_TRUE(server->Running());
        client = std::make_unique<Client>(server->Port());
        ASSERT_TRUE(client->Connected());
        // The greeting is read here, so that the first Ask of a test gets its own reply.
        ASSERT_EQ(client->Line().substr(0, 1), "+");
    }
    void Login() {
        ASSERT_EQ(client->Ask("Popen sesame"), "+");
        ASSERT_EQ(client->Ask("C" + root()), "+");
    }
    std::string root() { return base / "root"; }
    // Members are destroyed in reverse order: the client closes, the server stops, then the
    // directory is removed.
    TempDir base;
    std::unique_ptr<StandIn> server;
    std::unique_ptr<Client> client;
};

// Three commands are refused before the right password, yet the login still works, as only one of
// them is a wrong password. The same F is refused before the login and accepted after it.
TEST_F(StandInTest, NothingBeforeTheLogin) {
    EXPECT_EQ(client->Ask("FKelvor.INI"), "-");
    EXPECT_EQ(client->Ask("Pwrong"), "-");
    EXPECT_EQ(client->Ask("C" + root()), "-");
    EXPECT_EQ(client->Ask("Popen sesame"), "+");
    EXPECT_EQ(client->Ask("FKelvor.INI"), "+");
}

TEST_F(StandInTest, RepeatedWrongPasswordsEndTheSession) {
    EXPECT_EQ(client->Ask("Pa"), "-");
    EXPECT_EQ(client->Ask("Pb"), "-");
    EXPECT_EQ(client->Ask("Pc"), "-");
    // The third wrong password is still answered; the connection closes after that reply, so this
    // reads without sending.
    EXPECT_EQ(client->Line(), "<closed>");
}

TEST_F(StandInTest, PathsNeverLeaveTheRoot) {
    Login();
    // The link lies inside the root but points outside, so a check of the name's text alone would
    // let "link/newdir" through.
    std::filesystem::create_symlink(base / "outside", base / "root/link");
    const std::string refused[] = {
        "C..", "C" + base.Path() + "/outside", "C/", "Fsub/../../outside/secret.txt",
        "F" + base.Path() + "/outside/secret.txt", "Mlink/newdir", "X../outside/secret.txt",
        "Llink/", "L../", "Xlink/../x",
    };
    for (const auto& cmd : refused) EXPECT_EQ(client->Ask(cmd), "-") << cmd;
    // A refusal could still follow a completed action, so the disk is checked as well.
    EXPECT_TRUE(Exists(base / "outside/secret.txt"));
    EXPECT_FALSE(Exists(base / "outside/newdir"));
    // Inside the root both separators and absolute names work.
    EXPECT_EQ(client->Ask("Msub\\inner"), "+");
    EXPECT_TRUE(Exists(base / "root/sub/inner"));
    // C moves the session's directory, and the plain name "more" is then taken from root/sub.
    EXPECT_EQ(client->Ask("C" + root() + "/sub"), "+");
    EXPECT_EQ(client->Ask("Mmore"), "+");
    EXPECT_TRUE(Exists(base / "root/sub/more"));
}

TEST_F(StandInTest, ProfileItems) {
    Login();
    // A and K just note names and succeed without a file, so S is the first command to show that
    // none is selected.
    EXPECT_EQ(client->Ask("FNoSuch.INI"), "-");
    EXPECT_EQ(client->Ask("A$SYS"), "+");
    EXPECT_EQ(client->Ask("KLanguage"), "+");
    EXPECT_EQ(client->Ask("S"), "-");  // no file selected after a refused F
    EXPECT_EQ(client->Ask("FKelvor.INI"), "+");
    EXPECT_EQ(client->Ask("A$SYS"), "+");
    EXPECT_EQ(client->Ask("KLanguage"), "+");
    // S gives the item's size and V its bytes in hex: "en" is two bytes, 65 6E.
    EXPECT_EQ(client->Ask("S"), "+2");
    EXPECT_EQ(client->Ask("V"), "+656E");
    // Hex digits are accepted in either case and come back in capitals: 001aFF is stored as 00 1A
    // FF.
    EXPECT_EQ(client->Ask("W001aFF"), "+");
    EXPECT_EQ(client->Ask("V"), "+001AFF");
    // An odd number of digits, then a second digit that is not hex, then no hex digit at all.
    for (const char* bad : {"W0", "W0G", "WXY"}) EXPECT_EQ(client->Ask(bad), "-") << bad;
    EXPECT_EQ(client->Ask("D"), "+");
    EXPECT_EQ(client->Ask("S"), "-");
    // An empty K clears the key, which makes the next D apply to the application instead of one
    // item.
    EXPECT_EQ(client->Ask("K"), "+");
    EXPECT_EQ(client->Ask("D"), "+");  // the whole application
    EXPECT_EQ(client->Ask("Z"), "-");
    EXPECT_EQ(client->Ask("Q"), "+");
    EXPECT_EQ(client->Line(), "<closed>");
    // $SYS was the profile's single application, so nothing remains after it is deleted.
    EXPECT_TRUE(ReadSnapshot(base / "root/Kelvor.INI").empty());
}

TEST_F(StandInTest, FilesAndListings) {
    Login();
    WriteFile(base / "root/sub/a.txt", "a");
    WriteFile(base / "root/sub/b.txt", "b");
    EXPECT_EQ(client->Ask("Lsub/"), "+");
    std::vector<std::string> entries;
    // An empty line ends the listing. The test for '<' keeps a timeout or a closed connection from
    // looping forever.
    for (std::string l = client->Line(); !l.empty() && l[0] != '<'; l = client->Line()) entries.push_back(l);
    // A directory gives its names in no fixed order.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(client->Ask("L"), "+");
    entries.clear();
    for (std::string l = client->Line(); !l.empty() && l[0] != '<'; l = client->Line()) entries.push_back(l);
    std::sort(entries.begin(), entries.end());
    // A directory is marked by a trailing slash, a file is not.
    EXPECT_EQ(entries, (std::vector<std::string>{"Kelvor.INI", "sub/"}));
    // Renames never replace.
    EXPECT_EQ(client->Ask("Asub/a.txt"), "+");
    EXPECT_EQ(client->Ask("Rsub/b.txt"), "-");
    EXPECT_EQ(client->Ask("Asub/a.txt"), "+");
    EXPECT_EQ(client->Ask("Rsub/c.txt"), "+");
    EXPECT_EQ(FileBytes(base / "root/sub/c.txt"), Bytes("a"));
    EXPECT_EQ(client->Ask("Xsub"), "-");  // not empty
    EXPECT_EQ(client->Ask("Xsub/c.txt"), "+");
    EXPECT_EQ(client->Ask("X"), "-");  // never the root
    EXPECT_EQ(client->Ask("ENoSuchEvent"), "-");
}

// A name with a line break, made on the server's disk by someone else, must
// not end the listing early or pass for further entries.
TEST_F(StandInTest, ListingsLeaveOutNamesWithLineBreaks) {
    Login();
    WriteFile(base / "root/sub/a.txt", "a");
    // Sent as it stands, this name would look like an entry "evil", the empty line that ends a
    // listing, and then "fake.txt".
    WriteFile(base / "root/sub/evil\r\n\r\nfake.txt", "x");
    // A tab does not break a line, yet this name is left out too.
    WriteFile(base / "root/sub/tab\tname", "x");
    EXPECT_EQ(client->Ask("Lsub/"), "+");
    std::vector<std::string> entries;
    for (std::string l = client->Line(); !l.empty() && l[0] != '<'; l = client->Line()) entries.push_back(l);
    EXPECT_EQ(entries, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(client->Ask("Msub/next"), "+");  // still in step
}

TEST(RequestReader, SplitsLinesAndSkipsOverlongOnes) {
    using R = ProfileServer::RequestReader::Result;
    ProfileServer::RequestReader r;
    std::string line;
    EXPECT_EQ(r.Next(line), R::NeedMore);
    // LF alone ends "B" as well. The last CR must wait, since it may belong to a CR LF whose LF
    // has not come.
    r.Feed("A\r\nB\nC\rD\r");
    EXPECT_EQ(r.Next(line), R::Line);
    EXPECT_EQ(line, "A");
    EXPECT_EQ(r.Next(line), R::Line);
    EXPECT_EQ(line, "B");
    EXPECT_EQ(r.Next(line), R::NeedMore);  // a line arrives in pieces
    r.Feed("\n");
    EXPECT_EQ(r.Next(line), R::Line);
    EXPECT_EQ(line, "C\rD");  // only the CR before the LF is the line end

    // The largest command fits, in whatever pieces it comes.
    const std::string largest = "W" + std::string(ProfileServer::MaxLine - 1, '0');
    r.Feed(largest);
    EXPECT_EQ(r.Next(line), R::NeedMore);
    r.Feed("\r\n");
    EXPECT_EQ(r.Next(line), R::Line);
    EXPECT_EQ(line, largest);

    // One byte more is answered once and skipped to its end; nothing of it
    // is kept meanwhile.
    r.Feed(largest + "00");
    EXPECT_EQ(r.Next(line), R::Overlong);
    EXPECT_EQ(r.Buffered(), 0u);
    // More of the same line gives NeedMore, not a second Overlong, so a client gets one refusal
    // however long the line is.
    for (int i = 0; i < 3; ++i) {
        r.Feed(std::string(ProfileServer::MaxLine, '1'));
        EXPECT_EQ(r.Next(line), R::NeedMore);
    }
    // The first LF ends the skipped line, whose tail is not returned; "S" is the next line to come
    // out.
    r.Feed("tail\r\nS\r\n");
    EXPECT_EQ(r.Next(line), R::Line);
    EXPECT_EQ(line, "S");
    EXPECT_EQ(r.Next(line), R::NeedMore);
}

}  // namespace

namespace {

// Drives a session without a socket and returns its reply lines; the quit flag is dropped, as
// these tests do not end a session.
std::vector<std::string> Say(ProfileServer::Session& s, const std::string& line) {
    bool quit = false;
    return s.Handle(line, quit);
}

}  // namespace

// Both kinds of real server: one that only opens existing profiles, and one
// that creates a missing profile on "F" (only a profile name, only in an
// existing directory, never beside another spelling or over a directory).
TEST(StandInProfiles, SelectingAMissingProfileCreatesItOnlyWhenAsked) {
    TempDir base;
    std::filesystem::create_directories(base / "dom");
    std::filesystem::create_directories(base / "dir.INI");
    // Differs from "dom/other.INI" in case alone, which makes that case another spelling of an
    // existing file.
    WriteFile(base / "dom/OTHER.ini", "");
    struct Case {
        std::string name;
        bool created;
    };
    // The refused names fail for a missing directory, a name that is no profile, another spelling,
    // a directory in the way and a path out of the root, in that order.
    const std::vector<Case> cases = {
        {"dom/DOMAIN.INI", true}, {"dom/DOMAIN.TNI", true}, {"nosuch/DOMAIN.INI", false},
        {"dom/notes.txt", false}, {"dom/other.INI", false}, {"dir.INI", false},
        {"../DOMAIN.INI", false},
    };
    // Without creation every name is refused. Each round has its own session, so no selection
    // carries over.
    for (bool create : {false, true}) {
        ProfileServer::Options o;
        o.root = base.Path();
        o.password = "pw";
        o.createProfiles = create;
        ProfileServer::Session s(o);
        ASSERT_EQ(Say(s, "Ppw"), std::vector<std::string>{"+"});
        for (const auto& c : cases) {
            bool expect = create && c.created;
            EXPECT_EQ(Say(s, "F" + c.name), std::vector<std::string>{expect ? "+" : "-"}) << c.name;
            if (!expect) continue;
            // Also empty when the file is missing, so the permissions and the item written below
            // are what prove that it was created.
            EXPECT_TRUE(ReadSnapshot(base / c.name).empty());
            // The mask leaves out file type bits, and the permissions must be exactly read and
            // write for the owner.
            EXPECT_EQ(std::filesystem::status(base / c.name).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            // The new profile is selected and takes items at once.
            for (const char* l : {"A$SYS", "KStartingPage", "W01"}) EXPECT_EQ(Say(s, l), std::vector<std::string>{"+"});
            EXPECT_EQ(GetItem(base / c.name, "$SYS", "StartingPage"), Bytes(std::string(1, '\1')));
            // Removed so that the next case starts from the same directory.
            std::filesystem::remove(base / c.name);
        }
    }
}
