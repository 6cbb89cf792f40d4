// Fuzz target: bytes read as a binary profile; what parses must round-trip through both forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "BinaryForm.h"
#include "TextForm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ProfileData::Profile p;
    std::string err;
    if (!BinaryForm::Parse({data, size}, p, err)) return 0;
    std::vector<std::uint8_t> ini, tni, ini2;
    ProfileData::Profile again, fromText;
    // Whatever the reader accepts, the writers must be able to write.
    if (!BinaryForm::Serialize(p, ini, err)) std::abort();
    if (!BinaryForm::Parse(ini, again, err) || !(again == p)) std::abort();
    if (!TextForm::Serialize(p, tni, err)) std::abort();
    if (!TextForm::Parse(tni, fromText, err) || !(fromText == p)) std::abort();
    if (!BinaryForm::Serialize(fromText, ini2, err) || ini2 != ini) std::abort();
    return 0;
}
