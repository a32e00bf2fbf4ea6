// The life of a console's saved access as a model: seeded sequences of what the person does (type
// an access to remember, link this computer, cancel, sign out, the setup panel's page ending, quit,
// a kill) and of what the keyring does (answer, fail, go missing, hold every call or only its
// changes, and resume), through the application's own commands and navigations, over the fake
// keyring and the real note file on disk. After every start, and whenever the panel asks with a
// working keyring, the access found must be the person's last word on that console. A life is one
// run of the program: a kill ends it at once (the keyring calls it had sent still land when the
// keyring resumes, and nothing else of it reaches the keyring or the disk), and the next life
// starts on a copy of its data folder as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "platform/secret_store.h"
#include "platform/webview/headless/headless.h"
#include "src/access/connection_state.h"
#include "src/access/console_url.h"
#include "src/access/forget_note.h"
#include "src/access/saved_access.h"
#include "src/app.h"
#include "src/connection.h"
#include "src/shell_fixture.h"
#include "testing/fake_console.h"

namespace veldro {
namespace {

using base::json::Value;
using platform::FakeSecretStore;
using platform::SecretLookup;
using platform::SecretName;
using platform::SecretStatus;
using platform::webview::App;
using platform::webview::headless::Headless;
using platform::webview::headless::PendingReply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a read may find: an access, or nothing.
using Found = std::optional<std::string>;

std::string show(const Found& found) { return found ? *found : "nothing"; }

// The keyring as one run of the program sees it: every call goes to the shared fake keyring, until
// the run is killed; then its calls reach nothing (a call sent before still lands).
class LifeStore final : public platform::SecretStore {
 public:
  explicit LifeStore(std::shared_ptr<FakeSecretStore> keyring) : keyring_(std::move(keyring)) {}
  void kill() { dead_ = true; }

  SecretLookup find(const SecretName& name) override {
    if (dead_) return {SecretStatus::kFailure, std::nullopt};
    return keyring_->find(name);
  }
  SecretStatus update(const SecretName& name, std::string_view data) override {
    return dead_ ? SecretStatus::kFailure : keyring_->update(name, data);
  }
  SecretStatus add(const SecretName& name, std::string_view data) override {
    return dead_ ? SecretStatus::kFailure : keyring_->add(name, data);
  }
  SecretStatus remove(const SecretName& name) override {
    return dead_ ? SecretStatus::kFailure : keyring_->remove(name);
  }

 private:
  std::shared_ptr<FakeSecretStore> keyring_;
  std::atomic<bool> dead_{false};
};

// The console's device routes: each linking gets a device code of its own, and its polls wait
// until the sequence says how the person answered in the browser (linked, with an access, or the
// link expired).
class LinkPage {
 public:
  explicit LinkPage(fixtures::FakeConsole& console) {
    console.route_handler("POST", "/hosted/auth/device/start", [this, &console](const auto&) {
      std::lock_guard lock(mutex_);
      Value started{{"device_code", "dev-" + std::to_string(++started_)},
                    {"user_code", "ABCD-1234"},
                    {"verification_uri", console.address() + "link?code=ABCD-1234"},
                    {"expires_in", 600},
                    {"interval", 2}};
      return fixtures::FakeConsole::json(started);
    });
    console.route_handler("POST", "/hosted/auth/device/token", [this](const auto& request) {
      auto body = base::json::parse(request.body);
      const std::string code =
          body ? base::json::get_string(*body, "device_code").value_or("") : "";
      std::unique_lock lock(mutex_);
      polling_.insert(code);
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [&] { return answers_.contains(code); });
      polling_.erase(code);
      auto answer = answers_.find(code);
      if (answer == answers_.end())
        return fixtures::FakeConsole::json(Value{{"status", "pending"}});
      const std::optional<std::string> access = answer->second;
      if (!access) return fixtures::FakeConsole::json(Value::object(), 400);
      answers_.erase(answer);
      return fixtures::FakeConsole::json(Value{{"status", "linked"}, {"access_token", *access}});
    });
  }

  // The device code of the linking that polls now, once one does within the bound.
  std::optional<std::string> polling(std::chrono::milliseconds bound,
                                     const std::set<std::string>& known) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, bound, [&] {
      for (const std::string& code : polling_) {
        if (!known.contains(code)) found = code;
      }
      return found.has_value();
    });
    return found;
  }
  // The person confirmed (an access) or the link expired (nothing); kept for every later poll.
  void answer(const std::string& code, std::optional<std::string> access) {
    std::lock_guard lock(mutex_);
    answers_[code] = std::move(access);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  std::set<std::string> polling_;
  std::map<std::string, std::optional<std::string>> answers_;
};

