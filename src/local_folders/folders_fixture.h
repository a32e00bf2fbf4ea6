// The application folder sharing's tests drive: the in-memory backend with a "notch" window,
// LocalFolders over a fake relay transport, a fake clock, opener and folder chooser, and the local
// data folder in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "src/desktop/relay.h"
#include "src/local_folders/local_folders.h"
#include "src/local_folders/store.h"
#include "testing/fake_relay.h"
#include "testing/test_certs.h"

namespace veldro::local_folders::testing_folders {

using base::json::Value;

// A relay transport answering from scripts. A path with nothing scripted holds the exchange open
// until a reply is scripted, it is released, or the exchange is cancelled; "files/completed"
// answers {} unless scripted.
class FakeTransport final : public relay::Transport {
 public:
  struct Request {
    std::string path;
    Value body;
    std::optional<std::string> bearer;
    std::uint64_t reply_cap = 0;
    std::int64_t at_ms = 0;  // the fake clock's monotonic time when it arrived
  };

  explicit FakeTransport(const base::Clock& clock) : clock_(clock) {}

  // A reply, or nullopt for a failed exchange.
  void script(std::string_view path, std::optional<Value> reply);
  // Runs once during the next exchange on `path`, before it answers.
  void during_next(std::string_view path, std::function<void()> action);
  // Every held exchange answers as failed.
  void release();
  // From now on every exchange bearing `token` is refused at once, as a relay does for a device
  // it no longer knows.
  void refuse(std::string token);

  std::vector<Request> requests(std::string_view path = {}) const;
  // Waits (real time, bounded) until `count` exchanges on `path` have arrived.
  bool wait_for(std::string_view path, std::size_t count,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 protected:
  relay::Sent exchange(std::string_view path, const Value& body,
                       std::optional<std::string_view> bearer, std::uint64_t reply_cap,
                       std::stop_token cancel) const override;

 private:
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::map<std::string, std::deque<std::optional<Value>>, std::less<>> scripts_;
  mutable std::map<std::string, std::function<void()>, std::less<>> during_;
  mutable std::vector<Request> requests_;
  mutable std::uint64_t released_ = 0;
  std::vector<std::string> refused_;
};

class FoldersTest : public ::testing::Test {
 protected:
  // The console the tests connect to (port 443: the relay can pair there).
  static constexpr std::string_view kConsole = "https://relay.test/";
  static constexpr std::string_view kOrigin = "https://relay.test";
  static constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

  void SetUp() override;
  void TearDown() override;

  const platform::webview::App& app() const { return *app_; }
  platform::webview::headless::Headless& backend() { return *headless_; }
  LocalFolders& folders() { return *state_; }
  std::filesystem::path store_file() const;

  // A stored pairing of the fixture's identity with one grant per folder given.
  store::Saved saved(const std::vector<std::filesystem::path>& grants = {}) const;
  void write_store(const store::Saved& record) const;
  // attach() against kConsole.
  void attach();
  // From now on the relay transport of an origin is a real one, reaching `relay`.
  void reach(fixtures::FakeRelay& relay);
  Inner inner();
  // The pairings held aside, oldest first.
  std::vector<Held> held();

  // Navigates the notch page's guard path: offer() for `url` (relative to the console).
  bool navigate(std::string_view route);
  // Every "veldro-local-folders" detail published so far (pumping the main queue first).
  std::vector<Value> events();
  // Pumps until `count` events have arrived.
  bool wait_events(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Pumps until `done()` holds.
  bool wait(const std::function<bool()>& done,
            std::chrono::milliseconds bound = std::chrono::seconds(10));

  fixtures::RelayIdentity identity_;
  fixtures::TempDir home_;
  fixtures::TempDir shared_;  // the folders the tests share
  base::FakeClock clock_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(clock_);
  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<platform::FakeFolderPicker> picker_ =
      std::make_shared<platform::FakeFolderPicker>();
  std::uint64_t random_ = 0;  // what the back-off draws
  // The transport for an origin; none makes it the fake above for kOrigin only.
  std::function<std::shared_ptr<const relay::Transport>(std::string_view)> make_transport;

 private:
  std::shared_ptr<platform::webview::headless::Headless> headless_;
  std::shared_ptr<LocalFolders> state_;
  std::optional<platform::webview::App> app_;
  std::optional<std::string> old_data_home_;
};

}  // namespace veldro::local_folders::testing_folders
