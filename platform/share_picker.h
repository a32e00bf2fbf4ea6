// The system's share picker for text: the user picks an application that takes the text. It never
// blocks the main thread in a nested loop; its answer comes back through a callback on the main
// thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class ShareChoice {
  kOpened,      // an application was chosen and given the text
  kClosed,      // the picker closed without a choice
  kOpenFailed,  // an application was chosen but could not be started with the text
};

class SharePicker {
 public:
  using Done = std::function<void(ShareChoice)>;
  virtual ~SharePicker() = default;
  // Main thread. Shows the picker for `text` over `parent` (the backend's native window, a
  // GtkWindow* here) and returns at once; `done` runs once, on the main thread, when the picker
  // closes. When it cannot be shown the error says why and `done` is never called.
  virtual std::expected<void, std::string> show(void* parent, std::string text, Done done) = 0;
};

// GTK's chooser of the applications that open plain text, centred over `parent`. The chosen
// application is started with the text in a file of its own (mode 0600 in the user's runtime
// folder), removed at the next share or when the picker is destroyed.
std::shared_ptr<SharePicker> make_gtk_share_picker();

// Records every text it is given and keeps its callback until the test answers it.
class FakeSharePicker final : public SharePicker {
 public:
  std::expected<void, std::string> show(void* parent, std::string text, Done done) override;

  void fail_with(std::string reason);  // later pickers cannot be shown
  std::vector<std::string> shown() const;
  std::size_t open_pickers() const;
  // Closes the oldest open picker with `choice`; false when none is open. Runs its callback on
  // the calling thread, which stands for the main thread.
  bool answer(ShareChoice choice);
  // Forgets every open picker without answering (its callback is dropped), as a picker that went
  // away with its parent window.
  void drop_all();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
  std::vector<Done> open_;
  std::optional<std::string> failure_;
};

}  // namespace platform
