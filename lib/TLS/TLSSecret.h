// Byte strings for the TLS library: a plain one for wire data and one that
// wipes its storage whenever it is released, for keys and secrets.
#pragma once
#include <cstdint>
#include <vector>

#include "BigNum.h"

namespace TLSSecret {

using Bytes = std::vector<std::uint8_t>;
// Same type as the big-number module's secure bytes, so secrets pass between
// the two without copies.
using SecretBytes = BigNum::SecureBytes;

}  // namespace TLSSecret
