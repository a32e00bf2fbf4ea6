// The folder chooser on Linux: GTK's native file chooser in folder mode, answered through its
// response signal so the main loop keeps running while the employee decides.
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/folder_picker.h"

namespace platform {
namespace {

// One open chooser: owns a reference on it until its response arrives.
struct Pending {
  GtkFileChooserNative* native = nullptr;
  std::function<void(FolderAnswer)> done;
};

FolderAnswer answer_of(GtkFileChooserNative* native, int response) {
  switch (response) {
    case GTK_RESPONSE_ACCEPT:
    case GTK_RESPONSE_OK: {
      // The returned file is a new reference and the path below a new string; each is released
      // here once it has been used.
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
      if (file == nullptr) return {FolderAnswer::Outcome::kNoPath, {}};
      char* path = g_file_get_path(file);
      g_object_unref(file);
      // A file can exist without a local path, as a remote location does, so this is told apart
      // from a cancel.
      if (path == nullptr) return {FolderAnswer::Outcome::kNoPath, {}};
      FolderAnswer answer{FolderAnswer::Outcome::kChosen, std::filesystem::path(path)};
      g_free(path);
      return answer;
    }
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:  // the chooser's window was closed
      return {FolderAnswer::Outcome::kCancelled, {}};
    // For example, GTK_RESPONSE_HELP ends up here and is reported as a failure.
    default:
      return {FolderAnswer::Outcome::kFailed, {}};
  }
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  // Takes back the ownership that choose() gave to the signal connection, so the record is freed
  // on every way out.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // The choice must be read while the chooser is still intact, before the destroy below.
  FolderAnswer answer = answer_of(pending->native, response);
  // Disconnected before the record is freed, so no further response can reach this handler with a
  // dangling pointer.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_native_dialog_destroy(dialog);
  // Destroying a native dialog does not drop the caller's reference, so the one from
  // gtk_file_chooser_native_new is released separately.
  g_object_unref(pending->native);
  // The callback is moved out and runs last, when the chooser and its record are gone, so it can
  // open another chooser.
  auto done = std::move(pending->done);
  pending.reset();
  done(std::move(answer));
}

class GtkFolderPicker final : public FolderPicker {
 public:
  void choose(const FolderRequest& request, std::function<void(FolderAnswer)> done) override {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        request.accept_label.c_str(),
        request.cancel_label.empty() ? nullptr : request.cancel_label.c_str());
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // The record has to outlive this call, which returns while the chooser is still open;
    // on_response deletes it.
    auto* pending = new Pending{native, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }
};

}  // namespace

std::shared_ptr<FolderPicker> make_gtk_folder_picker() {
  return std::make_shared<GtkFolderPicker>();
}

}  // namespace platform
