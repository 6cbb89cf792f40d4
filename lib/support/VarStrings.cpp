// Growable byte strings.
#include "VarStrings.h"

#include <cstring>
#include <utility>

namespace VarStrings {

namespace {

constexpr std::uint32_t kMinGrowth = 256;

}  // namespace

// Only ownership of the heap block passes over, not its bytes, so the copied data pointer stays
// valid; a moved view has no block. Either way other ends empty.
ByteStr::ByteStr(ByteStr&& other) noexcept
    : allocated(std::exchange(other.allocated, 0)),
      size(std::exchange(other.size, 0)),
      data(std::exchange(other.data, nullptr)),
      block_(std::move(other.block_)) {}

ByteStr& ByteStr::operator=(ByteStr&& other) noexcept {
    if (this != &other) {
        block_ = std::move(other.block_);
        allocated = std::exchange(other.allocated, 0);
        size = std::exchange(other.size, 0);
        data = std::exchange(other.data, nullptr);
    }
    return *this;
}

ByteStr ViewBS(std::span<std::uint8_t> bytes) noexcept {
    ByteStr v;
    v.size = static_cast<std::uint32_t>(bytes.size());
    v.data = bytes.data();
    return v;
}

ByteStr ViewBS(std::span<const std::uint8_t> bytes) noexcept {
    // The view is only read through; the record type has one pointer kind.
    return ViewBS(std::span<std::uint8_t>(const_cast<std::uint8_t*>(bytes.data()), bytes.size()));
}

void MakeBS(ByteStr& A, std::uint32_t N) {
    // make_unique zeroes the bytes. N = 0 leaves data null, so the result is an empty string and
    // not a view.
    A.block_ = N ? std::make_unique<std::uint8_t[]>(N) : nullptr;
    A.data = A.block_.get();
    A.allocated = A.size = N;
}

void DiscardBS(ByteStr& A) {
    A.block_.reset();
    A.data = nullptr;
    A.allocated = A.size = 0;
}

ByteStr CopyOfBS(const ByteStr& source) {
    ByteStr c;
    // A view has allocated 0, so its size is taken and the copy owns its bytes. Spare bytes of the
    // source are not copied and read 0.
    const std::uint32_t cap = source.allocated != 0 ? source.allocated : source.size;
    if (cap != 0) {
        c.block_ = std::make_unique<std::uint8_t[]>(cap);
        if (source.size != 0) std::memcpy(c.block_.get(), source.data, source.size);
    }
    c.data = c.block_.get();
    c.allocated = cap;
    c.size = source.size;
    return c;
}

void TrimBS(ByteStr& A) {
    // allocated = 0 stops views here. With size 0 the block is dropped altogether, leaving data
    // null.
    if (A.allocated == 0 || A.size >= A.allocated) return;
    std::unique_ptr<std::uint8_t[]> nb;
    if (A.size != 0) {
        nb = std::make_unique<std::uint8_t[]>(A.size);
        std::memcpy(nb.get(), A.data, A.size);
    }
    A.block_ = std::move(nb);
    A.data = A.block_.get();
    A.allocated = A.size;
}

bool BSExpand(ByteStr& A, std::uint32_t N) {
    // 64-bit arithmetic keeps size + E from wrapping before the limit test. With size 100 and N
    // 10, E is 256, so a new block has 356 bytes.
    const std::uint64_t E = N < kMinGrowth ? kMinGrowth : N;
    if (A.allocated >= A.size + E) return true;
    const std::uint64_t want = A.size + E;
    if (want > 0xFFFFFFFFu) return false;
    auto nb = std::make_unique<std::uint8_t[]>(want);  // zeroed, so the byte after the contents is 0
    if (A.size != 0) std::memcpy(nb.get(), A.data, A.size);
    A.block_ = std::move(nb);  // frees the old block only when A owned one
    A.data = A.block_.get();
    A.allocated = static_cast<std::uint32_t>(want);
    return true;
}

bool BSAppend(ByteStr& A, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() > 0xFFFFFFFFu) return false;
    const auto n = static_cast<std::uint32_t>(bytes.size());
    // The source may lie inside A's own block, which BSExpand may replace.
    const std::uint8_t* src = bytes.data();
    // The whole block counts, spare room included. A view has allocated 0 and is never inside; its
    // bytes stay in place, as expanding a view frees nothing.
    const bool inside = A.data != nullptr && src >= A.data && src < A.data + A.allocated;
    const std::size_t offset = inside ? static_cast<std::size_t>(src - A.data) : 0;
    if (!BSExpand(A, n)) return false;
    if (inside) src = A.data + offset;
    // memmove, because a source in the spare room may overlap the destination when no new block
    // was needed.
    std::memmove(A.data + A.size, src, n);
    A.size += n;
    return true;
}

void BSDelete(ByteStr& A, std::uint32_t from, std::uint32_t N) {
    if (N == 0 || from >= A.size) return;
    // Subtracting cannot wrap as from + N could. Size 10, from 7, N 5: N becomes 3, newSize 7, and
    // the second copy is skipped.
    if (N > A.size - from) N = A.size - from;
    const std::uint32_t newSize = A.size - N;
    std::unique_ptr<std::uint8_t[]> nb;
    if (newSize != 0) {
        nb = std::make_unique<std::uint8_t[]>(newSize);
        if (from != 0) std::memcpy(nb.get(), A.data, from);
        if (newSize > from) std::memcpy(nb.get() + from, A.data + from + N, newSize - from);
    }
    // A view becomes an owned string here; the bytes it showed are not changed.
    A.block_ = std::move(nb);
    A.data = A.block_.get();
    A.allocated = A.size = newSize;
}

}  // namespace VarStrings
