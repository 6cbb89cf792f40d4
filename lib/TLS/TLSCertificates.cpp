// Certificates and keys: X.509 parsing, the client's chain check, PEM keys
// (RSA and EC), and the server's per-domain store of chains and keys.
#include "TLSCertificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "ASN1.h"
#include "AtomicFile.h"
#include "Base64.h"
#include "BigNum.h"
#include "ECDSA.h"
#include "Profile.h"
#include "Moves.h"
#include "Paths.h"
#include "RSA.h"
#include "RSAPSS.h"
#include "TLSAlerts.h"
#include "TLSBase.h"
#include "TLSWire.h"
#include "TLSRSA.h"
#include "TLSsessID.h"
#include "Wipe.h"

namespace TLSCertificates {

using HashAlgs::HashAlgorithm;

namespace {

// Alert descriptions of RFC 5246 §7.2 that the alerts module does not name.
constexpr std::uint8_t kUnsupportedCertificate = 43;
constexpr std::uint8_t kCertificateExpired = 45;
constexpr std::uint8_t kUnknownCA = 48;

// ---------------------------------------------------------------- DER walking

constexpr std::uint8_t kUniversal = 0;
// Class number of the context-specific tags [n], which mark the optional fields of a certificate,
// the forms of a subjectAltName entry and the RSASSA-PSS parameters.
constexpr std::uint8_t kContext = 2;
constexpr std::uint32_t kBoolean = 1;
constexpr std::uint32_t kOctetString = 4;
constexpr std::uint32_t kNull = 5;
constexpr std::uint32_t kUTCTime = 23;
constexpr std::uint32_t kGeneralizedTime = 24;

// Largest certificate and chain accepted; far above any real one.
constexpr std::size_t kMaxCertificate = 32768;
// Tested in two places: AcceptCertificates stops copying the peer's list at this count, and
// VerifyChain tests it again for a caller that brings a chain of its own.
constexpr std::size_t kMaxChainCerts = 10;
// Bounds the walk from the leaf to its issuers. The loop tests depth <= 8, so it looks at nine
// certificates at most. The bound also ends a walk through certificates that name each other as
// issuer, because no certificate is marked as visited.
constexpr std::size_t kMaxChainDepth = 8;
// Longest PEM or DER file read.
constexpr std::uint64_t kMaxFile = 1 << 20;

// One decoded DER element. whole covers tag, length and value, content the value alone: for 02 01
// 05 they are three bytes and one. Both are views into the buffer that was parsed, so that buffer
// has to outlive them. Code that hashes or compares encodings takes whole; code that descends into
// an element takes content.
struct TLV {
    ASN1::Header h;
    std::span<const std::uint8_t> whole;
    std::span<const std::uint8_t> content;
};

// One element at pos of buf (definite lengths only, as DER requires).
bool Next(std::span<const std::uint8_t> buf, std::size_t& pos, TLV& t) {
    // The work is done on a copy, so a failure leaves pos and t as they were. For 04 02 AA BB at
    // pos 0, p stands at 2 after the header, whole becomes the four bytes, content the last two,
    // and pos ends at 4.
    std::size_t p = pos;
    ASN1::Header h;
    if (p >= buf.size() || ASN1::TypeAndLength(buf, p, h) == 0 || h.varlength) return false;
    // Compared with the bytes that are left instead of adding p + h.length, because a huge length
    // could wrap the sum around and pass.
    if (h.length > buf.size() - p) return false;
    t.h = h;
    t.whole = buf.subspan(pos, p - pos + h.length);
    t.content = buf.subspan(p, h.length);
    pos = p + h.length;
    return true;
}

// The constructed bit is part of the comparison: a string split into constructed pieces, which BER
// allows and DER does not, fails to match.
bool Is(const TLV& t, std::uint8_t cls, std::uint32_t type, bool constructed) {
    return t.h.cls == cls && t.h.type == type && t.h.constructed == constructed;
}

// When an element is there but is no SEQUENCE, pos has already moved past it and t holds it. The
// callers therefore give up on FALSE instead of trying another type at the same place.
bool NextSeq(std::span<const std::uint8_t> buf, std::size_t& pos, TLV& t) {
    return Next(buf, pos, t) && Is(t, kUniversal, ASN1::kSequence, true);
}

// GetObjID gets the whole element, because it reads the tag and length itself from offset 0; a
// result of 0 means it could not decode the arcs.
bool OID(const TLV& t, std::vector<std::uint32_t>& arcs) {
    return Is(t, kUniversal, ASN1::kObjectId, false) && ASN1::GetObjID(t.whole, 0, arcs) != 0;
}

// N comes from the array, and the sizes must agree first, so a longer identifier that merely
// starts with these arcs does not match. The tables that hold just a prefix, kECDSAWithSHA2 and
// kSHA2, are therefore compared by hand where they are used.
template <std::size_t N>
bool SameOID(const std::vector<std::uint32_t>& a, const std::uint32_t (&b)[N]) {
    return a.size() == N && std::equal(a.begin(), a.end(), b);
}

constexpr std::uint32_t kRSAEncryption[] = {1, 2, 840, 113549, 1, 1, 1};
constexpr std::uint32_t kBasicConstraints[] = {2, 5, 29, 19};
constexpr std::uint32_t kSubjectAltName[] = {2, 5, 29, 17};
constexpr std::uint32_t kCommonName[] = {2, 5, 4, 3};
constexpr std::uint32_t kKeyUsage[] = {2, 5, 29, 15};
constexpr std::uint32_t kExtKeyUsage[] = {2, 5, 29, 37};
constexpr std::uint32_t kSubjectKeyId[] = {2, 5, 29, 14};
constexpr std::uint32_t kAuthorityKeyId[] = {2, 5, 29, 35};
constexpr std::uint32_t kServerAuth[] = {1, 3, 6, 1, 5, 5, 7, 3, 1};
constexpr std::uint32_t kAnyExtendedKeyUsage[] = {2, 5, 29, 37, 0};
// Recognised so that it can be refused for what it is: SignatureHash knows no MD5, and
// SignatureAlgorithmOf uses this identifier to report md5, which WeakSignature and SignedBy turn
// down.
constexpr std::uint32_t kMD5WithRSA[] = {1, 2, 840, 113549, 1, 1, 4};
constexpr std::uint32_t kRSASSAPSS[] = {1, 2, 840, 113549, 1, 1, 10};
constexpr std::uint32_t kMGF1[] = {1, 2, 840, 113549, 1, 1, 8};
constexpr std::uint32_t kECPublicKey[] = {1, 2, 840, 10045, 2, 1};
constexpr std::uint32_t kECDSAWithSHA1[] = {1, 2, 840, 10045, 4, 1};
constexpr std::uint32_t kECDSAWithSHA2[] = {1, 2, 840, 10045, 4, 3};  // .1 sha224 .. .4 sha512
constexpr std::uint32_t kSHA1[] = {1, 3, 14, 3, 2, 26};
constexpr std::uint32_t kSHA2[] = {2, 16, 840, 1, 101, 3, 4, 2};  // .1 sha256, .2 sha384, .3 sha512, .4 sha224

// Smallest RSA modulus accepted anywhere in a server's chain.
constexpr std::size_t kMinRSABits = 2048;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is made to begin in March, which puts the leap day at its end; January and February
    // become months 10 and 11 of the year before. For 1970-01-01, y is 1969, era 4, yoe 369 and
    // doy 306, so doe is 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division rounds toward zero, so a negative year is lowered by 399 first to land in
    // the era below; yoe then stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ (RFC 5280 §4.1.2.5).
bool ParseTime(const TLV& t, std::int64_t& out) {
    const bool utc = Is(t, kUniversal, kUTCTime, false);
    const bool gen = Is(t, kUniversal, kGeneralizedTime, false);
    // The fixed length does much of the checking: a time without seconds, with a fraction or with
    // an offset in place of Z has another size or another last character and is refused.
    const std::size_t want = utc ? 13 : 15;
    if ((!utc && !gen) || t.content.size() != want || t.content.back() != 'Z') return false;
    int v[7] = {};
    const std::size_t digits = want - 1;
    for (std::size_t i = 0; i < digits; ++i)
        if (!std::isdigit(t.content[i])) return false;
    auto two = [&](std::size_t i) { return (t.content[i] - '0') * 10 + (t.content[i + 1] - '0'); };
    std::size_t i = 0;
    std::int64_t year;
    if (utc) {
        const int yy = two(0);
        // A two-digit year has its pivot at 50: 49 means 2049 and 50 means 1950.
        year = yy >= 50 ? 1900 + yy : 2000 + yy;
        i = 2;
    } else {
        year = two(0) * 100 + two(2);
        i = 4;
    }
    // v[0] stays unused, as the year has been read above; v[1] to v[5] take month, day, hour,
    // minute and second, two digits each.
    for (int k = 1; k < 6; ++k, i += 2) v[k] = two(i);
    const int mon = v[1], day = v[2], hh = v[3], mm = v[4], ss = v[5];
    // Second 60 is let through for a leap second and comes out equal to second 0 of the next
    // minute.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return false;
    out = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
          mm * 60 + ss;
    return true;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    // The cast to unsigned char is needed: a byte above 0x7F can be a negative char, and tolower
    // is undefined for negative values other than EOF.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Walks the Extension entries and records in c what the chain check needs later. ok is cleared on
// malformed input and not set to TRUE here, so the caller starts it at TRUE. Fields filled before
// a failure stay filled, which does no harm because ParseCertificate then drops the whole
// certificate.
void ParseExtensions(std::span<const std::uint8_t> seq, Certificate& c, bool& ok) {
    std::size_t pos = 0;
    while (pos < seq.size()) {
        TLV ext;
        if (!NextSeq(seq, pos, ext)) {
            ok = false;
            return;
        }
        std::size_t ep = 0;
        TLV id, f;
        std::vector<std::uint32_t> oid;
        if (!Next(ext.content, ep, id) || !OID(id, oid) || !Next(ext.content, ep, f)) {
            ok = false;
            return;
        }
        // critical is DEFAULT FALSE, so DER leaves it out when it is false. f therefore holds
        // either the boolean or already the OCTET STRING; in the first case the next element is
        // read into f, and the test below finds the value in f both ways.
        bool critical = false;
        if (Is(f, kUniversal, kBoolean, false)) {  // critical flag
            critical = f.content.size() == 1 && f.content[0] != 0;
            if (!Next(ext.content, ep, f)) {
                ok = false;
                return;
            }
        }
        if (!Is(f, kUniversal, kOctetString, false) || ep != ext.content.size()) {
            ok = false;
            return;
        }
        const auto value = f.content;
        if (SameOID(oid, kBasicConstraints)) {
            std::size_t vp = 0;
            TLV bc;
            if (!NextSeq(value, vp, bc)) {
                ok = false;
                return;
            }
            std::size_t bp = 0;
            TLV ca;
            // An empty BasicConstraints, or one that begins with something other than a boolean,
            // leaves isCA as it was: such a certificate is not taken for an authority.
            if (bp < bc.content.size() && Next(bc.content, bp, ca) && Is(ca, kUniversal, kBoolean, false) &&
                ca.content.size() == 1)
                c.isCA = ca.content[0] != 0;
        } else if (SameOID(oid, kSubjectAltName)) {
            std::size_t vp = 0;
            TLV names;
            if (!NextSeq(value, vp, names)) {
                ok = false;
                return;
            }
            std::size_t np = 0;
            while (np < names.content.size()) {
                TLV gn;
                if (!Next(names.content, np, gn)) {
                    ok = false;
                    return;
                }
                // Of the GeneralName forms, [2] dNSName and [7] iPAddress are kept and the others
                // are passed over. An address is stored as its raw bytes, four for IPv4, the form
                // NameMatches compares.
                if (gn.h.cls == kContext && gn.h.type == 2 && !gn.h.constructed)
                    c.dnsNames.emplace_back(gn.content.begin(), gn.content.end());
                else if (gn.h.cls == kContext && gn.h.type == 7 && !gn.h.constructed)
                    c.ipAddresses.emplace_back(gn.content.begin(), gn.content.end());
            }
        } else if (SameOID(oid, kKeyUsage)) {
            std::size_t vp = 0;
            TLV bits;
            // The first content byte of a BIT STRING counts the unused bits of the last byte, so
            // it has to be there and be 7 at most.
            if (!Next(value, vp, bits) || !Is(bits, kUniversal, ASN1::kBitString, false) || bits.content.empty() ||
                bits.content[0] > 7) {
                ok = false;
                return;
            }
            // Bit 0 of the string lands in 0x8000, bit 1 in 0x4000 and so on. The encoding 03 02
            // 05 A0 has the content 05 A0 and gives 0xA000, which is bits 0 and 2,
            // digitalSignature and keyEncipherment. An encoding with no bit bytes gives 0: the
            // extension is present and allows nothing.
            std::uint16_t v = 0;
            if (bits.content.size() > 1) v = static_cast<std::uint16_t>(bits.content[1] << 8);
            if (bits.content.size() > 2) v = static_cast<std::uint16_t>(v | bits.content[2]);
            c.keyUsage = v;
        } else if (SameOID(oid, kExtKeyUsage)) {
            std::size_t vp = 0;
            TLV ekuSeq;
            if (!NextSeq(value, vp, ekuSeq)) {
                ok = false;
                return;
            }
            // Set before the list is read, so an extension that names other purposes alone is told
            // apart from a certificate without the extension: VerifyChain refuses the first and
            // accepts the second.
            c.hasExtKeyUsage = true;
            std::size_t sp = 0;
            while (sp < ekuSeq.content.size()) {
                TLV t;
                std::vector<std::uint32_t> use;
                if (!Next(ekuSeq.content, sp, t) || !OID(t, use)) {
                    ok = false;
                    return;
                }
                if (SameOID(use, kServerAuth) || SameOID(use, kAnyExtendedKeyUsage)) c.serverAuth = true;
            }
        } else if (!SameOID(oid, kSubjectKeyId) && !SameOID(oid, kAuthorityKeyId) && critical) {
            // RFC 5280 §4.2: a critical extension that is not understood
            // makes the certificate unusable.
            c.unknownCritical = true;
        }
    }
}

// The last commonName of a Name (SEQUENCE OF SET OF AttributeTypeAndValue).
void FindCommonName(std::span<const std::uint8_t> name, Certificate& c) {
    // Works on the whole Name element, header included, and is best effort: a malformed Name ends
    // the search without failing the certificate, and a commonName found before that stays.
    std::size_t pos = 0;
    TLV seq;
    if (!NextSeq(name, pos, seq)) return;
    std::size_t rp = 0;
    while (rp < seq.content.size()) {
        TLV rdn;
        if (!Next(seq.content, rp, rdn)) return;
        std::size_t ap = 0;
        while (ap < rdn.content.size()) {
            TLV atv;
            if (!NextSeq(rdn.content, ap, atv)) return;
            std::size_t vp = 0;
            TLV type, value;
            std::vector<std::uint32_t> oid;
            // The bytes are taken whatever string type the value has, so commonName may hold
            // anything the issuer put there; Describe masks it for messages.
            if (Next(atv.content, vp, type) && OID(type, oid) && SameOID(oid, kCommonName) &&
                Next(atv.content, vp, value))
                c.commonName.assign(value.content.begin(), value.content.end());
        }
    }
}

// EMSA-PKCS1-v1_5 check for the two hashes whose DigestInfo the key-exchange
// module does not carry (certificates may be signed with them).
bool CheckOtherDigestInfo(HashAlgorithm hash, std::span<const std::uint8_t> digest,
                          const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> sig) {
    static constexpr std::uint8_t kSHA224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    static constexpr std::uint8_t kSHA384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    std::span<const std::uint8_t> prefix;
    if (hash == HashAlgorithm::sha2_224) prefix = kSHA224;
    else if (hash == HashAlgorithm::sha2_384) prefix = kSHA384;
    else return false;
    const std::size_t k = TLSRSA::RSAKeySize(key);
    const std::size_t tLen = prefix.size() + digest.size();
    // The 11 extra bytes are 00 01, at least eight FF and the 00 before the DigestInfo. For a
    // 2048-bit key and SHA-384, k is 256 and tLen is 19 + 48 = 67, which leaves 186 bytes of FF.
    if (k < tLen + 11 || sig.size() != k || digest.size() != HashAlgs::HashLength(hash)) return false;
    // The expected block is built in full and compared as a whole, instead of taking the recovered
    // one apart. Short padding, or extra bytes behind the digest, therefore cannot match.
    Bytes em(k, 0xFF);
    em[0] = 0;
    em[1] = 1;
    em[k - tLen - 1] = 0;
    std::copy(prefix.begin(), prefix.end(), em.begin() + static_cast<std::ptrdiff_t>(k - tLen));
    std::copy(digest.begin(), digest.end(), em.end() - static_cast<std::ptrdiff_t>(digest.size()));
    const BigNum::BN s = BigNum::BytesBEtoBN(sig);
    // A signature value must lie below the modulus; otherwise s and s + n would both pass for the
    // same signature.
    if (BigNum::Cmp(s, key.n) >= 0) return false;
    const BigNum::BN m = RSA::PubKeyEncode(s, key);
    if (!m) return false;
    Bytes got;
    // As a number, the block has lost its leading 00, so it is padded back to k bytes before the
    // comparison.
    BigNum::BNtoBytesExact(m, static_cast<std::uint32_t>(k), got);
    return got == em;
}

// 0 stands for the system clock, so a caller can fix another moment by setting now.
std::int64_t Now(const VerifyOptions& o) { return o.now != 0 ? o.now : static_cast<std::int64_t>(std::time(nullptr)); }

std::string Describe(const Certificate& c) {
    if (c.commonName.empty()) return "(no common name)";
    std::string s;
    // The name comes from the peer's certificate and ends up in reasons and logs, so control
    // characters and bytes outside printable ASCII are shown as a question mark.
    for (char ch : c.commonName) s += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    return "\"" + s + "\"";
}

CheckResult Fail(std::uint8_t alert, std::string reason) { return CheckResult{false, alert, std::move(reason)}; }

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error, bool& notFound) {
    notFound = false;
    // O_CLOEXEC keeps the descriptor, which may belong to a private key file, out of programs
    // started by this process.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        // notFound reports a missing file alone; a refused permission or a failure while reading
        // leaves it FALSE. errno is looked at before strerror, which might change it.
        notFound = errno == ENOENT;
        error = std::strerror(errno);
        return false;
    }
    return platform::ReadAll(fd.Get(), out, error, kMaxFile);
}

// PEM blocks: label and the Base64 text between the boundaries.
struct PEMBlock {
    std::string label;
    std::string text;
    // The text may be a private key. Declaring a destructor also removes the implicit move, so
    // when the vector of blocks grows, the elements are copied and the old ones are wiped as they
    // are destroyed.
    ~PEMBlock() { platform::SecureWipe(text.data(), text.size()); }
};

// Lines beginning with "-" delimit blocks (RFC 7468 boundaries); the label
// is what follows "-----BEGIN " on the opening line.
std::vector<PEMBlock> SplitPEM(std::string_view text) {
    std::vector<PEMBlock> blocks;
    bool inside = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // One past the line feed; for a last line without one, this is beyond text.size() and ends
        // the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line with a leading dash opens a block or, inside one, closes it, and the label of the
        // closing line is not compared. A block opened by some other dashed line keeps an empty
        // label, which matches none of the labels the callers look for.
        if (!line.empty() && line.front() == '-') {
            if (!inside) {
                PEMBlock b;
                constexpr std::string_view kBegin = "-----BEGIN ";
                if (line.substr(0, kBegin.size()) == kBegin) {
                    std::string_view label = line.substr(kBegin.size());
                    while (!label.empty() && label.back() == '-') label.remove_suffix(1);
                    b.label = std::string(label);
                }
                blocks.push_back(std::move(b));
                inside = true;
            } else {
                inside = false;
            }
        } else if (inside) {
            // Lines are joined without their line ends, so the Base64 text is one run.
            blocks.back().text.append(line);
        }
    }
    return blocks;
}

}  // namespace

