// The consent view's pairing, consent and permission commands, called as the page calls them,
// against the fake relay, fake permissions and a pinned stand-in helper: their refusals in order,
// the install identity, the duration rules, the standing consent, and a detach mid-consent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/webview/command.h"
#include "src/desktop/consumer.h"
#include "src/desktop/local.h"
#include "src/desktop/local_state.h"
#include "src/desktop/pairing.h"
#include "src/desktop/permissions.h"
#include "src/desktop/test_helper_pin.h"
#include "src/shell_fixture.h"
#include "testing/fake_relay.h"
#include "testing/test_certs.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using fixtures::FakeRelay;

// offer_request opens the consent view with this number and command() puts the same one in each
// payload, so the two must stay in step.
constexpr std::uint64_t kPresentation = 7;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kMinuteMs = 60'000;
// These 48 characters need no JSON escaping, so tests can paste the code unchanged into the
// request bodies they compare.
constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";

// The fake permissions with a hook run on every status read: what happens meanwhile elsewhere.
class HookedPermissions final : public platform::OsPermissions {
 public:
  // The fake stays shared with the fixture: tests set statuses and count requests on it directly,
  // while the application sees it only through this wrapper.
  explicit HookedPermissions(std::shared_ptr<platform::FakeOsPermissions> fake)
      : fake_(std::move(fake)) {}
  // Requests go straight to the fake without running the hook, so only a status read triggers the
  // simulated outside event.
  platform::MacOsPermissionStatus request_mac_os_permissions() override {
    return fake_->request_mac_os_permissions();
  }
  platform::MacOsPermissionStatus current_mac_os_permission_status() override {
    // The hook runs before the fake is read, so a change it makes is already in place when the
    // caller gets its status. The check is needed because calling an empty std::function throws.
    if (on_status) on_status();
    return fake_->current_mac_os_permission_status();
  }
  std::function<void()> on_status;

 private:
  std::shared_ptr<platform::FakeOsPermissions> fake_;
};

