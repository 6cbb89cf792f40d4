// Line and byte I/O on a connected TCP socket, plain or through a TLS
// session, with the upgrade from plain to TLS in mid-conversation.
#include "NetStream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "SockStream.h"
#include "TLS.h"

namespace NetStream {

struct NStreamRecord {
    bool TLS = false;
    bool IsServer = false;
    int socket = -1;
    TransLog::LogRef logID;
    TLS::TLSsession TLShandle;
    SockStream::SStream SStream;
    int timeoutMs = -1;
};

namespace {

// Runs the handshake of the stream's role on its socket; TRUE with the
// session in place.
bool OpenSession(NStreamRecord& s, std::uint32_t serveraddr, std::string_view serverdomain,
                 const TLSHandshake::Options& options) {
    TLS::TLSsession session;
    if (!TLS::OpenTLSsession(s.socket, s.IsServer, serveraddr, serverdomain, s.logID, session, options))
        return false;
    s.TLShandle = std::move(session);
    return true;
}

void LogClosed(const NStreamRecord& s) {
    TransLog::LogTransactionL(s.logID, s.IsServer ? "Connection closed by client" : "Connection closed by server");
}

// Why a plain read failed, logged as it happened: a reset or a time-out is not a close.
ReadEnd LogPlainEnd(const NStreamRecord& s) {
    int error = 0;
    switch (SockStream::LastReadEnd(s.SStream, &error)) {
        case SockStream::ReadEnd::timeout:
            TransLog::LogTransaction(s.logID, std::string("Nothing received from the ") +
                                                  (s.IsServer ? "client" : "server") + " within " +
                                                  std::to_string(s.timeoutMs / 1000) + " seconds");
            return ReadEnd::timeout;
        case SockStream::ReadEnd::error:
            TransLog::LogTransaction(s.logID, std::string("Connection failed: ") + std::strerror(error));
            return ReadEnd::error;
        default:
            LogClosed(s);
            return ReadEnd::closed;
    }
}

}  // namespace

void NStreamDeleter::operator()(NStreamRecord* p) const noexcept {
    if (p == nullptr) return;
    if (p->TLShandle) TLS::CloseTLSsession(p->TLShandle);
    SockStream::CloseSockStream(p->SStream);
    delete p;
}

NStream OpenNetStream(int S, bool IsServer, std::uint32_t serveraddr, std::string_view serverdomain,
                      TransLog::LogRef logID, bool TLS, const TLSHandshake::Options& options) {
    if (S < 0) return nullptr;
    NStream stream(new NStreamRecord);
    stream->IsServer = IsServer;
    stream->socket = S;
    stream->logID = logID;
    if (TLS) {
        stream->TLS = OpenSession(*stream, serveraddr, serverdomain, options);
        if (!stream->TLS) TransLog::LogTransactionL(logID, "TLS handshaking failed");
    }
    if (!stream->TLS) stream->SStream = SockStream::OpenSockStream(S);
    return stream;
}

void StartTLS(const NStream& stream, std::uint32_t serveraddr, std::string_view serverdomain,
              const TLSHandshake::Options& options) {
    if (!stream || stream->TLS) return;
    NStreamRecord& s = *stream;
    s.TLS = OpenSession(s, serveraddr, serverdomain, options);
    if (!s.TLS) {
        TransLog::LogTransactionL(s.logID, "TLS handshaking failed");
        return;
    }
    if (s.timeoutMs >= 0) TLS::SetTimeout(s.TLShandle, s.timeoutMs);
    // The socket now belongs to the session's owner: drop the plain layer
    // without closing it.
    (void)SockStream::ReleaseSocket(s.SStream);
}

void CloseNetStream(NStream& stream) { stream.reset(); }

void SetTimeout(const NStream& stream, int milliseconds) {
    if (!stream) return;
    stream->timeoutMs = milliseconds;
    SockStream::SetReadTimeout(stream->SStream, milliseconds);
    if (stream->TLShandle) TLS::SetTimeout(stream->TLShandle, milliseconds);
}

bool GetLine(NStream& stream, std::span<char> line, ReadEnd* why) {
    if (why) *why = ReadEnd::closed;
    if (!stream || line.empty()) return false;
    NStreamRecord& s = *stream;
    bool ok;
    if (s.TLS) {
        // One place is kept for the NUL, so the caller always gets a
        // terminated line.
        std::uint32_t actual = 0;
        const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::size_t>(line.size() - 1, 0xFFFFFFFEu));
        ok = TLS::TLSrecvLine(s.TLShandle, line.first(limit), actual);
        line[std::min<std::size_t>(actual, limit)] = '\0';
    } else {
        ok = SockStream::GetLine(s.SStream, line);
    }
    if (!ok) {
        ReadEnd end = ReadEnd::tls;
        if (s.TLS)
            LogClosed(s);
        else
            end = LogPlainEnd(s);
        if (why) *why = end;
        CloseNetStream(stream);
    } else if (why) {
        *why = ReadEnd::ok;
    }
    return ok;
}

bool GetBytes(NStream& stream, std::span<std::uint8_t> result, std::uint32_t& actual) {
    actual = 0;
    if (!stream) return false;
    NStreamRecord& s = *stream;
    if (!s.TLS) {
        SockStream::GetBytes(s.SStream, result, actual);
        return true;
    }
    bool lost = false;
    const std::uint32_t limit = static_cast<std::uint32_t>(std::min<std::size_t>(result.size(), 0xFFFFFFFEu));
    TLS::TLSrecv(s.TLShandle, result.first(limit), actual, lost);
    // A fatal alert leaves a dead session behind and reports the count as
    // all bits set: that is a lost connection too, not a byte count.
    if (lost || actual > limit) {
        actual = 0;
        CloseNetStream(stream);
        return false;
    }
    return true;
}

std::uint32_t PutBytes(const NStream& stream, std::span<const std::uint8_t> message) {
    if (!stream || message.size() >= WriteFailed) return WriteFailed;
    NStreamRecord& s = *stream;
    if (s.TLS) {
        return TLS::TLSsend(s.TLShandle, message) ? static_cast<std::uint32_t>(message.size()) : WriteFailed;
    }
    return SockStream::PutToSocket(s.SStream, message);
}

std::uint32_t PutBytes(const NStream& stream, std::string_view message) {
    return PutBytes(stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                         message.size()));
}

void PutLine(const NStream& stream, std::string_view message) {
    std::array<char, PutLineBuffer> buffer;
    const std::size_t length = std::min(message.size(), PutLineBuffer - 2);
    std::memcpy(buffer.data(), message.data(), length);
    buffer[length] = '\r';
    buffer[length + 1] = '\n';
    (void)PutBytes(stream, std::string_view(buffer.data(), length + 2));
}

void PutEOL(const NStream& stream) { (void)PutBytes(stream, std::string_view("\r\n", 2)); }

bool IsTLS(const NStream& stream) noexcept { return stream && stream->TLS; }
bool IsServer(const NStream& stream) noexcept { return stream && stream->IsServer; }
int SocketOf(const NStream& stream) noexcept { return stream ? stream->socket : -1; }

}  // namespace NetStream
