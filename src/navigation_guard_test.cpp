// The navigation guard on the in-memory backend: a table of navigations by gate state (allowed or
// refused, and which owner acted), the access routes with their keyring tasks, the presented
// signal of layouts, connector links, the desktop stand-in's claims, and a connection confirmed
// by the notch page's own navigations.
#include "src/navigation_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/secret_store.h"
#include "src/connection.h"
#include "src/connector_authorization.h"
#include "src/desktop/relay.h"
#include "src/local_folders/store.h"
#include "src/shell_fixture.h"
#include "src/updater/policy.h"
#include "src/window_routes.h"

namespace veldro::navigation {
namespace {

using testing_shell::ShellTest;
using namespace std::chrono_literals;

// Thirty-two lowercase hex digits. context() puts this nonce in every Context, so a route built
// with it matches the guard's own and one built with kOtherNonce does not.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherNonce = "fedcba9876543210fedcba9876543210";
// The trailing slash is needed: route() appends straight to this text, and without it
// "__veldro-window__" would run into the host name.
constexpr const char* kConsole = "https://acme.example/";
constexpr const char* kLocal = "veldro://localhost/native-workspace.html#/wimble-notch";

std::string route(std::string_view rest) {
  return std::string(kConsole) + "__veldro-window__/" + std::string(rest);
}
// The nonce follows the route's name, so callers append what comes after it: with_nonce("update")
// + "/check" ends in "update/<nonce>/check".
std::string with_nonce(std::string_view name, std::string_view nonce = kNonce) {
  return route(std::string(name) + "/" + std::string(nonce));
}

// What the owners did, in order.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Reading and emptying happen under one lock, so each table case sees only the entries made
  // since the last take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

// Claims by path prefix, as the desktop and folder owners do.
class PrefixOwner final : public window_routes::DesktopRoutes, public window_routes::FolderRoutes {
 public:
  PrefixOwner(std::shared_ptr<Log> log, std::string name, std::string prefix)
      : log_(std::move(log)), name_(std::move(name)), prefix_(std::move(prefix)) {}
  // One override answers both base interfaces, so the same class can stand as desktop and as
  // folders. Neither the origin nor the nonce is checked, which is why the table expects a claim
  // for the pair route on a foreign host.
  bool offer(const window_routes::App&, const base::Url& target, const base::Url&,
             std::string_view nonce) override {
    if (!target.pathname().starts_with(prefix_)) return false;
    // The nonce recorded is the one the guard passed from its Context, not one read from the
    // target.
    log_->add(name_ + " " + std::string(nonce));
    return true;
  }

 private:
  // Shared by the fixture and all its owners, so the entries of different owners stand in one
  // order.
  std::shared_ptr<Log> log_;
  std::string name_, prefix_;
};

// Accepts "shortcut/<nonce>/<letter key>" on the console.
class FakeShortcut final : public window_routes::ShortcutRoutes {
 public:
  explicit FakeShortcut(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                     std::string_view nonce) const override {
    // The slash after the nonce belongs to the prefix, so a longer nonce that merely starts with
    // this one does not match.
    const std::string prefix = "/__veldro-window__/shortcut/" + std::string(nonce) + "/";
    if (target.origin() != console.origin() || !target.pathname().starts_with(prefix)) {
      return std::nullopt;
    }
    // For ".../shortcut/<nonce>/Alt+K" this is "Alt+K". With nothing after the prefix it is an
    // empty string, which still counts as a claim because the optional holds a value.
    return target.pathname().substr(prefix.size());
  }
  std::expected<void, std::string> register_accelerator(const window_routes::App&,
                                                        std::string_view accelerator) override {
    // Recorded before the failure is returned, so the log shows that the guard asked even though
    // registration never succeeds here.
    log_->add("shortcut " + std::string(accelerator));
    return std::unexpected(std::string("refused"));  // the guard ignores it
  }

