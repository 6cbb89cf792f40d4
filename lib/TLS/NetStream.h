// Line and byte I/O on a connected TCP socket, plain or through a TLS
// session, with the upgrade from plain to TLS in mid-conversation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "TLSHandshake.h"
#include "TransLog.h"

namespace NetStream {

// Result of a failed PutBytes: all bits set.
inline constexpr std::uint32_t WriteFailed = 0xFFFFFFFFu;

// Capacity of PutLine's buffer: the message and CR LF.
inline constexpr std::size_t PutLineBuffer = 1024;

struct NStreamRecord;

struct NStreamDeleter {
    // Ends the stream as CloseNetStream does.
    void operator()(NStreamRecord* p) const noexcept;
};

// Owning handle of a stream; null means there is no stream. A plain stream
// owns its socket and closes it when it ends; a TLS stream leaves the socket
// to its owner.
using NStream = std::unique_ptr<NStreamRecord, NStreamDeleter>;

// A stream on the connected socket S in the client or server role.
// serveraddr is an IPv4 address (octets in network order in memory). With
// TLS the handshake runs at once; when it fails, "TLS handshaking failed" is
// logged and the stream is plain. logID must outlive the stream. Null only
// for a negative S. options go to the handshake: a client names there what
// authenticates the server (its trust anchors).
NStream OpenNetStream(int S, bool IsServer, std::uint32_t serveraddr, std::string_view serverdomain,
                      TransLog::LogRef logID, bool TLS, const TLSHandshake::Options& options = {});

// Upgrades a plain stream: runs the handshake of the stream's role on its
// socket. On failure "TLS handshaking failed" is logged and the stream stays
// plain. Nothing for a null stream or one that already runs TLS. Bytes the
// plain layer had buffered and not handed out are not passed on.
void StartTLS(const NStream& stream, std::uint32_t serveraddr, std::string_view serverdomain,
              const TLSHandshake::Options& options = {});

// Ends the stream (see NStream for the socket) and leaves stream null.
void CloseNetStream(NStream& stream);

// How a failed read ended: the peer closed, the socket failed, nothing came within the
// stream's time limit, or the TLS session ended (the TLS layer logs its own reason).
enum class ReadEnd { ok, closed, error, timeout, tls };

// A limit on every wait for incoming data, plain and TLS alike (negative: none, the plain
// default; a TLS session starts with the limit its options give).
void SetTimeout(const NStream& stream, int milliseconds);

// Reads one line into `line`, NUL-terminated, at most line.size() - 1
// characters. Plain: the line ends at LF; the rest of an overlong line is
// dropped. TLS: the line ends at CR LF, lone CR or lone LF; the rest of an
// overlong line is the next line. On failure "Connection closed by client"
// (server role) or "Connection closed by server" (client role) is logged,
// the stream is closed (stream becomes null) and the result is FALSE. A plain
// read that failed on a socket error or the time limit logs that instead, with
// the system's error text. why, when given, tells how the read ended.
bool GetLine(NStream& stream, std::span<char> line, ReadEnd* why = nullptr);

// Reads up to result.size() bytes. Plain: TRUE in every case; actual tells
// how many arrived (0 once the peer has closed). TLS: at most one record's
// worth; when the connection is lost (a closing or fatal alert included) the
// stream is closed, actual is 0 and the result is FALSE.
bool GetBytes(NStream& stream, std::span<std::uint8_t> result, std::uint32_t& actual);

// Sends the bytes. The number sent, or WriteFailed on failure or for a null
// stream; the stream stays open either way.
std::uint32_t PutBytes(const NStream& stream, std::span<const std::uint8_t> message);
std::uint32_t PutBytes(const NStream& stream, std::string_view message);

// Sends the message (at most PutLineBuffer - 2 characters; more are cut)
// followed by CR LF, in one PutBytes. The result is ignored.
void PutLine(const NStream& stream, std::string_view message);

// Sends CR LF; the result is ignored.
void PutEOL(const NStream& stream);

// ---------------------------------------------------------------- inspection

// TRUE while the stream runs through a TLS session (FALSE for null).
bool IsTLS(const NStream& stream) noexcept;
bool IsServer(const NStream& stream) noexcept;
// The stream's socket (-1 for null).
int SocketOf(const NStream& stream) noexcept;

}  // namespace NetStream
