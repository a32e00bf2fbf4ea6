// Serving the embedded front end: path resolution, decompression, the policy served with pages,
// and the embedded-origin test that command grants rely on.
#include "platform/webview/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webview/origin.h"

namespace platform::webview {
namespace {

// Packs test content with the library's own compressor. A failure is reported but does not stop
// the test; the caller then gets an empty vector, which brotli_decompress refuses as truncated.
std::vector<std::uint8_t> compress(std::string_view text) {
  auto packed = brotli_compress(text, 5);
  EXPECT_TRUE(packed) << packed.error().text();
  return packed.value_or(std::vector<std::uint8_t>{});
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Builds a small asset table, script hashes and a base policy afresh for each test, so a test may
// change context_ without affecting the others.
class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/assets/app-x1.js", "console.log(1)");
    add("/assets/a-b.css", "body{}");
    add("/desktop-consent.html", "<p>consent</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/index.html", "<p>index</p>");
    add("/native-workspace.html", "<p>workspace</p>");
    // The files are added out of order: "/assets/a-b.css" belongs before "/assets/app-x1.js", as
    // '-' sorts before 'p'. A file added later in a test would need the same sort to keep the
    // table in path order.
    std::sort(context_.assets.files.begin(), context_.assets.files.end(),
              [](const Asset& a, const Asset& b) { return a.path < b.path; });
    context_.assets.global_script_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
    // An entry with no hashes, while "/native-workspace.html" has no entry at all; both cases must
    // end up with the global hashes only.
    context_.assets.page_hashes["/index.html"] = {};
    context_.assets.page_hashes["/docs/index.html"] = {"'sha256-PAGE='"};
    context_.csp = {
        {"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"img-src", {"'self'", "data:"}}};
  }

  void add(std::string path, std::string_view body) {
    // Each string has its own allocation, so its characters stay in place when paths_ grows, even
    // for short strings held inside the object. The buffers in blobs_ also stay put when the outer
    // vector moves its elements, so references to either remain valid for the life of the fixture.
    paths_.push_back(std::make_unique<std::string>(std::move(path)));
    blobs_.push_back(compress(body));
    context_.assets.files.push_back({*paths_.back(), blobs_.back()});
  }

  AppContext context_;
  std::vector<std::unique_ptr<std::string>> paths_;
  std::vector<std::vector<std::uint8_t>> blobs_;
};

// The table covers each candidate form. "/docs/" loses its slash, misses "/docs" and "/docs.html",
// and hits "/docs/index.html". "%2D" and "%2d" both decode to 2 * 16 + 13 = 45, the '-'. In "%zz"
// the digits are not hex, so the text stays as it is, matches no file and falls back to the index.
TEST_F(AssetsTest, ResolvesRequestPathsToTableKeys) {
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/desktop-consent", "/desktop-consent.html"},
      {"/desktop-consent/", "/desktop-consent.html"},
      {"/native-workspace.html", "/native-workspace.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/a%2Db.css", "/assets/a-b.css"},
      {"/assets/a%2db.css", "/assets/a-b.css"},
      {"/unknown/page", "/index.html"},
      {"/assets/app-x1.js", "/assets/app-x1.js"},
      {"/assets/%zz.js", "/index.html"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_asset_key(context_.assets, c.path), std::string(c.key)) << c.path;
  }
}

TEST_F(AssetsTest, WithoutAnIndexAnUnknownPathIsNotFound) {
  // Takes away the last candidate, so the fallback has nothing to give; "/" fails as well, because
  // an empty path is turned into "index.html".
  std::erase_if(context_.assets.files, [](const Asset& a) { return a.path == "/index.html"; });
  EXPECT_EQ(resolve_asset_key(context_.assets, "/nothing"), std::nullopt);
  EXPECT_EQ(resolve_asset_key(context_.assets, "/"), std::nullopt);
  auto served = serve_asset(context_, "veldro://localhost/nothing");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, ErrorKind::kNotFound);
}

TEST_F(AssetsTest, ServesPagesWithThePolicyAndTheScriptHashes) {
  // The fragment holds a slash of its own; it is cut off before the key is looked up and must not
  // affect it.
  auto page = serve_asset(context_, "veldro://localhost/native-workspace.html#/wimble-notch");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->key, "/native-workspace.html");
  EXPECT_EQ(page->mime_type, "text/html");
  EXPECT_EQ(text_of(page->body), "<p>workspace</p>");
  // The hashes go behind the sources already in script-src, and the directive keeps its place
  // between the other two.
  EXPECT_EQ(page->csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
            "img-src 'self' data:");

