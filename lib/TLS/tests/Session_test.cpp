// The session interface over a real handshake: line reading across record
// boundaries, byte reading with pending data, alerts and closing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>

#include "TLS.h"
#include "TLSPeers.h"
#include "TLSRecord.h"

namespace {

using TLSCipherSuites::CipherSuite;

// Our client session against a peer that drives the record layer directly,
// so that the test decides every record boundary and alert.
class SessionTest : public ::testing::Test {
protected:
    // Connect's ASSERT macros only return from Connect itself, so the wrapper is what stops SetUp
    // when the connection fails. The environment comes first because the log IDs and both
    // handshakes are made while it is up.
    void SetUp() override {
        env = std::make_unique<tlspeer::TLSEnv>();
        TLSHandshake::SetBlankDomainLegal();
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
    // Joins two ends of a local socket pair by a real handshake. Each side waits for the other's
    // messages, so the server half runs on its own thread while the client half runs here. After
    // peer.get() the thread is done, and from then on only the test's thread uses rl.
    void Connect() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[0];
        server = fds[1];
        peerLog = TransLog::CreateLogID("peer");
        clientLog = TransLog::CreateLogID("client");
        // launch::async forces a real thread. A deferred call would not start before peer.get(),
        // while OpenTLSsession needs the peer's answers earlier. If the client's open fails, the
        // early return destroys the future, which waits for the thread to finish.
        auto peer = std::async(std::launch::async, [this] {
            std::span<std::uint8_t> pt;
            rl = TLSRecord::TLSRecordInit(server, true, pt, peerLog);
            TLSRecord::SetTimeout(rl, 10000);
            bool lost = false;
            // An anonymous suite only when the server's caller names it.
            TLSHandshake::Options named;
            named.suites = {CipherSuite::TLS_ECDH_anon_WITH_AES_128_CBC_SHA};
            return TLSHandshake::DoHandshake(server, true, 0, "", rl, pt, peerLog, lost, named);
        });
        TLSHandshake::Options o;
        // An anonymous suite brings no server certificate, so the client has to accept a peer that
        // proves no identity. Both sides name the same single suite.
        o.unauthenticated = true;
        o.suites = {CipherSuite::TLS_ECDH_anon_WITH_AES_128_CBC_SHA};
        o.timeoutMs = 10000;
        ASSERT_TRUE(TLS::OpenTLSsession(client, false, 0, "", clientLog, sess, o));
        ASSERT_TRUE(peer.get());
    }
    // The session and the record layer are closed while their descriptors are still open, and the
    // log IDs go last because both ends were opened with them.
    void Disconnect() {
        TLS::CloseTLSsession(sess);
        if (rl) TLSRecord::TLSRecordClose(rl);
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        // With -1 a further Disconnect closes nothing, for instance when TearDown follows a
        // Reconnect whose socketpair failed. The old numbers might belong to other descriptors by
        // then.
        client = server = -1;
        TransLog::DiscardLogID(peerLog);
        TransLog::DiscardLogID(clientLog);
    }
    void TearDown() override {
        Disconnect();
        env.reset();
    }
    // A fresh session for the next case.
    void Reconnect() {
        // The environment stays, so the log keeps the lines of earlier sessions; a caller that
        // searches it must leave those out.
        Disconnect();
        ASSERT_NO_FATAL_FAILURE(Connect());
    }

