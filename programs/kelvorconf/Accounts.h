// kelvorconf's user, alias and domain commands: the same page logic as
// Setup's users, aliases and domains pages and its domain notebook, so that
// what Setup refuses is refused here, and a change of several steps runs
// under the same record of the change (ChangeJournal).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Accounts {

// "user", "alias" or "domain".
bool IsCommand(std::string_view word);

struct Request {
    std::string command;             // user, alias, domain
    std::vector<std::string> words;  // the verb and its arguments
    std::string domain;              // --domain
    std::string directory;           // as given, for messages
    bool json = false;
    bool passwordStdin = false;
    bool makePrivate = false, makePublic = false;
};

// Empty when the request is complete enough to run, else the usage error.
std::string Check(const Request& r);

// Runs the request on the server profile of the current directory (or the
// remote one already connected). Exit status: 0 done, 1 could not be read
// or written, 2 refused with nothing changed.
int Run(const Request& r);

// A multi-step change an interrupted Setup or kelvorconf recorded is
// finished or undone first, as Setup does before its notebook opens; what
// was done is said on standard error. False when it could not be settled.
bool Settle(bool useTNI);

}  // namespace Accounts
