// The application and fakes of folder sharing's tests.
#include "src/local_folders/folders_fixture.h"

#include <algorithm>
#include <cstdlib>

#include "base/url.h"
#include "src/notch/headless_test_app.h"

namespace veldro::local_folders::testing_folders {

using platform::webview::headless::Headless;

// Replies queue per path and are used in order, one per exchange. A nullopt takes a place in the
// queue too, so success, failure, success can be scripted ahead. All waiters are woken because
// exchanges on every path share one condition variable.
void FakeTransport::script(std::string_view path, std::optional<Value> reply) {
  std::lock_guard lock(mutex_);
  scripts_[std::string(path)].push_back(std::move(reply));
  changed_.notify_all();
}

// Looked up only when an exchange arrives, so one already held never runs the action. A second
// call before that exchange replaces the first action.
void FakeTransport::during_next(std::string_view path, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  during_[std::string(path)] = std::move(action);
}

// A counter rather than a flag, so only exchanges already held are let go. One that noted 0 ends
// when this makes it 1; the next notes 1 and is held again.
void FakeTransport::release() {
  std::lock_guard lock(mutex_);
  ++released_;
  changed_.notify_all();
}

void FakeTransport::refuse(std::string token) {
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(token));
  changed_.notify_all();
}

std::vector<FakeTransport::Request> FakeTransport::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const Request& request : requests_) {
    if (path.empty() || request.path == path) out.push_back(request);
  }
  return out;
}

// Counts every arrival since the transport was made, not since the last call. A request counts
// even while its exchange is still held; false means the bound passed first.
bool FakeTransport::wait_for(std::string_view path, std::size_t count,
                             std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    std::size_t seen = 0;
    for (const Request& request : requests_) seen += request.path == path;
    return seen >= count;
  });
}

relay::Sent FakeTransport::exchange(std::string_view path, const Value& body,
                                    std::optional<std::string_view> bearer, std::uint64_t reply_cap,
                                    std::stop_token cancel) const {
  const auto failed = std::unexpected(relay::Failure::kFailed);
  std::unique_lock lock(mutex_);
  // Recorded before any outcome is decided, so refused, failed and cancelled exchanges also show
  // up in requests().
  requests_.push_back({std::string(path), body,
                       bearer ? std::optional<std::string>(*bearer) : std::nullopt, reply_cap,
                       clock_.monotonic_ms()});
  changed_.notify_all();
  if (auto during = during_.find(path); during != during_.end()) {
    // Moved out and erased before unlocking, so it runs once and no iterator is used after other
    // threads may have changed the map. The lock is dropped because the action may call script(),
    // refuse() or release(), which take the same non-recursive mutex.
    auto action = std::move(during->second);
    during_.erase(during);
    lock.unlock();
    action();
    lock.lock();
  }
  const auto refused = [&] {
    return bearer && std::find(refused_.begin(), refused_.end(), *bearer) != refused_.end();
  };
  if (refused()) return std::unexpected(relay::Failure::kUnknownDevice);
  // The reference stays good through the wait below: inserting other paths into a std::map doesn't
  // move its elements.
  auto& queue = scripts_[std::string(path)];
  if (path == "files/completed" && queue.empty()) return relay::Reply{Value::object(), 0};
  // Noted after the action has run, so a release() made inside the action does not end this
  // exchange.
  const std::uint64_t released = released_;
  // A stop request ends the wait even though the predicate is still false; the empty queue then
  // makes the exchange fail.
  changed_.wait(lock, cancel, [&] { return !queue.empty() || released_ != released || refused(); });
  // Checked before the queue, so a refused exchange leaves a scripted reply for the next one.
  if (refused()) return std::unexpected(relay::Failure::kUnknownDevice);
  if (queue.empty()) return failed;
  std::optional<Value> reply = std::move(queue.front());
  queue.pop_front();
  if (!reply) return failed;
  return relay::Reply{std::move(*reply), 0};
}

void FoldersTest::SetUp() {
  if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
  ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);

  Services services;
  services.opener = opener_;
  services.picker = picker_;
  services.clock = &clock_;
  services.sleeper = &clock_;
  // make_transport is read at each call, so a test can still set it, or call reach(), after
  // SetUp().
  services.transport = [this](std::string_view origin) -> std::shared_ptr<const relay::Transport> {
    if (make_transport) return make_transport(origin);
    if (!relay::origin(origin)) return nullptr;
    return transport_;
  };
  services.random = [this] { return random_; };
  state_ = std::make_shared<LocalFolders>(std::move(services));

  headless_ = Headless::create();
  auto built = notch::testing_notch::start_headless("com.veldro.folders.test", state_, headless_);
  ASSERT_TRUE(built) << built.error().text();
  app_ = *built;
}

void FoldersTest::TearDown() {
  // Empty when SetUp() stopped at its assertion; the environment is restored either way.
  if (app_) {
    detach(*app_);
    // A held exchange has no time limit of its own, so it is ended before shutdown.
    transport_->release();
    app_->shutdown();
  }
  if (old_data_home_) {
    ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The folder name must equal the application id given to start_headless in SetUp().
std::filesystem::path FoldersTest::store_file() const {
  return home_.path() / "data" / "com.veldro.folders.test" / std::string(kGrantsFile);
}

store::Saved FoldersTest::saved(const std::vector<std::filesystem::path>& grants) const {
  store::Saved record{std::string(kOrigin), identity_.company,      identity_.worker,
                      identity_.device,     identity_.device_token, {}};
  for (const auto& path : grants) {
    record.folders.push_back({store::new_id(), store::display_name(path), path});
  }
  return record;
}

// A failed assertion returns from this helper only; the calling test goes on.
void FoldersTest::write_store(const store::Saved& record) const {
  auto written = store::save(store_file(), record);
  ASSERT_TRUE(written) << written.error();
}

void FoldersTest::attach() { local_folders::attach(app(), *base::Url::parse(kConsole)); }

void FoldersTest::reach(fixtures::FakeRelay& relay) {
  // Holds the relay by reference, so it must outlive every later request for a transport.
  make_transport = [&relay](std::string_view origin) -> std::shared_ptr<const relay::Transport> {
    auto https = relay::Https::create(origin, relay.routing());
    if (!https) return nullptr;
    return std::make_shared<relay::Https>(std::move(*https));
  };
}

// A copy taken under the lock; it does not follow later changes.
Inner FoldersTest::inner() {
  std::lock_guard lock(state_->mutex);
  return state_->inner;
}

std::vector<Held> FoldersTest::held() {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool FoldersTest::navigate(std::string_view route) {
  const auto console = *base::Url::parse(kConsole);
  auto url = base::Url::parse(route, &console);
  EXPECT_TRUE(url) << route;
  if (!url) return false;
  return offer(app(), *url, console, kNonce);
}

// Each call returns the whole list again, so the count given to wait_events() is a total, not a
// number of new events.
std::vector<Value> FoldersTest::events() {
  headless_->pump();
  std::vector<Value> out;
  for (const std::string& script : headless_->evaluated("notch")) {
    if (!script.starts_with(kEventStart) || !script.ends_with(kEventEnd)) continue;
    const std::string_view json = std::string_view(script).substr(
        kEventStart.size(), script.size() - kEventStart.size() - kEventEnd.size());
    auto value = base::json::parse(json);
    EXPECT_TRUE(value) << script;
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

bool FoldersTest::wait_events(std::size_t count, std::chrono::milliseconds bound) {
  return wait([&] { return events().size() >= count; }, bound);
}

bool FoldersTest::wait(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return headless_->pump_until(done, bound);
}

}  // namespace veldro::local_folders::testing_folders
