// SHA-224 and SHA-256 (FIPS 180-4), with the processor's SHA extensions
// where present.
#include "SHA2.h"

#include <cstring>
#include <immintrin.h>

#include "CryptCpu.h"

namespace SHA2 {

// Computes SHA-224 and SHA-256 over a stream of bytes with one shared compression. Start picks the
// initial state and the number of output words, Absorb compresses whole blocks and buffers the
// rest, and Finish pads, adds the bit length and writes the digest; they must run in that order on
// a record. The byte count links them, since modulo 64 it gives the fill of the buffer. The
// context functions wrap these steps, and the final one releases the context. Compression runs on
// the SHA instructions or in portable code, with the same result expected from both.
alignas(16) const std::uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

using CryptUtil::LoadBE32;
using CryptUtil::Rotr32;

// The 16-byte alignment of the table matters: CompressShaNi reads it with aligned loads at every
// fourth entry, which would fault on a misaligned address.
constexpr const std::uint32_t (&K)[64] = RoundConstants;

void CompressPortable(std::uint32_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept {
    std::uint32_t W[16];
    while (nblocks-- > 0) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; ++i) W[i] = LoadBE32(p + 4 * i);

#define S0(x) (Rotr32((x), 2) ^ Rotr32((x), 13) ^ Rotr32((x), 22))
#define S1(x) (Rotr32((x), 6) ^ Rotr32((x), 11) ^ Rotr32((x), 25))
#define s0(x) (Rotr32((x), 7) ^ Rotr32((x), 18) ^ ((x) >> 3))
#define s1(x) (Rotr32((x), 17) ^ Rotr32((x), 19) ^ ((x) >> 10))
// Takes y where a bit of x is 1 and z where it is 0; MAJ below gives the value that at least two
// of its three inputs share.
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Only d and h are written. t1 is computed first because h is both an input to it and the place
// for the result, and the next round is called with the names rotated by one.
#define RND(a, b, c, d, e, f, g, h, k, w)                  \
    do {                                                   \
        std::uint32_t t1 = (h) + S1(e) + CH(e, f, g) + (k) + (w); \
        (d) += t1;                                         \
        (h) = t1 + S0(a) + MAJ(a, b, c);                   \
    } while (0)
// W is a ring of 16 words: offsets 14, 9 and 1 stand for t-2, t-7 and t-15, and the += supplies
// t-16, the old content of the slot. The update changes W, so WX must be evaluated once for each
// round and in order.
#define WX(t) \
    (W[(t) & 15] += s1(W[((t) + 14) & 15]) + W[((t) + 9) & 15] + s0(W[((t) + 1) & 15]))
// Eight rounds bring the rotated names back to their start, so the blocks can follow one another
// with the same variables.
#define ROUND8(t, WF)                                   \
    RND(a, b, c, d, e, f, g, h, K[(t)], WF((t)));       \
    RND(h, a, b, c, d, e, f, g, K[(t) + 1], WF((t) + 1)); \
    RND(g, h, a, b, c, d, e, f, K[(t) + 2], WF((t) + 2)); \
    RND(f, g, h, a, b, c, d, e, K[(t) + 3], WF((t) + 3)); \
    RND(e, f, g, h, a, b, c, d, K[(t) + 4], WF((t) + 4)); \
    RND(d, e, f, g, h, a, b, c, K[(t) + 5], WF((t) + 5)); \
    RND(c, d, e, f, g, h, a, b, K[(t) + 6], WF((t) + 6)); \
    RND(b, c, d, e, f, g, h, a, K[(t) + 7], WF((t) + 7))
#define W0(t) W[t]

        ROUND8(0, W0);
        ROUND8(8, W0);
        ROUND8(16, WX);
        ROUND8(24, WX);
        ROUND8(32, WX);
        ROUND8(40, WX);
        ROUND8(48, WX);
        ROUND8(56, WX);

#undef S0
#undef S1
#undef s0
#undef s1
#undef CH
#undef MAJ
#undef RND
#undef WX
#undef ROUND8
#undef W0

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        p += BlockLength;
    }
}

