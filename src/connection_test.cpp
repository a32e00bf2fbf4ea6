// The connection flow on the in-memory backend, against the fake console: what an invalid
// address or access leaves alone, a confirmed connection, the time-out and its undo, a newer
// connection superseding an older one, an undo racing a newer connection, cancel, forget and
// the failed access save. Every wait runs on the fake clock.
#include "src/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "platform/save_panel.h"
#include "platform/secret_store.h"
#include "platform/share_picker.h"
#include "src/access/console_url.h"
#include "src/access/forget_note.h"
#include "src/access/saved_access.h"
#include "src/device_link.h"
#include "src/local_folders/local_folders.h"
#include "src/notch/apply.h"
#include "src/notch/morph_state.h"
#include "src/notch/window.h"
#include "src/shell_fixture.h"
#include "src/workspace_state.h"
#include "testing/fake_console.h"
#include "testing/loopback_server.h"

namespace veldro::connection {
namespace {

using base::json::Value;
using platform::webview::Reply;
using platform::webview::headless::PendingReply;
using testing_shell::Op;
using testing_shell::ShellTest;
namespace wv = platform::webview;

const std::string kAccess = "acme-access.0123456789_~";

// The sentences the employee reads, as they stand.
constexpr const char* kTimeOut =
    "La empresa no confirmó el acceso a tiempo. Conserva tu clave e inténtalo otra vez.";
constexpr const char* kAskAccess = "Introduce la clave VeldroBot que te ha dado tu empresa.";
constexpr const char* kSettings = "document.dispatchEvent(new Event('veldro-settings'))";

// A call of the keyring or the disk that waits until the test lets it go: the first one held
// waits; should something else wait for it instead, it goes after `most` (three seconds unless
// told) and says so.
class HeldCall {
 public:
  explicit HeldCall(std::chrono::seconds most = std::chrono::seconds(3)) : most_(most) {}
  void hold() {
    std::unique_lock lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    outlasted_ = !changed_.wait_for(lock, most_, [&] { return released_; });
  }
  bool entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Lets it go; false when it had already gone because something waited for it.
  bool release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
    return !outlasted_;
  }

 private:
  std::chrono::seconds most_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool outlasted_ = false;
};

class ConnectionTest : public ShellTest {
 protected:
  void configure(StartOptions& options) override {
    options.services.bodies = nullptr;  // the application's own
    options.secrets = secrets_;
    options.connection_steps = [this](Step step) {
      std::function<void(Step)> action;
      {
        std::lock_guard lock(blocks_mutex_);
        action = step_action_;
      }
      if (action) action(step);
    };
    // The gate's wait: every block is counted; while `expire_` is set it spends the whole time
    // asked at once, otherwise it waits briefly on the gate (any change of the gate wakes it).
    options.connection_timing.block = [this](std::condition_variable& changed,
                                             std::unique_lock<std::mutex>& lock,
                                             std::chrono::milliseconds at_most) {
      {
        std::lock_guard record(blocks_mutex_);
        blocks_.push_back(at_most.count());
      }
      if (expire_.load()) {
        clock_.advance(at_most.count());
        ++expired_;
        return;
      }
      changed.wait_for(lock, std::chrono::milliseconds(2));
    };
  }

  std::size_t blocks() {
    std::lock_guard record(blocks_mutex_);
    return blocks_.size();
  }
  std::vector<std::int64_t> blocks_asked() {
    std::lock_guard record(blocks_mutex_);
    return blocks_;
  }

  Value connect_payload(std::string address, std::optional<std::string> access = kAccess) {
    Value payload = {{"address", std::move(address)}};
    if (access) payload["access"] = *access;
    return payload;
  }

  // Starts open_console and pumps until it waits for the signals (or has ended).
  PendingReply start_open(Value payload) {
    const std::size_t before = blocks();
    auto pending = backend().invoke("main", "open_console", std::move(payload));
    backend().pump_until([&] { return pending.ready() || blocks() > before; },
                         std::chrono::seconds(10));
    return pending;
  }

  std::optional<Reply> finish(PendingReply& pending) {
    backend().pump_until([&] { return pending.ready(); }, std::chrono::seconds(10));
    return pending.get();
  }

  // The page confirms the access and the notch reports its first layout, as the navigation
  // guard will raise them.
  void confirm(std::uint64_t generation) {
    ASSERT_TRUE(gate().signal(generation, ConnectionState::Flag::kConfirmed));
    present(generation);
  }
  void present(std::uint64_t generation) {
    notch::apply(app(), notch::NotchCommand{notch::NotchCommand::Kind::kLayout,
                                            notch::Layout{notch::LayoutKind::kPeek}, false});
    ASSERT_TRUE(gate().signal(generation, ConnectionState::Flag::kPresented));
  }

