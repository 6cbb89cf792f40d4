// The TLS page: services with TLS, private key and certificate chain.
#include "SUTLS.h"

#include "KVSINI.h"

namespace SUTLS {

namespace {

using RProfstore::ServerApp;

bool Blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

Page::Page() {
    // The TLS settings are the server's, in the master profile.
    UseKeys({
        {.kind = PageModel::Kind::Bits, .key = "TLSenable", .ids = {ID::POP3, ID::SMTPin, ID::MSA, ID::SMTPout},
         .bits = {1, 2, 4, 8}},
        {.kind = PageModel::Kind::Text, .id = ID::PrivateKey, .key = "PrivateKey", .capacity = 255},
    });
}

// Fills storedChain_ as the baseline and copies it to chain_, the list that the edit methods
// change. StoreMore compares the two to decide whether a write is needed.
void Page::LoadMore() {
    std::size_t n = 0;
    // Tells an absent item from an empty one: StoreMore skips the write only when the item is
    // present, so an absent one is written even if the chain is empty.
    chainPresent_ = RProfstore::ItemSize(ServerApp, "CertChain", n);
    storedChain_.clear();
    RProfstore::StringReadState state;
    RProfstore::GetStringList(ServerApp, "CertChain", state);
    for (std::string s;;) {
        RProfstore::NextString(state, s, 512);
        // An empty string ends the list, so no entry can be empty; Add and Revise refuse blank
        // names.
        if (s.empty()) break;
        storedChain_.push_back(s);
    }
    RProfstore::CloseStringList(state);
    chain_ = storedChain_;
}

int Page::Add(std::string_view typed, int selected) {
    if (!LoadCompleted() || ReadOnly() || Blank(typed) || typed.size() > MaxChainName) return -1;
    // With two entries and selected 0, the new name goes to position 1, between them; -1 or an
    // index past the end gives 0, the top.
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
    // The first entry is refused too, as it has nothing above it to swap with.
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

bool Page::StoreMore() {
    if (chainPresent_ && chain_ == storedChain_) return true;
    std::vector<std::uint8_t> bytes;
    for (const std::string& e : chain_) {
        bytes.insert(bytes.end(), e.begin(), e.end());
        bytes.push_back(0);
    }
    // Every name ends in a zero byte and the list in one more: "a" and "bc" become a 0 b c 0 0,
    // six bytes. An empty chain is written as no bytes at all.
    if (!chain_.empty()) bytes.push_back(0);
    if (!RProfstore::INIPutBinary(ServerApp, "CertChain", bytes)) return false;
    // The baseline moves only after a successful write, so a failed store is tried again next
    // time.
    storedChain_ = chain_;
    chainPresent_ = true;
    return true;
}

}  // namespace SUTLS
