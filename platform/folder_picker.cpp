// The fake folder chooser of the tests.
#include "platform/folder_picker.h"

#include <utility>

namespace platform {

// Pairs folder requests with answers in order, whichever side comes first. choose() takes the
// oldest queued answer or leaves its callback open, and answer() does the reverse, so queued_ and
// open_ are never both non-empty. Both release the mutex before calling done, which lets the
// callback use the picker again.
void FakeFolderPicker::choose(const FolderRequest& request,
                              std::function<void(FolderAnswer)> done) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  if (queued_.empty()) {
    open_.push_back(std::move(done));
    return;
  }
  FolderAnswer next = std::move(queued_.front());
  queued_.pop_front();
  lock.unlock();
  done(std::move(next));
}

void FakeFolderPicker::answer(FolderAnswer answer) {
  std::unique_lock lock(mutex_);
  if (open_.empty()) {
    queued_.push_back(std::move(answer));
    return;
  }
  auto done = std::move(open_.front());
  open_.pop_front();
  lock.unlock();
  done(std::move(answer));
}

void FakeFolderPicker::answer_chosen(std::filesystem::path path) {
  answer({FolderAnswer::Outcome::kChosen, std::move(path)});
}

void FakeFolderPicker::drop_pending() {
  // Outlives the inner block, so the callbacks and their captures are destroyed without the mutex
  // held.
  std::deque<std::function<void(FolderAnswer)>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(open_);
  }
}

std::vector<FolderRequest> FakeFolderPicker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeFolderPicker::open_requests() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace platform
