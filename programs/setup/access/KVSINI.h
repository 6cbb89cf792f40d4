// Which server profile is meant (the global one or a domain's) and the nested
// open/close bracket that keeps it open while pages work on it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace KVSINI {

void SetTNIMode(bool useTNI);
bool TNIMode();
void SetMailroot(std::string_view Mailroot);
std::string CurrentMailRoot();
// Empty: the global profile "Kelvor.INI"/".TNI"; otherwise the DOMAIN profile
// in the domain's directory under the mail root. A domain name that is not a
// safe path component selects nothing: the next open fails.
void SetDomain(std::string_view domain);
std::string INIFilename();
// The domain last given to SetDomain (empty: the global profile).
std::string CurrentDomain();

// The outermost open opens INIFilename; nested ones share it. A nested open
// made while INIFilename names another file than the open one fails and
// refuses item access until it is closed, so its keys cannot land in the
// wrong profile. Result: items may be read and written in this bracket.
bool OpenINIFile();
bool OpenINIforDomain(std::string_view domain);
void CloseINIFile();
std::uint32_t OpenCount();

// Tests and program end: back to the start state.
void Reset();

}  // namespace KVSINI
