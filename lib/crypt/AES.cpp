// AES block cipher (FIPS 197) in ECB and CBC mode, streamed; AES-NI where the
// processor has it, table-driven portable code otherwise.
#include "AES.h"

#include <array>
#include <cstring>
#include <immintrin.h>

#include "CipherStream.h"
#include "CryptCpu.h"
#include "CryptUtil.h"
#include "SHA2.h"

namespace AES {

// State of one open cipher. Open fills the keys and modes once; later calls change only s, which
// carries the buffered input and the chaining block from call to call. useNi decides which key
// form the block functions read: rk for the instructions, rkw for the tables.
struct AESRecord {
    CipherStream::StreamState<BlockSize> s;
    bool useNi;
    // 4, 6 or 8 words, giving 10, 12 or 14 rounds.
    std::uint32_t Nk;  // key length in 32-bit words
    std::uint32_t Nr;  // rounds: Nk + 6
    // Round keys in the order the cipher direction uses them: the FIPS 197
    // schedule for encryption, the equivalent inverse cipher's for decryption.
    alignas(16) std::uint8_t rk[15 * 16];  // AES-NI form
    // Sized for the longest schedule: 14 rounds need 15 round keys of four words.
    std::uint32_t rkw[60];                 // portable form
};

// Placed after the struct because deleting the record needs its complete type.
void AESDelete::operator()(AESRecord* p) const noexcept { CryptUtil::WipeDelete<AESRecord>{}(p); }

namespace {

using CryptUtil::LoadBE32;
using CryptUtil::StoreBE32;

// ---- Tables, computed at compile time from the field arithmetic of FIPS 197.

constexpr std::uint8_t XTime(std::uint8_t x) {
    // Multiplies by x in GF(2^8). The cast drops the bit shifted out of the byte, and 0x1B folds
    // it back in: 0x80 becomes 0x1B, while 0x40 simply becomes 0x80.
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}
// Shift-and-add multiplication with XOR as the addition: GMul(s, 3) is s ^ XTime(s). Its running
// time depends on b, which does not matter as the tables are built at compile time.
constexpr std::uint8_t GMul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}
// The first byte lands in the top bits, matching LoadBE32, so row 0 of a state column is always
// the highest byte.
constexpr std::uint32_t Word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return std::uint32_t(b0) << 24 | std::uint32_t(b1) << 16 | std::uint32_t(b2) << 8 | b3;
}

// Each Te entry joins the S-box and the MixColumns product of one byte, and Td does the same for
// the inverse cipher. A full round then takes four look-ups and a key XOR per column.
struct Tables {
    std::uint8_t sbox[256];
    std::uint8_t inv[256];
    std::uint32_t Te[4][256];
    std::uint32_t Td[4][256];
};

constexpr Tables MakeTables() {
    Tables t{};
    std::uint8_t exp[256] = {}, log[256] = {};
    std::uint8_t x = 1;
    // The powers of 3 visit all 255 non-zero field elements once, so log is set for every index
    // but 0, which the next loop treats apart.
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<std::uint8_t>(i);
        x = static_cast<std::uint8_t>(x ^ XTime(x));  // times 3, a generator
    }
    for (int a = 0; a < 256; ++a) {
        // If a is 3^n, its inverse is 3^(255 - n). The modulo handles a = 1, where 255 - 0 must
        // wrap to exponent 0. Zero has no inverse and maps to itself.
        std::uint8_t b = a == 0 ? 0 : exp[(255 - log[a]) % 255];
        std::uint8_t s = b;
        // XORs b with its four left rotations. For a = 1, b is 1, the rotations give 0x1F, and
        // 0x1F ^ 0x63 = 0x7C.
        for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((b << k) | (b >> (8 - k)));
        s ^= 0x63;
        t.sbox[a] = s;
        // Filled by output value, so inv is complete only when this loop ends. That is why the Td
        // entries, which read inv[a], are made in a second loop.
        t.inv[s] = static_cast<std::uint8_t>(a);
    }
    for (int a = 0; a < 256; ++a) {
        std::uint8_t s = t.sbox[a];
        // The column for one input byte: a = 0 has s = 0x63, so 2s = 0xC6 and 3s = 0xA5, giving
        // 0xC66363A5.
        std::uint32_t e = Word(GMul(s, 2), s, s, GMul(s, 3));
        std::uint8_t i = t.inv[a];
        std::uint32_t d = Word(GMul(i, 14), GMul(i, 9), GMul(i, 13), GMul(i, 11));
        for (int r = 0; r < 4; ++r) {
            // Table r is table 0 rotated right by r bytes, one table for each row. r = 0 bypasses
            // the rotation, since a rotate built from two shifts would shift by 32 there, which is
            // undefined.
            t.Te[r][a] = r == 0 ? e : CryptUtil::Rotr32(e, 8 * r);
            t.Td[r][a] = r == 0 ? d : CryptUtil::Rotr32(d, 8 * r);
        }
    }
    return t;
}

// Evaluated by the compiler, so the tables need no start-up code and exist before any other static
// object is constructed.
constexpr Tables T = MakeTables();

std::uint32_t SubWord(std::uint32_t w) {
    return Word(T.sbox[w >> 24], T.sbox[(w >> 16) & 0xFF], T.sbox[(w >> 8) & 0xFF], T.sbox[w & 0xFF]);
}

// The Td tables contain the inverse S-box as well, so each byte first goes through the forward
// S-box. The two cancel and only inverse MixColumns remains.
std::uint32_t InvMixColumn(std::uint32_t w) {
    return T.Td[0][T.sbox[w >> 24]] ^ T.Td[1][T.sbox[(w >> 16) & 0xFF]] ^ T.Td[2][T.sbox[(w >> 8) & 0xFF]] ^
           T.Td[3][T.sbox[w & 0xFF]];
}