    // One application-data record from the peer.
    void Record(std::string_view data, std::uint8_t type = TLSRecord::ApplicationDataType) {
        // A failed ASSERT leaves only this helper and the test runs on. The view carries its own
        // length, so data may be empty or contain zero bytes.
        ASSERT_TRUE(TLSRecord::PutFragment(
            rl, peerLog, type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    }
    void Alert(std::uint8_t level, std::uint8_t code) {
        // An alert is two bytes, level and description: 1, 0 is close_notify and 2, 40 is a fatal
        // handshake_failure. The length is passed on because a description of 0 would otherwise
        // end the string.
        const char a[2] = {static_cast<char>(level), static_cast<char>(code)};
        Record(std::string_view(a, 2), TLSRecord::AlertType);
    }

    // Reads one line through a buffer of limit bytes and returns it without its line end. An empty
    // string may be an empty line or a failure; only ok tells them apart.
    std::string Line(std::size_t limit = 256, bool* ok = nullptr) {
        std::vector<char> buf(limit);
        std::uint32_t actual = 0;
        const bool r = TLS::TLSrecvLine(sess, buf, actual);
        if (ok) *ok = r;
        // A line that fills the buffer leaves no room for the terminator: with limit 15 and 15
        // bytes received, buf[15] would lie outside.
        if (actual < limit) {
            EXPECT_EQ(buf[actual], '\0');
        }
        return std::string(buf.data(), std::min<std::size_t>(actual, limit));
    }

    std::unique_ptr<tlspeer::TLSEnv> env;
    int client = -1, server = -1;
    TransLog::TransactionLogID peerLog, clientLog;
    // The server side's record layer, set up by the peer thread in Connect and then driven by the
    // test; sess is the client side being tested.
    TLSRecord::RLState rl;
    TLS::TLSsession sess;
};

// Three records give five lines. The LF that opens the second record belongs to the CR before it;
// taken alone it would add an empty line after "first".
TEST_F(SessionTest, LineEndsAcrossRecordBoundaries) {
    Record("first\r");  // CR at the end of a record ...
    Record("\nsecond\rthird\n");  // ... and its LF at the start of the next
    Record("fourth\r\nfifth\n");
    EXPECT_EQ(Line(), "first");
    EXPECT_EQ(Line(), "second");  // a lone CR ends a line
    EXPECT_EQ(Line(), "third");
    EXPECT_EQ(Line(), "fourth");
    EXPECT_EQ(Line(), "fifth");
}

TEST_F(SessionTest, LongLineIsCutAtTheLimitAndTheRestFollows) {
    Record("0123456789");
    Record("ABCDEFGHIJ\r\nnext\n");
    // The line has 20 characters and the buffer 15, so the first call takes 10 from the first
    // record and 5 from the second. It still returns true, and "FGHIJ" stays for the next call.
    std::vector<char> buf(15);
    std::uint32_t actual = 0;
    ASSERT_TRUE(TLS::TLSrecvLine(sess, buf, actual));
    EXPECT_EQ(actual, 15u);
    EXPECT_EQ(std::string(buf.data(), 15), "0123456789ABCDE");
    EXPECT_EQ(Line(15), "FGHIJ");
    EXPECT_EQ(Line(15), "next");
}

TEST_F(SessionTest, RecvHandsOutPendingBytesWithoutReadingTheSocket) {
    const std::string data(100, 'x');
    Record(data);
    std::uint8_t buf[30];
    std::uint32_t actual = 0;
    // Starts as true so that the check below shows the call itself clears it.
    bool lost = true;
    TLS::TLSrecv(sess, buf, actual, lost);
    EXPECT_EQ(actual, 30u);
    EXPECT_FALSE(lost);
    EXPECT_EQ(TLS::PendingBytes(sess), 70u);
    // Nothing more is on the socket: these calls must not wait for the peer.
    TLS::SetTimeout(sess, 1000);
    // After the first 30 of 100 bytes, 70 remain. The last call has room for 30 but returns the 10
    // that are left instead of waiting to fill the buffer.
    for (std::uint32_t want : {30u, 30u, 10u}) {
        TLS::TLSrecv(sess, buf, actual, lost);
        EXPECT_EQ(actual, want);
        EXPECT_FALSE(lost);
    }
    EXPECT_EQ(TLS::PendingBytes(sess), 0u);
}

// Zero bytes with lost false means that nothing arrived this time, not that the session ended; the
// end is reported as NoMoreData. A caller of TLSrecv must therefore be ready to call again.
TEST_F(SessionTest, WarningAlertEndsRecvButLineReadingPassesOverIt) {
    Alert(1, 21);
    std::uint8_t buf[16];
    std::uint32_t actual = 7;
    bool lost = true;
    TLS::TLSrecv(sess, buf, actual, lost);
    EXPECT_EQ(actual, 0u);
    EXPECT_FALSE(lost);
    EXPECT_TRUE(env->Log().Contains("received Warning alert 21"));
    Alert(1, 21);
    Record("after the warning\n");
    EXPECT_EQ(Line(), "after the warning");
}

// Warning alerts and empty records move a session on by nothing: as in the handshake, a few in
// a row are tolerated, a longer run ends the session with unexpected_message, and data between
// them starts a new run. Both ways of reading see it.
TEST_F(SessionTest, ARunOfWarningsOrEmptyRecordsEndsTheSession) {
    // The limit is four in a row. In the third case each D ends a run, and the two empty records
    // and two warnings before the last D stay within the limit too.
    const struct {
        const char* name;
        const char* records;  // W a warning alert, E an empty application-data record, D a line
        const char* refusal;  // the log line when the session is ended; null: every line arrives
    } cases[] = {
        {"four warnings are tolerated", "WWWWD", nullptr},
        {"four empty records are tolerated", "EEEED", nullptr},
        {"data starts a new run", "WWWWDWWWWDEEEEDEEWWD", nullptr},
        {"five warnings", "WWWWWD", "more than 4 warning alerts in a row after the handshake"},
        {"five empty records", "EEEEED", "more than 4 empty records in a row after the handshake"},
        {"empty records after warnings", "WWWWEEEEED", "more than 4 empty records in a row after the handshake"},
    };
    for (const bool byLine : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byLine ? ", line reading" : ", byte reading"));
            // Reconnect keeps the log, so refusals from earlier cases are still in it. Without
            // this mark the tolerated cases of the byte-reading round would find those of the
            // line-reading round.
            const std::size_t logFrom = env->Log().Lines().size();
            // This case's log lines only.
            auto logged = [&](std::string_view text) {
                const auto lines = env->Log().Lines();
                return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(logFrom, lines.size())),
                                   lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
            };
            std::string sent;
            // All records are written before the client reads any, so they wait in the socket and
            // the run is met exactly as spelled.
            for (const char* r = c.records; *r != '\0'; ++r) {
                if (*r == 'W') Alert(1, 90);
                if (*r == 'E') Record("");
                if (*r == 'D') {
                    Record("data\n");
                    sent += "data\n";
                }
            }
            std::string got;
            bool ended = false;
            // TLSrecv may return zero bytes for a warning, so more calls than data lines are
            // needed; 40 is twice the longest case of 20 records. The loop stops once everything
            // sent has arrived, as another read would wait for the peer.
            for (int i = 0; i < 40 && !ended && got.size() < sent.size(); ++i) {
                if (byLine) {
                    bool ok = false;
                    const std::string line = Line(256, &ok);
                    // Line drops the line end, so it is put back to compare with what was sent.
                    if (ok) got += line + "\n";
                    ended = !ok;
                } else {
                    char buf[64];
                    std::uint32_t actual = 0;
                    bool lost = false;
                    TLS::TLSrecv(sess, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf), sizeof buf), actual,
                                 lost);
                    // NoMoreData is a marker and not a byte count, so it must be checked before
                    // actual is used as a length for buf.
                    ended = actual == TLS::NoMoreData;
                    if (!ended) got.append(buf, actual);
                }
            }
            if (c.refusal == nullptr) {
                EXPECT_FALSE(ended);
                EXPECT_EQ(got, sent);
                EXPECT_FALSE(logged("in a row after the handshake"));
            } else {
                // Each refused case passes the limit before its only D, so none of the data may
                // reach the caller.
                EXPECT_TRUE(ended);
                EXPECT_EQ(got, "");
                EXPECT_TRUE(logged(c.refusal));
                // The peer gets the fatal alert, protected like any record.
                TLSRecord::TextType rec;
                bool lost = false;
                ASSERT_TRUE(TLSRecord::GetFragment(rl, peerLog, rec, lost));
                EXPECT_EQ(rec.contenttype, TLSRecord::AlertType);
                EXPECT_EQ(std::vector<std::uint8_t>(rec.Data().begin(), rec.Data().end()),
                          (std::vector<std::uint8_t>{2, 10}));
                TLSRecord::DiscardFragment(rl, rec);
            }
            ASSERT_NO_FATAL_FAILURE(Reconnect());
        }
    }
}