// One run of the program over the in-memory backend.
struct Life {
  std::shared_ptr<LifeStore> store;
  base::FakeClock clock;
  std::shared_ptr<Headless> headless;
  std::unique_ptr<Startup> startup;
  std::optional<App> app;
  fs::path data_dir;
};

enum class Step {
  kType,          // an access typed into the panel, to remember (or, now and then, not)
  kConnectSaved,  // the panel connects without a typed access
  kConfirm,       // the workspace page confirms the access
  kPresent,       // the notch shows itself
  kLink,          // "Iniciar sesión con tu empresa"
  kLinkConfirm,   // the person confirms in the browser
  kCancel,
  kSignOut,
  kPanelEnds,  // the setup panel's web process ends
  kLook,       // the panel asks whether an access is saved
  kQuit,
  kKill,
  kAnswers,
  kFails,
  kMissing,
  kHold,
  kHoldChanges,
  kResume,
};

const char* name(Step step) {
  switch (step) {
    case Step::kType:
      return "type";
    case Step::kConnectSaved:
      return "connect-saved";
    case Step::kConfirm:
      return "confirm";
    case Step::kPresent:
      return "present";
    case Step::kLink:
      return "link";
    case Step::kLinkConfirm:
      return "link-confirm";
    case Step::kCancel:
      return "cancel";
    case Step::kSignOut:
      return "sign-out";
    case Step::kPanelEnds:
      return "panel-ends";
    case Step::kLook:
      return "look";
    case Step::kQuit:
      return "quit";
    case Step::kKill:
      return "kill";
    case Step::kAnswers:
      return "keyring-answers";
    case Step::kFails:
      return "keyring-fails";
    case Step::kMissing:
      return "keyring-missing";
    case Step::kHold:
      return "keyring-held";
    case Step::kHoldChanges:
      return "keyring-holds-changes";
    case Step::kResume:
      return "keyring-resumed";
  }
  return "?";
}

// What the keyring does to a call when it runs.
enum class Mode { kAnswers, kFails, kMissing };

// The oracle: what a read may find once nothing is in flight, from what the person did and what
// the keyring did; and the keyring calls held, in the order they were asked for, to be settled
// when the keyring resumes.
struct Oracle {
  std::set<Found> allowed{Found()};
  struct Held {
    enum class Kind { kWrite, kDelete } kind;
    std::string access;      // a write's
    bool link = false;       // a linking's write (its failure holds the access in memory)
    bool cancelled = false;  // its attempt ended before its turn
    bool orphan = false;     // its run was killed: nothing after its keyring call happens
  };
  std::vector<Held> held;

  // A write decided at its turn with the keyring answering `mode`.
  void write_ran(const Held& write, Mode mode, Found& held_linked) {
    if (write.cancelled) {
      // Undone (the earlier item back, or deleted when noted), or left noted for a later delete.
      allowed.insert(Found());
      return;
    }
    if (write.orphan) {
      // It may have reached the keyring before the kill; nothing undoes it.
      if (mode == Mode::kAnswers) allowed.insert(write.access);
      return;
    }
    if (mode == Mode::kAnswers) {
      allowed = {write.access};
    } else if (write.link) {
      held_linked = write.access;
    }
  }
};

class AccessModel {
 public:
  AccessModel(std::uint64_t seed, fixtures::FakeConsole& console, LinkPage& links, fs::path home)
      : seed_(seed), random_(seed), console_(console), links_(links), home_(std::move(home)) {}
  ~AccessModel() { end_all(); }

  // Runs `steps` steps, then a last start with a working keyring; the first fault found, or
  // nothing.
  std::optional<std::string> run(int steps) {
    start_life();
    for (int i = 0; i < steps && !failure_; ++i) step(pick());
    if (!failure_) {
      note(Step::kAnswers);
      set_mode(Mode::kAnswers);
      note(Step::kResume);
      resume();
      kill_and_restart(false);
    }
    if (failure_) return *failure_ + "\n  seed " + std::to_string(seed_) + ": " + said_.str();
    return std::nullopt;
  }

 private:
  // ---- lives

