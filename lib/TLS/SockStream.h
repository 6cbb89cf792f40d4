// Buffered line and byte reading and complete writes on a connected TCP socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace SockStream {

// Size of the per-socket receive buffer.
inline constexpr std::size_t BufferSize = 512;

// Result of a failed write: all bits set.
inline constexpr std::uint32_t WriteFailed = 0xFFFFFFFFu;

struct SSstate;

struct SSstateDeleter {
    // Closes the socket and frees the record, as CloseSockStream does.
    void operator()(SSstate* p) const noexcept;
};

// Owning handle of a plain stream; the stream owns its socket from
// OpenSockStream on and closes it when it ends.
using SStream = std::unique_ptr<SSstate, SSstateDeleter>;

// New stream on the connected socket S, buffer empty. Null for a negative S.
SStream OpenSockStream(int S);

// Closes the socket, frees the record and leaves stream null.
void CloseSockStream(SStream& stream);

// Frees the record without closing the socket, which goes back to the
// caller (an upgrade hands it on to a TLS session); stream becomes null.
// Returns the socket (-1 for a null stream).
int ReleaseSocket(SStream& stream) noexcept;

// The socket the stream runs on (-1 for a null stream).
int SocketOf(const SStream& stream) noexcept;

// How the last read that came up short ended.
enum class ReadEnd { ok, closed, error, timeout };

// A limit on every wait for incoming bytes (negative: none, as at the start). A read that
// finds nothing in time fails with ReadEnd::timeout.
void SetReadTimeout(const SStream& stream, int milliseconds) noexcept;

// Why the last failed read failed, and the system's error number for ReadEnd::error.
ReadEnd LastReadEnd(const SStream& stream, int* error = nullptr) noexcept;

// Reads one line; only LF ends it. A CR is held back until the next
// character: before LF it goes with the line end, before another CR it is
// stored (and the new CR held back), before anything else it is dropped. So
// "A\r\r\n" gives "A\r" and "A\rB\n" gives "AB". At most line.size() - 1
// characters are stored; the rest of an overlong line is read and dropped.
// The stored line is always NUL-terminated (line must not be empty). FALSE
// when the connection ended before a line end; the partial line is lost.
bool GetLine(const SStream& stream, std::span<char> line);

// Reads up to result.size() bytes; stops early when the connection ends or
// fails. actual tells how many arrived. Never takes from the socket more than
// was asked for.
void GetBytes(const SStream& stream, std::span<std::uint8_t> result, std::uint32_t& actual);

// Sends every byte, waiting for room as needed. The number of bytes sent, or
// WriteFailed (also for a null stream). Never raises SIGPIPE.
std::uint32_t PutToSocket(const SStream& stream, std::span<const std::uint8_t> message);
std::uint32_t PutToSocket(const SStream& stream, std::string_view message);

// Sends CR LF; the result is ignored.
void PutEOL(const SStream& stream);

}  // namespace SockStream
