// Alert log lines and flags for received alerts, and alert records to send.
#include "TLSAlerts.h"

#include <gtest/gtest.h>

#include "TLSTestUtil.h"

using namespace TLSAlerts;

namespace {

struct AlertCase {
    std::vector<std::uint8_t> data;
    const char* text;
    bool result, done, lost;
};

TEST(Alerts, MessagesAndFlags) {
    const AlertCase cases[] = {
        {{2, 40}, "received Fatal alert 40 = handshake failure", false, true, false},
        {{1, 0}, "received Warning error: peer closing connection", true, true, true},
        {{2, 0}, "received Fatal error: peer closing connection", false, true, true},
        {{1, 21}, "received Warning alert 21", true, false, false},
        {{2, 10}, "received Fatal error: unexpected message", false, true, false},
        {{2, 20}, "received Fatal alert 20 = bad MAC", false, true, false},
        {{2, 22}, "received Fatal alert 22 = record overflow", false, true, false},
        {{2, 42}, "received Fatal alert 42 = bad certificate", false, true, false},
        {{2, 43}, "received Fatal alert 43 = unsupported certificate", false, true, false},
        {{2, 45}, "received Fatal alert 45 = certificate expired", false, true, false},
        {{2, 47}, "received Fatal alert 47 = illegal parameter", false, true, false},
        {{2, 48}, "received Fatal alert 48 = unknown CA", false, true, false},
        {{2, 50}, "received Fatal alert 50 = decode error", false, true, false},
        {{2, 51}, "received Fatal alert 51 = decrypt error", false, true, false},
        {{2, 112}, "received Fatal alert 112", false, true, false},
        {{7, 40}, "received Fatal alert 40 = handshake failure", false, true, false},
        {{}, "received buffer.fragment = NIL", true, false, false},
        {{1}, "received Warning alert ?", true, false, false},
    };
    for (const auto& c : cases) {
        TLSRecord::TextType t;
        t.contenttype = TLSRecord::AlertType;
        if (!c.data.empty()) t.SetData(c.data);
        bool done = !c.done, lost = !c.lost, warning = !c.result;
        EXPECT_EQ(AlertMessage(t, done, lost, warning), c.text);
        EXPECT_EQ(warning, c.result) << c.text;
        EXPECT_EQ(done, c.done) << c.text;
        EXPECT_EQ(lost, c.lost) << c.text;
    }
}

TEST(Alerts, LogAlertLogsAndDiscardsTheRecord) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    TLSRecord::TextType t;
    t.contenttype = TLSRecord::AlertType;
    t.SetData(std::vector<std::uint8_t>{2, 40});
    bool done = false, lost = true;
    EXPECT_FALSE(LogAlert(id, nullptr, t, done, lost));
    EXPECT_TRUE(done);
    EXPECT_FALSE(lost);
    EXPECT_EQ(t.fragment, nullptr);
    EXPECT_EQ(t.length, 0);
    EXPECT_TRUE(log.Contains("received Fatal alert 40 = handshake failure"));

    t.SetData(std::vector<std::uint8_t>{1, 0});
    EXPECT_TRUE(LogAlert(id, nullptr, t, done, lost));
    EXPECT_TRUE(done);
    EXPECT_TRUE(lost);
    EXPECT_TRUE(log.Contains("received Warning error: peer closing connection"));
    TransLog::DiscardLogID(id);
}

TEST(Alerts, CreateAlertFillsARecord) {
    TLSRecord::TextType t;
    CreateAlert(handshake_failure, true, t);
    EXPECT_EQ(t.contenttype, 21);
    EXPECT_EQ(t.majversion, 3);
    EXPECT_EQ(t.minversion, 3);
    EXPECT_EQ(t.length, 2);
    EXPECT_EQ(tlstest::ToHex(t.Data()), "0228");
    CreateAlert(close_notify, false, t);
    EXPECT_EQ(tlstest::ToHex(t.Data()), "0100");
}

}  // namespace