// Two rounds per sha256rnds2; the state lives as ABEF/CDGH halves and the
// message schedule runs three groups of four words ahead.
__attribute__((target("sha,sse4.1"))) void CompressShaNi(std::uint32_t state[8], const std::uint8_t* p,
                                                         std::size_t nblocks) noexcept {
    // Reverses the bytes within each 32-bit word but keeps the word order, unlike a full 16-byte
    // reversal: the first message word stays in the lowest lane.
    const __m128i MASK = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i TMP = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));     // DCBA
    __m128i STATE1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // HGFE
    TMP = _mm_shuffle_epi32(TMP, 0xB1);                                              // CDAB
    STATE1 = _mm_shuffle_epi32(STATE1, 0x1B);                                        // EFGH
    // sha256rnds2 wants the state split as ABEF and CDGH, so the two halves are regrouped once
    // here and put back after the last block, not for each block.
    __m128i STATE0 = _mm_alignr_epi8(TMP, STATE1, 8);                                // ABEF
    STATE1 = _mm_blend_epi16(STATE1, TMP, 0xF0);                                     // CDGH
    __m128i MSG, M0, M1, M2, M3;

#define LD(i) _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (i))), MASK)
// Each sha256rnds2 uses the two low words of MSG, so the shuffle brings the upper two down for the
// second call. The result of the first call is the new ABEF and the old ABEF becomes CDGH; the
// second call swaps the roles back, so the names are right again after four rounds.
#define RNDS(Mg, k)                                                                  \
    MSG = _mm_add_epi32(Mg, _mm_load_si128(reinterpret_cast<const __m128i*>(&K[k]))); \
    STATE1 = _mm_sha256rnds2_epu32(STATE1, STATE0, MSG);                             \
    MSG = _mm_shuffle_epi32(MSG, 0x0E);                                              \
    STATE0 = _mm_sha256rnds2_epu32(STATE0, STATE1, MSG)
// Finishes a schedule group that MSG1 has begun. The alignr picks the words at t-7: for words 16
// to 19, M3 and M2 together yield words 9 to 12. msg2 then adds the s1 terms, two of which depend
// on words made in the same step.
#define NEXT(Mn, Mg, Mp)                          \
    TMP = _mm_alignr_epi8(Mg, Mp, 4);             \
    Mn = _mm_add_epi32(Mn, TMP);                  \
    Mn = _mm_sha256msg2_epu32(Mn, Mg)
#define MSG1(a, b) a = _mm_sha256msg1_epu32(a, b)

    while (nblocks-- > 0) {
        const __m128i ABEF_SAVE = STATE0;
        const __m128i CDGH_SAVE = STATE1;
        M0 = LD(0);
        M1 = LD(1);
        M2 = LD(2);
        M3 = LD(3);

        RNDS(M0, 0);
        RNDS(M1, 4);  MSG1(M0, M1);
        RNDS(M2, 8);  MSG1(M1, M2);
        // NEXT has to come before MSG1 on this line: it reads M2 as plain words 8 to 11, and MSG1
        // then overwrites M2 as the start of a later group. M0 becomes words 16 to 19 for the next
        // line.
        RNDS(M3, 12); NEXT(M0, M3, M2); MSG1(M2, M3);
        RNDS(M0, 16); NEXT(M1, M0, M3); MSG1(M3, M0);
        RNDS(M1, 20); NEXT(M2, M1, M0); MSG1(M0, M1);
        RNDS(M2, 24); NEXT(M3, M2, M1); MSG1(M1, M2);
        RNDS(M3, 28); NEXT(M0, M3, M2); MSG1(M2, M3);
        RNDS(M0, 32); NEXT(M1, M0, M3); MSG1(M3, M0);
        RNDS(M1, 36); NEXT(M2, M1, M0); MSG1(M0, M1);
        RNDS(M2, 40); NEXT(M3, M2, M1); MSG1(M1, M2);
        RNDS(M3, 44); NEXT(M0, M3, M2); MSG1(M2, M3);
        RNDS(M0, 48); NEXT(M1, M0, M3); MSG1(M3, M0);
        // The MSG1 steps stop here because words 56 to 63, already begun in M2 and M3, are the
        // last ones needed.
        RNDS(M1, 52); NEXT(M2, M1, M0);
        RNDS(M2, 56); NEXT(M3, M2, M1);
        RNDS(M3, 60);

        // Adds the state from before this block, still in split form, as the portable code does
        // with its eight words.
        STATE0 = _mm_add_epi32(STATE0, ABEF_SAVE);
        STATE1 = _mm_add_epi32(STATE1, CDGH_SAVE);
        p += BlockLength;
    }

#undef LD
#undef RNDS
#undef NEXT
#undef MSG1

    TMP = _mm_shuffle_epi32(STATE0, 0x1B);        // FEBA
    STATE1 = _mm_shuffle_epi32(STATE1, 0xB1);     // DCHG
    STATE0 = _mm_blend_epi16(TMP, STATE1, 0xF0);  // DCBA
    STATE1 = _mm_alignr_epi8(STATE1, TMP, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), STATE0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), STATE1);
}

