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
// original domain (made when no domain is defined) or back out of it, under
// a record of the change that the next start takes up if Setup is
// interrupted. Only when everything moved does the profile's
// MultiDomainEnabled follow; a refusal or failure says in `message` where
// every user is (with ok, `message` carries a warning to show).
struct SwitchResult {
    bool ok = false;
    std::string message;
};
SwitchResult SwitchToMultiDomain();
// The domain whose users would become the server's users again.
std::string SingleDomainQuestionSubject();
// Back to single-domain mode after the user agreed.
SwitchResult SwitchToSingleDomain();
// The whole switch as the window asks for it (the single-domain question
// already answered): storeLeavingPages stores the pages of the mode being
// left; when it fails (false, or failures reported meanwhile) nothing moves.
SwitchResult SwitchMode(bool multidomain, const std::function<bool()>& storeLeavingPages);

// Before the notebook opens: a change an interrupted Setup recorded is
// finished or undone. `message` says which, naming the users involved, or
// why it could not be settled (`pending`: the record stays for next time).
struct Recovery {
    bool pending = false;
    std::string message;
};
Recovery RecoverInterruptedChange();

}  // namespace BigFrame
