// Client of the remote-profile server: stored details, login and the line protocol.
#include "Remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "AtomicFile.h"
#include "FileOps.h"
#include "Inet2Misc.h"
#include "SetupProfile.h"
#include "Wipe.h"

namespace Remote {

namespace {

// The one record of the session, reached through S() by every function here that touches the
// connection or the stored details. A command is written to sock and its reply is then read
// through receiveBuffer, so commands and replies pair up purely by order. Two exchanges must never
// overlap, or one would read the other's reply. Closing the socket therefore goes together with
// clearing the buffer positions and the listing flag.
struct State {
    platform::UniqueFd sock;
    Details details;
    // Network byte order, as in_addr holds it; 0 until a connection made by ConnectToServer has
    // succeeded.
    std::uint32_t serverIP = 0;
    std::string defaultDir;
    std::string currentDir;
    bool started = false;
    std::array<char, 512> receiveBuffer{};
    // Bytes from rbPos up to receiveCount are received but not yet consumed. One receive may bring
    // several lines, so these bytes outlive a single ReceiveLine call; equal values mean that the
    // buffer is empty.
    std::size_t rbPos = 0, receiveCount = 0;
    bool listingInProgress = false;
    std::chrono::steady_clock::time_point listingDeadline;
    std::size_t listingEntries = 0;
    std::string ourINI, appName = "Setup", appTitle = "Kelvor";
    Languages::LangHandle lang = nullptr;
    int timeoutMs = 15000;
    // Cause of the latest failure as text for the user. A plain "-" reply to a command does not
    // set it, so callers can tell a refusal from a broken session.
    std::string lastFailure;
    std::string lastReply;
};

State& S() {
    static State s;
    return s;
}

void Fail(std::string text) { S().lastFailure = std::move(text); }

// Gives the connection up: after a lost or out-of-step reply nothing later can
// be trusted to belong to the command it seems to answer.
void Drop(std::string reason) {
    // The reason is recorded only while a connection is open, so a second Drop on the way out
    // cannot overwrite the first cause.
    if (S().sock.Valid()) Fail(std::move(reason));
    S().sock.Reset();
    S().rbPos = S().receiveCount = 0;
    S().listingInProgress = false;
}

using Clock = std::chrono::steady_clock;

// Reads timeoutMs on each call, so a changed timeout applies from the next deadline on, not to one
// already running.
Clock::time_point DeadlineFromNow() { return Clock::now() + std::chrono::milliseconds(S().timeoutMs); }

// Waits until the descriptor is ready or the deadline has passed.
bool WaitUntil(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        // Recomputed on every pass, so a wait interrupted by a signal resumes with the time that
        // is left instead of starting over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // poll takes an int, so the wait is capped at 2^30 ms before the narrowing cast. A
        // positive result also covers error and hang-up conditions; the send, recv or getsockopt
        // that follows reports those.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool WaitFor(int fd, short events) { return WaitUntil(fd, events, DeadlineFromNow()); }

// What a server's text may show in a message: printable, and not much of it.
std::string Shown(std::string_view text) {
    // Takes at most 40 bytes and turns control characters into "?", so a garbled reply cannot
    // break up the message that quotes it. Bytes from 0x80 up pass unchanged.
    std::string out;
    for (char c : text.substr(0, 40)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return out;
}

// Loops because send may accept only part of the data. Each wait gets a fresh deadline, unlike
// ReceiveLine, where one deadline covers the whole line. When a wait or a send fails the
// connection is dropped, since the server may hold half a command.
bool SendAll(std::string_view data) {
    while (!data.empty()) {
        if (!S().sock.Valid()) return false;
        if (!WaitFor(S().sock.Get(), POLLOUT)) {
            Drop(Text("Remote.timeout", "The remote server stopped answering"));
            return false;
        }
        // MSG_NOSIGNAL makes a closed peer show up as an error here; without it SIGPIPE could end
        // the program.
        ssize_t n = ::send(S().sock.Get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Drop(Text("Remote.lost", "The connection to the remote server was lost"));
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Connects with a bounded wait; the socket is left blocking-free for poll use.
bool ConnectBounded(int fd, const sockaddr_in& addr) {
    // Non-blocking mode must be set before connect, otherwise connect itself could block far
    // beyond the timeout. The mode is not switched back afterwards, which is why reads and writes
    // wait in poll first.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!WaitFor(fd, POLLOUT)) return false;
    // Writability only says that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // actual outcome, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
}

// Removes a single separator of either style, so "/srv/setup/" becomes "/srv/setup".
std::string DirWithoutTrailingSeparator(std::string dir) {
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir;
}

}  // namespace

void Start() {
    // Repeated calls do nothing until Finish clears the flag, so currentDir stays the directory
    // that was current at the first call, even if the process changes directory later.
    if (S().started) return;
    S().currentDir = FileOps::GetWorkingDirectory();
    S().rbPos = S().receiveCount = 0;
    S().started = true;
}

void Finish() {
    Languages::DropLanguage(S().lang);
    S().sock.Reset();
    S().rbPos = S().receiveCount = 0;
    S().listingInProgress = false;
    // The wipe has to come before the assignment below, which would otherwise release or reuse the
    // password's memory with its contents intact.
    platform::SecureWipe(S().details.password.data(), S().details.password.size());
    S().details = Details{};
    S().serverIP = 0;
    S().lastFailure.clear();
    S().started = false;
}

// Remote keeps its own counted use of the language, so a language change
// elsewhere never leaves it holding a freed table.
void SetLanguage(Languages::LangHandle language) {
    // The same handle returns early, before the drop, so the table in use is not given up and
    // fetched again for nothing.
    if (language == S().lang) return;
    Languages::DropLanguage(S().lang);
    if (language != nullptr) S().lang = Languages::UseLanguage("Setup", Languages::LanguageCode(language));
}

// Every message has a built-in wording as fallback, so failures can be reported before a language
// is loaded or when a label is absent from it.
std::string Text(std::string_view label, std::string_view fallback) {
    if (S().lang != nullptr && Languages::HasLabel(S().lang, label))
        return Languages::StrToBuffer(S().lang, label);
    return std::string(fallback);
}

// Sets the defaults first and then overlays only those values the profile really holds, so an
// absent item keeps its default. The result is the stored remote flag; false therefore means
// either "work locally" or "nothing could be read", and in the second case the defaults stand.
bool InitialSetup(Languages::LangHandle language, std::string_view AppTitle,
                  std::string_view AppName, std::string_view DefaultRemoteDir, bool textmode) {
    Start();
    State& s = S();
    SetLanguage(language);
    s.appTitle = AppTitle;
    s.appName = AppName;
    // The name of the profile follows from the application name: "Setup" gives "Setup.TNI" in text
    // mode and "Setup.INI" otherwise. SaveRemoteFlag and StoreDetails write to this same name, so
    // InitialSetup has to run before them.
    s.ourINI = std::string(AppName) + (textmode ? ".TNI" : ".INI");
    s.defaultDir = DefaultRemoteDir;
    s.details = Details{};
    s.details.directory = DirWithoutTrailingSeparator(std::string(DefaultRemoteDir));
    SetupProfile::Stored stored;
    if (!SetupProfile::ReadRemoteDetails(s.ourINI, s.appName, stored)) return false;
    if (stored.host) s.details.host = *stored.host;
    if (stored.port) s.details.port = *stored.port;
    if (stored.password) s.details.password = *stored.password;
    if (stored.directory) s.details.directory = DirWithoutTrailingSeparator(*stored.directory);
    // The password has been copied into the session's details by now, so this second copy is
    // cleared before it goes out of scope.
    platform::SecureWipe(stored.password ? stored.password->data() : nullptr,
                         stored.password ? stored.password->size() : 0);
    return stored.remote;
}

bool SaveRemoteFlag(bool flag) {
    return SetupProfile::WriteText(S().ourINI, S().appName, "Remote", flag ? "1" : "0");
}

Details CurrentDetails() { return S().details; }
std::string AppTitle() { return S().appTitle; }
std::string OurINI() { return S().ourINI; }

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // Five digits at most keep v at or below 99999, so the sum cannot overflow. Surrounding spaces
    // are already gone: " 8080 " gives 8080, while "000080" is refused for its length.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// The port is checked before anything is changed, so a refused entry leaves the details in use as
// they were. Texts longer than their capacity are shortened, not refused.
bool UseDetails(const Details& typed, std::string* error) {
    if (typed.port == 0 || typed.port > 65535) {
        if (error) *error = Text("Remote.badport", "The port must be a number from 1 to 65535");
        return false;
    }
    State& s = S();
    platform::SecureWipe(s.details.password.data(), s.details.password.size());
    s.details.host = typed.host.substr(0, HostCapacity);
    s.details.port = typed.port;
    s.details.password = typed.password.substr(0, PasswordCapacity);
    s.details.directory = DirWithoutTrailingSeparator(typed.directory.substr(0, DirectoryCapacity));
    return true;
}

// Writes the details as UseDetails shortened them, not as typed, so the profile and the running
// session agree. If the write fails, the new details still stay in use for this session.
bool StoreDetails(const Details& typed, std::string* error) {
    if (!UseDetails(typed, error)) return false;
    State& s = S();
    Details d = s.details;
    bool ok = SetupProfile::WriteRemoteDetails(s.ourINI, s.appName, d.host, d.port, d.password,
                                               d.directory);
    platform::SecureWipe(d.password.data(), d.password.size());
    if (!ok && error) *error = Text("Remote.cantsave", "Could not store the remote details in ") + s.ourINI;
    return ok;
}

// Takes ownership of an already connected descriptor and starts with an empty buffer. No greeting
// is read and no login is sent, and serverIP stays 0.
void AdoptConnection(int fd) {
    State& s = S();
    s.sock = platform::UniqueFd(fd);
    s.serverIP = 0;
    s.rbPos = s.receiveCount = 0;
    s.listingInProgress = false;
    s.lastFailure.clear();
}

void SetReplyTimeout(int milliseconds) { S().timeoutMs = milliseconds; }
std::string LastFailure() { return S().lastFailure; }
void ClearLastFailure() { S().lastFailure.clear(); }
bool Connected() { return S().sock.Valid(); }

// Connects, reads the greeting, then sends the password ("P") and the directory ("C"), in that
// order; each step needs a "+" before the next. Progress and refusals go to status, which may be
// empty. Old session state is cleared first, so a failed attempt never leaves the previous
// connection in use.
bool ConnectToServer(const StatusFn& status) {
    State& s = S();
    auto show = [&](std::string_view label, std::string_view fallback) {
        if (status) status(Text(label, fallback));
    };
    s.serverIP = 0;
    s.sock.Reset();
    s.rbPos = s.receiveCount = 0;
    s.listingInProgress = false;
    s.lastFailure.clear();
    // Held in a local until the connection stands, so each early return closes the descriptor and
    // Connected() stays false meanwhile.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        show("Remote.nosocket", "Can't create socket");
        return false;
    }
    in_addr addr{};
    // The view is only tested here; the call on the string copy below may change that copy, so the
    // host in the details keeps the form the user entered.
    if (Inet2Misc::NameIsNumeric(std::string_view(s.details.host))) {
        std::string h = s.details.host;
        Inet2Misc::NameIsNumeric(h);  // drops brackets
        addr.s_addr = Inet2Misc::StringToIP(h);
    } else {
        show("Remote.lookingup", "Looking up name");
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(s.details.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            show("Remote.unknownhost", "Unknown host");
            return false;
        }
        // Only the first address found is tried. It is copied out because the list is freed right
        // after.
        addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    show("Remote.trying", "Attempting to connect");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(s.details.port));
    sa.sin_addr = addr;
    if (!ConnectBounded(fd.Get(), sa)) {
        show("Remote.failed", "Failed to connect");
        return false;
    }
    // Must precede OKReply, which reads from the shared socket and not from the local one.
    s.sock = std::move(fd);
    s.serverIP = addr.s_addr;
    if (!OKReply()) {
        show("Remote.serverrejected", "Server rejected us");
        // After a plain "-" this closes the socket and leaves an empty failure text. If OKReply
        // has already dropped the connection, Drop leaves the recorded cause alone.
        Drop({});
        return false;
    }
    bool refused = false;
    if (!ExecCommand2("P", s.details.password)) {
        show("Remote.badpassword", "Password rejected");
        refused = true;
    } else if (!ExecCommand2("C", s.details.directory)) {
        show("Remote.invaliddir", "Invalid remote directory");
        refused = true;
    }
    if (refused) {
        // The socket is still open only when the server answered with a refusal or the command was
        // never sent. Then the session is ended with "Q" and its reply read; after a lost
        // connection there is nobody to tell.
        if (s.sock.Valid()) {
            SendCommand("Q");
            ReceiveLine();
        }
        s.sock.Reset();
        s.rbPos = s.receiveCount = 0;
        return false;
    }
    show("Remote.connected", "Connected");
    return s.sock.Valid();
}

void Disconnect() {
    if (S().sock.Valid()) {
        // The reply to "Q" is awaited but its content does not matter. A silent server can delay
        // this by up to the reply timeout.
        if (SendCommand("Q")) ReceiveLine();
    }
    S().sock.Reset();
    S().rbPos = S().receiveCount = 0;
    S().listingInProgress = false;
}

bool SendCommand(std::string_view command) {
    // A line break inside an argument would end the command early and make the server see a second
    // one, shifting all later replies by one. The explicit length 3 is needed to include the NUL
    // in the search. Nothing has been sent at this point, so the connection stays usable.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        Fail(Text("Remote.badargument", "A name or value holds a line break and was not sent"));
        return false;
    }
    if (!S().sock.Valid()) {
        // An earlier cause, such as a timeout that closed the connection, says more than "not
        // connected" and is kept.
        if (S().lastFailure.empty())
            Fail(Text("Remote.notconnected", "Not connected to the remote server"));
        return false;
    }
    std::string line(command);
    line += "\r\n";
    bool ok = SendAll(line);
    platform::SecureWipe(line.data(), line.size());  // may hold the password
    return ok;
}

// Returns the text up to CR, or nothing when the connection is gone; an empty line is a valid
// result and different from that. Characters beyond capacity are still read and thrown away, with
// cut set, so the next call begins at the next reply.
std::optional<std::string> ReceiveLine(std::size_t capacity, bool* cut) {
    State& s = S();
    std::string out;
    if (cut) *cut = false;
    int empty = 0;
    // The limit holds for the whole reply, not for each receive: a server
    // that trickles a byte at a time cannot keep Setup waiting.
    const auto deadline = DeadlineFromNow();
    std::size_t length = 0;
    while (true) {
        if (s.rbPos >= s.receiveCount) {
            if (!s.sock.Valid()) return std::nullopt;
            if (!WaitUntil(s.sock.Get(), POLLIN, deadline)) {
                Drop(Text("Remote.timeout", "The remote server stopped answering"));
                return std::nullopt;
            }
            ssize_t n = ::recv(s.sock.Get(), s.receiveBuffer.data(), s.receiveBuffer.size(), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                // Counts receives in a row that bring nothing, whether by end of stream or by an
                // error other than an interrupt. Any data resets the count.
                if (++empty >= EmptyReceiveLimit) {
                    Drop(Text("Remote.lost", "The connection to the remote server was lost"));
                    return std::nullopt;
                }
                continue;
            }
            empty = 0;
            s.rbPos = 0;
            s.receiveCount = static_cast<std::size_t>(n);
        }
        char c = s.receiveBuffer[s.rbPos++];
        if (c == '\r') return out;
        // CR ends a line, so the LF of a CR LF pair is still waiting when the next call starts and
        // is skipped here. From "+OK", CR, LF, "-", CR the first call returns "+OK" and the second
        // "-".
        if (c == '\n') continue;
        // No reply of the protocol is longer than a value of the largest
        // size; a line past that is never read to its end.
        if (++length > MaxReplyLength) {
            Drop(Text("Remote.toolong", "Protocol error: a reply line of the remote server is far too long"));
            return std::nullopt;
        }
        if (out.size() < capacity)
            out.push_back(c);
        else if (cut)
            *cut = true;
    }
}

// False covers both a "-" reply, after which the session goes on, and a lost or garbled one, after
// which the socket is closed. Connected() tells the two apart, and LastReply() keeps the line,
// empty if none came.
bool OKReply() {
    auto line = ReceiveLine(LineCapacity);
    S().lastReply = line.value_or(std::string());
    if (!line) return false;
    if (line->empty() || (line->front() != '+' && line->front() != '-')) {
        // Neither yes nor no: nothing after it can be trusted to answer the
        // command it seems to answer, and an absent item must not be assumed.
        Drop(Text("Remote.garbage", "Protocol error: the remote server gave a reply that is neither + nor -: ") +
             "\"" + Shown(*line) + "\"");
        return false;
    }
    return line->front() == '+';
}

std::string LastReply() { return S().lastReply; }

// The reply is read only if the command went out; otherwise this would wait for an answer nobody
// is going to send.
bool ExecCommand(std::string_view command) { return SendCommand(command) && OKReply(); }

bool ExecCommand2(std::string_view part1, std::string_view part2) {
    // The parts are joined without a separator, so the command letter is directly followed by its
    // argument. The joined text may hold the password and is wiped before the wait for the reply.
    std::string cmd(part1);
    cmd += part2;
    bool sent = SendCommand(cmd);
    platform::SecureWipe(cmd.data(), cmd.size());
    return sent && OKReply();
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Reads hexadecimal digits after the "+" up to the first other character: "+1F4" gives 1, then
// 1*16+15=31, then 31*16+4=500.
std::optional<std::size_t> ParseSizeReply(std::string_view line, std::string* why) {
    if (line.empty() || line.front() != '+') return std::nullopt;
    std::size_t v = 0, digits = 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        int d = HexDigit(line[i]);
        if (d < 0) break;
        ++digits;
        // A server's number is never trusted as an allocation size: anything
        // past the largest profile value is refused before it can overflow.
        v = v * 16 + static_cast<std::size_t>(d);
        // Tested after each digit, so v is still small whenever it is multiplied by 16, however
        // many digits the line has.
        if (v > MaxValueSize) {
            if (why)
                *why = Text("Remote.sizetoolarge",
                            "Protocol error: the remote server reported an item size above 65535 bytes");
            return std::nullopt;
        }
    }
    if (digits == 0) {
        if (why) *why = Text("Remote.sizemissing", "Protocol error: the remote server's size reply holds no number");
        return std::nullopt;
    }
    return v;
}

// Decodes pairs of digits and returns how many bytes were written, stopping at a full buffer or at
// the first non-hex character. A digit without a partner becomes a byte of its own: "+4A6" gives
// 0x4A and 0x06. The caller has to compare the count with what it expected.
std::optional<std::size_t> ParseValueReply(std::string_view line, std::span<std::uint8_t> out) {
    if (line.empty() || line.front() != '+') return std::nullopt;
    std::string_view hex = line.substr(1);
    std::size_t n = 0, i = 0;
    while (n < out.size() && i < hex.size()) {
        int hi = HexDigit(hex[i]);
        if (hi < 0) break;
        int lo = i + 1 < hex.size() ? HexDigit(hex[i + 1]) : -1;
        if (lo < 0) {
            out[n++] = static_cast<std::uint8_t>(hi);
            break;
        }
        out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return n;
}

// Size is 0 on every failure. A "-" reply means the item is absent and records no failure text.
bool QuerySize(std::size_t& size) {
    size = 0;
    if (!SendCommand("S")) return false;
    auto line = ReceiveLine(SizeReplyCapacity);
    if (!line) return false;
    if (!line->empty() && line->front() == '-') return false;  // no such item
    std::string why;
    auto v = ParseSizeReply(*line, &why);
    if (!v) {
        // The whole line was read: the session stays in step.
        Fail(why);
        return false;
    }
    size = *v;
    return true;
}

bool QueryValue(std::span<std::uint8_t> result) {
    if (!SendCommand("V")) return false;
    bool cut = false;
    // Room for the "+", two digits a byte and two characters to spare, so a value that is slightly
    // too long is seen as such by the digit count and a longer one by cut.
    auto line = ReceiveLine(2 * result.size() + 3, &cut);
    if (!line) return false;
    if (!line->empty() && line->front() == '-') return false;
    // The value must be exactly as long as the size the server announced:
    // more or less is never cut or padded silently. (A lone last digit is a
    // byte of its own, as the protocol has it.)
    const std::size_t digits = line->size() - 1;
    // For an announced size of 3, five or six digits pass, because the fifth alone still makes the
    // third byte; four or seven fail. The check for hex digits covers the whole line, since
    // ParseValueReply stops quietly at a stray character.
    if (cut || line->front() != '+' || ParseValueReply(*line, result) != result.size() ||
        digits > 2 * result.size() || digits + 1 < 2 * result.size() ||
        std::any_of(line->begin() + 1, line->end(), [](char c) { return HexDigit(c) < 0; })) {
        Fail(Text("Remote.badvalue",
                  "Protocol error: the remote server sent a value that disagrees with the size it announced"));
        return false;
    }
    return true;
}

bool SelectRemoteFile(std::string_view name) { return ExecCommand2("F", name); }
bool PostSemaphore(std::string_view name) { return ExecCommand2("E", name); }

// After the "+" the server sends one name a line and ends with an empty line. Until that line has
// been read, another command would take a name for its reply, so the caller must read to the end
// or call FinishDirectoryListing.
bool StartDirectoryListing(std::string_view directory) {
    S().listingInProgress = ExecCommand2("L", directory);
    // The whole listing has one deadline and a length limit, so an endless
    // one ends too.
    S().listingDeadline = DeadlineFromNow();
    S().listingEntries = 0;
    return S().listingInProgress;
}

namespace {

// A listed name becomes a path component on this side (a user's or a
// domain's directory), so the server may not name the directory itself, its
// parent, a deeper path or anything with control characters: such entries
// are passed over.
bool UsableEntry(std::string_view entry) {
    // A final "/" is ignored for the test only; NextDirectoryEntry returns the name with it. So
    // "users/" passes, while "../", "a/b" and a lone "/" do not.
    if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty() || entry == "." || entry == "..") return false;
    for (char c : entry)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

bool NextDirectoryEntry(std::string& name) {
    name.clear();
    while (S().listingInProgress) {
        if (Clock::now() > S().listingDeadline) {
            Drop(Text("Remote.timeout", "The remote server stopped answering"));
            return false;
        }
        // Entries that are passed over count as well, otherwise a stream of unusable names would
        // escape the limit.
        if (++S().listingEntries > MaxListingEntries) {
            Drop(Text("Remote.longlisting", "Protocol error: the remote server's directory listing does not end"));
            return false;
        }
        auto line = ReceiveLine(LineCapacity);
        // An empty line is the regular end; no line means that the connection was dropped, with
        // the cause in lastFailure. Both return false with an empty name.
        if (!line || line->empty()) {
            S().listingInProgress = false;
            return false;
        }
        if (UsableEntry(*line)) {
            name = *line;
            return true;
        }
    }
    return false;
}

// Reads and discards the remaining names so that the next reply belongs to the next command. It
// does nothing when no listing is open, and the limits in NextDirectoryEntry bound the loop.
void FinishDirectoryListing() {
    std::string name;
    while (NextDirectoryEntry(name)) {
    }
}

// Writes two digits for each byte, high half first: 0x0A, 0xFF becomes "0AFF". The leading zero
// matters, because the digits are read back in pairs.
std::string HexValue(const std::uint8_t* data, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string OurDirectory(bool remote) {
    if (remote) return S().details.directory;
    // Makes sure currentDir has been captured, for callers that ask before InitialSetup.
    Start();
    return S().currentDir;
}

std::uint32_t OurIPAddress(bool remote) {
    if (remote) return S().serverIP;
    // The host identifier of the original system: this machine's main address.
    std::array<char, 256> host{};
    // One byte less than the array is offered, so the zero-filled last byte ends the name even if
    // it was cut. A result of 0 means that no address could be found.
    if (::gethostname(host.data(), host.size() - 1) != 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.data(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    std::uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return a;
}

}  // namespace Remote