  void start_life() {
    auto life = std::make_unique<Life>();
    life->store = std::make_shared<LifeStore>(keyring_);
    const std::string identifier =
        "com.veldro.ruvo.model-" + std::to_string(seed_) + "-" + std::to_string(lives_.size());
    life->data_dir = home_ / identifier;
    fs::create_directories(life->data_dir);
    if (!lives_.empty()) {
      // The note as the last run left it on disk.
      const fs::path note = lives_.back()->data_dir / forget_note::kFileName;
      std::error_code ignored;
      if (fs::exists(note)) fs::copy_file(note, life->data_dir / forget_note::kFileName, ignored);
    }
    StartOptions options;
    options.services.opener = std::make_shared<platform::FakeOpener>();
    options.services.bodies = nullptr;  // the application's own
    options.shortcuts = std::make_shared<FakeShortcutService>();
    options.update_key = built_in_update_key();
    options.clock = &life->clock;
    options.sleeper = &life->clock;
    platform::Screen screen;
    screen.frame = {0, 0, 1512, 982};
    options.screens =
        std::make_shared<platform::FakeScreens>(std::vector<platform::Screen>{screen});
    options.notices = std::make_shared<platform::FakeNoticeCenter>();
    options.start_thread = [](std::function<void()> body) {
      body();
      return true;
    };
    options.secrets = life->store;
    // The confirmation never times out: the sequence says when the page and the notch answer.
    options.connection_timing.block =
        [](std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
           std::chrono::milliseconds) { changed.wait_for(lock, 2ms); };
    life->headless = Headless::create();
    life->startup = std::make_unique<Startup>(std::move(options));
    auto context = testing_shell::test_context(true);
    context.package.identifier = identifier;
    auto built = life->startup->build(std::move(context), life->headless);
    if (!built) {
      failure_ = "the application did not start: " + built.error().text();
      return;
    }
    life->app = *built;
    life->headless->pump();
    lives_.push_back(std::move(life));
    opening_.reset();
    linking_.reset();
    waiting_ = confirmed_ = presented_ = connected_ = false;
    keep_.reset();
    held_linked_.reset();
    settle_down();
    check("a start");
  }

  Life& life() { return *lives_.back(); }
  Headless& backend() { return *life().headless; }
  App& app() { return *life().app; }

  // The run ends at once: what it had sent the keyring still lands; nothing else of it does.
  void kill_and_restart(bool quit) {
    if (quit) {
      (void)backend().invoke("main", "quit_app");
      settle_down();
    }
    life().store->kill();
    for (auto& held : oracle_.held) held.orphan = true;
    if (link_code_) links_.answer(*link_code_, std::nullopt);
    link_code_.reset();
    start_life();
  }

  void end_all() {
    keyring_->answer_all(std::nullopt);
    keyring_->resume();
    for (const std::string& code : link_codes_) links_.answer(code, std::nullopt);
    for (auto& life : lives_) {
      if (!life->app) continue;
      life->store->kill();
      if (auto gate = life->app->state<ConnectionState>()) (void)gate->retire_current();
      life->app->shutdown();
    }
  }

  // ---- waiting for the application

  // Pumps until the keyring has run every call asked for so far, unless it is held.
  void settle_down() {
    backend().pump();
    if (held_) return;
    if (!keyring_turns_end()) failure_ = "the keyring's calls did not end";
    backend().pump();
  }
  // Pumps until every keyring call asked for so far has had its turn, or one waits in the keyring
  // (which holds the keyring's order); false when neither happens within the bound.
  bool keyring_turns_end() {
    auto place = std::make_shared<KeyringPlace>(KeyringPlace::take());
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    std::thread([place, done, backend = life().headless] {
      place->run<bool>([] { return true; });
      done->set_value();
      backend->wake();
    }).detach();
    return backend().pump_until(
        [&] {
          return ran.wait_for(0ms) == std::future_status::ready ||
                 (held_ && keyring_->waiting() > 0);
        },
        20s);
  }
  bool pump_until(const std::function<bool()>& done) { return backend().pump_until(done, 20s); }

  // ---- the steps