// A relay reply held on the server until the test lets it go, so the test can act while the
// command waits for it. Shared with the server's thread, which may still hold it at the end.
class HeldReply {
 public:
  // Returns the reply with its before_head step replaced by the wait; a step the caller had
  // already set there is lost.
  fixtures::ScriptedReply hold(fixtures::ScriptedReply reply) {
    // The lambda takes a copy of the shared pointer and not of this, so the server's thread can go
    // on reading the flags after the HeldReply is destroyed.
    reply.before_head = [flags = flags_] {
      flags->arrived = true;
      while (!flags->released) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    return reply;
  }
  bool arrived() const { return flags_->arrived; }
  void release() { flags_->released = true; }
  // Releasing here lets a test that returns early, for example on a failed assertion, leave no
  // server thread looping on the flag.
  ~HeldReply() { release(); }

 private:
  // One thread sets each flag while another watches it, hence the atomics: the server marks the
  // arrival and the test marks the release.
  struct Flags {
    std::atomic<bool> arrived = false;
    std::atomic<bool> released = false;
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

class DesktopCommandsTest : public testing_shell::ShellTest {
 protected:
  // Everything handed over here is built by the member initializers, before SetUp runs, so the
  // application and the tests share the same fakes.
  void configure(StartOptions& options) override {
    options.services.bodies = nullptr;  // the application's own
    // The helper is written before pinned_trust is given its path. Later tests depend on these
    // exact bytes: writing them again restores a helper that passes its check, and writing others
    // makes the check fail.
    fs::create_directories(resources_.path() / "desktop");
    ::chmod(resources_.write("desktop/qor-driver", "#!/bin/sh\n").c_str(), 0755);
    desktop::Services services;
    services.permissions = hooked_;
    services.panes = panes_;
    // The flag is read on each call, not once at start, so a test can take the resources away
    // between two commands.
    services.resources = [this]() -> std::optional<fs::path> {
      if (!resources_available_) return std::nullopt;
      return resources_.path();
    };
    services.trust = desktop::pinned_trust(resources_.path() / "desktop" / "qor-driver");
    services.trust->signature = signature_;
    services.routing = relay_.routing();
    options.desktop = std::move(services);
  }

  void SetUp() override {
    // The base must go first: the lines below rely on the application it builds.
    ShellTest::SetUp();
    // When this fails, googletest skips the test body but still calls TearDown, which is why
    // TearDown checks app_ before using it.
    ASSERT_TRUE(app_) << build_error_;
    // The order is accessibility, then screen capture, here and in each status literal below.
    permissions_->set_status({true, true});
    // Without an argument the pairing carries no standing consent, so by default it leads to no
    // session. Tests that need one replace this reply.
    relay_.reply_json("pair", identity_.pair());
    // Every session the tests start polls an idle relay.
    relay_.reply_json("poll", Value{{"stopped", false}});
    relay_.reply_json("stop", Value{{"stopped", true}});
  }

  // The sessions' loops hold the application: end them with it.
  void TearDown() override {
    // Shutdown has to come before the base's teardown and before the members are destroyed, as the
    // loops still use the relay and the fakes.
    if (app_) app_->shutdown();
    ShellTest::TearDown();
  }

  // A pairing request waiting for the consent view of kPresentation, as a desktop-pair
  // navigation leaves it.
  void offer_request(std::string worker = "") {
    // An empty worker means the identity's own, so the request matches what the relay answers by
    // default.
    desktop::PairIntent request{std::string(FakeRelay::kAddress), std::string(kCode),
                                identity_.company, worker.empty() ? identity_.worker : worker,
                                identity_.session};
    (void)state().inner.with(
        [&](desktop::local_state::Inner& inner) { (void)inner.offered(std::move(request)); });
    // The view is opened only the first time. Tests that loop offer several requests to the same
    // view, each going directly into the state.
    if (!app_->webview("desktop-consent")) open_consent(kPresentation);
  }
  desktop::LocalState& state() { return *app_->state<desktop::LocalState>(); }
  // Runs the step on the guarded state and unwraps the result without checking it, so it suits
  // only tests whose state still answers. The step must return a value.
  template <class Step>
  auto inner(Step step) {
    return *state().inner.with(step);
  }

  std::optional<platform::webview::Reply> command(std::string name,
                                                  Value payload = Value::object()) {
    // This overwrites a presentation the caller may have put in the payload, so commands sent
    // through here are always for the view that offer_request opens.
    payload["presentation"] = kPresentation;
    return call("desktop-consent", std::move(name), std::move(payload));
  }
  // Folds the three outcomes into one string, so that a failed comparison prints the error or the
  // missing reply instead of just a mismatch.
  static std::string text_of(const std::optional<platform::webview::Reply>& reply) {
    if (!reply) return "(no reply)";
    if (!*reply) return "error: " + reply->error();
    // A reply may already hold JSON text, which is compared as it stands; otherwise its value is
    // written out, so an empty success reads as "null".
    auto text = platform::webview::json_text_of(**reply);
    return text ? std::string(*text) : base::json::write(**reply);
  }
  // Gives an empty string both for a success and for no reply at all. Comparing it with a real
  // message fails in either case, but only text_of tells the two apart.
  static std::string error_of(const std::optional<platform::webview::Reply>& reply) {
    if (!reply || *reply) return "";
    return reply->error();
  }
  // Builds the exact text of the permission view, key order included. For example, view(true,
  // false, false) expects accessibility granted, screen capture missing and no session running.
  std::string view(bool accessibility, bool screen_capture, bool active) const {
    return R"({"company":")" + identity_.company + R"(","platform":"linux","supported":true,)" +
           R"("accessibility":)" + (accessibility ? "true" : "false") + R"(,"screen_capture":)" +
           (screen_capture ? "true" : "false") + R"(,"active":)" + (active ? "true" : "false") +
           "}";
  }
  // Expects the view to be inactive, so it fits only a relay reply without a standing consent that
  // could be resumed. A failed assertion here returns from pair() alone; the calling test goes on.
  void pair() {
    offer_request();
    ASSERT_EQ(text_of(command("desktop_pair_pending")), view(true, true, false));
  }
  // Without a duration the key is left out altogether rather than sent as null, which is how the
  // tests reach the rule for an unnamed duration.
  Value consent_payload(std::optional<std::string> duration, std::uint64_t seconds,
                        bool approved = true, std::string mode = "standard") {
    Value payload = {{"approved", approved}, {"mode", mode}, {"durationSeconds", seconds}};
    if (duration) payload["duration"] = *duration;
    return payload;
  }
  // The record is issued one second in the past, so it is already valid when the command reads the
  // clock. With the default span of 3,600,000 ms it has about 3,599 seconds left.
  Value consent_record(std::uint64_t span_ms = 3'600'000, bool standing = false) const {
    const auto now = static_cast<std::uint64_t>(base::real_clock().wall_ms());
    return identity_.consent(now - 1'000, now - 1'000 + span_ms, standing);
  }
  // The count runs from the start of the test and is not reset, so loops take it before a step and
  // compare afterwards.
  std::size_t requests(std::string_view path) const { return relay_.requests(path).size(); }
  // Sends `command_name` (with `payload`) while the relay holds its reply to `path`, detaches the
  // bridge meanwhile as a desktop-stop navigation does, runs `meanwhile` before that, then lets
  // the relay answer `reply`: the command's reply.
  std::optional<platform::webview::Reply> cancelled_while_posted(
      std::string_view path, fixtures::ScriptedReply reply, std::string command_name, Value payload,
      const std::function<void()>& meanwhile = {}) {
    HeldReply held;
    // Only the first request to the path is held. A second one gets the same reply at once, so it
    // cannot block on the hold.
    relay_.reply_sequence(path, {held.hold(reply), reply});
    payload["presentation"] = kPresentation;
    // Sent without waiting for the result, unlike command(), because the test has to act while the
    // command is still in progress.
    auto pending = backend().invoke("desktop-consent", std::move(command_name), payload);
    // Waiting for the arrival makes sure the request has left before the detach; otherwise the
    // command could be cancelled at an earlier step than the one under test.
    EXPECT_TRUE(wait_for([&] { return held.arrived(); }));
    if (meanwhile) meanwhile();
    // The detach must come before the release. The other way round, the command could finish with
    // the relay's answer before it is cancelled.
    desktop::local::detach(app());
    held.release();
    EXPECT_TRUE(wait_for([&] { return pending.ready(); }));
    return pending.get();
  }
  std::optional<platform::webview::Reply> consent_cancelled_while_posted(
      const std::function<void()>& meanwhile = {}) {
    // The held reply is a consent that would be accepted, so the detach is the only reason left
    // for the command to fail.
    return cancelled_while_posted("consent", FakeRelay::json(consent_record()), "desktop_consent",
                                  consent_payload("hour", 3'600), meanwhile);
  }
  bool wait_for(const std::function<bool()>& done) {
    // The application's own work keeps running during the wait, and thirty seconds bound it so
    // that a condition never met fails the test instead of hanging it.
    return headless_->pump_until(done, std::chrono::seconds(30));
  }

  FakeRelay relay_;
  fixtures::RelayIdentity identity_;
  fixtures::TempDir resources_;
  bool resources_available_ = true;
  // Declared before hooked_, whose initializer copies this pointer; members are built in
  // declaration order, so swapping them would wrap a pointer not yet set.
  std::shared_ptr<platform::FakeOsPermissions> permissions_ =
      std::make_shared<platform::FakeOsPermissions>();
  std::shared_ptr<HookedPermissions> hooked_ = std::make_shared<HookedPermissions>(permissions_);
  std::shared_ptr<platform::FakeOpener> panes_ = std::make_shared<platform::FakeOpener>();
  // The helper check's last step: tests act while it runs.
  std::shared_ptr<platform::FakeCodeSignature> signature_ =
      std::make_shared<platform::FakeCodeSignature>();
};

// ---- permissions

TEST_F(DesktopCommandsTest, PermissionCommandsNeedAPairing) {
  // An offered request is not yet a pairing: the commands below must still refuse although one is
  // waiting.
  offer_request();
  EXPECT_EQ(error_of(command("desktop_permission_status")), "Empareja primero este equipo.");
  EXPECT_EQ(error_of(command("desktop_permissions", {{"approved", true}})),
            "Empareja primero este equipo.");
  // The approval is checked first.
  EXPECT_EQ(error_of(command("desktop_permissions", {{"approved", false}})),
            "Confirma primero que permites controlar este equipo.");
  // No refusal may reach the system: the user must not see a permission prompt for a command that
  // was turned down.
  EXPECT_EQ(permissions_->requests(), 0);
}

// One request opens at most one pane. With both permissions missing, screen capture comes first,
// and the accessibility pane is left for a later request.
TEST_F(DesktopCommandsTest, PermissionsOpenThePaneOfTheFirstMissingOne) {
  pair();
  struct Case {
    platform::MacOsPermissionStatus status;
    std::vector<std::string> panes;
  };
  const std::string screen(desktop::kScreenCapturePane);
  const std::string access(desktop::kAccessibilityPane);
  const std::vector<Case> cases = {
      {{true, true}, {}},
      {{false, true}, {access}},
      {{true, false}, {screen}},
      {{false, false}, {screen}},
  };
  // The fake keeps the panes from all rounds, so this marks where the current round begins. If one
  // pane was open before and two are now, only the second is compared.
  std::size_t opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status.accessibility << c.status.screen_capture);
    permissions_->set_status(c.status);
    EXPECT_EQ(text_of(command("desktop_permissions", {{"approved", true}})),
              view(c.status.accessibility, c.status.screen_capture, false));
    const auto panes = panes_->opened();
    EXPECT_EQ(std::vector<std::string>(panes.begin() + opened, panes.end()), c.panes);
    opened = panes.size();
    // Asking for the status again must agree with the request's answer, but it opens no pane and
    // makes no system request.
    EXPECT_EQ(text_of(command("desktop_permission_status")),
              view(c.status.accessibility, c.status.screen_capture, false));
  }
  // One request for each of the four cases, even when both permissions were already granted; the
  // status commands in between add none.
  EXPECT_EQ(permissions_->requests(), 4);
  EXPECT_TRUE(inner([](auto& i) { return i.approved; }));
}

TEST_F(DesktopCommandsTest, PermissionsAnswerWithTheGrantsTheRequestGave) {
  pair();
  permissions_->set_status({false, false});
  // The status is false for both until the request itself grants them, so the expected answer is
  // only possible if the status is taken after the request.
  permissions_->grant_on_request({true, true});
  EXPECT_EQ(text_of(command("desktop_permissions", {{"approved", true}})), view(true, true, false));
  EXPECT_TRUE(panes_->opened().empty());
}

// ---- pairing

TEST_F(DesktopCommandsTest, PairingTakesTheRequestOnce) {
  pair();
  const auto client = inner([](auto& i) { return i.client; });
  ASSERT_TRUE(client);
  EXPECT_EQ(inner([](auto& i) { return i.session; }), identity_.session);
  EXPECT_EQ(error_of(command("desktop_pair_pending")),
            "No hay una petición de autorización pendiente.");
  EXPECT_EQ(inner([](auto& i) { return i.client; }), client);
  EXPECT_TRUE(inner([](auto& i) { return i.awaiting.has_value(); }));
  EXPECT_EQ(requests("pair"), 1u);
}

TEST_F(DesktopCommandsTest, PairingSendsTheKeptInstallIdentity) {
  // The file is put in place after the application has started, so this also relies on the
  // identity being read when pairing.
  const fs::path file = data_dir() / "desktop-install-id";
  const std::string id = "di-" + std::string(32, 'a');
  fs::create_directories(data_dir());
  { std::ofstream(file) << id << "\n"; }
  pair();
  const auto sent = relay_.requests("pair");
  ASSERT_EQ(sent.size(), 1u);
  // The file ends in a newline but the body carries the bare identity, so the line ending must be
  // trimmed before sending.
  EXPECT_EQ(sent[0].body,
            R"({"install_id":")" + id + R"(","pairing_code":")" + std::string(kCode) + R"("})");
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, id + "\n");  // not rewritten
}

// The three texts cover a right length with upper-case digits, a wrong shape, and an empty file.
// The second call must return the same identity, which shows that the replacement was saved and
// not made up for each call.
TEST(InstallId, AnythingButAnIdentityIsReplaced) {
  fixtures::TempDir dir;
  for (std::string text :
       {std::string("di-") + std::string(32, 'A'), std::string("junk"), std::string("")}) {
    SCOPED_TRACE(text);
    dir.write("desktop-install-id", text);
    const auto id = desktop::local::install_id(dir.path());
    ASSERT_TRUE(id);
    EXPECT_TRUE(relay::install_id_valid(*id));
    // The prefix takes indexes 0 to 2 and twelve hex digits take 3 to 14, so index 15 is the
    // thirteenth digit, where a UUID holds its version.
    EXPECT_EQ((*id)[15], '4');  // a version-4 UUID behind the prefix
    EXPECT_EQ(desktop::local::install_id(dir.path()), id);
  }
  // A folder that cannot be created gives none.
  EXPECT_EQ(desktop::local::install_id(dir.path() / "desktop-install-id" / "below"), std::nullopt);
}

TEST_F(DesktopCommandsTest, ARelayThatRefusesTheInstallIdentityIsAskedAgainWithoutIt) {
  // The order matters: the 400 answers the post with the identity and the pairing answers the
  // retry, so pair() sees one ordinary success.
  relay_.reply_sequence("pair", {FakeRelay::json(Value{{"error", "unknown"}}, 400),
                                 FakeRelay::json(identity_.pair())});
  pair();
  const auto sent = relay_.requests("pair");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("install_id"), std::string::npos);
  EXPECT_EQ(sent[1].body, R"({"pairing_code":")" + std::string(kCode) + R"("})");
}

TEST_F(DesktopCommandsTest, FailedPairingsEndTheAwaitingRequest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool posted = true;  // the pairing reached the relay
  };
  // The first five are refused after the relay has answered. The last three set posted to false,
  // because the local helper must be found and checked before the pairing code leaves the machine.
  const std::vector<Case> cases = {
      {"standing consent not standing",
       [&] { relay_.reply_json("pair", identity_.pair(consent_record(3'600'000, false))); },
       "La autorización caducó o no está disponible."},
      {"standing consent issued in the future",
       [&] {
         const auto now = static_cast<std::uint64_t>(base::real_clock().wall_ms());
         relay_.reply_json("pair", identity_.pair(identity_.consent(
                                       now + 30 * kDayMs, now + 30 * kDayMs + 3'600'000, true)));
       },
       "La autorización caducó o no está disponible."},
      {"relay refuses", [&] { relay_.reply_json("pair", Value::object(), 403); },
       "La autorización caducó o no está disponible."},
      {"another worker",
       [&] {
         auto other = identity_;
         // The identity keeps its valid form, so the reply is refused for naming someone else and
         // not for being malformed.
         other.worker = "wk-" + std::string(32, 'f');
         relay_.reply_json("pair", other.pair());
       },
       "La autorización corresponde a otra identidad."},
      {"another company",
       [&] {
         auto other = identity_;
         other.company = "globex";
         relay_.reply_json("pair", other.pair());
       },
       "La autorización corresponde a otra identidad."},
      {"no resources", [&] { resources_available_ = false; }, "No se encontró el componente local.",
       false},
      {"helper changed", [&] { resources_.write("desktop/qor-driver", "#!/bin/sh\nexit 1\n"); },
       "El componente local no supera su verificación.", false},
      {"cancelled during the helper check",
       [&] { signature_->set_during([&](const fs::path&) { desktop::local::detach(app()); }); },
       "La autorización fue cancelada.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case arranged. This has to come before arrange(), or it would wipe
    // out the current case's setup.
    relay_.reply_json("pair", identity_.pair());
    resources_.write("desktop/qor-driver", "#!/bin/sh\n");
    resources_available_ = true;
    signature_->set_during({});
    c.arrange();
    offer_request();
    // Read after the offer, so that only the change made by the failure is measured. It must be
    // exactly one, also in the cancelled case, where the detach and the failing command could each
    // advance it.
    const auto generation = inner([](auto& i) { return i.generation; });
    const std::size_t posted = requests("pair");
    EXPECT_EQ(error_of(command("desktop_pair_pending")), c.error);
    EXPECT_FALSE(inner([](auto& i) { return i.awaiting.has_value() || i.client != nullptr; }));
    EXPECT_EQ(inner([](auto& i) { return i.generation; }), generation + 1);
    // Compares whether something was posted, not how often, so a pairing asked again without its
    // identity would still count.
    EXPECT_EQ(requests("pair") > posted, c.posted);
  }
}

TEST_F(DesktopCommandsTest, AStateBrokenDuringTheHelperCheckEndsThePairing) {
  // An exception thrown inside with() breaks the shared state while the pairing is between two
  // steps. The pairing must notice it afterwards and end with its own error, before it posts
  // anything.
  signature_->set_during([&](const fs::path&) {
    (void)state().inner.with([](auto&) -> int { throw std::runtime_error("failed while held"); });
  });
  offer_request();
  EXPECT_EQ(error_of(command("desktop_pair_pending")), "No se pudo preparar la autorización.");
  EXPECT_EQ(requests("pair"), 0u);
}

TEST_F(DesktopCommandsTest, AStandingConsentWaitsForBothPermissions) {
  relay_.reply_json("pair", identity_.pair(consent_record(3'600'000, true)));
  // The pairing itself still succeeds with one permission missing; only the resume is held back,
  // so the view comes back inactive and without a consumer.
  permissions_->set_status({true, false});
  offer_request();
  EXPECT_EQ(text_of(command("desktop_pair_pending")), view(true, false, false));
  EXPECT_FALSE(inner([](auto& i) { return i.consumer != nullptr; }));
}

TEST_F(DesktopCommandsTest, AStandingConsentIsResumedAtOnce) {
  relay_.reply_json("pair", identity_.pair(consent_record(3'600'000, true)));
  offer_request();
  EXPECT_EQ(text_of(command("desktop_pair_pending")), view(true, true, true));
  EXPECT_TRUE(inner([](auto& i) { return i.consumer != nullptr && !i.reserving; }));
  // A consumer object alone does not show that its loop runs; a poll reaching the relay does.
  EXPECT_TRUE(wait_for([&] { return requests("poll") > 0; }));
  // A session runs: the status says so, the permission request does not.
  EXPECT_EQ(text_of(command("desktop_permission_status")), view(true, true, true));
  EXPECT_EQ(text_of(command("desktop_permissions", {{"approved", true}})), view(true, true, false));
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
            "Detén primero el permiso actual.");
}