TEST_F(SessionTest, CloseNotifyAndFatalAlertsEndReceiving) {
    Record("last\n");
    TLS::SendCloseNotify(sess);  // our side may close first; receiving goes on
    // An empty session has nowhere to send the alert, and the call reports false.
    ASSERT_TRUE(TLS::SendCloseNotify(TLS::TLSsession()) == false);
    EXPECT_EQ(Line(), "last");
    Alert(1, 0);
    std::uint8_t buf[16];
    std::uint32_t actual = 0;
    bool lost = false;
    TLS::TLSrecv(sess, buf, actual, lost);
    EXPECT_TRUE(lost);
    EXPECT_EQ(actual, TLS::NoMoreData);
    EXPECT_TRUE(TLS::PeerClosedCleanly(sess));
}

// Both close_notify and a fatal alert give NoMoreData. They differ in lost, which is true after
// close_notify and false here, and in PeerClosedCleanly, which is true only for close_notify.
TEST_F(SessionTest, FatalAlertGivesNoMoreDataWithoutConnectionLost) {
    Alert(2, 40);
    std::uint8_t buf[16];
    std::uint32_t actual = 0;
    bool lost = true;
    TLS::TLSrecv(sess, buf, actual, lost);
    EXPECT_FALSE(lost);
    EXPECT_EQ(actual, TLS::NoMoreData);
    EXPECT_FALSE(TLS::PeerClosedCleanly(sess));
    EXPECT_TRUE(env->Log().Contains("received Fatal alert 40 = handshake failure"));
}

