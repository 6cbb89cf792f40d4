// Matching of names against templates with "*" and "?".
#include "WildCard.h"

#include <string>

namespace WildCard {

namespace {

bool CharMatch(char t, char c) {
    if (t == '?') return true;
    auto up = [](char x) { return (x >= 'a' && x <= 'z') ? static_cast<char>(x - 32) : x; };
    return up(t) == up(c);
}

// Does piece (no "*") match input at offset pos in full?
bool PieceAt(std::string_view input, std::size_t pos, std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (!CharMatch(piece[i], input[pos + i])) return false;
    return true;
}

}  // namespace

bool WildMatch(std::string_view input, std::string_view templ) {
    std::string t;
    t.reserve(templ.size());
    for (char c : templ)
        if (!(c == '*' && !t.empty() && t.back() == '*')) t += c;

    if (input.empty()) return t.empty() || t == "*";
    if (t.empty()) return false;

    // Head: everything before the first star.
    const std::size_t firstStar = t.find('*');
    const std::size_t headLen = firstStar == std::string::npos ? t.size() : firstStar;
    if (headLen > input.size()) return false;
    for (std::size_t i = 0; i < headLen; ++i)
        if (!CharMatch(t[i], input[i])) return false;
    if (firstStar == std::string::npos) return headLen == input.size();
    if (firstStar == t.size() - 1) return true;

    // Tail: everything after the last star, from the back, within what the head left.
    const std::size_t lastStar = t.rfind('*');
    const std::size_t tailLen = t.size() - lastStar - 1;
    if (tailLen > input.size() - headLen) return false;
    const std::size_t tailPos = input.size() - tailLen;
    if (!PieceAt(input, tailPos, std::string_view(t).substr(lastStar + 1))) return false;

    // Middle pieces, each at its leftmost full match.
    std::size_t pos = headLen;
    std::size_t k = firstStar;
    while (k < lastStar) {
        const std::size_t next = t.find('*', k + 1);
        const std::string_view piece = std::string_view(t).substr(k + 1, next - k - 1);
        bool found = false;
        while (pos + piece.size() <= tailPos) {
            if (PieceAt(input, pos, piece)) {
                found = true;
                break;
            }
            ++pos;
        }
        if (!found) return false;
        pos += piece.size();
        k = next;
    }
    return true;
}

}  // namespace WildCard
