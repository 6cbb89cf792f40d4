// Names of the original system's shared objects mapped to POSIX names.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// "\SEM32\KELVOR\UPDATED" -> "/KELVOR.UPDATED": a leading "\SEM32\" or
// "\SHAREMEM\" (any case) is dropped, every "\" becomes ".", and "/" is put in front.
std::string PosixObjectName(std::string_view os2name);

// Posts the named POSIX semaphore that os2name maps to, when it exists; it is
// never created here. false when it does not exist or the post fails.
bool PostNamedEvent(std::string_view os2name);

}  // namespace platform