// FIPS 197 §5.2, with the S-box step supplied: table look-ups on the portable path, the
// processor's instruction where it has AES-NI (no key-dependent memory reads there).
template <typename SubWordFn>
void ExpandKey(const std::uint8_t* key, std::uint32_t Nk, std::uint32_t w[60], SubWordFn sub) {
    // Four words for each of Nk + 7 round keys: 44, 52 or 60. The last fills w exactly.
    const std::uint32_t total = 4 * (Nk + 7);
    for (std::uint32_t i = 0; i < Nk; ++i) w[i] = LoadBE32(key + 4 * i);
    std::uint8_t rcon = 1;
    for (std::uint32_t i = Nk; i < total; ++i) {
        std::uint32_t temp = w[i - 1];
        if (i % Nk == 0) {
            // Every Nk-th word is rotated, substituted and mixed with a round constant in its top
            // byte. The constant doubles in the field each time, so after 0x80 comes 0x1B and not
            // 0.
            temp = sub(CryptUtil::Rotl32(temp, 8)) ^ (std::uint32_t(rcon) << 24);
            rcon = XTime(rcon);
        } else if (Nk > 6 && i % Nk == 4) {
            // Happens only for 256-bit keys, where the middle word of each group of eight gets an
            // extra substitution without rotation or constant.
            temp = sub(temp);
        }
        w[i] = w[i - Nk] ^ temp;
    }
}

// ---- Portable cipher.

void EncryptBlock(const std::uint32_t* rk, std::uint32_t Nr, const std::uint8_t* in, std::uint8_t* out) {
    // The whole block is in s0 to s3 before the first store, so in and out may be the same
    // address.
    std::uint32_t s0 = LoadBE32(in) ^ rk[0], s1 = LoadBE32(in + 4) ^ rk[1];
    std::uint32_t s2 = LoadBE32(in + 8) ^ rk[2], s3 = LoadBE32(in + 12) ^ rk[3];
    // Runs Nr - 1 full rounds; the last one is done separately below.
    for (std::uint32_t r = 1; r < Nr; ++r) {
        rk += 4;
        // ShiftRows is carried out by the choice of columns: row 0 comes from s0, row 1 from s1,
        // row 2 from s2 and row 3 from s3.
        std::uint32_t t0 = T.Te[0][s0 >> 24] ^ T.Te[1][(s1 >> 16) & 0xFF] ^ T.Te[2][(s2 >> 8) & 0xFF] ^
                           T.Te[3][s3 & 0xFF] ^ rk[0];
        std::uint32_t t1 = T.Te[0][s1 >> 24] ^ T.Te[1][(s2 >> 16) & 0xFF] ^ T.Te[2][(s3 >> 8) & 0xFF] ^
                           T.Te[3][s0 & 0xFF] ^ rk[1];
        std::uint32_t t2 = T.Te[0][s2 >> 24] ^ T.Te[1][(s3 >> 16) & 0xFF] ^ T.Te[2][(s0 >> 8) & 0xFF] ^
                           T.Te[3][s1 & 0xFF] ^ rk[2];
        std::uint32_t t3 = T.Te[0][s3 >> 24] ^ T.Te[1][(s0 >> 16) & 0xFF] ^ T.Te[2][(s1 >> 8) & 0xFF] ^
                           T.Te[3][s2 & 0xFF] ^ rk[3];
        // Every new column depends on all four old ones, so the state is replaced only after t0 to
        // t3 are complete.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The final round has no MixColumns, so it uses the plain S-box and not the combined tables.
    StoreBE32(out, Word(T.sbox[s0 >> 24], T.sbox[(s1 >> 16) & 0xFF], T.sbox[(s2 >> 8) & 0xFF],
                        T.sbox[s3 & 0xFF]) ^ rk[0]);
    StoreBE32(out + 4, Word(T.sbox[s1 >> 24], T.sbox[(s2 >> 16) & 0xFF], T.sbox[(s3 >> 8) & 0xFF],
                            T.sbox[s0 & 0xFF]) ^ rk[1]);
    StoreBE32(out + 8, Word(T.sbox[s2 >> 24], T.sbox[(s3 >> 16) & 0xFF], T.sbox[(s0 >> 8) & 0xFF],
                            T.sbox[s1 & 0xFF]) ^ rk[2]);
    StoreBE32(out + 12, Word(T.sbox[s3 >> 24], T.sbox[(s0 >> 16) & 0xFF], T.sbox[(s1 >> 8) & 0xFF],
                             T.sbox[s2 & 0xFF]) ^ rk[3]);
}

// Has the same shape as EncryptBlock, but the rows are taken from columns in the opposite
// direction (s0, s3, s2, s1). It relies on rkw being in decryption order with the inner keys
// transformed; an encryption schedule would give wrong text.
void DecryptBlock(const std::uint32_t* rk, std::uint32_t Nr, const std::uint8_t* in, std::uint8_t* out) {
    std::uint32_t s0 = LoadBE32(in) ^ rk[0], s1 = LoadBE32(in + 4) ^ rk[1];
    std::uint32_t s2 = LoadBE32(in + 8) ^ rk[2], s3 = LoadBE32(in + 12) ^ rk[3];
    for (std::uint32_t r = 1; r < Nr; ++r) {
        rk += 4;
        std::uint32_t t0 = T.Td[0][s0 >> 24] ^ T.Td[1][(s3 >> 16) & 0xFF] ^ T.Td[2][(s2 >> 8) & 0xFF] ^
                           T.Td[3][s1 & 0xFF] ^ rk[0];
        std::uint32_t t1 = T.Td[0][s1 >> 24] ^ T.Td[1][(s0 >> 16) & 0xFF] ^ T.Td[2][(s3 >> 8) & 0xFF] ^
                           T.Td[3][s2 & 0xFF] ^ rk[1];
        std::uint32_t t2 = T.Td[0][s2 >> 24] ^ T.Td[1][(s1 >> 16) & 0xFF] ^ T.Td[2][(s0 >> 8) & 0xFF] ^
                           T.Td[3][s3 & 0xFF] ^ rk[2];
        std::uint32_t t3 = T.Td[0][s3 >> 24] ^ T.Td[1][(s2 >> 16) & 0xFF] ^ T.Td[2][(s1 >> 8) & 0xFF] ^
                           T.Td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    StoreBE32(out, Word(T.inv[s0 >> 24], T.inv[(s3 >> 16) & 0xFF], T.inv[(s2 >> 8) & 0xFF],
                        T.inv[s1 & 0xFF]) ^ rk[0]);
    StoreBE32(out + 4, Word(T.inv[s1 >> 24], T.inv[(s0 >> 16) & 0xFF], T.inv[(s3 >> 8) & 0xFF],
                            T.inv[s2 & 0xFF]) ^ rk[1]);
    StoreBE32(out + 8, Word(T.inv[s2 >> 24], T.inv[(s1 >> 16) & 0xFF], T.inv[(s0 >> 8) & 0xFF],
                            T.inv[s3 & 0xFF]) ^ rk[2]);
    StoreBE32(out + 12, Word(T.inv[s3 >> 24], T.inv[(s2 >> 16) & 0xFF], T.inv[(s1 >> 8) & 0xFF],
                             T.inv[s0 & 0xFF]) ^ rk[3]);
}

void Xor16(std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* b) {
    for (int i = 0; i < 16; ++i) d[i] = a[i] ^ b[i];
}

// Handles n whole blocks one at a time. s.chain is brought up to date after each CBC block, so the
// next call carries on where this one stopped.
void BlocksPortable(AESRecord& c, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    auto& s = c.s;
    for (; n > 0; --n, in += 16, out += 16) {
        if (!s.decrypt) {
            if (s.CBC) {
                // The XOR goes into a local block so that the caller's input is not modified.
                std::uint8_t x[16];
                Xor16(x, in, s.chain);
                EncryptBlock(c.rkw, c.Nr, x, out);
                std::memcpy(s.chain, out, 16);
            } else {
                EncryptBlock(c.rkw, c.Nr, in, out);
            }
        } else if (s.CBC) {
            std::uint8_t ct[16], pt[16];
            // The cipher text is kept aside because out may be the same memory as in, and the next
            // block still needs it for chaining after the plain text is written.
            std::memcpy(ct, in, 16);
            DecryptBlock(c.rkw, c.Nr, ct, pt);
            Xor16(out, pt, s.chain);
            std::memcpy(s.chain, ct, 16);
        } else {
            DecryptBlock(c.rkw, c.Nr, in, out);
        }
    }
}

// ---- AES-NI. Eight independent blocks are kept in flight wherever the mode
// allows it (ECB both ways, CBC decryption), so the pipelined AES units stay
// busy; CBC encryption is inherently one block after another.

#define AESNI __attribute__((target("aes,sse4.1")))

// Uses the unaligned form because callers' buffers can start at any address.
AESNI inline __m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
AESNI inline void Store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// SubWord by aeskeygenassist, which applies the S-box to dword 1 of its operand into dword 0
// (rcon 0, no rotation there). The instruction sees the bytes little-endian.
AESNI std::uint32_t SubWordNi(std::uint32_t w) {
    const __m128i x = _mm_set_epi32(0, 0, int(__builtin_bswap32(w)), 0);
    return __builtin_bswap32(std::uint32_t(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0))));
}