// The processor test guards the SHA instructions, which fault where they are not supported. Both
// routines take and leave the state in plain a to h order, so they can be mixed on one record.
void Compress(std::uint32_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept {
    if (CryptCpu::UseShaNi())
        CompressShaNi(state, p, nblocks);
    else
        CompressPortable(state, p, nblocks);
}

// The variants differ only in these starting values and in the number of words written out.
constexpr std::uint32_t IV224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
constexpr std::uint32_t IV256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

void CompressBlocks(std::uint32_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept {
    Compress(state, p, nblocks);
}

void Start(SHA2_CTX_RECORD& r, std::uint32_t variant) noexcept {
    // variant is the number of 32-bit output words, 7 or 8. Any value other than 7 is taken as 8,
    // which keeps the loop in Finish inside the state array.
    r.variant = variant == 7 ? 7 : 8;
    std::memcpy(r.state, r.variant == 7 ? IV224 : IV256, sizeof r.state);
    r.bytecount = 0;
}

void Absorb(SHA2_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept {
    if (len == 0) return;
    std::size_t used = static_cast<std::size_t>(r.bytecount % BlockLength);
    r.bytecount += len;
    // A partly filled buffer must be completed before the new data is compressed, or the blocks
    // would be out of order. With 60 bytes held and 10 arriving, fill is 4 and the other 6 are
    // kept for later.
    if (used != 0) {
        std::size_t fill = BlockLength - used;
        if (len < fill) {
            std::memcpy(r.buffer + used, data, len);
            return;
        }
        std::memcpy(r.buffer + used, data, fill);
        Compress(r.state, r.buffer, 1);
        data += fill;
        len -= fill;
    }
    std::size_t n = len / BlockLength;
    if (n != 0) Compress(r.state, data, n);
    data += n * BlockLength;
    len -= n * BlockLength;
    // The buffer is empty at this point, so the rest goes to its start; it is shorter than one
    // block.
    if (len != 0) std::memcpy(r.buffer, data, len);
}

void Finish(SHA2_CTX_RECORD& r, std::uint8_t* out) noexcept {
    std::size_t used = static_cast<std::size_t>(r.bytecount % BlockLength);
    r.buffer[used++] = 0x80;
    // Fewer than 8 bytes remain for the length, so this block is closed with zeros and the length
    // goes into another one. This happens when 56 to 63 bytes were left over.
    if (used > BlockLength - 8) {
        std::memset(r.buffer + used, 0, BlockLength - used);
        Compress(r.state, r.buffer, 1);
        used = 0;
    }
    std::memset(r.buffer + used, 0, BlockLength - 8 - used);
    // The length field counts bits, so 3 bytes are stored as 24.
    CryptUtil::StoreBE64(r.buffer + BlockLength - 8, r.bytecount * 8);
    Compress(r.state, r.buffer, 1);
    // Writes 4 * variant bytes, so out must have room for 28 or 32.
    for (std::uint32_t i = 0; i < r.variant; ++i) CryptUtil::StoreBE32(out + 4 * i, r.state[i]);
}

SHA2_CTX SHA224Init() {
    SHA2_CTX ctx = CryptUtil::MakeWiped<SHA2_CTX_RECORD>();
    Start(*ctx, 7);
    return ctx;
}

SHA2_CTX SHA256Init() {
    SHA2_CTX ctx = CryptUtil::MakeWiped<SHA2_CTX_RECORD>();
    Start(*ctx, 8);
    return ctx;
}

void SHA2Update(const SHA2_CTX& ctx, std::span<const std::uint8_t> data) {
    if (ctx) Absorb(*ctx, data.data(), data.size());
}

std::size_t SHA2Final(SHA2_CTX& ctx, std::span<std::uint8_t> digest) {
    if (!ctx) return 0;
    std::uint8_t out[32];
    Finish(*ctx, out);
    // Read before ctx.reset() frees the record. For SHA-224 it is 28, so the last 4 bytes of out,
    // which Finish does not set, are never copied.
    std::size_t len = 4 * ctx->variant;
    std::size_t n = digest.size() < len ? digest.size() : len;
    if (n != 0) std::memcpy(digest.data(), out, n);
    platform::SecureWipe(out, sizeof out);
    // Leaves the caller's context null, so a second call returns 0 and writes nothing.
    ctx.reset();
    return n;
}

}  // namespace SHA2
