// DES and triple DES (FIPS 46-3, NIST SP 800-67) in ECB and CBC mode, streamed.
#include "DES.h"

#include <cstring>

#include "CipherStream.h"
#include "CryptUtil.h"

namespace DES {

// Opening a context expands the key into subkeys laid out in the order the rounds consume them, so
// both directions run the same block code and differ only in key order and CBC chaining. Input
// goes through CipherStream, which gathers bytes into whole blocks and calls back into Blocks;
// that loads big-endian halves, runs permutations and rounds, and carries the chaining value from
// call to call. One context serves one message in one direction: open, any number of DESEncrypt
// calls, then DESfinal, which also destroys it.
struct DESRecord {
    CipherStream::StreamState<BlockSize> s;
    bool longkey;  // triple DES
    // Subkeys in the order the direction uses them: 32 words per DES pass,
    // three passes for triple DES.
    std::uint32_t KS[96];
};

// Defined here because deletion needs the complete record; the wipe covers the subkeys, the
// chaining value and any buffered or held block.
void DESDelete::operator()(DESRecord* p) const noexcept { CryptUtil::WipeDelete<DESRecord>{}(p); }

namespace {

using CryptUtil::LoadBE32;
using CryptUtil::Rotl32;
using CryptUtil::Rotr32;
using CryptUtil::StoreBE32;

// ---- FIPS 46-3 tables.

constexpr std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4, 2,  8,  13, 7, 0, 9,  3, 4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9, 8,  15, 3,  0, 11, 1,  2, 12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7, 13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7, 2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5, 3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6, 4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7, 5,  11, 10, 15, 4, 2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5, 2,  8,  12, 3,  7, 0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5, 10, 6,  1,  13, 0,  11, 7,  4, 9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7, 14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5, 0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4, 1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11},
};

// Output bit i + 1 comes from input bit kP[i], where bit 1 is the most significant.
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill C, the rest D. Key bits 8, 16 up to 64, the parity bits, do not occur,
// so parity is neither checked nor used.
constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so C and D are back at their starting value after round 16.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// SP[k][x]: S-box k+1 of the 6-bit input x (bits in E order, first bit most
// significant) put through P, in the form of a half rotated left by one bit,
// which is how the rounds below keep both halves.
struct SPTables {
    std::uint32_t sp[8][64];
};

constexpr SPTables MakeSP() {
    SPTables t{};
    for (int k = 0; k < 8; ++k)
        for (int x = 0; x < 64; ++x) {
            // The outer two bits choose the row, the inner four the column: x = 37 (100101) gives
            // row 3, column 2, which is 8 in the first box.
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            // Places the four output bits where P expects this box. For k = 0, x = 0 the box gives
            // 14, so s = 0xE0000000; P turns that into 0x00808200, and the rotation below stores
            // 0x01010400.
            std::uint32_t s = std::uint32_t(kS[k][row * 16 + col]) << (4 * (7 - k));
            std::uint32_t p = 0;
            for (int i = 0; i < 32; ++i)
                if (s & (0x80000000u >> (kP[i] - 1))) p |= 0x80000000u >> i;
            t.sp[k][x] = (p << 1) | (p >> 31);
        }
    return t;
}

constexpr SPTables SP = MakeSP();

// The initial permutation as a network of bit-group swaps; leaves each half
// rotated left by one bit.
inline void IP(std::uint32_t& l, std::uint32_t& r) noexcept {
    std::uint32_t w;
    // w holds the bits in which two groups differ; xoring it into both sides swaps them. This step
    // trades the high nibbles of l's bytes for the low nibbles of r's.
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu; r ^= w; l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffffu; r ^= w; l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333u; l ^= w; r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ffu; l ^= w; r ^= w << 8;
    // Turning r first lines up the bits of the last swap, so it needs no shift, and gives r the
    // rotation the rounds expect; l gets its own after the swap.
    r = Rotl32(r, 1);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    l = Rotl32(l, 1);
}

// The exact inverse of IP.
inline void FP(std::uint32_t& l, std::uint32_t& r) noexcept {
    std::uint32_t w;
    l = Rotr32(l, 1);
    w = (l ^ r) & 0xaaaaaaaau; l ^= w; r ^= w;
    r = Rotr32(r, 1);
    w = ((r >> 8) ^ l) & 0x00ff00ffu; l ^= w; r ^= w << 8;
    w = ((r >> 2) ^ l) & 0x33333333u; l ^= w; r ^= w << 2;
    w = ((l >> 16) ^ r) & 0x0000ffffu; r ^= w; l ^= w << 16;
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu; r ^= w; l ^= w << 4;
}

