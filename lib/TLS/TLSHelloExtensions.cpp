// Each reader takes its extension's data strictly: a length that disagrees
// with the data, bytes left over, an empty list where the RFC asks for at
// least one entry all end the handshake with the alert returned (0 when the
// data is sound), the reason in why.
#include "TLSHelloExtensions.h"

#include <algorithm>
#include <vector>

#include "TLS13Client.h"
#include "TLSAlerts.h"
#include "TLSClientHandshake.h"
#include "TLSServerHandshake.h"

namespace TLSHandshake::detail {

namespace {

using TLSECgroups::ECgroup;

// ---------------------------------------------------------------- server_name (RFC 6066 §3)

bool OfferServerName(const ClientState& st) { return !st.servername.empty() && st.servername.size() <= 255; }

// Nested fields are closed from the inside out, and each Close reports whether its content fits
// the 2-byte length. For an 11-byte name the name length is 11, the list length 14 (type, length,
// name) and the extension data 16 bytes.
bool WriteServerName(const ClientState& st, TLSWire::Writer& w) {
    const std::size_t list = w.Open(2);
    w.U8(0);  // host_name
    const std::size_t name = w.Open(2);
    w.Put(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(st.servername.data()),
                                        st.servername.size()));
    return w.Close(name) && w.Close(list);
}

// A non-empty list of (type, name), at most one host_name; the host name
// chooses the domain.
std::uint8_t ReadServerName(ServerState& st, TLSWire::Reader d, std::string& why) {
    // The list must fill the extension exactly and hold at least one entry. The entries are then
    // read one by one, so a fault in a later entry still ends the handshake after an earlier one
    // has set st.
    TLSWire::Reader list;
    if (!d.Prefixed16(list) || !d.Empty() || list.Empty()) {
        why = "Client hello failure: malformed server_name";
        return TLSAlerts::decode_error;
    }
    // Counts host_name entries alone; entries of other types may repeat.
    bool haveHostName = false;
    while (!list.Empty()) {
        std::uint8_t type = 0;
        TLSWire::Reader nameField;
        // The name field is taken before the type is looked at, so skipping an unknown type leaves
        // the reader at the start of the next entry.
        if (!list.U8(type) || !list.Prefixed16(nameField)) {
            why = "Client hello failure: malformed server_name";
            return TLSAlerts::decode_error;
        }
        // RFC 6066 §3: other name types may be defined later; they are skipped.
        if (type != 0) continue;
        if (haveHostName) {
            why = "Client hello failure: server_name holds two host names";
            return TLSAlerts::decode_error;
        }
        // Set before the name is judged: an empty or overlong host name also uses up the one
        // place, and a second host_name after it is refused.
        haveHostName = true;
        const auto name = nameField.Rest();
        if (name.empty()) {
            // An empty name selects no domain. BlankDomainLegal decides whether the handshake may
            // go on like that or ends with decode_error.
            st.domain = nullptr;
            if (!BlankDomainLegal()) {
                Log(st, "Error: empty server_name");
                why = "Client hello failure: malformed server_name";
                return TLSAlerts::decode_error;
            }
            // Goes on with the list instead of returning, so that the remaining entries are still
            // checked for form and for a second host name.
            continue;
        }
        // A host name is text: NUL or a control byte in it is no name at all
        // (and must never reach a log or a domain look-up).
        if (std::any_of(name.begin(), name.end(), [](std::uint8_t c) { return c < 0x20 || c == 0x7F; })) {
            why = "Client hello failure: server_name holds a control character";
            return TLSAlerts::decode_error;
        }
        // A name over 255 bytes is passed over without an alert: servername and domain keep the
        // values they had before this entry.
        if (name.size() > 255) continue;
        // Control bytes have already been refused, so what fails here is a space or a byte of 0x80
        // and above. Such a name is no error; it is treated as unknown.
        const bool printable = std::all_of(name.begin(), name.end(), [](std::uint8_t c) { return c > 0x20 && c < 0x7F; });
        // An unprintable name is stored as the empty string, which keeps raw peer bytes out of
        // servername.
        st.servername = printable ? std::string(name.begin(), name.end()) : std::string();
        // A null domain does not end the handshake here; it makes AnswerServerName withhold the
        // acknowledgement.
        st.domain = printable ? Domains::NameToDomain(st.servername) : nullptr;
    }
    return 0;
}

// The acknowledgement of a name the server knows; never on resumption
// (RFC 6066 §3).
bool AnswerServerName(const ServerState& st) { return !st.resumed && st.domain; }

// The acknowledgement carries no data, so its presence is the whole message and nothing is stored
// in the client's state.
std::uint8_t ReadServerNameAnswer(ClientState&, TLSWire::Reader d, std::string& why) {
    if (!d.Empty()) {
        why = "server_name acknowledgement is not empty";
        return TLSAlerts::decode_error;
    }
    return 0;
}

// ---------------------------------------------------------------- supported_groups (RFC 8422 §5.1.1, RFC 7919)

bool WriteGroups(const ClientState&, TLSWire::Writer& w) {
    // Four groups of 2 bytes give a list length of 8 and 10 bytes of extension data. The order
    // states this client's preference, x25519 first.
    const std::size_t list = w.Open(2);
    for (ECgroup g : {ECgroup::x25519, ECgroup::secp256r1, ECgroup::secp384r1, ECgroup::secp521r1})
        w.U16(static_cast<std::uint16_t>(TLSECgroups::GroupCode(g)));
    return w.Close(list);
}

// A list of 2-byte codes that must fill the extension: non-empty, even.
bool CodeList(TLSWire::Reader d, std::vector<std::uint16_t>& codes) {
    // For the bytes 00 04 00 1D 00 17 the list holds 4 bytes and codes receives 29 and 23. A
    // declared length of 3 fails as odd, and 00 00 fails as empty. The codes are appended, so
    // callers pass an empty vector.
    TLSWire::Reader list;
    if (!d.Prefixed16(list) || !d.Empty() || list.Empty() || list.Left() % 2 != 0) return false;
    // The even length checked above means the loop stops exactly at the end of the list, with no
    // single byte left unread.
    std::uint16_t c = 0;
    while (list.U16(c)) codes.push_back(c);
    return true;
}

// Records the client's list and settles the curve for an elliptic key exchange in two steps: the
// loop finds the first supported group in the client's order, then x25519 replaces it if it was
// offered at all. An offer of secp256r1 followed by x25519 therefore ends with x25519.
std::uint8_t ReadGroups(ServerState& st, TLSWire::Reader d, std::string& why) {
    std::vector<std::uint16_t> codes;
    if (!CodeList(d, codes)) {
        why = "Client hello failure: malformed supported_groups";
        return TLSAlerts::decode_error;
    }
    // Tells a client that sent a list without a common group from one that sent no list;
    // curvegroup alone cannot show the difference.
    st.clientGroupsSent = true;
    st.clientGroups = codes;
    std::string m = "proposed EC groups";
    ECgroup chosen = ECgroup::nogroup;
    for (const std::uint16_t code : codes) {
        // RFC 7919 sets aside the codes 256 to 511 for finite-field groups. One code in that range
        // is enough to set the flag, whether or not this server knows the group, and it has no
        // part in the choice of curve.
        if (code >= 256 && code <= 511) st.clientFFDHE = true;
        const ECgroup g = TLSECgroups::CodeToGroup(code);
        m += ' ';
        // A code that maps to no known group is logged as its number, so the log still shows the
        // complete offer.
        if (g == ECgroup::nogroup) m += std::to_string(code);
        else TLSECgroups::AppendGroupName(g, m);
        // Once a group is chosen, later ones no longer replace it, which keeps the client's order
        // of preference.
        if (chosen == ECgroup::nogroup && TLSECgroups::SupportedGroup(g)) chosen = g;
    }
    Log(st, m);
    // X25519 whenever offered (faster, and no point to validate), else the client's first choice.
    if (std::find(codes.begin(), codes.end(), TLSECgroups::GroupCode(ECgroup::x25519)) != codes.end())
        chosen = ECgroup::x25519;
    // May be nogroup. That is no error at this point, and the function still returns 0: a suite
    // without elliptic curves can do without a group.
    st.curvegroup = chosen;
    if (chosen == ECgroup::nogroup) {
        Log(st, "no EC group agreed");
    } else {
        std::string a = "EC group ";
        TLSECgroups::AppendGroupName(chosen, a);
        Log(st, a + " accepted");
    }
    return 0;
}

// ---------------------------------------------------------------- ec_point_formats (RFC 8422 §5.1.2)

// Uncompressed points only.
bool WritePointFormats(const ClientState&, TLSWire::Writer& w) {
    // The data is two bytes: a list length of 1 and the format 0, uncompressed.
    const std::size_t list = w.Open(1);
    w.U8(0);
    return w.Close(list);
}

// A non-empty list that must hold the uncompressed form, in either hello.
std::uint8_t PointFormats(TLSWire::Reader d, std::string_view malformed, std::string_view noUncompressed,
                          std::string& why) {
    // Keeps two failures apart: a list that is cut short, empty or followed by more bytes is a
    // decode_error, while a well-formed list without format 0 is an illegal_parameter. Other
    // formats beside 0 are accepted, so 02 01 00 passes and 01 01 does not.
    TLSWire::Reader list;
    if (!d.Prefixed8(list) || !d.Empty() || list.Empty()) {
        why = malformed;
        return TLSAlerts::decode_error;
    }
    const auto formats = list.Rest();
    if (std::find(formats.begin(), formats.end(), 0) == formats.end()) {
        why = noUncompressed;
        return TLSAlerts::illegal_parameter;
    }
    return 0;
}

std::uint8_t ReadPointFormats(ServerState& st, TLSWire::Reader d, std::string& why) {
    const std::uint8_t alert = PointFormats(d, "Client hello failure: malformed ec_point_formats",
                                            "Client hello failure: ec_point_formats without the uncompressed form", why);
    // The flag is raised for a sound list alone, since AnswerPointFormats relies on it to decide
    // whether the ServerHello carries this extension.
    if (alert == 0) st.clientPointFormats = true;
    return alert;
}

// RFC 8422 §5.2: an elliptic suite answers the client's point formats.
bool AnswerPointFormats(const ServerState& st) {
    // ChosenKX depends on the suite, so the suite must be settled before the ServerHello
    // extensions are written. With DHE_RSA the answer is left out even though the client sent its
    // formats.
    return st.clientPointFormats && TLSKeyExchange::IsEllipticKX(ChosenKX(st));
}

std::uint8_t ReadPointFormatsAnswer(ClientState&, TLSWire::Reader d, std::string& why) {
    // The answer is checked and nothing is kept from it: this client sends uncompressed points in
    // any case, so it needs to know just that the server takes them.
    return PointFormats(d, "ec_point_formats malformed", "server does not take uncompressed points", why);
}

// ---------------------------------------------------------------- signature_algorithms (RFC 5246 §7.4.1.4.1)

bool WriteSignatures(const ClientState&, TLSWire::Writer& w) {
    // Each scheme takes two bytes, hash first and signature second. The order on the wire is the
    // ECDSA schemes, then PSS, then whatever FindFirstSig and FindNextSig step through.
    const std::size_t list = w.Open(2);
    for (const TLSSignatures::SigType& ecdsa : TLSSignatures::ECDSASchemes) {
        w.U8(static_cast<std::uint8_t>(ecdsa.hash));
        w.U8(static_cast<std::uint8_t>(ecdsa.sigalg));
    }
    for (const TLSSignatures::SigType& pss : TLSSignatures::PSSSchemes) {
        w.U8(static_cast<std::uint8_t>(pss.hash));
        w.U8(static_cast<std::uint8_t>(pss.sigalg));
    }
    // p is both the cursor of the walk and the pair to write: each call to FindNextSig moves it on
    // from its present value, so the loop body must leave it unchanged.
    TLSSignatures::SigType p;
    for (bool more = TLSSignatures::FindFirstSig(p); more; more = TLSSignatures::FindNextSig(p)) {
        w.U8(static_cast<std::uint8_t>(p.hash));
        w.U8(static_cast<std::uint8_t>(p.sigalg));
    }
    return w.Close(list);
}

std::uint8_t ReadSignatures(ServerState& st, TLSWire::Reader d, std::string& why) {
    // CodeList reads each pair as one big-endian number, with the hash in the high byte and the
    // signature in the low byte: hash 4 with signature 3 becomes 0x0403.
    std::vector<std::uint16_t> pairs;
    if (!CodeList(d, pairs)) {
        why = "Client hello failure: malformed signature_algorithms";
        return TLSAlerts::decode_error;
    }
    // Lets later code tell a client that named its algorithms from one that left the extension
    // out.
    st.clientSigAlgsSent = true;
    // The choice waits for the suite: the certificate's key decides which
    // of these can be made.
    st.clientSigAlgs = std::move(pairs);
    return 0;
}

// ---------------------------------------------------------------- extended_master_secret (RFC 7627 §5.1)

bool WriteNothing(const ClientState&, TLSWire::Writer&) { return true; }

std::uint8_t ReadExtendedMaster(ServerState& st, TLSWire::Reader d, std::string& why) {
    if (!d.Empty()) {
        why = "Client hello failure: extended_master_secret is not empty";
        return TLSAlerts::decode_error;
    }
    // Notes the offer and nothing more. Whether the extended master secret is in force is held
    // separately in extendedMaster, which AnswerExtendedMaster reads.
    st.peerExtendedMaster = true;
    return 0;
}

// Looks at the decision, not at the offer, so extendedMaster must have its final value before the
// ServerHello is written; otherwise the two sides could derive different master secrets.
bool AnswerExtendedMaster(const ServerState& st) { return st.extendedMaster; }

std::uint8_t ReadExtendedMasterAnswer(ClientState& st, TLSWire::Reader d, std::string& why) {
    if (!d.Empty()) {
        why = "extended_master_secret is not empty";
        return TLSAlerts::decode_error;
    }
    // Reached just when this client offered the extension, because ReadServerHelloExtensions
    // refuses types that were not offered before it calls a reader.
    st.peerExtendedMaster = true;
    return 0;
}

// ---------------------------------------------------------------- renegotiation_info (RFC 5746 §3.4, §3.6)

// An initial handshake carries an empty renegotiated_connection, in both hellos.
bool WriteEmptyRenegotiation(TLSWire::Writer& w) {
    // Opening and closing the field with nothing between them writes a single zero length byte, so
    // the extension data is 00 and not empty.
    const std::size_t field = w.Open(1);
    return w.Close(field);
}
bool WriteRenegotiationOffer(const ClientState&, TLSWire::Writer& w) { return WriteEmptyRenegotiation(w); }

// The data 00 passes. No data at all, or bytes after the field, is a decode_error. A well-formed
// field with content, such as 01 AA, is a handshake_failure, because it refers to an earlier
// handshake that an initial one does not have.
std::uint8_t EmptyRenegotiation(TLSWire::Reader d, std::string_view malformed, std::string_view notEmpty,
                                std::string& why) {
    TLSWire::Reader field;
    if (!d.Prefixed8(field) || !d.Empty()) {
        why = malformed;
        return TLSAlerts::decode_error;
    }
    if (!field.Empty()) {
        why = notEmpty;
        return TLSAlerts::handshake_failure;
    }
    return 0;
}

std::uint8_t ReadRenegotiation(ServerState& st, TLSWire::Reader d, std::string& why) {
    const std::uint8_t alert = EmptyRenegotiation(d, "Client hello failure: malformed renegotiation_info",
                                                  "Client hello failure: renegotiation_info is not empty", why);
    // Also decides the answer: AnswerRenegotiation returns this flag.
    if (alert == 0) st.secureRenegotiation = true;
    return alert;
}

bool AnswerRenegotiation(const ServerState& st) { return st.secureRenegotiation; }
bool WriteRenegotiationAnswer(const ServerState&, TLSWire::Writer& w) { return WriteEmptyRenegotiation(w); }

std::uint8_t ReadRenegotiationAnswer(ClientState&, TLSWire::Reader d, std::string& why) {
    return EmptyRenegotiation(d, "renegotiation_info of the server malformed",
                              "renegotiation_info of the server is not empty", why);
}

// Writes no data, yet the extension still appears: PutExtension puts the type and a zero length
// around it, 4 bytes in all.
bool WriteEmptyAnswer(const ServerState&, TLSWire::Writer&) { return true; }
bool WritePointFormatsAnswer(const ServerState&, TLSWire::Writer& w) {
    const std::size_t list = w.Open(1);
    w.U8(0);
    return w.Close(list);
}

// ---------------------------------------------------------------- the table

struct HelloExtension {
    // The key for Find, which returns the first match, so each type may stand in the table once.
    std::uint16_t type;
    // Client: whether this hello offers it (null: always) and its data.
    bool (*offers)(const ClientState&);
    // Called without a null check, so every entry needs one. FALSE means that a field did not fit
    // its length.
    bool (*writeOffer)(const ClientState&, TLSWire::Writer&);
    // Server: reads the offer.
    std::uint8_t (*readOffer)(ServerState&, TLSWire::Reader, std::string&);
    // Server: whether the ServerHello answers it (null: never) and the data.
    bool (*answers)(const ServerState&);
    // Called without a null check whenever answers returns true, so an entry with answers must
    // have this one too.
    bool (*writeAnswer)(const ServerState&, TLSWire::Writer&);
    // Client: reads the answer (null: no ServerHello may carry it, RFC 8422
    // §5.1.1 and RFC 5246 §7.4.1.4.1).
    std::uint8_t (*readAnswer)(ClientState&, TLSWire::Reader, std::string&);
};

// In the order of the hellos on the wire.
constexpr HelloExtension kExtensions[] = {
    {kExtServerName, OfferServerName, WriteServerName, ReadServerName, AnswerServerName, WriteEmptyAnswer,
     ReadServerNameAnswer},
    {kExtGroups, nullptr, WriteGroups, ReadGroups, nullptr, nullptr, nullptr},
    {kExtPointFormats, nullptr, WritePointFormats, ReadPointFormats, AnswerPointFormats, WritePointFormatsAnswer,
     ReadPointFormatsAnswer},
    {kExtSignatures, nullptr, WriteSignatures, ReadSignatures, nullptr, nullptr, nullptr},
    {kExtExtendedMaster, nullptr, WriteNothing, ReadExtendedMaster, AnswerExtendedMaster, WriteEmptyAnswer,
     ReadExtendedMasterAnswer},
    {kExtRenegotiationInfo, nullptr, WriteRenegotiationOffer, ReadRenegotiation, AnswerRenegotiation,
     WriteRenegotiationAnswer, ReadRenegotiationAnswer},
    // TLS 1.3 (RFC 8446 §4.2): the server role reads these itself once the
    // client offers 1.3, and a TLS 1.2 ServerHello never answers them.
    {kExtSupportedVersions, Offers13, WriteSupportedVersions, nullptr, nullptr, nullptr, nullptr},
    {kExtPskModes, Offers13, WritePskModes, nullptr, nullptr, nullptr, nullptr},
    {kExtKeyShare, Offers13, WriteKeyShare, nullptr, nullptr, nullptr, nullptr},
    {kExtCookie, OffersCookie, WriteCookie, nullptr, nullptr, nullptr, nullptr},
};

// A null result means a type the table does not hold: the server skips it in a ClientHello, the
// client refuses it in a ServerHello.
const HelloExtension* Find(std::uint16_t type) {
    for (const HelloExtension& e : kExtensions)
        if (e.type == type) return &e;
    return nullptr;
}

// One extension: type, then its data behind a 2-byte length.
template <typename Write>
bool PutExtension(TLSWire::Writer& w, std::uint16_t type, Write&& write) {
    // The length field is closed even when the data did not fit, so that every Open has its Close;
    // the failure is then reported through the result.
    w.U16(type);
    const std::size_t length = w.Open(2);
    const bool fits = write();
    return w.Close(length) && fits;
}

}  // namespace