// ---------------------------------------------------------------- X.509

std::unique_ptr<Certificate> ParseCertificate(std::span<const std::uint8_t> der) {
    // Any structural fault yields a null pointer without a reason; the callers add one. A
    // certificate whose key cannot be used is still returned if its structure is sound, and
    // PublicKeyOf turns it down later.
    if (der.empty() || der.size() > kMaxCertificate) return nullptr;
    auto c = std::make_unique<Certificate>();
    // The DER is copied first and parsed from the copy, so the views taken below point into the
    // certificate's own bytes and do not depend on the caller's buffer.
    c->der.assign(der.begin(), der.end());
    const std::span<const std::uint8_t> all(c->der);
    std::size_t pos = 0;
    TLV cert;
    // Nothing may follow the certificate: two certificates written one after the other in DER are
    // refused here.
    if (!NextSeq(all, pos, cert) || pos != all.size()) return nullptr;
    std::size_t cp = 0;
    TLV tbs, sigAlg, sigVal;
    // The outer SEQUENCE holds exactly the signed part, the algorithm and the signature. The
    // signature's first content byte must be 0, as a signature is made of whole bytes; it is
    // dropped when the signature is copied.
    if (!NextSeq(cert.content, cp, tbs) || !NextSeq(cert.content, cp, sigAlg) || !Next(cert.content, cp, sigVal) ||
        cp != cert.content.size() || !Is(sigVal, kUniversal, ASN1::kBitString, false) || sigVal.content.empty() ||
        sigVal.content[0] != 0)
        return nullptr;
    // The signature covers the complete encoding, tag and length included, hence whole and not
    // content.
    c->tbs = tbs.whole;
    c->sigAlg = sigAlg.whole;
    c->signature.assign(sigVal.content.begin() + 1, sigVal.content.end());
    {
        std::size_t ap = 0;
        TLV oid;
        if (!Next(sigAlg.content, ap, oid) || !OID(oid, c->sigOID)) return nullptr;
    }

    const auto body = tbs.content;
    std::size_t tp = 0;
    TLV f;
    if (!Next(body, tp, f)) return nullptr;
    // Version 1 certificates leave this field out and begin with the serial number, so f is read
    // again only when the field was there.
    if (Is(f, kContext, 0, true)) {  // version [0] EXPLICIT
        if (!Next(body, tp, f)) return nullptr;
    }
    if (!Is(f, kUniversal, ASN1::kInteger, false)) return nullptr;  // serialNumber
    TLV sigAlgTBS, issuer, validity, subject, spki;
    // These fields are mandatory and in fixed order; NextSeq moves tp along, and after the last of
    // them tp stands at the optional fields.
    if (!NextSeq(body, tp, sigAlgTBS) || !NextSeq(body, tp, issuer) || !NextSeq(body, tp, validity) ||
        !NextSeq(body, tp, subject) || !NextSeq(body, tp, spki))
        return nullptr;
    c->sigAlgTBS = sigAlgTBS.whole;
    c->issuer = issuer.whole;
    c->subject = subject.whole;
    {
        std::size_t vp = 0;
        TLV nb, na;
        if (!Next(validity.content, vp, nb) || !Next(validity.content, vp, na) || vp != validity.content.size() ||
            !ParseTime(nb, c->notBefore) || !ParseTime(na, c->notAfter))
            return nullptr;
    }
    {
        std::size_t sp = 0;
        TLV alg, key, oid;
        if (!NextSeq(spki.content, sp, alg) || !Next(spki.content, sp, key) || sp != spki.content.size() ||
            !Is(key, kUniversal, ASN1::kBitString, false))
            return nullptr;
        std::size_t ap = 0;
        if (!Next(alg.content, ap, oid) || !OID(oid, c->keyOID)) return nullptr;
        if (SameOID(c->keyOID, kRSAEncryption)) {
            // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
            if (key.content.empty() || key.content[0] != 0) return nullptr;
            const auto rsa = key.content.subspan(1);
            std::size_t rp = 0;
            TLV seq, n, e;
            if (!NextSeq(rsa, rp, seq) || rp != rsa.size()) return nullptr;
            std::size_t np = 0;
            // An INTEGER with its top bit set would be negative. A positive one whose first bit is
            // set carries a 00 in front, so a 2048-bit modulus arrives as 257 bytes; strip cuts it
            // to 256, and sizes are counted from the first significant byte.
            if (!Next(seq.content, np, n) || !Next(seq.content, np, e) || np != seq.content.size() ||
                !Is(n, kUniversal, ASN1::kInteger, false) || !Is(e, kUniversal, ASN1::kInteger, false) ||
                n.content.empty() || e.content.empty() || (n.content[0] & 0x80) || (e.content[0] & 0x80))
                return nullptr;
            auto strip = [](std::span<const std::uint8_t> v) {
                while (v.size() > 1 && v[0] == 0) v = v.subspan(1);
                return Bytes(v.begin(), v.end());
            };
            c->modulus = strip(n.content);
            c->exponent = strip(e.content);
        } else if (SameOID(c->keyOID, kECPublicKey)) {
            // A curve this library lacks or a point off the curve leaves the
            // certificate readable but its key unusable.
            std::string error;
            c->hasECKey = ECKeys::ParsePublicKeyDER(spki.whole, c->ecKey, error);
        }
    }
    bool ok = true;
    // What remains is optional. Unique identifiers from older profiles are stepped over, and [3]
    // leads to the extensions, which are explicitly tagged and so have a SEQUENCE of their own
    // inside.
    while (tp < body.size()) {
        if (!Next(body, tp, f)) return nullptr;
        if (Is(f, kContext, 3, true)) {  // extensions [3] EXPLICIT
            std::size_t xp = 0;
            TLV seq;
            if (!NextSeq(f.content, xp, seq) || xp != f.content.size()) return nullptr;
            ParseExtensions(seq.content, *c, ok);
            if (!ok) return nullptr;
        }
    }
    FindCommonName(c->subject, *c);
    return c;
}

