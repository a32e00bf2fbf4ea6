// The desktop bridge on the in-memory framework backend for its tests: the managed states it
// uses, a hidden setup window "main", a visible connected "notch", the notch's services on a fake
// clock with waits that last until the test lets them pass and animations recorded instead of run,
// and a relay client over a scripted transport.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/screens.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "src/desktop/consumer.h"
#include "src/desktop/fake_transport.h"
#include "src/desktop/local.h"
#include "src/desktop/local_state.h"
#include "src/desktop/surface.h"
#include "src/notch/layout.h"
#include "src/notch/morph_state.h"
#include "src/notch/services.h"
#include "testing/fake_relay.h"

namespace veldro::desktop::testing_desktop {

namespace wv = platform::webview;
using wv::headless::Headless;
using wv::headless::Op;

// The notch's waits in these tests: each lasts until the test lets the time pass, or moves the
// time past its end (or the task is stopped), and the time asked for is kept.
class HeldSleeper final : public base::Sleeper {
 public:
  bool sleep_for(std::int64_t ms, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(ms);
    const std::uint64_t begun = passes_;
    const std::int64_t until = base::deadline_after(now_, ms);
    waits_.push_back({begun, until});
    return changed_.wait(lock, stop, [&] { return passes_ != begun || now_ >= until; });
  }
  // The waits under way end.
  void pass() {
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  // The time moves on by `ms`: the waits whose end it reaches end.
  void advance(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    changed_.notify_all();
  }
  // Every wait asked for so far, under way or ended.
  std::vector<std::int64_t> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // How many waits neither the time nor a pass has ended yet.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(
        waits_, [&](const Wait& wait) { return wait.begun == passes_ && now_ < wait.until; }));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t passes_ = 0;
  std::int64_t now_ = 0;
  std::vector<std::int64_t> asked_;
  struct Wait {
    std::uint64_t begun;
    std::int64_t until;
  };
  std::vector<Wait> waits_;
};

class BridgeTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kConsole = "https://acme.example";
  static constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    backend_ = Headless::create();
    auto services = std::make_shared<notch::NotchServices>();
    platform::Screen plain;
    plain.name = "plain";
    plain.frame = {0, 0, 1512, 982};
    services->screens =
        std::make_shared<platform::FakeScreens>(std::vector<platform::Screen>{plain});
    services->clock = &clock_;
    services->sleeper = &waits_;
    services->start_thread = [this](std::function<void()>) {
      ++animations_;
      return true;
    };
    wv::AppContext context;
    wv::WindowSettings main;
    main.label = "main";
    main.inner_size = {360, 106};
    main.webview.label = "main";
    main.webview.url = "index.html";
    context.windows.push_back(main);
    wv::Builder builder;
    builder.manage(state_).manage(surface_).manage(std::make_shared<notch::MorphState>());
    builder.manage(services);
    auto app = builder.build(std::move(context), backend_);
    ASSERT_TRUE(app.has_value()) << app.error().text();
    app_.emplace(*app);
    backend_->pump();
  }

  void TearDown() override {
    if (app_) app_->shutdown();
  }

  // The connected notch, visible, with its page loaded.
  void open_notch() {
    wv::WindowSettings settings;
    settings.label = "notch";
    settings.inner_size = {656, 308};
    settings.webview.label = "notch";
    settings.webview.url = "native-workspace.html#/wimble-notch";
    ASSERT_TRUE(app_->create_window(settings).has_value());
    backend_->pump();
  }

  // Pumps the main queue until `done()` holds (the blocking pool's tasks wait on it).
  bool pump_until(const std::function<bool()>& done) {
    return backend_->pump_until(done, std::chrono::seconds(10));
  }
  // Pumps the main queue until a task posted from another thread has run there: the queue is
  // to be empty when the other thread is let go.
  bool pump_posted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend_->pump() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Presents the consent view and waits until it is created; its page draws at the height the
  // view was given, so the view covers the notch.
  std::uint64_t present() {
    auto presented = surface_->present(*app_);
    EXPECT_TRUE(presented.has_value()) << presented.error();
    EXPECT_TRUE(pump_until([&] { return !surface_->opening.load(); }));
    backend_->pump();
    page_draws(kWorkspaceHeight);
    return surface_->presentation.load();
  }
  // The consent page asks for `height` after a frame, as it does once loaded: the native side
  // gives the view that height, and the page, having drawn there, asks again.
  void page_draws(std::uint16_t height) {
    const std::string fit = "veldro://localhost/__veldro-window__/fit-" + std::to_string(height);
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_FALSE(backend_->navigate(kConsentLabel, fit));
      backend_->pump();
    }
  }

  // A relay client of the fixture's identity over the scripted transport.
  std::shared_ptr<const relay::Client> client() {
    auto pair = wire::Pair::read(identity_.pair());
    auto made = relay::Client::resume(transport_, fixtures::FakeRelay::kAddress, *pair);
    return std::make_shared<relay::Client>(std::move(*made));
  }
  std::shared_ptr<Consumer> consumer() {
    auto consent = wire::Consent::read(identity_.consent(1'000, 3'600'000));
    return std::make_shared<Consumer>(*consent, client(), embedded::HostFactory{},
                                      authority::Mode::kStandard);
  }

  // Every "veldro-desktop-state" script evaluated into the notch page so far.
  std::vector<std::string> events() {
    backend_->pump();
    std::vector<std::string> out;
    for (const auto& script : backend_->evaluated("notch")) {
      if (script.find("veldro-desktop-state") != std::string::npos) out.push_back(script);
    }
    return out;
  }

  // The height the consent view is made at, which its page asks for once it has drawn.
  static inline const std::uint16_t kWorkspaceHeight = static_cast<std::uint16_t>(
      notch::requested_size(notch::Layout{notch::LayoutKind::kWorkspace}).height);
  base::FakeClock clock_;
  HeldSleeper waits_;
  std::shared_ptr<Headless> backend_;
  std::shared_ptr<LocalState> state_ = std::make_shared<LocalState>();
  std::shared_ptr<Surface> surface_ = std::make_shared<Surface>();
  std::optional<wv::App> app_;
  int animations_ = 0;
  fixtures::RelayIdentity identity_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

}  // namespace veldro::desktop::testing_desktop
