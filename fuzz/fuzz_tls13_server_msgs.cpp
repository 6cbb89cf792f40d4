// Fuzz target: TLS 1.3 ClientHellos as our server reads them. The input is
// the extensions block after a fixed hello head (legacy version 3.3, the
// three TLS 1.3 suites, null compression) and a supported_versions that
// offers TLS 1.3, so every input reaches the 1.3 role: key shares, groups,
// signature schemes, cookie, psk_key_exchange_modes and pre_shared_key
// (tickets and binders), and the HelloRetryRequest path.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ASN1.h"
#include "Base64.h"
#include "FuzzAllocator.h"
#include "FuzzServerKey.h"
#include "Profile.h"
#include "RSAGenerate.h"
#include "TLS.h"

// The server's key and chain are set up as for the TLS 1.2 server target.
namespace {

// A placeholder chain: the server sends its chain without reading it.
bool SetUpServer() {
    const std::string dir = fuzzserver::MakeDir("/tmp/fuzz_tls13_server.XXXXXX");
    if (dir.empty()) return false;
    fuzzserver::WriteRSAKey(dir + "/key.pem");
    std::ofstream(dir + "/chain.der", std::ios::binary) << std::string("\x30\x03\x02\x01\x01", 5);
    Profile::Handle h = Profile::CreateINIFile(dir + "/Kelvor.INI", true);
    std::string chain = dir + "/chain.der";
    chain.append(2, '\0');
    Profile::INIPutString(h, "$SYS", "PrivateKey", dir + "/key.pem");
    Profile::INIPutBinary(h, "$SYS", "CertChain", chain.data(), chain.size());
    Profile::CloseINIFile(h);
    TLSHandshake::SetINIname(dir + "/Kelvor.INI");
    TLS::SetSingleCertificateMode();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!SetUpServer()) std::abort();
    return 0;
}


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16000) return 0;
    std::vector<std::uint8_t> body = {3, 3};
    body.insert(body.end(), 32, 0x11);
    body.push_back(0);
    body.insert(body.end(), {0, 6, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 1, 0});
    const std::size_t extLen = size + 7;
    body.push_back(static_cast<std::uint8_t>(extLen >> 8));
    body.push_back(static_cast<std::uint8_t>(extLen));
    body.insert(body.end(), {0, 43, 0, 3, 2, 3, 4});
    body.insert(body.end(), data, data + size);
    std::vector<std::uint8_t> rec = {22, 3, 1, static_cast<std::uint8_t>((body.size() + 4) >> 8),
                                     static_cast<std::uint8_t>(body.size() + 4), 1, 0,
                                     static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int bufsize = 256 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    std::size_t done = 0;
    while (done < rec.size()) {
        const ssize_t n = ::send(fds[1], rec.data() + done, rec.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    TLSHandshake::Options o;
    o.timeoutMs = 1000;
    TLS::TLSsession sess;
    TLS::OpenTLSsession(fds[0], true, 0, "", nullptr, sess, o);
    TLS::CloseTLSsession(sess);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
