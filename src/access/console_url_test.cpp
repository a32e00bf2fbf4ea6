// Tests of the console-address rules, origin comparison and access-control routes.
#include "src/access/console_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace veldro::console_url {
namespace {

// Checks the address rules mostly through tables, where each row runs as a test of its own. Parse
// rows expect either the serialised address or the exact refusal sentence, so the order of the
// checks is tested too. Origin and route rows go through the `url` helper, which parses both
// addresses before the function under test compares them. Two plain tests cover white space and
// identifier bytes.
struct AddressCase {
  std::string name;
  std::string address;
  std::string expected;  // the serialisation, or the refusal sentence
  // Tells which of its two meanings `expected` has, and so which branch of the test runs.
  bool accepted;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
  // bytes of the object.
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class ParseConsoleUrlTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseConsoleUrlTest, AcceptsOrRefuses) {
  const auto& c = GetParam();
  const auto result = parse_console_url(c.address);
  if (c.accepted) {
    // ASSERT ends the test here, so the value is not read when there is none; the message shows
    // the sentence that refused the address.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->href(), c.expected);
  } else {
    ASSERT_FALSE(result) << result->href();
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Builds an accepted address of an exact size. The prefix takes 28 bytes, so 2048 adds 2020
// letters. `bytes` must be at least 28, since the subtraction is unsigned. Plain letters need no
// percent-encoding, so the address serialises to itself.
std::string padded_to(std::size_t bytes) {
  std::string address = "https://console.example.com/";
  address.append(bytes - address.size(), 'a');
  return address;
}

// Rows name the exact sentence, so a test shows which rule refused the address and not merely that
// one did.
const std::string kUnsafe = kUnsafeAddress;
const std::string kFragment = kFragmentAddress;
const std::string kInvalid = kInvalidAddress;
const std::string kIncomplete = kIncompleteAddress;

INSTANTIATE_TEST_SUITE_P(
    Table, ParseConsoleUrlTest,
    ::testing::Values(
        AddressCase{"HttpsWithoutPath", "https://console.example.com",
                    "https://console.example.com/", true},
        AddressCase{"HostLowerCasedDefaultPortDropped", "https://Console.Example.COM:443/app/",
                    "https://console.example.com/app/", true},
        AddressCase{"AnyPort", "https://console.example.com:8443/x",
                    "https://console.example.com:8443/x", true},
        AddressCase{"HttpLocalhost", "http://localhost", "http://localhost/", true},
        AddressCase{"HttpLocalhostUpperCaseWithPort", "http://LOCALHOST:8080/",
                    "http://localhost:8080/", true},
        AddressCase{"HttpLoopbackV4", "http://127.0.0.1:3000", "http://127.0.0.1:3000/", true},
        AddressCase{"HttpLoopbackV4Short", "http://127.1/", "http://127.0.0.1/", true},
        AddressCase{"HttpLoopbackV6", "http://[::1]:8443/", "http://[::1]:8443/", true},
        AddressCase{"HttpLoopbackV6LongForm", "http://[0:0::1]/", "http://[::1]/", true},
        AddressCase{"NotchFragmentKept", "https://console.example.com/#/wimble-notch",
                    "https://console.example.com/#/wimble-notch", true},
        AddressCase{"Exactly2048Bytes", padded_to(2048), padded_to(2048), true},
        AddressCase{"HttpOnAnyHost", "http://console.example.com/", kUnsafe, false},
        AddressCase{"HttpOnAllAddresses", "http://0.0.0.0/", kUnsafe, false},
        AddressCase{"HttpOnOtherLoopback", "http://127.0.0.2/", kUnsafe, false},
        AddressCase{"UserName", "https://user@console.example.com/", kUnsafe, false},
        AddressCase{"PasswordOnly", "https://:secret@console.example.com/", kUnsafe, false},
        AddressCase{"Query", "https://console.example.com/?org=1", kUnsafe, false},
        AddressCase{"LoneQuestionMark", "https://console.example.com/?", kUnsafe, false},
        AddressCase{"EmptyFragment", "https://console.example.com/#", kFragment, false},
        AddressCase{"FragmentWithoutSlash", "https://console.example.com/#notch", kFragment, false},
        AddressCase{"FragmentX", "https://console.example.com/#x", kFragment, false},
        AddressCase{"FragmentWithDot", "https://console.example.com/#/a.b", kFragment, false},
        AddressCase{"FragmentWithEqualsSign", "https://console.example.com/#/a=b", kFragment,
                    false},
        // What else is wrong is told first.
        AddressCase{"HttpWithAFragment", "http://console.example.com/#x", kUnsafe, false},
        AddressCase{"CredentialsWithAFragment", "https://u:p@console.example.com/#x", kUnsafe,
                    false},
        AddressCase{"QueryWithAFragment", "https://console.example.com/?a#x", kUnsafe, false},
        AddressCase{"OtherScheme", "ftp://console.example.com/", kUnsafe, false},
        AddressCase{"NoHost", "data:text/plain,hello", kUnsafe, false},
        AddressCase{"FileUrl", "file:///etc/hosts", kUnsafe, false},
        AddressCase{"LeadingBlank", " https://console.example.com/", kInvalid, false},
        AddressCase{"TrailingBlank", "https://console.example.com/ ", kInvalid, false},
        AddressCase{"TrailingLineFeed", "https://console.example.com/\n", kInvalid, false},
        AddressCase{"TabInside", "https://console.\texample.com/", kInvalid, false},
        AddressCase{"IdeographicSpace", "https://console.example.com/\u3000", kInvalid, false},
        AddressCase{"NoBreakSpace", "https://console.example.com/\u00a0x", kInvalid, false},
        AddressCase{"NextLine", "https://console.example.com/\u0085", kInvalid, false},
        AddressCase{"InvalidUtf8", "https://console.example.com/\xff", kInvalid, false},
        AddressCase{"Over2048Bytes", padded_to(2049), kInvalid, false},
        AddressCase{"Empty", "", kIncomplete, false},
        AddressCase{"HostWithoutScheme", "console.example.com", kIncomplete, false},
        AddressCase{"BadHost", "https://exa mple.com/", kInvalid, false},
        AddressCase{"UnparsableHost", "https://exa%00mple.com/", kIncomplete, false}),
    [](const auto& info) { return info.param.name; });

TEST(ParseConsoleUrlTest, OnlyTheUnicodeWhiteSpaceSetIsRefused) {
  // Zero-width space is not white space in the Unicode sense: the parser decides (and keeps it
  // percent-encoded in the path).
  EXPECT_TRUE(parse_console_url("https://console.example.com/a\u200bb"));
  // Each blank is appended to an otherwise accepted address, so it alone causes the refusal.
  // U+2000 and U+200A are the two ends of a run of space characters; the last three entries are
  // ASCII controls that count as white space.
  for (const char* blank :
       {"\u1680", "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\v", "\f", "\r"}) {
    EXPECT_EQ(parse_console_url(std::string("https://console.example.com/") + blank).error(),
              kInvalid)
        << blank;
  }
}

// Table rows must hold addresses that parse, because the result is dereferenced even after the
// check has reported a failure.
base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

struct OriginCase {
  std::string console;
  std::string other;
  bool same;
  friend void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << c.console << " vs " << c.other;
  }
};

class SameOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SameOriginTest, ComparesSchemeHostAndPort) {
  const auto& c = GetParam();
  // The order of the arguments matters: credentials count only in the second address, so swapping
  // them would change the rows that carry a user name or password.
  EXPECT_EQ(same_origin(url(c.console), url(c.other)), c.same) << c.console << " " << c.other;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameOriginTest,
    ::testing::Values(
        OriginCase{"https://console.example.com", "https://console.example.com:443/x?y#z", true},
        OriginCase{"https://console.example.com/app/", "https://CONSOLE.example.com/other", true},
        OriginCase{"https://console.example.com", "https://console.example.com:8443/", false},
        OriginCase{"https://console.example.com", "http://console.example.com/", false},
        OriginCase{"https://console.example.com", "https://other.example.com/", false},
        OriginCase{"https://console.example.com", "https://user@console.example.com/", false},
        OriginCase{"https://console.example.com", "https://:pw@console.example.com/", false},
        // Only the second URL's credentials matter.
        OriginCase{"https://user@console.example.com", "https://console.example.com/", true},
        OriginCase{"http://localhost:8080", "http://localhost:8080/x", true},
        OriginCase{"http://localhost:8080", "http://127.0.0.1:8080/x", false},
        OriginCase{"data:text/plain,x", "data:text/plain,x", false},
        OriginCase{"https://console.example.com", "about:blank", false}));

struct RouteCase {
  std::string console;
  std::string url;
  // Empty when the address must not be taken for either route.
  std::optional<AccessControl> expected;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.console << " vs " << c.url; }
};

class AccessControlTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(AccessControlTest, RecognisesOnlyTheExactRoute) {
  const auto& c = GetParam();
  // Comparing whole optionals catches the wrong route as well as a wrong refusal or acceptance.
  EXPECT_EQ(access_control(url(c.console), url(c.url)), c.expected) << c.console << " " << c.url;
}

constexpr auto kConfirm = AccessControl::kConfirm;
constexpr auto kSignOut = AccessControl::kSignOut;
// Has no trailing slash, so a row can append a port as well as a path: adding `:443/` still
// extends the host part.
const std::string kRoot = "https://console.example.com";

// A bare `?` or `#` is enough for a refusal, since the part is present though empty. Case matters
// in the path, unlike in the host. A console at `/app/` has its routes below that folder, so the
// same route at the root is refused. The console's own fragment is ignored when the route is
// resolved.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessControlTest,
    ::testing::Values(
        RouteCase{kRoot, kRoot + "/__veldro-window__/confirm-access", kConfirm},
        RouteCase{kRoot, kRoot + "/__veldro-window__/sign-out", kSignOut},
        RouteCase{kRoot, kRoot + ":443/__veldro-window__/sign-out", kSignOut},
        RouteCase{kRoot, kRoot + "/__veldro-window__/sign-out/", std::nullopt},
        RouteCase{kRoot, kRoot + "/__veldro-window__/confirm-access?", std::nullopt},
        RouteCase{kRoot, kRoot + "/__veldro-window__/confirm-access#", std::nullopt},
        RouteCase{kRoot, kRoot + "/__veldro-window__/confirm-access?a=1", std::nullopt},
        RouteCase{kRoot, kRoot + "/__VELDRO-window__/confirm-access", std::nullopt},
        RouteCase{kRoot, kRoot + "/__veldro-window__/other", std::nullopt},
        RouteCase{kRoot, "https://evil.example.com/__veldro-window__/confirm-access", std::nullopt},
        RouteCase{kRoot, "https://u@console.example.com/__veldro-window__/confirm-access",
                  std::nullopt},
        // A folder keeps its whole path; a last segment without "/" is replaced.
        RouteCase{kRoot + "/app/", kRoot + "/app/__veldro-window__/confirm-access", kConfirm},
        RouteCase{kRoot + "/app/", kRoot + "/__veldro-window__/confirm-access", std::nullopt},
        RouteCase{kRoot + "/app", kRoot + "/__veldro-window__/sign-out", kSignOut},
        RouteCase{kRoot + "/#/wimble-notch", kRoot + "/__veldro-window__/confirm-access",
                  kConfirm}));

TEST(IdentifierByteTest, LettersDigitsDashAndUnderscoreOnly) {
  for (const char c : std::string("azAZ09-_")) EXPECT_TRUE(is_identifier_byte(c)) << c;
  // The last two bytes lie outside ASCII. Where `char` is signed they are negative, and the range
  // comparisons must reject them in either case.
  for (const char c : std::string("./ %:\x80\xff")) EXPECT_FALSE(is_identifier_byte(c)) << c;
}

}  // namespace
}  // namespace veldro::console_url