AESNI void MakeDecryptKeysNi(std::uint8_t* rk, std::uint32_t Nr) {
    // Equivalent inverse cipher: round keys reversed, the inner ones through
    // InvMixColumns.
    __m128i k[15];
    // The whole schedule is read into k first, because the stores below overwrite rk in a
    // different order.
    for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Load(rk + 16 * i);
    Store(rk, k[Nr]);
    // For Nr = 10, slot 1 receives key 9 and slot 9 receives key 1. The two outer keys stay
    // untransformed because no inverse MixColumns step comes between them and the plain XOR that
    // uses them.
    for (std::uint32_t i = 1; i < Nr; ++i) Store(rk + 16 * i, _mm_aesimc_si128(k[Nr - i]));
    Store(rk + 16 * Nr, k[0]);
}

// One branch per mode and direction, each finishing all n blocks. The round keys are copied into
// locals first, and the CBC branches write the chaining block back once, after their last block.
AESNI void BlocksNi(AESRecord& c, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    auto& s = c.s;
    const std::uint32_t Nr = c.Nr;
    __m128i k[15];
    for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Load(c.rk + 16 * i);
    const __m128i klast = k[Nr];

    if (!s.decrypt && s.CBC) {
        __m128i iv = Load(s.chain);
        for (; n > 0; --n, in += 16, out += 16) {
            // The previous cipher text, the plain text and the first round key enter in one XOR
            // chain, so iv has to be known before the block can start.
            __m128i x = _mm_xor_si128(_mm_xor_si128(Load(in), iv), k[0]);
            for (std::uint32_t r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, k[r]);
            iv = _mm_aesenclast_si128(x, klast);
            Store(out, iv);
        }
        Store(s.chain, iv);
        return;
    }

#define EIGHT(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7)
    // Only ECB encryption arrives here, as CBC encryption has returned above.
    if (!s.decrypt) {
        // All 128 input bytes are loaded before any output is stored, so encrypting in place at
        // the same address works.
        for (; n >= 8; n -= 8, in += 128, out += 128) {
            __m128i x0, x1, x2, x3, x4, x5, x6, x7;
#define LOADX(i) x##i = _mm_xor_si128(Load(in + 16 * i), k[0]);
#define ENC(i) x##i = _mm_aesenc_si128(x##i, kr);
#define ENCLAST(i) Store(out + 16 * i, _mm_aesenclast_si128(x##i, klast));
            EIGHT(LOADX)
            for (std::uint32_t r = 1; r < Nr; ++r) {
                const __m128i kr = k[r];
                // Advances all eight blocks by one round with the same key. No block waits for
                // another, so the instructions can overlap in the pipeline.
                EIGHT(ENC)
            }
            EIGHT(ENCLAST)
#undef ENC
#undef ENCLAST
        }
        // The remaining blocks, at most seven, go one at a time.
        for (; n > 0; --n, in += 16, out += 16) {
            __m128i x = _mm_xor_si128(Load(in), k[0]);
            for (std::uint32_t r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, k[r]);
            Store(out, _mm_aesenclast_si128(x, klast));
        }
        return;
    }

    if (!s.CBC) {
        for (; n >= 8; n -= 8, in += 128, out += 128) {
            __m128i x0, x1, x2, x3, x4, x5, x6, x7;
// Stays defined past this branch because the CBC loop below uses it too.
#define DEC(i) x##i = _mm_aesdec_si128(x##i, kr);
#define DECLAST(i) Store(out + 16 * i, _mm_aesdeclast_si128(x##i, klast));
            EIGHT(LOADX)
            for (std::uint32_t r = 1; r < Nr; ++r) {
                const __m128i kr = k[r];
                EIGHT(DEC)
            }
            EIGHT(DECLAST)
#undef DECLAST
        }
        for (; n > 0; --n, in += 16, out += 16) {
            __m128i x = _mm_xor_si128(Load(in), k[0]);
            for (std::uint32_t r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, k[r]);
            Store(out, _mm_aesdeclast_si128(x, klast));
        }
        return;
    }

    // CBC decryption: the chaining XOR is folded into the last round key.
    __m128i iv = Load(s.chain);
    // The cipher text blocks stay in c0 to c7 as well, since each one is needed for the block
    // after it and the stores may overwrite the input.
    for (; n >= 8; n -= 8, in += 128, out += 128) {
        __m128i c0, c1, c2, c3, c4, c5, c6, c7, x0, x1, x2, x3, x4, x5, x6, x7;
#define LOADC(i) c##i = Load(in + 16 * i); x##i = _mm_xor_si128(c##i, k[0]);
        EIGHT(LOADC)
        for (std::uint32_t r = 1; r < Nr; ++r) {
            const __m128i kr = k[r];
            EIGHT(DEC)
        }
        // The last decryption instruction ends with an XOR of its key operand, so adding the
        // chaining value to the key gives plain text directly. Block 0 uses the previous group's
        // last cipher text, and block i uses block i - 1.
        x0 = _mm_aesdeclast_si128(x0, _mm_xor_si128(klast, iv));
        x1 = _mm_aesdeclast_si128(x1, _mm_xor_si128(klast, c0));
        x2 = _mm_aesdeclast_si128(x2, _mm_xor_si128(klast, c1));
        x3 = _mm_aesdeclast_si128(x3, _mm_xor_si128(klast, c2));
        x4 = _mm_aesdeclast_si128(x4, _mm_xor_si128(klast, c3));
        x5 = _mm_aesdeclast_si128(x5, _mm_xor_si128(klast, c4));
        x6 = _mm_aesdeclast_si128(x6, _mm_xor_si128(klast, c5));
        x7 = _mm_aesdeclast_si128(x7, _mm_xor_si128(klast, c6));
        iv = c7;
#define STOREX(i) Store(out + 16 * i, x##i);
        EIGHT(STOREX)
#undef STOREX
#undef LOADC
    }
    for (; n > 0; --n, in += 16, out += 16) {
        // Read and kept before the store, which destroys it when the caller works in place; it
        // becomes the next chaining value.
        const __m128i cin = Load(in);
        __m128i x = _mm_xor_si128(cin, k[0]);
        for (std::uint32_t r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, k[r]);
        Store(out, _mm_aesdeclast_si128(x, _mm_xor_si128(klast, iv)));
        iv = cin;
    }
    Store(s.chain, iv);
#undef DEC
#undef LOADX
#undef EIGHT
}