  // The page confirms the access and the notch shows as `generation`, once the keyring's first
  // call of that confirm is held by `call`: the reply of the connection `pending`.
  std::optional<Reply> confirm_while_held(PendingReply& pending, HeldCall& call,
                                          std::uint64_t generation) {
    EXPECT_FALSE(
        backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
    if (!backend().pump_until([&] { return call.entered(); }, std::chrono::seconds(10))) {
      ADD_FAILURE() << "the confirm did not reach the keyring";
      return std::nullopt;
    }
    present(generation);
    return finish(pending);
  }

  // The page's first requests, as its bootstrap makes them: the handshake, then the console's
  // compatibility, whose reply this is.
  std::optional<Reply> first_requests() {
    auto shaken =
        call("notch", "workspace_handshake", Value{{"protocol", 3}, {"uiVersion", "0.1.21"}});
    EXPECT_TRUE(shaken && *shaken);
    return call("notch", "workspace_request",
                Value{{"nonce", binding()->nonce},
                      {"path", "/hosted/compatibility"},
                      {"method", "GET"},
                      {"accept", "application/json"}});
  }
  // A newer connection, after an older one (generation 1) was cancelled: to "newer/" on the
  // console, not remembered, confirmed as generation 3; its reply, still to come.
  std::string newer_address() const { return console_.address() + "newer/"; }
  PendingReply open_newer() {
    auto payload = connect_payload(newer_address());
    payload["remember"] = false;
    auto newer = start_open(payload);
    confirm(3);
    return newer;
  }
  // Whether `item` is saved once every keyring call asked for so far has run: a call placed now
  // looks. It runs on a thread of its own; one that never gets its turn gives nothing.
  std::optional<bool> keyring_done_saved(const platform::SecretName& item) {
    auto place = std::make_shared<KeyringPlace>(KeyringPlace::take());
    auto saved = std::make_shared<std::promise<bool>>();
    auto answer = saved->get_future();
    std::thread([place, saved, secrets = secrets_, item] {
      saved->set_value(place->run<bool>([&] { return secrets->item(item).has_value(); }));
    }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }
  ConnectionState& gate() { return *app().state<ConnectionState>(); }
  std::optional<WorkspaceState::Binding> binding() {
    auto state = app().state<WorkspaceState>();
    std::lock_guard lock(state->mutex);
    return state->binding;
  }
  std::string updater_nonce() { return app().state<updater::Runtime>()->snapshot().nonce; }
  std::optional<std::string> folders_origin() {
    auto folders = app().state<LocalFolders>();
    std::lock_guard lock(folders->mutex);
    return folders->inner.origin;
  }
  std::optional<std::string> console_url_file() {
    std::ifstream in(data_dir() / "console-url", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_console_url(std::string_view text) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "console-url", std::ios::binary) << text;
  }
  std::string notch_init_script() {
    auto state = backend().webview_state("notch");
    EXPECT_TRUE(state);
    return state ? state->settings.init_scripts.back() : "";
  }
  // The console's answer to the start of a device link.
  Value link_started() {
    return Value{{"device_code", "dev-1"},
                 {"user_code", "ABCD-1234"},
                 {"verification_uri", console_.address() + "link?code=ABCD-1234"},
                 {"expires_in", 600},
                 {"interval", 2}};
  }
  Value link_started(const fixtures::FakeConsole& console) {
    Value started = link_started();
    started["verification_uri"] = console.address() + "link?code=ABCD-1234";
    return started;
  }
  // The console links this computer at once with a "kd-" access, which it gives.
  std::string route_link() {
    const std::string linked = "kd-" + std::string(40, 'l');
    console_.route_json("POST", "/hosted/auth/device/start", link_started());
    console_.route_json("POST", "/hosted/auth/device/token",
                        Value{{"status", "linked"}, {"access_token", linked}});
    return linked;
  }
  // Links this computer to the console, to remember the access or not.
  Reply link(bool remember) {
    auto linking = backend().invoke("main", "link_device",
                                    Value{{"address", console_.address()}, {"remember", remember}});
    return finish(linking).value_or(error("no answer"));
  }
  // What the panel sends after a linking: no typed access.
  Value linked_payload(bool remember = false) {
    Value payload = connect_payload(console_.address(), std::nullopt);
    payload["remember"] = remember;
    return payload;
  }
  platform::SecretName saved_name(std::string_view address) {
    return access_vault::platform::Query::create(address)->name;
  }
  // A connection (generation 1) whose access the keyring keeps; the keyring item's name.
  platform::SecretName connect_with_saved_access() {
    auto connecting = start_open(connect_payload(console_.address()));
    confirm(1);
    EXPECT_EQ(finish(connecting), null());
    const auto item = saved_name(console_.address());
    secrets_->put(item, kAccess);
    return item;
  }

  static Reply error(const char* text) { return std::unexpected(std::string(text)); }
  static Reply null() { return Value(nullptr); }

  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  fixtures::FakeConsole console_;
  void on_step(std::function<void(Step)> action) {
    std::lock_guard lock(blocks_mutex_);
    step_action_ = std::move(action);
  }
  // The services of a cancel made from inside the flow, as the command would have them.
  Services cancelling_services() {
    Services services;
    services.secrets = secrets_;
    services.clock = &clock_;
    services.sleeper = &clock_;
    return services;
  }

  std::mutex blocks_mutex_;
  std::vector<std::int64_t> blocks_;
  // What happens as open_console passes each step (guarded by blocks_mutex_).
  std::function<void(Step)> step_action_;
  std::atomic<bool> expire_{false};
  std::atomic<int> expired_{0};
};

// ---- refused input

TEST_F(ConnectionTest, AnInvalidAddressOrAccessBeginsNothing) {
  ASSERT_TRUE(app_) << build_error_;
  open_notch();  // a notch of an earlier connection
  struct Case {
    std::string address;
    std::optional<std::string> access;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://acme.example/", kAccess, console_url::kUnsafeAddress},
      {"http://acme.example/", kAccess, console_url::kUnsafeAddress},
      {" " + console_.address(), kAccess, console_url::kInvalidAddress},
      {"acme.example", kAccess, console_url::kIncompleteAddress},
      {console_.address(), "1234567", kAskAccess},
      {console_.address(), "acme access", kAskAccess},
      {console_.address(), std::string(1025, 'a'), kAskAccess},
  };
  for (const Case& c : cases) {
    auto reply = call("main", "open_console", connect_payload(c.address, c.access));
    ASSERT_TRUE(reply) << c.address;
    EXPECT_EQ(*reply, error(c.error)) << c.address;
  }
  EXPECT_TRUE(gate().owns(0));  // no generation was begun
  EXPECT_TRUE(app().window("notch"));
  EXPECT_TRUE(secrets_->calls().empty());
  EXPECT_EQ(blocks(), 0u);
}

// ---- a confirmed connection

TEST_F(ConnectionTest, BothSignalsConnectAndTheAddressIsWrittenAfterwards) {
  ASSERT_TRUE(app_) << build_error_;
  morph().setup_shown.store(true);
  auto payload = connect_payload(console_.address());
  payload["showChat"] = true;
  // Not remembered, the notch shows at its first layout (a remembered one waits for the keyring).
  payload["remember"] = false;
  auto pending = start_open(payload);
  ASSERT_FALSE(pending.ready());

  // Waiting: the notch exists, hidden, with its page; the collapsed panel is shown; nothing is
  // written yet.
  EXPECT_EQ(blocks_asked().front(), 20'000);
  ASSERT_TRUE(app().window("notch"));
  EXPECT_FALSE(shown("notch"));
  EXPECT_EQ(backend().webview_state("notch")->url,
            "veldro://localhost/native-workspace.html#/wimble-notch");
  EXPECT_TRUE(shown("main"));
  EXPECT_EQ(backend().window_state("main")->size, (wv::LogicalSize{256, 32}));
  EXPECT_FALSE(morph().setup_shown.load());
  EXPECT_FALSE(console_url_file());
  EXPECT_FALSE(folders_origin());
  const auto bound = binding();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->console.href(), console_.address());
  EXPECT_EQ(bound->access, kAccess);
  EXPECT_EQ(bound->generation, 1u);
  const std::string nonce = bound->nonce;
  EXPECT_TRUE(base::is_lower_hex(nonce, 32)) << nonce;
  EXPECT_EQ(nonce[12], '4');  // a version-4 UUID
  EXPECT_EQ(updater_nonce(), nonce);
  EXPECT_EQ(
      notch_init_script(),
      "Object.defineProperty(window, '__VELDRO_NATIVE_NONCE', { value: '" + nonce +
          "', writable: false, configurable: false });"
          "Object.defineProperty(window, '__VELDRO_NATIVE_VISIBLE', { value: false, writable: "
          "false, configurable: true });"
          "Object.defineProperty(window, '__VELDRO_NATIVE_CONTROL_VERSION', { value: 3, writable: "
          "false, configurable: false });"
          "Object.defineProperty(window, '__VELDRO_CONNECTOR_AUTHORIZATION_VERSION', { value: 1, "
          "writable: false, configurable: false });"
          "Object.defineProperty(window, '__VELDRO_UPDATE_VERSION', { value: 1, writable: false, "
          "configurable: false });"
          "Object.defineProperty(window, '__VELDRO_LOCAL_DESKTOP_VERSION', { value: 2, writable: "
          "false, configurable: false });"
          "Object.defineProperty(window, '__VELDRO_NOTCH_FIT_VERSION', { value: 1, writable: "
          "false, configurable: false });"
          "Object.defineProperty(window, '__VELDRO_WORKSPACE_ADDRESS', { value: \"" +
          console_.address() +
          "#/wimble-notch\", writable: false, configurable: false });"
          "Object.defineProperty(window, '__VELDRO_INITIAL_ACCESS', { value: "
          "\"native-owned-access\", writable: false, configurable: true });");
  // The script is the main frame's only; frames of the page never see the nonce.
  const auto notch_view = backend().webview_state("notch");
  for (const auto& script : notch_view->settings.frame_scripts) {
    EXPECT_EQ(script.find(nonce), std::string::npos);
  }

  confirm(1);
  EXPECT_EQ(finish(pending), null());
  EXPECT_EQ(console_url_file(), console_.address());
  EXPECT_EQ(folders_origin(), "http://127.0.0.1:" + std::to_string(console_.port()));
  EXPECT_TRUE(shown("notch"));
  EXPECT_FALSE(shown("main"));
  EXPECT_TRUE(gate().is_active(1));
  EXPECT_TRUE(secrets_->calls().empty());    // a typed access is used as it is
  EXPECT_TRUE(console_.requests().empty());  // the native side asked the console nothing
}

// The page's confirm-access writes a typed access to the keyring unless the panel said not to
// remember it; an access read from the keyring is never written back.
TEST_F(ConnectionTest, AConfirmedAccessIsRememberedUnlessThePanelSaysNot) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string saved = "kd-" + std::string(40, 's');
  struct Case {
    const char* name;
    std::optional<std::string> typed;
    std::optional<bool> remember;
    std::optional<std::string> kept;  // in the keyring afterwards
  };
  const Case cases[] = {
      {"remember absent", kAccess, std::nullopt, kAccess},
      {"remember true", kAccess, true, kAccess},
      {"remember false", kAccess, false, std::nullopt},
      {"no typed access", std::nullopt, std::nullopt, saved},
  };
  using Op = platform::FakeSecretStore::Op;
  const auto writes = [&] {
    const auto calls = secrets_->calls();
    return std::ranges::count(calls, Op::kUpdate) + std::ranges::count(calls, Op::kAdd);
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)secrets_->remove(saved_name(console_.address()));
    if (!c.typed) secrets_->put(saved_name(console_.address()), saved);
    const auto written_before = writes();
    Value payload = connect_payload(console_.address(), c.typed);
    if (c.remember) payload["remember"] = *c.remember;
    auto pending = start_open(payload);
    ++generation;
    ASSERT_FALSE(pending.ready());
    EXPECT_FALSE(
        backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
    present(generation);
    EXPECT_EQ(finish(pending), null());
    const bool written = c.typed && c.kept;
    // The write is the confirm task's, on the blocking pool.
    if (written) {
      backend().pump_until([&] { return writes() > written_before; }, std::chrono::seconds(10));
    }
    EXPECT_EQ(secrets_->item(saved_name(console_.address())), c.kept);
    EXPECT_EQ(writes() > written_before, written);
  }
}

// A keyring that takes its time over the confirm-access write (asking the person to unlock it,
// or a hung daemon) holds neither the notch's navigations nor a cancel, and the write that the
// cancel overtook is undone.
TEST_F(ConnectionTest, ASlowKeyringWriteHoldsNeitherTheNotchNorACancel) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  const std::string earlier = "kd-" + std::string(40, 'e');
  const auto item = saved_name(console_.address());
  secrets_->put(item, earlier);
  HeldCall write;
  secrets_->before_each_call([&](SecretOp op, const platform::SecretName&) {
    if (op == SecretOp::kUpdate) write.hold();
  });

  auto pending = start_open(connect_payload(console_.address(), kAccess));
  ASSERT_FALSE(pending.ready());
  ASSERT_EQ(confirm_while_held(pending, write, 1), null());
  // A layout navigation of the notch, then a cancel, while the keyring still writes.
  EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/compact"));
  EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  EXPECT_TRUE(write.release()) << "a step waited for the keyring write";
  // The held write goes through and its undo puts the earlier access back. (Until the write
  // applies the item still reads as the earlier one, so the item alone proves nothing.)
  EXPECT_TRUE(backend().pump_until(
      [&] {
        return std::ranges::count(secrets_->calls(), SecretOp::kUpdate) >= 2 &&
               secrets_->item(item) == earlier;
      },
      std::chrono::seconds(10)))
      << "the overtaken write was not undone";
  secrets_->before_each_call(nullptr);
}

// A sign-out while the keyring still writes the access it signs out of: the delete takes its
// place when the sign-out happens, after the write (and the write's undo) and before anything a
// newer connection reads or writes, so the item is gone whatever follows the sign-out.
TEST_F(ConnectionTest, ASignOutDuringASlowKeyringWriteLeavesNoAccess) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  enum class After { kNothing, kTypedNotRemembered, kSavedAccess };
  const struct {
    const char* name;
    After after;
  } cases[] = {
      {"no new connection", After::kNothing},
      {"a new one with a typed access not remembered", After::kTypedNotRemembered},
      {"a new one with the saved access", After::kSavedAccess},
  };
  const auto item = saved_name(console_.address());
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets_->put(item, "kd-" + std::string(40, 'e'));  // an earlier access
    HeldCall write;
    secrets_->before_each_call([&](SecretOp op, const platform::SecretName&) {
      if (op == SecretOp::kUpdate) write.hold();
    });
    Value payload = connect_payload(console_.address());
    payload["remember"] = true;
    auto first = start_open(payload);
    ++generation;
    ASSERT_EQ(confirm_while_held(first, write, generation), null());
    EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
    ++generation;

