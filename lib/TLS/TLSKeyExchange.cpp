// Key-exchange methods of the cipher suites and their classification.
#include "TLSKeyExchange.h"

namespace TLSKeyExchange {

// AnswerPointFormats uses this to decide whether the ServerHello carries point formats. The
// anonymous ECDH_anon counts as elliptic too.
bool IsEllipticKX(KeyExchangeAlgorithm kx) noexcept {
    return kx == KeyExchangeAlgorithm::ECDH_anon || kx == KeyExchangeAlgorithm::ECDHE_RSA ||
           kx == KeyExchangeAlgorithm::ECDHE_ECDSA;
}

// Without a certificate to authenticate the server, these two methods give no proof of who the
// peer is.
bool IsAnonymousKX(KeyExchangeAlgorithm kx) noexcept {
    return kx == KeyExchangeAlgorithm::DH_anon || kx == KeyExchangeAlgorithm::ECDH_anon;
}

// The views refer to string literals, so they stay valid for the whole run of the program.
std::string_view KXName(KeyExchangeAlgorithm kx) noexcept {
    switch (kx) {
        case KeyExchangeAlgorithm::nullkeyx: return "nullkeyx";
        case KeyExchangeAlgorithm::RSA: return "RSA";
        case KeyExchangeAlgorithm::DH_anon: return "DH_anon";
        case KeyExchangeAlgorithm::DH_RSA: return "DH_RSA";
        case KeyExchangeAlgorithm::DHE_RSA: return "DHE_RSA";
        case KeyExchangeAlgorithm::ECDH_anon: return "ECDH_anon";
        case KeyExchangeAlgorithm::ECDHE_RSA: return "ECDHE_RSA";
        case KeyExchangeAlgorithm::ECDHE_ECDSA: return "ECDHE_ECDSA";
    }
    // Reached for a value outside the enumerators, such as one cast from a number.
    return "unknown";
}

}  // namespace TLSKeyExchange

namespace TLSKeyExchange {
// RSA and DH_RSA yield false although they use a certificate: their key exchange carries no
// signature over ephemeral parameters.
bool IsSignedKX(KeyExchangeAlgorithm kx) noexcept {
    return kx == KeyExchangeAlgorithm::DHE_RSA || kx == KeyExchangeAlgorithm::ECDHE_RSA ||
           kx == KeyExchangeAlgorithm::ECDHE_ECDSA;
}
}  // namespace TLSKeyExchange
