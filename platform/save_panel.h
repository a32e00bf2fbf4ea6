// The system's save panel: asks the user where to store a file. It never blocks the main thread
// in a nested loop; its answer comes back through a callback on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SavePanelRequest {
  std::string title;
  std::string suggested_name;  // put in the panel's name field
  bool can_create_folders = true;
};

enum class SavePanelResponse {
  kChosen,     // the user confirmed a destination
  kCancelled,  // the user closed the panel without one
  kOther,      // the panel ended with a response it does not document
};

struct SavePanelAnswer {
  SavePanelResponse response = SavePanelResponse::kCancelled;
  // With kChosen: the destination's local file-system path; absent when the chosen location has
  // none (a remote location, for one).
  std::optional<std::string> path;
};

class SavePanel {
 public:
  using Done = std::function<void(SavePanelAnswer)>;
  virtual ~SavePanel() = default;
  // Main thread. Shows the panel, modal for the whole application and parented to no window, and
  // returns at once; `done` runs once, on the main thread, when the panel closes. When the panel
  // cannot be shown the error says why and `done` is never called.
  virtual std::expected<void, std::string> show(const SavePanelRequest& request, Done done) = 0;
};

// GTK's native file chooser (the desktop portal's where one runs, GTK's own dialog otherwise).
std::shared_ptr<SavePanel> make_gtk_save_panel();

// Records every request and keeps its callback until the test answers it.
class FakeSavePanel final : public SavePanel {
 public:
  std::expected<void, std::string> show(const SavePanelRequest& request, Done done) override;

  void fail_with(std::string reason);  // later panels cannot be shown
  std::vector<SavePanelRequest> requests() const;
  std::size_t open_panels() const;
  // Closes the oldest open panel with `answer`; false when none is open. Runs its callback on the
  // calling thread, which stands for the main thread.
  bool answer(SavePanelAnswer answer);
  // Forgets every open panel without answering (its callback is dropped).
  void drop_all();

 private:
  mutable std::mutex mutex_;
  std::vector<SavePanelRequest> requests_;
  std::vector<Done> open_;
  std::optional<std::string> failure_;
};

}  // namespace platform
