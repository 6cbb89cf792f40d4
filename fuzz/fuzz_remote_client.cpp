// Fuzz target: the remote-profile client reading what a server sends back.
// Input: one byte n, then n operation bytes (each picks one access-layer
// operation), then the server's whole reply stream, delivered on a socket
// that ends after it (so silence and a closed connection are covered too).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "RProfstore.h"
#include "Remote.h"

namespace {

// Plays a prepared reply stream to the remote-profile client and aborts when a result breaks its
// limit. The replies are queued on one end of a socket pair and that end is shut for writing
// before the client adopts the other, so a single thread serves both sides and no reply depends on
// the request. RunOperation turns an operation byte into client calls; the operations of one input
// share the connection, so each reads on from where the previous one left the stream.
void Check(bool ok) {
    if (!ok) std::abort();
}

// The byte is reduced modulo 12, so 25 picks case 1. A failed operation is an acceptable outcome:
// sizes are checked only where the call reports success, and several results are ignored.
void RunOperation(std::uint8_t op) {
    std::size_t size = 0;
    std::string text;
    switch (op % 12) {
        case 0:
            RProfstore::OpenINIFile("Kelvor.INI");
            break;
        case 1:
            if (RProfstore::ItemSize("$SYS", "Language", size)) Check(size <= Remote::MaxValueSize);
            break;
        case 2:
            if (RProfstore::INIGetString("$SYS", "MailRoot", text, 512)) Check(text.size() <= 512);
            break;
        case 3: {
            RProfstore::StringReadState st;
            RProfstore::GetStringList("$SYS", "Local", st);
            // The server decides how long the list is, so the loop is bounded; an empty string
            // ends it sooner. The state is closed on either exit.
            for (int i = 0; i < 1000; ++i) {
                RProfstore::NextString(st, text, 64);
                Check(text.size() <= 64);
                if (text.empty()) break;
            }
            RProfstore::CloseStringList(st);
            break;
        }
        case 4: {
            std::uint32_t v = 0;
            RProfstore::INIGetCard("$SYS", "Enable", v);
            break;
        }
        case 5: {
            RProfstore::SearchState st;
            std::string name;
            for (bool more = RProfstore::FirstDirEntry("MailRoot/*", false, true, true, st, name); more;
                 more = RProfstore::NextDirEntry(st, name))
                // Names become path components here.
                Check(!name.empty() && name != "." && name != ".." && name.size() <= Remote::LineCapacity &&
                      name.find_first_of("/\\") == std::string::npos);
            // Runs even when FirstDirEntry found nothing.
            RProfstore::DirSearchDone(st);
            break;
        }
        case 6:
            RProfstore::Exists("MailRoot/user");
            break;
        case 7:
            RProfstore::INIPutString("$SYS", "Language", "en");
            break;
        case 8:
            RProfstore::INIDeleteKey("$SYS", "Language");
            break;
        case 9:
            RProfstore::MoveFile("a", "b");
            break;
        case 10:
            RProfstore::INICopyApp("old", "new");
            break;
        case 11: {
            bool useTNI = false;
            RProfstore::ChooseDefaultINI("Kelvor", useTNI);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 200000) return 0;
    const std::size_t nops = data[0] % 16;
    // Keeps the subtraction for nreplies from wrapping below zero. With data[0] = 35 and size =
    // 10, nops is 3, the operations are bytes 1 to 3 and the remaining 6 bytes are replies.
    if (size < 1 + nops) return 0;
    const std::uint8_t* ops = data + 1;
    const std::uint8_t* replies = ops + nops;
    const std::size_t nreplies = size - 1 - nops;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::size_t sent = 0;
    while (sent < nreplies) {
        // Nothing reads the other end yet, so a blocking send could wait forever once the buffers
        // are full. With MSG_DONTWAIT the rest of the stream is dropped instead, and the client
        // sees it end early.
        const ssize_t n = ::send(fds[1], replies + sent, nreplies - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    Remote::Start();
    Remote::SetReplyTimeout(1000);
    RProfstore::Reset();
    RProfstore::SetRemote(true);
    // fds[0] is handed to Remote here; this function itself closes only fds[1].
    Remote::AdoptConnection(fds[0]);
    for (std::size_t i = 0; i < nops; ++i) RunOperation(ops[i]);
    // Messages for the user: never empty lines.
    for (const std::string& m : RProfstore::TakeFailures()) Check(!m.empty());
    RProfstore::Reset();
    Remote::Finish();
    ::close(fds[1]);
    return 0;
}
