// Fuzz target: bytes read as a session cache file; whatever loads must
// survive a save and load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TLSsessID.h"

// Decodes the input under a fixed key, checks the entries that were accepted, then encodes them
// and decodes the result, which must give the same fields in the same order.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
    std::size_t rejected = 0;
    constexpr std::size_t kMax = 64;
    const auto entries = TLSsessID::DecodeCacheFile({data, size}, key, rejected, kMax, 1000);
    // The same bytes with an empty key; the result is discarded, so only a crash would show.
    TLSsessID::DecodeCacheFile({data, size}, {}, rejected, kMax, 1000);
    if (entries.size() > kMax) std::abort();
    for (const auto& e : entries)
        if (e.IDlength == 0 || e.IDlength > TLSsessID::MaxIDLength || !TLSCipherSuites::SuiteEnabled(e.suite)) std::abort();
    const auto file = TLSsessID::EncodeCacheFile(entries, key);
    // Records have a fixed size and nothing surrounds them, so no entries means an empty file.
    if (file.size() != entries.size() * TLSsessID::RecordSize) std::abort();
    // rejected is reused from the earlier calls, so the zero test below relies on DecodeCacheFile
    // resetting it.
    const auto again = TLSsessID::DecodeCacheFile(file, key, rejected, kMax, 2000);
    if (rejected != 0 || again.size() != entries.size()) std::abort();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& a = entries[i];
        const auto& b = again[i];
        if (a.hostaddr != b.hostaddr || a.IDlength != b.IDlength || a.sessID != b.sessID || a.suite != b.suite ||
            a.master != b.master || a.created != b.created || a.extendedMaster != b.extendedMaster)
            std::abort();
    }
    return 0;
}
