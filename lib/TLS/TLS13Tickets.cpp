// Ticket sealing for the server and the ticket store of the client.
#include "TLS13Tickets.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "AESGCM.h"
#include "OSRandom.h"
#include "TLS13KeySchedule.h"
#include "TLSWire.h"
#include "Wipe.h"

namespace TLS13Tickets {

namespace {

// Makes and opens the server's tickets and keeps those a client has received. The server stores no
// list: Seal encrypts the session state into the ticket under a key that lives as long as the
// process, and Open recovers it, so a ticket from an earlier run does not open. A sealed ticket is
// the nonce, the ciphertext and the tag, in that order. On the client's side StoreTicket files
// tickets by context and TakeTicket removes them, both under one mutex.
constexpr std::size_t kNonce = 12, kTag = 16;
// Tickets kept per server and in all by a client.
constexpr std::size_t kPerContext = 4, kClientMax = 256;

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The steady clock keeps ticket ages right when the system time is changed. Its values mean
// something only within this process.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's ticket key: made on first use, wiped at exit.
class TicketKey {
public:
    TicketKey() {
        platform::RandomBytes(key_);
        ctx_ = AESGCM::GCMopen(key_);
        // The raw key is needed only to set up the context, so it is cleared at once.
        platform::SecureWipe(key_.data(), key_.size());
    }
    const AESGCM::GCMcontext& Context() const { return ctx_; }

private:
    std::array<std::uint8_t, 32> key_{};
    AESGCM::GCMcontext ctx_;
};

const TicketKey& Key() {
    // A local static is built once even when several threads arrive together.
    static const TicketKey key;
    return key;
}

std::mutex gMu;
std::map<TLSsessID::Context, std::deque<ClientTicket>> gTickets;
// The sum of the sizes of all lists in gTickets; every change to a list has to adjust it under
// gMu.
std::size_t gCount = 0;

}  // namespace

Bytes Seal(const ServerState& state) {
    TLSWire::Writer w;
    w.U16(state.suite);
    // Big-endian, high byte first. The cast to unsigned keeps the shift free of sign effects.
    for (int i = 7; i >= 0; --i) w.U8(static_cast<std::uint8_t>(static_cast<std::uint64_t>(state.issued) >> (8 * i)));
    w.Put(state.context);
    const std::size_t p = w.Open(1);
    w.Put(state.psk);
    w.Close(p);
    // A reference to the writer's own buffer, so the wipe below clears the PSK there and not in a
    // copy.
    std::vector<std::uint8_t>& plain = w.Data();
    Bytes out(kNonce + plain.size() + kTag);
    platform::RandomBytes(std::span<std::uint8_t>(out.data(), kNonce));
    const bool ok = AESGCM::Seal(Key().Context(), std::span<const std::uint8_t>(out.data(), kNonce), {}, plain,
                                 std::span<std::uint8_t>(out.data() + kNonce, plain.size()),
                                 std::span<std::uint8_t>(out.data() + kNonce + plain.size(), kTag));
    platform::SecureWipe(plain.data(), plain.size());
    if (!ok) out.clear();
    return out;
}

std::optional<ServerState> Open(std::span<const std::uint8_t> ticket, std::int64_t now) {
    // The smallest ticket with an empty PSK: 12 + 16 + 2 + 8 + 32 + 1 = 71 bytes. The subtraction
    // in the next line relies on it.
    if (ticket.size() < kNonce + kTag + 2 + 8 + 32 + 1) return std::nullopt;
    const std::size_t n = ticket.size() - kNonce - kTag;
    SecretBytes plain(n);
    if (!AESGCM::Open(Key().Context(), ticket.first(kNonce), {}, ticket.subspan(kNonce, n), ticket.last(kTag), plain))
        return std::nullopt;
    TLSWire::Reader r(plain), psk;
    ServerState s;
    std::span<const std::uint8_t> issued, context;
    if (!r.U16(s.suite) || !r.Bytes(8, issued) || !r.Bytes(32, context) || !r.Prefixed8(psk) || !r.Empty())
        return std::nullopt;
    for (std::uint8_t b : issued) s.issued = static_cast<std::int64_t>(static_cast<std::uint64_t>(s.issued) << 8 | b);
    std::copy(context.begin(), context.end(), s.context.begin());
    s.psk.assign(psk.Rest().begin(), psk.Rest().end());
    // A now of 0 means the current time; another value lets the caller set it.
    const std::int64_t t = now != 0 ? now : NowSeconds();
    // A ticket issued in the future is refused, as after the clock was set back. An age of exactly
    // ServerLifetime still passes.
    if (t < s.issued || t - s.issued > ServerLifetime) return std::nullopt;
    return s;
}

bool StoreTicket(const Resumption& r, std::span<const std::uint8_t> body) {
    TLSWire::Reader m(body), nonce, ticket, exts;
    std::uint16_t l1 = 0, l2 = 0, a1 = 0, a2 = 0;
    if (!m.U16(l1) || !m.U16(l2) || !m.U16(a1) || !m.U16(a2) || !m.Prefixed8(nonce) || !m.Prefixed16(ticket) ||
        ticket.Empty() || !m.Prefixed16(exts) || !m.Empty())
        return false;
    ClientTicket t;
    t.lifetime = static_cast<std::uint32_t>(l1) << 16 | l2;
    t.ageAdd = static_cast<std::uint32_t>(a1) << 16 | a2;
    // False marks a message that breaks the rules; a ticket merely not kept gives true below.
    if (t.lifetime > MaxLifetime) return false;
    // A lifetime of 0 means "do not use" (RFC 8446 §4.6.1); so does a connection without a known server.
    if (t.lifetime == 0 || r.resumptionMaster.empty()) return true;
    t.ticket.assign(ticket.Rest().begin(), ticket.Rest().end());
    t.suite = r.suite;
    t.receivedMs = NowMs();
    t.psk = TLS13KeySchedule::ResumptionPSK(TLS13KeySchedule::SuiteOf(r.suite).mac, r.resumptionMaster, nonce.Rest());
    if (t.psk.empty()) return false;
    std::lock_guard lk(gMu);
    auto& list = gTickets[r.context];
    list.push_back(std::move(t));
    ++gCount;
    // The fifth ticket for a context pushes out the first, so the newest four stay.
    if (list.size() > kPerContext) {
        list.pop_front();
        --gCount;
    }
    // Past the total, the oldest context goes first.
    while (gCount > kClientMax && !gTickets.empty()) {
        auto oldest = gTickets.begin();
        // Contexts are compared by their newest ticket, and the one whose newest is oldest loses
        // its whole list.
        for (auto it = gTickets.begin(); it != gTickets.end(); ++it)
            if (!it->second.empty() && !oldest->second.empty() &&
                it->second.back().receivedMs < oldest->second.back().receivedMs)
                oldest = it;
        gCount -= oldest->second.size();
        gTickets.erase(oldest);
    }
    return true;
}

std::optional<ClientTicket> TakeTicket(const TLSsessID::Context& context) {
    std::lock_guard lk(gMu);
    const auto it = gTickets.find(context);
    if (it == gTickets.end()) return std::nullopt;
    const std::int64_t now = NowMs();
    std::optional<ClientTicket> out;
    // The newest ticket is tried first and expired ones are dropped on the way. What is returned
    // has left the store, so no ticket is handed out twice.
    while (!it->second.empty() && !out) {
        ClientTicket t = std::move(it->second.back());
        it->second.pop_back();
        --gCount;
        if (now - t.receivedMs < static_cast<std::int64_t>(t.lifetime) * 1000) out = std::move(t);
    }
    // Removing the emptied entry keeps the map free of contexts without tickets.
    if (it->second.empty()) gTickets.erase(it);
    return out;
}

std::uint32_t ObfuscatedAge(const ClientTicket& t) {
    // The sum wraps modulo 2^32, as the protocol intends: an age of 5000 ms with an ageAdd of
    // 0xFFFFFFFF gives 4999.
    return static_cast<std::uint32_t>(NowMs() - t.receivedMs) + t.ageAdd;
}

void ClearClientTickets() {
    std::lock_guard lk(gMu);
    gTickets.clear();
    gCount = 0;
}

std::size_t ClientTicketCount() {
    std::lock_guard lk(gMu);
    return gCount;
}

}  // namespace TLS13Tickets