bool PublicKeyOf(const Certificate& cert, RSAKeys::RSAKeyType& key) {
    if (!SameOID(cert.keyOID, kRSAEncryption) || cert.modulus.empty()) return false;
    // A usable modulus: odd, 512 to 16384 bits; e odd and above 1.
    const std::size_t bits = cert.modulus.size() * 8;
    // bits is rounded up to whole bytes here; the exact count for the 2048-bit minimum comes from
    // ModulusBits. An even modulus cannot be a product of two odd primes.
    if (bits < 512 || bits > 16384 || (cert.modulus.back() & 1) == 0) return false;
    if (cert.exponent.size() > 8 || (cert.exponent.back() & 1) == 0 ||
        (cert.exponent.size() == 1 && cert.exponent[0] < 3))
        return false;
    // The old key is dropped after the checks, so a certificate that is turned down leaves key
    // untouched.
    RSAKeys::DiscardKey(key);
    key.n = BigNum::BytesBEtoBN(cert.modulus);
    key.publicExp = BigNum::BytesBEtoBN(cert.exponent);
    return true;
}

bool PublicKeyOf(const Certificate& cert, TLSSignatures::PublicKey& key) {
    // Cleared first, so a failure does not leave an earlier certificate's key behind. hasECKey can
    // be set only for an EC key identifier, so the RSA attempt that follows concerns other
    // certificates or an EC key that could not be read, which it refuses by its identifier.
    key.Clear();
    if (cert.hasECKey) {
        key.ec = cert.ecKey;
        key.kind = TLSSignatures::KeyKind::ec;
        return true;
    }
    if (PublicKeyOf(cert, key.rsa)) {
        key.kind = TLSSignatures::KeyKind::rsa;
        return true;
    }
    return false;
}

// Maps the PKCS #1 v1.5 identifiers to their hash by the seventh arc: 1.2.840.113549.1.1.11 gives
// SHA-256. RSASSA-PSS shares the prefix but ends in 10 and gives none, because its hash stands in
// the parameters.
HashAlgorithm SignatureHash(std::span<const std::uint32_t> oid) {
    static constexpr std::uint32_t kPrefix[] = {1, 2, 840, 113549, 1, 1};
    if (oid.size() != 7 || !std::equal(std::begin(kPrefix), std::end(kPrefix), oid.begin())) return HashAlgorithm::none;
    switch (oid[6]) {
        case 5: return HashAlgorithm::sha1;
        case 14: return HashAlgorithm::sha2_224;
        case 11: return HashAlgorithm::sha2_256;
        case 12: return HashAlgorithm::sha2_384;
        case 13: return HashAlgorithm::sha2_512;
        default: return HashAlgorithm::none;
    }
}

