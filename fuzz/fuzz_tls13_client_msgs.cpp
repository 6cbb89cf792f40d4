// Fuzz target: the TLS 1.3 server's encrypted flight as our client reads it.
// A scripted server answers the client's hello with a correct ServerHello
// (X25519, TLS_AES_128_GCM_SHA256) and then sends the input under the real
// handshake keys: chunks of [content type][2-byte length][data], each one
// protected record, so the fuzzer works on EncryptedExtensions,
// Certificate, CertificateVerify, Finished and what may follow them rather
// than on the record protection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "FuzzAllocator.h"
#include "TLS.h"
#include "TLS13KeySchedule.h"
#include "TLSECgroups.h"
#include "HelloShare.h"
#include "TLSWire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Script(int fd, const std::uint8_t* data, std::size_t size) {
    std::span<std::uint8_t> pt;
    TLSRecord::RLState rl = TLSRecord::TLSRecordInit(fd, true, pt, nullptr);
    TLSRecord::SetTimeout(rl, 1000);
    TLSRecord::TextType rec;
    bool lost = false;
    if (!TLSRecord::GetFragment(rl, nullptr, rec, lost)) return;
    const Bytes ch(rec.Data().begin(), rec.Data().end());
    Bytes sid, share, pub;
    TLSSecret::SecretBytes priv, shared;
    if (!hellotest::SessionIdAndX25519Share(ch, sid, share) || !TLSECgroups::PubPrivPair(TLSECgroups::ECgroup::x25519, priv, pub) ||
        !TLSECgroups::SharedSecret(TLSECgroups::ECgroup::x25519, priv, share, shared))
        return;
    TLSWire::Writer w;
    w.U8(2);
    const std::size_t body = w.Open(3);
    w.U16(0x0303);
    w.Put(Bytes(32, 0x5A));
    const std::size_t id = w.Open(1);
    w.Put(sid);
    w.Close(id);
    w.U16(0x1301);
    w.U8(0);
    const std::size_t exts = w.Open(2);
    w.U16(43);
    w.U16(2);
    w.U16(0x0304);
    w.U16(51);
    w.U16(36);
    w.U16(29);
    w.U16(32);
    w.Put(pub);
    w.Close(exts);
    w.Close(body);
    const Bytes sh = w.Data();
    if (!TLSRecord::PutFragment(rl, nullptr, TLSRecord::HandshakeType, sh)) return;
    HashAlgs::HashCtx t = HashAlgs::HashInit(HashAlgs::HashAlgorithm::sha2_256);
    HashAlgs::HashUpdate(t, ch);
    HashAlgs::HashUpdate(t, sh);
    const auto mac = HMACtype::HMACType::hmacsha256;
    const auto hs = TLS13KeySchedule::NextStage(mac, TLS13KeySchedule::EarlySecret(mac, {}), shared);
    const Bytes h = TLS13KeySchedule::CurrentHash(t, HashAlgs::HashAlgorithm::sha2_256);
    const auto chs = TLS13KeySchedule::DeriveSecret(mac, hs, "c hs traffic", h);
    const auto shs = TLS13KeySchedule::DeriveSecret(mac, hs, "s hs traffic", h);
    TLSRecord::SetCipher13(rl, true, TLSCrypt::BulkCipherAlgorithm::aes128_gcm, mac, shs);
    TLSRecord::SetCipher13(rl, false, TLSCrypt::BulkCipherAlgorithm::aes128_gcm, mac, chs);
    TLSWire::Reader in(std::span<const std::uint8_t>(data, size));
    std::uint8_t type = 0;
    TLSWire::Reader chunk;
    while (in.U8(type) && in.Prefixed16(chunk))
        if (!TLSRecord::PutFragment(rl, nullptr, type, chunk.Rest())) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread server([&] {
        Script(fds[1], data, size);
        ::shutdown(fds[1], SHUT_WR);
    });
    TLSHandshake::Options o;
    // Any certificate is taken, so that CertificateVerify and Finished are reached.
    o.unauthenticated = true;
    o.minVersion = 0x0304;
    o.timeoutMs = 1000;
    TLS::TLSsession sess;
    if (TLS::OpenTLSsession(fds[0], false, 0, "localhost", nullptr, sess, o)) {
        char line[256];
        std::uint32_t actual = 0;
        while (TLS::TLSrecvLine(sess, line, actual)) {
        }
    }
    TLS::CloseTLSsession(sess);
    ::shutdown(fds[0], SHUT_RDWR);
    server.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
