// System notices, as the desktop's notification server shows them: the authorization, posting
// one notice, withdrawing notices, and clicks on a notice. An interface with a fake for tests
// and a libnotify implementation.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// What the system lets this program do with notices.
enum class NoticeAuthorization { kNotDetermined, kDenied, kAuthorized };

struct Notice {
  std::string identifier;  // chosen by the caller, one per notice
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Every call returns at once. Its callback runs later, never inside the call it answers, on a
// thread of the implementation's choosing, so a caller may hold its own locks while it calls.
// Calls may come from any thread.
class NoticeCenter {
 public:
  // The system's error text, or nothing when the call succeeded.
  using Answered = std::function<void(std::optional<std::string> error)>;
  using AuthorizationRead = std::function<void(NoticeAuthorization)>;
  using Activated = std::function<void(const std::string& identifier)>;

  virtual ~NoticeCenter() = default;
  // The one receiver of clicks on a notice itself (its default action); it replaces any earlier
  // one. Dismissals and other actions are not reported.
  virtual void on_activated(Activated handler) = 0;
  // Asks the system to allow alerts, prompting the user where the system does that.
  virtual void request_authorization(Answered done) = 0;
  virtual void read_authorization(AuthorizationRead done) = 0;
  // Shows one notice at once.
  virtual void post(const Notice& notice, Answered done) = 0;
  // Withdraws the notices with these identifiers, waiting or shown; unknown ones are skipped.
  virtual void remove(std::vector<std::string> identifiers) = 0;
};

// The desktop's notification server over libnotify, under the application name `app_name`.
// There is no prompt: a reachable server counts as authorized, none as denied. Every call is
// carried out on a thread of libnotify's own, one per process, and so are the callbacks: a server
// that is slow to answer, or never does, holds up no caller (the main thread least of all).
std::shared_ptr<NoticeCenter> make_libnotify_center(std::string app_name);

// Records what it is asked and keeps every callback until the test settles it, on the thread
// that settles. Thread-safe.
class FakeNoticeCenter final : public NoticeCenter {
 public:
  void on_activated(Activated handler) override;
  void request_authorization(Answered done) override;
  void read_authorization(AuthorizationRead done) override;
  void post(const Notice& notice, Answered done) override;
  void remove(std::vector<std::string> identifiers) override;

  // What read_authorization answers from now on (kNotDetermined at first).
  void set_authorization(NoticeAuthorization authorization);
  // What request_authorization does: turn kNotDetermined into `granted` (kAuthorized or
  // kDenied) and answer, or answer `error` without a change.
  void set_request_result(NoticeAuthorization granted, std::optional<std::string> error = {});
  // The next post answers `error` (it is not shown).
  void fail_next_post(std::string error);

  // Runs every callback queued so far, and those they queue, in order; how many ran.
  std::size_t settle();
  std::size_t queued() const;
  // The employee clicks the notice: the activation handler runs on the calling thread.
  void click(const std::string& identifier);
  bool has_activation_handler() const;

  std::vector<Notice> posted() const;
  std::vector<std::string> removed() const;  // every identifier withdrawn, in order
  // Posted, answered as shown, and not withdrawn since.
  std::vector<std::string> on_screen() const;
  int requests() const;
  int reads() const;

 private:
  void queue(std::function<void()> callback);

  mutable std::mutex mutex_;
  Activated activated_;
  NoticeAuthorization authorization_ = NoticeAuthorization::kNotDetermined;
  NoticeAuthorization granted_ = NoticeAuthorization::kAuthorized;
  std::optional<std::string> request_error_;
  std::optional<std::string> post_error_;
  std::deque<std::function<void()>> callbacks_;
  std::vector<Notice> posted_;
  std::vector<std::string> removed_;
  std::vector<std::string> on_screen_;
  int requests_ = 0;
  int reads_ = 0;
};

}  // namespace platform
