// Passing a delivery's text to another application through the system share picker: the
// delivery's checks (its digest among them), the one picker shown at a time over the notch, and
// the outcome once the connection that asked is known to be still the same.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/share_picker.h"
#include "platform/webview/app.h"
#include "src/answer_channel.h"

namespace veldro::share_dialog {

inline constexpr const char* kChanged = "La entrega ha cambiado.";
inline constexpr const char* kNotText = "Sólo se puede compartir texto UTF-8.";
inline constexpr const char* kPickerFailed = "No se pudo abrir Compartir del sistema.";
inline constexpr const char* kPickerOpen = "Compartir del sistema ya está abierto.";
inline constexpr const char* kPickerClosed = "Compartir del sistema se cerró.";

enum class ShareOutcome { kOpened, kCancelled };
// "opened" or "cancelled", as the page gets it.
std::string_view outcome_text(ShareOutcome outcome);

// What comes back from the main thread: the choice (true when an application took the text), or
// a failure. `shown` tells whether a picker was on screen, so that settling clears it.
struct Answer {
  std::expected<bool, std::string> choice;
  bool shown = false;
};
using Sender = AnswerChannel<Answer>::Sender;

// The save dialog's rules, then a digest of exactly 64 lowercase hexadecimal digits equal to the
// SHA-256 of the bytes, then UTF-8 text without U+0000. The text. Pure.
std::expected<std::string, std::string> validate(std::string_view name,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::string_view sha256);

// Shows the picker for the connection `generation` on the main thread, waits without a bound for
// the employee, and settles the answer. Not on the main thread: it blocks until the picker closes.
std::expected<ShareOutcome, std::string> choose(const platform::webview::App& app,
                                                std::uint64_t generation, std::string text);

// Which picker was shown: a number of its own, never 0.
using PickerId = std::uint64_t;

// Main thread: shows the picker over "notch" while `generation` is the current connection and
// marks it shown; the choice goes to `sender` when it closes. The picker's number, or the
// failure's sentence with nothing shown.
std::expected<PickerId, std::string> show(const platform::webview::App& app,
                                          std::uint64_t generation, std::string text,
                                          Sender sender);

// Main thread: picker `picker` is no longer shown. A picker shown after it stays marked.
void clear(const platform::webview::App& app, PickerId picker);
// Main thread: whether a picker is shown.
bool shown(const platform::webview::App& app);

// The outcome of an answer: its failure unchanged (after clearing when a picker was shown), else
// the picker cleared through `post_clear` (false when that could not be posted), then the
// connection's ownership, then "opened" or "cancelled".
std::expected<ShareOutcome, std::string> settle(const Answer& answer, bool owned,
                                                const std::function<bool()>& post_clear);

}  // namespace veldro::share_dialog
