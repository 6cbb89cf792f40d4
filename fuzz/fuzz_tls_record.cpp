// libFuzzer target for the TLS record reader: the input's first byte picks
// the protection (none or one of several suites with fixed keys), the rest
// arrives on a socket and is read record by record until the reader stops.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzAllocator.h"
#include "TLSCipherSuites.h"
#include "TLSPRF.h"
#include "TLSRecord.h"

namespace {

using TLSCipherSuites::CipherSuite;

constexpr CipherSuite kModes[] = {
    CipherSuite::TLS_NULL_WITH_NULL_NULL,          CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA,
    CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA256,  CipherSuite::TLS_RSA_WITH_3DES_EDE_CBC_SHA,
    CipherSuite::TLS_RSA_WITH_RC4_128_SHA,         CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA,
};

// The peer's (server's) write keys, fixed so that seeds can carry valid records.
void InstallKeys(const TLSRecord::RLState& rl, CipherSuite suite) {
    std::array<std::uint8_t, 48> master;
    std::array<std::uint8_t, 32> cr, sr;
    master.fill(0x4B);
    cr.fill(0x43);
    sr.fill(0x53);
    std::array<std::uint8_t, 256> kb{};
    const std::size_t n = TLSCipherSuites::KeyBlockSize(suite);
    TLSPRF::GenerateKeyBlock(TLSPRF::PRFAlgorithm::tls_prf_sha256, master, sr, cr, std::span<std::uint8_t>(kb.data(), n));
    TLSCipherSuites::Commit(rl, suite, true, false, std::span<const std::uint8_t>(kb.data(), n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 100000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    std::size_t sent = 0;
    while (sent < size - 1) {
        const ssize_t n = ::send(fds[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    std::span<std::uint8_t> pt;
    TLSRecord::RLState rl = TLSRecord::TLSRecordInit(fds[0], false, pt, nullptr);
    TLSRecord::SetTimeout(rl, 1000);
    const CipherSuite suite = kModes[data[0] % std::size(kModes)];
    if (suite != CipherSuite::TLS_NULL_WITH_NULL_NULL) InstallKeys(rl, suite);
    for (int i = 0; i < 64; ++i) {
        TLSRecord::TextType t;
        bool lost = false;
        if (!TLSRecord::GetFragment(rl, nullptr, t, lost)) break;
        // Touch what was delivered so that a bad length shows up under ASan.
        volatile std::uint8_t sink = 0;
        for (std::uint8_t b : t.Data()) sink = static_cast<std::uint8_t>(sink ^ b);
        TLSRecord::DiscardFragment(rl, t);
    }
    TLSRecord::TLSRecordClose(rl);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
