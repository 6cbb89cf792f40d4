// Small text helpers that Setup's modules share: case, blanks and the one
// trailing separator of a directory name.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace SetupStrings {

// ASCII letters upper-cased, cut to `capacity` characters.
std::string UpperCase(std::string_view text, std::size_t capacity = std::string::npos);

// Without leading and trailing blanks.
std::string Trim(std::string_view text);

// Without one trailing "/" or "\" (directory names are stored either way).
std::string WithoutTrailingSeparator(std::string_view dir);

}  // namespace SetupStrings
