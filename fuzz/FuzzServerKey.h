// The TLS server targets' set-up: a folder of their own, removed at exit,
// holding a throw-away RSA key made at start (never a built-in one).
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ASN1.h"
#include "Base64.h"
#include "BigNum.h"
#include "RSAGenerate.h"

namespace fuzzserver {

inline std::string& Dir() {
    static std::string dir;
    return dir;
}

inline void RemoveDir() {
    std::error_code ec;
    if (!Dir().empty()) std::filesystem::remove_all(Dir(), ec);
}

// A new folder from a mkdtemp template, removed when the process ends; empty on failure.
inline std::string MakeDir(std::string templ) {
    if (::mkdtemp(templ.data()) == nullptr) return {};
    Dir() = templ;
    std::atexit(RemoveDir);
    return templ;
}

// 768 bits is the smallest key that still signs with every hash a client may
// ask for (SHA-512 needs 94 bytes); the private operation is the costliest
// step of an input, and a 1024-bit key made it more than twice as slow.
inline void WriteRSAKey(const std::string& path) {
    RSAKeys::RSAKeyType key = RSAGenerate::RSA_Generate(768, nullptr);
    const BigNum::BN zero = BigNum::Zero();
    std::vector<BigNum::BN> nums;
    nums.push_back(BigNum::CopyBN(zero));
    for (const BigNum::BN* f : {&key.n, &key.publicExp, &key.privateExp, &key.p, &key.q, &key.dp, &key.dq, &key.qinv})
        nums.push_back(BigNum::CopyBN(*f));
    const std::vector<std::uint8_t> der = ASN1::ASNEncodeBNArray(nums);
    std::ofstream(path) << "-----BEGIN RSA PRIVATE KEY-----\n" << Base64::Encode(der)
                        << "\n-----END RSA PRIVATE KEY-----\n";
}

}  // namespace fuzzserver
