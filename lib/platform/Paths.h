// Path helpers: joining, case-insensitive lookup of existing names, and the
// check applied to every outside name that becomes a path component.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// dir + "/" + name; an empty dir gives name, a dir ending in "/" gets no second one.
std::string JoinPath(std::string_view dir, std::string_view name);

// Names on the original system were case-insensitive. Returns the spelling of
// an existing entry of dir that equals name ignoring ASCII case; an exact match
// wins over others. Empty when there is none or dir cannot be read.
std::optional<std::string> FindCaseInsensitive(std::string_view dir, std::string_view name);

// The path to use for dir/name: the existing spelling when one exists,
// otherwise name as given (the spelling a new file is created with).
std::string ResolvePath(std::string_view dir, std::string_view name);

// Same for a path that may contain directories: only the last component is
// looked up case-insensitively.
std::string ResolvePath(std::string_view path);

// A name from outside that is to become one path component: refused when
// empty, "." or "..", or holding "/", "\", NUL or a control character.
bool IsSafeComponent(std::string_view name);

}  // namespace platform
