// Reply bytes held apart for the page that asked, over the headless backend: who may take them,
// once, and when they go without being taken.
#include "platform/webview/held_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"

namespace platform::webview {
namespace {

using headless::Headless;
using namespace std::chrono_literals;

// The address the windows below open, in full, for passing as an explicit page address.
constexpr const char* kPage = "veldro://localhost/native-workspace.html#/wimble-notch";

// Settings for a hidden window. The cases look up its web view under the same label.
WindowSettings window(std::string label) {
  WindowSettings w;
  w.label = std::move(label);
  w.title = "t";
  w.visible = false;
  w.inner_size = {360, 106};
  w.webview.url = "native-workspace.html#/wimble-notch";
  return w;
}

// A body with a pattern of its own, so that one taken in another's place shows.
std::string body(std::size_t size, int seed) {
  // The pattern repeats after 251 bytes and the seed shifts it: seed 1 starts 1, 8, 15 and seed 2
  // starts 2, 9, 16. Bodies of equal size but different seeds therefore differ.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

// Runs a real application with two windows, "notch" and "other", over the headless backend. Time
// for the deadlines comes from a fake clock, so a case can step to the exact millisecond of the
// bound.
class HeldBytesTest : public ::testing::Test {
 public:  // the cases' tables reach in
  void SetUp() override { start(); }
  // Separate from SetUp so that a case can bring up a fresh application several times.
  void start() {
    backend_ = Headless::create();
    AppContext context;
    context.package.identifier = "com.example.held";
    context.windows = {window("notch"), window("other")};
    Builder builder;
    builder.clock(clock_);
    auto app = builder.build(context, backend_);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
    // Runs queued tasks and finishes loads already started, so a case begins with nothing pending.
    backend_->pump();
  }
  void TearDown() override {
    // app_ may be empty when start() failed an assertion before filling it.
    if (app_) app_->shutdown();
    app_.reset();
  }

  // The label must name an existing web view, since the result is dereferenced unchecked.
  WebView view(const char* label) { return *app_->webview(label); }
  // Holds `bytes` for the document `label` shows now, as a command body of its call would.
  std::string hold(const char* label, std::string_view bytes) {
    auto sealed = seal_bytes(bytes);
    EXPECT_TRUE(sealed);
    auto id = view(label).hold_bytes(view(label).document(), std::move(*sealed));
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id.value_or("");
  }
  // Bytes in this application's table only; held_bytes_total() covers the whole process.
  std::size_t held() const { return app_->core()->held.bytes(); }

  // Declared before app_, so it is destroyed after it: the application's table keeps a pointer to
  // its clock.
  base::FakeClock clock_;
  std::shared_ptr<Headless> backend_;
  std::optional<App> app_;
};

TEST_F(HeldBytesTest, TheCallingPageTakesItsBytesOnceEachInItsOwnPlace) {
  // One body is 3 MiB and one byte, the other exactly the threshold, so both an odd large size and
  // the smallest held size pass through.
  const std::string first = body(3 * 1024 * 1024 + 1, 1);
  const std::string second = body(kHeldBytesMin, 2);
  const std::string a = hold("notch", first);
  const std::string b = hold("notch", second);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(held(), first.size() + second.size());
  // Taken in the other order than held: each id gives its own bytes.
  EXPECT_EQ(backend_->take_held("notch", b), second);
  EXPECT_EQ(backend_->take_held("notch", a), first);
  EXPECT_EQ(held(), 0u);
  // The process-wide count must fall along with the table's own.
  EXPECT_EQ(held_bytes_total(), 0u);
  auto again = backend_->take_held("notch", a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kNotFound);
}

TEST_F(HeldBytesTest, NoOtherPageTakesThemAndAWrongAskLeavesThemForTheRightOne) {
  const std::string bytes = body(100'000, 3);
  const std::string id = hold("notch", bytes);
  struct Case {
    const char* name;
    const char* label;
    std::string id;
    std::optional<std::string> page;
  };
  // Each row changes one thing about a valid request: the web view, the page's address or the id.
  // An empty page means the web view's current address.
  const Case cases[] = {
      {"another web view", "other", id, std::nullopt},
      {"a remote page in the same view", "notch", id, "https://console.example/hosted/"},
      {"the HTTP stand-in form of our origin on another port", "notch", id,
       "http://veldro.localhost:8080/native-workspace.html"},
      {"an unknown id", "notch", std::string(32, 'a'), std::nullopt},
      {"an id cut short", "notch", id.substr(0, 31), std::nullopt},
      {"a web view that does not exist", "gone", id, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(backend_->take_held(c.label, c.id, c.page));
    // A refused take must not consume the entry, so the total is checked after each row.
    EXPECT_EQ(held(), bytes.size());
  }
  // The same id still works for its owner after all the refusals, here with the address given
  // explicitly.
  EXPECT_EQ(backend_->take_held("notch", id, std::string(kPage)), bytes);
}

TEST_F(HeldBytesTest, TheyGoWithTheirDocument) {
  struct Case {
    const char* name;
    std::function<void(HeldBytesTest&)> end;
  };
  const Case cases[] = {
      {"the page reloads", [](HeldBytesTest& t) { t.backend_->reload("notch"); }},
      {"the page navigates",
       [](HeldBytesTest& t) {
         ASSERT_TRUE(t.backend_->navigate("notch", "veldro://localhost/index.html"));
       }},
      {"the web view closes", [](HeldBytesTest& t) { ASSERT_TRUE(t.view("notch").close()); }},
      {"the window is destroyed",
       [](HeldBytesTest& t) { ASSERT_TRUE(t.app_->window("notch")->destroy()); }},
      {"the user closes the window",
       [](HeldBytesTest& t) { ASSERT_TRUE(t.backend_->request_close("notch")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some rows close the web view or its window, so each row gets a new application. SetUp has
    // already started one, which must go first.
    TearDown();
    start();
    // The two sizes differ, so the remaining total shows whose bytes survived: 80,000 means only
    // those of "other".
    const std::string mine = hold("notch", body(70'000, 4));
    const std::string others = hold("other", body(80'000, 5));
    c.end(*this);
    backend_->pump();
    EXPECT_EQ(held(), 80'000u) << "only the other page's bytes stay";
    EXPECT_FALSE(backend_->take_held("notch", mine));
    EXPECT_TRUE(backend_->take_held("other", others));
  }
}

TEST_F(HeldBytesTest, BytesForADocumentThatHasGoneAreNotHeld) {
  const WebView notch = view("notch");
  // Read before the reload, as a command would remember the document that called it while its
  // reply is still being made.
  const std::uint64_t calling = notch.document();
  backend_->reload("notch");
  backend_->pump();
  auto sealed = seal_bytes(body(70'000, 6));
  auto id = notch.hold_bytes(calling, std::move(*sealed));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, ErrorKind::kClosed);
  EXPECT_EQ(held(), 0u);
  // std::move is only a cast, and a refused hold takes nothing, so the file is still valid here.
  EXPECT_EQ(read_held(*sealed), body(70'000, 6)) << "left to the caller";
}

// Counting from 0 ms with a bound of 30,000: `kept` expires at 30,000, while `late` and `dropped`,
// both held at 29,999, expire at 59,999. `late` is taken at 59,998; one millisecond later
// `dropped` is due and the next hold sweeps it out.
TEST_F(HeldBytesTest, TheyGoOnceTheBoundHasPassed) {
  const std::string kept = hold("notch", body(70'000, 7));
  clock_.advance(kHeldBound.count() - 1);
  const std::string late = hold("notch", body(90'000, 8));
  // Just within the bound of the first.
  EXPECT_TRUE(backend_->take_held("notch", kept));
  const std::string dropped = hold("notch", body(70'000, 9));
  clock_.advance(kHeldBound.count() - 1);
  EXPECT_TRUE(backend_->take_held("notch", late)) << "held a moment later, it waits that longer";
  clock_.advance(1);
  // A hold drops what waited past the bound, as a take does.
  const std::string fresh = hold("notch", body(80'000, 14));
  EXPECT_EQ(held(), 80'000u);
  EXPECT_FALSE(backend_->take_held("notch", dropped));
  EXPECT_TRUE(backend_->take_held("notch", fresh));
  EXPECT_EQ(held(), 0u);
}

// Nobody asks again after the bound: the sweeper drops them by itself, within about a second.
TEST_F(HeldBytesTest, TheyGoAfterTheBoundWithNothingElseHappening) {
  hold("notch", body(70'000, 10));
  // Lands exactly on the deadline, which already counts as past.
  clock_.advance(kHeldBound.count());
  // The sweeper sleeps in real time whatever the fake clock says, so this waits up to ten real
  // seconds for its next round. held() only reads the count and sweeps nothing itself.
  EXPECT_TRUE(backend_->pump_until([this] { return held() == 0; }, 10s));
}

TEST_F(HeldBytesTest, AHeldFileIsSealedWithItsBytes) {
  const std::string bytes = body(70'000, 11);
  auto sealed = seal_bytes(bytes);
  ASSERT_TRUE(sealed);
  // The seals come back as a bit mask; testing them one at a time makes a failure name the missing
  // one.
  const int seals = ::fcntl(sealed->file.get(), F_GET_SEALS);
  for (const int seal : {F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK, F_SEAL_SEAL}) {
    EXPECT_EQ(seals & seal, seal) << seal;
  }
  EXPECT_EQ(sealed->size, bytes.size());
  EXPECT_EQ(read_held(*sealed), bytes);
}

// A body of the threshold's size is held apart, one byte less travels inline, whether it was
// given whole or gathered as it was read.
TEST_F(HeldBytesTest, OnlyLargeBodiesAreHeldApart) {
  // Gives the whole body in one piece. At the threshold that single append already moves it into a
  // memory file.
  const auto gathered = [](std::string_view bytes) {
    ReplyBytes out(true);
    EXPECT_TRUE(out.append(bytes));
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, const WebView&, std::string_view)> append;
  };
  // Both overloads of append_bytes must choose the same form for the same size.
  const Case cases[] = {
      {"whole", [](std::vector<std::uint8_t>& out, const WebView& view,
                   std::string_view bytes) { append_bytes(out, view, view.document(), bytes); }},
      {"gathered",
       [&](std::vector<std::uint8_t>& out, const WebView& view, std::string_view bytes) {
         EXPECT_TRUE(append_bytes(out, view, view.document(), gathered(bytes)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> large;
    c.append(large, view("notch"), body(kHeldBytesMin, 12));
    const std::string held_text(large.begin(), large.end());
    ASSERT_TRUE(held_text.starts_with(R"({"__veldro_held__":")")) << held_text.substr(0, 40);
    // The opening text checked above is 20 characters long, so the 32-character id starts at index
    // 20.
    EXPECT_EQ(backend_->take_held("notch", held_text.substr(20, 32)), body(kHeldBytesMin, 12));
    std::vector<std::uint8_t> small;
    // One byte below the threshold, 65,535, the reply carries the bytes inline under a different
    // key.
    c.append(small, view("notch"), body(kHeldBytesMin - 1, 13));
    EXPECT_TRUE(std::string(small.begin(), small.end()).starts_with(R"({"__veldro_bytes__":")"));
    // The large body was taken and the small one never entered the table.
    EXPECT_EQ(held(), 0u);
  }
}

// Gathered piece by piece, in memory or into a memory file from the threshold on, the bytes come
// back whole and in order, sealed or as they are.
TEST_F(HeldBytesTest, GatheredBytesComeBackWhole) {
  for (const bool may_hold : {true, false}) {
    // Covers nothing at all, a single byte, both sides of the threshold, and a body that continues
    // well past it.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kHeldBytesMin - 1, kHeldBytesMin,
                                   std::size_t{3 * 1024 * 1024 + 7}}) {
      SCOPED_TRACE(std::to_string(size) + (may_hold ? " may be held" : " kept in memory"));
      const std::string bytes = body(size, 15);
      // seal() and text() both consume the object, so each gets a freshly gathered one.
      for (const bool sealed : {true, false}) {
        ReplyBytes gathered(may_hold);
        gathered.expect(size);
        // Pieces of 16,387 bytes don't divide the threshold evenly. At 65,536 the fourth piece,
        // cut to 16,375, reaches it exactly; in the largest body the fourth ends at 65,548, and
        // the later pieces go straight into the file when holding is allowed.
        for (std::size_t at = 0; at < size; at += 16'387) {
          ASSERT_TRUE(gathered.append(std::string_view(bytes).substr(at, 16'387)));
        }
        EXPECT_EQ(gathered.size(), size);
        if (sealed) {
          auto file = std::move(gathered).seal();
          ASSERT_TRUE(file);
          EXPECT_EQ(read_held(*file), bytes);
        } else {
          EXPECT_EQ(std::move(gathered).text(), bytes);
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::webview
