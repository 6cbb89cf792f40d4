// RC4: the keystreams of RFC 6229 at every listed offset, reached both by
// generating and by the discard offset of RC4Init.
#include "CryptTestSupport.h"
#include "RC4.h"

using namespace cryptest;

namespace {

// One RFC vector: the hex key and its expected keystream blocks. at[i] belongs to kOffsets[i], so
// both arrays must keep the same length and order.
struct Stream {
    const char* key;
    const char* at[18];  // 16 bytes at each offset of kOffsets
};

// Most offsets come in pairs that meet at a boundary, such as 240 and 256: the block ending just
// before byte 256 and the one starting on it. The last block covers bytes 4096 to 4111.
constexpr std::uint32_t kOffsets[18] = {0,    16,   240,  256,  496,  512,  752,  768,  1008,
                                        1024, 1520, 1536, 2032, 2048, 3056, 3072, 4080, 4096};

// RFC 6229 section 2 (keys 0x0102..) and section 3 (key 0x833222772a).
const Stream kStreams[] = {
    {"0102030405",
     {"b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919", "28cb1132c96ce286421dcaadb8b69eae",
      "1cfcf62b03eddb641d77dfcf7f8d8c93", "42b7d0cdd918a8a33dd51781c81f4041", "6459844432a7da923cfb3eb4980661f6",
      "ec10327bde2beefd18f9277680457e22", "eb62638d4f0ba1fe9fca20e05bf8ff2b", "45129048e6a0ed0b56b490338f078da5",
      "30abbcc7c20b01609f23ee2d5f6bb7df", "3294f744d8f9790507e70f62e5bbceea", "d8729db41882259bee4f825325f5a130",
      "1eb14a0c13b3bf47fa2a0ba93ad45b8b", "cc582f8ba9f265e2b1be9112e975d2d7", "f2e30f9bd102ecbf75aaade9bc35c43c",
      "ec0e11c479dc329dc8da7968fe965681", "068326a2118416d21f9d04b2cd1ca050", "ff25b58995996707e51fbdf08b34d875"}},
    {"0102030405060708090a0b0c0d0e0f10",
     {"9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c", "065902e4b620f6cc36c8589f66432f2b",
      "d39d566bc6bce3010768151549f3873f", "b6d1e6c4a5e4771cad79538df295fb11", "c68c1d5c559a974123df1dbc52a43b89",
      "c5ecf88de897fd57fed301701b82a259", "eccbe13de1fcc91c11a0b26c0bc8fa4d", "e7a72574f8782ae26aabcf9ebcd66065",
      "bdf0324e6083dcc6d3cedd3ca8c53c16", "b40110c4190b5622a96116b0017ed297", "ffa0b514647ec04f6306b892ae661181",
      "d03d1bc03cd33d70dff9fa5d71963ebd", "8a44126411eaa78bd51e8d87a8879bf5", "fabeb76028ade2d0e48722e46c4615a3",
      "c05d88abd50357f935a63c59ee537623", "ff38265c1642c1abe8d3c2fe5e572bf8", "a36a4c301ae8ac13610ccbc12256cacc"}},
    {"833222772a",
     {"80ad97bdc973df8a2e879e92a497efda", "20f060c2f2e5126501d3d4fea10d5fc0", "faa148e99046181fec6b2085f3b20ed9",
      "f0daf5bab3d596839857846f73fbfe5a", "1c7e2fc4639232fe297584b296996bc8", "3db9b249406cc8edffac55ccd322ba12",
      "e4f9f7e0066154bbd125b745569bc897", "75d5ef262b44c41a9cf63ae14568e1b9", "6da453dbf81e82334a3d8866cb50a1e3",
      "7828d074119cab5c22b294d7a9bfa0bb", "adb89cea9a15fbe617295bd04b8ca05c", "6251d87fd4aaae9a7e4ad5c217d3f300",
      "e7119bd6dd9b22afe8f89585432881e2", "785b60fd7ec4e9fcb6545f350d660fab", "afecc037fdb7b0838eb3d70bcd268382",
      "dbc1a7b49d57358cc9fa6d61d73b7cf0", "6349d126a37afcba89794f9804914fdc", "bf42c3018c2f7c66bfde524975768115"}},
};

// Takes the whole keystream in one call and then cuts out the listed blocks, so an error in any
// earlier step of the generator shows in the later blocks.
TEST(Rc4Test, Rfc6229FromOffsetZero) {
    for (const auto& s : kStreams) {
        auto st = RC4::RC4Init(0, Hex(s.key));
        ASSERT_NE(st, nullptr);
        // RC4 XORs the keystream into its input, so zero input yields the keystream itself. 4112
        // bytes are the last offset, 4096, plus its 16-byte block.
        Bytes zeros(4112, 0), ks(4112);
        ASSERT_TRUE(RC4::Encrypt(st, zeros, ks));
        for (int i = 0; i < 18; ++i)
            EXPECT_EQ(ToHex(std::span<const std::uint8_t>(ks).subspan(kOffsets[i], 16)), s.at[i])
                << s.key << " offset " << kOffsets[i];
    }
}

// Reaches the same blocks by letting RC4Init skip the bytes before them. Agreement with the same
// table shows that skipping n bytes equals generating and ignoring n bytes.
TEST(Rc4Test, Rfc6229ThroughTheDiscardOffset) {
    for (const auto& s : kStreams)
        for (int i = 0; i < 18; ++i) {
            // A new state is needed for each offset, because Encrypt moves the state forward by
            // the bytes it handles.
            auto st = RC4::RC4Init(kOffsets[i], Hex(s.key));
            Bytes zeros(16, 0), ks(16);
            ASSERT_TRUE(RC4::Encrypt(st, zeros, ks));
            EXPECT_EQ(ToHex(ks), s.at[i]) << s.key << " offset " << kOffsets[i];
            RC4::RC4Close(st);
            // RC4Close has to leave the caller's handle null, not merely release what it held.
            EXPECT_EQ(st, nullptr);
        }
}

TEST(Rc4Test, SameCallDecryptsAndWorksInPlace) {
    // The fixed seed gives the same key and plaintext on every run, so a failure can be repeated.
    std::mt19937_64 rng(9);
    const Bytes key = RandomBytes(rng, 16), pt = RandomBytes(rng, 1000);
    auto enc = RC4::RC4Init(256, key);
    Bytes ct(pt.size());
    ASSERT_TRUE(RC4::Encrypt(enc, pt, ct));
    // Decryption needs its own state with the same key and the same discard. Going on with enc
    // would start at keystream byte 1256 (256 skipped plus 1000 used) instead of 256.
    auto dec = RC4::RC4Init(256, key);
    Bytes buf = ct;
    // Input and output are the same buffer here, so each byte must be read before its place is
    // overwritten.
    ASSERT_TRUE(RC4::Encrypt(dec, buf, buf));
    EXPECT_EQ(buf, pt);
}

TEST(Rc4Test, RefusalsNeverWrite) {
    // An empty key gives a null state.
    EXPECT_EQ(RC4::RC4Init(0, {}), nullptr);
    // This state never went through RC4Init, so Encrypt has no key schedule to work with and must
    // return false.
    RC4::RC4state none;
    Bytes in(4, 1), out(4, 9);
    EXPECT_FALSE(RC4::Encrypt(none, in, out));
    auto st = RC4::RC4Init(0, Str("key"));
    // The output span holds 3 bytes for 4 bytes of input. The call must refuse as a whole and not
    // fill the 3 that fit.
    EXPECT_FALSE(RC4::Encrypt(st, in, std::span<std::uint8_t>(out).first(3)));
    // One check covers both refusals: out was filled with 9 beforehand, so even a partial write by
    // either call would show.
    EXPECT_EQ(out, Bytes(4, 9));
}

}  // namespace
