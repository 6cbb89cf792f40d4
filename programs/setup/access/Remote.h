// Client of the remote-profile server: stored connection details, login, and
// the line protocol that the access layer turns profile and file work into.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Languages.h"

namespace Remote {

inline constexpr std::uint32_t DefaultPort = 3560;
inline constexpr std::size_t PasswordCapacity = 31;   // characters kept of a typed password
inline constexpr std::size_t HostCapacity = 512;
inline constexpr std::size_t DirectoryCapacity = 256;
inline constexpr std::size_t LineCapacity = 512;      // OKReply and listing entries
inline constexpr std::size_t SizeReplyCapacity = 32;
inline constexpr int EmptyReceiveLimit = 21;
// The largest value a profile item can hold: a size reply above it is a
// protocol error, never a buffer size.
inline constexpr std::size_t MaxValueSize = 65535;
// The longest reply line read to its end (a value reply of the largest
// size), and the most entries one listing may have.
inline constexpr std::size_t MaxReplyLength = 2 * MaxValueSize + 64;
inline constexpr std::size_t MaxListingEntries = 100000;

// The connection details as the remote settings dialogue shows them.
struct Details {
    std::string host = "127.0.0.1";
    std::uint32_t port = DefaultPort;
    std::string password;
    std::string directory;
};

// Module start: records the working directory (the local counterpart of the
// remote directory). Safe to call again.
void Start();
// Closes any connection (without "Q") and forgets the stored details.
void Finish();

// Records the language and names, opens (creating when missing) Setup's own
// profile AppName".TNI"/".INI" in the working directory and reads the stored
// details. Result: the stored choice ("Remote" = 1).
bool InitialSetup(Languages::LangHandle language, std::string_view AppTitle,
                  std::string_view AppName, std::string_view DefaultRemoteDir, bool textmode);
void SetLanguage(Languages::LangHandle language);
// Writes "Remote" as "1" or "0".
bool SaveRemoteFlag(bool flag);

Details CurrentDetails();
std::string AppTitle();
std::string OurINI();
// The remote settings dialogue was closed with Enter: the typed fields are
// cut to their capacities, the port must be a number 1..65535 (false and
// nothing stored otherwise), one trailing "/" or "\" of the directory is
// removed; state and Setup's profile are updated. The password is kept there
// only in its protected form.
bool StoreDetails(const Details& typed, std::string* error = nullptr);
// The same details for this run only, Setup's profile left as it is (a
// command-line connection). False when the port is out of range.
bool UseDetails(const Details& typed, std::string* error = nullptr);
// Parses a typed port: digits only, 1..65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Text of a label in the current language, or the English fallback when no
// language is set or it lacks the label.
std::string Text(std::string_view label, std::string_view fallback);

// --- Connection.

using StatusFn = std::function<void(const std::string& text)>;
// Connects and logs in, reporting each step through status. Result: a
// connection is open.
bool ConnectToServer(const StatusFn& status);
bool Connected();
// "Q" (reply ignored), then closes the connection.
void Disconnect();
// Longest wait for the server to connect, take a command, send a whole reply
// line, or send a whole listing; after it the connection is given up with a
// clear message. Default 15 seconds.
void SetReplyTimeout(int milliseconds);
// Takes an already connected socket as the connection to the server, with no
// greeting or login (tests and fuzzing drive the reply stream directly).
void AdoptConnection(int fd);
// Why the connection was last given up or a command failed (empty when none).
std::string LastFailure();
void ClearLastFailure();

// --- Commands.

// Sends one command line (letter plus argument, CR LF added). Refused (false,
// nothing sent) when it holds CR, LF or NUL.
bool SendCommand(std::string_view command);
// Reads one reply line into at most `capacity` characters (the rest of the
// line is dropped). Empty optional when the line could not be read; the
// connection is then given up, so that a late reply can never be taken for
// the answer to a later command.
// `cut`, when given, tells whether characters were dropped. A line longer
// than MaxReplyLength, or not complete within the time limit, fails.
std::optional<std::string> ReceiveLine(std::size_t capacity = LineCapacity, bool* cut = nullptr);
// A reply that is neither "+" nor "-" is a protocol error: the connection
// is given up and LastFailure says why.
bool OKReply();
// The whole reply line of the last OKReply (sign included), for callers that
// need the data after the sign.
std::string LastReply();
bool ExecCommand(std::string_view command);
bool ExecCommand2(std::string_view part1, std::string_view part2);
bool SelectRemoteFile(std::string_view name);

// --- Reply data. The decoders take the reply line as received (sign
// included) and do no I/O.

// A size reply: "+" and hexadecimal digits (either case), read up to the
// first other character. Empty when refused, when no digit follows, or when
// the size exceeds MaxValueSize; why then says which (for the user).
std::optional<std::size_t> ParseSizeReply(std::string_view line, std::string* why = nullptr);
// A value reply: "+" and the value in hexadecimal. Decodes into out until it
// is full or a character is not a hex digit (a lone last digit is a byte of
// its own); the count of bytes written, or empty when the reply is not "+".
std::optional<std::size_t> ParseValueReply(std::string_view line, std::span<std::uint8_t> out);
// "S" on the selected item. False when refused or unreadable, and on a
// protocol error, which LastFailure then names.
bool QuerySize(std::size_t& size);
// "V" on the selected item, decoded into result; the value must have
// exactly result's size (the size "S" announced), else a protocol error.
bool QueryValue(std::span<std::uint8_t> result);
bool PostSemaphore(std::string_view name);

bool StartDirectoryListing(std::string_view directory);
// One entry, a name ending in "/" for a directory. Entries that could not be
// a name in that directory ("", ".", "..", a path, control characters) are
// passed over.
bool NextDirectoryEntry(std::string& name);
void FinishDirectoryListing();

// Upper-case hexadecimal, two digits per byte.
std::string HexValue(const std::uint8_t* data, std::size_t count);

std::string OurDirectory(bool remote);
// Network byte order (first octet in the lowest byte).
std::uint32_t OurIPAddress(bool remote);

}  // namespace Remote