namespace {

// The hash an AlgorithmIdentifier names (RFC 4055 §2.1: its parameters NULL
// or absent); none for any other.
HashAlgorithm HashAlgorithmOf(std::span<const std::uint8_t> content) {
    // content is the inside of the AlgorithmIdentifier, without its SEQUENCE header. After the
    // identifier there may be one empty NULL or nothing; anything more gives none.
    std::size_t p = 0;
    TLV oid, params;
    std::vector<std::uint32_t> arcs;
    if (!Next(content, p, oid) || !OID(oid, arcs)) return HashAlgorithm::none;
    if (p < content.size() &&
        (!Next(content, p, params) || !Is(params, kUniversal, kNull, false) || !params.content.empty()))
        return HashAlgorithm::none;
    if (p != content.size()) return HashAlgorithm::none;
    if (SameOID(arcs, kSHA1)) return HashAlgorithm::sha1;
    // kSHA2 holds the eight common arcs, so the identifier needs exactly nine, and the last one
    // selects the hash below.
    if (arcs.size() != std::size(kSHA2) + 1 || !std::equal(std::begin(kSHA2), std::end(kSHA2), arcs.begin()))
        return HashAlgorithm::none;
    switch (arcs.back()) {
        case 1: return HashAlgorithm::sha2_256;
        case 2: return HashAlgorithm::sha2_384;
        case 3: return HashAlgorithm::sha2_512;
        case 4: return HashAlgorithm::sha2_224;
        default: return HashAlgorithm::none;
    }
}

// RSASSA-PSS-params (RFC 4055 §3.1), each field [n] EXPLICIT and in order;
// absent fields take their defaults (SHA-1, MGF1 with SHA-1, salt 20,
// trailer 1). Only what EMSA-PSS here can check passes: MGF1 over the
// message hash and a salt as long as that hash.
HashAlgorithm PSSParameters(std::span<const std::uint8_t> params) {
    std::size_t p = 0;
    TLV seq;
    if (!NextSeq(params, p, seq) || p != params.size()) return HashAlgorithm::none;
    // With an empty parameter SEQUENCE these defaults stand: SHA-1 for both hashes and a salt of
    // 20, which is the SHA-1 length. That passes the final test as SHA-1, and VerifyChain then
    // refuses it as a weak hash.
    HashAlgorithm hash = HashAlgorithm::sha1, mgfHash = HashAlgorithm::sha1;
    std::uint64_t salt = 20;
    std::uint32_t lastTag = 0;
    bool first = true;
    std::size_t sp = 0;
    while (sp < seq.content.size()) {
        TLV field, inner;
        // Tags have to rise strictly, which rules out a repeated field as well as a wrong order.
        // first is needed because lastTag starts at 0, and a leading [0] field would otherwise
        // count as a repeat.
        if (!Next(seq.content, sp, field) || field.h.cls != kContext || !field.h.constructed || field.h.type > 3 ||
            (!first && field.h.type <= lastTag))
            return HashAlgorithm::none;
        first = false;
        lastTag = field.h.type;
        std::size_t ip = 0;
        if (!Next(field.content, ip, inner) || ip != field.content.size()) return HashAlgorithm::none;
        switch (field.h.type) {
            case 0:
                if (!Is(inner, kUniversal, ASN1::kSequence, true)) return HashAlgorithm::none;
                hash = HashAlgorithmOf(inner.content);
                break;
            case 1: {
                // MaskGenAlgorithm { id-mgf1, HashAlgorithm }
                std::size_t mp = 0;
                TLV oid, h;
                std::vector<std::uint32_t> arcs;
                if (!Is(inner, kUniversal, ASN1::kSequence, true) || !Next(inner.content, mp, oid) || !OID(oid, arcs) ||
                    !SameOID(arcs, kMGF1) || !NextSeq(inner.content, mp, h) || mp != inner.content.size())
                    return HashAlgorithm::none;
                mgfHash = HashAlgorithmOf(h.content);
                break;
            }
            default: {
                // saltLength, trailerField: small non-negative INTEGERs.
                if (!Is(inner, kUniversal, ASN1::kInteger, false) || inner.content.empty() || inner.content.size() > 2 ||
                    (inner.content[0] & 0x80))
                    return HashAlgorithm::none;
                std::uint64_t v = 0;
                // Two bytes at most with the top bit clear, so the value stays within 32767: 01 00
                // reads as 256.
                for (std::uint8_t b : inner.content) v = v << 8 | b;
                if (field.h.type == 2) salt = v;
                else if (v != 1) return HashAlgorithm::none;  // trailerFieldBC is the only one
                break;
            }
        }
    }
    // With SHA-256, the mask hash must be SHA-256 too and the salt 32 bytes. A SHA-256 signature
    // that leaves the salt at its default of 20 is therefore refused.
    if (hash == HashAlgorithm::none || mgfHash != hash || salt != HashAlgs::HashLength(hash)) return HashAlgorithm::none;
    return hash;
}

}  // namespace

// Takes the whole AlgorithmIdentifier and sorts it into PKCS #1, PSS or ECDSA with its hash.
// Whatever is malformed or not listed comes back as a default result, which SignedBy treats as a
// signature that does not verify.
CertSignature SignatureAlgorithmOf(std::span<const std::uint8_t> algorithmIdentifier) {
    using K = CertSignature::Kind;
    std::size_t pos = 0, ap = 0;
    TLV alg, oid;
    std::vector<std::uint32_t> arcs;
    if (!NextSeq(algorithmIdentifier, pos, alg) || pos != algorithmIdentifier.size() || !Next(alg.content, ap, oid) ||
        !OID(oid, arcs))
        return {};
    // Whatever follows the identifier; empty when there are no parameters. PSSParameters expects
    // the complete SEQUENCE here, and the ECDSA branch expects nothing.
    const auto params = alg.content.subspan(ap);
    if (const HashAlgorithm h = SignatureHash(arcs); h != HashAlgorithm::none || SameOID(arcs, kMD5WithRSA))
        return {K::rsaPKCS1, h == HashAlgorithm::none ? HashAlgorithm::md5 : h};
    if (SameOID(arcs, kRSASSAPSS)) {
        const HashAlgorithm h = PSSParameters(params);
        return h == HashAlgorithm::none ? CertSignature{} : CertSignature{K::rsaPSS, h};
    }
    // RFC 5758 §3.2: the ECDSA identifiers carry no parameters at all.
    if (!params.empty()) return {};
    if (SameOID(arcs, kECDSAWithSHA1)) return {K::ecdsa, HashAlgorithm::sha1};
    if (arcs.size() == std::size(kECDSAWithSHA2) + 1 &&
        std::equal(std::begin(kECDSAWithSHA2), std::end(kECDSAWithSHA2), arcs.begin())) {
        switch (arcs.back()) {
            case 1: return {K::ecdsa, HashAlgorithm::sha2_224};
            case 2: return {K::ecdsa, HashAlgorithm::sha2_256};
            case 3: return {K::ecdsa, HashAlgorithm::sha2_384};
            case 4: return {K::ecdsa, HashAlgorithm::sha2_512};
            default: break;
        }
    }
    return {};
}

bool SignedBy(const Certificate& child, const Certificate& issuer) {
    using K = CertSignature::Kind;
    // RFC 5280 §4.1.1.2: both algorithm fields must agree.
    if (!std::equal(child.sigAlg.begin(), child.sigAlg.end(), child.sigAlgTBS.begin(), child.sigAlgTBS.end()))
        return false;
    const CertSignature how = SignatureAlgorithmOf(child.sigAlg);
    // MD5 is refused here for whoever calls, whereas SHA-1 gets through and is left to
    // WeakSignature, which VerifyChain asks before it checks a signature.
    if (how.kind == K::unknown || how.hash == HashAlgorithm::md5) return false;
    TLSSignatures::PublicKey key;
    if (!PublicKeyOf(issuer, key)) return false;
    std::uint8_t digest[HashAlgs::MaxHashLength];
    // The digest is made over the child's signed part with the child's hash, while the key comes
    // from the issuer. Mixing up the two certificates would make valid chains fail.
    const std::size_t n = HashAlgs::HashData(how.hash, child.tbs, digest);
    const std::span<const std::uint8_t> d(digest, n);
    // The issuer's kind of key has to fit the algorithm the child names. Without this test, the
    // RSA check could be run on the empty RSA half of an EC key, or the other way round.
    switch (how.kind) {
        case K::ecdsa:
            return key.kind == TLSSignatures::KeyKind::ec && ECDSA::VerifyDigest(key.ec.curve, key.ec.point, d, child.signature);
        case K::rsaPSS:
            return key.kind == TLSSignatures::KeyKind::rsa && RSAPSS::VerifyDigest(how.hash, d, key.rsa, child.signature);
        case K::rsaPKCS1:
            if (key.kind != TLSSignatures::KeyKind::rsa) return false;
            if (how.hash == HashAlgorithm::sha2_224 || how.hash == HashAlgorithm::sha2_384)
                return CheckOtherDigestInfo(how.hash, d, key.rsa, child.signature);
            return TLSRSA::CheckSignature(how.hash, d, key.rsa, child.signature);
        default: return false;
    }
}

// Counts significant bits: 256 bytes that begin with 0x7F give 255 * 8 + 7 = 2047, one short of
// the minimum. 0 means there is no RSA key, which UsableInChain reads as nothing to object to.
std::size_t ModulusBits(const Certificate& cert) {
    if (!SameOID(cert.keyOID, kRSAEncryption) || cert.modulus.empty()) return 0;
    std::size_t top = 0;
    for (std::uint8_t b = cert.modulus[0]; b != 0; b >>= 1) ++top;
    return (cert.modulus.size() - 1) * 8 + top;
}

bool NameMatches(const Certificate& cert, std::string_view host) {
    if (host.empty()) return false;
    in_addr a{};
    const std::string h(host);
    // A dotted IPv4 address is compared with the iPAddress entries alone and does not fall back to
    // DNS names or the commonName. inet_pton leaves the bytes in network order, as the certificate
    // stores them.
    if (::inet_pton(AF_INET, h.c_str(), &a) == 1) {
        for (const Bytes& ip : cert.ipAddresses)
            if (ip.size() == 4 && std::memcmp(ip.data(), &a, 4) == 0) return true;
        return false;
    }
    const std::string want = Lower(host);
    auto match = [&](std::string_view pattern) {
        const std::string p = Lower(pattern);
        if (p == want) return true;
        // "*.example.org" matches exactly one label in front of example.org;
        // the wildcard needs two labels under it, so "*.org" matches nothing.
        if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
            const std::string base = p.substr(2);
            const std::size_t inner = base.find('.');
            if (inner == std::string::npos || inner == 0 || inner + 1 >= base.size()) return false;
            const std::size_t dot = want.find('.');
            return dot != std::string::npos && dot > 0 && want.substr(dot) == p.substr(1) &&
                   p.find('*', 1) == std::string::npos;
        }
        return false;
    };
    // The commonName counts only when the certificate has no DNS names. If it has some and none
    // fits, the commonName is not tried.
    if (!cert.dnsNames.empty()) {
        for (const std::string& n : cert.dnsNames)
            if (match(n)) return true;
        return false;
    }
    return !cert.commonName.empty() && match(cert.commonName);
}

// ---------------------------------------------------------------- client check

