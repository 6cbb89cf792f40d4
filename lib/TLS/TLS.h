// The front door of the TLS library: a session over a connected socket in
// either role, opened by a full handshake, carrying bytes or text lines.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "TLSHandshake.h"
#include "TransLog.h"

namespace TLS {

struct TLSsessionRecord;
struct TLSsessionDelete {
    void operator()(TLSsessionRecord* p) const noexcept;
};
// Owned by the caller from OpenTLSsession to CloseTLSsession.
using TLSsession = std::unique_ptr<TLSsessionRecord, TLSsessionDelete>;

// The "largest unsigned 32-bit value" that receive operations report after
// a fatal or closing alert.
inline constexpr std::uint32_t NoMoreData = 0xFFFFFFFFu;

// Server setting, once before sessions are opened: one certificate for
// every domain; a ClientHello without a usable server name is accepted.
void SetSingleCertificateMode();

// Runs the handshake on socket S (which stays the caller's) and, on
// success, returns TRUE with session set. serveraddr (IPv4, network order)
// and serverdomain matter for a client only. logID must outlive the session.
// On failure session is null.
bool OpenTLSsession(int S, bool as_server, std::uint32_t serveraddr, std::string_view serverdomain,
                    TransLog::LogRef logID, TLSsession& session, const TLSHandshake::Options& options = {},
                    TLSHandshake::Outcome* outcome = nullptr);

// Discards pending data and all protection state; sess becomes null. Sends
// nothing and leaves the socket open.
void CloseTLSsession(TLSsession& sess);

// Sends application data in pieces of at most 65 535 bytes; stops at the
// first failure. A null session counts as success.
bool TLSsend(const TLSsession& sess, std::span<const std::uint8_t> message);
inline bool TLSsend(const TLSsession& sess, std::string_view text) {
    return TLSsend(sess, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Receives at most message.size() bytes: pending bytes first (then the call
// returns without reading the socket), otherwise one application-data
// record, whose excess stays pending. After a fatal or closing alert actual
// is NoMoreData; a closing alert or a lost connection sets ConnectionLost.
// A warning alert, and under TLS 1.3 a ticket or a key update from the
// peer, ends the call with actual 0.
void TLSrecv(const TLSsession& sess, std::span<std::uint8_t> message, std::uint32_t& actual, bool& ConnectionLost);

// Receives one line (ended by CR LF, a lone CR or a lone LF, which are not
// stored) of at most message.size() bytes; the rest of a longer line stays
// pending for the next call. NUL-terminated when actual < message.size().
// FALSE when no further record could be fetched (alert, lost connection).
bool TLSrecvLine(const TLSsession& sess, std::span<char> message, std::uint32_t& actual);

// ---------------------------------------------------------------- additions

// Sends a close_notify alert (RFC 5246 §7.2.1) before the caller closes the
// connection.
bool SendCloseNotify(const TLSsession& sess);

// TLS 1.3 only (RFC 8446 §4.6.3): moves this side's sending keys on, and
// asks the peer to move its own when requestPeer. FALSE for a TLS 1.2
// session or when the message could not be sent.
bool SendKeyUpdate(const TLSsession& sess, bool requestPeer);

// TRUE once the peer's close_notify has arrived: the data ended where the
// peer meant it to end.
bool PeerClosedCleanly(const TLSsession& sess);

// The description code of the last alert the peer sent after the handshake,
// close_notify aside (a fatal one is why a session ended).
std::optional<std::uint8_t> AlertReceived(const TLSsession& sess);

// Received bytes not yet handed out (a caller that polls the socket reads
// these first).
std::size_t PendingBytes(const TLSsession& sess);

// How long one receive waits for the peer, in milliseconds (negative: for
// ever).
void SetTimeout(const TLSsession& sess, int milliseconds);

}  // namespace TLS
