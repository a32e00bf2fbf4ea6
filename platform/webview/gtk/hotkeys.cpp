// Global shortcuts of the GTK backend: hotkeys become X11 key grabs on the root window through
// keybinder, and their presses go to the framework. X11 only: Wayland has no global grabs.
#include <keybinder.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/webview/gtk/internal.h"

namespace platform::webview::gtk {
namespace {

using namespace std::chrono_literals;

// How long a call from another thread waits for the main thread to take it.
constexpr auto kMainThreadBound = 5s;

struct KeyName {
  std::string_view code;    // the framework's key code
  std::string_view keysym;  // the X keysym name
};
constexpr std::array<KeyName, 9> kNamedKeys = {{{"Space", "space"},
                                                {"Enter", "Return"},
                                                {"Escape", "Escape"},
                                                {"Tab", "Tab"},
                                                {"Backspace", "BackSpace"},
                                                {"ArrowUp", "Up"},
                                                {"ArrowDown", "Down"},
                                                {"ArrowLeft", "Left"},
                                                {"ArrowRight", "Right"}}};

std::optional<std::string> keysym_name(std::string_view key) {
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') {
    // Lower case: the keysym of the unshifted key, the one a grab is made on.
    return std::string(1, static_cast<char>(key[3] - 'A' + 'a'));
  }
  if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') {
    return std::string(1, key[5]);
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int number = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (key[1] == '0' || number < 1 || number > 24) return std::nullopt;
    return std::string(key);
  }
  for (const KeyName& named : kNamedKeys) {
    if (named.code == key) return std::string(named.keysym);
  }
  return std::nullopt;
}

// keybinder reports presses only: it reads no KeyRelease of a grab, so no release is delivered.
// The press goes on through the main queue rather than from inside keybinder's dispatch, so a
// handler that unregisters the hotkey does not change keybinder's list while it walks it.
void on_press(const char*, void* data) {
  auto* grab = static_cast<HotkeyGrab*>(data);
  grab->main.post([backend = grab->backend, hotkey = grab->hotkey] {
    if (BackendHost* host = backend->host()) host->shortcut_event(hotkey, ShortcutState::kPressed);
  });
}

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool keybinder_ready() {
  static const bool ready = [] {
    if (!keybinder_supported()) return false;
    keybinder_init();
    return true;
  }();
  return ready;
}

}  // namespace

std::expected<std::string, Error> accelerator_text(const Hotkey& hotkey) {
  constexpr std::array<std::pair<Modifier, std::string_view>, 4> kModifierNames = {
      {{kModifierAlt, "<Alt>"},
       {kModifierCtrl, "<Control>"},
       {kModifierShift, "<Shift>"},
       {kModifierSuper, "<Super>"}}};
  const auto refused = [&] {
    return std::unexpected(
        Error("the shortcut " + hotkey_text(hotkey) + " cannot be expressed as an X11 key grab"));
  };
  std::string text;
  std::uint32_t known = 0;
  for (const auto& [bit, name] : kModifierNames) {
    known |= bit;
    if (hotkey.modifiers & bit) text.append(name);
  }
  if ((hotkey.modifiers & ~known) != 0) return refused();
  auto key = keysym_name(hotkey.key);
  if (!key) return refused();
  return text + *key;
}

template <class Task>
std::expected<void, Error> GtkBackend::on_main_thread(Task task) {
  if (is_main_thread()) return task();
  // The wait is bounded: a task the main thread has not begun by then never runs, so a late
  // grab cannot appear after the caller was told it failed.
  enum class Stage { kQueued, kRunning, kDone, kAbandoned };
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::kQueued;
    std::expected<void, Error> result;
  };
  auto wait = std::make_shared<Wait>();
  main_thread().post([wait, task = std::move(task)]() mutable {
    {
      std::lock_guard lock(wait->mutex);
      if (wait->stage == Stage::kAbandoned) return;
      wait->stage = Stage::kRunning;
    }
    auto result = task();
    std::lock_guard lock(wait->mutex);
    wait->result = std::move(result);
    wait->stage = Stage::kDone;
    wait->changed.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  if (!wait->changed.wait_for(lock, kMainThreadBound,
                              [&] { return wait->stage == Stage::kDone; })) {
    if (wait->stage == Stage::kQueued) {
      wait->stage = Stage::kAbandoned;
      return std::unexpected(Error(ErrorKind::kTimeout, "the main thread did not answer in time"));
    }
    wait->changed.wait(lock, [&] { return wait->stage == Stage::kDone; });
  }
  return std::move(wait->result);
}

std::expected<void, Error> GtkBackend::register_hotkey(const Hotkey& hotkey) {
  return on_main_thread([this, hotkey]() -> std::expected<void, Error> {
    auto accelerator = accelerator_text(hotkey);
    if (!accelerator) return std::unexpected(accelerator.error());
    if (hotkeys_.contains(*accelerator)) {
      return std::unexpected(
          Error("the shortcut " + hotkey_text(hotkey) + " is already registered"));
    }
    if (!keybinder_ready()) {
      return std::unexpected(Error("global shortcuts need the X11 display: " + hotkey_text(hotkey) +
                                   " not registered"));
    }
    // A key the keyboard map does not have cannot be grabbed; say so rather than blame others.
    const std::string keysym = accelerator->substr(accelerator->rfind('>') + 1);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    const guint keyval = gdk_keyval_from_name(keysym.c_str());
    const bool on_keyboard =
        keyval != GDK_KEY_VoidSymbol &&
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &count) &&
        count > 0;
    g_free(keys);
    if (!on_keyboard) {
      return std::unexpected(
          Error("the shortcut " + hotkey_text(hotkey) + " has no key on this keyboard"));
    }
    auto grab = hotkeys_.emplace(*accelerator, HotkeyGrab{main_thread(), this, hotkey}).first;
    // keybinder's warning when the X server refuses the grab is not printed: the caller gets
    // the error. A refused grab means another client holds the combination.
    const guint quiet = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, &drop_message, nullptr);
    const bool grabbed =
        keybinder_bind_full(accelerator->c_str(), &on_press, &grab->second, nullptr);
    g_log_remove_handler(nullptr, quiet);
    if (!grabbed) {
      hotkeys_.erase(grab);
      return std::unexpected(Error("the shortcut " + hotkey_text(hotkey) +
                                   " could not be registered: another program holds it"));
    }
    return {};
  });
}

std::expected<void, Error> GtkBackend::unregister_hotkey(const Hotkey& hotkey) {
  return on_main_thread([this, hotkey]() -> std::expected<void, Error> {
    auto accelerator = accelerator_text(hotkey);
    if (!accelerator) return std::unexpected(accelerator.error());
    auto it = hotkeys_.find(*accelerator);
    if (it == hotkeys_.end() || !(it->second.hotkey == hotkey)) {
      return std::unexpected(Error(ErrorKind::kNotFound,
                                   "the shortcut " + hotkey_text(hotkey) + " is not registered"));
    }
    keybinder_unbind(accelerator->c_str(), &on_press);
    hotkeys_.erase(it);
    return {};
  });
}

void GtkBackend::release_hotkeys() {
  for (const auto& [accelerator, grab] : hotkeys_) {
    keybinder_unbind(accelerator.c_str(), &on_press);
  }
  hotkeys_.clear();
}

}  // namespace platform::webview::gtk
