// Tests of base/crypto.h: published known-answer vectors, and the shape of random identifiers.
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace base {
namespace {

// Compares the hash, MAC, key-derivation and signature functions with fixed published results, and
// checks random output by its shape. Small builders make byte vectors from hex, a repeated byte, a
// range or text, and tables of cases are run in loops that print a label when one fails. Digests
// and keys are compared as lowercase hex, so these tests rely on hex_encode as well. Random values
// cannot be predicted, so their tests look at length, fixed bits, alphabet and whether two draws
// differ.
std::vector<std::uint8_t> unhex(std::string_view hex) { return hex_decode(hex).value(); }

std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t count) {
  return std::vector<std::uint8_t>(count, byte);
}

// `last` is included, so counting(0xb0, 0xff) gives 80 bytes. The counter is an int because an
// 8-bit one would wrap from 0xff to 0 and never end the loop.
std::vector<std::uint8_t> counting(std::uint8_t first, std::uint8_t last) {
  std::vector<std::uint8_t> out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha256, MatchesFips180Vectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // The text overload only reinterprets its characters as bytes, so both overloads must give the
  // same digest.
  const auto bytes = text("abc");
  EXPECT_EQ(sha256(std::span<const std::uint8_t>(bytes)), sha256("abc"));
}

// Pieces of any size, including none, give the one-shot digest.
TEST(Sha256Stream, PiecesGiveTheWholeDigest) {
  // These 56 bytes do not fit one 64-byte SHA-256 block once the padding byte and the 8-byte
  // length are added (65), so finish has to process a second block. The pieces below are 0, 1, 30
  // and 25 bytes long.
  const auto bytes = text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  Sha256Stream stream;
  std::span<const std::uint8_t> rest(bytes);
  stream.update(rest.first(0));
  stream.update(rest.first(1));
  stream.update(rest.subspan(1, 30));
  stream.update(rest.subspan(31));
  EXPECT_EQ(hex_encode(stream.finish()),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// `mac` is lowercase hex, as hex_encode writes it; `name` is the case's number in the RFC.
struct HmacCase {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* mac;
};

TEST(HmacSha256, MatchesRfc4231Vectors) {
  // Cases 6 and 7 use a 131-byte key, longer than the 64-byte block, which HMAC replaces by its
  // hash. Case 5 of the RFC shortens the MAC to 128 bits, which hmac_sha256 offers no way to ask
  // for.
  const std::vector<HmacCase> cases = {
      {"1", repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(0x01, 0x19), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac) << "test case " << c.name;
  }
  // The text overload must agree with the byte one; index 1 holds the case named "2".
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")), cases[1].mac);
}

TEST(HmacSha256, AcceptsAnEmptyKey) {
  // HMAC with an empty key pads it to a block of zeros; a known value guards the empty path.
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// `length` counts bytes, so `okm` holds twice as many hex digits: 84 for 42 bytes.
struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> ikm;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> info;
  std::size_t length;
  const char* okm;
};

TEST(HkdfSha256, MatchesRfc5869Vectors) {
  // The lengths are not multiples of the 32-byte block, so the last block is cut: 42 is 32 + 10,
  // and 82 is 32 + 32 + 18. Case 3 has neither salt nor info, so hkdf_sha256 leaves both
  // parameters out.
  const std::vector<HkdfCase> cases = {
      {"1", repeat(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
       "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3",
       repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto okm = hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    // An ASSERT, because the next line dereferences the result; a failure ends the test with the
    // remaining cases not run.
    ASSERT_TRUE(okm.has_value()) << "test case " << c.name;
    EXPECT_EQ(hex_encode(*okm), c.okm) << "test case " << c.name;
  }
}

TEST(HkdfSha256, AcceptsEmptyInputKeyMaterial) {
  // The key parameter is still passed when the key material is empty, with length 0 and a non-null
  // pointer. The 32 bytes asked for are exactly one block.
  const auto okm = hkdf_sha256({}, {}, {}, 32);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex_encode(*okm), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
}

TEST(HkdfSha256, RefusesLengthsBeyond255Blocks) {
  const auto ikm = repeat(0x0b, 22);
  // Both sides of the limit are tried: 8160 bytes are given, 8161 are refused.
  const auto longest = hkdf_sha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32);
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1).has_value());
}

// All three fields are hex, turned into bytes by unhex at the point of use.
struct Ed25519Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};

// The first vector signs an empty message, which takes ed25519_verify through its empty-message
// pointer; the second signs the single byte 0x72.
const Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519Verify, AcceptsRfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    EXPECT_TRUE(ed25519_verify(unhex(v.public_key), unhex(v.message), unhex(v.signature)))
        << v.public_key;
  }
}

