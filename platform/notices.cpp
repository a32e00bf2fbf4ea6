// The fake notice centre of the tests.
#include "platform/notices.h"

#include <algorithm>
#include <utility>

namespace platform {

// Simulates a notice centre whose answers arrive only when the test asks for them. Requests, reads
// and posts update or copy the state under the mutex, then queue a callback here that carries the
// result. settle() later runs those callbacks in order on its own thread. Callers must not hold
// the mutex when they call this, because it locks it again. Clicks bypass the queue and reach the
// activation handler directly.
void FakeNoticeCenter::queue(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

void FakeNoticeCenter::on_activated(Activated handler) {
  std::lock_guard lock(mutex_);
  activated_ = std::move(handler);
}

void FakeNoticeCenter::request_authorization(Answered done) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    error = request_error_;
    // Only an undecided state changes: kDenied stays kDenied even when granted_ is kAuthorized.
    // The change is made at once, so a read before settle() already sees it.
    if (!error && authorization_ == NoticeAuthorization::kNotDetermined) authorization_ = granted_;
  }
  queue([done = std::move(done), error] {
    if (done) done(error);
  });
}

void FakeNoticeCenter::read_authorization(AuthorizationRead done) {
  NoticeAuthorization authorization;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    authorization = authorization_;
  }
  // The value is fixed at the time of the call. If the test sets kDenied between this read and
  // settle(), done still gets the earlier state.
  queue([done = std::move(done), authorization] {
    if (done) done(authorization);
  });
}

void FakeNoticeCenter::post(const Notice& notice, Answered done) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(notice);
    // Taking the error clears it, so one fail_next_post() affects a single post. request_error_,
    // by contrast, is copied and stays until it is set again.
    error = std::exchange(post_error_, std::nullopt);
  }
  // Shown when the system answers, as a real centre would have it by then.
  queue([this, done = std::move(done), error, id = notice.identifier] {
    if (!error) {
      // settle() runs callbacks without the mutex, so it is taken here, and it is released again
      // before done runs.
      std::lock_guard lock(mutex_);
      on_screen_.push_back(id);
    }
    if (done) done(error);
  });
}

void FakeNoticeCenter::remove(std::vector<std::string> identifiers) {
  std::lock_guard lock(mutex_);
  for (auto& id : identifiers) {
    // Erases every entry with this identifier, or none. The identifier is recorded as removed
    // either way, and moved only after this comparison.
    std::erase(on_screen_, id);
    removed_.push_back(std::move(id));
  }
}

void FakeNoticeCenter::set_authorization(NoticeAuthorization authorization) {
  std::lock_guard lock(mutex_);
  authorization_ = authorization;
}

void FakeNoticeCenter::set_request_result(NoticeAuthorization granted,
                                          std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
  request_error_ = std::move(error);
}

void FakeNoticeCenter::fail_next_post(std::string error) {
  std::lock_guard lock(mutex_);
  post_error_ = std::move(error);
}

std::size_t FakeNoticeCenter::settle() {
  std::size_t ran = 0;
  // The queue is looked at afresh on each pass, so callbacks added by a running one are included.
  // Two queued callbacks, the first of which queues another, give a result of 3. One that always
  // queued itself again would keep this from returning.
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (callbacks_.empty()) return ran;
      next = std::move(callbacks_.front());
      callbacks_.pop_front();
    }
    next();
    ++ran;
  }
}

std::size_t FakeNoticeCenter::queued() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

void FakeNoticeCenter::click(const std::string& identifier) {
  Activated handler;
  {
    std::lock_guard lock(mutex_);
    // Called from a copy outside the lock, so the handler may post, remove or replace itself
    // through on_activated().
    handler = activated_;
  }
  if (handler) handler(identifier);
}

bool FakeNoticeCenter::has_activation_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(activated_);
}

std::vector<Notice> FakeNoticeCenter::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<std::string> FakeNoticeCenter::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<std::string> FakeNoticeCenter::on_screen() const {
  std::lock_guard lock(mutex_);
  return on_screen_;
}

int FakeNoticeCenter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeNoticeCenter::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace platform
