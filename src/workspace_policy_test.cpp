// The workspace bridge's pure rules: the compiled-in templates against their data file, every
// matcher case the workspace page shares with the native side (its "native" verdict), the body
// rule, the URL a request resolves to, and the local workspace document.
#include "src/workspace_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"

namespace veldro::workspace_policy {
namespace {

using base::json::Value;

// Runs request_url, route_templates and local_document on fixed inputs and compares their
// verdicts, with no server or window involved. read_json takes the two data files from the source
// tree, so that tree must be there at run time; on a failure it returns a null value, which the
// callers' is_array assertions turn into a stop. Yes-or-no request cases go through accepted,
// while tests that look at the error text or the resolved address call request_url themselves.
Value read_json(const char* name) {
  auto text = base::read_bounded(std::string(VELDRO_SOURCE_DIR) + "/src/" + name, 4 << 20);
  EXPECT_TRUE(text) << name;
  auto parsed = base::json::parse(text ? *text : "null");
  EXPECT_TRUE(parsed) << name;
  return parsed ? *parsed : Value();
}

// Parsed once, on first use, then shared by the tests as a const object.
const base::Url& console() {
  static const base::Url url = *base::Url::parse("https://acme.example/");
  return url;
}

// Leaving `body` out means no body at all (nullopt), which the body rule keeps apart from an empty
// string.
bool accepted(std::string_view method, std::string_view path,
              std::optional<std::string> body = std::nullopt) {
  return request_url(console(), path, method, body).has_value();
}

TEST(RouteTemplates, AreTheDataFileInItsOrder) {
  const Value file = read_json("workspace_routes.json");
  ASSERT_TRUE(file.is_array());
  const auto compiled = route_templates();
  // The fixed count means that a route added to or taken from both the code and the data file
  // still needs an edit here.
  ASSERT_EQ(compiled.size(), 67u);
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(file.size(), compiled.size());
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    EXPECT_EQ(compiled[i].method, file[i].at("method").get<std::string>()) << i;
    EXPECT_EQ(compiled[i].path, file[i].at("path").get<std::string>()) << i;
    // Copied into strings so that both sides have one type; comparing vectors makes the order of
    // the query keys count too.
    std::vector<std::string> keys(compiled[i].query.begin(), compiled[i].query.end());
    EXPECT_EQ(keys, file[i].at("query").get<std::vector<std::string>>()) << i;
  }
}

TEST(RequestUrl, EverySharedCaseGetsItsNativeVerdict) {
  const Value cases = read_json("workspace_routes_cases.json");
  ASSERT_TRUE(cases.is_array());
  std::size_t run = 0;
  for (const Value& c : cases) {
    const std::string method = c.at("method").get<std::string>();
    const std::string path = c.at("path").get<std::string>();
    // EXPECT rather than ASSERT, so one run lists every case that differs. The path is cut to 120
    // bytes to keep a long one from flooding the message.
    EXPECT_EQ(accepted(method, path), c.at("native").get<bool>())
        << method << " " << path.substr(0, 120);
    ++run;
  }
  // An empty array also passes the loop, so the printed count tells that apart from a real run.
  std::printf("%zu matcher cases run\n", run);
}

TEST(RequestUrl, RefusalsAreOneSentence) {
  // The bare "?" is what is refused: the same path without it is accepted.
  auto refused = request_url(console(), "/hosted/me?", "GET", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "La petición del espacio no es válida.");
}

TEST(RequestUrl, BodyRule) {
  EXPECT_FALSE(accepted("GET", "/hosted/me", std::string()));  // an empty text is a body
  EXPECT_FALSE(accepted("GET", "/hosted/me", std::string("{}")));
  // For a POST the body may be missing, empty or exactly kMaxBodyBytes long; one byte more is
  // refused.
  EXPECT_TRUE(accepted("POST", "/hosted/tasks"));
  EXPECT_TRUE(accepted("POST", "/hosted/tasks", std::string()));
  EXPECT_TRUE(accepted("POST", "/hosted/tasks", std::string(kMaxBodyBytes, 'a')));
  EXPECT_FALSE(accepted("POST", "/hosted/tasks", std::string(kMaxBodyBytes + 1, 'a')));
  // A body is not tied to POST: DELETE may carry one as well, unlike GET.
  EXPECT_TRUE(accepted("DELETE", "/hosted/routines/r-1", std::string("{}")));
}

TEST(RequestUrl, SizeAndCharacterEdges) {
  // 4096 bytes in all pass; 4097 do not.
  const std::string head = "/hosted/connectors/catalog?search=";
  // The limit is on path and query together. `head` is 34 bytes, so 4062 letters make 4096 and
  // 4063 make 4097.
  EXPECT_TRUE(accepted("GET", head + std::string(4096 - head.size(), 'a')));
  EXPECT_FALSE(accepted("GET", head + std::string(4097 - head.size(), 'a')));
  // One path segment has its own limit of 128. With 129 letters the whole path is only 146 bytes,
  // so the refusal does not come from the 4096 limit.
  EXPECT_TRUE(accepted("GET", "/hosted/sessions/" + std::string(128, 'a')));
  EXPECT_FALSE(accepted("GET", "/hosted/sessions/" + std::string(129, 'a')));
  // UTF-8 beyond U+009F is fine in a query; C1 controls and broken UTF-8 are not.
  EXPECT_TRUE(accepted("GET", head + "\xc3\xb1"));
  // These two are U+0080 and U+009F, the first and last C1 controls; the accepted C2 A0 below is
  // U+00A0, the next character after them.
  EXPECT_FALSE(accepted("GET", head + "\xc2\x80"));
  EXPECT_FALSE(accepted("GET", head + "\xc2\x9f"));
  EXPECT_TRUE(accepted("GET", head + "\xc2\xa0"));
  // A lead byte without its continuation byte, then a byte that UTF-8 never uses.
  EXPECT_FALSE(accepted("GET", head + "\xc3"));
  EXPECT_FALSE(accepted("GET", head + "\xff"));
  // Built with a count because a "\0" literal would be read as an empty C string and the NUL would
  // be lost.
  EXPECT_FALSE(accepted("GET", head + std::string(1, '\0')));
  // "state" alone may repeat.
  EXPECT_TRUE(accepted("GET", "/hosted/task-page?state=a&state=b&limit=5"));
  EXPECT_FALSE(accepted("GET", "/hosted/task-page?limit=5&limit=6"));
  // A value may itself hold "=".
  EXPECT_TRUE(accepted("GET", "/hosted/task-page?after=a=b"));
  // Both the literal and the placeholder template take these.
  EXPECT_TRUE(accepted("PUT", "/hosted/routines/settings"));
  EXPECT_TRUE(accepted("PUT", "/hosted/routines/home"));
}

TEST(RequestUrl, ResolvesOnTheConsolesOriginAtTheRoutePath) {
  // The console has a port and a path of its own: the port must survive in the result, while
  // "/team/" must not come before the route.
  const base::Url nested = *base::Url::parse("https://acme.example:8443/team/");
  auto url = request_url(nested, "/hosted/task-page?state=a&limit=5", "GET", std::nullopt);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://acme.example:8443/hosted/task-page?state=a&limit=5");
  const base::Url local = *base::Url::parse("http://127.0.0.1:8080/");
  auto plain = request_url(local, "/hosted/me", "GET", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->href(), "http://127.0.0.1:8080/hosted/me");
}

TEST(LocalDocument, OnlyTheEmbeddedNotchPageInNotch) {
  const std::string page = "veldro://localhost/native-workspace.html#/wimble-notch";
  EXPECT_TRUE(local_document("notch", "notch", page));
  EXPECT_TRUE(local_document("notch", "notch",
                             "http://veldro.localhost/native-workspace.html#/wimble-notch"));
  // The first argument is the webview's label and the second its window's, as authorize passes
  // them; both have to be "notch".
  EXPECT_FALSE(local_document("main", "notch", page));
  EXPECT_FALSE(local_document("notch", "main", page));
  EXPECT_FALSE(local_document("desktop-consent", "notch", page));
  // Near misses of the two accepted addresses: a missing or altered fragment, a query even when
  // empty, another file, host or scheme, user info, or a port, 80 included although it is the
  // default for http.
  for (const char* url : {
           "veldro://localhost/native-workspace.html",
           "veldro://localhost/native-workspace.html?x#/wimble-notch",
           "veldro://localhost/native-workspace.html?#/wimble-notch",
           "veldro://localhost/native-workspace.html#/other",
           "veldro://localhost/native-workspace.html#/wimble-notch/",
           "veldro://localhost/index.html#/wimble-notch",
           "veldro://other/native-workspace.html#/wimble-notch",
           "veldro://user@localhost/native-workspace.html#/wimble-notch",
           "http://veldro.localhost:80/native-workspace.html#/wimble-notch",
           "http://veldro.localhost:8080/native-workspace.html#/wimble-notch",
           "https://veldro.localhost/native-workspace.html#/wimble-notch",
           "https://acme.example/native-workspace.html#/wimble-notch",
           "http://127.0.0.1:8080/native-workspace.html#/wimble-notch",
           "not a url",
       }) {
    EXPECT_FALSE(local_document("notch", "notch", url)) << url;
  }
}

}  // namespace
}  // namespace veldro::workspace_policy
