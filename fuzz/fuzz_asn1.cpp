// libFuzzer target for the DER reader: every reader on arbitrary bytes (and on every part it
// finds), plus the encoder round trip for sequences of INTEGERs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ASN1.h"
#include "BigNum.h"

namespace {

void ReadAll(std::span<const std::uint8_t> in, int depth) {
    std::vector<std::uint32_t> arcs;
    std::vector<BigNum::BN> nums;
    ASN1::CopyContent(in);
    ASN1::INTEGERtoBN(in, 0);
    ASN1::BitStringToBN(in, 0);
    ASN1::GetObjID(in, 0, arcs);
    ASN1::GetNumericArray(in, nums);
    for (std::size_t pos = 0; pos < in.size() && pos < 8; ++pos) {
        std::size_t p = pos;
        ASN1::Header h;
        if (ASN1::TypeAndLength(in, p, h) != 0 && (p > in.size() || in.size() - p < h.length))
            std::abort();  // a header that claims content past the end
    }
    std::vector<std::span<const std::uint8_t>> parts;
    const std::uint32_t n = ASN1::ExtractParts(in, parts);
    if (n != parts.size()) std::abort();
    for (const auto& part : parts) {
        if (part.data() < in.data() || part.data() + part.size() > in.data() + in.size()) std::abort();
        if (depth < 4) ReadAll(part, depth + 1);
    }
    // Numbers read back from their own encoding come out the same.
    if (!nums.empty() && nums.size() <= 64) {
        std::vector<std::uint8_t> der = ASN1::ASNEncodeBNArray(nums);
        std::vector<BigNum::BN> again;
        if (ASN1::GetNumericArray(der, again) != nums.size()) std::abort();
        for (std::size_t i = 0; i < nums.size(); ++i)
            if (BigNum::Cmp(nums[i], again[i]) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that AddressSanitizer sees a read one past the end.
    std::vector<std::uint8_t> copy(data, data + size);
    copy.shrink_to_fit();
    ReadAll(std::span<const std::uint8_t>(copy.data(), copy.size()), 0);
    return 0;
}
