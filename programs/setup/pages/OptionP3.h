// Option page 3: the address the server listens on, how much of the original
// a delivery-failure report carries, and the largest message accepted.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PageModel.h"

namespace OptionP3 {

namespace ID {
inline constexpr int Page = 2100;
inline constexpr int NonDeliveryGroup = 2101, AttachOriginal = 2102, BounceBytes = 2103,
                     BounceBytesLabel = 2104;
inline constexpr int BindGroup = 2105, BindAll = 2106, BindSpecific = 2107, BindAddress = 2108;
inline constexpr int MaxMessageSizeLabel = 2109, MaxMessageSize = 2110;
}  // namespace ID

inline constexpr std::uint32_t DefaultBounceBytes = 1024;
inline constexpr std::uint32_t NoSizeLimit = 0xFFFFFFFFu;

// "a.b.c.d", optionally in square brackets, blanks around it allowed; each
// part 0-255 in decimal. The result has the first number in the first byte
// (network order). Anything else is refused.
std::optional<std::uint32_t> StringToIPAddress(std::string_view text);
// The four bytes in stored order, as decimal numbers joined by ".".
std::string CardinalToDotted(std::uint32_t address);
// What "this address only" offers before one is stored: the server's own
// address, but nothing for none or a loopback address (accepting that would
// bind the server to loopback).
std::string SuggestedBindAddress(std::uint32_t serverAddress);

class Page : public PageModel::Model {
public:
    Page();
    bool Enabled(int id) const;  // the address field only with "this address"
    bool Visible(int id) const;  // the byte count only without the whole original

protected:
    // BindAddr, BounceBytes and MaxMessageSize are derived from the
    // controls, not shown as they stand; they are written at every store
    // (as long as the field can be stored).
    void LoadMore() override;
    bool StoreMore() override;
    PageModel::Reaction OnEdit(int id) override;
    std::string CheckField(int id) const override;
    std::string FieldName(int id) const override;

private:
    std::optional<std::uint32_t> rememberedBounce_;
};

}  // namespace OptionP3
