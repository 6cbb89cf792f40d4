// Wire data in and out: a bounds-checked reader over received bytes and a
// writer whose length-prefixed fields fill in their own lengths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace TLSWire {

// A view that advances as it is read. Every read can fail (too few bytes
// left) and advances only when it succeeds, so a parser that stops at the
// first failure can never read past the end. A length-prefixed field is read
// as a child reader over exactly its bytes, which the caller then consumes
// whole (Empty() afterwards).
class Reader {
public:
    Reader() = default;
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool U8(std::uint8_t& v);
    bool U16(std::uint16_t& v);
    bool U24(std::uint32_t& v);
    // The next n bytes as a view.
    bool Bytes(std::size_t n, std::span<const std::uint8_t>& out);
    bool Skip(std::size_t n);
    // A field behind a 1-, 2- or 3-byte big-endian length: child views its
    // bytes and this reader moves past it.
    bool Prefixed8(Reader& child);
    bool Prefixed16(Reader& child);
    bool Prefixed24(Reader& child);

    bool Empty() const noexcept { return data_.empty(); }
    std::size_t Left() const noexcept { return data_.size(); }
    std::span<const std::uint8_t> Rest() const noexcept { return data_; }

private:
    bool Prefixed(std::size_t lengthBytes, Reader& child);
    std::span<const std::uint8_t> data_;
};

// Builds a message. Open a length-prefixed field, write its content, close
// it: the length is written then, and a content too long for its prefix
// makes Close fail (the caller ends with an internal error, never with a cut
// length on the wire).
class Writer {
public:
    void U8(std::uint8_t v) { out_.push_back(v); }
    void U16(std::uint16_t v);
    void U24(std::uint32_t v);
    void Put(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    // A field with a lengthBytes-byte prefix (1, 2 or 3); returns the mark to close it with.
    std::size_t Open(std::size_t lengthBytes);
    bool Close(std::size_t mark);

    std::vector<std::uint8_t>& Data() noexcept { return out_; }

private:
    std::vector<std::uint8_t> out_;
    std::vector<std::size_t> widths_;  // prefix width of each open mark, by position
    std::vector<std::size_t> marks_;
};

}  // namespace TLSWire
