// A remote server that misbehaves while answering (trickling a reply, a line
// or a listing without end, a value longer than it announced, replies that
// are neither yes nor no) never keeps Setup waiting past the reply limit and
// never passes for an empty profile: the read fails and the user is told
// why; when the stream is out of step the connection is given up, since
// nothing later could be trusted to answer its own command.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

// What the server does after the command with this letter; it may go on
// sending for ever (until the client hangs up).
using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;

bool Send(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

class Misbehaving {
public:
    Misbehaving(char letter, Behaviour b) : letter_(letter), behaviour_(std::move(b)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 1) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Misbehaving() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Serve() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        Send(fd, "+ ready\r\n");
        std::string buf;
        char c;
        while (!stop_ && ::recv(fd, &c, 1, 0) == 1) {
            if (c != '\n') {
                if (c != '\r') buf.push_back(c);
                continue;
            }
            std::string line = std::exchange(buf, {});
            if (!line.empty() && line[0] == letter_) {
                behaviour_(fd, stop_);
                continue;
            }
            // Otherwise a well-behaved server with the item $SYS/Language = "en".
            const char* reply = line[0] == 'S' ? "+2\r\n" : line[0] == 'V' ? "+656E\r\n" : "+\r\n";
            if (!Send(fd, reply)) break;
        }
        ::close(fd);
    }
    char letter_;
    Behaviour behaviour_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void Forever(int fd, const std::atomic<bool>& stop, const std::string& chunk, int pauseMs) {
    while (!stop && Send(fd, chunk))
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
}

TEST(RemoteLimits, EveryMisbehaviourEndsWithinTheLimitWithAMessage) {
    struct Case {
        const char* name;
        char letter;
        Behaviour behaviour;
        std::function<bool()> read;  // the read that must fail
        const char* said;            // part of the message
        bool givenUp;                // the connection is given up (the stream is out of step)
    };
    auto value = [] {
        std::string v;
        return RProfstore::INIGetString("$SYS", "Language", v, 64);
    };
    auto size = [] {
        std::size_t n = 0;
        return RProfstore::ItemSize("$SYS", "Language", n);
    };
    auto listing = [] {
        RProfstore::SearchState st;
        std::string name;
        RProfstore::FirstDirEntry("MailRoot/*", false, true, true, st, name);
        RProfstore::DirSearchDone(st);
        return !Remote::LastFailure().empty() ? false : !RProfstore::HasFailures();
    };
    const std::vector<Case> cases = {
        {"a reply trickling one byte every half second", 'S',
         [](int fd, const std::atomic<bool>& stop) { Forever(fd, stop, "1", 500); }, size, "stopped answering", true},
        {"a line without end", 'V', [](int fd, const std::atomic<bool>& stop) { Forever(fd, stop, std::string(4096, 'A'), 0); },
         value, "far too long", true},
        {"a listing without end", 'L',
         [](int fd, const std::atomic<bool>& stop) {
             if (Send(fd, "+\r\n")) Forever(fd, stop, "entry/\r\n", 0);
         },
         listing, "listing", true},
        {"a listing trickling entries", 'L',
         [](int fd, const std::atomic<bool>& stop) {
             if (Send(fd, "+\r\n")) Forever(fd, stop, "entry/\r\n", 200);
         },
         listing, "stopped answering", true},
        {"a value longer than announced", 'V',
         [](int fd, const std::atomic<bool>&) { Send(fd, "+656E7878\r\n"); }, value, "disagrees", false},
        {"a value shorter than announced", 'V', [](int fd, const std::atomic<bool>&) { Send(fd, "+65\r\n"); }, value,
         "disagrees", false},
        {"a value that stops at a non-digit", 'V', [](int fd, const std::atomic<bool>&) { Send(fd, "+65zz\r\n"); },
         value, "disagrees", false},
        {"garbage to an item command", 'A', [](int fd, const std::atomic<bool>&) { Send(fd, "hello there\r\n"); },
         value, "neither + nor -", true},
        {"garbage as a size", 'S', [](int fd, const std::atomic<bool>&) { Send(fd, "+zz\r\n"); }, size,
         "no number", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetModules();
        TempDir client;
        ChDir cd(client.Path());
        // A short limit for the test; the shipped one is 15 s.
        Remote::SetReplyTimeout(1500);
        Misbehaving server(c.letter, c.behaviour);
        ASSERT_TRUE(ConnectRemote(server.Port(), "pw", "/srv")) << c.name;
        RProfstore::SetRemote(true);
        KVSINI::SetTNIMode(false);
        ASSERT_TRUE(KVSINI::OpenINIFile());
        // Returns at all only because the limit holds for the whole reply.
        EXPECT_FALSE(c.read());
        KVSINI::CloseINIFile();
        std::string all;
        for (const auto& f : RProfstore::TakeFailures()) all += f + "\n";
        EXPECT_NE(all.find(c.said), std::string::npos) << all;
        EXPECT_EQ(Remote::Connected(), !c.givenUp);
        Remote::Finish();
    }
    ResetModules();
}

}  // namespace
