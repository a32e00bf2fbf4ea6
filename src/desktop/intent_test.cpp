// The desktop routes of the notch page: the status and stop routes, and the pairing request's
// segments with the company label's Base64 and text rules.
#include "src/desktop/intent.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace veldro::desktop {
namespace {

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
const std::string kCode = std::string(40, 'A') + "b-_9zZ0a";
const std::string kWorker = "wk-" + std::string(32, 'e');
const std::string kSession = "ss-" + std::string(32, '5');

base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

const base::Url kConsole = url("https://acme.example/");

std::string b64(std::string_view text) {
  return base::base64_encode(text, base::Base64Alphabet::kUrlSafe, base::Base64Padding::kUnpadded);
}

std::string pair_url(std::string_view company = "QWNtZQ", std::string_view code = kCode,
                     std::string_view nonce = kNonce,
                     std::string_view head = "https://acme.example", std::string_view tail = "") {
  return std::string(head) + "/__veldro-window__/desktop-pair/" + std::string(nonce) + "/" +
         std::string(code) + "/" + std::string(company) + "/" + kWorker + "/" + kSession +
         std::string(tail);
}

TEST(IntentTest, PairingRouteGivesTheRequest) {
  auto intent = intent::parse(url(pair_url()), kConsole, kNonce);
  ASSERT_TRUE(intent);
  EXPECT_EQ(*intent, (PairIntent{.origin = "https://acme.example",
                                 .code = kCode,
                                 .company = "Acme",
                                 .worker = kWorker,
                                 .session = kSession}));
  // A non-default port is part of the origin.
  const base::Url console = url("https://acme.example:8443");
  auto ported = intent::parse(url(pair_url("QWNtZQ", kCode, kNonce, "https://acme.example:8443")),
                              console, kNonce);
  ASSERT_TRUE(ported);
  EXPECT_EQ(ported->origin, "https://acme.example:8443");
}

TEST(IntentTest, PairingRouteRefusals) {
  std::string upper(kNonce);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string url;
    std::string nonce = std::string(kNonce);
  };
  const Case cases[] = {
      {"http on the same host", pair_url("QWNtZQ", kCode, kNonce, "http://acme.example")},
      {"another port", pair_url("QWNtZQ", kCode, kNonce, "https://acme.example:444")},
      {"another host", pair_url("QWNtZQ", kCode, kNonce, "https://evil.example")},
      {"user name", pair_url("QWNtZQ", kCode, kNonce, "https://u@acme.example")},
      {"password", pair_url("QWNtZQ", kCode, kNonce, "https://:p@acme.example")},
      {"query", pair_url("QWNtZQ", kCode, kNonce, "https://acme.example", "?x")},
      {"bare query", pair_url("QWNtZQ", kCode, kNonce, "https://acme.example", "?")},
      {"bare fragment", pair_url("QWNtZQ", kCode, kNonce, "https://acme.example", "#")},
      {"trailing slash", pair_url("QWNtZQ", kCode, kNonce, "https://acme.example", "/")},
      {"upper-case nonce segment", pair_url("QWNtZQ", kCode, upper)},
      {"other nonce", pair_url("QWNtZQ", kCode, "f123456789abcdef0123456789abcdef")},
      {"window nonce not hex", pair_url("QWNtZQ", kCode, upper), upper},
      {"code of 47", pair_url("QWNtZQ", kCode.substr(1))},
      {"code of 49", pair_url("QWNtZQ", kCode + "a")},
      {"code with +", pair_url("QWNtZQ", kCode.substr(1) + "+")},
      {"code with /", pair_url("QWNtZQ", kCode.substr(1) + "/")},
      {"padded company", pair_url("QWNtZQ==")},
      {"company with non-zero trailing bits", pair_url("QWNtZR")},
      {"company in the standard alphabet", pair_url("Pj4+")},  // ">>>", URL-safe "Pj4-"
      {"empty company", pair_url("")},
      {"company of 121 characters", pair_url(b64(std::string(121, 'a')))},
      {"company not UTF-8", pair_url(b64("Acme\xff"))},
      {"company with a line feed", pair_url(b64("Ac\nme"))},
      {"company with a C1 control", pair_url(b64("Ac\xc2\x85me"))},
      {"bad worker", pair_url("QWNtZQ").replace(pair_url("QWNtZQ").find("wk-"), 3, "wx-")},
      {"bad session", pair_url("QWNtZQ").replace(pair_url("QWNtZQ").find("ss-"), 3, "sx-")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(intent::parse(url(c.url), kConsole, c.nonce)) << c.name;
  }
}

TEST(IntentTest, HttpConsoleOnALocalAddressNeverMatches) {
  const base::Url console = url("http://localhost:8080");
  EXPECT_FALSE(intent::parse(url(pair_url("QWNtZQ", kCode, kNonce, "http://localhost:8080")),
                             console, kNonce));
  EXPECT_FALSE(intent::is_control(
      url("http://localhost:8080/__veldro-window__/desktop-stop/" + std::string(kNonce)), console,
      kNonce, "desktop-stop"));
}

TEST(IntentTest, CompanyLimits) {
  // The URL-safe alphabet's own characters.
  auto safe = intent::parse(url(pair_url("Pj4-")), kConsole, kNonce);
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->company, ">>>");
  // 120 characters of two bytes each (240 bytes) is accepted, 121 is not.
  std::string two_byte;
  for (int i = 0; i < 120; ++i) two_byte += "\xc3\xa9";
  auto accepted = intent::parse(url(pair_url(b64(two_byte))), kConsole, kNonce);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->company, two_byte);
  EXPECT_FALSE(intent::parse(url(pair_url(b64(two_byte + "\xc3\xa9"))), kConsole, kNonce));
  // 120 characters of four bytes each are 480 bytes; of 513 bytes nothing is accepted.
  std::string four_byte;
  for (int i = 0; i < 120; ++i) four_byte += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(intent::parse(url(pair_url(b64(four_byte))), kConsole, kNonce));
  EXPECT_FALSE(intent::parse(url(pair_url(b64(std::string(513, 'a')))), kConsole, kNonce));
}

