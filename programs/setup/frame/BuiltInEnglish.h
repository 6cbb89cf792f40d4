// The English language file built into the program, so that every label has a
// text even when no language file can be read. Generated from Setup.EN.lng.
#pragma once
#include <string_view>

namespace BuiltInEnglish {
std::string_view Text();
}
