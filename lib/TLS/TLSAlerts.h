// Alerts: one log line for each alert received, and alert records to send.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "TLSRecord.h"
#include "TransLog.h"

namespace TLSAlerts {

// Alert descriptions used by the library (RFC 5246 §7.2).
inline constexpr std::uint8_t close_notify = 0;
inline constexpr std::uint8_t unexpected_message = 10;
inline constexpr std::uint8_t bad_record_mac = 20;
inline constexpr std::uint8_t record_overflow = 22;
inline constexpr std::uint8_t handshake_failure = 40;
inline constexpr std::uint8_t bad_certificate = 42;
inline constexpr std::uint8_t illegal_parameter = 47;
inline constexpr std::uint8_t decode_error = 50;
inline constexpr std::uint8_t decrypt_error = 51;
inline constexpr std::uint8_t internal_error = 80;
inline constexpr std::uint8_t unrecognized_name = 112;

// The registry name of an alert description ("certificate_required"), empty
// for a code with none.
std::string_view AlertName(std::uint8_t code);

// The log text for a received alert record ("received Fatal alert 40 =
// handshake failure", ...) with the flags LogAlert sets; result as LogAlert.
std::string AlertMessage(const TLSRecord::TextType& buffer, bool& done, bool& ConnectionLost, bool& warning);

// Logs the alert under ID, discards the record, and returns TRUE for a
// warning, FALSE for any other level. done is set for a fatal alert and for
// close_notify, ConnectionLost for close_notify. A record without data logs
// "received buffer.fragment = NIL" and returns TRUE.
bool LogAlert(TransLog::LogRef ID, const TLSRecord::RLState& rlstate, TLSRecord::TextType& buffer, bool& done,
              bool& ConnectionLost);

// Fills buffer as an alert record: type 21, version 3.3, the level (2 when
// fatal, else 1) and the description in the record's own block. The caller
// sends it with PutFragment.
void CreateAlert(std::uint8_t alerttype, bool fatal, TLSRecord::TextType& buffer);

}  // namespace TLSAlerts