namespace {

// What every certificate of an accepted chain must satisfy.
std::optional<CheckResult> UsableInChain(const Certificate& c) {
    // No value means no objection. VerifyChain asks this for the leaf, for an intermediate before
    // moving on to it, and for the authority that ends the chain.
    if (c.unknownCritical)
        return Fail(kUnsupportedCertificate, "certificate " + Describe(c) + " has a critical extension this client does not know");
    if (const std::size_t bits = ModulusBits(c); bits != 0 && bits < kMinRSABits)
        return Fail(kUnsupportedCertificate, "certificate " + Describe(c) + " has an RSA key of only " +
                                                 std::to_string(bits) + " bits");
    return std::nullopt;
}

// The signature algorithms refused in a chain: collisions can be made for
// both hashes (RFC 6151, SHA-1 shattered), so a signature says nothing,
// whatever key made it.
bool WeakSignature(const Certificate& c) {
    // An algorithm that is not recognised does not count as weak here; it fails afterwards in
    // SignedBy.
    const HashAlgorithm h = SignatureAlgorithmOf(c.sigAlg).hash;
    return h == HashAlgorithm::sha1 || h == HashAlgorithm::md5;
}

std::optional<CheckResult> IdentityFault(const Certificate& leaf, const VerifyOptions& o) {
    // A server name takes precedence, and the address is used when there is no name. With neither,
    // the result is a fault, since a valid chain alone would prove some server's identity but not
    // this one's.
    if (!o.servername.empty()) {
        if (NameMatches(leaf, o.servername)) return std::nullopt;
        return Fail(TLSAlerts::bad_certificate, "server certificate " + Describe(leaf) + " is not for " + o.servername);
    }
    if (o.address != 0) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{};
        // address is used as it is, so it must already be in network byte order; inet_ntop turns
        // it into the dotted text that NameMatches recognises as an address.
        a.s_addr = o.address;
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        if (NameMatches(leaf, text)) return std::nullopt;
        return Fail(TLSAlerts::bad_certificate, "server certificate " + Describe(leaf) + " is not for " + text);
    }
    return Fail(TLSAlerts::bad_certificate, "no server name or address to check the certificate " + Describe(leaf) + " against");
}

}  // namespace

// Decides in stages: parse everything, check that the leaf's key fits the suite, settle what trust
// there is, then accept a pinned leaf or walk from issuer to issuer up to an authority. The first
// fault found is returned with its alert and reason. An accepted result has alert 0 and a reason
// that says on what ground it was accepted.
CheckResult VerifyChain(std::span<const Bytes> chain, const VerifyOptions& options) {
    if (chain.empty()) return Fail(TLSAlerts::bad_certificate, "server sent no certificate");
    if (chain.size() > kMaxChainCerts) return Fail(TLSAlerts::bad_certificate, "server certificate chain too long");
    // Held by pointer, so the certificates stay in place while the vector grows. cur and next in
    // the walk below point straight at them.
    std::vector<std::unique_ptr<Certificate>> certs;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // The whole list is parsed, so one unreadable certificate refuses the chain even if the
        // path to the authority would not have used it.
        certs.push_back(ParseCertificate(chain[i]));
        if (!certs.back())
            return Fail(TLSAlerts::bad_certificate, "certificate " + std::to_string(i + 1) + " of the chain cannot be parsed");
    }
    const Certificate& leaf = *certs[0];
    {
        TLSSignatures::PublicKey key;
        if (!PublicKeyOf(leaf, key))
            return Fail(kUnsupportedCertificate, "server certificate does not hold a usable RSA or EC key");
        // The suite decides the kind of key: RSA suites sign or encrypt with
        // RSA, ECDSA suites sign with EC (RFC 8422 §5.3).
        if (options.keyKind != TLSSignatures::KeyKind::none && key.kind != options.keyKind)
            return Fail(kUnsupportedCertificate, "server certificate holds an " +
                                                     std::string(TLSSignatures::KeyKindName(key.kind)) +
                                                     " key, which does not serve the chosen cipher suite");
    }
    const TrustAnchors* trust = options.trust;
    // This comes after the key checks on purpose: an unauthenticated session still needs a key
    // that works with the suite. The unauthenticated option counts only when no anchors are given;
    // with anchors, the checks below run regardless of it.
    if (trust == nullptr || trust->Empty()) {
        if (options.unauthenticated) return CheckResult{true, 0, "server certificate not checked (unauthenticated session)"};
        return Fail(kUnknownCA, "no trust anchor given: the server cannot be authenticated");
    }
    if (auto f = UsableInChain(leaf)) return *f;
    // RFC 5280 §4.2.1.3 and §4.2.1.12: the key must be meant for this use.
    if (leaf.keyUsage) {
        const std::uint16_t need = options.keyUsageNeeded;
        const bool allowed = need != 0 ? (*leaf.keyUsage & need) == need
                                       : (*leaf.keyUsage & (KeyUsageDigitalSignature | KeyUsageKeyEncipherment)) != 0;
        if (!allowed)
            return Fail(kUnsupportedCertificate, "server certificate " + Describe(leaf) + " does not allow this key use");
    }
    if (leaf.hasExtKeyUsage && !leaf.serverAuth)
        return Fail(kUnsupportedCertificate, "server certificate " + Describe(leaf) + " is not for server authentication");

    const std::int64_t now = Now(options);
    // Both ends are included: a certificate is still good in the very second of notAfter.
    auto inDate = [now](const Certificate& c) { return now >= c.notBefore && now <= c.notAfter; };

    // An authority that cannot be parsed is left out without a message; if none is left, the pin
    // mismatch below is reported.
    std::vector<std::unique_ptr<Certificate>> anchors;
    for (const Bytes& a : trust->authorities)
        if (auto c = ParseCertificate(a)) anchors.push_back(std::move(c));

    // A pin, or an authority that is no CA (which is only a pin of itself),
    // matching the leaf exactly: that certificate is the server's identity.
    bool pinned = std::any_of(trust->pinned.begin(), trust->pinned.end(), [&](const Bytes& p) { return p == leaf.der; });
    for (const auto& a : anchors)
        if (!a->isCA && a->der == leaf.der) pinned = true;
    if (pinned) {
        // The dates count for a pinned certificate too. Its name is not compared with the
        // server's, since the exact bytes have already said which certificate is expected.
        if (!inDate(leaf)) return Fail(kCertificateExpired, "pinned server certificate is outside its validity dates");
        return CheckResult{true, 0, "server certificate matches the pinned certificate"};
    }
    // What is left are authorities that may issue certificates. If the caller gave nothing but
    // pins, the list is empty now, and the failure is a mismatch with the pin instead of an
    // unknown authority.
    std::erase_if(anchors, [](const std::unique_ptr<Certificate>& a) { return !a->isCA; });
    if (anchors.empty())
        return Fail(TLSAlerts::bad_certificate, "server certificate " + Describe(leaf) + " does not match the pinned certificate");

    // Climbs one issuer per round. With a leaf, one intermediate and a trusted root that is not
    // sent, the first round finds no matching anchor and sets next to the intermediate; the second
    // finds that the root signed it, checks the server's name on the leaf and accepts.
    const Certificate* cur = &leaf;
    for (std::size_t depth = 0; depth <= kMaxChainDepth; ++depth) {
        if (!inDate(*cur))
            return Fail(kCertificateExpired, "certificate " + Describe(*cur) + " is outside its validity dates");
        // Remembers whether some certificate carried the issuer's name, so that a failure can tell
        // a signature that does not verify from an authority that is not known.
        bool nameFound = false;
        for (const auto& a : anchors) {
            // Reaching a certificate that is itself an anchor ends the walk before its signature
            // is looked at. A trusted root signed with SHA-1 is therefore accepted when the server
            // sends it along: trust in it does not rest on its own signature.
            if (a->der == cur->der) {
                if (auto f = IdentityFault(leaf, options)) return *f;
                return CheckResult{true, 0, "server certificate is a trusted certificate"};
            }
        }
        if (WeakSignature(*cur))
            return Fail(TLSAlerts::bad_certificate,
                        "certificate " + Describe(*cur) + " is signed with SHA-1 or MD5, which proves nothing");
        // An issuer must be allowed to sign certificates (RFC 5280 §4.2.1.3).
        auto canSign = [](const Certificate& c) { return !c.keyUsage || (*c.keyUsage & KeyUsageKeyCertSign) != 0; };
        for (const auto& a : anchors) {
            // Names are compared as encoded bytes, so the same name in another string type or case
            // does not match.
            if (!std::equal(a->subject.begin(), a->subject.end(), cur->issuer.begin(), cur->issuer.end())) continue;
            nameFound = true;
            // Several authorities can share a subject name, for instance after a change of key, so
            // a failed signature moves on to the next one instead of ending the search.
            if (!canSign(*a) || !SignedBy(*cur, *a)) continue;
            if (auto f = UsableInChain(*a)) return *f;
            // The first authority whose key verifies the signature settles the matter: if it is
            // out of date, the check fails here and later anchors are not tried.
            if (!inDate(*a))
                return Fail(kCertificateExpired, "authority " + Describe(*a) + " is outside its validity dates");
            if (auto f = IdentityFault(leaf, options)) return *f;
            return CheckResult{true, 0, "server certificate chain verified up to " + Describe(*a)};
        }
        const Certificate* next = nullptr;
        // The order in which the server sent its intermediates does not matter, because the search
        // covers everything behind the leaf. cur itself is left out, or a self-issued certificate
        // could be chosen as its own issuer again and again.
        for (std::size_t i = 1; i < certs.size() && next == nullptr; ++i) {
            const Certificate& cand = *certs[i];
            if (&cand == cur || !std::equal(cand.subject.begin(), cand.subject.end(), cur->issuer.begin(), cur->issuer.end()))
                continue;
            nameFound = true;
            // Without the CA test, the holder of an ordinary server certificate could issue
            // certificates for other names.
            if (!cand.isCA || !canSign(cand)) continue;
            if (SignedBy(*cur, cand)) next = &cand;
        }
        if (next == nullptr) {
            if (nameFound)
                return Fail(TLSAlerts::bad_certificate, "signature of certificate " + Describe(*cur) + " does not verify");
            return Fail(kUnknownCA, "no trusted authority issued certificate " + Describe(*cur));
        }
        // next is checked before it becomes cur, while its dates are tested at the top of the next
        // round.
        if (auto f = UsableInChain(*next)) return *f;
        cur = next;
    }
    return Fail(kUnknownCA, "server certificate chain too deep");
}

