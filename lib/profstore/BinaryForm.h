// The binary INI form: header, application and key records, little-endian offsets.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ProfileData.h"

namespace BinaryForm {

inline constexpr std::uint32_t kSignature = 0xFFFFFFFFu;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kAppRecordSize = 20;
inline constexpr std::size_t kKeyRecordSize = 24;

// Parses a whole file. Every offset and length is checked against the size;
// loops, overlapping records, disagreeing length copies, missing NULs,
// duplicate names and a wrong size field are errors. `out` is only changed on
// success.
bool Parse(std::span<const std::uint8_t> bytes, ProfileData::Profile& out, std::string& error);

// Canonical layout: header; then per application in stored order its record
// and its name; then per key in stored order its record, its name, its value.
bool Serialize(const ProfileData::Profile& profile, std::vector<std::uint8_t>& out,
               std::string& error);

}  // namespace BinaryForm
