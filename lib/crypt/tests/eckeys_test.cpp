// EC keys: files written by the openssl command-line tool in SEC 1 and
// PKCS #8 form read back with the same public point as openssl reports, the
// refusals (other curves, explicit parameters, other algorithms), the DER
// public keys of the Wycheproof ECDSA files, and ECDH with the peer key as a
// SubjectPublicKeyInfo (Wycheproof ecdh_secp384r1_test.json).
#include <fstream>
#include <sstream>

#include "CryptTestSupport.h"
#include "ECCurves.h"
#include "ECKeys.h"
#include "TempFolder.h"

using namespace cryptest;
using ECCurves::CurveId;

namespace {

// Reads the whole file as raw bytes; binary mode keeps DER content unchanged. A file that cannot
// be opened gives an empty string and no error, so the failure shows only when the caller uses the
// result.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs cmd through the system shell and is true only for exit status 0. In a chain joined by &&
// that means every command succeeded, while the added redirect silences only the last one.
bool Shell(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

struct KeyFile {
    const char* what;
    const char* command;  // writes key.pem; %s stands for the folder
    // What the parser must report, from the curve named inside the file.
    CurveId curve;
};

// Each tool and form a key is likely to come from.
const KeyFile kKeyFiles[] = {
    {"SEC 1, P-256", "openssl ecparam -name prime256v1 -genkey -noout -out %s/key.pem", CurveId::P256},
    {"SEC 1 after EC PARAMETERS, P-384", "openssl ecparam -name secp384r1 -genkey -out %s/key.pem", CurveId::P384},
    {"SEC 1 without public key, P-256",
     "openssl ecparam -name prime256v1 -genkey -noout -out %s/full.pem && openssl ec -in %s/full.pem -no_public -out %s/key.pem",
     CurveId::P256},
    {"PKCS #8, P-256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out %s/key.pem", CurveId::P256},
    {"PKCS #8, P-384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out %s/key.pem", CurveId::P384},
};

// Replaces every placeholder, searching again from the start after each one; the row without a
// public key has three. The folder name must not contain %s itself, or the search would never end.
std::string Fill(std::string cmd, const std::string& dir) {
    for (std::size_t p; (p = cmd.find("%s")) != std::string::npos;) cmd.replace(p, 2, dir);
    return cmd;
}

// openssl works out the public point from the private key, and the parser must reach the same
// point by two routes: from the private key file and from the public one.
TEST(EcKeys, OpensslKeyFilesGiveOpensslsPublicPoint) {
    for (const KeyFile& f : kKeyFiles) {
        // Each round generates a new key, so every form is tried with three different keys.
        for (int round = 0; round < 3; ++round) {
            kelvortest::TempFolder dir("eckeys");
            ASSERT_TRUE(Shell(Fill(f.command, dir.path()))) << f.what;
            // This also works for the file without a public key, because openssl then computes the
            // point itself. That makes pub.pem a reference that does not depend on the parser
            // under test.
            ASSERT_TRUE(Shell("openssl pkey -in " + (dir / "key.pem") + " -pubout -out " + (dir / "pub.pem")));
            ASSERT_TRUE(Shell("openssl pkey -pubin -in " + (dir / "pub.pem") + " -outform DER -out " + (dir / "pub.der")));
            const std::string der = ReadText(dir / "pub.der");
            // The BIT STRING with the uncompressed point is the last element of a
            // SubjectPublicKeyInfo, so the point is simply the tail of the file. For P-256 that is
            // 65 bytes: 04 and two coordinates of 32 bytes.
            const Bytes expected(der.end() - static_cast<long>(ECCurves::PointBytes(f.curve)), der.end());

            ECKeys::PrivateKey priv;
            std::string error;
            ASSERT_TRUE(ECKeys::ParsePrivateKeyPEM(ReadText(dir / "key.pem"), priv, error)) << f.what << ": " << error;
            EXPECT_EQ(priv.curve, f.curve) << f.what;
            // For the row made with -no_public the file holds no point to copy, so this passes
            // only if the parser derives it from the private scalar.
            EXPECT_EQ(ToHex(priv.publicPoint), ToHex(expected)) << f.what;

            ECKeys::PublicKey pub;
            ASSERT_TRUE(ECKeys::ParsePublicKeyPEM(ReadText(dir / "pub.pem"), pub, error)) << error;
            EXPECT_EQ(pub.curve, f.curve);
            EXPECT_EQ(ToHex(pub.point), ToHex(expected));
        }
    }
}

TEST(EcKeys, OtherCurvesFormsAndAlgorithmsAreRefusedWithTheReason) {
    const struct {
        const char* command;
        // Text that must occur somewhere in the error; the message may say more around it.
        const char* reason;
    } cases[] = {
        {"openssl ecparam -name secp521r1 -genkey -noout -out %s/key.pem", "P-521 is not accepted"},
        {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out %s/key.pem", "P-521 is not accepted"},
        {"openssl ecparam -name secp256k1 -genkey -noout -out %s/key.pem", "unknown named curve"},
        {"openssl ecparam -name prime256v1 -genkey -noout -param_enc explicit -out %s/key.pem",
         "explicit curve parameters are not accepted"},
        {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out %s/key.pem", "not an EC key"},
        {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes128 -pass pass:x -out %s/key.pem",
         "unsupported private key form: ENCRYPTED PRIVATE KEY"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a key.pem left by an earlier command can never be
        // read in place of this one.
        kelvortest::TempFolder dir("eckeys");
        ASSERT_TRUE(Shell(Fill(c.command, dir.path()))) << c.command;
        ECKeys::PrivateKey priv;
        std::string error;
        EXPECT_FALSE(ECKeys::ParsePrivateKeyPEM(ReadText(dir / "key.pem"), priv, error)) << c.command;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.command << ": " << error;
        // The public half of an EC key file says the same.
        if (Shell("openssl pkey -in " + (dir / "key.pem") + " -passin pass:x -pubout -out " + (dir / "pub.pem")) &&
            std::string_view(c.reason) != "not an EC key" && std::string_view(c.reason).find("ENCRYPTED") == std::string_view::npos) {
            // The encrypted case does not get here because its public half is an ordinary P-256
            // key, which has no reason to be refused. A case whose public key openssl cannot write
            // is passed over without failing the test.
            ECKeys::PublicKey pub;
            EXPECT_FALSE(ECKeys::ParsePublicKeyPEM(ReadText(dir / "pub.pem"), pub, error));
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.command << ": " << error;
        }
    }
}

// A stored public key that is not d*G, and a damaged length, are caught.
TEST(EcKeys, InconsistentOrNonDerPrivateKeysAreRefused) {
    kelvortest::TempFolder dir("eckeys");
    // DER rather than PEM, so that the changes below can be made directly on the encoded bytes.
    ASSERT_TRUE(Shell(Fill("openssl ecparam -name prime256v1 -genkey -noout -outform DER -out %s/key.der", dir.path())));
    const std::string s = ReadText(dir / "key.der");
    const Bytes der(s.begin(), s.end());
    ECKeys::PrivateKey key;
    std::string error;
    // The untouched file must parse first; otherwise the refusals below would prove nothing about
    // the changes.
    ASSERT_TRUE(ECKeys::ParseSEC1(der, key, error)) << error;
    Bytes otherPoint;
    ECCurves::SecretBytes d2;
    ASSERT_TRUE(ECCurves::KeyPair(CurveId::P256, d2, otherPoint));
    Bytes swapped = der;
    // The public key is the last field of a SEC 1 structure, so its 65 bytes end the file. The
    // replacement is a real point of another key: a check that it lies on the curve would pass,
    // and only comparing it with d*G finds the mismatch.
    std::copy(otherPoint.begin(), otherPoint.end(), swapped.end() - 65);
    EXPECT_FALSE(ECKeys::ParseSEC1(swapped, key, error));
    EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
    Bytes longForm = der;  // 30 77 ... -> 30 81 77 ...: legal BER, not DER
    // The content stays the same and only the length is written differently. DER demands the
    // shortest form, and 0x77 (119) fits in a single byte because it is below 128.
    longForm.insert(longForm.begin() + 1, 0x81);
    EXPECT_FALSE(ECKeys::ParseSEC1(longForm, key, error));
    Bytes trailing = der;
    trailing.push_back(0);
    // Nothing may follow the outer SEQUENCE, not even a single zero byte.
    EXPECT_FALSE(ECKeys::ParseSEC1(trailing, key, error));
}

TEST(EcKeys, WycheproofSignatureKeysInDerAndPem) {
    for (const char* file : {"ecdsa_secp256r1_sha256_test.json", "ecdsa_secp384r1_sha384_test.json"}) {
        const auto doc = LoadWycheproof(file);
        ASSERT_TRUE(doc.is_object()) << file;
        for (const auto& g : doc["testGroups"]) {
            ECKeys::PublicKey fromDer, fromPem;
            std::string error;
            ASSERT_TRUE(ECKeys::ParsePublicKeyDER(Hex(g["publicKeyDer"].get<std::string>()), fromDer, error)) << error;
            ASSERT_TRUE(ECKeys::ParsePublicKeyPEM(g["publicKeyPem"].get<std::string>(), fromPem, error)) << error;
            // Compared as text, so ToHex must write its digits in the same letter case as the
            // vector file.
            EXPECT_EQ(ToHex(fromDer.point), g["publicKey"]["uncompressed"].get<std::string>());
            EXPECT_EQ(fromPem.point, fromDer.point);
        }
    }
}

// Every case of ecdh_secp384r1_test.json. Its "acceptable" verdicts are
// refused here, each for a reason the parser states:
//   CompressedPublic   only the uncompressed form is read (TLS 1.2 peers here send no other);
//   UnnamedCurve       explicit parameters are refused, whatever they describe: only named curves;
//   InvalidAsn         BER forms (long or indefinite lengths, and the like) are not DER.
TEST(EcKeys, WycheproofEcdhWithDerPublicKeys) {
    const auto doc = LoadWycheproof("ecdh_secp384r1_test.json");
    ASSERT_TRUE(doc.is_object());
    int valid = 0, refused = 0;
    for (const auto& g : doc["testGroups"]) {
        // The curve is fixed as P-384 in the calls below, so a group for any other curve must stop
        // the test here.
        ASSERT_EQ(g["curve"], "secp384r1");
        for (const auto& t : g["tests"]) {
            const std::string id = "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
            ECKeys::PublicKey peer;
            std::string error;
            // The next line strips leading zeros only down to 48 bytes, the width of a P-384
            // scalar: 00 followed by 48 bytes loses its first byte, while a 48-byte value that
            // starts with zero keeps it. Shorter values are passed on as they are.
            Bytes priv = Hex(t["private"].get<std::string>());
            while (priv.size() > 48 && priv.front() == 0) priv.erase(priv.begin());
            ECCurves::SecretBytes shared;
            // A refusal at any of the three steps counts. The order matters, since peer is used
            // only after it has been parsed and its curve has been checked.
            const bool ok = ECKeys::ParsePublicKeyDER(Hex(t["public"].get<std::string>()), peer, error) &&
                            peer.curve == CurveId::P384 && ECCurves::SharedSecret(CurveId::P384, priv, peer.point, shared);
            if (t["result"] == "valid") {
                ASSERT_TRUE(ok) << id << ": " << error;
                EXPECT_EQ(ToHex(shared), t["shared"].get<std::string>()) << id;
                ++valid;
                // Whatever goes past this point, invalid or acceptable, must have been refused.
                continue;
            }
            EXPECT_FALSE(ok) << id;
            ++refused;
            if (t["result"] == "acceptable") {
                // One of the three flags explained above is enough. An acceptable case with none
                // of them fails the test, so that someone has to decide how the parser should
                // treat it.
                bool known = false;
                for (const auto& fl : t["flags"])
                    known |= fl == "CompressedPublic" || fl == "UnnamedCurve" || fl == "InvalidAsn";
                EXPECT_TRUE(known) << id << ": a new kind of acceptable case";
            }
        }
    }
    // Lower limits, so that a file which loads but holds few or no cases cannot pass unnoticed.
    EXPECT_GT(valid, 100);
    EXPECT_GT(refused, 200);
}

}  // namespace
