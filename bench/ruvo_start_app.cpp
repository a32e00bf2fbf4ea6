// Start-up benchmark subject: the application exactly as veldro-ruvo starts it, with its backend
// wrapped so that every finished page load prints "loaded <label>" on standard output. Runs until
// it is told to end.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/webview/gtk/gtk.h"
#include "src/app.h"
#include "src/context/context.h"

namespace {

using namespace platform::webview;

// Hands every call on to the framework core and reports finished page loads.
class ReportingHost final : public BackendHost {
 public:
  // The host is borrowed, not owned: `inner` must outlive this object.
  explicit ReportingHost(BackendHost& inner) : inner_(inner) {}

  void drain_main_queue() override { inner_.drain_main_queue(); }
  bool navigation_requested(std::string_view label, std::string_view url) override {
    return inner_.navigation_requested(label, url);
  }
  void new_window_requested(std::string_view label, std::string_view url) override {
    inner_.new_window_requested(label, url);
  }
  bool download_requested(std::string_view label, std::string_view url) override {
    return inner_.download_requested(label, url);
  }
  void page_load(std::string_view label, PageLoadEvent event, std::string_view url) override {
    // The core handles the event first, so by the time the line is printed its own page load work
    // in this call has returned.
    inner_.page_load(label, event, url);
    if (event == PageLoadEvent::kFinished) {
      // A string_view need not end in a null character, so the length is passed as the precision,
      // which printf takes as an int.
      std::printf("loaded %.*s\n", static_cast<int>(label.size()), label.data());
      // Standard output is fully buffered when it goes to a pipe. Without the flush a reader
      // waiting for this line would get it only once the buffer filled or the program ended.
      std::fflush(stdout);
    }
  }
  void web_process_ended(std::string_view label, WebProcessEnd reason) override {
    inner_.web_process_ended(label, reason);
  }
  bool close_requested(std::string_view window_label) override {
    return inner_.close_requested(window_label);
  }
  void window_destroyed(std::string_view window_label) override {
    inner_.window_destroyed(window_label);
  }
  void ipc_message(std::string_view label, std::string_view page_url,
                   std::string_view message) override {
    inner_.ipc_message(label, page_url, message);
  }
  // The command, payload and reply callback arrive by value and are moved on, so nothing here may
  // use them after the call. The answer goes straight from the core to the callback, without
  // passing through this class again.
  void invoke(std::string_view label, std::string_view page_url, std::string command,
              base::json::Value payload, std::function<void(Reply)> reply) override {
    inner_.invoke(label, page_url, std::move(command), std::move(payload), std::move(reply));
  }
  std::expected<AssetResponse, Error> serve(std::string_view url) override {
    return inner_.serve(url);
  }
  std::expected<HeldBytes, Error> take_held(std::string_view label, std::string_view page_url,
                                            std::string_view id) override {
    return inner_.take_held(label, page_url, id);
  }
  void reopen() override { inner_.reopen(); }
  bool exit_requested(std::optional<int> code) override { return inner_.exit_requested(code); }
  void second_launch(std::vector<std::string> argv, std::string cwd) override {
    inner_.second_launch(std::move(argv), std::move(cwd));
  }
  void shortcut_event(const Hotkey& hotkey, ShortcutState state) override {
    inner_.shortcut_event(hotkey, state);
  }

 private:
  BackendHost& inner_;
};

// Wraps a real backend and changes only what `attach` hands it: the backend reports its events to
// a ReportingHost, which passes them to the core. Calls in the other direction go through
// untouched, and windows come directly from the inner backend.
class ReportingBackend final : public Backend {
 public:
  explicit ReportingBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

  void attach(BackendHost& host) override {
    // The wrapper has to exist before the inner backend is attached, since that call receives a
    // reference to it. Keeping it in a member lets the reference stay valid after this function
    // returns.
    host_ = std::make_unique<ReportingHost>(host);
    inner_->attach(*host_);
  }
  // Only the inner backend is detached; the wrapper host stays alive, so calls made while
  // detaching still reach the core.
  void detach() override { inner_->detach(); }
  void configure(const AppContext& context) override { inner_->configure(context); }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  void wake() override { inner_->wake(); }
  std::expected<std::unique_ptr<NativeWindow>, Error> create_window(
      const WindowSettings& settings) override {
    return inner_->create_window(settings);
  }
  int run() override { return inner_->run(); }
  void quit(int code) override { inner_->quit(code); }
  void restart() override { inner_->restart(); }
  std::string ipc_transport() const override { return inner_->ipc_transport(); }
  bool takes_held_bytes() const override { return inner_->takes_held_bytes(); }
  std::expected<void, Error> register_hotkey(const Hotkey& hotkey) override {
    return inner_->register_hotkey(hotkey);
  }
  std::expected<void, Error> unregister_hotkey(const Hotkey& hotkey) override {
    return inner_->unregister_hotkey(hotkey);
  }

 private:
  std::shared_ptr<Backend> inner_;
  // Null until `attach` is called.
  std::unique_ptr<ReportingHost> host_;
};

}  // namespace

int main(int argc, char** argv) {
  // Copied into strings so that the backend factory below can capture the arguments by value and
  // does not depend on `argv`.
  std::vector<std::string> args(argv, argv + argc);
  veldro::StartOptions options;
  options.update_key = veldro::built_in_update_key();
  options.build_context = veldro::context::build;
  options.shortcuts = std::make_shared<veldro::AppShortcutService>();
  // A factory rather than a finished backend, because making one needs the identifier from the
  // application context that is passed in.
  options.backend =
      [args](const AppContext& context) -> std::expected<veldro::BackendChoice, std::string> {
    auto launch = gtk::make_backend({context.package.identifier, true, args});
    if (!launch) return std::unexpected(launch.error().text());
    // When the launch was handed over there is no backend to wrap, so the choice carries a null
    // pointer and the flag set to true. This check must come before the wrapping, as
    // ReportingBackend dereferences its inner backend without testing it.
    if (launch->handed_over) return veldro::BackendChoice{nullptr, true};
    return veldro::BackendChoice{std::make_shared<ReportingBackend>(launch->backend), false};
  };
  // The result of the run becomes the exit status of the process.
  return veldro::run(std::move(options));
}
