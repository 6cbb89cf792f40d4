// RC4 stream cipher with a discard offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace RC4 {

struct StateRecord;
struct StateDelete {
    void operator()(StateRecord* p) const noexcept;
};
// Holds the cipher state; wiped when released.
using RC4state = std::unique_ptr<StateRecord, StateDelete>;

// Key schedule, then offset keystream bytes generated and thrown away. Null
// for an empty key (key bytes past the 256th are never used).
RC4state RC4Init(std::uint32_t offset, std::span<const std::uint8_t> key);

// output[k] := input[k] XOR next keystream byte for every input byte (the
// same call decrypts; output may be the input itself). False, with nothing
// done, for a null state or an output shorter than the input.
bool Encrypt(const RC4state& state, std::span<const std::uint8_t> input,
             std::span<std::uint8_t> output);

// Clears and frees the state.
void RC4Close(RC4state& state) noexcept;

}  // namespace RC4
