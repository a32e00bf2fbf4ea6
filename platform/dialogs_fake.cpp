// The save panel and share picker that tests answer by hand.
#include "platform/save_panel.h"
#include "platform/share_picker.h"

namespace platform {
namespace {

// Takes the oldest callback out under the lock, so it runs without it.
template <class Done>
std::optional<Done> take_oldest(std::mutex& mutex, std::vector<Done>& open) {
  std::lock_guard lock(mutex);
  if (open.empty()) return std::nullopt;
  Done done = std::move(open.front());
  // Erasing the front shifts the rest down, so the remaining callbacks keep the order in which
  // they were shown.
  open.erase(open.begin());
  return done;
}

}  // namespace

std::expected<void, std::string> FakeSavePanel::show(const SavePanelRequest& request, Done done) {
  std::lock_guard lock(mutex_);
  // A refused call records no request and keeps no callback: done is destroyed uncalled. The
  // reason is copied, not consumed, so later calls are refused too.
  if (failure_) return std::unexpected(*failure_);
  requests_.push_back(request);
  open_.push_back(std::move(done));
  return {};
}

void FakeSavePanel::fail_with(std::string reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

std::vector<SavePanelRequest> FakeSavePanel::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeSavePanel::open_panels() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

bool FakeSavePanel::answer(SavePanelAnswer answer) {
  auto done = take_oldest(mutex_, open_);
  // False tells the test that no panel was open; the answer is then discarded, not kept for the
  // next show().
  if (!done) return false;
  (*done)(std::move(answer));
  return true;
}

void FakeSavePanel::drop_all() {
  // Declared before the lock, so it is destroyed after the lock is released. Destroying a callback
  // can run destructors of what it captured, and those may call back into this object.
  std::vector<Done> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(open_);
}

// The pointer argument is ignored; only the text is recorded, and the callback waits for answer()
// or drop_all().
std::expected<void, std::string> FakeSharePicker::show(void*, std::string text, Done done) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  shown_.push_back(std::move(text));
  open_.push_back(std::move(done));
  return {};
}

void FakeSharePicker::fail_with(std::string reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

std::vector<std::string> FakeSharePicker::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t FakeSharePicker::open_pickers() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void FakeSharePicker::drop_all() {
  std::vector<Done> dropped;
  std::lock_guard lock(mutex_);
  // After the swap open_ is empty, so a following answer() returns false.
  dropped.swap(open_);
}

bool FakeSharePicker::answer(ShareChoice choice) {
  auto done = take_oldest(mutex_, open_);
  if (!done) return false;
  (*done)(choice);
  return true;
}

}  // namespace platform
