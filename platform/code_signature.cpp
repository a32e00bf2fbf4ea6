// The code-signature checks: a checker program run with a bounded run time, the Linux answer, and
// the fake.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {
namespace {

// The checker's spawn settings: default signal handling with nothing blocked, the null device on
// its standard streams, and no other descriptor of this process.
class CheckerSpawn {
 public:
  CheckerSpawn() {
    error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    have_actions_ = true;
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ != 0) return;
    have_attributes_ = true;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
    error_ = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error_ == 0) {
      error_ =
          posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    const int flags[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3 && error_ == 0; ++fd) {
      error_ = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags[fd], 0);
    }
    if (error_ == 0) {
      error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }
  }
  ~CheckerSpawn() {
    if (have_attributes_) posix_spawnattr_destroy(&attributes_);
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
  }
  CheckerSpawn(const CheckerSpawn&) = delete;
  CheckerSpawn& operator=(const CheckerSpawn&) = delete;

  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool have_actions_ = false;
  bool have_attributes_ = false;
  int error_ = 0;
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessCodeSignature::ProcessCodeSignature(std::string checker, std::vector<std::string> args,
                                           const base::Clock& clock, base::Sleeper& sleeper)
    : checker_(std::move(checker)), args_(std::move(args)), clock_(clock), sleeper_(sleeper) {}

bool ProcessCodeSignature::verify(const std::filesystem::path& program) {
  CheckerSpawn spawn;
  if (spawn.error() != 0) return false;

  std::vector<std::string> words;
  words.reserve(args_.size() + 2);
  words.push_back(checker_);
  words.insert(words.end(), args_.begin(), args_.end());
  words.push_back(program.string());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, checker_.c_str(), spawn.actions(), spawn.attributes(), argv.data(),
                  environ) != 0) {
    return false;
  }
  const std::int64_t start = clock_.monotonic_ms();
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status == 0;
    if (ended < 0 || clock_.monotonic_ms() - start >= kTimeLimitMs) {
      kill_and_reap(pid);
      return false;
    }
    sleeper_.sleep_for(kPollMs);
  }
}

std::unique_ptr<ProcessCodeSignature> codesign(std::string requirement, const base::Clock& clock,
                                               base::Sleeper& sleeper) {
  return std::make_unique<ProcessCodeSignature>(
      "/usr/bin/codesign",
      std::vector<std::string>{"--verify", "--strict", "-R", std::move(requirement)}, clock,
      sleeper);
}

std::shared_ptr<CodeSignature> system_code_signature(std::string requirement) {
#if defined(__APPLE__)
  return codesign(std::move(requirement));
#else
  (void)requirement;
  return std::make_shared<PinnedOnlyCodeSignature>();
#endif
}

bool FakeCodeSignature::verify(const std::filesystem::path& program) {
  std::function<void(const std::filesystem::path&)> during;
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    asked_.push_back(program);
    during = during_;
    answer = answer_;
  }
  if (during) during(program);
  return answer;
}

void FakeCodeSignature::set_answer(bool answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

void FakeCodeSignature::set_during(std::function<void(const std::filesystem::path&)> during) {
  std::lock_guard lock(mutex_);
  during_ = std::move(during);
}

std::vector<std::filesystem::path> FakeCodeSignature::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace platform