CheckResult AcceptCertificates(TransLog::LogRef, std::span<const std::uint8_t> body, std::size_t offset,
                               TLSSignatures::PublicKey& key, const VerifyOptions& options) {
    // Emptied at once and filled at the very end, so key holds something only when the
    // certificates have been accepted.
    key.Clear();
    // offset is tested first; otherwise the unsigned subtraction would wrap around and let a short
    // message pass.
    if (offset > body.size() || body.size() - offset < 3)
        return Fail(TLSAlerts::decode_error, "Certificate message too short");
    // certificate_list<0..2^24-1> of ASN.1Cert<1..2^24-1> (RFC 5246 §7.4.2).
    TLSWire::Reader message(body.subspan(offset)), list;
    // The 3-byte list length must account for the rest of the message exactly; a byte too many is
    // a decode error just like one missing.
    if (!message.Prefixed24(list) || !message.Empty()) return Fail(TLSAlerts::decode_error, "Certificate message length mismatch");
    std::vector<Bytes> chain;
    while (!list.Empty()) {
        TLSWire::Reader cert;
        if (!list.Prefixed24(cert)) return Fail(TLSAlerts::decode_error, "Certificate list malformed");
        if (cert.Empty()) return Fail(TLSAlerts::decode_error, "Certificate of length 0 in the list");
        // Checked before the copy is made, so a long list of small entries is not collected first
        // and refused afterwards.
        if (chain.size() >= kMaxChainCerts) return Fail(TLSAlerts::bad_certificate, "server certificate chain too long");
        chain.emplace_back(cert.Rest().begin(), cert.Rest().end());
    }
    if (chain.empty()) return Fail(TLSAlerts::bad_certificate, "server sent an empty certificate list");
    CheckResult r = VerifyChain(chain, options);
    if (!r.ok) return r;
    // Parsed a second time, because VerifyChain keeps its parsed certificates to itself and
    // returns just the verdict.
    auto leaf = ParseCertificate(chain[0]);
    if (!leaf || !PublicKeyOf(*leaf, key))
        return Fail(kUnsupportedCertificate, "server certificate does not hold a usable RSA or EC key");
    return r;
}