  // Uses the http form of the origin with a query. Once "?x=1" is cut, "/docs/" is left, and the
  // page's own hash must follow the global ones.
  auto docs = serve_asset(context_, "http://veldro.localhost/docs/?x=1");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->key, "/docs/index.html");
  EXPECT_EQ(docs->csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' "
            "'sha256-PAGE='; img-src 'self' data:");
}

TEST_F(AssetsTest, ServesOtherFilesWithoutAPolicy) {
  auto script = serve_asset(context_, "veldro://localhost/assets/app-x1.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(script->csp, std::nullopt);
  EXPECT_EQ(text_of(script->body), "console.log(1)");
}

// The two look-alike hosts begin with a valid prefix and fail on the character after it. The other
// two match no prefix and fail on their "://". Without these checks the index fallback would
// answer them all.
TEST_F(AssetsTest, RefusesOtherOrigins) {
  for (std::string_view url : {"https://example.com/index.html", "veldro://localhost.evil/",
                               "http://veldro.localhost.evil/index.html", "file:///index.html"}) {
    auto served = serve_asset(context_, url);
    // Must be fatal, since error() may be read only when there is no value.
    ASSERT_FALSE(served) << url;
    EXPECT_EQ(served.error().kind, ErrorKind::kNotFound) << url;
  }
}

// The new directive goes to the end and holds nothing but the hashes: 'self' is not copied over
// from default-src.
TEST_F(AssetsTest, AddsAScriptSourceDirectiveWhenThePolicyHasNone) {
  std::vector<CspDirective> csp = {{"default-src", {"'self'"}}};
  EXPECT_EQ(page_policy(csp, context_.assets, "/index.html"),
            "default-src 'self'; script-src 'sha256-AAA=' 'sha256-BBB='");
}

TEST(BrotliTest, RefusesDamagedData) {
  const std::vector<std::uint8_t> good = compress(std::string(5000, 'x') + "tail");
  // Stops the test if the sound stream does not unpack; otherwise the failures expected below
  // would prove nothing.
  ASSERT_TRUE(brotli_decompress(good));

  // The first half is a valid beginning without an end, so the decoder asks for more input and the
  // call reports truncated data.
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated));

  std::vector<std::uint8_t> trailing = good;
  // The stream itself still decodes in full; the one byte left over is what makes the call fail.
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));

  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  EXPECT_FALSE(brotli_decompress(garbage));
}

// Scheme, host and port must all match: https in place of http, an added port, a user name before
// the host or a longer host name each make the URL foreign. A host followed directly by the end of
// the text or by "?" still counts as embedded.
TEST(OriginTest, RecognisesOnlyTheEmbeddedOrigin) {
  struct Case {
    std::string_view url;
    bool embedded;
  } cases[] = {
      {"veldro://localhost/index.html", true},
      {"veldro://localhost", true},
      {"veldro://localhost/native-workspace.html#/wimble-notch", true},
      {"http://veldro.localhost/index.html", true},
      {"http://veldro.localhost?x", true},
      {"https://veldro.localhost/index.html", false},
      {"veldro://localhost:8080/index.html", false},
      {"veldro://user@localhost/index.html", false},
      {"veldro://localhost.example.com/", false},
      {"http://veldro.localhost.example.com/", false},
      {"https://console.example.com/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_embedded_url(c.url), c.embedded) << c.url;
  // A path with or without its leading slash must give a URL with exactly one slash after the
  // host.
  EXPECT_EQ(embedded_url("index.html"), "veldro://localhost/index.html");
  EXPECT_EQ(embedded_url("/native-workspace.html#/wimble-notch"),
            "veldro://localhost/native-workspace.html#/wimble-notch");
}

}  // namespace
}  // namespace platform::webview
