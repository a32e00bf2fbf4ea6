// The save dialog: delivery rules, the panel on the main thread and the atomic write.
#include "src/save_dialog.h"

#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "src/answer_channel.h"
#include "src/notch/services.h"

namespace veldro::save_dialog {
namespace {

namespace fs = std::filesystem;

// Held as UTF-32 so that find compares whole code points with the decoded name, not single bytes
// of it.
constexpr std::u32string_view kReserved = U"/\\:*?\"<>|";

// Decodes one code point per turn, with next_code_point moving `at` forward. The limit counts
// scalars, not bytes: 120 times "é" is 240 bytes and passes, while a 121st makes the counter
// exceed kMaxNameScalars and ends the loop at once.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  if (name == "." || name == "..") return false;
  // Names come from JSON strings, which are well-formed UTF-8; anything else is refused here too.
  std::size_t scalars = 0;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto c = base::text::next_code_point(name, at);
    if (!c || ++scalars > kMaxNameScalars) return false;
    if (base::text::is_hidden_control(*c) || kReserved.find(*c) != std::u32string_view::npos) {
      return false;
    }
  }
  return true;
}

// Cancelling is a successful Choice holding no path, so callers can tell it from a failure. A
// chosen answer without a path is an error.
Choice read_answer(const platform::SavePanelAnswer& answer) {
  switch (answer.response) {
    case platform::SavePanelResponse::kChosen:
      if (!answer.path) return std::unexpected(std::string(kBadDestination));
      return *answer.path;
    case platform::SavePanelResponse::kCancelled:
      return std::nullopt;
    case platform::SavePanelResponse::kOther:
      break;
  }
  return std::unexpected(std::string(kChoiceFailed));
}

}  // namespace

std::expected<void, std::string> validate(std::string_view name,
                                          std::span<const std::uint8_t> bytes) {
  if (!valid_name(name) || bytes.empty() || bytes.size() > kMaxBytes) {
    return std::unexpected(std::string(kUnsavable));
  }
  return {};
}

Choice choose(const platform::webview::App& app, std::string name) {
  AnswerChannel<Choice> channel;
  // The closure owns its copy of app, the name and the sender, because it runs later on the main
  // thread.
  auto posted = app.post([app, name = std::move(name), sender = channel.sender()] {
    choose_on_main(app, name, [sender](Choice choice) { sender.offer(std::move(choice)); });
  });
  if (!posted) return std::unexpected(std::string(kPanelFailed));
  // Blocks until an answer is offered. If the panel is dropped without answering, the sender goes
  // with it, receive comes back empty and the result is kPanelClosed.
  auto answer = channel.receive();
  if (!answer) return std::unexpected(std::string(kPanelClosed));
  return std::move(*answer);
}

void choose_on_main(const platform::webview::App& app, const std::string& name,
                    std::function<void(Choice)> done) {
  // On a wrong thread `done` runs right here, on the calling thread, and no panel is requested.
  if (!app.is_main_thread()) {
    done(std::unexpected(std::string(kPanelFailed)));
    return;
  }
  auto services = notch::services(app);
  platform::SavePanelRequest request{kPanelTitle, name, true};
  // The callback takes a copy of `done`, so the original can still report the failure below when
  // show refuses.
  auto shown = notch::save_panel_of(*services).show(
      request, [done](platform::SavePanelAnswer answer) { done(read_answer(answer)); });
  if (!shown) done(std::unexpected(std::string(kPanelFailed)));
}

std::expected<base::StagedFile, std::string> stage_selected(std::string_view path,
                                                            std::span<const std::uint8_t> bytes) {
  const fs::path destination(path);
  // An absolute path with a file name always has a parent folder (the root at least).
  if (!destination.is_absolute() || !destination.has_filename()) {
    return std::unexpected(std::string(kBadDestination));
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto staged = base::stage_atomic(destination, content, 0600, kTemporaryPrefix);
  if (!staged) return std::unexpected(std::string(kWriteFailed));
  return std::move(*staged);
}

std::expected<void, std::string> write_selected(std::string_view path,
                                                std::span<const std::uint8_t> bytes) {
  auto staged = stage_selected(path, bytes);
  if (!staged) return std::unexpected(staged.error());
  // On a failed commit the return destroys `staged`, and no temporary file stays beside the
  // destination.
  if (!staged->commit()) return std::unexpected(std::string(kWriteFailed));
  staged->settle();
  return {};
}

}  // namespace veldro::save_dialog
