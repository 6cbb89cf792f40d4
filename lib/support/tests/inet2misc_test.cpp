// IPv4 address texts, private ranges, reverse look-up and socket readiness.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Inet2Misc.h"

using namespace Inet2Misc;

namespace {

// a.b.c.d with a in the lowest-addressed (least significant) byte.
constexpr std::uint32_t IP(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }

// Any number of parts passes, but none may be empty, and brackets count only as a pair around at
// least one number.
TEST(Inet2Misc, NameIsNumeric) {
    struct Case {
        const char* name;
        bool want;
        const char* after;
    } const cases[] = {
        {"10.1", true, "10.1"},
        {"1.2.3.4.5", true, "1.2.3.4.5"},
        {"[192.168.1.1]", true, "192.168.1.1"},
        {"7", true, "7"},
        {"1..2", false, "1..2"},
        {"1.2.", false, "1.2."},
        {"[1.2.3.4", false, "[1.2.3.4"},
        {"1.2.3.4]", false, "1.2.3.4]"},
        {".1", false, ".1"},
        {"", false, ""},
        {"[]", false, "[]"},
        {"1.2.3.4 ", false, "1.2.3.4 "},
        {"mail.example", false, "mail.example"},
    };
    for (const auto& c : cases) {
        std::string s = c.name;
        // The string_view overload only tests. The one taking a string also strips the brackets on
        // success and leaves the text alone on failure.
        EXPECT_EQ(NameIsNumeric(std::string_view(c.name)), c.want) << c.name;
        EXPECT_EQ(NameIsNumeric(s), c.want) << c.name;
        EXPECT_EQ(s, c.after) << c.name;
    }
}

TEST(Inet2Misc, AddressTexts) {
    EXPECT_EQ(IPToString(IP(192, 168, 1, 20), false), "192.168.1.20");
    EXPECT_EQ(IPToString(IP(0, 0, 0, 0), true), "[0.0.0.0]");
    EXPECT_EQ(IPToString(IP(255, 255, 255, 255), false), "255.255.255.255");

    struct Case {
        const char* text;
        std::uint32_t want;
        std::size_t end;
    } const cases[] = {
        {"10.1", IP(10, 1, 0, 0), 4},
        {"300.1.2.3", IP(0, 1, 2, 3), 9},
        {"[127.0.0.1]", IP(127, 0, 0, 1), 11},
        {"1.2.3.4.5", IP(1, 2, 3, 4), 7},
        {"1.2.3.4:25", IP(1, 2, 3, 4), 7},
        {"1.2x", IP(1, 2, 0, 0), 3},
        {" 1.2.3.4", 0, 0},
        {"", 0, 0},
        {"[1.2]", IP(1, 2, 0, 0), 5},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(StringToIPAddress(c.text, pos), c.want) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
        EXPECT_EQ(StringToIP(c.text), c.want) << c.text;
    }
    // Index of the first character after "addr=", as parsing starts at the given position.
    std::size_t pos = 5;
    EXPECT_EQ(StringToIPAddress("addr=8.8.4.4", pos), IP(8, 8, 4, 4));
    EXPECT_EQ(Swap4(IP(1, 2, 3, 4)), IP(4, 3, 2, 1));
}

// The 172 block covers second parts 16 to 31. 48 also has the bit for 16 set, so it catches a test
// that looks at that bit alone; 168.192 catches swapped bytes.
TEST(Inet2Misc, NonRouteable) {
    struct Case {
        std::uint32_t a;
        bool want;
    } const cases[] = {
        {IP(172, 16, 0, 1), true},   {IP(172, 31, 255, 255), true}, {IP(172, 32, 0, 1), false},
        {IP(172, 48, 0, 1), false},  {IP(172, 15, 0, 1), false},    {IP(10, 0, 0, 0), true},
        {IP(10, 255, 255, 255), true}, {IP(11, 0, 0, 1), false},    {IP(192, 168, 0, 1), true},
        {IP(192, 169, 0, 1), false}, {IP(168, 192, 0, 1), false},   {IP(127, 0, 0, 1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(NonRouteable(c.a), c.want) << IPToString(c.a, false);
}

TEST(Inet2Misc, AddressToHostNameOfLoopback) {
    std::string name;
    // The loopback name comes from the hosts file, never from the network.
    if (AddressToHostName(IP(127, 0, 0, 1), name)) {
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name, "[127.0.0.1]");
    } else {
        // A failed look-up still fills in the name, with the address in brackets.
        EXPECT_EQ(name, "[127.0.0.1]");
    }
}

TEST(Inet2Misc, WaitForSocketOut) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_GT(WaitForSocketOut(sv[0], 0), 0);
    // A negative timeout waits without limit, so this returns only because the socket is ready.
    EXPECT_GT(WaitForSocketOut(sv[0], -1), 0);

    // Fill the send buffer; then the socket cannot take data.
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    std::vector<char> chunk(65536, 'x');
    // The socket is non-blocking, so send fails with EAGAIN once the buffer is full instead of
    // hanging.
    while (::send(sv[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(WaitForSocketOut(sv[0], 0), 0);
    ::close(sv[0]);
    ::close(sv[1]);

    // No descriptor was opened since the close, so the number cannot refer to something new.
    EXPECT_LT(WaitForSocketOut(sv[0], 0), 0);  // closed descriptor
}

}  // namespace
