// DER reading and writing; every read is checked against the end of its input (or of the
// enclosing element).
#include "ASN1.h"

#include <algorithm>
#include <cstdio>

#include "Wipe.h"

namespace ASN1 {

using namespace BigNum;

namespace {

// Bytes from start up to (not including) the first pair of zero bytes; false when there is
// no such pair.
bool IndefiniteLength(std::span<const std::uint8_t> buf, std::size_t start, std::uint32_t& len) {
    // Testing i + 1 rather than size() - 1 keeps an empty buffer from wrapping the unsigned bound.
    for (std::size_t i = start; i + 1 < buf.size(); ++i) {
        if (buf[i] == 0 && buf[i + 1] == 0) {
            // The length is kept in 32 bits, so a longer run is refused instead of being truncated
            // by the cast below.
            if (i - start > 0xFFFFFFFFu) return false;
            len = std::uint32_t(i - start);
            return true;
        }
    }
    return false;
}

// Size of the whole element whose header was just parsed (header, content and, for the
// indefinite form, the two end bytes).
std::size_t ElementSize(std::uint32_t headerSize, const Header& h) {
    // For 30 80 02 01 05 00 00 the header takes 2 bytes and the length is 3, so the element is 2 +
    // 3 + 2 = 7 bytes. Leaving out the last 2 would make a caller read the end bytes as the next
    // element.
    return std::size_t(headerSize) + h.length + (h.varlength ? 2 : 0);
}

// Writes the short form below 128, otherwise a count byte followed by that many big-endian bytes.
// A length of 300 has ll = 3 and comes out as 82 01 2C.
void WriteLength(std::vector<std::uint8_t>& out, std::uint32_t length) {
    const std::uint32_t ll = LengthLength(length);
    if (ll == 1) {
        out.push_back(std::uint8_t(length));
        return;
    }
    out.push_back(std::uint8_t(0x80 + (ll - 1)));
    // The test happens before the decrement, so the unsigned index runs from ll - 2 down to 0 and
    // stops without wrapping.
    for (std::uint32_t i = ll - 1; i-- > 0;) out.push_back(std::uint8_t(length >> (8 * i)));
}

// The element at pos with its content, or false.
bool Element(std::span<const std::uint8_t> buf, std::size_t pos, Header& h,
             std::span<const std::uint8_t>& content) {
    std::size_t p = pos;
    // On success p is at the content and h.length has been checked against the buffer, which is
    // what keeps the subspan below in range.
    if (TypeAndLength(buf, p, h) == 0) return false;
    content = buf.subspan(p, h.length);
    return true;
}

}  // namespace

// Works on local copies of the position and header and stores them only at the end, so on failure
// both pos and h keep their old values.
std::uint32_t TypeAndLength(std::span<const std::uint8_t> buffer, std::size_t& pos, Header& h) {
    std::size_t p = pos;
    if (p >= buffer.size()) return 0;
    std::uint8_t b = buffer[p++];
    Header out;
    out.cls = std::uint8_t(b >> 6);
    out.constructed = (b & 0x20) != 0;
    out.type = b & 0x1F;
    // Tag numbers from 31 up follow in base 128, high bit set on all bytes but the last: 1F 81 00
    // gives 1, then (1 << 7) | 0 = 128.
    if (out.type == 0x1F) {
        std::uint32_t type = 0;
        do {
            if (p >= buffer.size()) return 0;
            b = buffer[p++];
            if (type > (0xFFFFFFFFu >> 7)) return 0;  // would not fit 32 bits
            type = (type << 7) | (b & 0x7F);
        } while (b >= 0x80);
        out.type = type;
    }
    if (p >= buffer.size()) return 0;
    b = buffer[p++];
    out.varlength = (b == 0x80);
    if (out.varlength) {
        // The length found here leaves out the end bytes, and pos will stop before the content, so
        // code stepping to the next element has to go through ElementSize.
        if (!IndefiniteLength(buffer, p, out.length)) return 0;
    } else if (b < 0x80) {
        out.length = b;
    } else {
        const unsigned n = b - 0x80;
        if (n > 4) return 0;  // lengths beyond 32 bits (and the reserved 0xFF)
        // n is 1 to 4 here, as 0x80 took the indefinite branch. Since p never exceeds size(), the
        // subtraction cannot wrap, whereas p + n compared with the size might.
        if (buffer.size() - p < n) return 0;
        std::uint32_t len = 0;
        for (unsigned i = 0; i < n; ++i) len = (len << 8) | buffer[p++];
        out.length = len;
    }
    if (buffer.size() - p < out.length) return 0;
    const std::uint32_t headerSize = std::uint32_t(p - pos);
    pos = p;
    h = out;
    return headerSize;
}

std::uint32_t ExtractParts(std::span<const std::uint8_t> bindata,
                           std::vector<std::span<const std::uint8_t>>& result) {
    result.clear();
    Header outer;
    std::span<const std::uint8_t> content;
    if (!Element(bindata, 0, outer, content)) return 0;
    // Neither class nor constructed bit is looked at, so a context-specific [0] wrapper (A0)
    // passes as tag number 0.
    if (outer.type != 0 && outer.type != kSequence && outer.type != kSet) return 0;
    std::size_t pos = 0;
    // A parsed header is at least 2 bytes, so pos advances on each pass and the loop ends. An
    // empty SEQUENCE skips it and returns 0, the same value as malformed input.
    while (pos < content.size()) {
        std::size_t p = pos;
        Header h;
        const std::uint32_t hs = TypeAndLength(content, p, h);
        if (hs == 0) {
            result.clear();
            return 0;
        }
        const std::size_t size = ElementSize(hs, h);
        if (content.size() - pos < size) {  // end marker of an indefinite part missing
            result.clear();
            return 0;
        }
        // The view starts at the part's own header, so it can be handed back to ExtractParts,
        // CopyContent or the number readers at position 0.
        result.push_back(content.subspan(pos, size));
        pos += size;
    }
    return std::uint32_t(result.size());
}

std::vector<std::uint8_t> CopyContent(std::span<const std::uint8_t> bindata) {
    Header h;
    std::span<const std::uint8_t> content;
    if (!Element(bindata, 0, h, content)) return {};
    if (h.type == kBitString) {
        if (content.empty()) return {};
        content = content.subspan(1);
    }
    return std::vector<std::uint8_t>(content.begin(), content.end());
}

BN INTEGERtoBN(std::span<const std::uint8_t> bindata, std::size_t pos) {
    Header h;
    std::span<const std::uint8_t> content;
    // Zero also stands for a genuine INTEGER 0, so callers cannot tell the two apart from the
    // result.
    if (!Element(bindata, pos, h, content) || h.type != kInteger) return Zero();
    return BytesBEtoBN(content);
}

BN BitStringToBN(std::span<const std::uint8_t> bindata, std::size_t pos) {
    Header h;
    std::span<const std::uint8_t> content;
    if (!Element(bindata, pos, h, content) || h.type != kBitString || content.empty()) return Zero();
    BN v = BytesBEtoBN(content.subspan(1));
    // Drops the padding bits at the low end: content 04 A0 is 0xA0 shifted right by 4, which is
    // 0x0A.
    RSBN(v, content[0]);
    return v;
}

std::uint32_t GetObjID(std::span<const std::uint8_t> bindata, std::size_t pos,
                       std::vector<std::uint32_t>& result) {
    result.clear();
    Header h;
    std::span<const std::uint8_t> content;
    if (!Element(bindata, pos, h, content) || h.type != kObjectId || content.empty()) return 0;
    // The first byte packs two arcs as 40 * first + second, so 2A (42) yields 1 and 2.
    result.push_back(content[0] / 40u);
    result.push_back(content[0] % 40u);
    std::uint32_t arc = 0;
    bool open = false;
    for (std::size_t i = 1; i < content.size(); ++i) {
        // Tested before the shift, while the top seven bits can still be seen; afterwards they
        // would be lost silently.
        if (arc > (0xFFFFFFFFu >> 7)) {
            result.clear();
            return 0;
        }
        // Seven bits per byte, high bit meaning more to come: 86 F7 0D goes 6, 887, 113549.
        arc = (arc << 7) | (content[i] & 0x7F);
        open = (content[i] & 0x80) != 0;
        if (!open) {
            result.push_back(arc);
            arc = 0;
        }
    }
    if (open) {  // last arc cut short
        result.clear();
        return 0;
    }
    return std::uint32_t(result.size());
}

std::uint32_t GetNumericArray(std::span<const std::uint8_t> buffer, std::vector<BN>& result) {
    result.clear();
    Header outer;
    std::span<const std::uint8_t> content;
    if (!Element(buffer, 0, outer, content)) return 0;
    if (outer.type != kSequence && outer.type != kSet) return 0;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t p = pos;
        Header h;
        const std::uint32_t hs = TypeAndLength(content, p, h);
        // After a failed parse h holds no usable length, so the size is not computed from it.
        const std::size_t size = hs == 0 ? 0 : ElementSize(hs, h);
        if (hs == 0 || content.size() - pos < size) {
            result.clear();
            return 0;
        }
        // The zero placeholder keeps each index in result equal to the element's place in the
        // sequence.
        result.push_back(h.type == kInteger ? BytesBEtoBN(content.subspan(p, h.length)) : Zero());
        pos += size;
    }
    return std::uint32_t(result.size());
}