bool WriteClientHelloExtensions(ClientState& st, TLSWire::Writer& w) {
    // Walks the table in order and writes each extension that applies. The block's own 2-byte
    // length is written even if the block were empty.
    const std::size_t block = w.Open(2);
    bool fits = true;
    // Starts the list afresh, so that writing a hello again does not leave types from the earlier
    // one counted as offered.
    st.offeredExtensions.clear();
    for (const HelloExtension& e : kExtensions) {
        if (e.offers != nullptr && !e.offers(st)) continue;
        // PutExtension stands on the left of the && so that it still runs after an earlier
        // failure; the block stays complete and fits remembers the failure.
        fits = PutExtension(w, e.type, [&] { return e.writeOffer(st, w); }) && fits;
        // ReadServerHelloExtensions measures the server's answers against this list, so an
        // extension written but not noted here would be refused when it is answered.
        st.offeredExtensions.push_back(e.type);
    }
    return w.Close(block) && fits;
}

// RFC 5246 §7.4.1.2: the extensions fill the rest of the ClientHello
// exactly, each within its length, none twice; those this server does not
// know are skipped.
std::uint8_t ReadClientHelloExtensions(ServerState& st, std::span<const std::uint8_t> e, std::string& why) {
    TLSWire::Reader all(e);
    if (e.size() < 2) {
        Log(st, "Error: extension less than 2 bytes long");
        why = "Client hello failure: bytes after the compression methods";
        return TLSAlerts::decode_error;
    }
    TLSWire::Reader x;
    if (!all.Prefixed16(x) || !all.Empty()) {
        // At least two bytes are present by now, so the declared length can be read again for the
        // log. If it says 10 and 8 bytes follow, the log shows L = 10 and bytes left = 8.
        const std::size_t L = TLSBase::BEeval(e.data());
        Log(st, "Error: extension length mismatch, L = " + std::to_string(L) + ", bytes left = " +
                    std::to_string(e.size() - 2));
        why = "Client hello failure: extensions length disagrees with the message";
        return TLSAlerts::decode_error;
    }
    std::vector<std::uint16_t> seen;
    // Four bytes are the smallest extension, a type and a zero length. A remainder of 1 to 3 bytes
    // ends the loop and is refused below.
    while (x.Left() >= 4) {
        std::uint16_t type = 0;
        TLSWire::Reader d;
        x.U16(type);
        if (!x.Prefixed16(d)) {
            Log(st, "length error in ClientHello extension");
            why = "Client hello failure: extension " + std::to_string(type) + " runs past the message";
            return TLSAlerts::decode_error;
        }
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
            why = "Client hello failure: extension " + std::to_string(type) + " appears twice";
            return TLSAlerts::decode_error;
        }
        // Noted before the table is searched, so a type this server does not know is refused as
        // well when it appears twice.
        seen.push_back(type);
        // A null readOffer marks the TLS 1.3 entries, which are passed over here like unknown
        // types. The first alert ends the reading, and st keeps what earlier extensions have set.
        if (const HelloExtension* ext = Find(type); ext != nullptr && ext->readOffer != nullptr)
            if (const std::uint8_t alert = ext->readOffer(st, d, why); alert != 0) return alert;
    }
    if (!x.Empty()) {
        std::string m = "Extra bytes after ClientHello ";
        TLSBase::AppendHexString(x.Rest(), 0, x.Left(), true, m);
        Log(st, m);
        why = "Client hello failure: bytes after the extensions";
        return TLSAlerts::decode_error;
    }
    return 0;
}

