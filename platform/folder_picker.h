// The system's folder chooser: the employee picks one local folder to share. On Linux it is GTK's
// native file chooser in folder mode; a fake answers in tests.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct FolderRequest {
  std::string title;
  std::string accept_label;  // the confirm button's text
  std::string cancel_label;  // the cancel button's text; empty leaves the toolkit's own
};

struct FolderAnswer {
  enum class Outcome {
    kChosen,     // `path` holds the chosen folder's local path
    kCancelled,  // the employee cancelled or closed the chooser's window
    kNoPath,     // confirmed, but the choice has no local path (a remote location, say)
    kFailed,     // the chooser ended in any other way
  };
  Outcome outcome = Outcome::kCancelled;
  std::filesystem::path path;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Main thread. Shows the chooser (one folder, no files, no creating folders) and returns at
  // once; `done` is called once on the main thread with the answer. The chooser never runs a
  // nested main loop. When the chooser goes away without an answer (the application ends),
  // `done` is destroyed without being called.
  virtual void choose(const FolderRequest& request, std::function<void(FolderAnswer)> done) = 0;
};

// GTK's native chooser (GtkFileChooserNative), modal for the whole application.
std::shared_ptr<FolderPicker> make_gtk_folder_picker();

// Answers from a queue in order; with none queued it keeps the request open until answer() or
// drop_pending(). Records every request. Thread-safe; `done` runs on the thread that answers.
class FakeFolderPicker final : public FolderPicker {
 public:
  void choose(const FolderRequest& request, std::function<void(FolderAnswer)> done) override;

  // The answer to the next request (queued), or to the oldest open one.
  void answer(FolderAnswer answer);
  void answer_chosen(std::filesystem::path path);
  // Forgets the open requests without answering them, as a chooser torn down would.
  void drop_pending();

  std::vector<FolderRequest> requests() const;
  std::size_t open_requests() const;

 private:
  mutable std::mutex mutex_;
  std::deque<FolderAnswer> queued_;
  std::deque<std::function<void(FolderAnswer)>> open_;
  std::vector<FolderRequest> requests_;
};

}  // namespace platform
