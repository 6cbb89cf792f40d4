// Alerts: one log line for each alert received, and alert records to send.
#include "TLSAlerts.h"

namespace TLSAlerts {

namespace {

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

std::string AlertMessage(const TLSRecord::TextType& buffer, bool& done, bool& ConnectionLost, bool& warning) {
    done = false;
    ConnectionLost = false;
    std::string message = "received ";
    const auto data = buffer.Data();
    if (data.empty()) {
        message += "buffer.fragment = NIL";
        warning = true;
        return message;
    }
    const std::uint8_t level = data[0];
    // A one-byte alert has no description; it is logged with "?" rather than
    // taken for close_notify.
    const int code = data.size() >= 2 ? data[1] : -1;
    warning = level == 1;
    if (warning) {
        message += "Warning";
    } else {
        message += "Fatal";
        done = true;
    }
    if (code == 0) {
        message += " error: peer closing connection";
        done = true;
        ConnectionLost = true;
    } else if (code == 10) {
        message += " error: unexpected message";
    } else {
        message += " alert ";
        message += code < 0 ? std::string("?") : std::to_string(code);
        if (code > 0) message += Description(static_cast<std::uint8_t>(code));
    }
    return message;
}

bool LogAlert(TransLog::LogRef ID, const TLSRecord::RLState& rlstate, TLSRecord::TextType& buffer, bool& done,
              bool& ConnectionLost) {
    bool warning = false;
    const std::string message = AlertMessage(buffer, done, ConnectionLost, warning);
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
