// The DKIM page: signing outgoing mail, for the master profile (in the main
// notebook; the defaults of every domain in multi-domain mode) or for one
// domain (in that domain's notebook). A domain page shows what the domain
// inherits and, once the administrator changes anything there, writes the
// whole set. No window code.
#pragma once
#include <cstdint>
#include <string>

#include "PageModel.h"

namespace DKIM {

namespace ID {
inline constexpr int Page = 2200;
inline constexpr int SignEnable = 2201, CheckEnable = 2202;
inline constexpr int SelectorLabel = 2205, Selector = 2206, Signing = 2207, SigningLabel = 2208;
inline constexpr int DNSLabel = 2209, DNSName = 2210, KeyLabel = 2211, KeyFile = 2212;
inline constexpr int HeadersLabel = 2215, Headers = 2216, Canonic = 2217, HeaderLabel = 2218,
                     BodyLabel = 2219;
inline constexpr int HeaderSimple = 2220, HeaderRelaxed = 2221, BodySimple = 2222, BodyRelaxed = 2223;
inline constexpr int SHA1 = 2224, SHA256 = 2225, DefaultText = 2226, Copy = 2230, UseDefaults = 2231;
}  // namespace ID

inline constexpr const char* DefaultSelector = "default";
inline constexpr const char* DefaultKeyFile = "keys/priv.key";  // as the key generator writes it
inline constexpr const char* DefaultHeaders = "From:To:Subject:Date:Message-ID";
inline constexpr std::uint8_t DefaultSR = 3;

// The DNS name under which the public key is published, as the key
// generator writes it in its record: selector._domainkey.domain.
std::string DnsName(std::string_view selector, std::string_view domain);

class Page : public PageModel::Model {
public:
    // domain: empty for the master profile.
    explicit Page(std::string domain = {});

    const std::string& Domain() const { return domain_; }
    std::string DnsName() const;
    // The signing controls are shown only while signing is on.
    bool SigningShown() const { return Checked(ID::SignEnable); }

    // Master page: writes every key that differs from the profile (all of
    // them the first time). Domain page: nothing while the page shows what
    // it loaded; once anything changed, the whole set.
    bool StoreData() override;
    // A domain page: the domain holds DKIM keys of its own.
    bool HasOwnSettings() const;
    // A domain page: removes the domain's DKIM keys, so that it follows the
    // master profile again, and shows what it now inherits.
    bool UseServerDefaults();

protected:
    void Load() override;
    PageModel::Reaction OnEdit(int id) override;

private:
    std::string domain_;
    // Per key: present in the page's own profile, the value stored there,
    // and the value shown when the page loaded.
    struct Stored {
        bool present = false;
        std::string value;  // bytes as stored
        std::string shown;  // bytes the loaded page stood for
    };
    Stored stored_[8];
};

}  // namespace DKIM
