// Path helpers.
#include "Paths.h"

#include <dirent.h>

#include <memory>

namespace platform {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes, such as those of UTF-8
// letters, must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Closes the directory on each way out of FindCaseInsensitive; unique_ptr does not call it for a
// null handle.
struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> FindCaseInsensitive(std::string_view dir, std::string_view name) {
    std::string d = dir.empty() ? std::string(".") : std::string(dir);
    std::unique_ptr<DIR, DirCloser> h(::opendir(d.c_str()));
    if (!h) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* e = ::readdir(h.get())) {
        std::string_view n(e->d_name);
        if (n == name) return std::string(n);
        // Remembers the first match in readdir order, which is not sorted, and reads on in case
        // the exact spelling follows.
        if (!found && EqualNoCase(n, name)) found = std::string(n);
    }
    return found;
}

std::string ResolvePath(std::string_view dir, std::string_view name) {
    if (auto hit = FindCaseInsensitive(dir, name)) return JoinPath(dir, *hit);
    return JoinPath(dir, name);
}

std::string ResolvePath(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        // The search runs in ".", but the hit is returned without a "./" in front.
        if (auto hit = FindCaseInsensitive(".", path)) return *hit;
        return std::string(path);
    }
    // For "/x" the length 1 keeps "/" as the directory; an empty dir would be searched as ".".
    std::string_view dir = path.substr(0, slash == 0 ? 1 : slash);
    std::string_view name = path.substr(slash + 1);
    // A path ending in "/" has no last component to look up.
    if (name.empty()) return std::string(path);
    if (auto hit = FindCaseInsensitive(dir, name))
        return std::string(path.substr(0, slash + 1)) + *hit;
    return std::string(path);
}

bool IsSafeComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed and being
        // refused as control characters.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

}  // namespace platform
