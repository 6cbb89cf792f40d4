// Setup's own profile (Setup.INI / Setup.TNI in the working directory): the
// remote details, window positions, fonts and the starting page. Always
// local; opened through the profile store directly, never through RProfstore.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Profile.h"

namespace SetupProfile {

// Opens the file, creating it (mode 0600: it holds the remote password) only
// when it does not exist. An existing file that cannot be read is an error
// and is never replaced: the handle is invalid and `error` says why.
Profile::Handle Open(std::string_view fileName, std::string* error = nullptr);

struct Stored {
    bool remote = false;
    std::optional<std::string> host;
    std::optional<std::uint32_t> port;
    std::optional<std::string> password;  // clear text, wipe after use
    std::optional<std::string> directory;
};

// False when the profile cannot be opened (nothing is read then).
bool ReadRemoteDetails(std::string_view fileName, std::string_view app, Stored& out);
bool WriteRemoteDetails(std::string_view fileName, std::string_view app, std::string_view host,
                        std::uint32_t port, std::string_view password, std::string_view directory);

// Numbers in Setup's own profile are decimal text; only digits count.
std::uint32_t DecimalValue(std::string_view text);

// The protected form of the remote password: the stored-password form under
// the installation key of the working directory. A value that is not in that
// form is taken as clear text.
std::optional<std::string> ProtectPassword(std::string_view password);
std::string RevealPassword(std::string_view stored);

std::optional<std::string> ReadText(std::string_view fileName, std::string_view app,
                                    std::string_view key);
bool WriteText(std::string_view fileName, std::string_view app, std::string_view key,
               std::string_view text);
std::optional<std::uint8_t> ReadByte(std::string_view fileName, std::string_view app,
                                     std::string_view key);
bool WriteByte(std::string_view fileName, std::string_view app, std::string_view key,
               std::uint8_t value);

std::optional<Profile::Position> WindowPosition(std::string_view fileName, std::string_view label);
bool StoreWindowPosition(std::string_view fileName, std::string_view label, Profile::Position pos);

}  // namespace SetupProfile