// ---- CBC encryption stitched with SHA-256. CBC encryption is one serial
// chain of AES rounds and SHA-256 compression another; neither fills the
// core alone. One loop body does four cipher blocks and one hash block so
// the processor runs both chains side by side. Only lengths and counts steer
// the loops; nothing depends on the key or the data.

#define STITCH __attribute__((target("aes,sha,sse4.1")))

// The eight SHA-256 working variables, grouped and ordered the way the SHA round instruction
// expects its two operands.
struct ShaLanes {
    __m128i abef, cdgh;
};

// Rearranges the state from memory order a to h into the two lanes. ShaStore undoes it, and the
// pair is called once around all blocks, not for each block.
STITCH inline ShaLanes ShaLoad(const std::uint32_t* state) {
    __m128i tmp = Load(reinterpret_cast<const std::uint8_t*>(state));          // DCBA
    __m128i st1 = Load(reinterpret_cast<const std::uint8_t*>(state + 4));      // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                        // CDAB
    st1 = _mm_shuffle_epi32(st1, 0x1B);                                        // EFGH
    return {_mm_alignr_epi8(tmp, st1, 8), _mm_blend_epi16(st1, tmp, 0xF0)};  // ABEF, CDGH
}

STITCH inline void ShaStore(const ShaLanes& l, std::uint32_t* state) {
    const __m128i tmp = _mm_shuffle_epi32(l.abef, 0x1B);  // FEBA
    const __m128i st1 = _mm_shuffle_epi32(l.cdgh, 0xB1);  // DCHG
    Store(reinterpret_cast<std::uint8_t*>(state), _mm_blend_epi16(tmp, st1, 0xF0));
    Store(reinterpret_cast<std::uint8_t*>(state + 4), _mm_alignr_epi8(st1, tmp, 8));
}

// Four rounds from message words Mg; the schedule steps (msg1/msg2) ride along.
#define SHA_RNDS(Mg, k)                                                                       \
    do {                                                                                      \
        __m128i m_ = _mm_add_epi32(Mg, Load(reinterpret_cast<const std::uint8_t*>(&SHA2::RoundConstants[k]))); \
        h.cdgh = _mm_sha256rnds2_epu32(h.cdgh, h.abef, m_);                                  \
        m_ = _mm_shuffle_epi32(m_, 0x0E);                                                     \
        h.abef = _mm_sha256rnds2_epu32(h.abef, h.cdgh, m_);                                  \
    } while (0)
// Finishes four schedule words. Mn must already have been through SHA_MSG1; this adds the words
// from seven places back, and msg2 then brings in the part that depends on the two words before.
#define SHA_NEXT(Mn, Mg, Mp) Mn = _mm_sha256msg2_epu32(_mm_add_epi32(Mn, _mm_alignr_epi8(Mg, Mp, 4)), Mg)
#define SHA_MSG1(a, b) a = _mm_sha256msg1_epu32(a, b)

