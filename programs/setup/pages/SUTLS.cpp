// The TLS page: services with TLS, private key and certificate chain.
#include "SUTLS.h"

#include "KVSINI.h"

namespace SUTLS {

namespace {

constexpr std::string_view SYS = "$SYS";

struct Bit {
    int id;
    std::uint32_t bit;
};
constexpr Bit Bits[] = {{ID::POP3, 1}, {ID::SMTPin, 2}, {ID::MSA, 4}, {ID::SMTPout, 8}};

bool Blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

Page::Page() {
    for (const Bit& b : Bits) DeclareCheck(b.id);
    DeclareText(ID::PrivateKey);
}

void Page::Load() {
    // The TLS settings are the server's, in the master profile.
    SetReadOnly(!KVSINI::OpenINIFile());
    enablePresent_ = RProfstore::INIFetch(SYS, "TLSenable", storedEnable_);
    if (!enablePresent_) storedEnable_ = 0;
    for (const Bit& b : Bits) SetChecked(b.id, (storedEnable_ & b.bit) != 0);
    keyPresent_ = RProfstore::INIGetString(SYS, "PrivateKey", storedKey_, 255);
    if (!keyPresent_) storedKey_.clear();
    SetText(ID::PrivateKey, storedKey_);
    std::size_t n = 0;
    chainPresent_ = RProfstore::ItemSize(SYS, "CertChain", n);
    storedChain_.clear();
    RProfstore::StringReadState state;
    RProfstore::GetStringList(SYS, "CertChain", state);
    for (std::string s;;) {
        RProfstore::NextString(state, s, 512);
        if (s.empty()) break;
        storedChain_.push_back(s);
    }
    RProfstore::CloseStringList(state);
    chain_ = storedChain_;
    KVSINI::CloseINIFile();
}

std::uint32_t Page::EnableBits() const {
    std::uint32_t v = 0;
    for (const Bit& b : Bits)
        if (Checked(b.id)) v |= b.bit;
    return v;
}

int Page::Add(std::string_view typed, int selected) {
    if (!LoadCompleted() || ReadOnly() || Blank(typed) || typed.size() > MaxChainName) return -1;
    int at = selected >= 0 && selected < int(chain_.size()) ? selected + 1 : 0;
    chain_.insert(chain_.begin() + at, std::string(typed));
    NoteEdit();
    return at;
}

bool Page::Revise(int selected, std::string_view typed) {
    if (!LoadCompleted() || ReadOnly() || selected < 0 || selected >= int(chain_.size())) return false;
    if (Blank(typed) || typed.size() > MaxChainName) return false;
    chain_[std::size_t(selected)] = std::string(typed);
    NoteEdit();
    return true;
}

bool Page::Promote(int selected) {
    if (!LoadCompleted() || ReadOnly() || selected <= 0 || selected >= int(chain_.size())) return false;
    std::swap(chain_[std::size_t(selected)], chain_[std::size_t(selected - 1)]);
    NoteEdit();
    return true;
}

bool Page::Delete(int selected) {
    if (!LoadCompleted() || ReadOnly() || selected < 0 || selected >= int(chain_.size())) return false;
    chain_.erase(chain_.begin() + selected);
    NoteEdit();
    return true;
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    KVSINI::OpenINIFile();
    if (PutIfChanged(SYS, "TLSenable", EnableBits(), storedEnable_, !enablePresent_)) enablePresent_ = true;
    else ok = false;
    if (PutStringIfChanged(SYS, "PrivateKey", Text(ID::PrivateKey), storedKey_, !keyPresent_))
        keyPresent_ = true;
    else
        ok = false;
    if (!chainPresent_ || chain_ != storedChain_) {
        std::vector<std::uint8_t> bytes;
        for (const std::string& e : chain_) {
            bytes.insert(bytes.end(), e.begin(), e.end());
            bytes.push_back(0);
        }
        if (!chain_.empty()) bytes.push_back(0);
        if (RProfstore::INIPutBinary(SYS, "CertChain", bytes)) {
            storedChain_ = chain_;
            chainPresent_ = true;
        } else {
            ok = false;
        }
    }
    KVSINI::CloseINIFile();
    if (ok) RememberShown();
    return ok;
}

}  // namespace SUTLS