    std::optional<PendingReply> second;
    if (c.after != After::kNothing) {
      Value again = connect_payload(console_.address(), c.after == After::kTypedNotRemembered
                                                            ? std::optional(kAccess)
                                                            : std::nullopt);
      again["remember"] = false;
      ++generation;
      if (c.after == After::kSavedAccess) {
        // Its read waits for the keyring.
        second = backend().invoke("main", "open_console", std::move(again));
        backend().pump_until([&] { return gate().owns(generation); }, std::chrono::seconds(10));
      } else {
        second = start_open(again);
      }
      if (c.after == After::kTypedNotRemembered) {
        // It needs nothing of the keyring: it connects while the write is still held.
        confirm(generation);
        EXPECT_EQ(finish(*second), null());
      }
    }
    EXPECT_TRUE(write.release()) << "something waited for the keyring write";
    if (c.after == After::kSavedAccess) {
      // Its read comes after the sign-out's delete: there is nothing to connect with.
      EXPECT_EQ(finish(*second), error(kAskAccess));
    }
    EXPECT_TRUE(
        backend().pump_until([&] { return !secrets_->item(item); }, std::chrono::seconds(10)))
        << "the keyring holds " << secrets_->item(item).value_or("");
    backend().pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(secrets_->item(item));
    secrets_->before_each_call(nullptr);
    (void)call("main", "cancel_connection");
    ++generation;
  }
}

// A sign-out's delete takes its place in the keyring's order on the main thread, as the sign-out
// happens: a keyring call placed there right after it (a confirm-access or a forget, say) comes
// after the delete, whichever thread reaches the keyring first. Several rounds: a place taken on
// the delete's own thread instead would come after that call only now and then.
TEST_F(ConnectionTest, ASignOutsDeleteComesBeforeAKeyringCallAskedForAfterIt) {
  ASSERT_TRUE(app_) << build_error_;
  const auto item = saved_name(console_.address());
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    secrets_->put(item, kAccess);
    auto connecting = start_open(connect_payload(console_.address()));
    EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
    EXPECT_EQ(keyring_done_saved(item), std::optional<bool>(false))
        << "a keyring call asked for after the sign-out came before its delete";
    EXPECT_EQ(finish(connecting), error(kTimeOut));
  }
}

TEST_F(ConnectionTest, ASlowKeyringDeleteHoldsNeitherTheMainThreadNorTheGate) {
  ASSERT_TRUE(app_) << build_error_;
  const auto item = connect_with_saved_access();
  HeldCall remove;
  std::atomic<bool> read_during_delete{false};
  secrets_->before_each_call([&](platform::FakeSecretStore::Op op, const platform::SecretName&) {
    if (op == platform::FakeSecretStore::Op::kRemove) remove.hold();
    if (op == platform::FakeSecretStore::Op::kFind && remove.entered()) read_during_delete = true;
  });

  auto forgetting =
      backend().invoke("main", "forget_access", Value{{"address", console_.address()}});
  ASSERT_TRUE(backend().pump_until([&] { return remove.entered(); }, std::chrono::seconds(10)));
  // While the keyring deletes: the views are already gone, the main thread answers and the gate
  // is free.
  EXPECT_FALSE(app().window("notch"));
  EXPECT_TRUE(call("main", "console_address"));
  EXPECT_FALSE(gate().is_active(1));
  // A connection begun meanwhile without a typed access reads the saved one only once the delete
  // is done: there is none, so the access is asked for.
  auto reconnecting =
      backend().invoke("main", "open_console", connect_payload(console_.address(), std::nullopt));
  ASSERT_TRUE(backend().pump_until([&] { return !gate().owns(1); }, std::chrono::seconds(10)));
  backend().pump_until([&] { return read_during_delete.load(); }, std::chrono::milliseconds(200));
  EXPECT_FALSE(read_during_delete.load()) << "a read passed the delete";
  EXPECT_TRUE(remove.release()) << "something waited for the keyring delete";
  EXPECT_EQ(finish(forgetting), null());
  EXPECT_EQ(finish(reconnecting), error(kAskAccess));
  EXPECT_FALSE(secrets_->item(item));
  secrets_->before_each_call(nullptr);
}

// Quitting while the keyring takes 8 s over a forget's delete ends within the quit bound: the
// delete is left to end on its own, and does.
TEST_F(ConnectionTest, QuitDoesNotWaitForASlowKeyringDelete) {
  ASSERT_TRUE(app_) << build_error_;
  const auto item = connect_with_saved_access();
  // Shared with the delete, which outlives the quit.
  auto remove = std::make_shared<HeldCall>(std::chrono::seconds(8));
  secrets_->before_each_call(
      [remove](platform::FakeSecretStore::Op op, const platform::SecretName&) {
        if (op == platform::FakeSecretStore::Op::kRemove) remove->hold();
      });
  auto forgetting =
      backend().invoke("main", "forget_access", Value{{"address", console_.address()}});
  ASSERT_TRUE(backend().pump_until([&] { return remove->entered(); }, std::chrono::seconds(10)));

  (void)backend().invoke("main", "quit_app");
  EXPECT_EQ(app().run(), 0);
  EXPECT_TRUE(remove->release()) << "quitting waited for the keyring delete";
  EXPECT_TRUE(backend().pump_until([&] { return forgetting.ready(); }, std::chrono::seconds(10)))
      << "the delete did not end on its own";
  EXPECT_FALSE(secrets_->item(item));
}

