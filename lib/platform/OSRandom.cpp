// Unpredictable bytes from the operating system.
#include "OSRandom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace platform {

void RandomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The kernel may deliver fewer bytes than asked, or be interrupted by a signal, so the
        // loop continues behind the bytes already filled.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("getrandom failed: no source of secure random numbers\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::uint32_t RandomU32() {
    std::uint8_t b[4];
    RandomBytes(b);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

std::uint32_t RandomBelow(std::uint32_t bound) {
    if (bound == 0) return 0;
    // Reject the top sliver that would make low values more likely.
    const std::uint32_t limit = static_cast<std::uint32_t>(-bound) % bound;
    // limit is 2^32 mod bound. For bound 10 it is 6: values 0 to 5 are drawn again, and the
    // 4294967290 values left divide evenly among ten results.
    for (;;) {
        std::uint32_t r = RandomU32();
        if (r >= limit) return r % bound;
    }
}

}  // namespace platform