 private:
  std::shared_ptr<Log> log_;
};

// The updater's own recognition; the action is recorded instead of carried out.
class FakeUpdate final : public window_routes::UpdateRoutes {
 public:
  explicit FakeUpdate(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                     std::string_view nonce) const override {
    // Nonce and action are judged by the real policy, so the update cases of the table test that
    // recognition along with the guard's routing.
    return updater::policy::control(console, target, nonce);
  }
  void handle(const window_routes::App&, std::string_view action, std::string_view) override {
    log_->add("update " + std::string(action));
  }

 private:
  std::shared_ptr<Log> log_;
};

// Calls owned_navigation directly with a gate each test sets up, so no console has to be opened.
// The log and the secret store are shared with every Context, and the assertions read them
// afterwards.
class GuardTest : public ShellTest {
 protected:
  // The app and each Context get the same store, so an item written or deleted through either
  // shows in secrets_.
  void configure(StartOptions& options) override { options.secrets = secrets_; }

  // Without a `pending` the Context gets a default-constructed slot rather than a null pointer.
  // `linked` stays null, so a sign-out has no linked access to clear.
  Context context(std::uint64_t generation, std::shared_ptr<PendingAccess> pending = nullptr) {
    Context c;
    c.console = *base::Url::parse(kConsole);
    c.nonce = kNonce;
    c.pending = pending ? pending : std::make_shared<PendingAccess>();
    c.generation = generation;
    // The prefixes end at the dash, so "desktop-status/..." and "desktop-pair/..." both go to the
    // desktop owner.
    c.owners.desktop =
        std::make_shared<PrefixOwner>(log_, "desktop", "/__veldro-window__/desktop-");
    c.owners.folders =
        std::make_shared<PrefixOwner>(log_, "folders", "/__veldro-window__/folders-");
    c.owners.shortcut = std::make_shared<FakeShortcut>(log_);
    c.owners.update = std::make_shared<FakeUpdate>(log_);
    c.opener = opener_;
    c.secrets = secrets_;
    return c;
  }

  // The gate is passed apart from the app: most tests use a local one, while the sign-out test
  // uses the one the app holds.
  bool navigate(ConnectionState& gate, const Context& c, std::string_view target) {
    return owned_navigation(app(), gate, c, target);
  }