TEST_F(DesktopCommandsTest, AStandingConsentWaitsForAConsentStartInFlight) {
  relay_.reply_json("pair", identity_.pair(consent_record(3'600'000, true)));
  offer_request();
  // A consent start reserves the generation between the pairing and the resume.
  hooked_->on_status = [this] { (void)state().inner.with([](auto& i) { i.reserving = true; }); };
  EXPECT_EQ(text_of(command("desktop_pair_pending")), view(true, true, false));
  EXPECT_FALSE(inner([](auto& i) { return i.consumer != nullptr; }));
  EXPECT_EQ(requests("poll"), 0u);
}

// ---- consent

TEST_F(DesktopCommandsTest, TheChoiceMustBeAnAllowedDuration) {
  pair();
  // The relay refuses every consent: an allowed choice gets that far and no further.
  relay_.reply_json("consent", Value::object(), 403);
  const std::string refused = "Revisa el permiso y su duración.";
  const std::string relay_refused = "La empresa no permite esta autorización.";
  struct Case {
    std::optional<std::string> duration;
    std::uint64_t seconds;
    std::string error;
  };
  // The named durations accept one exact length: 3,600 seconds for an hour and 86,400 for both day
  // and never. Custom takes 1 to 28,800 seconds, which is eight hours, and a missing name is
  // treated as custom. Names are matched with their case, so "Hour" is refused.
  const std::vector<Case> cases = {
      {"hour", 3'600, relay_refused},
      {"hour", 3'599, refused},
      {"day", 86'400, relay_refused},
      {"day", 86'401, refused},
      {"never", 86'400, relay_refused},
      {"never", 3'600, refused},
      {"custom", 1, relay_refused},
      {"custom", 28'800, relay_refused},
      {"custom", 0, refused},
      {"custom", 28'801, refused},
      {std::nullopt, 600, relay_refused},
      {std::nullopt, 0, refused},
      {"week", 604'800, refused},
      {"Hour", 3'600, refused},
  };
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration.value_or("(none)") << " " << c.seconds);
    EXPECT_EQ(error_of(command("desktop_consent", consent_payload(c.duration, c.seconds))),
              c.error);
    if (c.error == relay_refused) {
      const auto sent = relay_.requests("consent");
      // The count grows by one for each allowed choice only, so a refused choice that had been
      // posted would show up at the next allowed one.
      ASSERT_EQ(sent.size(), ++posted);
      EXPECT_EQ(sent.back().body, R"({"approved":true,"duration":")" +
                                      c.duration.value_or("custom") + R"(","duration_seconds":)" +
                                      std::to_string(c.seconds) +
                                      R"(,"mode":"standard","platform":"macos","session_id":")" +
                                      identity_.session + R"("})");
    }
    // Both kinds of refusal must give the reservation back, or the next case would be told that a
    // consent is already in progress.
    EXPECT_FALSE(inner([](auto& i) { return i.reserving; }));
  }
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600, false))), refused);
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600, true, "full"))),
            refused);
  EXPECT_EQ(requests("consent"), posted);
}