  // What the person and the keyring may do next, weighted towards what meets a write or a delete
  // under way: the end of an attempt while its write is held, a sign-out that the keyring refuses.
  Step pick() {
    std::vector<std::pair<Step, int>> choices;
    const bool busy = opening_.has_value() || linking_.has_value();
    const bool writing = !oracle_.held.empty();
    if (!busy) {
      choices.push_back({Step::kType, 5});
      if (!held_) choices.push_back({Step::kConnectSaved, 2});
      if (!held_) choices.push_back({Step::kLink, 2});
    }
    if (waiting_ && !confirmed_) choices.push_back({Step::kConfirm, 6});
    if (waiting_ && !presented_) choices.push_back({Step::kPresent, 4});
    if (linking_ && link_code_) choices.push_back({Step::kLinkConfirm, 6});
    choices.push_back({Step::kCancel, writing ? 4 : 2});
    if ((waiting_ || connected_) && !linking_) {
      choices.push_back({Step::kSignOut, mode_ == Mode::kAnswers ? 3 : 5});
    }
    choices.push_back({Step::kPanelEnds, writing ? 3 : 2});
    if (!held_ && mode_ == Mode::kAnswers) choices.push_back({Step::kLook, 3});
    choices.push_back({Step::kQuit, 1});
    choices.push_back({Step::kKill, writing ? 4 : 2});
    choices.push_back({mode_ == Mode::kAnswers ? Step::kFails : Step::kAnswers, 3});
    choices.push_back({Step::kMissing, 1});
    if (held_) {
      choices.push_back({Step::kResume, 3});
    } else {
      choices.push_back({Step::kHold, 2});
      choices.push_back({Step::kHoldChanges, 3});
    }
    int total = 0;
    for (const auto& choice : choices) total += choice.second;
    int at = std::uniform_int_distribution<int>(0, total - 1)(random_);
    for (const auto& choice : choices) {
      if ((at -= choice.second) < 0) return choice.first;
    }
    return choices.back().first;
  }

  void note(Step step) { said_ << name(step) << " "; }

  void step(Step step) {
    note(step);
    switch (step) {
      case Step::kType:
        type();
        break;
      case Step::kConnectSaved:
        connect(std::nullopt, false);
        break;
      case Step::kConfirm:
        confirm();
        break;
      case Step::kPresent:
        present();
        break;
      case Step::kLink:
        link();
        break;
      case Step::kLinkConfirm:
        link_confirm();
        break;
      case Step::kCancel:
        cancel();
        break;
      case Step::kSignOut:
        sign_out();
        break;
      case Step::kPanelEnds:
        panel_ends();
        break;
      case Step::kLook:
        look();
        break;
      case Step::kQuit:
        kill_and_restart(true);
        break;
      case Step::kKill:
        kill_and_restart(false);
        break;
      case Step::kAnswers:
        set_mode(Mode::kAnswers);
        break;
      case Step::kFails:
        set_mode(Mode::kFails);
        break;
      case Step::kMissing:
        set_mode(Mode::kMissing);
        break;
      case Step::kHold:
        held_ = true;
        keyring_->hold();
        break;
      case Step::kHoldChanges:
        held_ = changes_only_ = true;
        keyring_->hold_changes();
        break;
      case Step::kResume:
        resume();
        break;
    }
  }

  void set_mode(Mode mode) {
    mode_ = mode;
    keyring_->answer_all(mode == Mode::kAnswers ? std::nullopt
                         : mode == Mode::kFails ? std::optional(SecretStatus::kFailure)
                                                : std::optional(SecretStatus::kUnavailable));
    settle_down();
  }

  void resume() {
    held_ = changes_only_ = false;
    keyring_->resume();
    for (const auto& call : oracle_.held) {
      if (call.kind == Oracle::Held::Kind::kDelete) {
        oracle_.allowed = {Found()};
      } else {
        oracle_.write_ran(call, mode_, held_linked_);
      }
    }
    oracle_.held.clear();
    settle_down();
    // A linking whose write was held has its answer now.
    if (linking_ && !link_code_) finish_link();
  }

  // Every write of this run still held is overtaken by what ended its attempt.
  void cancel_held_writes(bool links) {
    for (auto& call : oracle_.held) {
      if (call.kind == Oracle::Held::Kind::kWrite && !call.orphan && (links || !call.link)) {
        call.cancelled = true;
      }
    }
  }

  void type() {
    const bool remember = std::uniform_int_distribution<int>(0, 4)(random_) != 0;
    const std::string typed = "typed-" + std::to_string(++accesses_) + "-access";
    connect(typed, remember);
  }

