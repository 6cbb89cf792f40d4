// The mail domains this server serves, the machine's own addresses, and the
// questions asked about them (is this name ours, which domain holds a user).
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HostLists.h"
#include "TransLog.h"
#include "WINI.h"

namespace Domains {

using IPAddress = HostLists::IPAddress;

// One domain record. Immutable once published, apart from its host list
// (which has its own lock); held by shared ownership, so a refresh never
// frees a domain that a caller or a search still holds.
struct DomainData {
    std::string name;  // empty for the single domain of single-domain mode
    bool strictnamematching = false;
    std::string DomainMailRoot;
    HostLists::HostList hosts;
};

// Null stands for no domain and, where a profile is meant, for the master profile.
using Domain = std::shared_ptr<DomainData>;

enum class InterfaceKind { loopback, internal, normal, dialup };

// Room for the machine's addresses.
inline constexpr std::size_t MaxAddresses = 43;

// One interface address as the system lists it, in list order.
struct InterfaceRecord {
    std::string name;
    bool ipv4 = false;
    IPAddress address = 0;  // network order
};

// Source of the interface list; the default uses getifaddrs. Tests install
// a fixed one.
using InterfaceSource = std::vector<InterfaceRecord> (*)();
void SetInterfaceSource(InterfaceSource source);

// Module start/finish. Start takes the log handle for the mode-change lines
// (may be null).
void Start(TransLog::LogRef logID = nullptr);
void Finish();

void RefreshMasterDomainList();
void ClearMailboxLocks();
void SetPrincipalIPAddress(IPAddress address);
bool RefreshOurIPAddresses();
IPAddress RecomputeLocalDomainNames();
bool AddressIsLocal(IPAddress IPAddress);
// The machine's addresses as last read (without the closing 0), and the main one.
std::vector<IPAddress> OurAddresses();
IPAddress OurMainAddress();

Domain NameToDomain(std::string_view name);
std::string NameOfDomain(const Domain& D);
std::string NameOfFirstDomain();
bool DomainIsLocal(std::string_view name, Domain& D);

bool IsValidUsername(std::string_view name, const Domain& D);
bool SMTPAuthAllowed(std::string_view name, const Domain& D);
bool LogPOPsessions(std::string_view name, const Domain& D);

std::string MailDirectoryFor(const Domain& D);
std::string ShortMailDirectoryFor(const Domain& D);

WINI::INIHandle OpenDomainINI(const Domain& D);
void CloseDomainINI(const Domain& D, WINI::INIHandle& hini);

// ---------------------------------------------------------------- searches

struct SSrecord;
struct SearchStateDeleter {
    void operator()(SSrecord* p) const noexcept;
};
using DomainSearchState = std::unique_ptr<SSrecord, SearchStateDeleter>;

DomainSearchState StartDomainSearch(std::string_view user, std::string_view domainstring,
                                    IPAddress IPaddr);

// Tries the next candidate; true when the user was found there (D and the
// password set). May release the state (state becomes null).
bool NextDomain(DomainSearchState& state, Domain& D, std::string& password);

void EndDomainSearch(DomainSearchState& state);

// Flags as last read (for callers and tests).
bool MultidomainMode();
bool RelayEverything();
bool SingleMatch();
std::string MailRoot();

}  // namespace Domains