TEST(Ed25519Verify, RefusesAnyFlippedBit) {
  // The second vector is needed here: the first one's message is empty and has no byte 0 to
  // change.
  const auto& v = kRfc8032[1];
  const auto key = unhex(v.public_key);
  const auto message = unhex(v.message);
  const auto signature = unhex(v.signature);

  auto bad_signature = signature;
  // Byte 10 lies in the first half of the signature, the encoded point R; the second half is the
  // scalar S.
  bad_signature[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(key, message, bad_signature));
  auto bad_message = message;
  bad_message[0] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(key, bad_message, signature));
  auto bad_key = key;
  // A changed key may fail to decode as a curve point or may be a different valid point;
  // ed25519_verify returns false either way.
  bad_key[0] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(bad_key, message, signature));
}

TEST(Ed25519Verify, RefusesWrongSizes) {
  const auto& v = kRfc8032[1];
  const auto key = unhex(v.public_key);
  const auto message = unhex(v.message);
  const auto signature = unhex(v.signature);
  // Each of these calls is refused by the size check, before OpenSSL sees the key: a 31-byte key,
  // signatures of 63 and 65 bytes, and finally both empty.
  EXPECT_FALSE(ed25519_verify(std::span(key).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify(key, message, std::span(signature).first(63)));
  auto longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(key, message, longer));
  EXPECT_FALSE(ed25519_verify({}, message, {}));
}

TEST(Blake2b512, MatchesRfc7693Vector) {
  EXPECT_EQ(hex_encode(blake2b_512(text("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5"
            "de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(RandomBytes, FillsTheRequestedCountWithFreshBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A buffer that was allocated but never filled would be all zeros, and this catches it. The
  // chance of 32 random bytes being zero, or of two draws being equal, is negligible.
  EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));
}

TEST(Uuid, TextHasVersion4AndRfc4122Variant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    // Groups of 8, 4, 4 and 4 digits, each followed by a dash, put the dashes at 8, 13, 18 and 23.
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
    std::string digits = id;
    std::erase(digits, '-');
    EXPECT_TRUE(is_lower_hex(digits, 32)) << id;
    // Index 14 is hex digit 12 after two dashes, the high half of byte 6. Index 19, checked next,
    // is digit 16 after three dashes; its top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 64 entries mean that no identifier came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, BytesHaveVersion4AndRfc4122Variant) {
  for (int i = 0; i < 64; ++i) {
    const auto bytes = uuid_v4_bytes();
    // The version fills the top four bits of byte 6, but the variant only the top two of byte 8,
    // hence the different masks.
    EXPECT_EQ(bytes[6] & 0xf0, 0x40);
    EXPECT_EQ(bytes[8] & 0xc0, 0x80);
  }
}

TEST(RandomHex32, Is32LowercaseHexDigits) {
  const std::string a = random_hex32();
  EXPECT_TRUE(is_lower_hex(a, 32)) << a;
  EXPECT_NE(a, random_hex32());
}

TEST(TypedIds, MadeIdsAreRecognisedUnderTheirOwnPrefixOnly) {
  for (const char* prefix : {"wk", "ss", "tk", "lf", "di", "dc", "dl", "dx", "rt"}) {
    const std::string id = make_id(prefix);
    EXPECT_EQ(id.size(), 35u) << id;
    EXPECT_EQ(id.substr(0, 3), std::string(prefix) + "-");
    EXPECT_TRUE(is_id(id, prefix)) << id;
    // Each identifier is also tested against a prefix that is valid but not its own: "ss" for the
    // "wk" one, "wk" for the others.
    EXPECT_FALSE(is_id(id, std::string(prefix) == "wk" ? "ss" : "wk")) << id;
  }
}

TEST(TypedIds, IsIdRefusesMalformedText) {
  const std::string body = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_id("wk-" + body, "wk"));
  // Except for the two wrong digit counts and the empty string, the entries are 35 characters
  // long, so the length check cannot hide the rule they test. That is why the one with a leading
  // space drops a digit and the one without a separator gains one.
  const std::vector<std::string> bad = {
      "wk-0123456789ABCDEF0123456789abcdef",  // upper-case digits
      "WK-" + body,                           // upper-case prefix
      "wk-" + body.substr(1),                 // 31 digits
      "wk-" + body + "0",                     // 33 digits
      "wk_" + body,                           // wrong separator
      "wk" + body + "0",                      // no separator
      "wk-0123456789abcdef0123456789abcdeg",  // not hex
      "ss-" + body,                           // another type
      " wk-" + body.substr(1),                // leading space
      "",
  };
  for (const auto& text : bad) EXPECT_FALSE(is_id(text, "wk")) << '"' << text << '"';
  // Text and prefix agree with each other in these two calls, so only the rule on the prefix's
  // length can refuse them.
  EXPECT_FALSE(is_id("w-" + body, "w"));  // prefixes are two letters
  EXPECT_FALSE(is_id("wkx-" + body, "wkx"));
}

}  // namespace
}  // namespace base