// Sixteen steps of one compression, numbered so a cipher block can take four at a time.
#define SHA_STEP0 SHA_RNDS(M0, 0)
// Once its four words have been used, M0 starts turning into words 16 to 19. The four registers
// form a sliding window over the 64-word schedule, so the steps must run in number order.
#define SHA_STEP1 SHA_RNDS(M1, 4); SHA_MSG1(M0, M1)
#define SHA_STEP2 SHA_RNDS(M2, 8); SHA_MSG1(M1, M2)
#define SHA_STEP3 SHA_RNDS(M3, 12); SHA_NEXT(M0, M3, M2); SHA_MSG1(M2, M3)
#define SHA_STEP4 SHA_RNDS(M0, 16); SHA_NEXT(M1, M0, M3); SHA_MSG1(M3, M0)
#define SHA_STEP5 SHA_RNDS(M1, 20); SHA_NEXT(M2, M1, M0); SHA_MSG1(M0, M1)
#define SHA_STEP6 SHA_RNDS(M2, 24); SHA_NEXT(M3, M2, M1); SHA_MSG1(M1, M2)
#define SHA_STEP7 SHA_RNDS(M3, 28); SHA_NEXT(M0, M3, M2); SHA_MSG1(M2, M3)
#define SHA_STEP8 SHA_RNDS(M0, 32); SHA_NEXT(M1, M0, M3); SHA_MSG1(M3, M0)
#define SHA_STEP9 SHA_RNDS(M1, 36); SHA_NEXT(M2, M1, M0); SHA_MSG1(M0, M1)
#define SHA_STEP10 SHA_RNDS(M2, 40); SHA_NEXT(M3, M2, M1); SHA_MSG1(M1, M2)
#define SHA_STEP11 SHA_RNDS(M3, 44); SHA_NEXT(M0, M3, M2); SHA_MSG1(M2, M3)
#define SHA_STEP12 SHA_RNDS(M0, 48); SHA_NEXT(M1, M0, M3); SHA_MSG1(M3, M0)
// From here no SHA_MSG1 follows, because the words it would prepare lie beyond the last round.
#define SHA_STEP13 SHA_RNDS(M1, 52); SHA_NEXT(M2, M1, M0)
#define SHA_STEP14 SHA_RNDS(M2, 56); SHA_NEXT(M3, M2, M1)
#define SHA_STEP15 SHA_RNDS(M3, 60)

// Declares locals, so it can appear only once in a scope. It saves the incoming state for SHA_DONE
// and turns the big-endian message words into native order.
#define SHA_LOAD(p)                                                       \
    const ShaLanes save_ = h;                                             \
    __m128i M0 = _mm_shuffle_epi8(Load(p), mask);                         \
    __m128i M1 = _mm_shuffle_epi8(Load((p) + 16), mask);                  \
    __m128i M2 = _mm_shuffle_epi8(Load((p) + 32), mask);                  \
    __m128i M3 = _mm_shuffle_epi8(Load((p) + 48), mask)
// Adds the state from before the block, which completes the compression function; the rounds alone
// would not give the hash.
#define SHA_DONE                                  \
    h.abef = _mm_add_epi32(h.abef, save_.abef);   \
    h.cdgh = _mm_add_epi32(h.cdgh, save_.cdgh)

// One CBC block: its rounds with up to five hash steps spread among them. x holds
// the block's state after the first round key (previous cipher text ^ plain
// text ^ k[0]). The next block's plain text and k[0] are folded into the last
// round key, so the chain from one block to the next is the AES rounds alone;
// the cipher text is recovered off the chain. left: blocks still to do,
// this one included (public).
#define CBC_BLOCK(i, left, A, B, C, D, E)                               \
    do {                                                                \
        const __m128i t_ = (left) > 1 ? _mm_xor_si128(Load(in + 16 * (i) + 16), k[0]) : k[0]; \
        x = _mm_aesenc_si128(x, k[1]);                                  \
        x = _mm_aesenc_si128(x, k[2]);                                  \
        A;                                                              \
        x = _mm_aesenc_si128(x, k[3]);                                  \
        x = _mm_aesenc_si128(x, k[4]);                                  \
        B;                                                              \
        x = _mm_aesenc_si128(x, k[5]);                                  \
        x = _mm_aesenc_si128(x, k[6]);                                  \
        C;                                                              \
        x = _mm_aesenc_si128(x, k[7]);                                  \
        x = _mm_aesenc_si128(x, k[8]);                                  \
        D;                                                              \
        x = _mm_aesenc_si128(x, k[9]);                                  \
        E;                                                              \
        if constexpr (Nr == 14) {                                       \
            x = _mm_aesenc_si128(x, k[10]);                             \
            x = _mm_aesenc_si128(x, k[11]);                             \
            x = _mm_aesenc_si128(x, k[12]);                             \
            x = _mm_aesenc_si128(x, k[13]);                             \
        }                                                               \
        x = _mm_aesenclast_si128(x, _mm_xor_si128(k[Nr], t_));          \
        Store(out + 16 * (i), _mm_xor_si128(x, t_));                    \
    } while (0)

// Nr may only be 10 or 14: CBC_BLOCK does nine inner rounds and adds four more for 14, so 12 would
// silently lose two. CanEncryptWithHash keeps 192-bit keys out.
template <std::uint32_t Nr>
STITCH void CbcSha256Ni(AESRecord& c, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks,
                        std::uint32_t* state, const std::uint8_t* hp, std::size_t hblocks) {
    // Reverses the bytes inside each 32-bit word and leaves the order of the words alone.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i k[Nr + 1];
    for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Load(c.rk + 16 * i);
    // After the last block x is its cipher text ^ k[0].
    __m128i x = _mm_xor_si128(Load(c.s.chain), k[0]);
    // With no cipher blocks the input is not read, and x stays chain ^ k[0], so the store at the
    // end writes the chaining block back unchanged.
    if (nblocks > 0) x = _mm_xor_si128(x, Load(in));
    ShaLanes h = ShaLoad(state);

    // The hash block is loaded before the four cipher blocks are stored, so
    // an in-place caller whose hash data starts at or after the cipher input
    // has every byte hashed before it is enciphered.
    for (; hblocks > 0 && nblocks >= 4; --hblocks, nblocks -= 4, hp += 64, in += 64, out += 64) {
        SHA_LOAD(hp);
        // Sixteen hash steps are spread over four cipher blocks, four steps to each, so 64 bytes
        // are hashed for every 64 enciphered. The fifth slot is unused here.
        CBC_BLOCK(0, 4, SHA_STEP0, SHA_STEP1, SHA_STEP2, SHA_STEP3, (void)0);
        CBC_BLOCK(1, 4, SHA_STEP4, SHA_STEP5, SHA_STEP6, SHA_STEP7, (void)0);
        CBC_BLOCK(2, 4, SHA_STEP8, SHA_STEP9, SHA_STEP10, SHA_STEP11, (void)0);
        // Passes the true number of blocks left, because this block looks ahead to the next group.
        // With nblocks = 4 that is 1 and nothing past the input is read; with 6 it is 3 and the
        // block at offset 64 is folded in.
        CBC_BLOCK(3, nblocks - 3, SHA_STEP12, SHA_STEP13, SHA_STEP14, SHA_STEP15, (void)0);
        SHA_DONE;
    }
    // Hash blocks left when fewer than four cipher blocks remain. They are finished before the
    // last cipher blocks, so text that shares the buffer is still hashed before it is enciphered.
    for (; hblocks > 0; --hblocks, hp += 64) {
        SHA_LOAD(hp);
        SHA_STEP0; SHA_STEP1; SHA_STEP2; SHA_STEP3; SHA_STEP4; SHA_STEP5; SHA_STEP6; SHA_STEP7;
        SHA_STEP8; SHA_STEP9; SHA_STEP10; SHA_STEP11; SHA_STEP12; SHA_STEP13; SHA_STEP14; SHA_STEP15;
        SHA_DONE;
    }
    // At most three blocks if hash data was left over, otherwise however many the cipher input
    // still holds.
    for (; nblocks > 0; --nblocks, in += 16, out += 16)
        CBC_BLOCK(0, nblocks, (void)0, (void)0, (void)0, (void)0, (void)0);

    ShaStore(h, state);
    // A second XOR with k[0] cancels the one in x and leaves the last cipher text, ready for the
    // next call.
    Store(c.s.chain, _mm_xor_si128(x, k[0]));
}

