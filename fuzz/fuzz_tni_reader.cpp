// Fuzz target: bytes read as a text profile; what parses must round-trip through both forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "BinaryForm.h"
#include "TextForm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ProfileData::Profile p;
    std::string err;
    if (!TextForm::Parse({data, size}, p, err)) return 0;
    std::vector<std::uint8_t> tni, ini, tni2;
    ProfileData::Profile again, fromBinary;
    if (!TextForm::Serialize(p, tni, err)) std::abort();
    if (!TextForm::Parse(tni, again, err) || !(again == p)) std::abort();
    if (!BinaryForm::Serialize(p, ini, err)) std::abort();
    if (!BinaryForm::Parse(ini, fromBinary, err) || !(fromBinary == p)) std::abort();
    if (!TextForm::Serialize(fromBinary, tni2, err) || tni2 != tni) std::abort();
    return 0;
}
