// Buffered line and byte reading and complete writes on a connected TCP socket.
#include "SockStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Inet2Misc.h"

namespace SockStream {

struct SSstate {
    int sock = -1;
    std::uint32_t bufpos = 0;     // next unread byte
    std::uint32_t buflength = 0;  // bytes held
    std::array<std::uint8_t, BufferSize> buffer{};
    int timeoutMs = -1;
    ReadEnd lastEnd = ReadEnd::ok;
    int lastErrno = 0;
};

namespace {

// One recv of at most `limit` bytes into the empty buffer. FALSE when the
// peer has closed or the socket failed.
// Waits until the socket has something to read, within the stream's limit.
bool WaitReadable(SSstate& s) {
    if (s.timeoutMs < 0) return true;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(s.timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{s.sock, POLLIN, 0};
        const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r > 0) return true;
        if (r == 0) {
            s.lastEnd = ReadEnd::timeout;
            return false;
        }
        if (errno != EINTR) {
            s.lastEnd = ReadEnd::error;
            s.lastErrno = errno;
            return false;
        }
    }
}

bool Refill(SSstate& s, std::size_t limit) {
    limit = std::min(limit, BufferSize);
    s.bufpos = 0;
    s.buflength = 0;
    if (!WaitReadable(s)) return false;
    ssize_t n;
    do {
        n = ::recv(s.sock, s.buffer.data(), limit, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        s.lastEnd = n == 0 ? ReadEnd::closed : ReadEnd::error;
        s.lastErrno = n == 0 ? 0 : errno;
        return false;
    }
    s.buflength = static_cast<std::uint32_t>(n);
    return true;
}

// The next byte of the stream, refilling the buffer when it is used up.
bool NextByte(SSstate& s, std::uint8_t& ch) {
    if (s.bufpos >= s.buflength && !Refill(s, BufferSize)) return false;
    ch = s.buffer[s.bufpos++];
    return true;
}

}  // namespace

void SSstateDeleter::operator()(SSstate* p) const noexcept {
    if (p == nullptr) return;
    if (p->sock >= 0) ::close(p->sock);
    delete p;
}

SStream OpenSockStream(int S) {
    if (S < 0) return nullptr;
    SStream s(new SSstate);
    s->sock = S;
    return s;
}

void CloseSockStream(SStream& stream) { stream.reset(); }

int ReleaseSocket(SStream& stream) noexcept {
    if (!stream) return -1;
    const int sock = stream->sock;
    stream->sock = -1;
    stream.reset();
    return sock;
}

int SocketOf(const SStream& stream) noexcept { return stream ? stream->sock : -1; }

void SetReadTimeout(const SStream& stream, int milliseconds) noexcept {
    if (stream) stream->timeoutMs = milliseconds;
}

ReadEnd LastReadEnd(const SStream& stream, int* error) noexcept {
    if (error) *error = stream ? stream->lastErrno : 0;
    return stream ? stream->lastEnd : ReadEnd::closed;
}

bool GetLine(const SStream& stream, std::span<char> line) {
    if (line.empty()) return false;
    line[0] = '\0';
    if (!stream) return false;
    SSstate& s = *stream;
    const std::size_t room = line.size() - 1;
    std::size_t stored = 0;
    bool heldCR = false;
    auto store = [&](char c) {
        if (stored < room) line[stored++] = c;
    };
    for (;;) {
        std::uint8_t ch;
        if (!NextByte(s, ch)) {
            line[0] = '\0';
            return false;
        }
        if (ch == '\n') break;
        if (ch == '\r') {
            // A CR counts only when another CR follows it; before LF or any
            // other character it is dropped.
            if (heldCR) store('\r');
            heldCR = true;
            continue;
        }
        heldCR = false;
        store(static_cast<char>(ch));
    }
    line[stored] = '\0';
    return true;
}

void GetBytes(const SStream& stream, std::span<std::uint8_t> result, std::uint32_t& actual) {
    actual = 0;
    if (!stream) return;
    SSstate& s = *stream;
    std::size_t wanted = result.size();
    while (wanted > 0) {
        // Ask the socket for no more than is wanted, so that bytes meant for
        // a later reader (a TLS handshake after an upgrade) stay there.
        if (s.bufpos >= s.buflength && !Refill(s, wanted)) break;
        const std::size_t n = std::min<std::size_t>(s.buflength - s.bufpos, wanted);
        std::memcpy(result.data() + actual, s.buffer.data() + s.bufpos, n);
        s.bufpos += static_cast<std::uint32_t>(n);
        actual += static_cast<std::uint32_t>(n);
        wanted -= n;
    }
}

std::uint32_t PutToSocket(const SStream& stream, std::span<const std::uint8_t> message) {
    if (!stream || message.size() >= WriteFailed) return WriteFailed;
    const int sock = stream->sock;
    std::size_t pos = 0;
    while (pos < message.size()) {
        if (Inet2Misc::WaitForSocketOut(sock, -1) <= 0) return WriteFailed;
        const ssize_t n = ::send(sock, message.data() + pos, message.size() - pos, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return WriteFailed;
        }
        pos += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint32_t>(pos);
}

std::uint32_t PutToSocket(const SStream& stream, std::string_view message) {
    return PutToSocket(stream, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                            message.size()));
}

void PutEOL(const SStream& stream) { (void)PutToSocket(stream, std::string_view("\r\n", 2)); }

}  // namespace SockStream
