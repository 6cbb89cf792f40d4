// Alerts: one log line for each alert received, and alert records to send.
#include "TLSAlerts.h"

namespace TLSAlerts {

namespace {

// Turns alert records into log text and flags, and builds alert records to send. A received record
// goes through LogAlert, which lets AlertMessage read the level and description bytes, set the
// caller's flags and compose the line, then drops the record and writes the line to the
// transaction log. Two lookups serve different readers: the short phrases here end a log line,
// while AlertName gives the registry names. Nothing is kept between calls; the results live in the
// caller's record and flags.
const char* Description(std::uint8_t code) {
    switch (code) {
        case 20: return " = bad MAC";
        case 22: return " = record overflow";
        case 40: return " = handshake failure";
        case 42: return " = bad certificate";
        case 43: return " = unsupported certificate";
        case 45: return " = certificate expired";
        case 47: return " = illegal parameter";
        case 48: return " = unknown CA";
        case 50: return " = decode error";
        case 51: return " = decrypt error";
        default: return "";
    }
}

}  // namespace

std::string_view AlertName(std::uint8_t code) {
    switch (code) {
        case 0: return "close_notify";
        case 10: return "unexpected_message";
        case 20: return "bad_record_mac";
        case 21: return "decryption_failed";
        case 22: return "record_overflow";
        case 30: return "decompression_failure";
        case 40: return "handshake_failure";
        case 41: return "no_certificate";
        case 42: return "bad_certificate";
        case 43: return "unsupported_certificate";
        case 44: return "certificate_revoked";
        case 45: return "certificate_expired";
        case 46: return "certificate_unknown";
        case 47: return "illegal_parameter";
        case 48: return "unknown_ca";
        case 49: return "access_denied";
        case 50: return "decode_error";
        case 51: return "decrypt_error";
        case 60: return "export_restriction";
        case 70: return "protocol_version";
        case 71: return "insufficient_security";
        case 80: return "internal_error";
        case 86: return "inappropriate_fallback";
        case 90: return "user_canceled";
        case 100: return "no_renegotiation";
        case 109: return "missing_extension";
        case 110: return "unsupported_extension";
        case 111: return "certificate_unobtainable";
        case 112: return "unrecognized_name";
        case 113: return "bad_certificate_status_response";
        case 114: return "bad_certificate_hash_value";
        case 115: return "unknown_psk_identity";
        case 116: return "certificate_required";
        case 120: return "no_application_protocol";
        // An unlisted code gives a view with a null data pointer, so test empty() before handing
        // data() to anything that expects a C string.
        default: return {};
    }
}

std::string AlertMessage(const TLSRecord::TextType& buffer, bool& done, bool& ConnectionLost, bool& warning) {
    done = false;
    ConnectionLost = false;
    std::string message = "received ";
    const auto data = buffer.Data();
    if (data.empty()) {
        message += "buffer.fragment = NIL";
        // done and ConnectionLost stay FALSE here, so an empty record by itself signals no end of
        // the connection.
        warning = true;
        return message;
    }
    const std::uint8_t level = data[0];
    // A one-byte alert has no description; it is logged with "?" rather than
    // taken for close_notify.
    const int code = data.size() >= 2 ? data[1] : -1;
    // Level 1 alone is a warning; 2 and undefined values such as 0 or 7 take the fatal branch and
    // set done.
    warning = level == 1;
    if (warning) {
        message += "Warning";
    } else {
        message += "Fatal";
        done = true;
    }
    // close_notify ends the exchange at either level, so done is set here for a warning too: the
    // bytes 01 00 give "received Warning error: peer closing connection" with done, ConnectionLost
    // and warning TRUE.
    if (code == 0) {
        message += " error: peer closing connection";
        done = true;
        ConnectionLost = true;
    } else if (code == 10) {
        message += " error: unexpected message";
    } else {
        message += " alert ";
        message += code < 0 ? std::string("?") : std::to_string(code);
        // A code without a phrase adds nothing after its number, as Description then returns an
        // empty string.
        if (code > 0) message += Description(static_cast<std::uint8_t>(code));
    }
    return message;
}

bool LogAlert(TransLog::LogRef ID, const TLSRecord::RLState& rlstate, TLSRecord::TextType& buffer, bool& done,
              bool& ConnectionLost) {
    bool warning = false;
    const std::string message = AlertMessage(buffer, done, ConnectionLost, warning);
    // The text must exist before this call, since AlertMessage reads the record's data.
    TLSRecord::DiscardFragment(rlstate, buffer);
    TransLog::LogTransaction(ID, message);
    return warning;
}

void CreateAlert(std::uint8_t alerttype, bool fatal, TLSRecord::TextType& buffer) {
    buffer.contenttype = TLSRecord::AlertType;
    buffer.majversion = 3;
    buffer.minversion = 3;
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(fatal ? 2 : 1), alerttype};
    buffer.SetData(data);
}

}  // namespace TLSAlerts