TEST(IntentTest, ControlRoutes) {
  const std::string status =
      "https://acme.example/__veldro-window__/desktop-status/" + std::string(kNonce);
  EXPECT_TRUE(intent::is_control(url(status), kConsole, kNonce, "desktop-status"));
  EXPECT_FALSE(intent::is_control(url(status), kConsole, kNonce, "desktop-stop"));
  EXPECT_TRUE(intent::is_control(
      url("https://acme.example:443/__veldro-window__/desktop-stop/" + std::string(kNonce)),
      kConsole, kNonce, "desktop-stop"));
  for (const std::string& refused : {
           status + "/",
           status + "?",
           status + "#x",
           "http://acme.example/__veldro-window__/desktop-status/" + std::string(kNonce),
           "https://other.example/__veldro-window__/desktop-status/" + std::string(kNonce),
           "https://u:p@acme.example/__veldro-window__/desktop-status/" + std::string(kNonce),
           status + "/extra",
       }) {
    EXPECT_FALSE(intent::is_control(url(refused), kConsole, kNonce, "desktop-status")) << refused;
  }
  EXPECT_FALSE(intent::is_control(url(status), kConsole, "NOTHEX", "desktop-status"));
}

TEST(IntentTest, Identifiers) {
  EXPECT_TRUE(intent::hex32(kNonce));
  EXPECT_FALSE(intent::hex32("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(intent::hex32(std::string(31, 'a')));
  EXPECT_TRUE(intent::id(kWorker, "wk-"));
  EXPECT_FALSE(intent::id(kWorker, "ss-"));
  EXPECT_FALSE(intent::id(kWorker + "0", "wk-"));
  EXPECT_FALSE(intent::id("wk", "wk-"));
}

}  // namespace
}  // namespace veldro::desktop
