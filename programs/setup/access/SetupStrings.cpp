// Shared text helpers.
#include "SetupStrings.h"

namespace SetupStrings {

// Makes altered copies of short texts and leaves the caller's text as it was. Bytes outside a to z
// keep their value.
std::string UpperCase(std::string_view text, std::size_t capacity) {
    std::string out(text.substr(0, capacity));
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

std::string WithoutTrailingSeparator(std::string_view dir) {
    // Only one separator goes: "mail//" becomes "mail/", and a lone "/" becomes empty.
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
    return std::string(dir);
}

}  // namespace SetupStrings
