// Option page 3: bind address, failure-report size, maximum message size.
#include "OptionP3.h"

#include <cstring>

#include "Misc.h"

namespace OptionP3 {

using PageModel::Say;
using RProfstore::ServerApp;

// Converts the page's three settings between profile values and controls without a key table: each
// is read in LoadMore, kept consistent in OnEdit and written in StoreMore. An address travels as a
// 32-bit value whose low byte is the first number, and 0 stands for listening on all addresses.
// The two bind boxes are kept opposite to each other, and a byte count of 0 goes with the box for
// attaching the whole original. The text-to-address conversion serves both the field check and the
// store, so both refuse the same texts.
std::optional<std::uint32_t> StringToIPAddress(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '[') {
        // A lone "[" is refused by the size test; "[]" passes it and fails below for want of
        // digits. Blanks inside the brackets are not stripped, so they are refused too.
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    std::uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::uint32_t v = 0;
        std::size_t digits = 0;
        // Stopping after four digits keeps v at 9999 or less, so it cannot overflow; the fourth
        // digit is read only so that the part is refused, even for "0001".
        while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 4) {
            v = v * 10 + static_cast<std::uint32_t>(text.front() - '0');
            text.remove_prefix(1);
            ++digits;
        }
        if (digits == 0 || digits > 3 || v > 255) return std::nullopt;
        result |= v << (8 * part);
    }
    // Anything left over, such as a fifth part, refuses the whole text.
    if (!text.empty()) return std::nullopt;
    return result;
}

std::string SuggestedBindAddress(std::uint32_t serverAddress) {
    std::uint8_t first = 0;
    std::memcpy(&first, &serverAddress, 1);  // network order: the first number
    if (serverAddress == 0 || first == 127) return {};
    return CardinalToDotted(serverAddress);
}

std::string CardinalToDotted(std::uint32_t address) {
    std::string out;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) out += '.';
        out += std::to_string((address >> (8 * part)) & 0xFF);
    }
    return out;
}

// The base model gets no key table here, so its generic load and store touch nothing and LoadMore
// and StoreMore do all the work.
Page::Page() {
    DeclareCheck(ID::BindAll);
    DeclareCheck(ID::BindSpecific);
    DeclareText(ID::BindAddress);
    DeclareCheck(ID::AttachOriginal);
    DeclareNumber(ID::BounceBytes, 0, 0xFFFFFFFFu);
    DeclareNumber(ID::MaxMessageSize, 0, 0xFFFFFFFFu);
}

std::string Page::FieldName(int id) const {
    switch (id) {
        case ID::BindAddress: return Say("OptionP3.BindSpecificAddress");
        case ID::BounceBytes: return Say("OptionP3.BounceBytesLabel");
        case ID::MaxMessageSize: return Say("OptionP3.MaxMessageSizeLabel");
        default: return std::to_string(id);
    }
}

void Page::LoadMore() {
    std::uint32_t bind = 0;
    if (!RProfstore::INIFetch(ServerApp, "BindAddr", bind)) bind = 0;
    SetChecked(ID::BindAll, bind == 0);
    SetChecked(ID::BindSpecific, bind != 0);
    SetText(ID::BindAddress, bind != 0 ? CardinalToDotted(bind) : SuggestedBindAddress(RProfstore::ServerIPAddress()));

    std::uint32_t bounce = 0;
    if (!RProfstore::INIFetch(ServerApp, "BounceBytes", bounce)) bounce = 0;
    SetChecked(ID::AttachOriginal, bounce == 0);
    SetText(ID::BounceBytes, Misc::CardText(bounce));
    // A count remembered from edits before this load must not come back when the box is unticked.
    rememberedBounce_.reset();

    std::uint32_t size = 0;
    // A stored 0 is shown as 4294967295, the same as an absent key, and the next store writes that
    // number.
    if (!RProfstore::INIFetch(ServerApp, "MaxMessageSize", size) || size == 0) size = NoSizeLimit;
    SetText(ID::MaxMessageSize, Misc::CardText(size));
}

PageModel::Reaction Page::OnEdit(int id) {
    switch (id) {
        case ID::BindAll:
            // The base model pairs radio buttons only for Choice keys, so this page sets the other
            // button itself and then tells the views.
            SetChecked(ID::BindSpecific, !Checked(ID::BindAll));
            Changed(ID::BindSpecific);
            break;
        case ID::BindSpecific:
            SetChecked(ID::BindAll, !Checked(ID::BindSpecific));
            Changed(ID::BindAll);
            break;
        case ID::AttachOriginal:
            if (Checked(ID::AttachOriginal)) {
                auto n = Number(ID::BounceBytes);
                // Only a valid, non-zero count is kept: with 2048 in the field, ticking shows 0
                // and unticking brings 2048 back. With nothing remembered, 1024 is offered.
                if (n && *n != 0) rememberedBounce_ = n;
                SetText(ID::BounceBytes, "0");
            } else {
                SetText(ID::BounceBytes,
                        Misc::CardText(rememberedBounce_.value_or(DefaultBounceBytes)));
            }
            Changed(ID::BounceBytes);
            break;
        default:
            break;
    }
    return PageModel::Reaction::None;
}

std::string Page::CheckField(int id) const {
    // An address typed under "all addresses" is not used, so it cannot block.
    if (id == ID::BindAddress && Checked(ID::BindSpecific) && !StringToIPAddress(Text(id)))
        return Say("OptionP3.badaddress") + Text(id);
    return {};
}

bool Page::Enabled(int id) const {
    if (id == ID::BindAddress) return Checked(ID::BindSpecific);
    return true;
}

bool Page::Visible(int id) const {
    if (id == ID::BounceBytes || id == ID::BounceBytesLabel) return !Checked(ID::AttachOriginal);
    return true;
}

bool Page::StoreMore() {
    bool ok = true;
    // A refused address leaves the optional empty: BindAddr keeps its old value, the result is
    // false, and the other two keys are still written.
    std::optional<std::uint32_t> bind =
        Checked(ID::BindAll) ? std::optional<std::uint32_t>(0) : StringToIPAddress(Text(ID::BindAddress));
    if (bind)
        ok = RProfstore::INIPut(ServerApp, "BindAddr", *bind) && ok;
    else
        ok = false;
    if (auto n = Number(ID::BounceBytes))
        ok = RProfstore::INIPut(ServerApp, "BounceBytes", *n) && ok;
    else
        ok = false;
    if (auto n = Number(ID::MaxMessageSize))
        ok = RProfstore::INIPut(ServerApp, "MaxMessageSize", *n) && ok;
    else
        ok = false;
    return ok;
}

}  // namespace OptionP3
