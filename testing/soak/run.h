// One run of the soak in this process: the real native sides over the in-memory backend against
// the loopback fakes, the flow played as the pages play it, the planned fault at its point, the
// same flow again once the fault is lifted, and the six checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/folder_picker.h"
#include "platform/notices.h"
#include "platform/opener.h"
#include "platform/save_panel.h"
#include "platform/screens.h"
#include "platform/secret_store.h"
#include "platform/share_picker.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "src/app.h"
#include "src/connection.h"
#include "testing/fake_console.h"
#include "testing/fake_relay.h"
#include "testing/fake_update_server.h"
#include "testing/soak/clock.h"
#include "testing/soak/plan.h"

namespace soak {

// How long the console gives a device link, in seconds of the application's time.
inline constexpr std::int64_t kLinkExpiresS = 120;

// The helper's per-read and per-write limits in a run, and how long a whole line may take.
inline constexpr std::int64_t kHelperIoMs = 2000;
inline constexpr std::int64_t kHelperLineMs = 3000;
// How long the embedded host lets its helper end after a stop before it kills it.
inline constexpr std::int64_t kHelperGraceMs = 2000;
// How long the desktop flow's consent lasts: the hour the consent view offers.
inline constexpr std::int64_t kConsentS = 3'600;
// How long a stalled keyring holds a write when the fault is not lifted first.
inline constexpr std::chrono::seconds kKeyringStall{5};

// The id of the relay's `k`th request (1 to 3) of a flow played in `phase`, with `prefix` ("dx-"
// for desktop actions, "rq-" for folder requests).
std::string offer_id(std::string_view prefix, int phase, int k);
// A file's whole content; nothing when it is absent.
std::optional<std::string> read_if_present(const std::filesystem::path& path);
// "1.5 s".
std::string seconds(std::chrono::steady_clock::duration duration);

struct Options {
  std::int64_t scale = 2;      // how many times faster than real time the application's clock runs
  std::int64_t cap_ms = 2000;  // the longest time limit of any HTTP exchange
  std::filesystem::path helper;  // the fake helper executable
};

// The checks, in the order they are named.
enum class Invariant { kLive, kBounded, kRecovers, kWholeFiles, kNoLeaks, kRelayHonesty };
std::string_view invariant_name(Invariant invariant);

// What a process holds that a run must give back.
struct Holdings {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t sockets = 0;
  std::size_t children = 0;
  static Holdings now();
  std::string describe() const;
  friend bool operator==(const Holdings&, const Holdings&) = default;
};

// How one flow ended.
struct Outcome {
  bool ok = false;
  std::string what;  // on failure: where it stopped
  static Outcome success() { return {true, {}}; }
  static Outcome failure(std::string what) { return {false, std::move(what)}; }
};

class Run {
 public:
  Run(const Options& options, const Plan& plan);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Plays the run and gives its line.
  std::string execute();

 private:
  using Clock = std::chrono::steady_clock;
  using Reply = platform::webview::Reply;
  using Value = base::json::Value;

  // A command the soak's pages issued.
  struct Call {
    std::string command;
    platform::webview::headless::PendingReply reply;
    Clock::time_point issued;
    std::optional<std::chrono::milliseconds> bound;  // none: it waits for the employee
    int phase = 0;
  };

  // One exchange that reached a fake peer.
  struct Exchange {
    Peer peer;
    std::string route;
    int ordinal = 0;
    int phase = 0;
    std::uint64_t sequence = 0;
    std::string body;
    std::optional<std::string> bearer;
    Clock::time_point arrived;
    bool held = false;  // the fault held its reply back
    std::optional<Clock::time_point> client_gone;
  };

  // The console the flow connects to: the plain console, or the one at the relay's origin.
  enum class Console { kPlain, kRelay };

  // ---- the world
  void make_folders();
  void make_peers();
  void start_app();
  void stop_app();
  std::string console_address(Console console) const;

