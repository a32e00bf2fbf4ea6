// What the updater's tests share: minisign key pairs and signatures made by the minisign program,
// signed releases as the update host publishes them, and a running application over the
// in-memory backend with the updater's state and a fake update host.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "src/updater/install.h"
#include "src/updater/policy.h"
#include "src/updater/state.h"
#include "src/updater/updater.h"
#include "testing/fake_update_server.h"
#include "testing/test_certs.h"

namespace veldro::updater::testing_update {

using TempFolder = fixtures::TempDir;

// The whole content of a file ("" when it cannot be read), and its permission bits.
std::string read_file(const std::filesystem::path& path);
mode_t mode_of(const std::filesystem::path& path);

// A key pair without a password, made by `minisign -G` in a folder of its own.
class Signer {
 public:
  Signer();
  // The public key text (two lines) and its base64, the form the updater is given.
  std::string public_key_text() const;
  std::string key() const;
  // The signature text of `data` (prehashed unless `legacy`), and its base64.
  std::string signature_text(std::string_view data, bool legacy = false,
                             std::string_view trusted_comment = "timestamp:1700000000") const;
  std::string sign(std::string_view data, bool legacy = false) const;

 private:
  TempFolder folder_;
};

// A release of `version` with `package` as the update host publishes it for `target`.
struct Release {
  std::string version;
  std::string target;
  std::string package;
  std::string url;  // the package's address
  base::json::Value manifest;
  std::string path() const;  // the path of `url`
};

inline constexpr std::string_view kNotes = "Arreglos y mejoras.";

Release make_release(const Signer& signer, std::string version, std::string package,
                     std::string target = "linux-x86_64-appimage");
// Signs `manifest` again (after a change) into its "manifest_signature".
void sign_manifest(base::json::Value& manifest, const Signer& signer);

// An installer that records what it was given and fails when told to.
class FakeInstaller final : public install::Installer {
 public:
  std::expected<void, std::string> writable() const override;
  std::expected<void, std::string> install(std::string_view package) override;
  bool not_writable = false;
  bool refuse = false;
  std::vector<std::string> installed;
};

// The fake clock as the updater reads it; while `step` is set, every read moves it 1 ms on (time
// passing between two reads of one operation).
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::FakeClock& inner) : inner_(inner) {}
  std::int64_t wall_ms() const override { return inner_.wall_ms(); }
  std::int64_t monotonic_ms() const override {
    if (step) inner_.advance(1);
    return inner_.monotonic_ms();
  }
  std::atomic<bool> step{false};

 private:
  base::FakeClock& inner_;
};

inline constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// An application over the in-memory backend with the window "notch", the updater's runtime on a
// fake clock, a key pair, a fake update host and an installer.
class UpdaterTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Builds the application; `state` defaults to a trusted, supported start at the clock's now.
  void start(std::shared_ptr<install::Installer> installer,
             std::optional<state::State> state = std::nullopt);
  void start() { start(installer_); }

  platform::webview::App& app() { return *app_; }
  platform::webview::headless::Headless& backend() { return *headless_; }
  Runtime& runtime() { return *runtime_; }
  state::State snapshot() const { return runtime_->snapshot(); }

  // A page action with the attached nonce.
  void act(std::string_view action) { handle(app(), action, kNonce); }
  // Waits (pumping the main queue) until no check, download or install runs.
  void settle();
  // Every status published into "notch" so far, in order.
  std::vector<base::json::Value> published() const;
  std::vector<std::string> phases() const;

  // Serves `release` (manifest and package) from the fake host.
  void serve(const Release& release,
             fixtures::FakeUpdateServer::Attack attack = fixtures::FakeUpdateServer::Attack::kNone);
  // An attached connection with a fresh "idle" report, an offer of `release` made by a manual
  // check, and the package served with `attack`.
  void offer(const Release& release,
             fixtures::FakeUpdateServer::Attack attack = fixtures::FakeUpdateServer::Attack::kNone);

  base::FakeClock clock_{1'700'000'000'000, 1'000'000};
  SteppingClock updater_clock_{clock_};
  Signer signer_;
  fixtures::FakeUpdateServer host_{std::string(policy::kUpdateHost)};
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<platform::webview::headless::Headless> headless_;
  std::optional<platform::webview::App> app_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace veldro::updater::testing_update
