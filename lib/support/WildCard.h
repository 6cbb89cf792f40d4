// Matching of names against templates with "*" and "?".
#pragma once
#include <string_view>

namespace WildCard {

// True when the whole input matches templ: "*" any run (also empty), "?" one
// character, ASCII letters compared without case. Runs of "*" count as one.
bool WildMatch(std::string_view input, std::string_view templ);

}  // namespace WildCard