// Counts the leading byte too, so 128 takes two (81 80). WriteLength derives its count byte from
// this value, and the encoders size their buffers with it.
std::uint32_t LengthLength(std::uint32_t length) {
    if (length < 128) return 1;
    if (length < 256) return 2;
    if (length < 65536) return 3;
    if (length < (1u << 24)) return 4;
    return 5;
}

std::vector<std::uint8_t> ASNEncodeBNArray(std::span<const BN> val) {
    if (val.size() > 64) return {};
    std::vector<std::uint32_t> lval(val.size());
    std::uint64_t length = 0;
    for (std::size_t k = 0; k < val.size(); ++k) {
        lval[k] = Nbytes(val[k]);
        length += 1 + LengthLength(lval[k]) + lval[k];
    }
    // The 6 covers the tag byte and the longest length field (5 bytes), so the whole encoding
    // still fits 32 bits.
    if (length > 0xFFFFFFFFu - 6) return {};
    std::vector<std::uint8_t> out;
    // Reserving the exact total keeps out from reallocating, which would leave key bytes in freed
    // memory. For 5 and 300 the content is 3 + 4 = 7 bytes: 30 07 02 01 05 02 02 01 2C.
    out.reserve(1 + LengthLength(std::uint32_t(length)) + length);
    out.push_back(0x30);
    WriteLength(out, std::uint32_t(length));
    // Sized once for the largest number, so that no copy of a key number is left behind in
    // a freed buffer when it grows.
    std::vector<std::uint8_t> bytes;
    std::uint32_t largest = 0;
    for (std::uint32_t l : lval) largest = std::max(largest, l);
    bytes.reserve(largest + 1);
    for (std::size_t k = 0; k < val.size(); ++k) {
        out.push_back(0x02);
        WriteLength(out, lval[k]);
        const std::uint32_t n = BNtoBytes(val[k], bytes);
        if (n != lval[k]) {
            std::fputs("ERROR: length error in BigNum.BNtoBytes\n", stdout);
            continue;
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    platform::SecureWipe(std::span<std::uint8_t>(bytes));
    return out;
}

std::vector<std::uint8_t> ASNEncodeSequence(std::span<const std::span<const std::uint8_t>> val) {
    std::uint64_t length = 0;
    for (const auto& part : val) length += part.size();
    // An empty result means only this refusal, because an empty list still encodes as 30 00.
    if (length > 0xFFFFFFFFu - 6) return {};
    std::vector<std::uint8_t> out;
    out.reserve(1 + LengthLength(std::uint32_t(length)) + length);
    out.push_back(0x30);
    WriteLength(out, std::uint32_t(length));
    for (const auto& part : val) out.insert(out.end(), part.begin(), part.end());
    return out;
}

void ASNEncodeBitString(std::vector<std::uint8_t>& val, std::uint8_t unusedbits) {
    // The extra byte is the unused-bits count, which belongs to the content: 04 01 with 0 unused
    // bits becomes 03 03 00 04 01.
    const std::uint64_t length = std::uint64_t(val.size()) + 1;
    std::vector<std::uint8_t> out;
    if (length <= 0xFFFFFFFFu - 6) {
        out.reserve(1 + LengthLength(std::uint32_t(length)) + length);
        out.push_back(0x03);
        WriteLength(out, std::uint32_t(length));
        out.push_back(unusedbits);
        out.insert(out.end(), val.begin(), val.end());
    }
    // Has to come after the copy and before the swap, which passes the old buffer to out to be
    // freed on return. When the length was refused, out is still empty, so val ends up wiped and
    // empty.
    platform::SecureWipe(std::span<std::uint8_t>(val));
    val.swap(out);
}

}  // namespace ASN1
