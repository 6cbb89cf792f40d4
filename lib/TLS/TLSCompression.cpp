// Record compression: only the null method exists.
#include "TLSCompression.h"

namespace TLSCompression {

bool CompressionSupported(CompressionMethod) noexcept { return false; }

void Compress(CompressionMethod, TLSRecord::TextType&) noexcept {}

void Decompress(CompressionMethod, TLSRecord::TextType&) noexcept {}

}  // namespace TLSCompression