inline std::uint32_t F(std::uint32_t r, const std::uint32_t* k) noexcept {
    // The half is already rotated left by one, so four bits to the right puts the inputs of
    // S-boxes 1, 3, 5 and 7 into the low six bits of the four bytes. The overlap of neighbouring
    // groups is the E expansion, which therefore needs no table.
    std::uint32_t w = Rotr32(r, 4) ^ k[0];
    std::uint32_t f = SP.sp[0][(w >> 24) & 0x3f] ^ SP.sp[2][(w >> 16) & 0x3f] ^ SP.sp[4][(w >> 8) & 0x3f] ^
                      SP.sp[6][w & 0x3f];
    // Without the rotation the same byte positions hold the inputs of boxes 2, 4, 6 and 8,
    // matching the second subkey word.
    w = r ^ k[1];
    f ^= SP.sp[1][(w >> 24) & 0x3f] ^ SP.sp[3][(w >> 16) & 0x3f] ^ SP.sp[5][(w >> 8) & 0x3f] ^
         SP.sp[7][w & 0x3f];
    return f;
}

// Sixteen rounds and the final exchange of the halves, so passes compose.
inline void Rounds(std::uint32_t& l, std::uint32_t& r, const std::uint32_t* ks) noexcept {
    // Two rounds per turn with l and r trading roles, which saves the exchange after each round.
    for (int i = 0; i < 8; ++i, ks += 4) {
        l ^= F(r, ks);
        r ^= F(l, ks + 2);
    }
    std::uint32_t t = l;
    l = r;
    r = t;
}

// Subkeys of one DES key, two words per round, in encryption order.
void KeySchedule(const std::uint8_t* key, std::uint32_t out[32]) {
    // Counts key bits from 1 at the top of key[0], as the tables do.
    auto bit = [key](int n) { return (key[(n - 1) / 8] >> (7 - (n - 1) % 8)) & 1; };
    std::uint32_t C = 0, D = 0;
    for (int i = 0; i < 28; ++i) C = (C << 1) | std::uint32_t(bit(kPC1[i]));
    for (int i = 28; i < 56; ++i) D = (D << 1) | std::uint32_t(bit(kPC1[i]));
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            C = ((C << 1) | (C >> 27)) & 0x0fffffffu;
            D = ((D << 1) | (D >> 27)) & 0x0fffffffu;
        }
        std::uint64_t CD = (std::uint64_t(C) << 28) | D;  // bits 1..56, bit 1 most significant
        std::uint32_t chunk[8] = {};
        for (int i = 0; i < 48; ++i) {
            // Bit n of CD lies 56 - n places up: the first entry, 14, is read with a shift of 42.
            std::uint32_t b = std::uint32_t(CD >> (56 - kPC2[i])) & 1;
            chunk[i / 6] = (chunk[i / 6] << 1) | b;
        }
        // Six-bit groups go one to a byte, even indexes in the first word and odd in the second,
        // exactly as F masks them out. Changing this layout means changing F too.
        out[2 * round] = chunk[0] << 24 | chunk[2] << 16 | chunk[4] << 8 | chunk[6];
        out[2 * round + 1] = chunk[1] << 24 | chunk[3] << 16 | chunk[5] << 8 | chunk[7];
    }
}

// One pass's subkeys for the given direction.
void PassKeys(const std::uint8_t* key, bool decrypt, std::uint32_t out[32]) {
    std::uint32_t ks[32];
    KeySchedule(key, ks);
    for (int round = 0; round < 16; ++round) {
        // Decryption is the same rounds with the subkeys reversed, so round 0 takes the pair of
        // round 15.
        int from = decrypt ? 15 - round : round;
        out[2 * round] = ks[2 * from];
        out[2 * round + 1] = ks[2 * from + 1];
    }
    platform::SecureWipe(ks, sizeof ks);
}

inline void CryptBlock(const DESRecord& c, std::uint32_t& l, std::uint32_t& r) noexcept {
    IP(l, r);
    Rounds(l, r, c.KS);
    if (c.longkey) {
        // The passes follow each other without FP and IP between them, since those two would
        // cancel out; the exchange ending Rounds leaves the halves ready for the next pass.
        Rounds(l, r, c.KS + 32);
        Rounds(l, r, c.KS + 64);
    }
    FP(l, r);
}

