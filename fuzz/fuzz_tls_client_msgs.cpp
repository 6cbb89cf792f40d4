// Fuzz target: the bytes a server sends, fed to our client handshake over a
// socket pair (records, hellos, certificates, key exchange, alerts).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "FuzzAllocator.h"
#include "TLS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int bufsize = 256 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    TLSHandshake::Options o;
    // Unauthenticated: every suite is offered and any certificate is parsed
    // and taken, so the fuzzer can reach the key exchange.
    o.unauthenticated = true;
    o.timeoutMs = 1000;
    TLS::TLSsession sess;
    if (TLS::OpenTLSsession(fds[0], false, 0x0100007F, "localhost", nullptr, sess, o)) {
        char line[256];
        std::uint32_t actual = 0;
        while (TLS::TLSrecvLine(sess, line, actual)) {
        }
    }
    TLS::CloseTLSsession(sess);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
