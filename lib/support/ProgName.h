// The program's name and version as exception reports show it.
#pragma once
#include <string>

namespace ProgName {

// "Kelvor 3.27".
std::string GetProgramName();

}  // namespace ProgName