  void connect(std::optional<std::string> typed, bool remember) {
    Value payload{{"address", console_.address()}, {"remember", remember}};
    if (typed) payload["access"] = *typed;
    // A new connection ends the one before, and a write of it still held.
    cancel_held_writes(false);
    keep_.reset();
    if (typed && remember) keep_ = typed;
    if (!typed && held_linked_) keep_ = held_linked_;
    used_linked_ = !typed && held_linked_.has_value();
    confirmed_ = presented_ = connected_ = false;
    // Until it waits for the page with a notch of its own (the earlier one is closed first).
    const auto earlier = app().webview("notch");
    opening_ = backend().invoke("main", "open_console", std::move(payload));
    pump_until([&] {
      const auto notch = app().webview("notch");
      return opening_->ready() || (notch && (!earlier || !(*notch == *earlier)));
    });
    waiting_ = !opening_->ready();
    if (!waiting_) opening_.reset();
    settle_down();
  }

  void confirm() {
    confirmed_ = true;
    (void)backend().navigate("notch", console_.address() + "__veldro-window__/confirm-access");
    if (keep_) {
      write(*keep_, false);
      keep_.reset();
    }
    finish_connect();
  }

  void present() {
    presented_ = true;
    (void)backend().navigate("notch", console_.address() + "__veldro-window__/compact");
    finish_connect();
  }

  void finish_connect() {
    if (confirmed_ && presented_ && opening_) {
      pump_until([&] { return opening_->ready(); });
      const auto reply = opening_->get();
      connected_ = reply && *reply;
      if (connected_ && used_linked_) held_linked_.reset();
      waiting_ = false;
      opening_.reset();
    }
    settle_down();
  }

  // A write to keep `access` was asked for: it runs now, or when the keyring resumes.
  void write(const std::string& access, bool link) {
    // While only changes are held, what the write would replace is read at once, unless an earlier
    // change waits in the keyring (it holds the keyring's order): a failing keyring ends the
    // write there.
    const bool read_now = changes_only_ && keyring_->waiting() == 0;
    if (read_now && link) {
      // Its place is taken once the console's answer reaches it: it ends, or its change waits.
      pump_until([&] { return linking_->ready() || keyring_->waiting() > 0; });
    } else if (read_now) {
      keyring_turns_end();
    }
    if (held_ && !(read_now && mode_ == Mode::kFails)) {
      oracle_.held.push_back({Oracle::Held::Kind::kWrite, access, link});
    } else {
      oracle_.write_ran({Oracle::Held::Kind::kWrite, access, link}, mode_, held_linked_);
    }
  }

  void link() {
    linking_ = backend().invoke("main", "link_device",
                                Value{{"address", console_.address()}, {"remember", true}});
    link_code_ = links_.polling(20s, link_codes_);
    if (!link_code_) {
      failure_ = "the linking did not poll";
      return;
    }
    link_codes_.insert(*link_code_);
  }

  void link_confirm() {
    const std::string access = "kd-linked-" + std::to_string(++accesses_) + "-access";
    links_.answer(*link_code_, access);
    link_code_.reset();
    write(access, true);
    if (!held_) finish_link();
  }

  void finish_link() {
    pump_until([&] { return linking_->ready(); });
    linking_.reset();
    settle_down();
  }

  void cancel() {
    end_work();
    auto cancelling = backend().invoke("main", "cancel_connection");
    pump_until([&] { return cancelling.ready(); });
    after_cancel();
  }

  // What a cancel ends: the connection under way or up, the linking, and their writes still held.
  void end_work() {
    cancel_held_writes(true);
    waiting_ = connected_ = false;
    keep_.reset();
  }
  void after_cancel() {
    if (link_code_) links_.answer(*link_code_, std::nullopt);
    link_code_.reset();
    if (opening_) pump_until([&] { return opening_->ready(); });
    opening_.reset();
    if (linking_ && !held_) pump_until([&] { return linking_->ready(); });
    if (!held_) linking_.reset();
    settle_down();
  }

  void sign_out() {
    const bool had_notch = app().window("notch").has_value();
    (void)backend().navigate("notch", console_.address() + "__veldro-window__/sign-out");
    if (!had_notch || app().window("notch").has_value()) {
      failure_ = "the sign-out did not end the connection";
      return;
    }
    cancel_held_writes(false);
    held_linked_.reset();
    if (held_) {
      oracle_.held.push_back({Oracle::Held::Kind::kDelete, ""});
    } else {
      oracle_.allowed = {Found()};
    }
    waiting_ = connected_ = false;
    keep_.reset();
    if (opening_) pump_until([&] { return opening_->ready(); });
    opening_.reset();
    settle_down();
  }

