// SHA-1 (FIPS 180-4), with the processor's SHA extensions where present.
#include "SHA1.h"

#include <cstring>
#include <immintrin.h>

#include "CryptCpu.h"

namespace SHA1 {
namespace {

using CryptUtil::LoadBE32;
using CryptUtil::Rotl32;

// Computes SHA-1 over a stream of bytes. Start sets the chaining value, Absorb compresses whole
// blocks and keeps the remainder in the record's buffer, and Finish pads that remainder and writes
// the digest, so they must run in that order. The byte count ties them together: modulo 64 it
// tells how much of the buffer is in use, and at the end it becomes the length field. Compression
// goes to one of two routines that must give identical results, and the SHA1Init, SHA1Update and
// SHA1Final calls wrap the same steps around an owned context.
void CompressPortable(std::uint32_t H[5], const std::uint8_t* p, std::size_t nblocks) noexcept {
    std::uint32_t a, b, c, d, e;
    std::uint32_t W[16];
    while (nblocks-- > 0) {
        a = H[0];
        b = H[1];
        c = H[2];
        d = H[3];
        e = H[4];
        for (int i = 0; i < 16; ++i) W[i] = LoadBE32(p + 4 * i);

// W is a ring of 16 words, so offsets 13, 8 and 2 modulo 16 mean t-3, t-8 and t-14. At t = 16 the
// new word replaces W[0], which no later round needs.
#define SHA1_W(t) \
    (W[(t) & 15] = Rotl32(W[((t) + 13) & 15] ^ W[((t) + 8) & 15] ^ W[((t) + 2) & 15] ^ W[(t) & 15], 1))
// Only e and b change; instead of moving five variables, each following round is called with the
// names rotated by one place. After five rounds the names line up again, which is why SHA1_5 can
// be repeated unchanged.
#define SHA1_R(a, b, c, d, e, f, k, w)                  \
    do {                                                \
        (e) += Rotl32((a), 5) + (f) + (k) + (w);        \
        (b) = Rotl32((b), 30);                          \
    } while (0)
// Picks c where a bit of b is 1 and d where it is 0, without needing a NOT.
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PAR(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_5(t, F, K, WX)                            \
    SHA1_R(a, b, c, d, e, F(b, c, d), K, WX(t));       \
    SHA1_R(e, a, b, c, d, F(a, b, c), K, WX(t + 1));   \
    SHA1_R(d, e, a, b, c, F(e, a, b), K, WX(t + 2));   \
    SHA1_R(c, d, e, a, b, F(d, e, a), K, WX(t + 3));   \
    SHA1_R(b, c, d, e, a, F(c, d, e), K, WX(t + 4))
#define SHA1_W0(t) W[t]

        SHA1_5(0, SHA1_CH, 0x5a827999u, SHA1_W0);
        SHA1_5(5, SHA1_CH, 0x5a827999u, SHA1_W0);
        SHA1_5(10, SHA1_CH, 0x5a827999u, SHA1_W0);
        // This group is written out because it straddles the change of source: round 15 still
        // reads a loaded word, while round 16 is the first to compute one.
        SHA1_R(a, b, c, d, e, SHA1_CH(b, c, d), 0x5a827999u, W[15]);
        SHA1_R(e, a, b, c, d, SHA1_CH(a, b, c), 0x5a827999u, SHA1_W(16));
        SHA1_R(d, e, a, b, c, SHA1_CH(e, a, b), 0x5a827999u, SHA1_W(17));
        SHA1_R(c, d, e, a, b, SHA1_CH(d, e, a), 0x5a827999u, SHA1_W(18));
        SHA1_R(b, c, d, e, a, SHA1_CH(c, d, e), 0x5a827999u, SHA1_W(19));
        SHA1_5(20, SHA1_PAR, 0x6ed9eba1u, SHA1_W);
        SHA1_5(25, SHA1_PAR, 0x6ed9eba1u, SHA1_W);
        SHA1_5(30, SHA1_PAR, 0x6ed9eba1u, SHA1_W);
        SHA1_5(35, SHA1_PAR, 0x6ed9eba1u, SHA1_W);
        SHA1_5(40, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
        SHA1_5(45, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
        SHA1_5(50, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
        SHA1_5(55, SHA1_MAJ, 0x8f1bbcdcu, SHA1_W);
        SHA1_5(60, SHA1_PAR, 0xca62c1d6u, SHA1_W);
        SHA1_5(65, SHA1_PAR, 0xca62c1d6u, SHA1_W);
        SHA1_5(70, SHA1_PAR, 0xca62c1d6u, SHA1_W);
        SHA1_5(75, SHA1_PAR, 0xca62c1d6u, SHA1_W);

#undef SHA1_W
#undef SHA1_R
#undef SHA1_CH
#undef SHA1_PAR
#undef SHA1_MAJ
#undef SHA1_5
#undef SHA1_W0

        H[0] += a;
        H[1] += b;
        H[2] += c;
        H[3] += d;
        H[4] += e;
        p += BlockLength;
    }
}

// Four rounds per instruction; the message schedule runs three groups ahead
// (sha1msg1, xor, sha1msg2), as the instruction set reference lays it out.
__attribute__((target("sha,sse4.1"))) void CompressShaNi(std::uint32_t H[5], const std::uint8_t* p,
                                                         std::size_t nblocks) noexcept {
    // Reverses all 16 bytes, which turns the big-endian words into native ones and puts the first
    // word in the highest lane, where the SHA-1 instructions expect it.
    const __m128i MASK = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i ABCD = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H));
    __m128i E0 = _mm_set_epi32(static_cast<int>(H[4]), 0, 0, 0);
    // Reverses the lanes so that a sits on top, matching the message order; the same shuffle after
    // the loop restores memory order.
    ABCD = _mm_shuffle_epi32(ABCD, 0x1B);
    __m128i E1, M0, M1, M2, M3;

#define LD(i) _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (i))), MASK)
// sha1nexte rotates the top lane of E1, the a of four rounds earlier, by 30 to get the current e
// and adds the message words. ABCD is saved in E0 first because the next group derives its e from
// it; R_EVEN does the same with E0 and E1 swapped.
#define R_ODD(Mg, f)                       \
    E1 = _mm_sha1nexte_epu32(E1, Mg);      \
    E0 = ABCD;                             \
    ABCD = _mm_sha1rnds4_epu32(ABCD, E1, f)
#define R_EVEN(Mg, f)                      \
    E0 = _mm_sha1nexte_epu32(E0, Mg);      \
    E1 = ABCD;                             \
    ABCD = _mm_sha1rnds4_epu32(ABCD, E0, f)
#define MSG1(a, b) a = _mm_sha1msg1_epu32(a, b)
#define MSG2(a, b) a = _mm_sha1msg2_epu32(a, b)
#define XOR(a, b) a = _mm_xor_si128(a, b)

    while (nblocks-- > 0) {
        const __m128i ABCD_SAVE = ABCD;
        const __m128i E0_SAVE = E0;
        M0 = LD(0);
        M1 = LD(1);
        M2 = LD(2);
        M3 = LD(3);

        // The first group adds e directly, since E0 holds a real e here and not an older a that
        // still needs rotating.
        E0 = _mm_add_epi32(E0, M0);
        E1 = ABCD;
        ABCD = _mm_sha1rnds4_epu32(ABCD, E0, 0);
        // Each schedule group takes three steps before use: M0 gets MSG1 here, XOR on the next
        // line and MSG2 on the one after, and then serves as words 16 to 19. The second argument
        // of the round macros selects the function and constant and changes every 20 rounds, that
        // is every five groups.
        R_ODD(M1, 0);  MSG1(M0, M1);
        R_EVEN(M2, 0); MSG1(M1, M2); XOR(M0, M2);
        R_ODD(M3, 0);  MSG2(M0, M3); MSG1(M2, M3); XOR(M1, M3);
        R_EVEN(M0, 0); MSG2(M1, M0); MSG1(M3, M0); XOR(M2, M0);
        R_ODD(M1, 1);  MSG2(M2, M1); MSG1(M0, M1); XOR(M3, M1);
        R_EVEN(M2, 1); MSG2(M3, M2); MSG1(M1, M2); XOR(M0, M2);
        R_ODD(M3, 1);  MSG2(M0, M3); MSG1(M2, M3); XOR(M1, M3);
        R_EVEN(M0, 1); MSG2(M1, M0); MSG1(M3, M0); XOR(M2, M0);
        R_ODD(M1, 1);  MSG2(M2, M1); MSG1(M0, M1); XOR(M3, M1);
        R_EVEN(M2, 2); MSG2(M3, M2); MSG1(M1, M2); XOR(M0, M2);
        R_ODD(M3, 2);  MSG2(M0, M3); MSG1(M2, M3); XOR(M1, M3);
        R_EVEN(M0, 2); MSG2(M1, M0); MSG1(M3, M0); XOR(M2, M0);
        R_ODD(M1, 2);  MSG2(M2, M1); MSG1(M0, M1); XOR(M3, M1);
        R_EVEN(M2, 2); MSG2(M3, M2); MSG1(M1, M2); XOR(M0, M2);
        R_ODD(M3, 3);  MSG2(M0, M3); MSG1(M2, M3); XOR(M1, M3);
        R_EVEN(M0, 3); MSG2(M1, M0); MSG1(M3, M0); XOR(M2, M0);
        // No new MSG1 starts from here on, because only words 72 to 79 are still to be finished.
        R_ODD(M1, 3);  MSG2(M2, M1); XOR(M3, M1);
        R_EVEN(M2, 3); MSG2(M3, M2);
        R_ODD(M3, 3);

        // E0 holds the state from before the last four rounds, so its a still needs the rotation;
        // the same instruction adds the saved e of this block.
        E0 = _mm_sha1nexte_epu32(E0, E0_SAVE);
        ABCD = _mm_add_epi32(ABCD, ABCD_SAVE);
        p += BlockLength;
    }

#undef LD
#undef R_ODD
#undef R_EVEN
#undef MSG1
#undef MSG2
#undef XOR

    ABCD = _mm_shuffle_epi32(ABCD, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(H), ABCD);
    H[4] = static_cast<std::uint32_t>(_mm_extract_epi32(E0, 3));
}

void Compress(std::uint32_t H[5], const std::uint8_t* p, std::size_t nblocks) noexcept {
    // The SHA instructions fault on a processor without them, so CompressShaNi may be reached only
    // through this test.
    if (CryptCpu::UseShaNi())
        CompressShaNi(H, p, nblocks);
    else
        CompressPortable(H, p, nblocks);
}

}  // namespace

void CompressBlocks(std::uint32_t H[5], const std::uint8_t* p, std::size_t nblocks) noexcept {
    Compress(H, p, nblocks);
}

void Start(SHA1_CTX_RECORD& r) noexcept {
    r.H[0] = 0x67452301;
    r.H[1] = 0xefcdab89;
    r.H[2] = 0x98badcfe;
    r.H[3] = 0x10325476;
    r.H[4] = 0xc3d2e1f0;
    // A count of 0 marks the buffer as empty, so its old bytes need no clearing.
    r.bytecount = 0;
}

void Absorb(SHA1_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept {
    if (len == 0) return;
    // Must be read before the count grows. With 100 bytes absorbed and 50 more arriving, used is
    // 36 and fill 28: one block is compressed and 22 bytes stay in the buffer.
    std::size_t used = static_cast<std::size_t>(r.bytecount % BlockLength);
    r.bytecount += len;
    if (used != 0) {
        std::size_t fill = BlockLength - used;
        if (len < fill) {
            std::memcpy(r.buffer + used, data, len);
            return;
        }
        std::memcpy(r.buffer + used, data, fill);
        Compress(r.H, r.buffer, 1);
        data += fill;
        len -= fill;
    }
    // Whole blocks are compressed straight from the caller's memory without a copy.
    std::size_t n = len / BlockLength;
    if (n != 0) Compress(r.H, data, n);
    data += n * BlockLength;
    len -= n * BlockLength;
    if (len != 0) std::memcpy(r.buffer, data, len);
}

void Finish(SHA1_CTX_RECORD& r, std::uint8_t out[DigestLength]) noexcept {
    std::size_t used = static_cast<std::size_t>(r.bytecount % BlockLength);
    // There is always room for this byte, since Absorb never leaves a full block behind and used
    // is at most 63.
    r.buffer[used++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes left over used becomes 56 and everything
    // fits; with 56 it becomes 57 and a second block is needed.
    if (used > BlockLength - 8) {
        std::memset(r.buffer + used, 0, BlockLength - used);
        Compress(r.H, r.buffer, 1);
        used = 0;
    }
    std::memset(r.buffer + used, 0, BlockLength - 8 - used);
    CryptUtil::StoreBE64(r.buffer + BlockLength - 8, r.bytecount * 8);
    Compress(r.H, r.buffer, 1);
    for (int i = 0; i < 5; ++i) CryptUtil::StoreBE32(out + 4 * i, r.H[i]);
}

SHA1_CTX SHA1Init() {
    SHA1_CTX ctx = CryptUtil::MakeWiped<SHA1_CTX_RECORD>();
    Start(*ctx);
    return ctx;
}

// A null context, such as one already finished, is ignored.
void SHA1Update(const SHA1_CTX& ctx, std::span<const std::uint8_t> data) {
    if (ctx) Absorb(*ctx, data.data(), data.size());
}

std::size_t SHA1Final(SHA1_CTX& ctx, std::span<std::uint8_t> digest) {
    if (!ctx) return 0;
    // Finish writes 20 bytes whatever the caller's span can hold, so the digest goes through a
    // local buffer that is cut to size and then wiped.
    std::uint8_t out[DigestLength];
    Finish(*ctx, out);
    std::size_t n = digest.size() < DigestLength ? digest.size() : DigestLength;
    if (n != 0) std::memcpy(digest.data(), out, n);
    platform::SecureWipe(out, sizeof out);
    ctx.reset();
    return n;
}

}  // namespace SHA1
