// Tests of base/url.h: the WPT conformance files (urltestdata.json, toascii.json) plus the
// behaviour the rest of the system leans on (origins, accessors, relative resolution, errors).
#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

nlohmann::json load_wpt(const std::string& name) {
  std::ifstream file(std::string(VELDRO_SHARED_DIR) + "/testdata/wpt/" + name);
  EXPECT_TRUE(file) << "cannot open " << name;
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Counts for one group of cases; only the first few failures are reported in full.
struct Group {
  explicit Group(std::string group_name) : name(std::move(group_name)) {}

  std::string name;
  int run = 0;
  int passed = 0;
  std::vector<std::string> failures;

  void record(const std::string& failure) {
    ++run;
    if (failure.empty()) {
      ++passed;
    } else {
      failures.push_back(failure);
    }
  }

  void report() const {
    std::cout << "[ WPT      ] " << name << ": " << passed << " of " << run << " passed"
              << "\n";
    EXPECT_GT(run, 0) << name;
    for (std::size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
    EXPECT_EQ(passed, run) << name;
  }
};

// The input as the parser sees it for the scheme check: leading C0 controls and spaces gone.
std::string lower_stripped(const std::string& input) {
  std::size_t begin = 0;
  while (begin < input.size() && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  std::string out = input.substr(begin);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string port_text(const Url& url) {
  return url.port() ? std::to_string(*url.port()) : std::string();
}

// Returns "" when `entry` passes, else a description of what differed.
std::string check_entry(const nlohmann::json& entry) {
  const std::string input = entry.at("input").get<std::string>();
  std::string where = "input " + nlohmann::json(input).dump();
  std::optional<Url> base;
  if (entry.contains("base") && !entry.at("base").is_null()) {
    const std::string base_text = entry.at("base").get<std::string>();
    where += " base " + nlohmann::json(base_text).dump();
    auto parsed_base = Url::parse(base_text);
    if (!parsed_base) return where + ": base failed to parse: " + parsed_base.error().message;
    base = *parsed_base;
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (entry.value("failure", false)) {
    if (url) return where + ": expected failure, got " + url->href();
    if (url.error().message.empty()) return where + ": failure without a message";
    return {};
  }
  if (!url) return where + ": failed: " + url.error().message;
  std::string diff;
  auto compare = [&](const char* key, const std::string& actual) {
    if (!entry.contains(key)) return;
    const std::string expected = entry.at(key).get<std::string>();
    if (expected != actual)
      diff += std::string(" ") + key + ": want " + nlohmann::json(expected).dump() + " got " +
              nlohmann::json(actual).dump();
  };
  compare("href", url->href());
  compare("protocol", url->protocol());
  compare("username", url->username());
  compare("password", url->password());
  compare("host", url->host());
  compare("hostname", url->hostname());
  compare("port", port_text(*url));
  compare("pathname", url->pathname());
  compare("search", url->search());
  compare("hash", url->hash());
  compare("origin", url->origin());
  // The serialisation must read back as itself.
  if (diff.empty()) {
    auto again = Url::parse(url->href());
    if (!again || again->href() != url->href()) diff += " href does not re-parse to itself";
  }
  return diff.empty() ? diff : where + ":" + diff;
}

TEST(UrlWptTest, UrlTestData) {
  const nlohmann::json data = load_wpt("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  Group http{"urltestdata http(s) results"};
  Group http_failures{"urltestdata http(s) failures"};
  // Every scheme, file included, is implemented, so the remaining cases are required too.
  Group others{"urltestdata other schemes and failures"};
  int comments = 0;
  for (const auto& entry : data) {
    if (entry.is_string()) {
      ++comments;
      continue;
    }
    const bool failure = entry.value("failure", false);
    const std::string protocol = entry.value("protocol", "");
    const std::string lowered = lower_stripped(entry.at("input").get<std::string>());
    Group* group = &others;
    if (!failure && (protocol == "http:" || protocol == "https:")) {
      group = &http;
    } else if (failure && (lowered.starts_with("http:") || lowered.starts_with("https:"))) {
      group = &http_failures;
    }
    group->record(check_entry(entry));
  }
  EXPECT_GT(comments, 0);
  std::cout << "[ WPT      ] urltestdata: " << comments << " comment strings skipped\n";
  http.report();
  http_failures.report();
  others.report();
}

TEST(UrlWptTest, ToAscii) {
  const nlohmann::json data = load_wpt("toascii.json");
  ASSERT_TRUE(data.is_array());
  Group as_host{"toascii as the host of an https URL"};
  Group direct{"toascii through domain_to_ascii"};
  for (const auto& entry : data) {
    if (entry.is_string()) continue;
    const std::string input = entry.at("input").get<std::string>();
    const nlohmann::json& output = entry.at("output");
    const std::string where = "input " + nlohmann::json(input).dump();

    auto url = Url::parse("https://" + input + "/");
    if (output.is_null()) {
      as_host.record(url ? where + ": expected failure, got " + url->href() : "");
    } else {
      const std::string want = "https://" + output.get<std::string>() + "/";
      as_host.record(!url                  ? where + ": failed: " + url.error().message
                     : url->href() != want ? where + ": got " + url->href()
                                           : "");
    }

    auto ascii = domain_to_ascii(input);
    if (output.is_null()) {
      direct.record(ascii ? where + ": expected failure, got " + *ascii : "");
    } else {
      direct.record(!ascii ? where + ": failed: " + ascii.error().message
                    : *ascii != output.get<std::string>() ? where + ": got " + *ascii
                                                          : "");
    }
  }
  as_host.report();
  direct.report();
}

TEST(UrlTest, OriginSerialisation) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"https://example.com:443/x?y#z", "https://example.com"},
      {"HTTPS://User:Pw@EXAMPLE.com/", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"https://[0:0::1]:8443/", "https://[::1]:8443"},
      {"https://127.1/", "https://127.0.0.1"},
      {"wss://relay.example:443/socket", "wss://relay.example"},
      {"ftp://files.example:21/", "ftp://files.example"},
      {"blob:https://example.com/0b1d", "https://example.com"},
      {"about:blank", "null"},
      {"data:text/html,<p>hi</p>", "null"},
      {"javascript:alert(1)", "null"},
      {"file:///etc/hosts", "null"},
      {"app://assets/index.html", "null"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(UrlTest, ComponentAccessors) {
  auto full = Url::parse("https://u:p%40ss@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->scheme(), "https");
  EXPECT_EQ(full->protocol(), "https:");
  EXPECT_EQ(full->username(), "u");
  EXPECT_EQ(full->password(), "p%40ss");
  EXPECT_TRUE(full->has_credentials());
  EXPECT_EQ(full->host(), "example.com:8443");
  EXPECT_EQ(full->hostname(), "example.com");
  EXPECT_EQ(full->port(), 8443);
  EXPECT_EQ(full->port_or_default(), 8443);
  EXPECT_EQ(full->pathname(), "/a/b");
  EXPECT_EQ(full->search(), "?q=1");
  EXPECT_EQ(full->query(), "q=1");
  EXPECT_EQ(full->hash(), "#frag");
  EXPECT_EQ(full->fragment(), "frag");
  EXPECT_TRUE(full->is_special());
  EXPECT_FALSE(full->has_opaque_path());

  // Null and empty query/fragment read the same through search()/hash() but not query()/fragment().
  auto empty = Url::parse("https://example.com/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->href(), "https://example.com/?#");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string>(""));

  auto bare = Url::parse("https://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->href(), "https://example.com/");
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->port_or_default(), 443);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_FALSE(bare->has_credentials());

  auto opaque = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->pathname(), "someone@example.com");
  EXPECT_EQ(opaque->port_or_default(), std::nullopt);

  auto ipv6 = Url::parse("http://[2001:db8:0:0:0:0:0:1]:80/");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->hostname(), "[2001:db8::1]");
  EXPECT_EQ(ipv6->host(), "[2001:db8::1]");
}

TEST(UrlTest, RelativeResolution) {
  auto base = Url::parse("https://example.com/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"d", "https://example.com/a/b/d"},
      {"../d", "https://example.com/a/d"},
      {"../../../../d", "https://example.com/d"},
      {"./d/./e/../f", "https://example.com/a/b/d/f"},
      {"/x", "https://example.com/x"},
      {"?y", "https://example.com/a/b/c?y"},
      {"#z", "https://example.com/a/b/c?q#z"},
      {"", "https://example.com/a/b/c?q"},
      {"//other.example/p", "https://other.example/p"},
      {"\\\\other.example\\p", "https://other.example/p"},
      {"https:d", "https://example.com/a/b/d"},
      {"http:d", "http://d/"},
      {"wss://relay.example/", "wss://relay.example/"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input, &*base);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }

  auto blank = Url::parse("about:blank");
  ASSERT_TRUE(blank);
  auto with_fragment = Url::parse("#top", &*blank);
  ASSERT_TRUE(with_fragment);
  EXPECT_EQ(with_fragment->href(), "about:blank#top");
  auto against_opaque = Url::parse("page.html", &*blank);
  ASSERT_FALSE(against_opaque);
  EXPECT_NE(against_opaque.error().message.find("opaque path"), std::string::npos);

  auto no_base = Url::parse("page.html");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message, "relative URL without a base");
}

TEST(UrlTest, ErrorsNameTheProblem) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"https://exa mple.com/", "invalid host: forbidden code point ' '"},
      {"https://exa%20mple.com/", "invalid host: forbidden code point ' '"},
      {"https://a<b/", "invalid host: forbidden code point '<'"},
      {"https://a%00b/", "invalid host: forbidden code point U+0000"},
      {"https://a%7Fb/", "invalid host: forbidden code point U+007F"},
      {"sc://a\xE2\x80\xAF"
       "b c/",
       "invalid host: forbidden code point ' '"},
      {"https://ex\xC3\xA4mple.com:8\xC3\xA4/", "invalid port: unexpected code point U+00E4"},
      {"https://example.com:65536/", "invalid port: out of range"},
      {"https://example.com:8o/", "invalid port: unexpected code point 'o'"},
      {"https:///", "missing host"},
      {"https://user@/", "credentials without a host"},
      {"http://[::1/", "invalid IPv6 address: missing ']'"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address: too many pieces"},
      {"http://256.0.0.1/", "invalid IPv4 address: part above 255"},
      {"http://\xEF\xBF\xBD.com/", "invalid host: not a valid domain name (disallowed code point)"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message, c.message) << c.input;
  }
}

TEST(UrlTest, StrictDomainToAsciiChecksLengthsAndStd3) {
  struct Case {
    const char* domain;
    bool lenient_ok;
    bool strict_ok;
  };
  const Case cases[] = {
      {"Example.COM", true, true},
      {"b\xC3\xBC"
       "cher.de",
       true, true},
      {"a..b", true, false},
      {"a_b.example", true, false},
      {"x01234567890123456789012345678901234567890123456789012345678901x", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain_to_ascii(c.domain).has_value(), c.lenient_ok) << c.domain;
    EXPECT_EQ(domain_to_ascii(c.domain, true).has_value(), c.strict_ok) << c.domain;
  }
}

TEST(UrlTest, IllFormedUtf8IsReplaced) {
  auto url = Url::parse(
      "https://example.com/a\xFF"
      "b?\xC3");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://example.com/a%EF%BF%BDb?%EF%BF%BD");
}

TEST(UrlTest, LongInputsParse) {
  // Inputs the size of a hostile page: many at-signs, dot segments and digits in the port.
  std::string many_at = "https://" + std::string(100000, '@') + "example.com/";
  auto at = Url::parse(many_at);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->hostname(), "example.com");

  std::string dots = "https://example.com/";
  for (int i = 0; i < 50000; ++i) dots += "a/../";
  auto dotted = Url::parse(dots);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->pathname(), "/");

  auto zeros = Url::parse("https://example.com:" + std::string(100000, '0') + "8080/");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->port(), 8080);
}

}  // namespace
}  // namespace base