  // ---- the peers' side (server threads)
  fixtures::ScriptedReply on_request(Peer peer, const std::string& route,
                                     const fixtures::RecordedRequest& request, bool relay_server);
  fixtures::ScriptedReply console_reply(const std::string& route,
                                        const fixtures::RecordedRequest& request);
  // `ordinal`: which of the flow's exchanges on `route` this is; for "files/poll", which of its
  // polls that report a folder (0 for any other).
  fixtures::ScriptedReply relay_reply(const std::string& route,
                                      const fixtures::RecordedRequest& request, int ordinal);
  fixtures::ScriptedReply update_reply(const std::string& route);
  // The relay of the shared-folder flow played again no longer knows the folder pairing of the
  // faulted flow: it refuses that token (401), as for a device the company revoked.
  static bool refuses_pairing(int phase, std::string_view route,
                              const std::optional<std::string>& bearer);
  fixtures::ScriptedReply faulted(fixtures::ScriptedReply normal, Peer peer,
                                  const std::string& route, std::size_t exchange);
  std::uint64_t cap_of(Peer peer, const std::string& route) const;
  void write_helper_scenario(bool with_fault);

  // ---- the faults
  bool faulting() const;   // the faulted phase, before the fault struck
  void strike_employee();  // main thread: the employee's action (or the clock's jump)
  void page_point(std::string_view name);
  void service();  // main thread: an action an exchange or the helper waits for
  void lift();
  int file_fault(const std::filesystem::path& path, bool write);

  // ---- the page's side (main thread)
  std::shared_ptr<Call> call(std::string_view label, std::string command, Value payload,
                             std::optional<std::chrono::milliseconds> bound);
  std::optional<Reply> await(const std::shared_ptr<Call>& call,
                             std::optional<std::chrono::milliseconds> wait = std::nullopt);
  bool wait_until(const std::function<bool()>& done,
                  std::optional<std::chrono::milliseconds> wait = std::nullopt);
  void pump_once();
  std::chrono::milliseconds patience() const;
  bool navigate(std::string_view label, const std::string& url);
  // The page's workspace_request; none when it gave no reply, and then `request_failure_` says
  // what came instead.
  std::optional<Value> request(std::string path, std::string method,
                               std::optional<std::string> body = std::nullopt,
                               std::string accept = "application/json",
                               std::size_t* length = nullptr);
  std::chrono::milliseconds command_bound(std::string_view command) const;

  // ---- the flows
  Outcome play(Flow flow);
  // Whether the relay hands out the flow's work (only once the flow asks for it).
  void offer(bool open);
  int current_phase() const;
  // The update status's phase the notch page was last given.
  std::string update_phase() const;
  // The presentation number the consent view's page was given.
  std::uint64_t consent_presentation() const;
  // The posts to the relay `route` in `phase` whose body is `good` (and says "success").
  std::size_t completions(int phase, std::string_view route,
                          const std::function<bool(const Value& body)>& good,
                          bool successful = true) const;
  Outcome connect(Console console, std::optional<std::string> access, bool remember);
  Outcome first_connection();
  Outcome sign_out_and_again();
  // The sign-out and new connection of that flow while the keyring still writes the access.
  Outcome sign_out_during_a_slow_write(const std::string& second);
  Outcome device_linking();
  Outcome desktop();
  Outcome shared_folder();
  Outcome update();
  Outcome workspace();
  Outcome save_and_share();
  std::optional<std::string> saved_access() const;  // the keyring's item for the plain console

  // ---- the checks
  void fail(Invariant invariant, std::string what);
  // A line on standard error when VELDRO_SOAK_TRACE is set.
  void trace(const std::string& what) const;
  void settle();
  void check_live();
  void check_files(std::string_view when);
  void check_bounded();
  void check_honesty();
  void check_leaks();
  std::vector<std::string> helper_trace() const;
  // The helper launched last; none before the first.
  std::optional<pid_t> helper_pid() const;
  // Kills the running helper and waits until it has ended.
  void kill_helper();
  void check_helper_replaced();
  void snapshot_files();