// A quit while a sign-out's delete waits behind a slow keyring call cannot wait for the delete;
// the forget is noted on disk first, so the next start does it, and once the delete is done the
// note goes.
TEST_F(ConnectionTest, AQuitBeforeASignOutsDeleteLeavesTheForgetNoted) {
  ASSERT_TRUE(app_) << build_error_;
  const auto item = connect_with_saved_access();
  const auto noted = [&] {
    std::ifstream in(data_dir() / forget_note::kFileName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Shared with the read, which outlives the quit.
  auto read = std::make_shared<HeldCall>(std::chrono::seconds(8));
  secrets_->before_each_call([read](platform::FakeSecretStore::Op op, const platform::SecretName&) {
    if (op == platform::FakeSecretStore::Op::kFind) read->hold();
  });
  auto asking = backend().invoke("main", "access_saved", Value{{"address", console_.address()}});
  ASSERT_TRUE(backend().pump_until([&] { return read->entered(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
  EXPECT_TRUE(backend().pump_until([&] { return !noted().empty(); }, std::chrono::seconds(10)));

  (void)backend().invoke("main", "quit_app");
  EXPECT_EQ(app().run(), 0);
  // What the disk and the keyring hold as the process ends.
  EXPECT_EQ(noted(), console_.address() + "\n");
  EXPECT_TRUE(secrets_->item(item));

  EXPECT_TRUE(read->release()) << "quitting waited for the keyring";
  // Once every keyring call placed before now has run or was dropped with the quit: either the
  // delete ran after all and its note went with it, or it was dropped before it began and the
  // note is left for the next start. Never one without the other.
  ASSERT_TRUE(keyring_done_saved(item).has_value());
  const bool deleted = !secrets_->item(item);
  EXPECT_EQ(noted(), deleted ? "" : console_.address() + "\n") << (deleted ? "deleted" : "kept");
  secrets_->before_each_call(nullptr);
}

// A start after a run that quit before its forget was done: the noted delete comes before the
// first read of the keyring, so the panel finds nothing saved; the note goes with it. A line that
// is no console address is dropped.
class NotedForgetTest : public ConnectionTest {
 protected:
  void configure(StartOptions& options) override {
    ConnectionTest::configure(options);
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / forget_note::kFileName, std::ios::binary)
        << "not an address\n"
        << console_.address() << "\n";
    secrets_->put(saved_name(console_.address()), kAccess);
    secrets_->before_each_call(
        [this](platform::FakeSecretStore::Op op, const platform::SecretName&) {
          if (op == platform::FakeSecretStore::Op::kRemove) {
            remove_.hold();
            removed_ = true;
          }
          // A read that came before the delete was done.
          if (op == platform::FakeSecretStore::Op::kFind && !removed_) read_early_ = true;
        });
  }
  void TearDown() override {
    (void)remove_.release();
    secrets_->before_each_call(nullptr);
    ConnectionTest::TearDown();
  }
  HeldCall remove_;
  std::atomic<bool> removed_{false};
  std::atomic<bool> read_early_{false};
};

TEST_F(NotedForgetTest, TheNextStartDoesTheForgetBeforeAnythingReadsTheKeyring) {
  ASSERT_TRUE(app_) << build_error_;
  auto asking = backend().invoke("main", "access_saved", Value{{"address", console_.address()}});
  ASSERT_TRUE(backend().pump_until([&] { return remove_.entered(); }, std::chrono::seconds(10)))
      << "nothing was deleted";
  // A read that passed the delete would ask the keyring now: a second at most, for it to show.
  backend().pump_until([&] { return read_early_ || asking.ready(); }, std::chrono::seconds(1));
  EXPECT_FALSE(read_early_) << "the read passed the noted delete";
  EXPECT_FALSE(asking.ready()) << "the read passed the noted delete";
  EXPECT_TRUE(remove_.release());
  EXPECT_EQ(finish(asking), Reply(Value(false)));
  EXPECT_FALSE(secrets_->item(saved_name(console_.address())));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / forget_note::kFileName));
}

// The note's lines as they stand on disk.
std::vector<std::string> note_lines(const std::filesystem::path& dir) {
  return forget_note::read(dir / forget_note::kFileName);
}

// A start whose note (from earlier runs: 58 KiB of one console's line, another console, a line
// that is no address) finds a working keyring: one delete for each console, then one change of
// the note, before the first read; a note that grew line by line did a delete and a rewrite for
// each line, seconds before the panel's first answer.
class LongNoteTest : public ConnectionTest {
 protected:
  void configure(StartOptions& options) override {
    ConnectionTest::configure(options);
    std::filesystem::create_directories(data_dir());
    std::ofstream note(data_dir() / forget_note::kFileName, std::ios::binary);
    note << "not an address\n";
    const std::string line = console_.address() + "\n";
    for (std::size_t size = 0; size < 58 * 1024; size += line.size()) note << line;
    note << other_ << "\n";
    secrets_->put(saved_name(console_.address()), kAccess);
    secrets_->put(saved_name(other_), kAccess);
    if (!keyring_) {
      secrets_->before_each_call(
          [this](platform::FakeSecretStore::Op op, const platform::SecretName&) {
            secrets_->script(op, platform::SecretStatus::kUnavailable);
          });
    }
  }
  void TearDown() override {
    secrets_->before_each_call(nullptr);
    ConnectionTest::TearDown();
  }
  std::size_t removes() {
    return static_cast<std::size_t>(
        std::ranges::count(secrets_->calls(), platform::FakeSecretStore::Op::kRemove));
  }
  const std::string other_ = "https://other.example/";
  bool keyring_ = true;
};

TEST_F(LongNoteTest, EachConsoleIsDeletedOnceAndTheNoteChangedOnce) {
  ASSERT_TRUE(app_) << build_error_;
  EXPECT_EQ(*call("main", "access_saved", Value{{"address", console_.address()}}),
            Reply(Value(false)));
  EXPECT_EQ(removes(), 2u);
  EXPECT_FALSE(secrets_->item(saved_name(other_)));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / forget_note::kFileName));
}

// Without a keyring at the start nothing is deleted, so nothing is settled: the note keeps its
// consoles for a start that has one (only the line that is no address goes), and the start asks
// the keyring once, not once for each line; the panel's read of a noted console tries its delete
// once more, and finds no keyring either. Once the keyring is back, an access written for one
// of the consoles supersedes that console's sign-out: its line goes in the write's own turn, the
// other console's stays.
class LongNoteWithoutKeyringTest : public LongNoteTest {
 protected:
  LongNoteWithoutKeyringTest() { keyring_ = false; }
};

TEST_F(LongNoteWithoutKeyringTest, TheNoteStaysUntilADeleteOrAWriteSettlesIt) {
  ASSERT_TRUE(app_) << build_error_;
  const Value ask{{"address", console_.address()}};
  EXPECT_EQ(*call("main", "access_saved", ask),
            Reply(std::unexpected(std::string(access_vault::kNoKeyring))));
  EXPECT_EQ(removes(), 2u);
  const auto noted = note_lines(data_dir());
  ASSERT_FALSE(noted.empty());
  EXPECT_EQ(noted.front(), console_.address());
  EXPECT_EQ(noted.back(), other_);
  EXPECT_THAT(noted, testing::Not(testing::Contains(std::string("not an address"))));

  secrets_->before_each_call(nullptr);  // the keyring is back
  auto connecting = start_open(connect_payload(console_.address()));
  EXPECT_FALSE(
      backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
  present(1);
  EXPECT_EQ(finish(connecting), null());
  EXPECT_TRUE(backend().pump_until(
      [&] { return secrets_->item(saved_name(console_.address())) == kAccess; },
      std::chrono::seconds(10)));
  EXPECT_EQ(note_lines(data_dir()), std::vector<std::string>{other_});
}

// A slow disk under the address write holds neither the notch, nor a cancel, nor a newer
// connection's own write: the newer address is put in place first and the older write, done
// later, does not replace it.
TEST_F(ConnectionTest, ASlowAddressWriteHoldsNeitherTheNotchNorACancelNorANewerWrite) {
  ASSERT_TRUE(app_) << build_error_;
  write_console_url("https://before.example/");
  HeldCall write;
  base::files_testing::set_fault([&](const std::filesystem::path& path, bool) {
    if (path.filename() == "console-url") write.hold();  // the first write only
    return 0;
  });
  auto older = start_open(connect_payload(console_.address()));
  confirm(1);
  ASSERT_TRUE(backend().pump_until([&] { return write.entered(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/compact"));
  EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));

  auto newer = open_newer();
  EXPECT_EQ(finish(newer), null());
  EXPECT_EQ(console_url_file(), newer_address());
  EXPECT_FALSE(older.ready());

  EXPECT_TRUE(write.release()) << "something waited for the address write";
  EXPECT_EQ(finish(older), error(kConnectionCancelled));
  base::files_testing::set_fault(nullptr);
  EXPECT_EQ(console_url_file(), newer_address());
}

// An older connection that found itself still the current one as it puts its address in place
// finishes that before a newer connection's write may look: the newer address is the one that
// stays.
TEST_F(ConnectionTest, ANewerAddressWaitsForAnOlderOneBeingPutInPlace) {
  ASSERT_TRUE(app_) << build_error_;
  HeldCall placing;
  std::atomic<int> folders_attached{0};
  on_step([&](Step step) {
    if (step == Step::kAddressOwned) placing.hold();  // the first only
    if (step == Step::kFoldersAttached) ++folders_attached;
  });
  auto older = start_open(connect_payload(console_.address()));
  confirm(1);
  ASSERT_TRUE(backend().pump_until([&] { return placing.entered(); }, std::chrono::seconds(10)));
  EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  auto newer = open_newer();
  ASSERT_TRUE(
      backend().pump_until([&] { return folders_attached == 2; }, std::chrono::seconds(10)));
  // The newer one's address is written; it is put in place only once the older's is.
  backend().pump_until([&] { return newer.ready(); }, std::chrono::milliseconds(500));
  EXPECT_FALSE(newer.ready()) << "the newer address went in while the older was put in place";
  EXPECT_TRUE(placing.release());
  EXPECT_EQ(finish(older), null());
  EXPECT_EQ(finish(newer), null());
  on_step(nullptr);
  EXPECT_EQ(console_url_file(), newer_address());
}

TEST_F(ConnectionTest, AFailedAddressWriteKeepsThePreviousAddressWholeAndTheConnectionUp) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    const char* what;
    bool at_write;  // the file opens and its write fails (a disk that fills up), else the open
    int error;
  };
  const Case cases[] = {
      {"a full disk at the write", true, ENOSPC},
      {"a full disk at the open", false, ENOSPC},
      {"no permission", false, EACCES},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    write_console_url("https://before.example/");
    base::files_testing::set_fault([&](const std::filesystem::path& path, bool write) {
      return path.filename() == "console-url" && write == c.at_write ? c.error : 0;
    });
    auto pending = start_open(connect_payload(console_.address()));
    confirm(++generation);
    const auto reply = finish(pending);
    base::files_testing::set_fault(nullptr);
    ASSERT_TRUE(reply) << c.what;
    ASSERT_FALSE(*reply) << c.what;
    EXPECT_NE(reply->error().find(std::strerror(c.error)), std::string::npos) << reply->error();
    EXPECT_EQ(console_url_file(), "https://before.example/") << c.what;
    EXPECT_TRUE(gate().is_active(generation)) << c.what;
  }
}

TEST_F(ConnectionTest, TheWorkspaceAddressAlwaysCarriesTheNotchFragment) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string base = console_.address() + "team/";
  for (const std::string& address : {base, base + "#/other"}) {
    auto pending = start_open(connect_payload(address));
    EXPECT_NE(notch_init_script().find("'__VELDRO_WORKSPACE_ADDRESS', { value: \"" + base +
                                       "#/wimble-notch\""),
              std::string::npos)
        << address;
    (void)call("main", "cancel_connection");
    EXPECT_EQ(finish(pending), error(kTimeOut));
  }
}

TEST_F(ConnectionTest, WithoutATypedAccessTheSavedOneIsUsed) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string saved = "kd-" + std::string(40, 'z');
  secrets_->put(saved_name(console_.address()), saved);
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty access" : "no access");
    Value payload = connect_payload(console_.address(), std::nullopt);
    if (empty) payload["access"] = "";  // counts as none
    auto pending = start_open(payload);
    ASSERT_FALSE(pending.ready());
    EXPECT_EQ(binding()->access, saved);
    EXPECT_EQ(*call("main", "cancel_connection"), null());
    EXPECT_EQ(finish(pending), error(kTimeOut));
  }
  EXPECT_EQ(secrets_->calls(),
            (std::vector<platform::FakeSecretStore::Op>{platform::FakeSecretStore::Op::kFind,
                                                        platform::FakeSecretStore::Op::kFind}));
}

// A cancel while the saved access is read ends the connection before anything is bound.
TEST_F(ConnectionTest, ACancelDuringTheKeyringReadEndsTheConnectionBeforeItBinds) {
  ASSERT_TRUE(app_) << build_error_;
  secrets_->put(saved_name(console_.address()), "kd-" + std::string(40, 'z'));
  secrets_->before_each_call([this](platform::FakeSecretStore::Op op, const platform::SecretName&) {
    // What cancel_connection does to the gate, from the keyring's thread mid-read.
    if (op == platform::FakeSecretStore::Op::kFind) (void)gate().retire_current();
  });
  auto pending = start_open(connect_payload(console_.address(), std::nullopt));
  EXPECT_EQ(finish(pending), error(kConnectionCancelled));
  EXPECT_FALSE(binding());
  EXPECT_FALSE(app().window("notch"));
}

