// Wire data in and out: a bounds-checked reader and a length-prefixing writer.
#include "TLSWire.h"

#include <algorithm>

namespace TLSWire {

bool Reader::U8(std::uint8_t& v) {
    if (data_.empty()) return false;
    v = data_[0];
    data_ = data_.subspan(1);
    return true;
}

bool Reader::U16(std::uint16_t& v) {
    if (data_.size() < 2) return false;
    // Both bytes promote to int before the shift, so no bits are lost: 0x12, 0x34 gives 0x1234.
    v = static_cast<std::uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
}

bool Reader::U24(std::uint32_t& v) {
    if (data_.size() < 3) return false;
    v = static_cast<std::uint32_t>(data_[0]) << 16 | static_cast<std::uint32_t>(data_[1]) << 8 | data_[2];
    data_ = data_.subspan(3);
    return true;
}

bool Reader::Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (data_.size() < n) return false;
    // The result is a view into the reader's own input, not a copy, so it stays valid only as long
    // as that buffer does.
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
}

bool Reader::Skip(std::size_t n) {
    std::span<const std::uint8_t> ignored;
    return Bytes(n, ignored);
}

bool Reader::Prefixed(std::size_t lengthBytes, Reader& child) {
    if (data_.size() < lengthBytes) return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) n = n << 8 | data_[i];
    // Subtracting the prefix, already known to fit, avoids the overflow that lengthBytes + n could
    // have. With 00 03 and four more bytes, n is 3, the child gets three and one stays here.
    if (data_.size() - lengthBytes < n) return false;
    child = Reader(data_.subspan(lengthBytes, n));
    data_ = data_.subspan(lengthBytes + n);
    return true;
}

bool Reader::Prefixed8(Reader& child) { return Prefixed(1, child); }
bool Reader::Prefixed16(Reader& child) { return Prefixed(2, child); }
bool Reader::Prefixed24(Reader& child) { return Prefixed(3, child); }

void Writer::U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::U24(std::uint32_t v) {
    // Bits 24 and up of v are dropped; U16 then appends the lower two bytes.
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
}

std::size_t Writer::Open(std::size_t lengthBytes) {
    // The mark is an offset rather than a pointer, so it survives reallocation as the buffer
    // grows, and fields can nest.
    const std::size_t mark = out_.size();
    out_.resize(out_.size() + lengthBytes, 0);
    marks_.push_back(mark);
    widths_.push_back(lengthBytes);
    return mark;
}

bool Writer::Close(std::size_t mark) {
    const auto it = std::find(marks_.begin(), marks_.end(), mark);
    if (it == marks_.end()) return false;
    const std::size_t i = static_cast<std::size_t>(it - marks_.begin());
    const std::size_t width = widths_[i];
    // The mark is retired before the length check, so a second Close with it fails, even after an
    // oversized field.
    marks_.erase(it);
    widths_.erase(widths_.begin() + static_cast<std::ptrdiff_t>(i));
    const std::size_t n = out_.size() - mark - width;
    // The width test keeps the shift below the bit size of size_t. A 256-byte content behind a
    // 1-byte prefix leaves 1 after the shift and fails, with the prefix still zero.
    if (width < sizeof(std::size_t) && n >> (8 * width) != 0) return false;
    // Most significant byte first: n = 0x0123 with width 2 writes 01, then 23.
    for (std::size_t b = 0; b < width; ++b) out_[mark + b] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - b)));
    return true;
}

}  // namespace TLSWire
