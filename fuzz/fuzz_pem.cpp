// Fuzz target: a PEM (or DER) file read as the TLS library reads key and
// certificate files: the private key of a server profile, the certificate
// files of a chain, and the conversion of a PEM chain into DER files.
// A key that loads must sign, and its signature must verify.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TLSCertificates.h"
#include "TLSRSA.h"

namespace {

std::string gMemPath;  // the input as a file without touching the disk
std::string gDir;      // where the chain conversion writes its DER files
int gMemFd = -1;

void RemoveDir() {
    std::error_code ec;
    if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
}

void Check(bool ok) {
    if (!ok) std::abort();
}

bool PutInput(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(gMemFd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(gMemFd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gMemFd = ::memfd_create("fuzz_pem", MFD_CLOEXEC);
    if (gMemFd < 0) std::abort();
    gMemPath = "/proc/self/fd/" + std::to_string(gMemFd);
    std::string t = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    t += "/fuzz_pem.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    gDir = buf.data();
    std::atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 40000 || !PutInput(data, size)) return 0;

    RSAKeys::RSAKeyType key;
    std::string error;
    if (TLSCertificates::LoadRSAPrivateKey(gMemPath, key, error)) {
        const std::size_t k = TLSRSA::RSAKeySize(key);
        if (k <= 256) {
            std::uint8_t digest[32];
            for (std::size_t i = 0; i < sizeof digest; ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + size);
            // The private operation checks its own result: a damaged key
            // gives no signature, never a wrong one.
            const TLSRSA::Bytes sig = TLSRSA::Sign(HashAlgs::HashAlgorithm::sha2_256, digest, key);
            if (!sig.empty()) Check(TLSRSA::CheckSignature(HashAlgs::HashAlgorithm::sha2_256, digest, key, sig));
        }
    } else {
        Check(!error.empty());
    }
    RSAKeys::DiscardKey(key);

    std::vector<TLSCertificates::Bytes> certs;
    if (TLSCertificates::ReadCertificateFile(gMemPath, certs, error)) {
        Check(!certs.empty());
        for (const auto& c : certs) Check(TLSCertificates::ParseCertificate(c) != nullptr);
    }

    // The chain conversion takes only what begins like a PEM file, as the
    // store does; it writes one DER file per certificate block.
    if (size > 0 && data[0] == '-') {
        const std::string pem = gDir + "/chain.pem";
        FILE* f = std::fopen(pem.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        std::vector<std::string> list;
        TLSCertificates::ProcessPEMFile(pem, list, {});
        for (const std::string& bin : list) Check(bin.rfind(gDir + "/chain.", 0) == 0);
    }
    return 0;
}
