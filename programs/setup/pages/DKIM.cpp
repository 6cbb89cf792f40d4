// The DKIM page: master defaults or one domain's settings.
#include "DKIM.h"

#include "KVSINI.h"

namespace DKIM {

namespace {

using RProfstore::ServerApp;

// The keys, in the order of Page::stored_.
enum K { kCheck, kSign, kSha1, kSigning, kSelector, kKeyFile, kHeaders, kSR, kCount };
struct KeyInfo {
    const char* name;
    std::size_t capacity;
};
constexpr KeyInfo DkimKeys[kCount] = {{"DKIMCheckEnable", 1}, {"DKIMSignEnable", 1}, {"DKIMsha1", 1},
                                  {"DKIMSigning", 256},   {"DKIMSelector", 256}, {"DKIMPrivKeyFile", 512},
                                  {"DKIMHeaders", 512},   {"DKIMsr", 1}};
constexpr bool IsText(int k) { return k == kSigning || k == kSelector || k == kKeyFile || k == kHeaders; }

// One key of the open profile as bytes; false when absent (or too long).
bool Read(int k, std::string& value) {
    value.clear();
    if (IsText(k)) return RProfstore::INIGetString(ServerApp, DkimKeys[k].name, value, DkimKeys[k].capacity);
    std::uint8_t b = 0;
    if (!RProfstore::INIFetch(ServerApp, DkimKeys[k].name, b)) return false;
    value.assign(1, char(b));
    return true;
}

struct Values {
    bool present[kCount] = {};
    std::string value[kCount];
};

Values ReadAll() {
    Values v;
    for (int k = 0; k < kCount; ++k) v.present[k] = Read(k, v.value[k]);
    return v;
}

}  // namespace

std::string DnsName(std::string_view selector, std::string_view domain) {
    return std::string(selector) + "._domainkey." + std::string(domain) + ".";
}

Page::Page(std::string domain) : domain_(std::move(domain)) {
    for (int id : {ID::SignEnable, ID::CheckEnable, ID::SHA1, ID::SHA256, ID::HeaderSimple,
                   ID::HeaderRelaxed, ID::BodySimple, ID::BodyRelaxed})
        DeclareCheck(id);
    for (int id : {ID::Signing, ID::Selector, ID::KeyFile, ID::Headers}) DeclareText(id);
}

void Page::Load() {
    // The master profile first: the defaults a domain inherits, and the
    // original domain name the master page signs for.
    Values master, own;
    std::string original;
    bool ok = true;
    // A domain page made inside its notebook's open bracket cannot switch
    // files: it then shows the built-in defaults for what it inherits.
    if (domain_.empty() || KVSINI::OpenCount() == 0) {
        ok = KVSINI::OpenINIforDomain("");
        if (ok) {
            master = ReadAll();
            if (!RProfstore::INIGetString(ServerApp, "OriginalDomainName", original, 255)) original.clear();
        }
        KVSINI::CloseINIFile();
    }
    if (domain_.empty()) {
        own = master;
        master = Values{};
    } else {
        ok = KVSINI::OpenINIforDomain(domain_);
        if (ok) own = ReadAll();
        KVSINI::CloseINIFile();
        KVSINI::SetDomain(domain_);  // the domain notebook's pages work on its profile
    }
    SetReadOnly(!ok);

    std::string shown[kCount];
    const std::string defaults[kCount] = {std::string(1, '\0'), std::string(1, '\0'),
                                          std::string(1, '\0'), "",
                                          DefaultSelector,      DefaultKeyFile,
                                          DefaultHeaders,       std::string(1, char(DefaultSR))};
    for (int k = 0; k < kCount; ++k) {
        stored_[k].present = own.present[k];
        stored_[k].value = own.value[k];
        if (own.present[k]) shown[k] = own.value[k];
        else if (master.present[k]) shown[k] = master.value[k];
        else shown[k] = defaults[k];
    }
    // An empty signing domain means the page's own domain.
    if (!own.present[kSigning] || own.value[kSigning].empty())
        shown[kSigning] = domain_.empty() ? original : domain_;
    // Checking incoming signatures is not offered: always off.
    shown[kCheck] = std::string(1, '\0');
    for (int k = 0; k < kCount; ++k) stored_[k].shown = shown[k];

    SetChecked(ID::CheckEnable, false);
    SetChecked(ID::SignEnable, shown[kSign][0] != 0);
    bool sha1 = shown[kSha1][0] != 0;
    SetChecked(ID::SHA1, sha1);
    SetChecked(ID::SHA256, !sha1);
    auto sr = std::uint8_t(shown[kSR][0]);
    SetChecked(ID::HeaderRelaxed, (sr & 2) != 0);
    SetChecked(ID::HeaderSimple, (sr & 2) == 0);
    SetChecked(ID::BodyRelaxed, (sr & 1) != 0);
    SetChecked(ID::BodySimple, (sr & 1) == 0);
    SetText(ID::Signing, shown[kSigning]);
    SetText(ID::Selector, shown[kSelector]);
    SetText(ID::KeyFile, shown[kKeyFile]);
    SetText(ID::Headers, shown[kHeaders]);
}

PageModel::Reaction Page::OnEdit(int id) {
    auto pair = [this](int on, int other) {
        if (!Checked(on)) return;
        SetChecked(other, false);
        Changed(other);
    };
    switch (id) {
        case ID::SHA1: pair(ID::SHA1, ID::SHA256); break;
        case ID::SHA256: pair(ID::SHA256, ID::SHA1); break;
        case ID::HeaderSimple: pair(ID::HeaderSimple, ID::HeaderRelaxed); break;
        case ID::HeaderRelaxed: pair(ID::HeaderRelaxed, ID::HeaderSimple); break;
        case ID::BodySimple: pair(ID::BodySimple, ID::BodyRelaxed); break;
        case ID::BodyRelaxed: pair(ID::BodyRelaxed, ID::BodySimple); break;
        case ID::CheckEnable:
            SetChecked(ID::CheckEnable, false);
            Changed(ID::CheckEnable);
            break;
        case ID::Selector:
        case ID::Signing: Changed(ID::DNSName); break;
        default: break;
    }
    return PageModel::Reaction::None;
}

std::string Page::DnsName() const { return DKIM::DnsName(Text(ID::Selector), Text(ID::Signing)); }

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    std::string now[kCount];
    now[kCheck] = std::string(1, '\0');
    now[kSign] = std::string(1, char(Checked(ID::SignEnable)));
    now[kSha1] = std::string(1, char(Checked(ID::SHA1)));
    now[kSigning] = Text(ID::Signing);
    now[kSelector] = Text(ID::Selector);
    now[kKeyFile] = Text(ID::KeyFile);
    now[kHeaders] = Text(ID::Headers);
    now[kSR] = std::string(1, char((Checked(ID::HeaderRelaxed) ? 2 : 0) + (Checked(ID::BodyRelaxed) ? 1 : 0)));
    // A domain page that changed anything writes the whole set: the server
    // reads a domain's DKIM keys from its own profile only once
    // DKIMSignEnable is there, and then takes nothing from the master.
    bool anyChanged = false;
    for (int k = 0; k < kCount; ++k) anyChanged = anyChanged || now[k] != stored_[k].shown;
    bool ok = true;
    KVSINI::OpenINIforDomain(domain_);
    for (int k = 0; k < kCount; ++k) {
        Stored& s = stored_[k];
        bool write;
        if (domain_.empty())
            write = !s.present || now[k] != s.value;  // the master holds the full set
        else
            write = anyChanged && (!s.present || now[k] != s.value);
        if (!write) continue;
        bool done = IsText(k) ? RProfstore::INIPutString(ServerApp, DkimKeys[k].name, now[k])
                              : RProfstore::INIPut(ServerApp, DkimKeys[k].name, std::uint8_t(now[k][0]));
        if (done) {
            s.present = true;
            s.value = now[k];
        } else {
            ok = false;
        }
    }
    if (ok)
        for (int k = 0; k < kCount; ++k) stored_[k].shown = now[k];
    KVSINI::CloseINIFile();
    if (ok) RememberShown();
    return ok;
}

bool Page::HasOwnSettings() const {
    for (const Stored& s : stored_)
        if (s.present) return true;
    return false;
}

bool Page::UseServerDefaults() {
    if (domain_.empty() || !LoadCompleted() || ReadOnly()) return false;
    bool ok = KVSINI::OpenINIforDomain(domain_);
    for (int k = 0; ok && k < kCount; ++k)
        if (RProfstore::KeyExists(ServerApp, DkimKeys[k].name) && !RProfstore::INIDeleteKey(ServerApp, DkimKeys[k].name)) ok = false;
    KVSINI::CloseINIFile();
    // What the domain now inherits is shown, whatever was removed.
    LoadValues();
    Changed(0);
    return ok;
}

}  // namespace DKIM
