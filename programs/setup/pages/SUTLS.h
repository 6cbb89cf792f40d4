// The TLS page: the services that offer TLS, the private key file and the
// certificate chain files, names kept exactly as typed. No window code.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PageModel.h"

namespace SUTLS {

namespace ID {
inline constexpr int Page = 2250;
inline constexpr int KeyLabel = 2251, PrivateKey = 2252, ChainLabel = 2253, Chain = 2254;
inline constexpr int Add = 2255, Promote = 2256, Delete = 2257, Revise = 2258;
inline constexpr int EnableGroup = 2259, POP3 = 2260, SMTPin = 2261, SMTPout = 2262, MSA = 2263;
inline constexpr int POP3Snote = 2266;
}  // namespace ID

// The longest certificate file name the chain stores.
inline constexpr std::size_t MaxChainName = 511;

class Page : public PageModel::Model {
public:
    Page();

    const std::vector<std::string>& Chain() const { return chain_; }
    // Add below `selected` (-1: at the top) and Revise the selected entry.
    // The result is the entry's new position, or -1 when nothing changed
    // (an empty name, a name too long). Names are kept as typed: file names
    // on the server are case-sensitive.
    int Add(std::string_view typed, int selected);
    bool Revise(int selected, std::string_view typed);
    bool Promote(int selected);
    bool Delete(int selected);

protected:
    // The chain, a list item.
    void LoadMore() override;
    bool StoreMore() override;

private:
    std::vector<std::string> chain_, storedChain_;
    bool chainPresent_ = false;
};

}  // namespace SUTLS
