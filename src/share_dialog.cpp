// The share dialog: delivery checks, the picker over the notch and the settling of its answer.
#include "src/share_dialog.h"

#include <atomic>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "src/access/connection_state.h"
#include "src/notch/display.h"
#include "src/notch/services.h"
#include "src/save_dialog.h"

namespace veldro::share_dialog {

std::string_view outcome_text(ShareOutcome outcome) {
  return outcome == ShareOutcome::kOpened ? "opened" : "cancelled";
}

std::expected<std::string, std::string> validate(std::string_view name,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::string_view sha256) {
  if (auto valid = save_dialog::validate(name, bytes); !valid) {
    return std::unexpected(valid.error());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_lower_hex(sha256, 64) || base::sha256_hex(text) != sha256) {
    return std::unexpected(std::string(kChanged));
  }
  if (!base::json::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(kNotText));
  }
  return std::string(text);
}

std::expected<ShareOutcome, std::string> choose(const platform::webview::App& app,
                                                std::uint64_t generation, std::string text) {
  AnswerChannel<Answer> channel;
  // Set on the main thread once this share's picker is on screen, before the posted task lets go
  // of its sender: a channel that closes after that closes over this share's picker.
  auto on_screen = std::make_shared<std::atomic<bool>>(false);
  auto posted = app.post(
      [app, generation, text = std::move(text), sender = channel.sender(), on_screen]() mutable {
        if (auto failed = show(app, generation, std::move(text), sender); !failed) {
          sender.offer(Answer{std::unexpected(failed.error()), false});
        } else {
          on_screen->store(true);
        }
      });
  if (!posted) return std::unexpected(std::string(kPickerFailed));
  auto answer = channel.receive();
  // The picker went away without answering (torn down with its window, say): it is off the
  // screen all the same, so it is cleared like any other.
  if (!answer) answer = Answer{std::unexpected(std::string(kPickerClosed)), on_screen->load()};
  auto gate = app.state<ConnectionState>();
  const bool owned = gate && gate->owns(generation);
  return settle(*answer, owned, [&app] { return app.post([app] { clear(app); }).has_value(); });
}

std::expected<void, std::string> show(const platform::webview::App& app, std::uint64_t generation,
                                      std::string text, Sender sender) {
  if (!app.is_main_thread()) return std::unexpected(std::string(kPickerFailed));
  auto services = notch::services(app);
  if (*services->share_shown) return std::unexpected(std::string(kPickerOpen));
  auto notch = app.window(notch::kNotchLabel);
  if (!notch) return std::unexpected(std::string(kConnectionCancelled));
  auto gate = app.state<ConnectionState>();
  if (!gate) return std::unexpected(std::string(kConnectionCancelled));
  std::optional<std::expected<void, std::string>> shown_now = gate->with_owned(generation, [&] {
    return notch::share_picker_of(*services).show(
        notch->native_handle(), std::move(text), [sender](platform::ShareChoice choice) {
          switch (choice) {
            case platform::ShareChoice::kOpened:
              sender.offer(Answer{true, true});
              break;
            case platform::ShareChoice::kClosed:
              sender.offer(Answer{false, true});
              break;
            case platform::ShareChoice::kOpenFailed:
              sender.offer(Answer{std::unexpected(std::string(kPickerFailed)), true});
              break;
          }
        });
  });
  if (!shown_now) return std::unexpected(std::string(kConnectionCancelled));
  if (!*shown_now) return std::unexpected(std::string(kPickerFailed));
  *services->share_shown = true;
  return {};
}

void clear(const platform::webview::App& app) { *notch::services(app)->share_shown = false; }

bool shown(const platform::webview::App& app) { return *notch::services(app)->share_shown; }

std::expected<ShareOutcome, std::string> settle(const Answer& answer, bool owned,
                                                const std::function<bool()>& post_clear) {
  // A failure before the picker was shown left nothing to clear; the slot may be another
  // share's.
  if (!answer.choice && !answer.shown) return std::unexpected(answer.choice.error());
  if (!post_clear()) return std::unexpected(std::string(kPickerClosed));
  if (!answer.choice) return std::unexpected(answer.choice.error());
  if (!owned) return std::unexpected(std::string(kConnectionCancelled));
  return *answer.choice ? ShareOutcome::kOpened : ShareOutcome::kCancelled;
}

}  // namespace veldro::share_dialog