bool WriteServerHelloExtensions(const ServerState& st, TLSWire::Writer& w) {
    bool any = false;
    // A first pass finds out whether there is any answer, since the length field must not be
    // written when there is none. Both passes ask the same questions of a const state and so
    // agree.
    for (const HelloExtension& e : kExtensions) any = any || (e.answers != nullptr && e.answers(st));
    if (!any) return true;
    const std::size_t block = w.Open(2);
    bool fits = true;
    for (const HelloExtension& e : kExtensions) {
        if (e.answers == nullptr || !e.answers(st)) continue;
        fits = PutExtension(w, e.type, [&] { return e.writeAnswer(st, w); }) && fits;
    }
    return w.Close(block) && fits;
}

// RFC 5246 §7.4.1.4: a server answers only extensions the client sent,
// each at most once; anything else would change the protocol behind the
// client's back.
std::uint8_t ReadServerHelloExtensions(ClientState& st, std::span<const std::uint8_t> e, std::string& why) {
    TLSWire::Reader all(e);
    if (all.Left() == 1) {
        why = "ServerHello extensions malformed";
        return TLSAlerts::decode_error;
    }
    TLSWire::Reader x;
    if (!all.Prefixed16(x) || !all.Empty()) {
        why = "ServerHello extension length mismatch";
        return TLSAlerts::decode_error;
    }
    // Repeats are looked for before the offer is checked, so a type sent twice gives decode_error
    // if its first appearance was accepted.
    std::vector<std::uint16_t> seen;
    while (x.Left() >= 4) {
        std::uint16_t type = 0;
        TLSWire::Reader d;
        x.U16(type);
        if (!x.Prefixed16(d)) {
            why = "ServerHello extension runs past the message";
            return TLSAlerts::decode_error;
        }
        if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
            why = "ServerHello carries extension " + std::to_string(type) + " twice";
            return TLSAlerts::decode_error;
        }
        seen.push_back(type);
        const HelloExtension* ext = Find(type);
        // Being in the table is not enough: server_name, for example, is known but left out of the
        // hello when there is no name to send, and an answer to it is then refused.
        const bool offered =
            std::find(st.offeredExtensions.begin(), st.offeredExtensions.end(), type) != st.offeredExtensions.end();
        // Three cases share this alert: an unknown type, a type with no reader for an answer, and
        // one not offered. supported_groups is the second case: it is offered in each hello, yet
        // its readAnswer is null.
        if (ext == nullptr || ext->readAnswer == nullptr || !offered) {
            Log(st, "unexpected extension " + std::to_string(type));
            why = "Server sent extension " + std::to_string(type) +
                  (offered ? ", which no ServerHello carries" : ", which this client did not offer");
            return kUnsupportedExtension;
        }
        if (const std::uint8_t alert = ext->readAnswer(st, d, why); alert != 0) return alert;
    }
    if (!x.Empty()) {
        std::string m = "unexpected extension data ";
        TLSBase::AppendHexString(x.Rest(), 0, x.Left(), true, m);
        Log(st, m);
        why = "ServerHello extensions malformed";
        return TLSAlerts::decode_error;
    }
    return 0;
}

}  // namespace TLSHandshake::detail
