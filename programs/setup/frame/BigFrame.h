// The main notebook's logic: its pages and their modes, the starting page,
// the profile keys read when it opens, and the order of storing at close.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Languages.h"

namespace BigFrame {

// Also the order of the tabs.
enum Page : std::uint8_t {
    pbase, pimap, pstats, pdomains, puser, palias, plocal, plog, pfilters, ptls, pnotls, pdkim,
    popt1, popt2, popt3, prelay, pchunking, pwhite, ptrusted, pgatefor, pbanned, pblack,
    PageCount
};

enum class PageMode { Both, SingleDomainOnly, MultiDomainOnly };
PageMode ModeOf(Page p);
bool ExistsInMode(Page p, bool multidomain);

// The pages that store their data when the notebook closes, in that order.
std::vector<Page> StoreOrder(bool multidomain);

// "StartingPage"/"MainNotebook" in Setup's own profile; 0 when missing or
// above 21.
Page LoadStartingPage(std::string_view setupINI);
bool StoreStartingPage(std::string_view setupINI, Page page);
// The top page's number from the page identifiers of the pages that exist
// (0 = none), searched from the last page down; pbase when none matches.
Page TopPage(const std::array<std::uint32_t, PageCount>& IDofPage, std::uint32_t topID);

struct OpeningState {
    bool profileOpened = false;
    bool acceptUnknown = false;
    bool multiDomain = false;
};
// Opens the server profile once: removes $SYS/chunking, takes over and
// removes $SYS/AcceptUnknown, reads $SYS/MultiDomainEnabled.
OpeningState PrepareProfile();

// The window title: "Main.local" ("Main.damaged" when the profile cannot be
// read), or remote "Main.remote" / "Main.cantopen",
// six blanks, and the server profile's file name.
std::string Title(Languages::LangHandle lang, bool remote, bool profileOpened,
                  std::string_view profileName);


// The mode switch, all or nothing: the users and their mail move into the
// original domain (made when no domain is defined) or back out of it. Only
// when everything moved does the profile's MultiDomainEnabled follow; a
// refusal or failure leaves every record and mail file where it was and
// says why in `message` (which, with ok, carries a warning to show).
struct SwitchResult {
    bool ok = false;
    std::string message;
};
SwitchResult SwitchToMultiDomain();
// The domain whose users would become the server's users again.
std::string SingleDomainQuestionSubject();
// Back to single-domain mode after the user agreed.
SwitchResult SwitchToSingleDomain();

}  // namespace BigFrame
