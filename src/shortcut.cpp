// Registering the global shortcut, and the services it is registered with.
#include "src/shortcut.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "src/access/console_url.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/window.h"

namespace veldro {
namespace {

namespace wv = platform::webview;

// How long a registration from another thread waits for the main thread.
constexpr std::chrono::milliseconds kMainThreadBound{5000};

}  // namespace

// Refuses whatever the accelerator is. The text travels back through
// shortcut::register_accelerator, which then leaves the registry as it was.
std::expected<void, std::string> UnavailableShortcutService::register_accelerator(
    const wv::App&, std::string_view) {
  return std::unexpected(std::string("global shortcuts are not available"));
}

// A delivery already under way works on its own copy, so the previous handler may still finish one
// call after this returns.
void AppShortcutService::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// The service must already be owned by a shared_ptr here; otherwise the weak reference is empty
// and presses are dropped silently.
void AppShortcutService::install(wv::Builder& builder) {
  // Weak: the application keeps this handler, and the service must not keep itself alive
  // through it.
  builder.on_shortcut(
      [service = weak_from_this()](wv::App&, const wv::Hotkey& hotkey, wv::ShortcutState state) {
        // Locking also keeps the service alive until the delivery has returned.
        if (auto self = service.lock()) self->deliver(hotkey, state);
      });
}

// The text is parsed first, so an unusable one fails without waiting for the main thread. The
// closure holds copies of the application and the hotkey, so it doesn't depend on this call's
// locals.
std::expected<void, std::string> AppShortcutService::register_accelerator(
    const wv::App& app, std::string_view accelerator) {
  auto hotkey = wv::parse_hotkey(accelerator);
  if (!hotkey) {
    return std::unexpected("the accelerator \"" + std::string(accelerator) + "\" is not usable");
  }
  // The framework's shortcuts belong to the main thread; at once when called there.
  auto done = app.call_on_main<std::expected<void, wv::Error>>(
      [app, hotkey = *hotkey] { return app.register_shortcut(hotkey); }, kMainThreadBound);
  // Two results are nested: the outer one fails when the call on the main thread did not complete,
  // the inner one when the framework refused the shortcut.
  if (!done) return std::unexpected(done.error().text());
  if (!*done) return std::unexpected(done->error().text());
  return {};
}

// Best effort: text that does not parse is ignored, and a failure on the main thread is not
// reported to the caller.
void AppShortcutService::unregister(const wv::App& app, std::string_view accelerator) {
  auto hotkey = wv::parse_hotkey(accelerator);
  if (!hotkey) return;
  (void)app.call_on_main<std::expected<void, wv::Error>>(
      [app, hotkey = *hotkey] { return app.unregister_shortcut(hotkey); }, kMainThreadBound);
}

// Copies the handler under the lock and calls it after releasing it, so a handler may call
// set_handler without deadlocking.
void AppShortcutService::deliver(const wv::Hotkey& hotkey, wv::ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return;
  handler(wv::hotkey_text(hotkey), state == wv::ShortcutState::kPressed ? ShortcutState::kPressed
                                                                        : ShortcutState::kReleased);
}

void FakeShortcutService::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Keeps the text exactly as given, without parsing it or dropping duplicates; once a refusal is
// set, nothing more is added.
std::expected<void, std::string> FakeShortcutService::register_accelerator(
    const wv::App&, std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  if (refusal_) return std::unexpected(*refusal_);
  registered_.emplace_back(accelerator);
  return {};
}

void FakeShortcutService::unregister(const wv::App&, std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  // Removes every entry with exactly this text, so the caller must spell the accelerator as it was
  // registered.
  std::erase(registered_, std::string(accelerator));
}

// Affects later registrations only; accelerators already in the list stay there.
void FakeShortcutService::refuse(std::string reason) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(reason);
}

std::vector<std::string> FakeShortcutService::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool FakeShortcutService::has_handler() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(handler_);
}

// Calls the handler on the caller's thread, even for an accelerator that was never registered, so
// a test can check that handle() ignores a foreign one.
void FakeShortcutService::fire(std::string_view accelerator, ShortcutState state) const {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(accelerator, state);
}