  // Both handshake flags of `generation`: a zero wait answers at once (and, failing, ends it).
  static bool both_flags(ConnectionState& gate, std::uint64_t generation) {
    // Because a false answer ends the generation, this has to be the last question a test asks
    // about it.
    return gate.wait(generation, 0ms);
  }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
};

// kActive is a generation just begun, kInactive one ended by a failed wait, and kStale one
// replaced by a later begin().
enum class Gate { kActive, kInactive, kStale };

// The expectations apply to an active gate only; under the other two every case must be refused
// with nothing logged or opened.
struct Case {
  const char* name;
  std::string target;
  bool allowed;
  std::vector<std::string> owners;  // what the owners did
  std::vector<std::string> opened = {};
};

// Runs 21 targets under three gates, 63 navigations. Confirm-access and sign-out are left to their
// own tests below, since they start keyring tasks.
TEST_F(GuardTest, EachNavigationByGateState) {
  ASSERT_TRUE(app_) << build_error_;
  // Has no leading slash, because the case that uses it puts it after a host that already ends in
  // one.
  const std::string pair_path = std::string("__veldro-window__/desktop-pair/") + kNonce + "/code";
  // A refused case with an owner entry was handled by that owner. One with no entry was either
  // turned away or, like "open-chat", went to notch::apply, which this log does not see.
  const std::vector<Case> cases = {
      {"first load", kLocal, true, {}},
      {"local document, http form",
       "http://veldro.localhost/native-workspace.html#/wimble-notch",
       true,
       {}},
      {"local document with a query",
       "veldro://localhost/native-workspace.html?a=1#/wimble-notch",
       false,
       {}},
      {"local document with an empty query",
       "veldro://localhost/native-workspace.html?#/wimble-notch",
       false,
       {}},
      {"local document with a port",
       "http://veldro.localhost:8080/native-workspace.html#/wimble-notch",
       false,
       {}},
      {"local document, other fragment",
       "veldro://localhost/native-workspace.html#/other",
       false,
       {}},
      {"local document, no fragment", "veldro://localhost/native-workspace.html", false, {}},
      {"other page", "veldro://localhost/index.html#/wimble-notch", false, {}},
      {"document on the console",
       std::string(kConsole) + "native-workspace.html#/wimble-notch",
       false,
       {}},
      {"desktop status", with_nonce("desktop-status"), false, {std::string("desktop ") + kNonce}},
      {"foreign-origin desktop pair",
       "https://evil.example/" + pair_path,
       false,
       {std::string("desktop ") + kNonce}},
      {"folders", with_nonce("folders-status"), false, {std::string("folders ") + kNonce}},
      {"shortcut", with_nonce("shortcut") + "/Alt+K", false, {"shortcut Alt+K"}},
      {"update", with_nonce("update") + "/check", false, {"update check"}},
      {"update with another nonce", with_nonce("update", kOtherNonce) + "/check", false, {}},
      {"heartbeat", with_nonce("update") + "/busy", false, {"update busy"}},
      {"connector",
       with_nonce("authorize-connector") + "/gmail_1",
       false,
       {},
       {"https://connect.veldro.com/link/gmail_1"}},
      {"connector with another nonce",
       with_nonce("authorize-connector", kOtherNonce) + "/gmail_1",
       false,
       {}},
      {"notch command", route("open-chat"), false, {}},
      {"outside link", "https://news.example/story", false, {}},
      {"unknown route", route("teleport"), false, {}},
  };
  for (Gate state : {Gate::kActive, Gate::kInactive, Gate::kStale}) {
    for (const Case& c : cases) {
      // A fresh gate for each case: the setup below may end or replace the generation, and that
      // must not carry over to the next case.
      ConnectionState gate;
      const std::uint64_t generation = gate.begin();
      // No flag has been signalled, so the zero wait fails and ends the generation.
      if (state == Gate::kInactive) (void)gate.wait(generation, 0ms);
      // A second begin() makes a newer generation current, while the Context below keeps the older
      // number.
      if (state == Gate::kStale) (void)gate.begin();
      // The opener is shared by all cases, so its count marks where this case's pages begin. After
      // the active connector case has opened one link, later cases start from 1 and expect nothing
      // beyond it.
      const std::size_t opened_before = opener_->opened().size();
      const bool allowed = navigate(gate, context(generation), c.target);
      // A copy, so that both iterators taken from it below belong to the same vector.
      const auto opened = opener_->opened();
      const std::vector<std::string> newly(opened.begin() + opened_before, opened.end());
      SCOPED_TRACE(std::string(c.name) + " / gate " + std::to_string(static_cast<int>(state)));
      if (state == Gate::kActive) {
        EXPECT_EQ(allowed, c.allowed);
        // take() is called in the other branch too; entries left behind would be blamed on the
        // next case.
        EXPECT_EQ(log_->take(), c.owners);
        EXPECT_EQ(newly, c.opened);
      } else {
        // A notch that no longer belongs to the live connection goes nowhere, its own document
        // included.
        EXPECT_FALSE(allowed);
        EXPECT_THAT(log_->take(), ::testing::IsEmpty());
        EXPECT_THAT(newly, ::testing::IsEmpty());
      }
    }
  }
}

// Follows the slot from full to empty: the first confirm finds an access to remember and starts
// the write, the second finds none and returns before taking a place in the keyring's order.
TEST_F(GuardTest, ConfirmAccessWritesThePendingAccessOnce) {
  ASSERT_TRUE(app_) << build_error_;
  ConnectionState gate;
  const std::uint64_t generation = gate.begin();
  auto pending = std::make_shared<PendingAccess>(std::string("acme-access-0123"));
  const Context c = context(generation, pending);
  EXPECT_FALSE(navigate(gate, c, route("confirm-access")));
  // The write runs in a spawned task, so the item appears only some time after navigate() has
  // returned.
  ASSERT_TRUE(backend().pump_until([&] { return secrets_->size() == 1; }, 10s));
  // A second confirm finds the slot emptied: nothing more is written.
  EXPECT_FALSE(navigate(gate, c, route("confirm-access")));
  // The condition never holds, so this pumps for the full 100 ms and gives a second write time to
  // show itself.
  backend().pump_until([&] { return false; }, 100ms);
  EXPECT_EQ(secrets_->size(), 1u);
  // With a query it is no confirm-access at all.
  ConnectionState other;
  const std::uint64_t other_generation = other.begin();
  EXPECT_FALSE(navigate(other, context(other_generation), route("confirm-access?x=1")));
  // Sets the presented flag by hand, so that only the confirmed flag can be missing when
  // both_flags answers false below.
  EXPECT_TRUE(other.signal(other_generation, ConnectionState::Flag::kPresented));
  EXPECT_FALSE(both_flags(other, other_generation));
}

// The guard stops at its first check, is_active, before it looks at the route, so the pending
// access is never taken up.
TEST_F(GuardTest, ConfirmAccessOfAConnectionThatMovedOnStartsNoTask) {
  ASSERT_TRUE(app_) << build_error_;
  ConnectionState gate;
  const std::uint64_t generation = gate.begin();
  auto pending = std::make_shared<PendingAccess>(std::string("acme-access-0123"));
  const Context c = context(generation, pending);
  (void)gate.begin();
  EXPECT_FALSE(navigate(gate, c, route("confirm-access")));
  backend().pump_until([&] { return false; }, 100ms);
  EXPECT_EQ(secrets_->size(), 0u);
}

TEST_F(GuardTest, ConfirmAndALayoutConnect) {
  ASSERT_TRUE(app_) << build_error_;
  // One layout of each form: a plain name, one with "-instant", and one that carries a number.
  for (const char* layout : {"compact", "peek-instant", "fit-300"}) {
    ConnectionState gate;
    const std::uint64_t generation = gate.begin();
    const Context c = context(generation);
    EXPECT_FALSE(navigate(gate, c, route("confirm-access")));
    EXPECT_FALSE(navigate(gate, c, route(layout)));
    EXPECT_TRUE(both_flags(gate, generation)) << layout;
  }
  // Commands that are no layout do not present the notch.
  for (const char* command : {"open-chat", "settings"}) {
    // The confirm is sent here as well, so the false answer can only come from the presented flag
    // that these commands leave unset.
    ConnectionState gate;
    const std::uint64_t generation = gate.begin();
    const Context c = context(generation);
    EXPECT_FALSE(navigate(gate, c, route("confirm-access")));
    EXPECT_FALSE(navigate(gate, c, route(command)));
    EXPECT_FALSE(both_flags(gate, generation)) << command;
  }
}

TEST_F(GuardTest, SignOutRetiresTheConnectionAndForgetsTheSavedAccess) {
  ASSERT_TRUE(app_) << build_error_;
  // The gate the app itself holds, not a local one: sign_out hands the app and the gate on
  // together, and its forget task is given the app and a generation.
  auto& gate = *app().state<ConnectionState>();
  const std::uint64_t generation = gate.begin();
  // Saved under kConsole, which already has the form href() gives, trailing slash included; the
  // sign-out names the item by that form.
  ASSERT_TRUE(access_vault::platform::write(*secrets_, kConsole, "acme-access-0123"));
  ASSERT_EQ(secrets_->size(), 1u);
  const Context c = context(generation);
  EXPECT_FALSE(navigate(gate, c, route("sign-out")));
  // True at once, because cancel_owned runs inside the navigation. The delete is left to a spawned
  // task, so the next line has to pump for it.
  EXPECT_FALSE(gate.owns(generation));
  EXPECT_TRUE(backend().pump_until([&] { return secrets_->size() == 0; }, 10s));
  // The same window now refuses everything, its own document included.
  EXPECT_FALSE(navigate(gate, c, kLocal));
  // A second sign-out of the retired connection changes nothing.
  ASSERT_TRUE(access_vault::platform::write(*secrets_, kConsole, "acme-access-0123"));
  // The sign-out moved the gate on by exactly one generation. A second sign-out that got through
  // would move it again, and the check after it would fail.
  const std::uint64_t after = generation + 1;
  EXPECT_TRUE(gate.owns(after));
  EXPECT_FALSE(navigate(gate, c, route("sign-out")));
  EXPECT_TRUE(gate.owns(after));
  backend().pump_until([&] { return false; }, 100ms);
  // The item written again after the first sign-out is still there, so no second delete was
  // started.
  EXPECT_EQ(secrets_->size(), 1u);
}

// The launch result is dropped inside with_active: the navigation is refused as usual and the
// connection stays active.
TEST_F(GuardTest, AFailedConnectorLaunchIsDiscarded) {
  ASSERT_TRUE(app_) << build_error_;
  opener_->fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
  ConnectionState gate;
  const std::uint64_t generation = gate.begin();
  EXPECT_FALSE(navigate(gate, context(generation), with_nonce("authorize-connector") + "/x"));
  EXPECT_TRUE(gate.is_active(generation));
}

// ---- connector authorization

TEST(ConnectorAuthorization, LinkPageOnlyForTheExactRoute) {
  // This console has a path of its own, unlike kConsole, so the test can tell a route below
  // "/team/" from the same route at the root of the host.
  const base::Url console = *base::Url::parse("https://acme.example/team/");
  const std::string prefix =
      std::string("https://acme.example/team/__veldro-window__/authorize-connector/") + kNonce +
      "/";
  // Checks that the address parses first, so an empty result means the route was refused and not
  // that the text was unreadable.
  auto control = [&](const std::string& url, std::string_view nonce = kNonce) {
    auto parsed = base::Url::parse(url);
    EXPECT_TRUE(parsed) << url;
    return connector_authorization::authorization_control(console, *parsed, nonce);
  };
  auto page = control(prefix + "gmail-1_A");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->href(), "https://connect.veldro.com/link/gmail-1_A");
  // 160 characters is the longest id accepted; the list below starts with 161.
  EXPECT_TRUE(control(prefix + std::string(160, 'a')));
  // First the id's length and characters, then a query or fragment, refused even when empty, and
  // last a wrong path, host, scheme or user name.
  for (const std::string& refused : {
           prefix + std::string(161, 'a'),
           prefix,
           prefix + "a%41",
           prefix + "a.b",
           prefix + "a/b",
           prefix + "a?",
           prefix + "a?x=1",
           prefix + "a#",
           prefix + "a#x",
           std::string("https://acme.example/__veldro-window__/authorize-connector/") + kNonce +
               "/a",
           std::string("https://other.example/team/__veldro-window__/authorize-connector/") +
               kNonce + "/a",
           std::string("http://acme.example/team/__veldro-window__/authorize-connector/") + kNonce +
               "/a",
           std::string("https://user@acme.example/team/__veldro-window__/authorize-connector/") +
               kNonce + "/a",
       }) {
    EXPECT_FALSE(control(refused)) << refused;
  }
  // The address carries kNonce throughout; the expected nonce differs in letter case here, then
  // entirely, then in length.
  EXPECT_FALSE(control(prefix + "a", "0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(control(prefix + "a", kOtherNonce));
  EXPECT_FALSE(control(prefix + "a", "0123"));
}

TEST(ConnectorAuthorization, LaunchHandsTheLinkToTheOpener) {
  platform::FakeOpener opener;
  const base::Url page = *base::Url::parse("https://connect.veldro.com/link/x");
  EXPECT_TRUE(connector_authorization::launch(opener, page));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://connect.veldro.com/link/x"});
  opener.fail_with(std::make_error_code(std::errc::permission_denied));
  // error() may only be read from a failed result, which fail_with above ensures. The text is
  // compared word for word, so a change to the message has to be made here too.
  EXPECT_EQ(connector_authorization::launch(opener, page).error(),
            "No se pudo abrir la autorización en el navegador.");
}

// ---- the desktop bridge's stand-in (desktop-stop detaches a bridge that holds nothing)

TEST_F(GuardTest, DesktopStandInClaimsItsRoutesOnly) {
  ASSERT_TRUE(app_) << build_error_;
  // The desktop owner the application itself uses, not the PrefixOwner of the other tests.
  auto desktop = window_routes::application_owners().desktop;
  const base::Url console = *base::Url::parse(kConsole);
  auto claims = [&](const std::string& url, std::string_view nonce = kNonce) {
    return desktop->offer(app(), *base::Url::parse(url), console, nonce);
  };
  EXPECT_TRUE(claims(with_nonce("desktop-status")));
  // Pair routes are claimed on any origin and with anything after the slash, even nothing. Status
  // routes need the console's exact origin and the nonce, with no query or fragment.
  EXPECT_TRUE(claims("https://evil.example/__veldro-window__/desktop-pair/anything"));
  EXPECT_TRUE(claims("http://127.0.0.1:9/__veldro-window__/desktop-pair/"));
  EXPECT_FALSE(claims(with_nonce("desktop-status", kOtherNonce)));
  EXPECT_FALSE(claims(with_nonce("desktop-status") + "?x"));
  EXPECT_FALSE(claims(with_nonce("desktop-status") + "#x"));
  EXPECT_FALSE(
      claims("http://acme.example/__veldro-window__/desktop-status/" + std::string(kNonce)));
  EXPECT_FALSE(
      claims("https://evil.example/__veldro-window__/desktop-status/" + std::string(kNonce)));
  EXPECT_FALSE(claims(with_nonce("desktop-status"), "NOTHEX"));
  // Without the slash after "desktop-pair" there is no claim, even on the console's own origin.
  EXPECT_FALSE(claims("https://acme.example/__veldro-window__/desktop-pair"));
  EXPECT_FALSE(claims(kLocal));
}

// ---- the guard in the connection flow

class GuardedConnection : public ShellTest {
 protected:
  void configure(StartOptions& options) override {
    options.services.bodies = nullptr;
    options.secrets = std::make_shared<platform::FakeSecretStore>();
    // The gate's wait returns to look again every few milliseconds of real time; the fake clock
    // never reaches the 20 s bound.
    options.connection_timing.block =
        [](std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
           std::chrono::milliseconds) { changed.wait_for(lock, 2ms); };
  }
};

TEST_F(GuardedConnection, TheNotchPagesConfirmAndLayoutConnect) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string console = "https://acme.example/";
  auto pending = backend().invoke(
      "main", "open_console",
      base::json::Value{{"address", console}, {"access", "acme-access-0123"}, {"remember", false}});
  // open_console has not answered yet: the notch appears first, and its page must confirm and
  // present itself before the reply comes.
  ASSERT_TRUE(backend().pump_until([&] { return app().webview("notch").has_value(); }, 10s));
  auto notch_view = *app().webview("notch");
  EXPECT_EQ(notch_view.url().value_or(""), kLocal);
  // An outside page is refused: the page stays.
  (void)notch_view.navigate("https://news.example/");
  // Lets the navigation request reach the guard before the address is read again.
  backend().pump();
  EXPECT_EQ(notch_view.url().value_or(""), kLocal);
  (void)notch_view.navigate(console + "__veldro-window__/confirm-access");
  (void)notch_view.navigate(console + "__veldro-window__/compact");
  // The confirm and the layout above supply the two flags the connection waits for.
  ASSERT_TRUE(backend().pump_until([&] { return pending.ready(); }, 10s));
  auto reply = pending.get();
  ASSERT_TRUE(reply && reply->has_value()) << (reply ? reply->error() : "no reply");
  EXPECT_EQ(**reply, base::json::Value(nullptr));
  // Both control routes were acted on yet refused as navigations, so the view still shows its
  // document.
  EXPECT_EQ(notch_view.url().value_or(""), kLocal);
}

// A relay whose folder polls wait until the test answers them; it counts them.
class HeldPolls final : public relay::Transport {
 public:
  std::size_t polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  // The poll waiting now (and every later one) answers that sharing is on, with no request.
  void answer() {
    std::lock_guard lock(mutex_);
    ++answered_;
    changed_.notify_all();
  }