  const Options options_;
  const Plan plan_;
  std::filesystem::path root_;
  std::filesystem::path data_dir_;  // the application's local data folder
  std::filesystem::path runtime_dir_;
  std::filesystem::path resources_;
  std::filesystem::path shared_;
  std::filesystem::path delivery_;
  std::filesystem::path appimage_;
  std::string old_image_;
  std::string package_;
  Holdings baseline_;
  std::chrono::steady_clock::time_point started_;
  std::optional<veldro::desktop::HelperTrust> trust_;  // the helper's pin

  SoakClock clock_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  std::shared_ptr<platform::FakeSavePanel> save_panel_ =
      std::make_shared<platform::FakeSavePanel>();
  std::shared_ptr<platform::FakeSharePicker> share_picker_ =
      std::make_shared<platform::FakeSharePicker>();
  std::shared_ptr<platform::FakeFolderPicker> folder_picker_ =
      std::make_shared<platform::FakeFolderPicker>();
  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<platform::FakeNoticeCenter> notice_centre_ =
      std::make_shared<platform::FakeNoticeCenter>();
  std::shared_ptr<platform::FakeScreens> screens_;

  std::unique_ptr<fixtures::FakeConsole> console_;
  std::unique_ptr<fixtures::FakeRelay> relay_;
  std::unique_ptr<fixtures::FakeUpdateServer> update_;
  std::string update_key_;
  base::json::Value manifest_;
  std::string package_path_;

  std::shared_ptr<platform::webview::headless::Headless> headless_;
  std::unique_ptr<veldro::Startup> startup_;
  std::optional<platform::webview::App> app_;

  // What the flow in play connects with.
  Console console_kind_ = Console::kPlain;
  std::string nonce_;
  std::string request_failure_;        // why the last request() gave none
  std::vector<std::string> accesses_;  // every access the run handed out or typed

  // Shared with the peers' threads.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int phase_ = 0;  // 0: the faulted flow; 1: the same flow again
  bool fired_ = false;
  bool offering_ = false;
  std::string fired_at_;  // what struck, for the report
  bool action_due_ = false;
  bool action_done_ = false;
  std::map<std::pair<Peer, std::string>, int> ordinals_;
  std::map<std::string, int> writes_;  // per kept file, in the faulted phase
  bool armed_write_ = false;           // the planned file opened: its write fails
  int store_saves_ = 0;                // saves of local-folders.json begun in the faulted phase
  bool store_armed_ = false;           // the store's first save opened: its write fails
  bool server_dead_[3] = {false, false, false};  // plain console, relay server, update host
  std::vector<Exchange> exchanges_;
  std::uint64_t sequence_ = 0;
  std::vector<std::shared_ptr<Call>> calls_;
  std::size_t holds_seen_ = 0;
  std::optional<Clock::time_point> helper_silent_since_;
  std::optional<Clock::time_point> helper_silent_until_;
  // A stop while the helper held an action: when it struck, and when that helper ended.
  std::optional<Clock::time_point> held_stop_at_;
  std::optional<pid_t> held_helper_;
  std::optional<Clock::time_point> held_helper_gone_at_;
  // The exchange at which the helper was killed between actions.
  std::optional<std::uint64_t> helper_killed_at_;
  bool keyring_stalled_ = false;  // a keyring write is held by the fault now
  bool keyring_probed_ = false;   // the notch was tried while it was

  // What the kept files held before the faulted flow, and what the flows may have written.
  std::map<std::filesystem::path, std::optional<std::string>> before_;
  std::map<std::filesystem::path, std::vector<std::string>> allowed_;

  // The first failure of each check.
  std::map<Invariant, std::string> failures_;
};

// The line of one seed, run in this process.
std::string run_seed(const Options& options, std::uint64_t seed);

}  // namespace soak
