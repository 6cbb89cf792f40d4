// Raw RSA (RFC 8017 RSAEP/RSADP): m^e mod n, and c^d mod n through the CRT.
#pragma once
#include "BigNum.h"
#include "RSAKeys.h"

namespace RSA {

// m^e mod n. Null when m is outside 0 .. n-1 or the key lacks n or e.
BigNum::BN PubKeyEncode(const BigNum::BN& m, const RSAKeys::RSAKeyType& key);
BigNum::BN Encrypt(const BigNum::BN& m, const RSAKeys::RSAKeyType& key);

// c^d mod n by the CRT (Garner's form). The input is blinded with a fresh random value from
// the OS, the CRT steps (reductions by the primes, exponentiations, recombination) run in
// constant time, and the result is checked against the
// public exponent before it is unblinded: a wrong CRT value (a fault, a damaged key) gives
// null, never a result. Null also when c is outside 0 .. n-1 or the key lacks a field the
// operation needs (n, e, p, q, dp, dq, qinv).
BigNum::BN PrivKeyEncode(const BigNum::BN& c, const RSAKeys::RSAKeyType& key);
BigNum::BN Decrypt(const BigNum::BN& c, const RSAKeys::RSAKeyType& key);

// For tests: called with every value a private exponentiation receives, that is the input
// after blinding. Null (the default) calls nothing.
using BlindedInputObserver = void (*)(const BigNum::BN& blindedInput);
void SetBlindedInputObserver(BlindedInputObserver observer);

// c^d mod n without the CRT (needs n and d; blinded and checked as above when e is present).
BigNum::BN SlowDecrypt(const BigNum::BN& c, const RSAKeys::RSAKeyType& key);

}  // namespace RSA
