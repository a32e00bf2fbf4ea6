// Key presses through xdotool and key grabs from a second X connection, for desktop tests.
#include "platform/webview/gtk/test_keys.h"

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/webview/gtk/test_loop.h"

// Sends key presses by running xdotool as a child process, and holds key grabs over an X
// connection of its own. press_until() joins the presses with spin_until(), so the program under
// test handles events between them. A grab is judged by an X error that arrives later: grab()
// installs note_error() for the length of one request and reads the flag it sets.
extern char** environ;

namespace platform::webview::gtk::session {
namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// Set by the error handler while a grab is checked (tests make grabs from one thread).
bool access_refused = false;

// Returning lets the program go on, where Xlib's default handler would end it. Errors other than
// BadAccess are ignored and do not make a grab fail.
int note_error(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) access_refused = true;
  return 0;
}

// Gives 0, which is no valid keycode, both for an unknown name and for a symbol the keyboard
// lacks.
KeyCode keycode(Display* display, std::string_view keysym) {
  const KeySym sym = XStringToKeysym(std::string(keysym).c_str());
  return sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
}

}  // namespace

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  // Pointers are taken only after the insertion above, which may move the strings.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool press_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"key"};
  args.insert(args.end(), keys.begin(), keys.end());
  return xdotool(std::move(args));
}

bool press_until(const std::vector<std::string>& keys, const std::function<bool()>& done,
                 std::chrono::milliseconds bound, std::chrono::milliseconds each) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // `done` is asked first, so nothing is pressed when it already holds.
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    (void)press_keys(keys);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The last wait is cut to the time left: with a bound of 12 s and 5 s for each, the waits are
    // at most 5, 5 and about 2 s.
    spin_until(done, std::min(each, std::max(left, std::chrono::milliseconds(0))));
  }
  return done();
}

OtherClient::OtherClient() : display_(XOpenDisplay(nullptr)) {}

OtherClient::~OtherClient() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

bool OtherClient::grab(std::string_view keysym, unsigned modifiers) {
  Display* display = as_display(display_);
  const KeyCode code = display ? keycode(display, keysym) : 0;
  if (code == 0) return false;
  access_refused = false;
  XErrorHandler previous = XSetErrorHandler(&note_error);
  XGrabKey(display, code, modifiers, DefaultRootWindow(display), True, GrabModeAsync,
           GrabModeAsync);
  // XGrabKey() is only queued and has no reply. XSync() sends it and waits until its error, if
  // any, has reached the handler, so the old handler may return only after this.
  XSync(display, False);
  XSetErrorHandler(previous);
  return !access_refused;
}

void OtherClient::ungrab(std::string_view keysym, unsigned modifiers) {
  Display* display = as_display(display_);
  const KeyCode code = display ? keycode(display, keysym) : 0;
  if (code == 0) return;
  XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
  XSync(display, False);
}

bool OtherClient::has_key(std::string_view keysym) {
  Display* display = as_display(display_);
  return display != nullptr && keycode(display, keysym) != 0;
}

}  // namespace platform::webview::gtk::session
