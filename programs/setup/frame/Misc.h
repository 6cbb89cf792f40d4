// Numbers in dialogue fields: shown in decimal, read back with a range check.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Misc {

// Decimal without leading blanks or zeros.
std::string CardText(std::uint32_t value);

// A typed number: blanks around it allowed, digits only, at most `limit`.
// Anything else (empty, a sign, letters, a value above the limit) is refused
// rather than wrapped or cut.
std::optional<std::uint32_t> CheckedCard(std::string_view text, std::uint32_t limit = 0xFFFFFFFFu);
inline std::optional<std::uint32_t> CheckedCard16(std::string_view text) {
    return CheckedCard(text, 65535);
}

}  // namespace Misc
