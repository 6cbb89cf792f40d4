// ASN.1 DER (ITU-T X.690) as far as keys and certificates need it: headers, parts of
// constructed values, INTEGERs, BIT STRINGs, OBJECT IDENTIFIERs, and the encoders for keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "BigNum.h"

namespace ASN1 {

// Universal tag numbers the readers test (the class is not tested).
constexpr std::uint32_t kInteger = 2;
constexpr std::uint32_t kBitString = 3;
constexpr std::uint32_t kObjectId = 6;
constexpr std::uint32_t kSequence = 16;
constexpr std::uint32_t kSet = 17;

struct Header {
    std::uint32_t type = 0;   // tag number
    std::uint8_t cls = 0;     // 0 universal, 1 application, 2 context-specific, 3 private
    bool constructed = false;
    bool varlength = false;   // indefinite length (content ends before the first 00 00)
    std::uint32_t length = 0;
};

// Parses the header at pos and leaves pos at the first content byte; returns the header size,
// or 0 (pos unchanged) when the header is malformed or its content does not fit in buffer:
// a header past the end, a tag number above 32 bits, a length field of more than 4 bytes,
// an indefinite length with no end marker.
std::uint32_t TypeAndLength(std::span<const std::uint8_t> buffer, std::size_t& pos, Header& h);

// Views of the parts of the SEQUENCE or SET (or tag number 0) at position 0; returns their
// count. 0 (and no views) for any other element and for malformed input, including a part
// that runs past the end of its parent. The views point into bindata.
std::uint32_t ExtractParts(std::span<const std::uint8_t> bindata,
                           std::vector<std::span<const std::uint8_t>>& result);

// A copy of the content of the element at position 0; for a BIT STRING without the
// unused-bits byte. Empty for malformed input.
std::vector<std::uint8_t> CopyContent(std::span<const std::uint8_t> bindata);

// The INTEGER at pos, read as an unsigned number; zero when it is not a (well-formed) INTEGER.
BigNum::BN INTEGERtoBN(std::span<const std::uint8_t> bindata, std::size_t pos);

// The BIT STRING at pos: content after the unused-bits byte, big-endian, shifted right by the
// unused-bit count; zero when it is not a (well-formed) BIT STRING.
BigNum::BN BitStringToBN(std::span<const std::uint8_t> bindata, std::size_t pos);

// The arcs of the OBJECT IDENTIFIER at pos; returns their count (result is replaced). 0 when it
// is not one, or an arc does not fit 32 bits or is cut short.
std::uint32_t GetObjID(std::span<const std::uint8_t> bindata, std::size_t pos,
                       std::vector<std::uint32_t>& result);

// Every element of the SEQUENCE or SET at position 0 as a number: INTEGERs unsigned, anything
// else zero. Returns the count (result is replaced); 0 for any other element or malformed input.
std::uint32_t GetNumericArray(std::span<const std::uint8_t> buffer, std::vector<BigNum::BN>& result);

// Bytes the length field takes: 1 below 128, 2 below 256, 3 below 65536, 4 below 2^24, else 5.
std::uint32_t LengthLength(std::uint32_t length);

// SEQUENCE of INTEGERs (two's complement, minimal for non-negative values). At most 64 numbers;
// more gives an empty result. The caller wipes the result when it holds a private key.
std::vector<std::uint8_t> ASNEncodeBNArray(std::span<const BigNum::BN> val);

// SEQUENCE whose content is the given encoded elements in order.
std::vector<std::uint8_t> ASNEncodeSequence(std::span<const std::span<const std::uint8_t>> val);

// val := BIT STRING { unusedbits, old val }; the old bytes are wiped.
void ASNEncodeBitString(std::vector<std::uint8_t>& val, std::uint8_t unusedbits);

}  // namespace ASN1