// SHA-1 beside the cipher: twenty steps of four rounds, five to a cipher
// block; the schedule as in SHA1's own kernel.
#define S1_ODD(Mg, f)                       \
    E1 = _mm_sha1nexte_epu32(E1, Mg);       \
    E0 = abcd;                              \
    abcd = _mm_sha1rnds4_epu32(abcd, E1, f)
// E0 and E1 swap roles from step to step: the state saved before four rounds supplies, once
// rotated, the fifth variable for the next four. Odd and even steps must therefore strictly
// alternate.
#define S1_EVEN(Mg, f)                      \
    E0 = _mm_sha1nexte_epu32(E0, Mg);       \
    E1 = abcd;                              \
    abcd = _mm_sha1rnds4_epu32(abcd, E0, f)
// The schedule for one register takes three parts over three steps. For M0 these are msg1 in step
// 1, the XOR in step 2 and msg2 in step 3, just in time for step 4.
#define S1_MSG1(a, b) a = _mm_sha1msg1_epu32(a, b)
#define S1_MSG2(a, b) a = _mm_sha1msg2_epu32(a, b)
#define S1_XOR(a, b) a = _mm_xor_si128(a, b)
// The first step adds the message to the fifth variable directly, because the initial value must
// not be rotated as in the later steps.
#define S1_STEP0 E0 = _mm_add_epi32(E0, M0); E1 = abcd; abcd = _mm_sha1rnds4_epu32(abcd, E0, 0)
#define S1_STEP1 S1_ODD(M1, 0); S1_MSG1(M0, M1)
#define S1_STEP2 S1_EVEN(M2, 0); S1_MSG1(M1, M2); S1_XOR(M0, M2)
#define S1_STEP3 S1_ODD(M3, 0); S1_MSG2(M0, M3); S1_MSG1(M2, M3); S1_XOR(M1, M3)
#define S1_STEP4 S1_EVEN(M0, 0); S1_MSG2(M1, M0); S1_MSG1(M3, M0); S1_XOR(M2, M0)
// The last argument picks the round function and constant for twenty rounds, so it changes every
// five steps: 0 for steps 0 to 4, then 1, 2 and 3.
#define S1_STEP5 S1_ODD(M1, 1); S1_MSG2(M2, M1); S1_MSG1(M0, M1); S1_XOR(M3, M1)
#define S1_STEP6 S1_EVEN(M2, 1); S1_MSG2(M3, M2); S1_MSG1(M1, M2); S1_XOR(M0, M2)
#define S1_STEP7 S1_ODD(M3, 1); S1_MSG2(M0, M3); S1_MSG1(M2, M3); S1_XOR(M1, M3)
#define S1_STEP8 S1_EVEN(M0, 1); S1_MSG2(M1, M0); S1_MSG1(M3, M0); S1_XOR(M2, M0)
#define S1_STEP9 S1_ODD(M1, 1); S1_MSG2(M2, M1); S1_MSG1(M0, M1); S1_XOR(M3, M1)
#define S1_STEP10 S1_EVEN(M2, 2); S1_MSG2(M3, M2); S1_MSG1(M1, M2); S1_XOR(M0, M2)
#define S1_STEP11 S1_ODD(M3, 2); S1_MSG2(M0, M3); S1_MSG1(M2, M3); S1_XOR(M1, M3)
#define S1_STEP12 S1_EVEN(M0, 2); S1_MSG2(M1, M0); S1_MSG1(M3, M0); S1_XOR(M2, M0)
#define S1_STEP13 S1_ODD(M1, 2); S1_MSG2(M2, M1); S1_MSG1(M0, M1); S1_XOR(M3, M1)
#define S1_STEP14 S1_EVEN(M2, 2); S1_MSG2(M3, M2); S1_MSG1(M1, M2); S1_XOR(M0, M2)
#define S1_STEP15 S1_ODD(M3, 3); S1_MSG2(M0, M3); S1_MSG1(M2, M3); S1_XOR(M1, M3)
#define S1_STEP16 S1_EVEN(M0, 3); S1_MSG2(M1, M0); S1_MSG1(M3, M0); S1_XOR(M2, M0)
// The schedule work tapers off in the last three steps, since no words past round 79 are needed.
#define S1_STEP17 S1_ODD(M1, 3); S1_MSG2(M2, M1); S1_XOR(M3, M1)
#define S1_STEP18 S1_EVEN(M2, 3); S1_MSG2(M3, M2)
#define S1_STEP19 S1_ODD(M3, 3)
// E1 is left unset here because step 0 assigns it before step 1 reads it.
#define S1_LOAD(p)                                                \
    const __m128i abcdSave_ = abcd, e0Save_ = E0;                 \
    __m128i E1;                                                   \
    __m128i M0 = _mm_shuffle_epi8(Load(p), mask);                 \
    __m128i M1 = _mm_shuffle_epi8(Load((p) + 16), mask);          \
    __m128i M2 = _mm_shuffle_epi8(Load((p) + 32), mask);          \
    __m128i M3 = _mm_shuffle_epi8(Load((p) + 48), mask)
// sha1nexte rotates the saved first variable and adds the old fifth one, so a single instruction
// does both the last rotation and the final addition for E0.
#define S1_DONE                                  \
    E0 = _mm_sha1nexte_epu32(E0, e0Save_);       \
    abcd = _mm_add_epi32(abcd, abcdSave_)

