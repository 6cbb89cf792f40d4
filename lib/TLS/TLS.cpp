// The TLS session interface: open (handshake), close, send, and receiving
// bytes and lines.
#include "TLS.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "TLS13Tickets.h"
#include "TLSAlerts.h"
#include "TLSCertificates.h"
#include "TLSRecord.h"
#include "TLSWire.h"
#include "Wipe.h"

namespace TLS {

struct TLSsessionRecord {
    bool IsServer = false;
    bool loneCR = false;
    bool closeNotify = false;
    // The description of the last alert received other than close_notify.
    std::optional<std::uint8_t> alert;
    int sock = -1;
    TransLog::LogRef logID;
    TLSRecord::RLState rlstate;
    std::span<std::uint8_t> ptbuffaddr;
    // Received application data not yet handed out: excess[pos..].
    TLSSecret::SecretBytes excess;
    std::size_t pos = 0;
    // Handshake bytes received after the handshake, until a whole message.
    TLSSecret::Bytes hsbuf;
    // Warning alerts and empty records in a row, with no data between them.
    TLSRecord::IdleCounter idle;
    // A TLS 1.3 client's means to keep the tickets the server sends.
    std::shared_ptr<TLS13Tickets::Resumption> resumption;

    std::size_t Pending() const { return excess.size() - pos; }
    void ClearExcess() {
        platform::SecureWipe(std::span<std::uint8_t>(excess));
        excess.clear();
        pos = 0;
    }
};

void TLSsessionDelete::operator()(TLSsessionRecord* p) const noexcept {
    if (p == nullptr) return;
    p->ClearExcess();
    TLSRecord::TLSRecordClose(p->rlstate);
    delete p;
}

namespace {

constexpr std::size_t kMaxPiece = 65535;

void Log(const TLSsessionRecord& s, std::string_view text) { TransLog::LogTransaction(s.logID, text); }

bool AlertIsClose(const TLSRecord::TextType& rec) {
    const auto d = rec.Data();
    return d.size() >= 2 && d[1] == TLSAlerts::close_notify;
}

void LogUnexpected(const TLSsessionRecord& s, std::uint8_t type) {
    Log(s, "Not yet implemented: unexpected content type " + std::to_string(type));
}

constexpr std::uint8_t kNoRenegotiation = 100;
constexpr std::uint8_t kHelloRequest = 0;
constexpr std::uint8_t kClientHello = 1;
// Largest handshake message taken after the handshake: a ClientHello fits.
constexpr std::size_t kMaxLateMessage = 1 << 16;

void SendAlert(TLSsessionRecord& s, std::uint8_t description, bool fatal) {
    TLSRecord::TextType buffer;
    TLSAlerts::CreateAlert(description, fatal, buffer);
    TLSRecord::PutFragment(s.rlstate, s.logID, buffer);
}

constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::uint8_t kUserCanceled = 90;
constexpr std::uint8_t kDecodeError = 50;
constexpr std::uint8_t kIllegalParameter = 47;

bool Is13(const TLSsessionRecord& s) { return TLSRecord::IsTLS13(s.rlstate, TLSRecord::Direction::in); }

// RFC 8446 §4.6.3: the sender's keys move on; this side answers a request
// with a KeyUpdate of its own, sent under the old keys, before its own move.
bool SendKeyUpdateMessage(TLSsessionRecord& s, bool requestPeer) {
    const std::uint8_t msg[5] = {kKeyUpdate, 0, 0, 1, static_cast<std::uint8_t>(requestPeer ? 1 : 0)};
    if (!TLSRecord::PutFragment(s.rlstate, s.logID, TLSRecord::HandshakeType, msg)) return false;
    Log(s, requestPeer ? "KeyUpdate sent, update requested" : "KeyUpdate sent");
    return TLSRecord::UpdateTrafficSecret(s.rlstate, true);
}

// NewSessionTicket (RFC 8446 §4.6.1), checked for its form: ticket_lifetime,
// ticket_age_add, ticket_nonce<0..255>, ticket<1..2^16-1>, extensions<0..2^16-2>.
bool TicketWellFormed(std::span<const std::uint8_t> body) {
    TLSWire::Reader r(body), nonce, ticket, exts;
    std::uint32_t lifetime = 0;
    std::uint16_t hi = 0, lo = 0;
    std::uint16_t ageHi = 0, ageLo = 0;
    if (!r.U16(hi) || !r.U16(lo) || !r.U16(ageHi) || !r.U16(ageLo) || !r.Prefixed8(nonce) || !r.Prefixed16(ticket) ||
        ticket.Empty() || !r.Prefixed16(exts) || !r.Empty())
        return false;
    lifetime = static_cast<std::uint32_t>(hi) << 16 | lo;
    // At most seven days.
    return lifetime <= 604800;
}

// A handshake message after a TLS 1.3 handshake: NewSessionTicket (client)
// and KeyUpdate (both); anything else ends the session. FALSE when it has ended.
bool LateHandshake13(TLSsessionRecord& s, std::span<const std::uint8_t> d) {
    s.hsbuf.insert(s.hsbuf.end(), d.begin(), d.end());
    while (s.hsbuf.size() >= 4) {
        const std::size_t len = static_cast<std::size_t>(s.hsbuf[1]) << 16 | static_cast<std::size_t>(s.hsbuf[2]) << 8 |
                                s.hsbuf[3];
        const std::uint8_t type = s.hsbuf[0];
        const bool known = type == kKeyUpdate || (type == kNewSessionTicket && !s.IsServer);
        if (!known || len > kMaxLateMessage) {
            Log(s, "handshake message type " + std::to_string(type) + " after the handshake");
            SendAlert(s, TLSAlerts::unexpected_message, true);
            s.hsbuf.clear();
            return false;
        }
        if (s.hsbuf.size() < 4 + len) break;
        const TLSSecret::Bytes msg(s.hsbuf.begin(), s.hsbuf.begin() + static_cast<std::ptrdiff_t>(4 + len));
        s.hsbuf.erase(s.hsbuf.begin(), s.hsbuf.begin() + static_cast<std::ptrdiff_t>(4 + len));
        const auto body = std::span<const std::uint8_t>(msg).subspan(4);
        if (type == kNewSessionTicket) {
            if (!(s.resumption ? TLS13Tickets::StoreTicket(*s.resumption, body) : TicketWellFormed(body))) {
                Log(s, "NewSessionTicket malformed");
                SendAlert(s, kDecodeError, true);
                return false;
            }
            Log(s, "NewSessionTicket received");
            continue;
        }
        if (body.size() != 1) {
            Log(s, "KeyUpdate malformed");
            SendAlert(s, kDecodeError, true);
            return false;
        }
        if (body[0] > 1) {
            Log(s, "KeyUpdate with request_update " + std::to_string(body[0]));
            SendAlert(s, kIllegalParameter, true);
            return false;
        }
        // RFC 8446 §5.1: a message that spans a key change is refused.
        if (!s.hsbuf.empty()) {
            Log(s, "handshake data after a KeyUpdate in the same record");
            SendAlert(s, TLSAlerts::unexpected_message, true);
            return false;
        }
        if (!TLSRecord::UpdateTrafficSecret(s.rlstate, false)) return false;
        Log(s, "KeyUpdate received: input keys updated");
        if (body[0] == 1 && !SendKeyUpdateMessage(s, false)) return false;
    }
    return true;
}

// A handshake or ChangeCipherSpec record after the handshake. Renegotiation
// (a ClientHello to a server, a HelloRequest to a client) is declined with
// a no_renegotiation warning and the session goes on (RFC 5746 §4.2, RFC
// 5246 §7.4.1.1); anything else ends the session with unexpected_message.
// FALSE when the session has ended.
bool LateHandshake(TLSsessionRecord& s, const TLSRecord::TextType& rec) {
    if (rec.contenttype != TLSRecord::HandshakeType) {
        Log(s, "ChangeCipherSpec after the handshake");
        SendAlert(s, TLSAlerts::unexpected_message, true);
        return false;
    }
    const auto d = rec.Data();
    if (d.empty()) {
        Log(s, "empty handshake record after the handshake");
        SendAlert(s, TLSAlerts::unexpected_message, true);
        return false;
    }
    if (Is13(s)) return LateHandshake13(s, d);
    s.hsbuf.insert(s.hsbuf.end(), d.begin(), d.end());
    while (s.hsbuf.size() >= 4) {
        const std::size_t len = static_cast<std::size_t>(s.hsbuf[1]) << 16 | static_cast<std::size_t>(s.hsbuf[2]) << 8 |
                                s.hsbuf[3];
        const std::uint8_t type = s.hsbuf[0];
        const bool renegotiation = s.IsServer ? type == kClientHello : (type == kHelloRequest && len == 0);
        if (!renegotiation || len > kMaxLateMessage) {
            Log(s, "handshake message type " + std::to_string(type) + " after the handshake");
            SendAlert(s, TLSAlerts::unexpected_message, true);
            s.hsbuf.clear();
            return false;
        }
        if (s.hsbuf.size() < 4 + len) break;
        s.hsbuf.erase(s.hsbuf.begin(), s.hsbuf.begin() + static_cast<std::ptrdiff_t>(4 + len));
        Log(s, s.IsServer ? "renegotiation refused: ClientHello answered with no_renegotiation"
                          : "renegotiation refused: HelloRequest answered with no_renegotiation");
        SendAlert(s, kNoRenegotiation, false);
    }
    return true;
}

// A run of records that carry nothing ends the session as it ends the
// handshake. FALSE when rec makes the run too long (the alert is sent).
bool CountIdle(TLSsessionRecord& s, const TLSRecord::TextType& rec) {
    if (s.idle.Record(rec)) return true;
    Log(s, "more than " + std::to_string(TLSRecord::MaxIdleRecords) + " empty records in a row after the handshake");
    SendAlert(s, TLSAlerts::unexpected_message, true);
    return false;
}

// After a warning alert other than close_notify; FALSE as CountIdle.
bool CountWarning(TLSsessionRecord& s) {
    if (s.idle.Warning()) return true;
    Log(s, "more than " + std::to_string(TLSRecord::MaxIdleRecords) + " warning alerts in a row after the handshake");
    SendAlert(s, TLSAlerts::unexpected_message, true);
    return false;
}

// RFC 8446 §6: under TLS 1.3 every alert but close_notify and user_canceled
// ends the connection, whatever level it claims.
bool AlertEnds13(const TLSsessionRecord& s, const TLSRecord::TextType& rec) {
    const auto d = rec.Data();
    return Is13(s) && d.size() >= 2 && d[1] != TLSAlerts::close_notify && d[1] != kUserCanceled;
}

// Keeps what the alert tells the caller; TRUE for close_notify.
bool NoteAlert(TLSsessionRecord& s, const TLSRecord::TextType& rec) {
    const bool close = AlertIsClose(rec);
    if (close)
        s.closeNotify = true;
    else if (rec.Data().size() >= 2)
        s.alert = rec.Data()[1];
    return close;
}

bool LateHandshakeType(std::uint8_t t) {
    return t == TLSRecord::HandshakeType || t == TLSRecord::ChangeCipherSpecType;
}

// The next application-data record becomes the whole of excess. Warning
// alerts and records of other types are passed over.
bool GetNextFragment(TLSsessionRecord& s) {
    s.ClearExcess();
    for (;;) {
        TLSRecord::TextType rec;
        bool lost = false;
        if (!TLSRecord::GetFragment(s.rlstate, s.logID, rec, lost)) {
            if (!lost) Log(s, "GetFragment returned no data");
            TLSRecord::DiscardFragment(s.rlstate, rec);
            return false;
        }
        if (!CountIdle(s, rec)) {
            TLSRecord::DiscardFragment(s.rlstate, rec);
            return false;
        }
        if (rec.contenttype == TLSRecord::ApplicationDataType) {
            const auto d = rec.Data();
            s.excess.assign(d.begin(), d.end());
            TLSRecord::DiscardFragment(s.rlstate, rec);
            return true;
        }
        if (rec.contenttype == TLSRecord::AlertType) {
            bool done = false;
            const bool close = NoteAlert(s, rec);
            const bool endsAnyway = AlertEnds13(s, rec);
            if (!TLSAlerts::LogAlert(s.logID, s.rlstate, rec, done, lost) || done || lost || endsAnyway) return false;
            if (!close && !CountWarning(s)) return false;
            continue;
        }
        if (LateHandshakeType(rec.contenttype)) {
            const bool goOn = LateHandshake(s, rec);
            TLSRecord::DiscardFragment(s.rlstate, rec);
            if (!goOn) return false;
            continue;
        }
        LogUnexpected(s, rec.contenttype);
        TLSRecord::DiscardFragment(s.rlstate, rec);
    }
}

}  // namespace

void SetSingleCertificateMode() {
    TLSHandshake::SetBlankDomainLegal();
    TLSCertificates::SetSingleCertificateMode();
}

bool OpenTLSsession(int S, bool as_server, std::uint32_t serveraddr, std::string_view serverdomain,
                    TransLog::LogRef logID, TLSsession& session, const TLSHandshake::Options& options,
                    TLSHandshake::Outcome* outcome) {
    TLSsession s(new TLSsessionRecord());
    s->IsServer = as_server;
    s->sock = S;
    s->logID = logID;
    s->rlstate = TLSRecord::TLSRecordInit(S, as_server, s->ptbuffaddr, logID);
    TLSRecord::SetTimeout(s->rlstate, options.timeoutMs);
    bool lost = false;
    if (!TLSHandshake::DoHandshake(S, as_server, serveraddr, serverdomain, s->rlstate, s->ptbuffaddr, logID, lost,
                                   options, outcome, &s->resumption)) {
        CloseTLSsession(s);
        session.reset();
        return false;
    }
    session = std::move(s);
    return true;
}

void CloseTLSsession(TLSsession& sess) { sess.reset(); }

bool TLSsend(const TLSsession& sess, std::span<const std::uint8_t> message) {
    if (!sess) return true;
    for (std::size_t pos = 0; pos < message.size(); pos += kMaxPiece) {
        const auto piece = message.subspan(pos, std::min(kMaxPiece, message.size() - pos));
        if (!TLSRecord::PutFragment(sess->rlstate, sess->logID, TLSRecord::ApplicationDataType, piece)) return false;
    }
    return true;
}

void TLSrecv(const TLSsession& sess, std::span<std::uint8_t> message, std::uint32_t& actual, bool& ConnectionLost) {
    ConnectionLost = false;
    actual = 0;
    if (!sess) {
        ConnectionLost = true;
        return;
    }
    TLSsessionRecord& s = *sess;
    std::size_t limit = message.size();
    if (s.Pending() != 0) {
        // Pending bytes are handed out without waiting for the peer, so a
        // caller never blocks while it has data to read.
        const std::size_t n = std::min(limit, s.Pending());
        std::memcpy(message.data(), s.excess.data() + s.pos, n);
        s.pos += n;
        actual = static_cast<std::uint32_t>(n);
        if (s.Pending() == 0) s.ClearExcess();
        return;
    }
    if (limit == 0) return;
    for (;;) {
        TLSRecord::TextType rec;
        bool lost = false;
        if (!TLSRecord::GetFragment(s.rlstate, s.logID, rec, lost)) {
            if (!lost) {
                Log(s, "GetFragment returned no data");
                actual = NoMoreData;
            }
            ConnectionLost = true;
            TLSRecord::DiscardFragment(s.rlstate, rec);
            return;
        }
        if (!CountIdle(s, rec)) {
            TLSRecord::DiscardFragment(s.rlstate, rec);
            actual = NoMoreData;
            return;
        }
        if (rec.contenttype == TLSRecord::ApplicationDataType) {
            const auto d = rec.Data();
            const std::size_t take = std::min(limit, d.size());
            std::memcpy(message.data(), d.data(), take);
            actual += static_cast<std::uint32_t>(take);
            if (take < d.size()) {
                s.excess.assign(d.begin() + static_cast<std::ptrdiff_t>(take), d.end());
                s.pos = 0;
            }
            TLSRecord::DiscardFragment(s.rlstate, rec);
            return;
        }
        if (rec.contenttype == TLSRecord::AlertType) {
            bool done = false;
            const bool close = NoteAlert(s, rec);
            const bool endsAnyway = AlertEnds13(s, rec);
            const bool warning = TLSAlerts::LogAlert(s.logID, s.rlstate, rec, done, lost);
            if (!warning || lost || endsAnyway || (!close && !CountWarning(s))) actual = NoMoreData;
            if (lost) ConnectionLost = true;
            return;
        }
        if (LateHandshakeType(rec.contenttype)) {
            const bool goOn = LateHandshake(s, rec);
            TLSRecord::DiscardFragment(s.rlstate, rec);
            if (!goOn) {
                actual = NoMoreData;
                return;
            }
            // A TLS 1.3 ticket or key update is all a readable socket may
            // have held: a caller that polls must not wait here for data.
            if (Is13(s)) return;
            continue;
        }
        LogUnexpected(s, rec.contenttype);
        TLSRecord::DiscardFragment(s.rlstate, rec);
    }
}

bool TLSrecvLine(const TLSsession& sess, std::span<char> message, std::uint32_t& actual) {
    actual = 0;
    if (!sess) return false;
    TLSsessionRecord& s = *sess;
    const std::size_t limit = message.size();
    bool ok = true;
    for (;;) {
        if (s.Pending() == 0) {
            if (!GetNextFragment(s)) {
                ok = false;
                break;
            }
            if (s.Pending() == 0) continue;
        }
        if (s.loneCR) {
            s.loneCR = false;
            if (s.excess[s.pos] == '\n') {
                ++s.pos;
                continue;
            }
        }
        const auto begin = s.excess.begin() + static_cast<std::ptrdiff_t>(s.pos);
        const auto end = std::find_if(begin, s.excess.end(), [](std::uint8_t c) { return c == '\r' || c == '\n'; });
        const std::size_t avail = static_cast<std::size_t>(end - begin);
        const std::size_t room = limit - actual;
        const std::size_t n = std::min(avail, room);
        std::memcpy(message.data() + actual, s.excess.data() + s.pos, n);
        actual += static_cast<std::uint32_t>(n);
        s.pos += n;
        if (n < avail) break;  // full: the rest of the line stays pending
        if (end == s.excess.end()) continue;
        // A line end: LF, CR LF, or a lone CR; a CR at the very end may have
        // its LF in the next record.
        const std::uint8_t c = s.excess[s.pos++];
        if (c == '\r') {
            if (s.pos < s.excess.size()) {
                if (s.excess[s.pos] == '\n') ++s.pos;
            } else {
                s.loneCR = true;
            }
        }
        break;
    }
    if (s.Pending() == 0 && ok) s.ClearExcess();
    if (actual < limit) message[actual] = '\0';
    return ok;
}

bool SendCloseNotify(const TLSsession& sess) {
    if (!sess) return false;
    TLSRecord::TextType buffer;
    TLSAlerts::CreateAlert(TLSAlerts::close_notify, false, buffer);
    return TLSRecord::PutFragment(sess->rlstate, sess->logID, buffer);
}

bool SendKeyUpdate(const TLSsession& sess, bool requestPeer) {
    if (!sess || !Is13(*sess)) return false;
    return SendKeyUpdateMessage(*sess, requestPeer);
}

bool PeerClosedCleanly(const TLSsession& sess) { return sess && sess->closeNotify; }

std::optional<std::uint8_t> AlertReceived(const TLSsession& sess) {
    return sess ? sess->alert : std::nullopt;
}

std::size_t PendingBytes(const TLSsession& sess) { return sess ? sess->Pending() : 0; }

void SetTimeout(const TLSsession& sess, int milliseconds) {
    if (sess) TLSRecord::SetTimeout(sess->rlstate, milliseconds);
}

}  // namespace TLS
