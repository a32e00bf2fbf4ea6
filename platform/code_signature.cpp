// The code-signature checks: a checker program run with a bounded run time, the Linux answer, and
// the fake.
#include "platform/code_signature.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/spawn.h"

// Runs an external checker on a program file and turns its exit status into a yes or no. verify()
// starts the child with posix_spawn, then alternates a non-blocking waitpid with a short sleep
// until the child ends or its time is up. The time and the sleep come from the injected clock and
// sleeper, so a test can drive the wait. The factories below choose the checker for the platform,
// and the fake replaces the child with an answer held under a mutex.
extern char** environ;

namespace platform {
namespace {

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends. A signal may interrupt it first, and
  // without the retry the child would stay a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessCodeSignature::ProcessCodeSignature(std::string checker, std::vector<std::string> args,
                                           const base::Clock& clock, base::Sleeper& sleeper)
    : checker_(std::move(checker)), args_(std::move(args)), clock_(clock), sleeper_(sleeper) {}

bool ProcessCodeSignature::verify(const std::filesystem::path& program) {
  // The checker gets the null device on its standard streams and no other descriptor.
  base::SpawnSettings spawn;
  spawn.redirect(-1, STDIN_FILENO, O_RDONLY);
  spawn.redirect(-1, STDOUT_FILENO, O_WRONLY);
  spawn.redirect(-1, STDERR_FILENO, O_WRONLY);
  spawn.close_the_rest();
  if (spawn.error() != 0) return false;

  std::vector<std::string> words;
  words.reserve(args_.size() + 2);
  words.push_back(checker_);
  words.insert(words.end(), args_.begin(), args_.end());
  words.push_back(program.string());
  std::vector<char*> argv;
  // The pointers are taken only once words is complete, since a later push_back could move the
  // strings. Four arguments give six words and seven argv entries, the last one null.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success, and does not report through
  // errno.
  if (posix_spawn(&pid, checker_.c_str(), spawn.actions(), spawn.attributes(), argv.data(),
                  environ) != 0) {
    return false;
  }
  const std::int64_t start = clock_.monotonic_ms();
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    // The raw wait status is 0 only for a normal exit with code 0; an exit with 3 or a death by
    // signal gives another value.
    if (ended == pid) return status == 0;
    // The limit is tested after waitpid, so a checker that ended during the last sleep still
    // counts. With exact 20 ms sleeps, the 500th brings the elapsed time to 10000 and the next
    // pass kills.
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
    // Both values are copied under the lock and the hook runs after it is released, so the hook
    // may call this fake again. A set_answer() made inside the hook changes the next verify(), not
    // this one.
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