// Follows CbcSha256Ni in its treatment of x, the look-ahead and the order of leftovers. Only the
// hash lanes and the number of steps per cipher block differ.
template <std::uint32_t Nr>
STITCH void CbcSha1Ni(AESRecord& c, const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks,
                      std::uint32_t* state, const std::uint8_t* hp, std::size_t hblocks) {
    // Reverses all sixteen bytes, which both swaps each word to native order and puts the first
    // message word in the top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i k[Nr + 1];
    for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Load(c.rk + 16 * i);
    __m128i x = _mm_xor_si128(Load(c.s.chain), k[0]);
    if (nblocks > 0) x = _mm_xor_si128(x, Load(in));
    __m128i abcd = _mm_shuffle_epi32(Load(reinterpret_cast<const std::uint8_t*>(state)), 0x1B);
    // The fifth state word sits in the top lane, the only one the instructions use for it.
    __m128i E0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    // As for SHA-256: each hash block is read before its four cipher blocks are written.
    for (; hblocks > 0 && nblocks >= 4; --hblocks, nblocks -= 4, hp += 64, in += 64, out += 64) {
        S1_LOAD(hp);
        // Twenty steps over four cipher blocks make five for each, so the last slot of CBC_BLOCK
        // is filled here.
        CBC_BLOCK(0, 4, S1_STEP0, S1_STEP1, S1_STEP2, S1_STEP3, S1_STEP4);
        CBC_BLOCK(1, 4, S1_STEP5, S1_STEP6, S1_STEP7, S1_STEP8, S1_STEP9);
        CBC_BLOCK(2, 4, S1_STEP10, S1_STEP11, S1_STEP12, S1_STEP13, S1_STEP14);
        // As in the SHA-256 loop, the true remaining count keeps the look-ahead inside the input.
        CBC_BLOCK(3, nblocks - 3, S1_STEP15, S1_STEP16, S1_STEP17, S1_STEP18, S1_STEP19);
        S1_DONE;
    }
    // The leftover hash blocks again come before the leftover cipher blocks, for the sake of
    // shared buffers.
    for (; hblocks > 0; --hblocks, hp += 64) {
        S1_LOAD(hp);
        S1_STEP0; S1_STEP1; S1_STEP2; S1_STEP3; S1_STEP4; S1_STEP5; S1_STEP6; S1_STEP7; S1_STEP8; S1_STEP9;
        S1_STEP10; S1_STEP11; S1_STEP12; S1_STEP13; S1_STEP14; S1_STEP15; S1_STEP16; S1_STEP17; S1_STEP18;
        S1_STEP19;
        S1_DONE;
    }
    for (; nblocks > 0; --nblocks, in += 16, out += 16)
        CBC_BLOCK(0, nblocks, (void)0, (void)0, (void)0, (void)0, (void)0);

    // Reverses the lanes back to memory order; the fifth word is taken from the top lane
    // separately.
    Store(reinterpret_cast<std::uint8_t*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(E0, 3));
    Store(c.s.chain, _mm_xor_si128(x, k[0]));
}

#undef S1_ODD
#undef S1_EVEN
#undef S1_MSG1
#undef S1_MSG2
#undef S1_XOR
#undef S1_LOAD
#undef S1_DONE
#undef S1_STEP0
#undef S1_STEP1
#undef S1_STEP2
#undef S1_STEP3
#undef S1_STEP4
#undef S1_STEP5
#undef S1_STEP6
#undef S1_STEP7
#undef S1_STEP8
#undef S1_STEP9
#undef S1_STEP10
#undef S1_STEP11
#undef S1_STEP12
#undef S1_STEP13
#undef S1_STEP14
#undef S1_STEP15
#undef S1_STEP16
#undef S1_STEP17
#undef S1_STEP18
#undef S1_STEP19

#undef CBC_BLOCK

#undef SHA_LOAD
#undef SHA_DONE
#undef SHA_RNDS
#undef SHA_NEXT
#undef SHA_MSG1
#undef SHA_STEP0
#undef SHA_STEP1
#undef SHA_STEP2
#undef SHA_STEP3
#undef SHA_STEP4
#undef SHA_STEP5
#undef SHA_STEP6
#undef SHA_STEP7
#undef SHA_STEP8
#undef SHA_STEP9
#undef SHA_STEP10
#undef SHA_STEP11
#undef SHA_STEP12
#undef SHA_STEP13
#undef SHA_STEP14
#undef SHA_STEP15
#undef STITCH

#undef AESNI

// The choice was fixed when the context was opened and must not change afterwards, because on the
// AES-NI path rkw is never filled.
void Blocks(AESRecord& c, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    if (c.useNi)
        BlocksNi(c, in, out, n);
    else
        BlocksPortable(c, in, out, n);
}

// Checks everything before allocating and returns null for an unknown key size, a short key or, in
// CBC mode, a short IV. Longer ones are accepted: only the first variant / 8 key bytes and the
// first 16 IV bytes are used.
AEScontext Open(bool decrypt, bool fullpadding, bool cbc, std::uint32_t variant,
                std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
    if (variant != 128 && variant != 192 && variant != 256) return nullptr;
    if (key.size() < variant / 8) return nullptr;
    if (cbc && iv.size() < BlockSize) return nullptr;
    // The parentheses value-initialise the record, so plain members that are not set below start
    // at zero.
    AEScontext ctx(new AESRecord());
    AESRecord& c = *ctx;
    c.s.decrypt = decrypt;
    c.s.CBC = cbc;
    c.s.fullpadding = fullpadding;
    if (cbc) std::memcpy(c.s.chain, iv.data(), BlockSize);
    c.Nk = variant / 32;
    // 128, 192 and 256 bits give Nk = 4, 6 and 8, and so 10, 12 and 14 rounds.
    c.Nr = c.Nk + 6;
    c.useNi = CryptCpu::UseAesNi();

    std::uint32_t w[60];
    const std::uint32_t words = 4 * (c.Nr + 1);
    if (c.useNi) {
        // Only the instruction path's round keys: the portable ones would need table reads.
        ExpandKey(key.data(), c.Nk, w, SubWordNi);
        // Stored big-endian so that the bytes lie in the order in which the instructions load a
        // block.
        for (std::uint32_t i = 0; i < words; ++i) StoreBE32(c.rk + 4 * i, w[i]);
        // Converts the finished encryption schedule in place, so it must follow the loop that
        // fills rk.
        if (decrypt) MakeDecryptKeysNi(c.rk, c.Nr);
        // The schedule begins with the raw key itself, so the stack copy is cleared as soon as the
        // context holds its own.
        platform::SecureWipe(w, sizeof w);
        return ctx;
    }
    ExpandKey(key.data(), c.Nk, w, SubWord);
    for (std::uint32_t i = 0; i < words; ++i) StoreBE32(c.rk + 4 * i, w[i]);
    if (!decrypt) {
        std::memcpy(c.rkw, w, words * 4);
    } else {
        // Decryption round r uses encryption key Nr - r: for 10 rounds, r = 1 takes words 36 to
        // 39. All but the outer two pass through InvMixColumn, as DecryptBlock requires.
        for (std::uint32_t r = 0; r <= c.Nr; ++r)
            for (int j = 0; j < 4; ++j) {
                std::uint32_t v = w[4 * (c.Nr - r) + j];
                c.rkw[4 * r + j] = (r == 0 || r == c.Nr) ? v : InvMixColumn(v);
            }
    }
    platform::SecureWipe(w, sizeof w);
    return ctx;
}

}  // namespace