 protected:
  // Paths other than "files/poll" get an empty object at once; only the folder poll is held and
  // counted.
  relay::Sent exchange(std::string_view path, const base::json::Value&,
                       std::optional<std::string_view>, std::uint64_t,
                       std::stop_token cancel) const override {
    if (path != "files/poll") return relay::Reply{base::json::Value::object(), 0};
    std::unique_lock lock(mutex_);
    // Counted before the wait, so the test can see a poll that is still under way.
    ++polls_;
    // Wakes on answer() or on a stop request. The count then tells them apart: zero means the poll
    // was cancelled, while a poll both answered and cancelled still replies.
    changed_.wait(lock, cancel, [&] { return answered_ > 0; });
    if (answered_ == 0) return std::unexpected(relay::Failure::kFailed);
    return relay::Reply{base::json::Value{{"enabled", true}}, 0};
  }

 private:
  // Mutable because exchange() is const yet has to lock, wait and count.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::size_t polls_ = 0;
  // Never goes back to zero, so after answer() a loop still running would poll again without
  // waiting and push polls_ past 1.
  std::size_t answered_ = 0;
};

class SignedOutFolders : public GuardedConnection {
 protected:
  void configure(StartOptions& options) override {
    // The base setup comes first, so the in-memory store and the short gate wait stay in force.
    GuardedConnection::configure(options);
    // Each call returns another reference to the same relay, so relay_.use_count() tells whether
    // anything besides the fixture still holds it.
    options.folder_transport = [this](std::string_view) { return relay_; };
  }
  std::shared_ptr<HeldPolls> relay_ = std::make_shared<HeldPolls>();
};

// "Cerrar sesión" ends the connection, and the file-request loop of that connection with it: no
// poll follows the one under way. The shared folders stay on disk for the next connection.
TEST_F(SignedOutFolders, SignOutEndsTheFileRequestLoop) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string console = "https://acme.example/";
  const std::filesystem::path store_file = data_dir() / "local-folders.json";
  const local_folders::store::Saved record{
      "https://acme.example",       "acme",
      "wk-" + std::string(32, 'e'), "dc-" + std::string(32, 'd'),
      "dt-" + std::string(48, 'T'), {{local_folders::store::new_id(), "home", data_home()}}};
  // Saved before open_console, so that the connection finds a shared folder and starts polling for
  // it.
  ASSERT_TRUE(local_folders::store::save(store_file, record));
  auto pending = backend().invoke(
      "main", "open_console",
      base::json::Value{{"address", console}, {"access", "acme-access-0123"}, {"remember", false}});
  ASSERT_TRUE(backend().pump_until([&] { return app().webview("notch").has_value(); }, 10s));
  auto notch_view = *app().webview("notch");
  (void)notch_view.navigate(console + "__veldro-window__/confirm-access");
  (void)notch_view.navigate(console + "__veldro-window__/compact");
  ASSERT_TRUE(backend().pump_until([&] { return pending.ready(); }, 10s));
  // The first poll is now held in the relay, so the sign-out below arrives while it is under way.
  ASSERT_TRUE(backend().pump_until([&] { return relay_->polls() == 1; }, 10s));

  (void)notch_view.navigate(console + "__veldro-window__/sign-out");
  // The sign-out has to be handled before the poll is answered; the other way round, the loop
  // could begin a second poll while its connection was still current.
  backend().pump();
  relay_->answer();
  // The loop lets go of its relay client once the poll under way has come back.
  EXPECT_TRUE(
      backend().pump_until([&] { return relay_.use_count() == 1 || relay_->polls() > 1; }, 10s));
  // The wait above ends on either outcome, so these two checks tell them apart: one poll in all,
  // and no reference left but the fixture's.
  EXPECT_EQ(relay_->polls(), 1u);
  EXPECT_EQ(relay_.use_count(), 1);
  // Compares the whole record, so a sign-out that dropped the folder or changed any other saved
  // value would show here.
  EXPECT_EQ(local_folders::store::load(store_file), record);
}

}  // namespace
}  // namespace veldro::navigation
