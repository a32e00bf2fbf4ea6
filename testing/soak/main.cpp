// veldro-soak: breaks running flows of the whole system at seeded points and checks that it
// recovers. Each seed runs in a child process of its own, so a run that crashes or hangs is
// reported as such and leaves the next one untouched.
//
//   veldro-soak --seed N                 one seed, one line
//   veldro-soak --first-seed S --runs K  seeds S to S+K-1, then "N passed, M failed"
//   --kill-app                           kill the real program instead (see kill_app.h)
//   --jobs J                             run J seeds at once (default 1)
//   --list                               only name what each seed would do
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/soak/kill_app.h"
#include "testing/soak/plan.h"
#include "testing/soak/run.h"

namespace {

using namespace std::chrono_literals;

// A run that has not ended by then is stopped and reported.
constexpr auto kRunBound = 240s;

// Holds the parsed command line. Both forms store their starting seed in `first`; `single` tells
// main() to run just that seed, ignore `runs` and leave out the totals.
struct Arguments {
  std::uint64_t first = 1;
  std::uint64_t runs = 1;
  bool single = false;
  bool kill_app = false;
  bool list = false;
  unsigned jobs = 1;
};

// The whole text must be an unsigned decimal that fits 64 bits: an empty string, "-1", "12x" or a
// larger number gives nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Arguments> read_arguments(int argc, char** argv) {
  Arguments out;
  bool first_given = false;
  bool runs_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // These two take no value, so they are handled before the code below consumes the next
    // argument as a number.
    if (arg == "--kill-app" || arg == "--list") {
      (arg == "--list" ? out.list : out.kill_app) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const auto value = number(argv[++i]);
    if (!value) return std::nullopt;
    if (arg == "--seed") {
      out.first = *value;
      out.single = true;
    } else if (arg == "--first-seed") {
      out.first = *value;
      first_given = true;
    } else if (arg == "--runs") {
      out.runs = *value;
      runs_given = true;
    } else if (arg == "--jobs" && *value >= 1 && *value <= 64) {
      out.jobs = static_cast<unsigned>(*value);
    } else {
      // Reached by an unknown option, and also by --jobs 0 or --jobs 65, because the range is part
      // of that branch's condition.
      return std::nullopt;
    }
  }
  // --seed excludes the range options, and without it both of them are required.
  if (out.single && (first_given || runs_given)) return std::nullopt;
  if (!out.single && !(first_given && runs_given)) return std::nullopt;
  return out;
}

// Needs only the seed, so the parent can name the flow of a child that died without writing
// anything.
std::string describe_seed(std::uint64_t seed, bool kill_app) {
  return "seed " + std::to_string(seed) + ": " +
         (kill_app ? soak::kill_app::describe(soak::kill_app::plan(seed))
                   : soak::describe(soak::plan(seed)));
}

// One seed in a child process.
struct Child {
  std::uint64_t seed = 0;
  pid_t pid = -1;
  // Read end of the pipe that carries the child's line; finish() closes it.
  int output = -1;
  std::string line;
  // Taken before the fork; finish() counts the time limit from here, including time spent queued
  // behind older children.
  std::chrono::steady_clock::time_point started;
};

Child start(std::uint64_t seed, bool kill_app) {
  Child child;
  child.seed = seed;
  child.started = std::chrono::steady_clock::now();
  int fds[2];
  // O_CLOEXEC keeps the pipe out of programs the run executes; one that outlived the child would
  // otherwise hold the write end open and finish() would see no end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return child;
  // Empties the stdio buffers so the child does not inherit a copy of text still waiting to be
  // printed.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string line;
    if (kill_app) {
      line = soak::kill_app::run_seed(seed);
    } else {
      soak::Options options;
      options.helper = VELDRO_FAKE_QOR_DRIVER;
      line = soak::run_seed(options, seed);
    }
    line += '\n';
    // write() may take only part of the line, so the rest is sent again. With SIGPIPE ignored in
    // main(), a closed reader shows up as an error and ends the loop.
    for (std::string_view left = line; !left.empty();) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Leaves without running exit handlers or static destructors copied from the parent. The
    // status is 0 even for a failed seed, since the verdict travels in the text.
    std::_Exit(0);
  }
  ::close(fds[1]);
  child.pid = pid;
  child.output = fds[0];
  return child;
}

// Reads what the child wrote until it ends; the child's line, or the reason it has none.
std::string finish(Child& child, bool kill_app) {
  const auto deadline = child.started + kRunBound;
  std::string out;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    pollfd p{child.output, POLLIN, 0};
    // Waits at most a second at a time; a timeout or an interrupted call goes back to the deadline
    // check.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.output);
  // Must precede the wait below, which would otherwise block on a hung child.
  if (timed_out) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // Text received from the child takes precedence over how it ended; the reasons below are only
  // for a silent child.
  if (!out.empty()) return out;
  const std::string head = describe_seed(child.seed, kill_app) + ": FAILED ";
  if (timed_out) {
    return head + "Bounded: the run did not end within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRunBound).count()) +
           " s";
  }
  if (WIFSIGNALED(status)) {
    return head + "Live: the run ended with signal " + std::to_string(WTERMSIG(status));
  }
  return head + "Live: the run ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: veldro-soak [--kill-app] (--seed N | --first-seed S --runs K) "
                 "[--jobs J] [--list]\n");
    return 2;
  }
  // One past the last seed: --first-seed 5 --runs 3 gives 8, so seeds 5, 6 and 7 run.
  const std::uint64_t end = arguments->first + (arguments->single ? 1 : arguments->runs);
  if (arguments->list) {
    for (std::uint64_t seed = arguments->first; seed < end; ++seed) {
      std::printf("%s\n", describe_seed(seed, arguments->kill_app).c_str());
    }
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Done before the first fork so that every child inherits the session's environment.
  if (arguments->kill_app) {
    if (auto status = soak::kill_app::enter_session(argc, argv)) return *status;
  }
  std::deque<Child> running;
  std::map<std::uint64_t, std::string> lines;
  std::uint64_t next = arguments->first;
  std::uint64_t printed = arguments->first;
  std::size_t passed = 0;
  std::size_t failed = 0;
  auto print_ready = [&] {
    // Prints consecutive seeds from `printed` on and stops at the first one without a result,
    // which keeps the output in seed order.
    for (auto it = lines.find(printed); it != lines.end(); it = lines.find(printed)) {
      std::printf("%s\n", it->second.c_str());
      std::fflush(stdout);
      // A seed passes only if its line ends in ": ok"; anything else, including a reason made up
      // by finish(), counts as failed.
      const bool ok = it->second.ends_with(": ok");
      ok ? ++passed : ++failed;
      lines.erase(it);
      ++printed;
    }
  };
  while (next < end || !running.empty()) {
    while (next < end && running.size() < arguments->jobs) {
      running.push_back(start(next++, arguments->kill_app));
    }
    // Waits for the oldest child, not the first to end. With --jobs 2, seed 3 starts once seed 1
    // is finished, even if seed 2 ended earlier.
    Child child = std::move(running.front());
    running.pop_front();
    lines[child.seed] = finish(child, arguments->kill_app);
    print_ready();
  }
  if (!arguments->single) std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
