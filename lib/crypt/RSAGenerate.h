// RSA key-pair generation: two random primes from the OS generator, e = 65537, d modulo
// lambda(n) = lcm(p-1, q-1), and the CRT values of a PKCS #1 private key.
#pragma once
#include <cstdint>
#include <cstdio>

#include "RSAKeys.h"

namespace RSAGenerate {

// A key whose modulus has keylength or keylength-1 bits. Progress lines go to `console`
// (nullptr: none). An empty key (RSAKeys::IsNilKey) after "ERROR: specified key size is too
// small." (keylength < 64) or "Poorly chosen e. Try again." (gcd(e, lambda) != 1); the
// caller ends the program with exit code 9.
RSAKeys::RSAKeyType RSA_Generate(std::uint32_t keylength, std::FILE* console = stdout);

// 2^nbits - 1 for nbits in 1 .. 31.
std::uint32_t MakeMask(std::uint32_t nbits);

}  // namespace RSAGenerate
