// The record of an RSA key: n and e for a public key, all eight numbers for a private key.
#pragma once
#include "BigNum.h"

namespace RSAKeys {

// Fields in the order of PKCS #1 (RFC 8017 A.1.2). The record owns its numbers; they are
// wiped when released.
struct RSAKeyType {
    BigNum::BN n;           // modulus
    BigNum::BN publicExp;   // e
    BigNum::BN privateExp;  // d
    BigNum::BN p;
    BigNum::BN q;
    BigNum::BN dp;    // d mod (p-1)
    BigNum::BN dq;    // d mod (q-1)
    BigNum::BN qinv;  // q^-1 mod p
};

RSAKeyType InitKey();
bool IsNilKey(const RSAKeyType& k);
// Frees (and wipes) every number; all fields are null afterwards.
void DiscardKey(RSAKeyType& k);

}  // namespace RSAKeys