// Each step removes the previous obstacle and leaves the next one, which fixes the order: system
// permissions, pairing, conversation, and last a reservation already held. None of them may reach
// the relay.
TEST_F(DesktopCommandsTest, ConsentRefusalsInOrder) {
  offer_request();
  permissions_->set_status({true, false});
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
            "Completa primero los permisos del sistema.");
  permissions_->set_status({true, true});
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
            "Empareja primero este equipo.");
  ASSERT_EQ(text_of(command("desktop_pair_pending")), view(true, true, false));
  (void)state().inner.with([](auto& i) { i.session.reset(); });
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
            "Falta la conversación.");
  (void)state().inner.with([&](auto& i) {
    // The conversation is put back so that the reservation is the only obstacle left.
    i.session = identity_.session;
    i.reserving = true;
  });
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
            "Ya se está tramitando este permiso.");
  EXPECT_EQ(requests("consent"), 0u);
}

TEST_F(DesktopCommandsTest, AConsentForAnotherConversationStartsNothing) {
  pair();
  auto other = identity_;
  other.session = "ss-" + std::string(32, '9');
  relay_.reply_json("consent", other.consent(1, 3'600'001));
  EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
            "La empresa no permite esta autorización.");
  EXPECT_FALSE(inner([](auto& i) { return i.consumer != nullptr; }));
  // The refusal ends the attempt but not the pairing: approval stays and the reservation is freed.
  EXPECT_TRUE(inner([](auto& i) { return i.approved && !i.reserving; }));
}

