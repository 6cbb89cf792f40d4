// Fuzz target: the bytes a client sends, fed to our server handshake over a
// socket pair, with real keys so that every suite can be chosen: an RSA key
// for any server name, and an EC key (ECDSA suites) for the domain
// "ecdsa.test".
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ASN1.h"
#include "Base64.h"
#include "Domains.h"
#include "ECCurves.h"
#include "FuzzAllocator.h"
#include "FuzzServerKey.h"
#include "Profile.h"
#include "RSAGenerate.h"
#include "TLS.h"
#include "WINI.h"

namespace {

// A placeholder chain: the server sends its chain without reading it.
bool SetUpServer() {
    const std::string dir = fuzzserver::MakeDir("/tmp/fuzz_tls_server.XXXXXX");
    if (dir.empty()) return false;
    fuzzserver::WriteRSAKey(dir + "/key.pem");
    // SEC 1 ECPrivateKey { 1, d, [0] prime256v1 } of a throw-away P-256 key.
    ECCurves::SecretBytes d;
    ECCurves::Bytes point;
    if (!ECCurves::KeyPair(ECCurves::CurveId::P256, d, point)) return false;
    std::vector<std::uint8_t> sec1 = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    sec1.insert(sec1.end(), d.begin(), d.end());
    for (std::uint8_t b : {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}) sec1.push_back(b);
    std::ofstream(dir + "/ec.pem") << "-----BEGIN EC PRIVATE KEY-----\n" << Base64::Encode(sec1)
                                   << "\n-----END EC PRIVATE KEY-----\n";
    std::ofstream(dir + "/chain.der", std::ios::binary) << std::string("\x30\x03\x02\x01\x01", 5);
    std::filesystem::create_directories(dir + "/mail");
    Profile::Handle h = Profile::CreateINIFile(dir + "/Kelvor.INI", true);
    std::string chain = dir + "/chain.der";
    chain.append(2, '\0');
    const std::uint8_t one = 1;
    const std::string domains = std::string("ecdsa.test") + std::string(2, '\0');
    Profile::INIPutString(h, "$SYS", "MailRoot", dir + "/mail/");
    Profile::INIPut(h, "$SYS", "MultiDomainEnabled", one);
    Profile::INIPutBinary(h, "$SYS", "Domains", domains.data(), domains.size());
    Profile::INIPutString(h, "$SYS", "PrivateKey", dir + "/key.pem");
    Profile::INIPutBinary(h, "$SYS", "CertChain", chain.data(), chain.size());
    Profile::INIPutString(h, "ecdsa.test", "PrivateKey", dir + "/ec.pem");
    Profile::INIPutBinary(h, "ecdsa.test", "CertChain", chain.data(), chain.size());
    Profile::CloseINIFile(h);
    // The domain list comes from the profile; any other name is served
    // from the "$SYS" entries.
    WINI::Start();
    WINI::SetServerDirectory(dir);
    Domains::Start();
    Domains::RefreshMasterDomainList();
    TLSHandshake::SetINIname(dir + "/Kelvor.INI");
    TLSHandshake::SetBlankDomainLegal();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!SetUpServer()) std::abort();
    return 0;
}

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
    o.timeoutMs = 1000;
    // Every supported suite named, so that the inputs reach the anonymous and
    // NULL suites' paths too (the default server refuses those).
    std::array<TLSCipherSuites::CipherSuite, TLSCipherSuites::SuiteCount> all{};
    o.suites.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(TLSCipherSuites::SupportedSuites(all)));
    TLS::TLSsession sess;
    if (TLS::OpenTLSsession(fds[0], true, 0, "", nullptr, sess, o)) {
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
