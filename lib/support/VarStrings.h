// Growable byte strings for the TLS and ASN.1 code. A string either owns its
// block (allocated > 0) or, with allocated = 0 and data set, is a view of
// bytes that belong to someone else and is never freed through it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace VarStrings {

class ByteStr {
public:
    std::uint32_t allocated = 0;
    std::uint32_t size = 0;
    std::uint8_t* data = nullptr;

    ByteStr() = default;
    ByteStr(ByteStr&& other) noexcept;
    ByteStr& operator=(ByteStr&& other) noexcept;
    ByteStr(const ByteStr&) = delete;
    ByteStr& operator=(const ByteStr&) = delete;
    ~ByteStr() = default;

    bool IsView() const noexcept { return allocated == 0 && data != nullptr; }
    std::span<std::uint8_t> Bytes() noexcept { return {data, size}; }
    std::span<const std::uint8_t> Bytes() const noexcept { return {data, size}; }

private:
    friend void MakeBS(ByteStr&, std::uint32_t);
    friend void DiscardBS(ByteStr&);
    friend ByteStr CopyOfBS(const ByteStr&);
    friend void TrimBS(ByteStr&);
    friend bool BSExpand(ByteStr&, std::uint32_t);
    friend void BSDelete(ByteStr&, std::uint32_t, std::uint32_t);
    std::unique_ptr<std::uint8_t[]> block_;  // owned storage; data points into it
};

// A view of someone else's bytes (allocated 0). The const form must only be
// read through.
ByteStr ViewBS(std::span<std::uint8_t> bytes) noexcept;
ByteStr ViewBS(std::span<const std::uint8_t> bytes) noexcept;

// allocated = size = N, a new block of N bytes (none for 0). Any previous
// block of A is freed.
void MakeBS(ByteStr& A, std::uint32_t N);

// Frees an owned block; allocated = size = 0, data null.
void DiscardBS(ByteStr& A);

// Independent copy with the same size and allocated (a view's copy gets a
// block of its size).
ByteStr CopyOfBS(const ByteStr& source);

// Shrinks an owned block to exactly size bytes; views are left alone.
void TrimBS(ByteStr& A);

// Room for N more bytes; growth is by at least 256 bytes, and the byte after
// the contents is then 0. False (A unchanged) when the size would pass 32 bits.
bool BSExpand(ByteStr& A, std::uint32_t N);

// Appends the bytes (which may lie inside A itself). False as for BSExpand.
bool BSAppend(ByteStr& A, std::span<const std::uint8_t> bytes);

// Removes N bytes at offset from (cut to what exists) into a block of exactly
// the new size; N = 0 does nothing.
void BSDelete(ByteStr& A, std::uint32_t from, std::uint32_t N);

}  // namespace VarStrings