  void panel_ends() {
    // Its work under way is what its pagehide would have cancelled.
    const bool busy = opening_.has_value() || linking_.has_value();
    const std::uint64_t loads = backend().webview_state("main")->loads;
    backend().end_web_process("main");
    if (!busy) {
      settle_down();
      return;
    }
    end_work();
    // The page comes back once its work is ended.
    pump_until([&] { return backend().webview_state("main")->loads > loads; });
    after_cancel();
  }

  void look() { check("a look"); }

  // What a read of this run finds now must be allowed; it is what the keyring and the note hold
  // from here on.
  void check(const char* when) {
    if (failure_ || held_ || mode_ != Mode::kAnswers) return;
    const auto console = *console_url::parse_console_url(console_.address());
    auto read = connection::read_saved_access(app(), life().store, console);
    settle_down();
    if (!read || !*read) {
      failure_ = std::string("the read at ") + when + " failed";
      return;
    }
    const Found found = **read;
    auto saved = backend().invoke("main", "access_saved", Value{{"address", console_.address()}});
    pump_until([&] { return saved.ready(); });
    if (saved.get() != platform::webview::Reply(Value(found.has_value()))) {
      failure_ = std::string("access_saved disagrees with the read at ") + when;
      return;
    }
    if (!oracle_.allowed.contains(found)) {
      std::string allowed;
      for (const Found& one : oracle_.allowed) allowed += show(one) + " ";
      failure_ = std::string("at ") + when + " the keyring gave " + show(found) +
                 "; the person's last word allows " + allowed;
      return;
    }
    oracle_.allowed = {found};
  }

  std::uint64_t seed_;
  std::mt19937_64 random_;
  fixtures::FakeConsole& console_;
  LinkPage& links_;
  fs::path home_;
  std::shared_ptr<FakeSecretStore> keyring_ = std::make_shared<FakeSecretStore>();
  std::vector<std::unique_ptr<Life>> lives_;
  std::optional<std::string> failure_;
  std::ostringstream said_;
  Oracle oracle_;
  Mode mode_ = Mode::kAnswers;
  bool held_ = false;
  bool changes_only_ = false;  // the keyring holds its changes, not its reads
  int accesses_ = 0;
  // The panel's work: a connection and a linking under way.
  std::optional<PendingReply> opening_;
  std::optional<PendingReply> linking_;
  std::optional<std::string> link_code_;  // the linking's poll, waiting for the person
  std::set<std::string> link_codes_;
  bool waiting_ = false;
  bool confirmed_ = false;
  bool presented_ = false;
  bool connected_ = false;
  std::optional<std::string> keep_;         // what the connection's confirm writes
  bool used_linked_ = false;                // the connection uses the access held in memory
  std::optional<std::string> held_linked_;  // a linked access the keyring did not take
};

std::uint64_t from_environment(const char* variable, std::uint64_t otherwise) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return otherwise;
  return std::strtoull(text, nullptr, 10);
}

// VELDRO_ACCESS_MODEL_SEED=n runs that seed alone; VELDRO_ACCESS_MODEL_RUNS=n runs n seeds from
// VELDRO_ACCESS_MODEL_FIRST (1 unless given).
TEST(AccessModel, TheAccessFoundIsThePersonsLastWord) {
  const fs::path home =
      fs::temp_directory_path() / ("veldro-access-model-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  std::optional<std::string> saved_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) saved_home = xdg;
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);

  fixtures::FakeConsole console;
  LinkPage links(console);
  const std::uint64_t only = from_environment("VELDRO_ACCESS_MODEL_SEED", 0);
  const std::uint64_t first = only ? only : from_environment("VELDRO_ACCESS_MODEL_FIRST", 1);
  const std::uint64_t runs = only ? 1 : from_environment("VELDRO_ACCESS_MODEL_RUNS", 300);
  std::uint64_t failed = 0;
  for (std::uint64_t seed = first; seed < first + runs && failed < 3; ++seed) {
    std::optional<std::string> fault;
    {
      AccessModel model(seed, console, links, home);
      fault = model.run(24);
    }
    if (fault) {
      ++failed;
      ADD_FAILURE() << *fault;
    }
  }
  std::printf(
      "access model: seeds %llu to %llu, %llu failed\n", static_cast<unsigned long long>(first),
      static_cast<unsigned long long>(first + runs - 1), static_cast<unsigned long long>(failed));

  if (saved_home) {
    ::setenv("XDG_DATA_HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace veldro
