// ASN.1 DER: the documented examples, encoder round trips (checked by OpenSSL's DER reader too),
// and a table of malformed inputs that must give zero results without reading out of bounds.
#define RSA ossl_RSA
#include <openssl/asn1.h>
#include <openssl/bn.h>
#undef RSA

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ASN1.h"
#include "BigNum.h"

using namespace BigNum;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Turns hex text into bytes. Only spaces are dropped, so the tables can group digits freely; the
// rest is read in pairs, and an odd last digit is ignored.
Bytes Hex(const std::string& s) {
    Bytes out;
    std::string clean;
    for (char c : s)
        if (c != ' ') clean += c;
    for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(clean.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Asn1, HeaderExamples) {
    // The identifier's top two bits are cls, the next is constructed, and the low five are the
    // type unless all are set. In 1F 81 00 00 they are, so the type follows in 7-bit groups: 1 *
    // 128 + 0 = 128, then length 0. 8F FF FF FF 7F carries 4 + 4 * 7 = 32 bits, the largest type
    // that fits. The last row shows that a length padded with zero bytes is accepted.
    struct Case {
        const char* hex;
        std::uint32_t type, length, headerSize;
        std::uint8_t cls;
        bool constructed;
    } cases[] = {
        {"02 01 05", 2, 1, 2, 0, false},
        {"30 82 01 0A" "00000000000000000000" "00000000000000000000" "00000000000000000000",
         16, 266, 4, 0, true},
        {"1F 81 00 00", 128, 0, 4, 0, false},
        {"A0 03 02 01 02", 0, 3, 2, 2, true},
        {"7F 8F FF FF FF 7F 00", 0xFFFFFFFFu, 0, 7, 1, true},
        {"04 84 00 00 00 01 AA", 4, 1, 6, 0, false},
    };
    for (const Case& c : cases) {
        Bytes b = Hex(c.hex);
        // 01 0A is 266, but the text supplies only 30 content bytes. The buffer is filled up to
        // 270, because a length running past the end is refused.
        if (c.length == 266) b.resize(4 + 266, 0);
        std::size_t pos = 0;
        ASN1::Header h;
        EXPECT_EQ(ASN1::TypeAndLength(b, pos, h), c.headerSize) << c.hex;
        EXPECT_EQ(pos, c.headerSize) << c.hex;
        EXPECT_EQ(h.type, c.type) << c.hex;
        EXPECT_EQ(h.length, c.length) << c.hex;
        EXPECT_EQ(h.cls, c.cls) << c.hex;
        EXPECT_EQ(h.constructed, c.constructed) << c.hex;
    }
    // Indefinite length: the content runs to the first 00 00; pos stays at the content.
    Bytes ind = Hex("30 80 02 01 05 00 00");
    std::size_t pos = 0;
    ASN1::Header h;
    EXPECT_EQ(ASN1::TypeAndLength(ind, pos, h), 2u);
    EXPECT_TRUE(h.varlength);
    // The three bytes are 02 01 05; the end marker is not counted.
    EXPECT_EQ(h.length, 3u);
}

TEST(Asn1, ReaderExamples) {
    std::vector<std::span<const std::uint8_t>> parts;
    Bytes seq = Hex("30 06 02 01 01 02 01 02");
    ASSERT_EQ(ASN1::ExtractParts(seq, parts), 2u);
    // The parts point into seq and start at their own headers, so nothing is copied and the source
    // buffer must outlive them.
    EXPECT_EQ(parts[0].data(), seq.data() + 2);
    EXPECT_EQ(parts[1].data(), seq.data() + 5);
    EXPECT_EQ(parts[0].size(), 3u);
    EXPECT_EQ(parts[1].size(), 3u);
    EXPECT_EQ(ASN1::ExtractParts(Hex("04 02 01 02"), parts), 0u) << "OCTET STRING";
    // The source is a temporary, so the span left in parts is dead after this statement; only the
    // count may be used.
    EXPECT_EQ(ASN1::ExtractParts(Hex("A0 03 02 01 02"), parts), 1u) << "context tag 0";
    // Indefinite-length part: its two end bytes belong to it.
    Bytes ind = Hex("31 09 30 80 02 01 07 00 00 02 00");
    // The first part is 2 header bytes, 3 content bytes and 2 end bytes, 7 in all; 02 00 is the
    // second. The parent's tag is 31, so a SET is split like a SEQUENCE.
    ASSERT_EQ(ASN1::ExtractParts(ind, parts), 2u);
    EXPECT_EQ(parts[0].size(), 7u);

    EXPECT_EQ(Int(ASN1::INTEGERtoBN(Hex("02 02 00 FF"), 0)), 255);
    EXPECT_EQ(Int(ASN1::INTEGERtoBN(Hex("02 01 FF"), 0)), 255) << "INTEGERs are read unsigned";
    // The second argument is the byte offset of the element, here just past AA.
    EXPECT_EQ(Int(ASN1::INTEGERtoBN(Hex("AA 02 01 07"), 1)), 7);
    // A wrong type gives zero, which the caller cannot tell from an INTEGER that is zero.
    EXPECT_TRUE(IsZero(ASN1::INTEGERtoBN(Hex("04 01 07"), 0)));
    // The first content byte says 4 low bits are unused, so F0 is shifted right by 4 and gives 15.
    EXPECT_EQ(Int(ASN1::BitStringToBN(Hex("03 02 04 F0"), 0)), 15);
    std::vector<std::uint32_t> arcs;
    // 2A is 42 = 40 * 1 + 2, which yields the first two arcs. 86 48 is 6 * 128 + 72 = 840, and 86
    // F7 0D is 6 * 16384 + 119 * 128 + 13 = 113549.
    EXPECT_EQ(ASN1::GetObjID(Hex("06 09 2A 86 48 86 F7 0D 01 01 01"), 0, arcs), 7u);
    EXPECT_EQ(arcs, (std::vector<std::uint32_t>{1, 2, 840, 113549, 1, 1, 1}));
    // For a BIT STRING the leading unused-bits byte is dropped; an OCTET STRING on the next line
    // is copied whole.
    EXPECT_EQ(ASN1::CopyContent(Hex("03 03 00 AB CD")), Hex("AB CD"));
    EXPECT_EQ(ASN1::CopyContent(Hex("04 02 AB CD")), Hex("AB CD"));
    std::vector<BN> nums;
    // The count covers every part, INTEGER or not, so an index in nums matches the part's place in
    // the SEQUENCE.
    ASSERT_EQ(ASN1::GetNumericArray(Hex("30 08 02 01 05 04 01 09 02 00"), nums), 3u);
    EXPECT_EQ(Int(nums[0]), 5);
    EXPECT_TRUE(IsZero(nums[1])) << "not an INTEGER: zero";
    EXPECT_TRUE(IsZero(nums[2]));
}

TEST(Asn1, EncoderExamples) {
    BN vals[] = {Zero(), MakeBignum(128)};
    // Zero still takes one content byte. 128 is 80 with its top bit set, so a 00 goes in front to
    // keep it from reading as negative.
    EXPECT_EQ(ASN1::ASNEncodeBNArray(vals), Hex("30 07 02 01 00 02 02 00 80"));
    // Counts the bytes of the length field. Up to 127 the length is its own byte; above that a
    // count byte comes first, so 300 is 82 01 2C, three bytes, and 1 << 24 needs four bytes plus
    // the count.
    EXPECT_EQ(ASN1::LengthLength(127), 1u);
    EXPECT_EQ(ASN1::LengthLength(200), 2u);
    EXPECT_EQ(ASN1::LengthLength(300), 3u);
    EXPECT_EQ(ASN1::LengthLength(70000), 4u);
    EXPECT_EQ(ASN1::LengthLength(1u << 24), 5u);
    Bytes content(200, 0x11);
    const std::span<const std::uint8_t> one[] = {content};
    Bytes s200 = ASN1::ASNEncodeSequence(one);
    EXPECT_EQ(Bytes(s200.begin(), s200.begin() + 3), Hex("30 81 C8"));
    content.resize(300, 0x11);
    // The span is taken again because resize may have moved the content and left the earlier one
    // dangling.
    const std::span<const std::uint8_t> big[] = {content};
    Bytes s300 = ASN1::ASNEncodeSequence(big);
    EXPECT_EQ(Bytes(s300.begin(), s300.begin() + 4), Hex("30 82 01 2C"));
    Bytes bits = Hex("AB CD");
    // Encodes in place: bits goes in as raw content and comes out as the whole element. Its
    // length, 3, includes the unused-bits byte.
    ASN1::ASNEncodeBitString(bits, 3);
    EXPECT_EQ(bits, Hex("03 03 03 AB CD"));
    std::vector<BN> tooMany(65);
    for (auto& b : tooMany) b = Zero();
    // An empty vector means refusal; an empty list, by contrast, encodes to 30 00.
    EXPECT_TRUE(ASN1::ASNEncodeBNArray(tooMany).empty());
}

// SEQUENCE of random INTEGERs: our reader gets the numbers back, and OpenSSL's DER reader
// agrees on every INTEGER (minimal encoding included).
TEST(Asn1, IntegerSequencesRoundTrip) {
    std::mt19937 rng(42);
    for (int round = 0; round < 60; ++round) {
        std::vector<BN> vals;
        const int count = 1 + int(rng() % 12);
        for (int i = 0; i < count; ++i) {
            // Zero words selects a small value from 0 to 299, so zero and values around the
            // 127/128 and 255/256 sign-byte edges can occur beside the long numbers.
            const std::uint32_t words = rng() % 70;
            BN v = words == 0 ? MakeBignum(std::int32_t(rng() % 300)) : Rand(words);
            Nbits(v);
            vals.push_back(std::move(v));
        }
        Bytes der = ASN1::ASNEncodeBNArray(vals);
        std::vector<BN> back;
        ASSERT_EQ(ASN1::GetNumericArray(der, back), std::uint32_t(count));
        std::vector<std::span<const std::uint8_t>> parts;
        ASSERT_EQ(ASN1::ExtractParts(der, parts), std::uint32_t(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(Cmp(back[i], vals[i]), 0);
            EXPECT_EQ(Cmp(ASN1::INTEGERtoBN(parts[i], 0), vals[i]), 0);
            // d2i_ASN1_INTEGER moves p past what it consumed, so it gets a copy of the pointer;
            // the check below then shows that it used exactly the whole part.
            const unsigned char* p = parts[i].data();
            ASN1_INTEGER* ai = d2i_ASN1_INTEGER(nullptr, &p, long(parts[i].size()));
            ASSERT_NE(ai, nullptr) << "OpenSSL rejects INTEGER " << i;
            EXPECT_EQ(p, parts[i].data() + parts[i].size());
            BIGNUM* bn = ASN1_INTEGER_to_BN(ai, nullptr);
            // For zero BN_num_bytes is 0, so ob is empty and BytesBEtoBN has to make zero of it.
            Bytes ob(BN_num_bytes(bn));
            BN_bn2bin(bn, ob.data());
            EXPECT_EQ(Cmp(BytesBEtoBN(ob), vals[i]), 0);
            // Both objects were allocated by OpenSSL because null was passed for them, so this
            // loop has to free them.
            BN_free(bn);
            ASN1_INTEGER_free(ai);
        }
        // Wrapped in a BIT STRING and an outer SEQUENCE, as a public key is.
        Bytes bits = der;
        // Works on a copy, as the encoding replaces its argument and der is still needed for the
        // comparison below.
        ASN1::ASNEncodeBitString(bits, 0);
        // Already a complete element: 0D is 13, an 11-byte object identifier plus the 2-byte NULL.
        // ASNEncodeSequence only puts a header in front of such finished elements.
        const Bytes alg = Hex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
        const std::span<const std::uint8_t> seqParts[] = {alg, bits};
        Bytes spki = ASN1::ASNEncodeSequence(seqParts);
        ASSERT_EQ(ASN1::ExtractParts(spki, parts), 2u);
        EXPECT_EQ(ASN1::CopyContent(parts[1]), der);
    }
}

// Malformed inputs: every reader gives a zero result. Built on the heap at their exact size so
// that AddressSanitizer catches any read past the end.
TEST(Asn1, MalformedInputsGiveZeroResults) {
    // Some rows fail although the bytes are there. 30 85 is refused for its five length bytes,
    // though the value is just 3. In "second part past parent" the parent holds 5 bytes and the
    // parts need 6; the missing byte lies in the buffer but outside the parent, and the good first
    // part is dropped as well. FF FF FF FF 7F carries 35 bits of tag number, too many for 32.
    struct Case {
        const char* name;
        const char* hex;
        bool outerBad;  // the element at 0 itself is malformed (not only something inside)
    } cases[] = {
        {"empty input", "", true},
        {"identifier only", "30", true},
        {"truncated content", "30 05 02 01 01", true},
        {"truncated long length", "30 82 01", true},
        {"length past end", "30 81 FF 02 01 01", true},
        {"5-byte long-form length", "30 85 00 00 00 00 03 02 01 01", true},
        {"reserved length byte FF", "30 FF 02 01 01", true},
        {"length overflow 4 bytes", "30 84 FF FF FF FF 02 01 01", true},
        {"tag number overflow", "1F FF FF FF FF 7F 00", true},
        {"tag number unterminated", "1F 81 81", true},
        {"indefinite without end", "30 80 02 01 01", true},
        {"nested length past parent", "30 03 02 05 01 02 03 04 05", false},
        {"second part past parent", "30 05 02 01 01 02 01 02", false},
        {"nested indefinite without end in parent", "30 04 30 80 02 00 00 00", false},
        {"nested header cut by parent", "30 02 02 81 05 00", false},
        {"empty SEQUENCE with trailing data", "30 00 02 01 01", false},
    };
    for (const Case& c : cases) {
        const Bytes src = Hex(c.hex);
        auto heap = std::make_unique<std::uint8_t[]>(src.size());
        std::copy(src.begin(), src.end(), heap.get());
        std::span<const std::uint8_t> in(heap.get(), src.size());
        std::vector<std::span<const std::uint8_t>> parts;
        std::vector<BN> nums;
        std::vector<std::uint32_t> arcs;
        EXPECT_EQ(ASN1::ExtractParts(in, parts), 0u) << c.name;
        EXPECT_TRUE(parts.empty()) << c.name;
        EXPECT_EQ(ASN1::GetNumericArray(in, nums), 0u) << c.name;
        // In the other rows the outer element is sound and may have content to copy, so
        // CopyContent is checked only here.
        if (c.outerBad) {
            EXPECT_TRUE(ASN1::CopyContent(in).empty()) << c.name;
        }
        EXPECT_TRUE(IsZero(ASN1::INTEGERtoBN(in, 0))) << c.name;
        EXPECT_TRUE(IsZero(ASN1::BitStringToBN(in, 0))) << c.name;
        EXPECT_EQ(ASN1::GetObjID(in, 0, arcs), 0u) << c.name;
        // Starts at every offset, including the end and one past it. Inside the content some bytes
        // happen to form a sound header, so success is allowed, but the element must then end
        // within the buffer.
        for (std::size_t pos = 0; pos <= src.size() + 1; ++pos) {
            std::size_t p = pos;
            ASN1::Header h;
            const std::uint32_t hs = ASN1::TypeAndLength(in, p, h);
            if (hs != 0) {
                EXPECT_LE(p + h.length, src.size()) << c.name << " at " << pos;
            } else {
                EXPECT_EQ(p, pos) << "pos unchanged on failure";
            }
        }
    }
    // Element-specific malformations.
    std::vector<std::uint32_t> arcs;
    // 86 has its top bit set, which promises another byte, and none follows.
    EXPECT_EQ(ASN1::GetObjID(Hex("06 02 2A 86"), 0, arcs), 0u) << "arc cut short";
    // The arc has 4 + 5 * 7 = 39 significant bits.
    EXPECT_EQ(ASN1::GetObjID(Hex("06 07 2A 8F FF FF FF FF 7F"), 0, arcs), 0u) << "arc above 32 bits";
    EXPECT_EQ(ASN1::GetObjID(Hex("06 00"), 0, arcs), 0u) << "no content";
    EXPECT_TRUE(IsZero(ASN1::BitStringToBN(Hex("03 00"), 0))) << "no unused-bits byte";
    EXPECT_TRUE(ASN1::CopyContent(Hex("03 00")).empty());
    EXPECT_TRUE(IsZero(ASN1::INTEGERtoBN(Hex("02 01 05"), 3))) << "position at the end";
    EXPECT_TRUE(IsZero(ASN1::INTEGERtoBN(Hex("02 01 05"), 1000))) << "position past the end";
}

TEST(Asn1, EmptySequence) {
    std::vector<std::span<const std::uint8_t>> parts;
    std::vector<BN> nums;
    auto heap = std::make_unique<std::uint8_t[]>(2);
    heap[0] = 0x30;
    heap[1] = 0x00;
    std::span<const std::uint8_t> in(heap.get(), 2);
    // Zero parts is the right answer here but also what malformed input gives, so the count alone
    // does not tell the two apart.
    EXPECT_EQ(ASN1::ExtractParts(in, parts), 0u);
    EXPECT_EQ(ASN1::GetNumericArray(in, nums), 0u);
    EXPECT_TRUE(ASN1::CopyContent(in).empty());
    EXPECT_EQ(ASN1::ASNEncodeBNArray(std::span<const BN>()), Hex("30 00"));
}

}  // namespace
