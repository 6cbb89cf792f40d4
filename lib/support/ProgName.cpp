// The program's name and version.
#include "ProgName.h"

namespace ProgName {

std::string GetProgramName() { return "Kelvor 3.27"; }

}  // namespace ProgName
