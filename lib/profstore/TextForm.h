// The text TNI form: UTF-8 "[application]" sections and "key=value" lines.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ProfileData.h"

namespace TextForm {

// Accepts the canonical output and hand edits (comments, blank lines, spaces
// around names and "=", CR LF line ends, upper-case hex). Errors name the line.
// `out` is only changed on success.
bool Parse(std::span<const std::uint8_t> bytes, ProfileData::Profile& out, std::string& error);

// Canonical text; see docs/profile-formats.md.
bool Serialize(const ProfileData::Profile& profile, std::vector<std::uint8_t>& out,
               std::string& error);

}  // namespace TextForm
