// Option page 1: failed-login limit, host checks, authentication for
// relaying, and the host name the server reports.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PageModel.h"

namespace OptionP1 {

namespace ID {
inline constexpr int Page = 350;
inline constexpr int AuthenticationBox = 353, AUTHbox = 354, BadPasswordLimitBox = 356;
inline constexpr int MAILFROMcheck = 357, POPbeforeSMTP = 358, AuthTime = 359, Minutes = 360;
inline constexpr int Plain = 361, Login = 362, CramMD5 = 363;
inline constexpr int UseFixedLocalName = 364, OurHostName = 365;
inline constexpr int BadPasswordLimit = 366, BadPasswordEnabled = 367, BadPasswordLabel = 368;
inline constexpr int SPFenabled = 369, CheckNoRDNS = 370, CheckNoDNS = 371;
}  // namespace ID

// AuthMethods bits (AuthKind): 1 is an old "cheat" method with no control.
inline constexpr std::uint32_t AuthCheat = 1, AuthPlain = 2, AuthLogin = 4, AuthCramMD5 = 8;
inline constexpr std::uint32_t DefaultAuthMethods = AuthPlain | AuthLogin | AuthCramMD5;
inline constexpr std::uint32_t DefaultBadPasswordLimit = 4;

// The reverse look-up of the server's address, replaceable by tests. It may
// block: it runs on a thread of its own. The default is
// Inet2Misc::AddressToHostName on RProfstore::ServerIPAddress().
using HostNameLookup = std::function<std::string()>;
void SetHostNameLookup(HostNameLookup lookup);
// How long the page waits for the look-up at most (at the store); after
// that the field keeps what it shows. Default 5 s.
void SetLookupTimeLimit(std::chrono::milliseconds limit);

class Page : public PageModel::Model {
public:
    Page();
    ~Page() override;
    // Waits for the host-name look-up (up to its limit) first.
    bool StoreData() override;

    bool Enabled(int id) const;  // 359 with 358, 365 with 364
    bool Visible(int id) const;  // 366 and 368 with 367

    // With OurHostName absent the field shows the name looked up in the
    // background: true while that look-up runs.
    bool LookupPending() const;
    // Takes the look-up's result once it is there (the window layer asks
    // now and then); true when the field changed.
    bool PollHostName();
    // A look-up was started whose result has not been taken yet (it may
    // already be there).
    bool LookupOutstanding() const { return lookup_ != nullptr; }

protected:
    void LoadMore() override;
    PageModel::Reaction OnEdit(int id) override;

private:
    struct Lookup;
    void WaitForLookup();

    std::shared_ptr<Lookup> lookup_;
    bool hostNameTyped_ = false;
};

}  // namespace OptionP1
