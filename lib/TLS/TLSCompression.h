// Record compression: TLS 1.2 as used here has only the null method.
#pragma once
#include <cstdint>

namespace TLSRecord {
struct TextType;
}

namespace TLSCompression {

enum class CompressionMethod : std::uint8_t { nocompression, other };

// No method is offered, so the answer is always FALSE.
bool CompressionSupported(CompressionMethod method) noexcept;

// The null method: the record is left unchanged.
void Compress(CompressionMethod method, TLSRecord::TextType& record) noexcept;
void Decompress(CompressionMethod method, TLSRecord::TextType& record) noexcept;

}  // namespace TLSCompression