// No access typed and none to read: the earlier views are already closed when the access is
// asked for; a keyring that fails, or an item that does not read, counts as none saved.
TEST_F(ConnectionTest, WithoutAnyAccessTheEarlierViewsCloseAndTheAccessIsAskedFor) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    bool keyring_fails;
  };
  const Case cases[] = {
      {"nothing saved", std::nullopt, false},
      {"keyring failure", std::nullopt, true},
      {"saved item unreadable", "short", false},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_notch();  // an earlier connection's notch
    if (c.saved) secrets_->put(saved_name(console_.address()), *c.saved);
    if (c.keyring_fails) {
      secrets_->script(platform::FakeSecretStore::Op::kFind, platform::SecretStatus::kFailure);
    }
    auto reply = call("main", "open_console", connect_payload(console_.address(), std::nullopt));
    ++generation;
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, error(kAskAccess));
    EXPECT_FALSE(app().window("notch"));
    EXPECT_TRUE(gate().is_active(generation));
    EXPECT_FALSE(binding());
  }
}

// ---- the time-out and its undo

TEST_F(ConnectionTest, OneSignalAloneTimesOutAndUndoesTheConnection) {
  ASSERT_TRUE(app_) << build_error_;
  write_console_url("https://before.example/");
  struct Case {
    const char* name;
    bool confirmed;
    bool presented;
  };
  const Case cases[] = {
      {"confirmed only", true, false},
      {"presented only", false, true},
      {"neither", false, false},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expire_ = false;
    auto pending = start_open(connect_payload(console_.address()));
    ++generation;
    ASSERT_FALSE(pending.ready());
    if (c.confirmed) {
      ASSERT_TRUE(gate().signal(generation, ConnectionState::Flag::kConfirmed));
    }
    if (c.presented) present(generation);
    const std::int64_t before = clock_.monotonic_ms();
    expire_ = true;
    EXPECT_EQ(finish(pending), error(kTimeOut));
    EXPECT_EQ(clock_.monotonic_ms() - before, 20'000);
    EXPECT_FALSE(app().window("notch"));
    EXPECT_TRUE(shown("main"));
    EXPECT_FALSE(morph().connected_notch.load());
    EXPECT_FALSE(binding());
    EXPECT_EQ(updater_nonce(), "");
    EXPECT_FALSE(folders_origin());
    EXPECT_EQ(console_url_file(), "https://before.example/");
    // The generation is not retired: current, no longer active.
    EXPECT_TRUE(gate().owns(generation));
    EXPECT_FALSE(gate().is_active(generation));
  }
}

// A console that cannot be reached ends the attempt as soon as the page's first request finds so,
// not when the confirmation wait runs out; the attempt is undone as a time-out would undo it.
TEST_F(ConnectionTest, AConsoleThatCannotBeReachedEndsTheAttemptAtOnce) {
  ASSERT_TRUE(app_) << build_error_;
  write_console_url("https://before.example/");
  // A console whose certificate no one trusts.
  fixtures::LoopbackServer untrusted(fixtures::LoopbackServer::Tls::kOn, {"localhost"},
                                     fixtures::LoopbackServer::Cert::kSelfSigned);
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"refused", fixtures::refusing_url()},
      {"TLS refused", untrusted.base_url() + "/"},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = start_open(connect_payload(c.address));
    ++generation;
    ASSERT_FALSE(pending.ready());
    present(generation);  // the page's first layout, as it reports while it connects
    auto reply = first_requests();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    const std::int64_t before = clock_.monotonic_ms();
    EXPECT_EQ(finish(pending), error(kTimeOut));
    EXPECT_EQ(expired_.load(), 0) << "the confirmation wait ran out instead";
    EXPECT_EQ(clock_.monotonic_ms(), before);
    EXPECT_FALSE(app().window("notch"));
    EXPECT_TRUE(shown("main"));
    EXPECT_FALSE(binding());
    EXPECT_EQ(console_url_file(), "https://before.example/");
  }
}

// ---- one connection after another

TEST_F(ConnectionTest, ASecondOpenConsoleSupersedesTheFirstWithoutTouchingItsViews) {
  ASSERT_TRUE(app_) << build_error_;
  auto first = start_open(connect_payload(console_.address()));
  ASSERT_FALSE(first.ready());
  const std::string second_address = console_.address() + "second/";
  auto second = backend().invoke("main", "open_console", connect_payload(second_address));
  // The first ends at once with the time-out sentence, undoing nothing.
  EXPECT_EQ(finish(first), error(kTimeOut));
  const std::size_t blocked = blocks();
  backend().pump_until([&] { return second.ready() || blocks() > blocked; },
                       std::chrono::seconds(10));
  ASSERT_FALSE(second.ready());
  ASSERT_TRUE(app().window("notch"));
  EXPECT_EQ(binding()->generation, 2u);
  EXPECT_EQ(binding()->console.href(), second_address);
  EXPECT_EQ(updater_nonce(), binding()->nonce);
  EXPECT_EQ(expired_.load(), 0);  // no time passed: the first was woken by the second's begin

  confirm(2);
  EXPECT_EQ(finish(second), null());
  EXPECT_EQ(console_url_file(), second_address);
}

// A connection that timed out decides and detaches its undo under the gate, so a newer
// connection that begins at that moment waits for the undo's decision and then keeps its own
// notch, bindings and wait; the older one still ends with the time-out sentence.
TEST_F(ConnectionTest, AnUndoRacingANewerConnectionLeavesTheNewerOneIntact) {
  ASSERT_TRUE(app_) << build_error_;
  auto older = start_open(connect_payload(console_.address()));
  ASSERT_FALSE(older.ready());
  const auto old_notch = app().window("notch");
  ASSERT_TRUE(old_notch);

  // The undo is held in the middle of its detaches: the updater is detached, the workspace
  // bridge's lock is taken here.
  auto workspace = app().state<WorkspaceState>();
  std::unique_lock held(workspace->mutex);
  expire_ = true;
  backend().pump_until([&] { return updater_nonce().empty(); }, std::chrono::seconds(10));
  ASSERT_EQ(updater_nonce(), "");
  // The gate is held meanwhile: no connection can begin between the undo's decision and its
  // detaches.
  EXPECT_TRUE(gate().held_now());
  expire_ = false;
  const std::string newer_address = console_.address() + "newer/";
  const std::size_t blocked = blocks();
  auto newer_payload = connect_payload(newer_address);
  newer_payload["remember"] = false;  // the notch shows at its first layout
  auto newer = backend().invoke("main", "open_console", std::move(newer_payload));
  backend().pump();
  held.unlock();

  backend().pump_until([&] { return older.ready() && (newer.ready() || blocks() > blocked); },
                       std::chrono::seconds(10));
  EXPECT_EQ(finish(older), error(kTimeOut));
  ASSERT_FALSE(newer.ready());
  const auto new_notch = app().window("notch");
  ASSERT_TRUE(new_notch);
  EXPECT_NE(*new_notch, *old_notch);
  EXPECT_FALSE(old_notch->alive());
  const auto bound = binding();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->generation, 2u);
  EXPECT_EQ(bound->console.href(), newer_address);
  EXPECT_EQ(updater_nonce(), bound->nonce);
  EXPECT_TRUE(gate().is_active(2));

  confirm(2);
  EXPECT_EQ(finish(newer), null());
  EXPECT_EQ(console_url_file(), newer_address);
  EXPECT_TRUE(shown("notch"));
}

// A cancel that meets open_console at any of its steps leaves nothing of that connection behind,
// and nothing of it is put in place or written afterwards.
TEST_F(ConnectionTest, ACancelAtAnyStepLeavesNothingOfTheConnection) {
  ASSERT_TRUE(app_) << build_error_;
  write_console_url("https://before.example/");
  struct Case {
    Step step;
    const char* reply;
  };
  const Case cases[] = {
      {Step::kAccessKnown, kConnectionCancelled},
      {Step::kEarlierDetached, kConnectionCancelled},
      {Step::kEarlierViewsClosed, kConnectionCancelled},
      {Step::kWorkspaceAttached, kConnectionCancelled},
      {Step::kUpdaterAttached, kConnectionCancelled},
      // From here on the wait finds the connection gone.
      {Step::kNotchBuilt, kTimeOut},
      {Step::kPanelShown, kTimeOut},
      {Step::kConfirmed, kConnectionCancelled},
      {Step::kFoldersAttached, kConnectionCancelled},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    open_notch();  // an earlier connection's notch
    // The employee typed into the expanded setup panel; the cancel leaves it as it is, and the
    // cancelled connection does not size it afterwards.
    ASSERT_TRUE(notch::resize(*app().window("main"), true, false));
    std::optional<wv::LogicalSize> panel_after_cancel;
    on_step([&](Step step) {
      if (step != c.step) return;
      EXPECT_EQ(cancel_connection(app(), cancelling_services()), null());
      panel_after_cancel = backend().window_state("main")->size;
    });
    auto pending = start_open(connect_payload(console_.address()));
    generation += 2;  // begun, then cancelled
    if (!pending.ready()) confirm(generation - 1);
    EXPECT_EQ(finish(pending), error(c.reply));
    on_step(nullptr);
    backend().pump();
    EXPECT_FALSE(app().window("notch"));
    EXPECT_FALSE(binding());
    EXPECT_EQ(updater_nonce(), "");
    EXPECT_FALSE(folders_origin());
    EXPECT_EQ(console_url_file(), "https://before.example/");
    EXPECT_FALSE(gate().owns(generation - 1));
    EXPECT_EQ(backend().window_state("main")->size, panel_after_cancel);
  }
}

// ---- cancel and forget

