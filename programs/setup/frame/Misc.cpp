// Numbers in dialogue fields.
#include "Misc.h"

namespace Misc {

// Turns numbers into field text and typed text back into numbers within a limit.
std::string CardText(std::uint32_t value) { return std::to_string(value); }

std::optional<std::uint32_t> CheckedCard(std::string_view text, std::uint32_t limit) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so v never exceeds 4294967295 * 10 + 9 and cannot overflow 64
        // bits.
        if (v > limit) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace Misc