TEST_F(DesktopCommandsTest, AConsentIssuedLaterThanTheClockSkewIsRefused) {
  // Our clock may lag the relay's by up to five minutes; a consent issued further ahead would
  // push its window past the employee's choice.
  const struct {
    std::uint64_t ahead_ms;
    bool accepted;
  } cases[] = {{4 * kMinuteMs, true}, {6 * kMinuteMs, false}, {30 * kDayMs, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead_ms);
    // Each round pairs afresh, because the detach at the end of the previous one dropped the
    // pairing.
    pair();
    const auto issued = static_cast<std::uint64_t>(base::real_clock().wall_ms()) + c.ahead_ms;
    relay_.reply_json("consent", identity_.consent(issued, issued + 3'600'000));
    const auto reply = command("desktop_consent", consent_payload("hour", 3'600));
    if (c.accepted) {
      EXPECT_EQ(text_of(reply), "null");
    } else {
      EXPECT_EQ(error_of(reply), "La empresa no permite esta autorización.");
    }
    EXPECT_EQ(inner([](auto& i) { return i.consumer != nullptr; }), c.accepted);
    desktop::local::detach(app());
  }
}

TEST_F(DesktopCommandsTest, AnAcceptedConsentStartsTheSession) {
  const struct {
    const char* mode;
    desktop::authority::Mode engine;
  } cases[] = {{"standard", desktop::authority::Mode::kStandard},
               {"unrestricted", desktop::authority::Mode::kUnrestricted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    pair();
    relay_.reply_json("consent", consent_record());
    // Polls of the first round's session are already in the count, so only an increase shows that
    // this round's session is running.
    const std::size_t polled = requests("poll");
    EXPECT_EQ(text_of(command("desktop_consent", consent_payload("hour", 3'600, true, c.mode))),
              "null");
    EXPECT_NE(relay_.requests("consent").back().body.find(std::string(R"("mode":")") + c.mode),
              std::string::npos);
    // Starting the session uses up the awaiting request and gives back the reservation; both are
    // checked along with the consumer.
    ASSERT_TRUE(
        inner([](auto& i) { return i.consumer != nullptr && !i.awaiting && !i.reserving; }));
    // The mode must reach both places: the relay as text in the posted body, and the running
    // session as the engine's own value.
    EXPECT_EQ(inner([](auto& i) { return i.consumer->mode(); }), c.engine);
    EXPECT_TRUE(wait_for([&] { return requests("poll") > polled; }));
    // Without this the second mode would be refused, since a running session has to be stopped
    // before a new consent.
    desktop::local::detach(app());
  }
}

TEST_F(DesktopCommandsTest, AConsentStartThatEndedEarlyCanBeGivenAgain) {
  // Each way a start can end before its session runs; afterwards a new request is paired and
  // consented, and the consent reaches the relay again.
  struct Case {
    std::string name;
    std::function<void()> end_first_start;
  };
  const std::vector<Case> cases = {
      {"cancelled while the consent is posted",
       [&] {
         pair();
         EXPECT_EQ(error_of(consent_cancelled_while_posted()), "La autorización fue cancelada.");
       }},
      {"cancelled while the pairing is posted",
       [&] {
         offer_request();
         EXPECT_EQ(error_of(cancelled_while_posted("pair", FakeRelay::json(identity_.pair()),
                                                   "desktop_pair_pending", Value::object())),
                   "La autorización fue cancelada.");
       }},
      {"engine that does not start",
       [&] {
         pair();
         relay_.reply_json("consent", consent_record());
         // Taken away only after pairing, which needs the resources for its own helper check. The
         // relay then accepts the consent, but the engine cannot start, and the page is told the
         // authorization was cancelled.
         resources_available_ = false;
         EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
                   "La autorización fue cancelada.");
         resources_available_ = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.end_first_start();
    // A reservation left behind by the ended start would block every later consent, which is the
    // state this test guards against.
    EXPECT_FALSE(inner([](auto& i) { return i.reserving; }));

    // Some cases leave a scripted sequence behind on these paths, so both replies are set anew
    // before the second attempt.
    relay_.reply_json("pair", identity_.pair());
    relay_.reply_json("consent", consent_record());
    const std::size_t posted = requests("consent");
    pair();
    EXPECT_EQ(text_of(command("desktop_consent", consent_payload("hour", 3'600))), "null");
    EXPECT_EQ(requests("consent"), posted + 1);
    EXPECT_TRUE(inner([](auto& i) { return i.consumer != nullptr && !i.reserving; }));
    desktop::local::detach(app());
  }
}

TEST_F(DesktopCommandsTest, AStandingConsentIsResumedAfterAStartWasCancelled) {
  pair();
  // The cancelled start must leave no reservation, since a reserved generation would keep the
  // standing consent below from being resumed.
  ASSERT_EQ(error_of(consent_cancelled_while_posted()), "La autorización fue cancelada.");
  relay_.reply_json("pair", identity_.pair(consent_record(3'600'000, true)));
  offer_request();
  EXPECT_EQ(text_of(command("desktop_pair_pending")), view(true, true, true));
  EXPECT_TRUE(inner([](auto& i) { return i.consumer != nullptr; }));
}

TEST_F(DesktopCommandsTest, ADetachWhileTheConsentIsPostedCancelsIt) {
  pair();
  // Runs while the first consent is still held by the relay, so its reservation is in force and
  // the second attempt is refused without posting.
  const auto reply = consent_cancelled_while_posted([&] {
    // A second attempt meanwhile backs off.
    EXPECT_EQ(error_of(command("desktop_consent", consent_payload("hour", 3'600))),
              "Ya se está tramitando este permiso.");
  });
  EXPECT_EQ(error_of(reply), "La autorización fue cancelada.");
  EXPECT_FALSE(inner([](auto& i) { return i.consumer != nullptr; }));
  // The detach posts one stop in the background; the command posts its own.
  EXPECT_TRUE(wait_for([&] { return requests("stop") >= 2; }));
  // The consent itself was granted by the relay, so the absence of polls shows that no session was
  // started from it.
  EXPECT_EQ(requests("poll"), 0u);
}

// Time for the sessions' loops: their waits pass at once on the monotonic clock, while the wall
// clock stays at the real time the relay's records were written against.
class LocalTime final : public base::Clock, public base::Sleeper {
 public:
  std::int64_t wall_ms() const override { return wall_; }
  std::int64_t monotonic_ms() const override { return monotonic_.load(); }
  // A stop wins over the wait: it returns false and leaves the time untouched. Otherwise the clock
  // jumps by the full wait and the call returns at once, so a loop waiting one second five times
  // moves five seconds in almost no real time.
  bool sleep_for(std::int64_t ms, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    monotonic_ += ms;
    return true;
  }

 private:
  // Taken once at construction and never advanced, so the consent's own end time is not reached
  // however far the monotonic clock runs.
  const std::int64_t wall_ = base::real_clock().wall_ms();
  std::atomic<std::int64_t> monotonic_{0};
};

// The same commands with the sessions' loops on that time.
class DesktopSessionClockTest : public DesktopCommandsTest {
 protected:
  void configure(StartOptions& options) override {
    // The base must run first: it fills options.desktop, and the two lines below would otherwise
    // dereference an empty optional.
    DesktopCommandsTest::configure(options);
    // The services keep plain pointers to this member. It outlives the loops because TearDown
    // shuts the application down before the fixture's members are destroyed.
    options.desktop->clock = &clock_;
    options.desktop->sleeper = &clock_;
  }

  LocalTime clock_;
};

TEST_F(DesktopSessionClockTest, ASessionEndsAtItsChosenLengthOnTheLocalClock) {
  // The relay's consent starts four minutes ahead (within the skew) and lasts the five seconds
  // chosen: by its times the session would not end before the wall clock moves on.
  const auto issued = static_cast<std::uint64_t>(clock_.wall_ms()) + 4 * kMinuteMs;
  // The end lies 240 + 5 = 245 seconds beyond the frozen wall clock, so only the monotonic clock
  // can end the session. It is marked as standing so that one record serves both cases.
  const Value ahead = identity_.consent(issued, issued + 5'000, true);
  struct Case {
    std::string name;
    std::function<void()> start;
  };
  const std::vector<Case> cases = {
      {"a consent given now",
       [&] {
         pair();
         relay_.reply_json("consent", ahead);
         EXPECT_EQ(text_of(command("desktop_consent", consent_payload("custom", 5))), "null");
       }},
      {"a standing consent resumed",
       [&] {
         relay_.reply_json("pair", identity_.pair(ahead));
         offer_request();
         EXPECT_EQ(text_of(command("desktop_pair_pending")), view(true, true, true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t polled = requests("poll");
    c.start();
    // Nothing detaches here: the consumer disappears only when the session ends by itself.
    ASSERT_TRUE(wait_for([&] { return inner([](auto& i) { return i.consumer == nullptr; }); }));
    // At most a poll a second until five seconds have passed on the local clock.
    EXPECT_LE(requests("poll") - polled, 6u);
  }
}

}  // namespace
}  // namespace veldro