AEScontext AESopen(bool decrypt, bool fullpadding, std::uint32_t variant, std::span<const std::uint8_t> key) {
    // ECB has no chaining, so the empty IV is never looked at.
    return Open(decrypt, fullpadding, false, variant, key, {});
}

AEScontext AES_CBCopen(bool decrypt, bool fullpadding, std::uint32_t variant, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> IV) {
    return Open(decrypt, fullpadding, true, variant, key, IV);
}

bool AESprocess(const AEScontext& ctx, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                std::size_t& outpos) {
    if (!ctx) return false;
    AESRecord& c = *ctx;
    // The stream layer does the buffering and calls back with a count of blocks, not bytes. The
    // lambda holds c by reference, which lives as long as the context.
    return CipherStream::Process(c.s, input, output, outpos,
                                 [&c](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
                                     Blocks(c, in, out, n);
                                 });
}

bool AESfinal(AEScontext& ctx, std::span<std::uint8_t> output, std::size_t& outpos) {
    // A null context counts as success, so a second call after the context has been released does
    // no harm.
    if (!ctx) return true;
    AESRecord& c = *ctx;
    bool ok = CipherStream::Final(c.s, output, outpos, false,
                                  [&c](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
                                      Blocks(c, in, out, n);
                                  });
    // Released whether or not the final step succeeded, so a failed call cannot be retried on the
    // same context. c refers to freed memory from here on.
    ctx.reset();
    return ok;
}

bool CanEncryptWithHash(const AEScontext& ctx) noexcept {
    if (!ctx) return false;
    const AESRecord& c = *ctx;
    // The stitched code goes around the stream buffer, so incount must be 0; otherwise pending
    // bytes would end up behind newer ones. The round counts are those CBC_BLOCK is written for.
    return c.useNi && CryptCpu::UseShaNi() && !c.s.decrypt && c.s.CBC && c.s.incount == 0 &&
           (c.Nr == 10 || c.Nr == 14);
}

namespace {

// What both stitched paths ask: whole cipher and hash blocks, room for the
// output, and no overlap that the encryption would trip over.
bool StitchedArgumentsFit(const AEScontext& ctx, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::span<const std::uint8_t> hashData) {
    if (!CanEncryptWithHash(ctx)) return false;
    // The two lengths are independent, as long as each is a whole number of its own blocks: 32
    // bytes to encipher with 128 to hash is allowed.
    if (in.size() % BlockSize != 0 || hashData.size() % 64 != 0 || out.size() < in.size()) return false;
    // Compares only the cipher input with its output. Where hashData shares memory with them, the
    // ordering rule given in CbcSha256Ni applies.
    return !CipherStream::OverlapRefused(in.data(), in.size(), out.data(), in.size(), true);
}

}  // namespace

// Runs the bare compression function over hashData and leaves the result in state; padding and the
// length block are up to the caller. When it returns false, neither the output nor the state has
// been touched.
bool CBCEncryptWithSha256(const AEScontext& ctx, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::span<std::uint32_t, 8> state, std::span<const std::uint8_t> hashData) {
    if (!StitchedArgumentsFit(ctx, in, out, hashData)) return false;
    AESRecord& c = *ctx;
    // The argument check has already excluded every round count but 10 and 14, so the other branch
    // can only mean 14.
    if (c.Nr == 10)
        CbcSha256Ni<10>(c, in.data(), out.data(), in.size() / BlockSize, state.data(), hashData.data(),
                        hashData.size() / 64);
    else
        CbcSha256Ni<14>(c, in.data(), out.data(), in.size() / BlockSize, state.data(), hashData.data(),
                        hashData.size() / 64);
    return true;
}

// The same contract as the SHA-256 version, with a state of five words.
bool CBCEncryptWithSha1(const AEScontext& ctx, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::span<std::uint32_t, 5> state, std::span<const std::uint8_t> hashData) {
    if (!StitchedArgumentsFit(ctx, in, out, hashData)) return false;
    AESRecord& c = *ctx;
    if (c.Nr == 10)
        CbcSha1Ni<10>(c, in.data(), out.data(), in.size() / BlockSize, state.data(), hashData.data(),
                      hashData.size() / 64);
    else
        CbcSha1Ni<14>(c, in.data(), out.data(), in.size() / BlockSize, state.data(), hashData.data(),
                      hashData.size() / 64);
    return true;
}

// Returns the number of rounds, or 0 when the context is null, portable, decrypting or in CBC
// mode. On success 16 * (Nr + 1) bytes are written, 176 for a 128-bit key, and the rest of out is
// left as it was.
std::uint32_t EncryptionRoundKeysNi(const AEScontext& ctx, std::span<std::uint8_t, 15 * 16> out) noexcept {
    if (!ctx || !ctx->useNi || ctx->s.decrypt || ctx->s.CBC) return 0;
    std::memcpy(out.data(), ctx->rk, 16 * (ctx->Nr + 1));
    return ctx->Nr;
}

// Asks the stream state, because bytes buffered by earlier calls count toward the output as well.
// A null context gives 0.
std::size_t ProcessOutputSize(const AEScontext& ctx, std::size_t inputlength) noexcept {
    return ctx ? CipherStream::ProcessSize(ctx->s, inputlength) : 0;
}

std::size_t FinalOutputSize(const AEScontext& ctx) noexcept {
    return ctx ? CipherStream::FinalSize(ctx->s) : 0;
}

}  // namespace AES