void Blocks(DESRecord& c, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    auto& s = c.s;
    std::uint32_t c0 = LoadBE32(s.chain), c1 = LoadBE32(s.chain + 4);
    for (; n > 0; --n, in += 8, out += 8) {
        std::uint32_t l = LoadBE32(in), r = LoadBE32(in + 4);
        if (!s.decrypt) {
            if (s.CBC) {
                l ^= c0;
                r ^= c1;
            }
            CryptBlock(c, l, r);
            c0 = l;
            c1 = r;
        } else {
            // The ciphertext is kept before it is transformed because it chains into the next
            // block, and out may be the same memory as in.
            const std::uint32_t in0 = l, in1 = r;
            CryptBlock(c, l, r);
            if (s.CBC) {
                l ^= c0;
                r ^= c1;
                c0 = in0;
                c1 = in1;
            }
        }
        StoreBE32(out, l);
        StoreBE32(out + 4, r);
    }
    // Storing the chaining value lets the next call continue the message, however the input was
    // split.
    if (s.CBC) {
        StoreBE32(s.chain, c0);
        StoreBE32(s.chain + 4, c1);
    }
}

DEScontext Open(bool decrypt, bool fullpadding, bool cbc, std::span<const std::uint8_t> key,
                std::span<const std::uint8_t> iv) {
    if (key.size() < 8) return nullptr;
    if (cbc && iv.size() < BlockSize) return nullptr;
    // The parentheses zero the record, so the stream starts with no collected bytes and no held
    // block.
    DEScontext ctx(new DESRecord());
    DESRecord& c = *ctx;
    c.s.decrypt = decrypt;
    c.s.CBC = cbc;
    c.s.fullpadding = fullpadding;
    if (cbc) std::memcpy(c.s.chain, iv.data(), BlockSize);
    // Length picks the cipher: 8 to 15 bytes give single DES on the first 8, 16 to 23 two-key
    // triple DES with K1 again as K3, and 24 or more three keys. Surplus bytes are ignored.
    if (key.size() >= 16) {
        c.longkey = true;
        const std::uint8_t* k1 = key.data();
        const std::uint8_t* k2 = key.data() + 8;
        const std::uint8_t* k3 = key.size() >= 24 ? key.data() + 16 : k1;
        // E(K3, D(K2, E(K1, x))); decryption runs the passes backwards.
        if (!decrypt) {
            PassKeys(k1, false, c.KS);
            PassKeys(k2, true, c.KS + 32);
            PassKeys(k3, false, c.KS + 64);
        } else {
            PassKeys(k3, true, c.KS);
            PassKeys(k2, false, c.KS + 32);
            PassKeys(k1, true, c.KS + 64);
        }
    } else {
        c.longkey = false;
        PassKeys(key.data(), decrypt, c.KS);
    }
    return ctx;
}

}  // namespace

DEScontext DESopen(bool decrypt, bool fullpadding, std::span<const std::uint8_t> key) {
    return Open(decrypt, fullpadding, false, key, {});
}

DEScontext DES_CBCopen(bool decrypt, bool fullpadding, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> IV) {
    return Open(decrypt, fullpadding, true, key, IV);
}

bool DESEncrypt(const DEScontext& ctx, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t& outpos) {
    if (!ctx) return false;
    DESRecord& c = *ctx;
    // The direction was fixed at opening, so this call deciphers too. On false, the output was too
    // short or overlapped the input, and neither the stream nor outpos has changed.
    return CipherStream::Process(c.s, input, output, outpos,
                                 [&c](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
                                     Blocks(c, in, out, n);
                                 });
}

bool DESfinal(DEScontext& ctx, std::span<std::uint8_t> output, std::size_t& outpos) {
    // A missing context counts as already finished, so a second call succeeds and writes nothing.
    if (!ctx) return true;
    DESRecord& c = *ctx;
    // With true, leftover input keeps the padding in place: 11 bytes deciphered with fullpadding
    // return the held block as all 8 bytes, and the 3 pending ones are dropped.
    bool ok = CipherStream::Final(c.s, output, outpos, true,
                                  [&c](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
                                      Blocks(c, in, out, n);
                                  });
    // The context goes even when the output was too short, so there is no retry; ask
    // FinalOutputSize for the room first.
    ctx.reset();
    return ok;
}

std::size_t ProcessOutputSize(const DEScontext& ctx, std::size_t inputlength) noexcept {
    // For 20 bytes on a fresh context this is 16, but 8 when deciphering with fullpadding, as the
    // last whole block is held back.
    return ctx ? CipherStream::ProcessSize(ctx->s, inputlength) : 0;
}

std::size_t FinalOutputSize(const DEScontext& ctx) noexcept {
    // An upper bound when deciphering: a held block ending in three bytes of padding writes 5
    // bytes, yet DESfinal still demands room for 8.
    return ctx ? CipherStream::FinalSize(ctx->s) : 0;
}

}  // namespace DES
