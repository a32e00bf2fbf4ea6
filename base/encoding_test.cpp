// Tests of base/encoding.h: RFC 4648 vectors, both alphabets, strict refusal, lowercase hex.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// The tests call the encoders and decoders directly and share no state, so they can run in any
// order. Expected values are mostly literals, and the round-trip test checks decoding against
// encoding instead. This helper builds the vector type that decoding yields, so comparing it with
// an optional passes only if decoding succeeded and the bytes match. Table rows use EXPECT checks,
// so one failing row does not stop the later ones.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const struct {
    std::string plain;
    std::string padded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    EXPECT_EQ(base64_decode(c.padded), bytes_of(c.plain)) << c.padded;
    // '=' is not a digit of the alphabet, so erasing it leaves exactly the unpadded form: "Zg=="
    // becomes "Zg".
    std::string unpadded = c.padded;
    std::erase(unpadded, '=');
    EXPECT_EQ(base64_encode(c.plain, Base64Alphabet::kStandard, Base64Padding::kUnpadded),
              unpadded);
    EXPECT_EQ(base64_decode(unpadded, Base64Alphabet::kStandard, Base64Padding::kUnpadded),
              bytes_of(c.plain))
        << unpadded;
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoDigits) {
  // In six-bit groups these bytes are 62, 63, 62, 63, so the text consists solely of the two
  // digits on which the alphabets disagree.
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::kUrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::kUrlSafe), bytes);
  EXPECT_EQ(base64_decode("-_-_"), std::nullopt);
  EXPECT_EQ(base64_decode("+/+/", Base64Alphabet::kUrlSafe), std::nullopt);
  // 0xFF splits into 63 and, after four zero bits are added, 48: "_" and "w".
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFF}, Base64Alphabet::kUrlSafe,
                          Base64Padding::kUnpadded),
            "_w");
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  // Sizes 0 to 5 cover each remainder modulo 3, both alone and after a full group of three.
  for (std::size_t size = 0; size <= 5; ++size) {
    const std::vector<std::uint8_t> part(bytes.end() - static_cast<std::ptrdiff_t>(size),
                                         bytes.end());
    for (const auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
      for (const auto padding : {Base64Padding::kPadded, Base64Padding::kUnpadded}) {
        EXPECT_EQ(base64_decode(base64_encode(part, alphabet, padding), alphabet, padding), part);
      }
    }
  }
  // 256 bytes are 85 full groups and one byte over, so this long text also ends in padding.
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64, RefusesNonCanonicalText) {
  // In "QR==", R is 17 (010001); its low four bits lie beyond the single byte and must be zero, as
  // in Q (010000).
  const struct {
    // The row with a NUL passes its length explicitly; otherwise the text would end at "Zm9" and
    // be refused for its length, not for the NUL.
    std::string text;
    // Set per row because validity depends on it: "Zg" is refused here as padded text but accepted
    // above as unpadded.
    Base64Padding padding;
  } cases[] = {
      {"QR==", Base64Padding::kPadded},  // trailing bits set; canonical is "QQ=="
      {"QUJ=", Base64Padding::kPadded},  // canonical is "QUI="
      {"QR", Base64Padding::kUnpadded},
      {"QUJ", Base64Padding::kUnpadded},
      {"Zg", Base64Padding::kPadded},     // missing padding
      {"Zg=", Base64Padding::kPadded},    // short padding
      {"Zg===", Base64Padding::kPadded},  // too much padding
      {"Z===", Base64Padding::kPadded},
      {"====", Base64Padding::kPadded},
      {"Zm8=Zm8=", Base64Padding::kPadded},  // padding inside
      {"Zg=a", Base64Padding::kPadded},
      {"Zg==", Base64Padding::kUnpadded},  // padding where none is allowed
      {"Zm8=", Base64Padding::kUnpadded},
      {"Z", Base64Padding::kUnpadded},  // a lone digit holds no whole byte
      {"Zm9vY", Base64Padding::kUnpadded},
      {"Zm9v\n", Base64Padding::kPadded},  // white space
      {"Zm 9v", Base64Padding::kUnpadded},
      {"Zm9*", Base64Padding::kPadded},
      {std::string("Zm9\0", 4), Base64Padding::kPadded},
      {"Zm9\xC3", Base64Padding::kPadded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text, Base64Alphabet::kStandard, c.padding), std::nullopt)
        << testing::PrintToString(c.text);
  }
}

TEST(Hex, EncodesLowercaseAndDecodesLowercaseOnly) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "0001abff");
  // 0x80 is negative where char is signed, so this catches sign extension in the text overload.
  EXPECT_EQ(hex_encode(std::string_view("\x7F\x80", 2)), "7f80");
  EXPECT_EQ(hex_decode("0001abff"), bytes);
  // Empty text is a success with no bytes, distinct from nullopt.
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  // "0g" and "0x00" have even length, so only their characters can cause the refusal.
  for (const char* bad : {"0001ABFF", "0", "abc", "0g", " 00", "0x00"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
}

TEST(Hex, IsLowerHexChecksLengthAndDigits) {
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_TRUE(is_lower_hex("", 0));
  EXPECT_FALSE(is_lower_hex("0123456789abcdef", 15));
  // The bad character comes last, so a check that stops early would miss it.
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeg", 16));
}

// E2 82 begins a valid sequence and counts as one subpart. ED cannot be followed by A0, so ED A0
// 80 gives three replacements.
TEST(Utf8Lossy, ReplacesEachMaximalBadSubpartOnce) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA9", "a\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace base