TEST_F(SessionTest, RenegotiationIsDeclinedAndTheSessionGoesOn) {
    // RFC 5246 §7.4.1.1: a HelloRequest may be answered with no_renegotiation.
    Record(std::string("\x00\x00\x00\x00", 4), TLSRecord::HandshakeType);
    // The data record gives Line something to return. The client meets the HelloRequest on its way
    // there, so its answer can be read from the peer's end afterwards.
    Record("data\n");
    EXPECT_EQ(Line(), "data");
    TLSRecord::TextType rec;
    bool lost = false;
    ASSERT_TRUE(TLSRecord::GetFragment(rl, peerLog, rec, lost));
    ASSERT_EQ(rec.contenttype, TLSRecord::AlertType);
    ASSERT_EQ(rec.length, 2);
    EXPECT_EQ(rec.fragment[0], 1);    // warning
    EXPECT_EQ(rec.fragment[1], 100);  // no_renegotiation
    TLSRecord::DiscardFragment(rl, rec);
    EXPECT_TRUE(env->Log().Contains("renegotiation refused: HelloRequest answered with no_renegotiation"));
    EXPECT_TRUE(TLS::TLSsend(sess, std::string_view("still here\r\n")));
}

TEST_F(SessionTest, OtherHandshakeMessagesAfterTheHandshakeEndTheSession) {
    const struct {
        const char* name;
        std::uint8_t type;
        std::string data;
    } cases[] = {
        {"ChangeCipherSpec", TLSRecord::ChangeCipherSpecType, std::string("\x01", 1)},
        {"Finished", TLSRecord::HandshakeType, std::string("\x14\x00\x00\x0c") + std::string(12, 'f')},
        {"ClientHello to a client", TLSRecord::HandshakeType, std::string("\x01\x00\x00\x02\x03\x03", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record(c.data, c.type);
        bool ok = true;
        EXPECT_EQ(Line(256, &ok), "");
        EXPECT_FALSE(ok);
        TLSRecord::TextType rec;
        bool lost = false;
        ASSERT_TRUE(TLSRecord::GetFragment(rl, peerLog, rec, lost));
        ASSERT_EQ(rec.contenttype, TLSRecord::AlertType);
        ASSERT_EQ(rec.length, 2);
        EXPECT_EQ(rec.fragment[0], 2);   // fatal
        EXPECT_EQ(rec.fragment[1], 10);  // unexpected_message
        TLSRecord::DiscardFragment(rl, rec);
        TearDown();  // a fresh session for the next case
        // SetUp also makes a new environment, unlike Reconnect. Each round has to end with it
        // because the framework runs its own TearDown after the last one.
        SetUp();
    }
}

// Shutting down the sending side gives the client a plain end of stream. Data read before it is
// still good, and PeerClosedCleanly is what tells a cut stream from a finished one.
TEST_F(SessionTest, TruncationIsNoticed) {
    Record("data\n");
    EXPECT_EQ(Line(), "data");
    ::shutdown(server, SHUT_WR);  // the peer leaves without close_notify
    bool ok = true;
    EXPECT_EQ(Line(256, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(TLS::PeerClosedCleanly(sess));
    EXPECT_TRUE(env->Log().Contains("GetFragment returned no data"));
}

TEST_F(SessionTest, LargeSendArrivesWhole) {
    std::string big(70000, 'a');
    // The repeating alphabet makes lost or swapped pieces show up in the comparison, which a run
    // of equal letters would hide.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Sending runs on its own thread because 70000 bytes may not fit into the socket's buffer, and
    // the sender would then wait for a reader. big is declared before the future and so outlives
    // the thread that refers to it.
    auto sent = std::async(std::launch::async, [&] { return TLS::TLSsend(sess, big); });
    std::string got;
    // Three full records make 49152 bytes and one of 16383 completes the first piece of 65535; the
    // second piece is the remaining 70000 - 65535 = 4465.
    std::vector<std::size_t> sizes;
    while (got.size() < big.size()) {
        TLSRecord::TextType rec;
        bool lost = false;
        ASSERT_TRUE(TLSRecord::GetFragment(rl, peerLog, rec, lost));
        got.append(reinterpret_cast<const char*>(rec.fragment), rec.length);
        sizes.push_back(rec.length);
    }
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(got, big);
    // 65 535-byte pieces, each cut into records of at most 16 384 bytes.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 16384, 16383, 4465}));
}

// Uses no fixture, as no connection is needed. Sending on an empty session reports success, and
// receiving sets actual to 0 in place of the 9 put there before.
TEST(SessionNull, NullSessionIsHarmless) {
    TLS::TLSsession none;
    EXPECT_TRUE(TLS::TLSsend(none, "x"));
    std::uint8_t buf[4];
    std::uint32_t actual = 9;
    bool lost = false;
    TLS::TLSrecv(none, buf, actual, lost);
    EXPECT_EQ(actual, 0u);
    TLS::CloseTLSsession(none);
    EXPECT_FALSE(none);
}

}  // namespace
