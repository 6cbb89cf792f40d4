// MD5 message digest (RFC 1321).
#include "MD5.h"

#include <cstring>

namespace MD5 {
namespace {

using CryptUtil::LoadLE32;
using CryptUtil::Rotl32;

// The four rounds of RFC 1321 §3.4, written so that each step's boolean
// function shortens the dependency chain on b.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Takes x where z has a 1 bit and y where z has a 0 bit. The two masked halves never share a set
// bit, so adding them cannot carry and gives the same word as an OR.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Callers rotate the four variables from step to step (a,b,c,d then d,a,b,c), so the word just
// written is the b argument of the next step and no values have to be moved.
#define MD5_STEP(f, a, b, c, d, x, t, s)            \
    do {                                            \
        (a) += f((b), (c), (d)) + (x) + (t);        \
        (a) = Rotl32((a), (s)) + (b);               \
    } while (0)

// Runs nblocks consecutive 64-byte blocks through the state. The working words carry over from
// block to block and are stored back once at the end; p must have 64 * nblocks readable bytes.
void Compress(std::uint32_t state[4], const std::uint8_t* p, std::size_t nblocks) noexcept {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    while (nblocks-- > 0) {
        std::uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = LoadLE32(p + 4 * i);
        // The chaining value before this block, needed again after the 64 steps.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round 1 takes the message words in order, 0 to 15.
        MD5_STEP(MD5_F, a, b, c, d, X[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49b40821, 22);

        // Round 2 takes word (5*i + 1) mod 16 at step i: 1, 6, 11, 0, 5 and so on.
        MD5_STEP(MD5_G, a, b, c, d, X[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[12], 0x8d2a4c8a, 20);

        // Round 3 takes word (3*i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        MD5_STEP(MD5_H, a, b, c, d, X[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[2], 0xc4ac5665, 23);

        // Round 4 takes word 7*i mod 16: 0, 7, 14, 5, 12 and so on.
        MD5_STEP(MD5_I, a, b, c, d, X[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[9], 0xeb86d391, 21);

        // Adding the old chaining value keeps the block function from being run backwards; the
        // steps alone are invertible for a known block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
        p += BlockLength;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

}  // namespace

// The buffer is left as it is: with bytecount 0, none of its bytes count as pending input.
void Start(MD5_CTX_RECORD& r) noexcept {
    r.state[0] = 0x67452301;
    r.state[1] = 0xefcdab89;
    r.state[2] = 0x98badcfe;
    r.state[3] = 0x10325476;
    r.bytecount = 0;
}

// Input may arrive in pieces of any size. Between calls the buffer holds the bytecount % 64 bytes
// that do not yet fill a block.
void Absorb(MD5_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept {
    if (len == 0) return;
    // Must be taken before bytecount grows, since it is the fill level left by earlier calls.
    std::size_t used = static_cast<std::size_t>(r.bytecount % BlockLength);
    r.bytecount += len;
    if (used != 0) {
        // Example: with 60 bytes pending and 70 arriving, 4 complete the buffered block, 64 are
        // compressed straight from the input and 2 stay in the buffer.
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
    // Whole blocks are hashed where they lie, without a copy through the buffer.
    std::size_t n = len / BlockLength;
    if (n != 0) Compress(r.state, data, n);
    data += n * BlockLength;
    len -= n * BlockLength;
    if (len != 0) std::memcpy(r.buffer, data, len);
}

void Finish(MD5_CTX_RECORD& r, std::uint8_t out[DigestLength]) noexcept {
    std::size_t used = static_cast<std::size_t>(r.bytecount % BlockLength);
    // There is always room for this byte, because Absorb compresses a block as soon as it is full
    // and so leaves at most 63 pending.
    r.buffer[used++] = 0x80;
    // The length needs the last 8 bytes of a block. After a 55-byte message used is 56 and one
    // block suffices; after 56 bytes it is 57, so this block is zero-filled and the length goes
    // into a second one.
    if (used > BlockLength - 8) {
        std::memset(r.buffer + used, 0, BlockLength - used);
        Compress(r.state, r.buffer, 1);
        used = 0;
    }
    std::memset(r.buffer + used, 0, BlockLength - 8 - used);
    // The length is stored in bits and wraps modulo 2^64, as MD5 defines it.
    CryptUtil::StoreLE64(r.buffer + BlockLength - 8, r.bytecount * 8);
    Compress(r.state, r.buffer, 1);
    for (int i = 0; i < 4; ++i) CryptUtil::StoreLE32(out + 4 * i, r.state[i]);
}

MD5_CTX MD5Init() {
    MD5_CTX ctx = CryptUtil::MakeWiped<MD5_CTX_RECORD>();
    Start(*ctx);
    return ctx;
}

// The handle is const but the record it points to is updated. A null handle is ignored without
// notice.
void MD5Update(const MD5_CTX& ctx, std::span<const std::uint8_t> data) {
    if (ctx) Absorb(*ctx, data.data(), data.size());
}

// A short digest span receives the leading bytes only. The context is released even when the span
// is empty, and a second call on the same handle returns 0.
std::size_t MD5Final(MD5_CTX& ctx, std::span<std::uint8_t> digest) {
    if (!ctx) return 0;
    std::uint8_t out[DigestLength];
    Finish(*ctx, out);
    std::size_t n = digest.size() < DigestLength ? digest.size() : DigestLength;
    if (n != 0) std::memcpy(digest.data(), out, n);
    platform::SecureWipe(out, sizeof out);
    ctx.reset();
    return n;
}

}  // namespace MD5
