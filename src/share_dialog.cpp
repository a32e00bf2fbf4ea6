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
  // The number of this share's picker; written and read on the main thread only.
  auto picker = std::make_shared<PickerId>(0);
  auto posted = app.post([app, generation, text = std::move(text), sender = channel.sender(),
                          on_screen, picker]() mutable {
    if (auto shown_as = show(app, generation, std::move(text), sender); !shown_as) {
      sender.offer(Answer{std::unexpected(shown_as.error()), false});
    } else {
      *picker = *shown_as;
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
  // Only this share's picker is cleared: by the time the post runs, another may be on screen.
  return settle(*answer, owned, [&app, picker] {
    return app.post([app, picker] { clear(app, *picker); }).has_value();
  });
}

std::expected<PickerId, std::string> show(const platform::webview::App& app,
                                          std::uint64_t generation, std::string text,
                                          Sender sender) {
  if (!app.is_main_thread()) return std::unexpected(std::string(kPickerFailed));
  auto services = notch::services(app);
  notch::NotchServices::SharePickers& pickers = *services->share_pickers;
  if (pickers.shown != 0) return std::unexpected(std::string(kPickerOpen));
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
  pickers.shown = ++pickers.last;
  return pickers.shown;
}

void clear(const platform::webview::App& app, PickerId picker) {
  notch::NotchServices::SharePickers& pickers = *notch::services(app)->share_pickers;
  if (pickers.shown == picker) pickers.shown = 0;
}

bool shown(const platform::webview::App& app) {
  return notch::services(app)->share_pickers->shown != 0;
}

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