TEST_F(ConnectionTest, CancelEndsTheConnectionAndADeviceLink) {
  ASSERT_TRUE(app_) << build_error_;
  auto pending = start_open(connect_payload(console_.address()));
  ASSERT_FALSE(pending.ready());
  const auto attempt = device_link::attempt().load();
  auto reply = call("main", "cancel_connection");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, null());
  EXPECT_EQ(device_link::attempt().load(), attempt + 1);
  EXPECT_EQ(finish(pending), error(kTimeOut));
  EXPECT_FALSE(app().window("notch"));
  EXPECT_TRUE(shown("main"));
  EXPECT_FALSE(binding());
  EXPECT_EQ(updater_nonce(), "");
  EXPECT_FALSE(gate().owns(1));
  EXPECT_FALSE(console_url_file());

  // A connected one too, folders included.
  pending = start_open(connect_payload(console_.address()));
  confirm(3);
  EXPECT_EQ(finish(pending), null());
  ASSERT_TRUE(folders_origin());
  reply = call("main", "cancel_connection");
  EXPECT_EQ(*reply, null());
  EXPECT_FALSE(folders_origin());
  EXPECT_FALSE(app().window("notch"));
  EXPECT_FALSE(morph().connected_notch.load());
}

// Letting the access go, with the panel's forget or the page's sign-out, retires the
// connection's views, detaches its shared folders and deletes the saved access.
TEST_F(ConnectionTest, ForgetAndSignOutRetireTheViewsAndDeleteTheSavedAccess) {
  ASSERT_TRUE(app_) << build_error_;
  std::uint64_t generation = 0;
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "forget");
    auto pending = start_open(connect_payload(console_.address()));
    generation += generation == 0 ? 1 : 2;  // begun; the one before was let go
    confirm(generation);
    ASSERT_EQ(finish(pending), null());
    secrets_->put(saved_name(console_.address()), kAccess);
    backend().clear_journal();

    if (sign_out) {
      EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
      // The delete is the forget task's, on the blocking pool.
      backend().pump_until([&] { return !secrets_->item(saved_name(console_.address())); },
                           std::chrono::seconds(10));
    } else {
      auto reply = call("main", "forget_access", Value{{"address", console_.address()}});
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, null());
    }
    backend().pump();
    EXPECT_FALSE(secrets_->item(saved_name(console_.address())));
    EXPECT_FALSE(app().window("notch"));
    EXPECT_FALSE(binding());
    EXPECT_EQ(updater_nonce(), "");
    EXPECT_FALSE(folders_origin());  // the shared folders' loop ended with the connection
    EXPECT_TRUE(morph().setup_shown.load());
    EXPECT_FALSE(morph().connected_notch.load());
    EXPECT_TRUE(shown("main"));
    EXPECT_EQ(backend().evaluated("main").back(), kSettings);
    EXPECT_FALSE(gate().owns(generation));
  }

  // Nothing saved: still done. A refused address changes nothing.
  EXPECT_EQ(*call("main", "forget_access", Value{{"address", console_.address()}}), null());
  EXPECT_EQ(*call("main", "forget_access", Value{{"address", "http://acme.example/"}}),
            error(console_url::kUnsafeAddress));
  // A keyring that fails: its sentence.
  secrets_->script(platform::FakeSecretStore::Op::kRemove, platform::SecretStatus::kFailure);
  EXPECT_EQ(*call("main", "forget_access", Value{{"address", console_.address()}}),
            error(access_vault::kKeychainError));
}

// An access linked and not to be remembered connects as a typed one does: the keyring, though it
// works, is never written (the linking only reads what was saved); a typed access comes first; and
// it goes once a connection with it is confirmed, though not one linked since.
TEST_F(ConnectionTest, ALinkedAccessNotRememberedConnectsWithoutTheKeyring) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  const std::string linked = route_link();
  EXPECT_EQ(link(false), null());

  Value typed = connect_payload(console_.address());
  typed["remember"] = false;
  auto first = start_open(typed);
  ASSERT_TRUE(binding());
  EXPECT_EQ(binding()->access, kAccess);
  EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  EXPECT_EQ(finish(first), error(kTimeOut));

  auto pending = start_open(linked_payload());
  ASSERT_FALSE(pending.ready());
  ASSERT_TRUE(binding());
  EXPECT_EQ(binding()->access, linked);
  // Linked again while it connects.
  const std::string newer = "kd-" + std::string(40, 'n');
  console_.route_json("POST", "/hosted/auth/device/token",
                      Value{{"status", "linked"}, {"access_token", newer}});
  EXPECT_EQ(link(false), null());
  EXPECT_FALSE(
      backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
  present(binding()->generation);
  EXPECT_EQ(finish(pending), null());
  EXPECT_EQ(keyring_done_saved(saved_name(console_.address())), std::optional<bool>(false));
  for (const SecretOp op : secrets_->calls()) EXPECT_EQ(op, SecretOp::kFind);

  EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  auto again = start_open(linked_payload());
  ASSERT_TRUE(binding());
  EXPECT_EQ(binding()->access, newer);
  confirm(binding()->generation);
  EXPECT_EQ(finish(again), null());
  EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  // Each served its connection alone.
  EXPECT_EQ(call("main", "open_console", linked_payload()),
            std::optional<Reply>(error(kAskAccess)));
}

