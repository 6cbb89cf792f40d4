// What a scripted TLS 1.3 server needs from a ClientHello: the
// legacy_session_id to echo and the client's X25519 key share.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "TLSWire.h"

namespace hellotest {

// ch is the whole handshake message (type and length first). FALSE for a
// malformed hello or one without a 32-byte X25519 share.
inline bool SessionIdAndX25519Share(const std::vector<std::uint8_t>& ch, std::vector<std::uint8_t>& sid,
                                    std::vector<std::uint8_t>& share) {
    if (ch.size() < 4) return false;
    TLSWire::Reader r(std::span<const std::uint8_t>(ch).subspan(4)), id, suites, comp, exts;
    std::uint16_t v = 0;
    std::span<const std::uint8_t> random;
    if (!r.U16(v) || !r.Bytes(32, random) || !r.Prefixed8(id) || !r.Prefixed16(suites) || !r.Prefixed8(comp) ||
        !r.Prefixed16(exts))
        return false;
    sid.assign(id.Rest().begin(), id.Rest().end());
    while (!exts.Empty()) {
        std::uint16_t type = 0;
        TLSWire::Reader d, list, key;
        std::uint16_t group = 0;
        if (!exts.U16(type) || !exts.Prefixed16(d)) return false;
        if (type == 51 && d.Prefixed16(list) && list.U16(group) && group == 29 && list.Prefixed16(key))
            share.assign(key.Rest().begin(), key.Rest().end());
    }
    return share.size() == 32;
}

}  // namespace hellotest
