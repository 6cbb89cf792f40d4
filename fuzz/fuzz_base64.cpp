// Fuzz target: Base64 decoding whole and line by line; never writes past its output,
// and whatever it encodes decodes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<std::uint8_t> whole = Base64::Decode(text);
    if (whole.size() > size) std::abort();

    // A small output span must stop the decoder at its end.
    std::vector<std::uint8_t> small(size / 8);
    if (Base64::Decode(text, small) > small.size()) std::abort();

    // Line by line, carrying incomplete groups across lines.
    std::vector<std::uint8_t> out(size);
    std::string excess;
    std::size_t pos = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        Base64::DecodePart(text.substr(start, nl - start), excess, out, pos);
        if (pos > out.size()) std::abort();
        start = nl + 1;
    }

    std::string enc = Base64::Encode({data, size});
    if (Base64::Decode(enc) != std::vector<std::uint8_t>(data, data + size)) std::abort();
    return 0;
}
