// Hands a link or a settings pane to the system's opener program (xdg-open here, /usr/bin/open on
// macOS): started directly with one argument, never through a shell, and every child reaped.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

#if defined(__APPLE__)
inline constexpr std::string_view kSystemOpenerProgram = "/usr/bin/open";
#else
inline constexpr std::string_view kSystemOpenerProgram = "/usr/bin/xdg-open";
#endif

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the opener on `target` and returns as soon as it runs; its exit status is not awaited.
  // The error is the system's, when the program could not be started.
  virtual std::expected<void, std::error_code> open(std::string_view target) = 0;
};

// Starts `program` with the target as its only argument, with this process's environment and
// standard streams and no other descriptor. A waiter thread per child reaps it; when no thread
// can be started the child is reaped before open() returns.
class ProcessOpener final : public Opener {
 public:
  explicit ProcessOpener(std::string program = std::string(kSystemOpenerProgram));
  ~ProcessOpener() override;

  std::expected<void, std::error_code> open(std::string_view target) override;
  // As open(), giving the child's process id.
  std::expected<pid_t, std::error_code> start(std::string_view target);
  // Blocks until every child started so far has been reaped.
  void wait_reaped();

  const std::string& program() const { return program_; }

 private:
  struct Waiters;
  std::string program_;
  std::shared_ptr<Waiters> waiters_;
};

// The opener the application uses unless told otherwise.
std::shared_ptr<Opener> system_opener();

// A desktop's own settings program and the one argument that opens its notifications page.
struct SettingsProgram {
  std::string_view program;
  std::string_view argument;
  friend bool operator==(const SettingsProgram&, const SettingsProgram&) = default;
};

// The notification settings of the desktop that `current_desktop` names (XDG_CURRENT_DESKTOP: a
// ":"-separated list, the first known name wins); none for a desktop whose settings are unknown.
std::optional<SettingsProgram> notification_settings_program(std::string_view current_desktop);

// Records the targets it is given and starts nothing; `fail_with` makes every open fail.
class FakeOpener final : public Opener {
 public:
  std::expected<void, std::error_code> open(std::string_view target) override;
  std::vector<std::string> opened() const;
  void fail_with(std::error_code error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::error_code failure_;
};

}  // namespace platform