// A linked access not to be remembered stays for its console until a connection with it is
// confirmed: however the first attempt ended (the panel's deadline, which cancels it; a page that
// never confirmed, as when the console answers 503; earlier views that would not close), the
// next "Conectar" connects with it, and the person needs no key and no second link.
TEST_F(ConnectionTest, ALinkedAccessOutlivesAFailedConnection) {
  ASSERT_TRUE(app_) << build_error_;
  const std::string linked = route_link();
  console_.route("GET", "/hosted/compatibility", fixtures::FakeConsole::json(Value::object(), 503));
  // Each ends a first attempt with the linked access in its own way and gives its reply.
  const struct {
    const char* name;
    std::function<std::optional<Reply>()> attempt;
    const char* reply;
  } cases[] = {
      {"the panel's deadline cancels it",
       [&] {
         auto first = start_open(linked_payload());
         EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
         return finish(first);
       },
       kTimeOut},
      {"the page never confirms",
       [&] {
         auto first = start_open(linked_payload());
         present(binding()->generation);
         auto reply = first_requests();
         EXPECT_TRUE(reply && *reply);
         expire_ = true;
         auto ended = finish(first);
         expire_ = false;
         return ended;
       },
       kTimeOut},
      {"the earlier views do not close",
       [&] {
         open_notch();
         // The main thread, busy elsewhere, does not take the close within its bound.
         auto first = backend().invoke("main", "open_console", linked_payload());
         auto ended = first.wait(std::chrono::seconds(10));
         backend().pump();
         return ended;
       },
       kPreviousNotClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(link(false), null());
    EXPECT_EQ(c.attempt(), error(c.reply));

    auto again = start_open(linked_payload());
    if (again.ready()) {
      const auto ended = again.get();
      ADD_FAILURE() << "the next connection ended at once: "
                    << (ended && !*ended ? ended->error() : std::string("null"));
      continue;
    }
    ASSERT_TRUE(binding());
    EXPECT_EQ(binding()->access, linked);
    confirm(binding()->generation);
    EXPECT_EQ(finish(again), null());
    EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  }
}

// A sign-out, a forget or a link to another console ends a linked access no connection took yet.
TEST_F(ConnectionTest, ASignOutAForgetOrAnotherLinkEndsALinkedAccess) {
  ASSERT_TRUE(app_) << build_error_;
  (void)route_link();
  fixtures::FakeConsole other;
  other.route_json("POST", "/hosted/auth/device/start", link_started(other));
  other.route_json("POST", "/hosted/auth/device/token",
                   Value{{"status", "linked"}, {"access_token", "kd-" + std::string(40, 'o')}});
  const struct {
    const char* name;
    std::function<void()> letting_go;
  } cases[] = {
      {"a sign-out before the page confirmed",
       [&] {
         auto connecting = start_open(linked_payload());
         EXPECT_FALSE(
             backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
         EXPECT_EQ(finish(connecting), error(kTimeOut));
       }},
      {"a forget",
       [&] {
         EXPECT_EQ(call("main", "forget_access", Value{{"address", console_.address()}}),
                   std::optional<Reply>(null()));
       }},
      {"a link to another console",
       [&] {
         auto linking = backend().invoke("main", "link_device",
                                         Value{{"address", other.address()}, {"remember", false}});
         EXPECT_EQ(finish(linking), null());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(link(false), null());
    c.letting_go();
    EXPECT_EQ(call("main", "open_console", linked_payload()),
              std::optional<Reply>(error(kAskAccess)));
  }
}

// A linked access the keyring could not take (no Secret Service, or a keyring that failed just
// then) connects as a typed access to remember does: the keyring is asked again once the page
// confirms; kept then, nothing more is said; not kept, the panel says so over the notch.
TEST_F(ConnectionTest, ALinkedAccessTheKeyringCouldNotTakeConnectsAndIsAskedAgain) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  const std::string linked = route_link();
  const auto item = saved_name(console_.address());
  const struct {
    const char* name;
    bool keyring;  // there is one, and it works when the page confirms
  } cases[] = {{"no keyring", false}, {"a keyring that failed once", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto said_before =
        std::ranges::count(backend().evaluated("main"), std::string(kSaveFailureScript));
    if (c.keyring) {
      secrets_->script(SecretOp::kUpdate, platform::SecretStatus::kFailure);
    } else {
      secrets_->before_each_call([this](SecretOp op, const platform::SecretName&) {
        secrets_->script(op, platform::SecretStatus::kUnavailable);
      });
    }
    ASSERT_EQ(link(true), null());
    EXPECT_FALSE(secrets_->item(item));

    auto pending = start_open(linked_payload(true));
    ASSERT_FALSE(pending.ready());
    ASSERT_TRUE(binding());
    EXPECT_EQ(binding()->access, linked);
    EXPECT_FALSE(
        backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
    present(binding()->generation);
    EXPECT_EQ(finish(pending), null());
    const auto saying = [&] {
      return std::ranges::count(backend().evaluated("main"), std::string(kSaveFailureScript)) -
             said_before;
    };
    EXPECT_TRUE(backend().pump_until(
        [&] { return c.keyring ? secrets_->item(item) == linked : saying() > 0; },
        std::chrono::seconds(10)));
    EXPECT_EQ(saying(), c.keyring ? 0 : 1);
    EXPECT_TRUE(gate().is_active(binding()->generation));
    secrets_->before_each_call(nullptr);
    (void)secrets_->remove(item);
    EXPECT_EQ(call("main", "cancel_connection"), std::optional<Reply>(null()));
  }
}

// A sign-out with nothing saved, or with no keyring to ask, is no failure: the panel says nothing
// of a saved access it could not forget.
TEST_F(ConnectionTest, ASignOutWithNothingSavedOrNoKeyringIsNoFailure) {
  ASSERT_TRUE(app_) << build_error_;
  for (const bool keyring : {true, false}) {
    SCOPED_TRACE(keyring ? "nothing saved" : "no keyring");
    if (!keyring) {
      secrets_->before_each_call(
          [this](platform::FakeSecretStore::Op op, const platform::SecretName&) {
            secrets_->script(op, platform::SecretStatus::kUnavailable);
          });
    }
    Value payload = connect_payload(console_.address());
    payload["remember"] = false;
    auto pending = start_open(payload);
    ASSERT_TRUE(binding());
    confirm(binding()->generation);
    ASSERT_EQ(finish(pending), null());
    const std::size_t removes_before =
        std::ranges::count(secrets_->calls(), platform::FakeSecretStore::Op::kRemove);
    EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
    backend().pump_until(
        [&] {
          return static_cast<std::size_t>(std::ranges::count(
                     secrets_->calls(), platform::FakeSecretStore::Op::kRemove)) > removes_before;
        },
        std::chrono::seconds(10));
    backend().pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_THAT(backend().evaluated("main"),
                testing::Not(testing::Contains(std::string(notch::kForgetFailedScript))));
    EXPECT_EQ(call("main", "forget_access", Value{{"address", console_.address()}}),
              std::optional<Reply>(null()));
    // A delete that found no keyring has not happened: it stays noted for a start that has one.
    EXPECT_EQ(note_lines(data_dir()),
              keyring ? std::vector<std::string>{} : std::vector<std::string>{console_.address()});
  }
  secrets_->before_each_call(nullptr);
}

// The panel says the person signed out (the settings view, the notch gone) only once the forget
// is on disk: the sign-out notes it before the views change. The keyring is not there, so the
// note stays and is looked at as the views have changed, in several rounds.
TEST_F(ConnectionTest, ASignOutIsNotedBeforeThePanelSaysSo) {
  ASSERT_TRUE(app_) << build_error_;
  secrets_->before_each_call([this](platform::FakeSecretStore::Op op, const platform::SecretName&) {
    secrets_->script(op, platform::SecretStatus::kUnavailable);
  });
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(data_dir() / forget_note::kFileName);
    auto connecting = start_open(connect_payload(console_.address()));
    ASSERT_TRUE(binding());
    const std::size_t settings = std::ranges::count(backend().evaluated("main"), kSettings);
    EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
    // The views changed inside the navigation.
    ASSERT_EQ(std::ranges::count(backend().evaluated("main"), kSettings), settings + 1);
    EXPECT_EQ(note_lines(data_dir()), std::vector<std::string>{console_.address()});
    EXPECT_EQ(finish(connecting), error(kTimeOut));
  }
  secrets_->before_each_call(nullptr);
}

// A sign-out asked for after a write was placed and before it ran (the keyring slow over what the
// confirm-access reads first) is not superseded by that write: its note stays until its own
// delete has run, so a quit between the two leaves it to the next start.
TEST_F(ConnectionTest, AWriteAskedForBeforeASignOutLeavesItsNote) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  HeldCall write;  // the confirm's first call, in its turn before it writes
  HeldCall remove;
  secrets_->before_each_call([&](SecretOp op, const platform::SecretName&) {
    if (op == SecretOp::kFind) write.hold();
    if (op == SecretOp::kRemove) remove.hold();
  });
  auto connecting = start_open(connect_payload(console_.address()));
  ASSERT_EQ(confirm_while_held(connecting, write, 1), null());
  EXPECT_FALSE(backend().navigate("notch", console_.address() + "__veldro-window__/sign-out"));
  EXPECT_TRUE(write.release());
  ASSERT_TRUE(backend().pump_until([&] { return remove.entered(); }, std::chrono::seconds(10)));
  EXPECT_EQ(note_lines(data_dir()), std::vector<std::string>{console_.address()})
      << "the earlier write took the sign-out's note";
  EXPECT_TRUE(remove.release());
  EXPECT_TRUE(backend().pump_until([&] { return note_lines(data_dir()).empty(); },
                                   std::chrono::seconds(10)));
  EXPECT_FALSE(secrets_->item(saved_name(console_.address())));
  secrets_->before_each_call(nullptr);
}

TEST_F(ConnectionTest, AccessSavedSaysWhetherAnItemExists) {
  ASSERT_TRUE(app_) << build_error_;
  const Value ask{{"address", console_.address()}};
  EXPECT_EQ(*call("main", "access_saved", ask), Reply(Value(false)));
  secrets_->put(saved_name(console_.address()), kAccess);
  EXPECT_EQ(*call("main", "access_saved", ask), Reply(Value(true)));
  secrets_->put(saved_name(console_.address()), "short");
  EXPECT_EQ(*call("main", "access_saved", ask), error(access_vault::kSavedAccessInvalid));
  secrets_->script(platform::FakeSecretStore::Op::kFind, platform::SecretStatus::kFailure);
  EXPECT_EQ(*call("main", "access_saved", ask), error(access_vault::kKeychainError));
  // No keyring at all: its own sentence, which the panel shows as it is.
  secrets_->script(platform::FakeSecretStore::Op::kFind, platform::SecretStatus::kUnavailable);
  EXPECT_EQ(*call("main", "access_saved", ask),
            error("En este equipo no se puede guardar el acceso."));
  EXPECT_EQ(*call("main", "access_saved", Value{{"address", "acme"}}),
            error(console_url::kIncompleteAddress));
}

// ---- commands that wait

// A console that holds the answers of some routes until the test lets them all go.
class HeldAnswers {
 public:
  explicit HeldAnswers(fixtures::FakeConsole& console) : console_(console) {}
  ~HeldAnswers() { release(); }
  void hold(std::string method, std::string path, fixtures::ScriptedReply reply) {
    console_.route_handler(std::move(method), std::move(path),
                           [this, reply](const fixtures::RecordedRequest&) {
                             std::unique_lock lock(mutex_);
                             ++held_;
                             changed_.wait(lock, [this] { return released_; });
                             return reply;
                           });
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  fixtures::FakeConsole& console_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// The setup panel's page that ends with its web process sends no pagehide: what it had under way
// is ended natively as that pagehide would have ended it (a connection waiting for the notch, with
// the keyring write of its access undone; a device link waiting for the person), and only then is
// the page loaded again, open on a sentence that says what was cancelled. With nothing under way a
// connection that is up stays up.
TEST_F(ConnectionTest, ThePanelsEndEndsItsWorkAndSaysSo) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  const auto item = saved_name(console_.address());
  const auto loads = [&] { return backend().webview_state("main")->loads; };
  const auto reloaded_saying = [&](std::uint64_t before, const char* said) {
    EXPECT_TRUE(backend().pump_until([&] { return loads() > before; }, std::chrono::seconds(10)));
    backend().pump();
    ASSERT_FALSE(backend().evaluated("main").empty());
    EXPECT_EQ(backend().evaluated("main").back(), notch::once_loaded(said));
  };

  // A typed access to remember, confirmed by the page while the keyring writes it; the notch has
  // not shown itself yet.
  HeldCall write;
  secrets_->before_each_call([&](SecretOp op, const platform::SecretName&) {
    if (op == SecretOp::kUpdate) write.hold();
  });
  auto connecting = start_open(connect_payload(console_.address()));
  EXPECT_FALSE(
      backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
  ASSERT_TRUE(backend().pump_until([&] { return write.entered(); }, std::chrono::seconds(10)));
  std::uint64_t before = loads();
  backend().end_web_process("main");
  reloaded_saying(before, notch::kPanelEndedConnectingScript);
  EXPECT_EQ(finish(connecting), error(kTimeOut));
  EXPECT_FALSE(app().window("notch"));
  // Noted at the cancel, before the keyring has answered; gone once the write is undone.
  EXPECT_EQ(note_lines(data_dir()), std::vector<std::string>{console_.address()});
  EXPECT_TRUE(write.release());
  EXPECT_TRUE(backend().pump_until([&] { return note_lines(data_dir()).empty(); },
                                   std::chrono::seconds(10)));
  EXPECT_FALSE(secrets_->item(item));
  secrets_->before_each_call(nullptr);

  // A device link waiting for the person.
  HeldAnswers polls(console_);
  console_.route_json("POST", "/hosted/auth/device/start", link_started());
  polls.hold("POST", "/hosted/auth/device/token",
             fixtures::FakeConsole::json(Value{{"status", "pending"}}));
  auto linking = backend().invoke("main", "link_device", Value{{"address", console_.address()}});
  ASSERT_TRUE(backend().pump_until([&] { return polls.held() > 0; }, std::chrono::seconds(10)));
  before = loads();
  backend().end_web_process("main");
  reloaded_saying(before, notch::kPanelEndedLinkingScript);
  polls.release();
  EXPECT_EQ(finish(linking), error(device_link::kCancelled));

  // Nothing under way: the connection stays, and the page behind the notch comes back when the
  // panel is next shown.
  Value payload = connect_payload(console_.address());
  payload["remember"] = false;
  auto connected = start_open(payload);
  confirm(4);
  EXPECT_EQ(finish(connected), null());
  before = loads();
  backend().end_web_process("main");
  backend().pump();
  EXPECT_EQ(loads(), before);
  EXPECT_TRUE(app().window("notch"));
  EXPECT_TRUE(gate().is_active(4));
}

class WaitingCommandsTest : public ConnectionTest {
 protected:
  void configure(StartOptions& options) override {
    ConnectionTest::configure(options);
    options.worker_threads = 1;  // as few as the framework allows
    options.save_panel = save_panel_;
    options.share_picker = share_picker_;
  }
  // Dialogs still open go without an answer, so no command is left waiting.
  void TearDown() override {
    save_panel_->drop_all();
    share_picker_->drop_all();
    ConnectionTest::TearDown();
  }

  std::shared_ptr<platform::FakeSavePanel> save_panel_ =
      std::make_shared<platform::FakeSavePanel>();
  std::shared_ptr<platform::FakeSharePicker> share_picker_ =
      std::make_shared<platform::FakeSharePicker>();
};

// Commands that wait (on the employee in a dialog, on a console that does not answer, on a device
// link) hold no thread that other commands need: a cancel and then a new connection answer at
// once, and every waiting command answers once when its wait ends.
TEST_F(WaitingCommandsTest, ACancelAndANewConnectionAnswerWhileOtherCommandsWait) {
  ASSERT_TRUE(app_) << build_error_;
  constexpr auto kPromptly = std::chrono::milliseconds(250);
  HeldAnswers console(console_);
  console.hold("GET", "/hosted/me", fixtures::FakeConsole::json(Value{{"role", "worker"}}));
  console_.route_json("POST", "/hosted/auth/device/start", link_started());
  console.hold("POST", "/hosted/auth/device/token",
               fixtures::FakeConsole::json(
                   Value{{"status", "linked"}, {"access_token", "kd-" + std::string(40, 'z')}}));
  auto first = start_open(connect_payload(console_.address()));
  confirm(1);
  ASSERT_EQ(finish(first), null());
  ASSERT_TRUE(call("notch", "workspace_handshake", Value{{"protocol", 3}, {"uiVersion", "0.1.21"}})
                  ->has_value());
  const std::string nonce = binding()->nonce;
  const std::string text = "entrega";
  Value bytes = Value::array();
  for (char c : text) bytes.push_back(static_cast<int>(c));
  std::vector<PendingReply> waiting{
      backend().invoke("notch", "workspace_save",
                       Value{{"nonce", nonce}, {"name", "a.txt"}, {"bytes", bytes}}),
      backend().invoke("notch", "workspace_share",
                       Value{{"nonce", nonce},
                             {"name", "a.txt"},
                             {"bytes", bytes},
                             {"sha256", base::sha256_hex(text)}}),
      backend().invoke("main", "link_device", Value{{"address", console_.address()}}),
      backend().invoke("notch", "workspace_request",
                       Value{{"nonce", nonce},
                             {"path", "/hosted/me"},
                             {"method", "GET"},
                             {"accept", "application/json"}}),
  };
  EXPECT_TRUE(backend().pump_until(
      [&] {
        return save_panel_->open_panels() == 1 && share_picker_->open_pickers() == 1 &&
               console.held() == 2;
      },
      std::chrono::seconds(10)));

  auto cancelled = backend().invoke("main", "cancel_connection");
  EXPECT_TRUE(backend().pump_until([&] { return cancelled.ready(); }, kPromptly));
  const std::size_t before = blocks();
  auto second = backend().invoke("main", "open_console", connect_payload(console_.address()));
  EXPECT_TRUE(backend().pump_until([&] { return second.ready() || blocks() > before; }, kPromptly));
  if (gate().is_active(3)) confirm(3);
  EXPECT_TRUE(backend().pump_until([&] { return second.ready(); }, kPromptly));
  EXPECT_EQ(cancelled.get(), null());
  EXPECT_EQ(second.get(), null());

  // The waits end: each command answers once, for a connection that is gone.
  console.release();
  save_panel_->answer({platform::SavePanelResponse::kCancelled, std::nullopt});
  share_picker_->answer(platform::ShareChoice::kOpened);
  ASSERT_TRUE(
      backend().pump_until([&] { return std::ranges::all_of(waiting, &PendingReply::ready); },
                           std::chrono::seconds(20)));
  backend().pump();
  const Reply expected[] = {Value("cancelled"), error(kConnectionCancelled),
                            error(device_link::kCancelled), error(kConnectionCancelled)};
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].get(), expected[i]) << i;
    EXPECT_EQ(waiting[i].replies(), 1u) << i;
  }
}

// ---- the failed access save

// A typed access to remember holds the notch back until the keyring has it: kept, the notch
// shows and the collapsed panel goes; not kept, the notch never shows and the panel says why.
// Not remembered, the notch shows at its first layout.
TEST_F(ConnectionTest, AnAccessToRememberHoldsTheNotchUntilTheKeyringHasIt) {
  ASSERT_TRUE(app_) << build_error_;
  struct Case {
    const char* name;
    bool remember;
    bool keyring_fails;
    bool notch_at_first_layout;
    bool notch_at_end;
  };
  const Case cases[] = {
      {"kept", true, false, false, true},
      {"not kept", true, true, false, false},
      {"not remembered", false, false, true, true},
  };
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyring_fails) {
      secrets_->script(platform::FakeSecretStore::Op::kUpdate, platform::SecretStatus::kFailure);
    }
    Value payload = connect_payload(console_.address());
    payload["remember"] = c.remember;
    auto pending = start_open(payload);
    ++generation;
    ASSERT_FALSE(pending.ready());
    present(generation);
    backend().pump();
    EXPECT_EQ(shown("notch"), c.notch_at_first_layout);
    EXPECT_EQ(shown("main"), !c.notch_at_first_layout);
    EXPECT_FALSE(
        backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access"));
    EXPECT_EQ(finish(pending), null());
    // The write and what follows it: on the blocking pool, then posted to the main thread (the
    // panel's sentence among it, written after the panel shows). The case ends once the keyring
    // has answered: the second's hold runs on the fake clock and may let the notch go first, and
    // a write still under way would take the next case's scripted failure.
    const auto answered = [&] {
      if (!c.remember) return true;
      if (!c.keyring_fails) return secrets_->item(saved_name(console_.address())) == kAccess;
      return std::ranges::count(backend().evaluated("main"), std::string(kSaveFailureScript)) > 0;
    };
    backend().pump_until(
        [&] {
          return shown("notch") == c.notch_at_end &&
                 morph().setup_shown.load() == !c.notch_at_end && answered();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(answered());
    EXPECT_EQ(shown("notch"), c.notch_at_end);
    EXPECT_EQ(shown("main"), !c.notch_at_end);
    EXPECT_EQ(morph().setup_shown.load(), !c.notch_at_end);
    if (c.keyring_fails) {
      EXPECT_THAT(backend().evaluated("main"), testing::Contains(std::string(kSaveFailureScript)));
    }
    EXPECT_TRUE(gate().is_active(generation));
  }
}

// A keyring that takes its time holds the notch back for a second at most; should the write then
// fail, its sentence comes later and the panel comes back over the notch.
TEST_F(ConnectionTest, ASlowKeyringHoldsTheNotchBackForASecondAtMost) {
  ASSERT_TRUE(app_) << build_error_;
  using SecretOp = platform::FakeSecretStore::Op;
  HeldCall write;
  secrets_->before_each_call([&](SecretOp op, const platform::SecretName&) {
    if (op == SecretOp::kUpdate) write.hold();
  });
  secrets_->script(SecretOp::kUpdate, platform::SecretStatus::kFailure);
  auto pending = start_open(connect_payload(console_.address()));
  ASSERT_EQ(confirm_while_held(pending, write, 1), null());
  EXPECT_TRUE(backend().pump_until([&] { return shown("notch"); }, std::chrono::seconds(10)));
  EXPECT_FALSE(shown("main"));
  EXPECT_THAT(clock_.sleeps(), testing::Contains(1'000));
  EXPECT_TRUE(write.release()) << "the notch waited for the keyring write";
  EXPECT_TRUE(backend().pump_until(
      [&] {
        return testing::Value(backend().evaluated("main"),
                              testing::Contains(std::string(kSaveFailureScript)));
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(shown("notch"));
  EXPECT_TRUE(shown("main"));
  EXPECT_TRUE(gate().is_active(1));
  secrets_->before_each_call(nullptr);
}

TEST_F(ConnectionTest, AFailedAccessSaveShowsItsSentenceAndKeepsTheConnection) {
  ASSERT_TRUE(app_) << build_error_;
  auto pending = start_open(connect_payload(console_.address()));
  confirm(1);
  ASSERT_EQ(finish(pending), null());
  // Held back while the access is written.
  ASSERT_FALSE(shown("notch"));

  show_access_save_failure(app());
  backend().pump();
  EXPECT_TRUE(morph().setup_shown.load());
  EXPECT_FALSE(shown("notch"));
  EXPECT_TRUE(shown("main"));
  EXPECT_EQ(backend().evaluated("main").back(),
            "document.dispatchEvent(new Event('veldro-settings'));"
            "document.getElementById('status').textContent='Tu espacio se abrió, pero no se pudo "
            "guardar el acceso en el anillo de claves del escritorio: la próxima vez tendrás "
            "que entrar de nuevo. Pliega el panel para volver a tu espacio.'");
  EXPECT_TRUE(gate().is_active(1));
  EXPECT_TRUE(binding());
}

}  // namespace
}  // namespace veldro::connection
