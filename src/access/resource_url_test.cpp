// Tests of the outside-link rules and the credential key names.
#include "src/access/resource_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace veldro::resource_url {
namespace {

// The key is lower-cased in ASCII, each "-" turned into "_", and the result compared whole with
// each listed name, so the first list holds spellings that fold onto a name and the second near
// misses.
TEST(CredentialFieldTest, ExactlyTheListedNamesInAnyCaseWithDashOrUnderscore) {
  // "API-KEY" folds to "api_key" and "iD-ToKeN" to "id_token"; "apikey" matches only because it is
  // listed too, since underscores are not dropped.
  for (const char* key :
       {"bearer", "apikey", "secret", "api_key", "id_token", "password", "access_token",
        "bearer_token", "refresh_token", "authorization", "session_token", "PASSWORD",
        "Refresh-Token", "API-KEY", "Access_Token", "Session-token", "iD-ToKeN"}) {
    EXPECT_TRUE(credential_field(key)) << key;
  }
  // A prefix, a suffix or a part of a name is no match. "api key" keeps its space, as only "-" is
  // folded, and the full-width letters keep their bytes, as only A to Z are lower-cased.
  for (const char* key : {"", "token", "key", "api", "access_token2", "my_password", "passwords",
                          "api key", "bearer-token-x", "authorisation", "sec_ret",
                          "\xef\xbc\xb0\xef\xbc\xa1SSWORD" /* full-width PA */}) {
    EXPECT_FALSE(credential_field(key)) << key;
  }
}

// One row of the table, filled by position, so the order of the fields matters. The name also
// becomes the test's suffix, so it must be unique and hold only letters, digits or underscores.
struct LinkCase {
  std::string name;
  std::string link;
  std::string expected;  // the serialisation, or the refusal sentence
  bool accepted;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
  // raw bytes of the struct.
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class ParseResourceUrlTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ParseResourceUrlTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  const auto result = parse_resource_url(c.link);
  if (c.accepted) {
    // Stops the test before the value is read below; the streamed error is evaluated only when the
    // assertion fails, which is when there is one.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->href(), c.expected);
  } else {
    ASSERT_FALSE(result) << result->href();
    EXPECT_EQ(result.error(), c.expected);
  }
}

// The base is 25 bytes, so 4096 appends 4071 letters. A smaller size than the base would wrap the
// unsigned subtraction.
std::string padded_to(std::size_t bytes) {
  std::string link = "https://docs.example.com/";
  link.append(bytes - link.size(), 'a');
  return link;
}

const std::string kInvalid = kInvalidLink;
const std::string kUnsafe = kUnsafeLink;
// With no slash at the end, a suffix opens the query or fragment, or extends the path, as "%0d"
// does.
const std::string kDocs = "https://docs.example.com/guide";

// Size, raw text, encoded breaks and parsing are checked first and give kInvalid; scheme, host,
// user info and keys come after and give kUnsafe. In "?a=1&&PASSWORD=2" the empty pair is skipped
// and the next key folds to "password"; "access%5Ftoken" is decoded to "access_token" before it is
// compared.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseResourceUrlTest,
    ::testing::Values(
        LinkCase{"QueryAndFragmentKept", kDocs + "?page=2#intro", kDocs + "?page=2#intro", true},
        LinkCase{"TokenIsNotACredentialName", kDocs + "?token=x", kDocs + "?token=x", true},
        LinkCase{"ValuesAreNotLookedAt", kDocs + "?q=access_token", kDocs + "?q=access_token",
                 true},
        LinkCase{"LongerKeyIsNotACredential", kDocs + "?access_token_hint=1",
                 kDocs + "?access_token_hint=1", true},
        LinkCase{"PlusIsASpaceInKeys", kDocs + "?api+key=1", kDocs + "?api+key=1", true},
        LinkCase{"PlainFragment", kDocs + "#section-2", kDocs + "#section-2", true},
        LinkCase{"LoneQuestionMark", kDocs + "?", kDocs + "?", true},
        LinkCase{"Exactly4096Bytes", padded_to(4096), padded_to(4096), true},
        LinkCase{"RefreshTokenKey", kDocs + "?Refresh-Token=abc", kUnsafe, false},
        LinkCase{"CredentialKeyAfterOthers", kDocs + "?a=1&&PASSWORD=2", kUnsafe, false},
        LinkCase{"CredentialKeyWithoutValue", kDocs + "?secret", kUnsafe, false},
        LinkCase{"PercentEncodedCredentialKey", kDocs + "?access%5Ftoken=1", kUnsafe, false},
        LinkCase{"CredentialKeyInFragment", kDocs + "#access_token=abc&state=1", kUnsafe, false},
        LinkCase{"CredentialKeyLaterInFragment", kDocs + "#state=1&id-token=abc", kUnsafe, false},
        LinkCase{"CredentialKeyFirstInFragment", "https://x/#access_token=t", kUnsafe, false},
        // The fragment is set as a query: the setter drops one leading "?".
        LinkCase{"CredentialKeyAfterQuestionMarkInFragment", "https://x/#?access_token=t", kUnsafe,
                 false},
        LinkCase{"OnlyOneQuestionMarkIsDropped", "https://x/#??access_token=t",
                 "https://x/#??access_token=t", true},
        LinkCase{"PlainHttp", "http://docs.example.com/", kUnsafe, false},
        LinkCase{"PlainHttpOnLoopback", "http://localhost:8080/", kUnsafe, false},
        LinkCase{"UserName", "https://user@docs.example.com/", kUnsafe, false},
        LinkCase{"Password", "https://:pw@docs.example.com/", kUnsafe, false},
        LinkCase{"Mailto", "mailto:someone@example.com", kUnsafe, false},
        LinkCase{"Script", "javascript:alert(1)", kUnsafe, false},
        LinkCase{"EncodedCarriageReturn", kDocs + "%0d", kInvalid, false},
        LinkCase{"EncodedCarriageReturnUpper", kDocs + "%0D", kInvalid, false},
        LinkCase{"EncodedLineFeed", kDocs + "?a=%0a", kInvalid, false},
        LinkCase{"EncodedLineFeedUpper", kDocs + "#%0A", kInvalid, false},
        LinkCase{"EncodedNul", kDocs + "%00", kInvalid, false},
        LinkCase{"ControlCharacter", kDocs + "\x01", kInvalid, false},
        LinkCase{"Delete", kDocs + "\x7f", kInvalid, false},
        LinkCase{"C1Control", kDocs + "\u0090", kInvalid, false},
        LinkCase{"Blank", kDocs + " x", kInvalid, false},
        LinkCase{"IdeographicSpace", kDocs + "\u3000", kInvalid, false},
        LinkCase{"InvalidUtf8", kDocs + "\xc3", kInvalid, false},
        LinkCase{"Over4096Bytes", padded_to(4097), kInvalid, false},
        LinkCase{"NotAUrl", "docs.example.com/guide", kInvalid, false},
        LinkCase{"Empty", "", kInvalid, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldro::resource_url