bool ReadCertificateFile(const std::string& path, std::vector<Bytes>& out, std::string& error) {
    std::vector<std::uint8_t> data;
    bool notFound = false;
    if (!ReadFile(path, data, error, notFound)) {
        error = "cannot read " + path + ": " + error;
        return false;
    }
    // Entries the caller already had stay in out. The count lets a failure cut off just what this
    // file added, and lets the end of the method tell whether it added anything.
    const std::size_t before = out.size();
    // A leading dash marks PEM text; a DER certificate starts with the SEQUENCE tag 0x30, so the
    // two cannot be confused. Blocks with other labels, such as a key in the same file, are passed
    // over.
    if (!data.empty() && data[0] == '-') {
        for (const PEMBlock& b : SplitPEM(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
            if (b.label != "CERTIFICATE") continue;
            Bytes der = Base64::Decode(b.text);
            if (!ParseCertificate(der)) {
                error = path + ": a certificate cannot be parsed";
                out.resize(before);
                return false;
            }
            out.push_back(std::move(der));
        }
    } else if (ParseCertificate(data)) {
        out.push_back(data);
    }
    if (out.size() == before) {
        error = path + " holds no certificate";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- keys

bool ParseRSAPrivateKeyDER(std::span<const std::uint8_t> der, RSAKeys::RSAKeyType& key, std::string& error) {
    std::vector<BigNum::BN> v;
    std::size_t pos = 0;
    TLV seq;
    // The fields come in the order version, n, e, d, p, q, dp, dq, qinv, so nine numbers are
    // needed before v[0] to v[8] may be used. The test has to stay in front of the product below,
    // which reads v[4] and v[5].
    if (!NextSeq(der, pos, seq) || pos != der.size() || ASN1::GetNumericArray(seq.whole, v) < 9 || v.size() > 10) {
        error = "not an RSA private key";
        return false;
    }
    // Two-prime keys only (version 0); checked so that a damaged file is
    // reported here rather than by a failed handshake.
    BigNum::BN pq = BigNum::Prod(v[4], v[5]);
    // The product ties the primes to the modulus: p = 3 and q = 11 would demand n = 33. An
    // exponent of fewer than two bits is 0 or 1 and is refused, as is a private exponent of 0.
    if (!BigNum::IsZero(v[0]) || BigNum::IsZero(v[1]) || !BigNum::IsOdd(v[1]) || BigNum::Cmp(pq, v[1]) != 0 ||
        BigNum::Nbits(v[2]) < 2 || BigNum::IsZero(v[3])) {
        error = "RSA private key is inconsistent";
        return false;
    }
    // From here on nothing can fail, so a damaged file leaves the key the caller had.
    RSAKeys::DiscardKey(key);
    key.n = std::move(v[1]);
    key.publicExp = std::move(v[2]);
    key.privateExp = std::move(v[3]);
    key.p = std::move(v[4]);
    key.q = std::move(v[5]);
    key.dp = std::move(v[6]);
    key.dq = std::move(v[7]);
    key.qinv = std::move(v[8]);
    return true;
}

bool ParseRSAPrivateKeyPEM(std::string_view text, RSAKeys::RSAKeyType& key, std::string& error) {
    // The first private key block decides the outcome, good or bad. Certificates and other blocks
    // in front of it are skipped, and a key in a form not handled here, such as an encrypted one,
    // is an error instead of being skipped.
    for (const PEMBlock& b : SplitPEM(text)) {
        const bool pkcs1 = b.label == "RSA PRIVATE KEY";
        const bool pkcs8 = b.label == "PRIVATE KEY";
        if (!pkcs1 && !pkcs8) {
            if (b.label.find("PRIVATE KEY") != std::string::npos) {
                error = "unsupported private key form: " + b.label;
                return false;
            }
            continue;
        }
        SecretBytes der;
        {
            // Decode returns ordinary bytes, so the key is moved to self-wiping storage at once
            // and the plain copy is cleared.
            Bytes tmp = Base64::Decode(b.text);
            der.assign(tmp.begin(), tmp.end());
            platform::SecureWipe(std::span<std::uint8_t>(tmp));
        }
        if (pkcs1) return ParseRSAPrivateKeyDER(der, key, error);
        // PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, privateKey OCTET STRING, ... }
        std::size_t pos = 0;
        TLV info, version, alg, priv, oid;
        std::vector<std::uint32_t> arcs;
        if (!NextSeq(der, pos, info)) {
            error = "PKCS #8 structure malformed";
            return false;
        }
        std::size_t ip = 0, ap = 0;
        // Reading stops after the privateKey field, so attributes behind it do not matter. The
        // OCTET STRING holds the same structure as an "RSA PRIVATE KEY" block, which is why both
        // forms end in ParseRSAPrivateKeyDER.
        if (!Next(info.content, ip, version) || !Is(version, kUniversal, ASN1::kInteger, false) ||
            !NextSeq(info.content, ip, alg) || !Next(info.content, ip, priv) ||
            !Is(priv, kUniversal, kOctetString, false) || !Next(alg.content, ap, oid) || !OID(oid, arcs)) {
            error = "PKCS #8 structure malformed";
            return false;
        }
        if (!SameOID(arcs, kRSAEncryption)) {
            error = "PKCS #8 key is not an RSA key";
            return false;
        }
        return ParseRSAPrivateKeyDER(priv.content, key, error);
    }
    error = "no private key found";
    return false;
}

namespace {

// A key file's text handed to parse, the copy wiped after; errors name the file.
template <typename Parse>
bool ParseKeyFile(const std::string& filename, std::string& error, Parse parse) {
    std::vector<std::uint8_t> data;
    bool notFound = false;
    if (!ReadFile(filename, data, error, notFound)) {
        error = "FATAL ERROR: Cannot open " + filename;
        return false;
    }
    // parse gets a view of data, so it must not keep the view: the bytes are wiped as soon as it
    // returns, whether it succeeded or not.
    const bool ok = parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    platform::SecureWipe(std::span<std::uint8_t>(data));
    if (!ok) error = filename + ": " + error;
    return ok;
}

}  // namespace

bool LoadRSAPrivateKey(const std::string& filename, RSAKeys::RSAKeyType& key, std::string& error) {
    // error is shared by reference: the parser writes its reason into it, and ParseKeyFile then
    // puts the file name in front.
    return ParseKeyFile(filename, error, [&](std::string_view text) { return ParseRSAPrivateKeyPEM(text, key, error); });
}

namespace {

// The algorithm OID of a PKCS #8 PrivateKeyInfo; empty when malformed.
std::vector<std::uint32_t> PKCS8Algorithm(std::span<const std::uint8_t> der) {
    std::size_t pos = 0, ip = 0, ap = 0;
    TLV info, version, alg, oid;
    std::vector<std::uint32_t> arcs;
    if (!NextSeq(der, pos, info) || !Next(info.content, ip, version) || !NextSeq(info.content, ip, alg) ||
        !Next(alg.content, ap, oid) || !OID(oid, arcs))
        arcs.clear();
    return arcs;
}

}  // namespace

bool ParsePrivateKeyPEM(std::string_view text, TLSSignatures::PrivateKey& key, std::string& error) {
    // The key is emptied first and kind is set last, so after a failure kind is none and a
    // half-read key is not taken for a usable one.
    RSAKeys::DiscardKey(key.rsa);
    key.ec = ECKeys::PrivateKey{};
    key.kind = TLSSignatures::KeyKind::none;
    for (const PEMBlock& b : SplitPEM(text)) {
        // A file may begin with other blocks, such as EC parameters or certificates; the first
        // label that contains "PRIVATE KEY" decides which parser is used.
        if (b.label.find("PRIVATE KEY") == std::string::npos) continue;
        bool ec = b.label == "EC PRIVATE KEY";
        if (b.label == "PRIVATE KEY") {
            SecretBytes der;
            {
                Bytes tmp = Base64::Decode(b.text);
                der.assign(tmp.begin(), tmp.end());
                platform::SecureWipe(std::span<std::uint8_t>(tmp));
            }
            // A PKCS #8 label does not tell the kind of key, so the structure is opened just far
            // enough to read its algorithm. If it is malformed, alg is empty and the text goes to
            // the RSA parser, which then reports the fault.
            const auto alg = PKCS8Algorithm(der);
            ec = SameOID(alg, kECPublicKey);
            if (!ec && !alg.empty() && !SameOID(alg, kRSAEncryption)) {
                error = "PKCS #8 key is neither an RSA nor an EC key";
                return false;
            }
        }
        if (!ec) {
            // The parser gets the whole text and finds the block again by itself; this works
            // because it also stops at the first private key block.
            if (!ParseRSAPrivateKeyPEM(text, key.rsa, error)) return false;
            key.kind = TLSSignatures::KeyKind::rsa;
            return true;
        }
        if (!ECKeys::ParsePrivateKeyPEM(text, key.ec, error)) {
            key.ec = ECKeys::PrivateKey{};
            return false;
        }
        key.kind = TLSSignatures::KeyKind::ec;
        return true;
    }
    error = "no private key found";
    return false;
}

bool LoadPrivateKey(const std::string& filename, TLSSignatures::PrivateKey& key, std::string& error) {
    return ParseKeyFile(filename, error, [&](std::string_view text) { return ParsePrivateKeyPEM(text, key, error); });
}

// ---------------------------------------------------------------- server store

namespace {

// What tells a file's content apart without reading it: a replaced file has
// another inode, a rewritten one another size or modification time (and
// always another change time, which no one can set back). File times
// advance in coarse steps, so two writes within one step can leave the same
// stamp: a stamp vouches for the content only once the file had been left
// alone for a while when it was taken (settled).
struct FileStamp {
    // These defaults describe no real file, as a size of -1 does not occur. A default stamp equals
    // another default one, but it is not settled, so Unchanged refuses it; the code uses it to
    // mean that the file has to be looked at again.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool settled = false;
    bool Same(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// Longer than the coarsest file-time step of the file systems in use.
constexpr std::time_t kSettleSeconds = 2;

FileStamp StampOf(const struct stat& sb) {
    const std::time_t now = std::time(nullptr);
    // Both times must be more than two seconds old: a file written at second 100 and stamped at
    // 102 is not settled, at 103 it is. A time in the future gives a negative difference and is
    // not settled either.
    const bool settled = now - sb.st_mtim.tv_sec > kSettleSeconds && now - sb.st_ctim.tv_sec > kSettleSeconds;
    return FileStamp{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim, sb.st_ctim, settled};
}

// The file is known to hold what it held when then was taken.
bool Unchanged(const FileStamp& then, const FileStamp& now) { return then.settled && then.Same(now); }

bool StampOfPath(const std::string& path, FileStamp& out) {
    struct stat sb{};
    // stat follows symbolic links, so a link turned to another file shows up as a change. On
    // failure out is not written, and the callers count on keeping their default stamp then.
    if (::stat(path.c_str(), &sb) != 0) return false;
    out = StampOf(sb);
    return true;
}

// A chain file as last read.
struct CachedFile {
    FileStamp stamp;
    Bytes data;
};

// What the server remembers for one profile application. The record is reached through Record and
// is read and changed with the store's lock held.
struct DomainData {
    std::string app;  // profile application: domain name or "$SYS"
    // FALSE asks DomainChain to read the profile again; it goes back to FALSE when a source file
    // turns out to have changed.
    bool chainBuilt = false;
    std::vector<std::string> chain;  // DER file names
    // The files the profile names and their stamps when chain was built: a
    // PEM file that changes is converted again.
    struct Source {
        std::string path;
        FileStamp stamp;
        ChainHash digest{};
    };
    // Kept apart from chain because one PEM source can yield several chain files, and because the
    // converted files do not change when the PEM file does.
    std::vector<Source> sources;
    // The Certificate message last assembled from chain, its hash, and the
    // stamps of the files it was made of: reused while they all still hold.
    Bytes message;
    ChainHash messageHash{};
    // One stamp for each file put into message, in the order of chain; a size different from
    // chain's means that the message is not complete.
    std::vector<FileStamp> messageStamps;
    bool messageValid = false;
    // The public key of the message's first certificate.
    std::shared_ptr<const TLSSignatures::PublicKey> leafKey;
    // Shared with the connections that use it, so replacing the key here does not take it away
    // from a handshake in progress.
    std::shared_ptr<const TLSSignatures::PrivateKey> privkey;
    // The key file and its stamp when privkey was loaded.
    std::string keyPath;
    FileStamp keyStamp;
};

struct Store {
    // Guards the whole store. The helpers in the unnamed namespaces do not lock it themselves; the
    // public functions take it before they call them. It is recursive, so a thread that already
    // holds it may enter again.
    std::recursive_mutex ListLock;
    // Held by pointer, so a reference returned by Record stays good when another domain is added
    // and the vector grows.
    std::vector<std::unique_ptr<DomainData>> cache;
    // Chain files by path, shared by the domains that name the same file.
    std::map<std::string, CachedFile> files;
    bool single = false;
    std::string ININame;
};

Store& St() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // other globals are set up.
    static Store s;
    return s;
}

std::string ProfileDir() {
    const std::string& n = St().ININame;
    const std::size_t slash = n.rfind('/');
    return slash == std::string::npos ? std::string() : n.substr(0, slash);
}

// Profile names are relative to the profile's directory.
std::string ProfilePath(const std::string& name) {
    if (name.empty() || name[0] == '/') return platform::ResolvePath(name);
    return platform::ResolvePath(platform::JoinPath(ProfileDir(), name));
}

std::string AppName(const Domains::Domain& D) {
    // With a single certificate, the domains share the "$SYS" application and so one record; a
    // domain without a name falls back to it as well.
    if (St().single) return "$SYS";
    std::string n = Domains::NameOfDomain(D);
    return n.empty() ? std::string("$SYS") : n;
}

// Finds the record for the domain or adds an empty one, so it does not fail; what is missing in
// the profile shows up later, when the chain or key is read. The caller must hold the lock for as
// long as it uses the reference.
DomainData& Record(const Domains::Domain& D) {
    Store& s = St();
    const std::string app = AppName(D);
    for (auto& r : s.cache)
        if (r->app == app) return *r;
    auto r = std::make_unique<DomainData>();
    r->app = app;
    s.cache.push_back(std::move(r));
    return *s.cache.back();
}

void Log(TransLog::LogRef id, std::string_view text) { TransLog::LogTransaction(id, text); }

ChainHash Digest(std::span<const std::uint8_t> data) {
    ChainHash h{};
    HashAlgs::HashData(HashAlgs::HashAlgorithm::sha2_256, data, h);
    return h;
}

void CreateCertificateList(DomainData& d, TransLog::LogRef ID) {
    Store& s = St();
    // Both lists are rebuilt from nothing. If the profile cannot be opened they stay empty, and an
    // old chain is not kept in use.
    d.chain.clear();
    d.sources.clear();
    Profile::Handle h = Profile::OpenINIFile(s.ININame);
    if (!Profile::INIValid(h)) {
        Log(ID, "cannot open the profile " + s.ININame + " for the certificate chain");
        return;
    }
    Profile::StringList list = Profile::GetStringList(h, d.app, "CertChain");
    std::vector<std::string> names;
    // An empty string marks the end of the list. The names are copied out first, so the profile is
    // closed again before the certificate files are read and converted.
    for (std::string n = Profile::NextString(list); !n.empty(); n = Profile::NextString(list)) names.push_back(n);
    Profile::CloseStringList(list);
    Profile::CloseINIFile(h);
    for (const std::string& n : names) {
        const std::string path = ProfilePath(n);
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat sb{};
        std::vector<std::uint8_t> data;
        std::string error;
        if (!fd.Valid() || ::fstat(fd.Get(), &sb) != 0 || !platform::ReadAll(fd.Get(), data, error, kMaxFile) ||
            data.empty()) {
            // An unreadable file is still recorded, with a stamp that cannot pass as unchanged.
            // DomainChain then rebuilds the list on each call until the file is there.
            d.sources.push_back({path, FileStamp{}, {}});
            Log(ID, "cannot open certificate file " + path);
            continue;
        }
        // The stamp comes from the descriptor that was read, and the digest lets DomainChain
        // recognise unchanged content while the stamp is still too fresh to rely on.
        d.sources.push_back({path, StampOf(sb), Digest(data)});
        // A PEM file is split into DER files, and their names go into the chain; a DER file goes
        // in under its own name.
        if (data[0] == '-')
            ProcessPEMFile(path, d.chain, ID);
        else
            d.chain.push_back(path);
    }
}

}  // namespace

void SetINIname(std::string_view name) {
    {
        Store& s = St();
        // The lock is released at the end of this block, before the session cache is told, so the
        // two modules' locks are not held one inside the other.
        std::lock_guard lk(s.ListLock);
        s.ININame = std::string(name);
    }
    TLSsessID::SetINIname(name);
}

void SetSingleCertificateMode() {
    Store& s = St();
    std::lock_guard lk(s.ListLock);
    s.single = true;
}

bool SingleCertificateMode() {
    Store& s = St();
    std::lock_guard lk(s.ListLock);
    return s.single;
}

void ResetStore() {
    Store& s = St();
    std::lock_guard lk(s.ListLock);
    // Records and file contents are dropped, while the profile name stays set. Keys already handed
    // out live on through their shared pointers.
    s.cache.clear();
    s.files.clear();
    s.single = false;
}

bool ProcessPEMFile(const std::string& filename, std::vector<std::string>& list, TransLog::LogRef logID) {
    std::vector<std::uint8_t> data;
    std::string error;
    bool notFound = false;
    if (!ReadFile(filename, data, error, notFound)) {
        Log(logID, "cannot open certificate file " + filename);
        return false;
    }
    // The base name loses the extension of the last path component only.
    const std::size_t slash = filename.rfind('/');
    const std::size_t dot = filename.rfind('.');
    const std::string base =
        (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? filename.substr(0, dot) : filename;
    // Counts the usable certificates, so a faulty block takes no number. From "site.pem" with two
    // good certificates come "site.001.bin" and "site.002.bin", and list gets them in the order of
    // the file, which becomes the order of the chain.
    unsigned counter = 1;
    for (const PEMBlock& b : SplitPEM(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
        // Only certificates go into a chain: a key block in the same file
        // must never be written out or sent.
        if (b.label != "CERTIFICATE") continue;
        Bytes der = Base64::Decode(b.text);
        if (der.empty() || der.size() > kMaxCertificate) {
            Log(logID, "faulty certificate block in " + filename);
            continue;
        }
        char sub[16];
        std::snprintf(sub, sizeof sub, ".%03u", counter++);
        const std::string bin = base + sub + ".bin";
        const std::string bak = base + sub + ".BAK";
        std::string err;
        // One earlier generation is kept: the old backup is removed first, because the rename
        // refuses to replace a file. If the rename fails, the block is skipped and the existing
        // file is left as it is.
        if (::access(bin.c_str(), F_OK) == 0) {
            ::unlink(bak.c_str());
            if (!platform::MoveNoReplace(bin, bak, &err)) {
                Log(logID, "cannot rename " + bin + " to " + bak + ": " + err);
                continue;
            }
        }
        platform::AtomicWriteOptions o;
        // The target has just been moved out of the way, so a file that turns up there in the
        // meantime is an error and is not overwritten.
        o.createNew = true;
        o.mode = 0644;
        if (!platform::WriteFileAtomic(bin, der, o, err)) {
            Log(logID, "cannot write " + bin + ": " + err);
            continue;
        }
        // Added only after the write succeeded, so list names no file that could not be written.
        list.push_back(bin);
    }
    return true;
}

namespace {

// A chain file's bytes, read again only when its stamp has changed; the
// stamp is taken from the descriptor that was read, so the bytes and the
// stamp always belong together.
const CachedFile* ChainFile(const std::string& path, TransLog::LogRef ID) {
    Store& s = St();
    FileStamp now;
    // When the path cannot be examined, this falls through to the read below, which then fails and
    // logs the reason for the domain at hand.
    if (StampOfPath(path, now)) {
        const auto it = s.files.find(path);
        if (it != s.files.end() && Unchanged(it->second.stamp, now)) return &it->second;
    }
    // The old entry goes first, so a failed read does not leave stale bytes in the cache.
    s.files.erase(path);
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    CachedFile f;
    struct stat sb{};
    std::string error;
    if (!fd.Valid() || ::fstat(fd.Get(), &sb) != 0 || !platform::ReadAll(fd.Get(), f.data, error, kMaxFile) ||
        f.data.empty() || f.data.size() > kMaxCertificate) {
        Log(ID, "cannot read certificate file " + path);
        return nullptr;
    }
    f.stamp = StampOf(sb);
    // The pointer leads into a std::map, whose entries do not move when others are added. It holds
    // until this path is read again or the store is reset, so the caller has to use it while it
    // holds the lock.
    return &s.files.insert_or_assign(path, std::move(f)).first->second;
}

// The domain's Certificate message, assembled again only when a file of
// its chain has changed since the last time.
bool DomainChain(DomainData& d, TransLog::LogRef ID) {
    // First stage: find out whether the files named in the profile still hold what the chain was
    // built from. A settled stamp that matches costs a single stat and no read.
    for (auto& source : d.sources) {
        FileStamp now;
        if (StampOfPath(source.path, now) && Unchanged(source.stamp, now)) continue;
        // A file written a moment ago is compared by content, so that it is
        // converted again only when it really changed.
        std::vector<std::uint8_t> data;
        std::string error;
        bool notFound = false;
        // A differing stamp is enough to convert again. If the stamp is equal but was taken too
        // soon after a write, the content decides through its digest. For a file that was missing
        // and still is, both stamps are defaults and equal, but the read fails and the list is
        // rebuilt.
        if (!source.stamp.Same(now) || !ReadFile(source.path, data, error, notFound) || Digest(data) != source.digest) {
            d.chainBuilt = false;
            break;
        }
        // The content is the same, so the newer stamp is adopted. Once it is settled, later calls
        // no longer need to read the file.
        source.stamp = now;
    }
    if (!d.chainBuilt) {
        CreateCertificateList(d, ID);
        d.chainBuilt = true;
    }
    // Second stage: the message can be reused only while the chain files themselves are unchanged
    // too, since a DER file can be replaced without any change to the profile.
    if (d.messageValid && d.messageStamps.size() == d.chain.size()) {
        bool same = true;
        for (std::size_t i = 0; i < d.chain.size() && same; ++i) {
            FileStamp now;
            same = StampOfPath(d.chain[i], now) && Unchanged(d.messageStamps[i], now);
        }
        if (same) return true;
    }
    d.messageValid = false;
    d.messageStamps.clear();
    d.leafKey.reset();
    // Seven bytes come before the first certificate: 0 to 3, the place of the handshake header,
    // stay zero here, and 4 to 6 receive the length of the list once it is known.
    d.message.assign(7, 0);
    std::size_t count = 0;
    bool complete = true;
    for (const std::string& f : d.chain) {
        const CachedFile* file = ChainFile(f, ID);
        if (file == nullptr) {
            complete = false;
            continue;
        }
        const std::size_t at = d.message.size();
        // An entry is a 3-byte length followed by the DER bytes. A single file of 1000 bytes gives
        // a message of 7 + 3 + 1000 = 1010 bytes and a list length of 1003.
        d.message.resize(at + 3 + file->data.size());
        TLSBase::Put3Bytes(d.message.data() + at, static_cast<std::uint32_t>(file->data.size()));
        std::copy(file->data.begin(), file->data.end(), d.message.begin() + static_cast<std::ptrdiff_t>(at + 3));
        d.messageStamps.push_back(file->stamp);
        if (count == 0) {
            // The leaf's key is kept so that GetPrivateKey can tell whether a private key belongs
            // to this chain. If no key can be read from the certificate, leafKey stays null and
            // that comparison is left out.
            auto key = std::make_shared<TLSSignatures::PublicKey>();
            auto leaf = ParseCertificate(file->data);
            if (leaf && PublicKeyOf(*leaf, *key)) d.leafKey = std::move(key);
            else Log(ID, "the certificate in " + f + " holds no RSA or EC key this server can use");
        }
        ++count;
    }
    TLSBase::Put3Bytes(d.message.data() + 4, static_cast<std::uint32_t>(d.message.size() - 7));
    // Taken after the list length is in place and with the first four bytes still zero, so the
    // hash identifies this buffer as it is handed out.
    HashAlgs::HashData(HashAlgs::HashAlgorithm::sha2_256, d.message, d.messageHash);
    // A chain with a file missing is assembled afresh each time, so that
    // the file is seen as soon as it is back (and its absence logged).
    d.messageValid = complete;
    return count != 0;
}

}  // namespace

bool AssembleCertificateChain(const Domains::Domain& D, Bytes& message, ChainHash& hash, TransLog::LogRef ID) {
    Store& s = St();
    std::lock_guard lk(s.ListLock);
    DomainData& d = Record(D);
    const bool ok = DomainChain(d, ID);
    // message and hash are copied out under the lock, so a rebuild by another thread cannot change
    // what the caller holds, and the two belong to the same state of the chain.
    message = d.message;
    hash = d.messageHash;
    return ok;
}

bool AssembleCertificateChain(const Domains::Domain& D, Bytes& message, TransLog::LogRef ID) {
    ChainHash unused{};
    return AssembleCertificateChain(D, message, unused, ID);
}

// Refreshes the chain first, then returns the cached key if its file is unchanged and it still
// fits the leaf, and otherwise loads it from the file the profile names. A null pointer means no
// usable key, with the reason in the log.
std::shared_ptr<const TLSSignatures::PrivateKey> GetPrivateKey(const Domains::Domain& D, TransLog::LogRef ID) {
    Store& s = St();
    std::lock_guard lk(s.ListLock);
    DomainData& d = Record(D);
    // The key must belong to the certificate the client receives: a
    // signature it cannot check, or a pre-master secret encrypted to another
    // key, would only fail later and less clearly.
    DomainChain(d, ID);
    const auto leafKey = d.leafKey;
    // A key replaced on disk (with its certificate) is loaded again.
    if (d.privkey) {
        // The key file can be unchanged while the certificate was replaced, hence the second test:
        // a key that no longer fits the new leaf is dropped and the profile is asked again, as it
        // may name another file by now.
        FileStamp now;
        if (StampOfPath(d.keyPath, now) && Unchanged(d.keyStamp, now) &&
            (!leafKey || TLSSignatures::Matches(*d.privkey, *leafKey)))
            return d.privkey;
        d.privkey.reset();
    }
    std::string name;
    {
        Profile::Handle h = Profile::OpenINIFile(s.ININame);
        if (Profile::INIValid(h)) Profile::INIGetString(h, d.app, "PrivateKey", name);
        Profile::CloseINIFile(h);
    }
    if (name.empty()) {
        Log(ID, "no PrivateKey entry for " + d.app + " in " + s.ININame);
        return nullptr;
    }
    auto key = std::make_shared<TLSSignatures::PrivateKey>();
    std::string error;
    const std::string path = ProfilePath(name);
    // Stamped before the read and again after it. Only when both agree did the file hold still in
    // between, and only then may the stamp vouch for the key that was loaded.
    FileStamp before;
    const bool stamped = StampOfPath(path, before);
    if (!LoadPrivateKey(path, *key, error)) {
        Log(ID, error);
        return nullptr;
    }
    // Nothing is stored on a mismatch, so the next call tries again and finds the files once both
    // have been replaced.
    if (leafKey && !TLSSignatures::Matches(*key, *leafKey)) {
        Log(ID, "the " + std::string(TLSSignatures::KeyKindName(key->kind)) + " private key in " + path +
                    " does not belong to the " + std::string(TLSSignatures::KeyKindName(leafKey->kind)) +
                    " key of the certificate " + (d.chain.empty() ? std::string() : d.chain.front()));
        return nullptr;
    }
    d.privkey = key;
    d.keyPath = path;
    // A file that changed while it was read is read again next time (as is
    // one whose stamp is not settled yet).
    FileStamp after;
    // With the default stamp, the key is used now but loaded again on the next call, because
    // Unchanged demands a settled stamp.
    d.keyStamp = stamped && StampOfPath(path, after) && after.Same(before) ? before : FileStamp{};
    return d.privkey;
}

bool GetPublicKey(TransLog::LogRef logID, const Domains::Domain& D, RSAKeys::RSAKeyType& key) {
    std::string first;
    {
        Store& s = St();
        std::lock_guard lk(s.ListLock);
        DomainData& d = Record(D);
        // An existing chain list is taken as it is, without the check for changed sources that
        // DomainChain makes.
        if (!d.chainBuilt) {
            CreateCertificateList(d, logID);
            d.chainBuilt = true;
        }
        if (d.chain.empty()) return false;
        first = d.chain.front();
    }
    std::vector<std::uint8_t> data;
    std::string error;
    bool notFound = false;
    if (!ReadFile(first, data, error, notFound)) return false;
    if (data.size() > 8192) data.resize(8192);
    auto c = ParseCertificate(data);
    return c && PublicKeyOf(*c, key);
}

}  // namespace TLSCertificates
