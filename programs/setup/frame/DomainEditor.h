// The per-domain notebook's logic: the domain's directory and profile, and
// the page it starts on.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace DomainEditor {

inline constexpr std::uint8_t DomainPageCount = 4;  // users, aliases, local host names, DKIM

// Makes the domain's directory under the mail root, points KVSINI at the
// domain's profile and reads its $SYS/StartingPage (0 when missing or above
// 3). False, with nothing changed, when the name cannot be a directory name.
bool Begin(std::string_view DomainName, std::string_view GlobalMailRoot, std::uint8_t& startingPage);

// Stores the top page's number in the domain's profile, lets the user page
// check the domain's user directories and points KVSINI back at the global
// profile.
void End(std::string_view DomainName, std::string_view GlobalMailRoot, std::uint8_t topPage);

// The domain between Begin and End (empty otherwise): the domain
// notebook's pages are made for it.
std::string CurrentDomain();

// Makes sure every user of the directory has a mail directory; unset, the
// users page's own check runs on the domain's profile.
std::function<void(const std::string& directory)>& CheckUserDirectories();

}  // namespace DomainEditor