namespace shortcut {
namespace {

// Layouts that count as open, for which a press collapses the notch; with any other kind a press
// opens it.
bool open_layout(notch::LayoutKind kind) {
  return kind == notch::LayoutKind::kWorkspace || kind == notch::LayoutKind::kReview ||
         kind == notch::LayoutKind::kFit;
}

// The page's key name in the service's canonical form; nothing for a key the page may not use.
std::optional<std::string> canonical_key(std::string_view key) {
  // "K" becomes "KeyK" and, below, "7" becomes "Digit7"; a lowercase letter is refused.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return "Key" + std::string(key);
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return "Digit" + std::string(key);
  if (key == "Space") return std::string(key);
  // Accepts F1 to F12: two characters cover F1 to F9, and three need a 1 followed by 0, 1 or 2, so
  // "F0", "F13" and "F20" are refused.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') {
    if (key.size() == 2) return std::string(key);
    if (key[1] == '1' && key[2] >= '0' && key[2] <= '2') return std::string(key);
  }
  return std::nullopt;
}

// Exactly 32 characters from 0-9 and a-f; uppercase digits do not pass.
bool is_lower_hex32(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Reads modifiers up to the last plus sign and the key after it. "Ctrl+Shift+K" has its last plus
// at 10, so the loop takes "Ctrl" and "Shift", stops at 11 and hands "Ctrl+Shift+KeyK" to the
// framework's parser. A key without a modifier is refused, as are an empty modifier and an empty
// key.
std::optional<wv::Hotkey> parse(std::string_view text) {
  const std::size_t last_plus = text.rfind('+');
  if (last_plus == std::string_view::npos) return std::nullopt;
  std::string canonical;
  std::vector<std::string_view> seen;
  std::size_t start = 0;
  while (start <= last_plus) {
    const std::size_t plus = text.find('+', start);
    const std::string_view modifier = text.substr(start, plus - start);
    if (modifier != "Alt" && modifier != "Ctrl" && modifier != "Shift" && modifier != "Super") {
      return std::nullopt;
    }
    // A repeated modifier, as in "Ctrl+Ctrl+K", makes the whole text unusable.
    if (std::ranges::find(seen, modifier) != seen.end()) return std::nullopt;
    seen.push_back(modifier);
    canonical.append(modifier).append("+");
    start = plus + 1;
  }
  auto key = canonical_key(text.substr(last_plus + 1));
  if (!key) return std::nullopt;
  return wv::parse_hotkey(canonical + *key);
}

std::expected<void, std::string> register_accelerator(const platform::webview::App& app,
                                                      std::string_view text) {
  const std::string_view accelerator = text == "default" ? kDefault : text;
  auto hotkey = parse(accelerator);
  if (!hotkey) {
    return std::unexpected("the accelerator \"" + std::string(accelerator) + "\" is not usable");
  }
  auto registry = app.state<ShortcutRegistry>();
  if (!registry) return std::unexpected(std::string("no shortcut registry"));
  std::lock_guard lock(registry->mutex);
  // Asking again for the current combination succeeds without touching the service. Hotkeys are
  // compared, not their text.
  if (registry->hotkey == *hotkey) return {};
  auto service = registry->service.lock();
  if (!service) return std::unexpected(std::string("no global-shortcut service"));
  // The new shortcut is taken before the old one is given up, so a refusal leaves the previous one
  // recorded and registered.
  if (auto registered = service->register_accelerator(app, wv::hotkey_text(*hotkey)); !registered) {
    return std::unexpected(registered.error());
  }
  auto previous = std::exchange(registry->hotkey, *hotkey);
  // Uses the same canonical text form as the registration, which a service that matches by text
  // relies on.
  if (previous) service->unregister(app, wv::hotkey_text(*previous));
  return {};
}

// Recognises a URL by which the page asks for a shortcut and returns the part after the prefix,
// either "default" or a text that parse accepts. It registers nothing itself.
std::optional<std::string> control(const base::Url& console, const base::Url& target,
                                   std::string_view nonce) {
  // Checked before the nonce goes into a relative URL, where a slash or dots would change the path
  // it resolves to.
  if (!is_lower_hex32(nonce)) return std::nullopt;
  if (!console_url::same_origin(console, target) || target.query() || target.fragment()) {
    return std::nullopt;
  }
  // Resolved against the console's address, so a console served below a subpath gets its prefix
  // there too.
  auto prefix =
      base::Url::parse("__veldro-window__/shortcut/" + std::string(nonce) + "/", &console);
  if (!prefix) return std::nullopt;
  const std::string path = target.pathname();
  const std::string start = prefix->pathname();
  if (!path.starts_with(start)) return std::nullopt;
  std::string rest = path.substr(start.size());
  // The accelerator must be a single path segment. An empty remainder gets past this test but
  // fails in parse.
  if (rest.find('/') != std::string::npos) return std::nullopt;
  if (rest != "default" && !parse(rest)) return std::nullopt;
  return rest;
}

void handle(const platform::webview::App& app, std::string_view accelerator, ShortcutState state) {
  // Releases are ignored, so one press and release acts once.
  if (state != ShortcutState::kPressed) return;
  auto registry = app.state<ShortcutRegistry>();
  if (!registry) return;
  {
    auto pressed = wv::parse_hotkey(accelerator);
    std::lock_guard lock(registry->mutex);
    // A press is dropped unless it matches the recorded hotkey, which covers one still arriving
    // for a combination since replaced. The lock ends with this block and is not held during the
    // window work.
    if (!pressed || registry->hotkey != *pressed) return;
  }
  auto morph = app.state<notch::MorphState>();
  if (!morph || !morph->connected_notch.load(std::memory_order_acquire)) return;
  auto window = app.window(notch::kNotchLabel);
  if (!window) return;
  auto page = window->webview();
  // An open layout is collapsed only if its window is visible. If the window is hidden, or its
  // visibility can't be read, control falls through and the window is shown again.
  if (open_layout(morph->layout.get().kind)) {
    auto visible = window->is_visible();
    if (visible && *visible) {
      if (page) (void)page->eval(kCollapseScript);
      return;
    }
  }
  (void)notch::set_visible(*window, true);
  (void)window->focus();
  // Without a page the window is still shown and focused; only the script is skipped.
  if (page) (void)page->eval(kOpenScript);
}

}  // namespace shortcut
}  // namespace veldro
