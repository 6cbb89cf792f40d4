// RSA key records.
#include "RSAKeys.h"

namespace RSAKeys {

// Handles a key as eight owned numbers that are created, tested and released together, a null
// number meaning an absent one.
RSAKeyType InitKey() { return RSAKeyType{}; }

bool IsNilKey(const RSAKeyType& k) {
    return !k.n && !k.publicExp && !k.privateExp && !k.p && !k.q && !k.dp && !k.dq && !k.qinv;
}

void DiscardKey(RSAKeyType& k) {
    for (BigNum::BN* f : {&k.n, &k.publicExp, &k.privateExp, &k.p, &k.q, &k.dp, &k.dq, &k.qinv})
        BigNum::Discard(*f);
}

}  // namespace RSAKeys
