// One run of a desktop program for the benchmarks that start the application and the minimal
// WebKitGTK program in a private display: spawned with its own local data folder, followed by the
// lines it prints, and ended with every process it spawned. Also the keyring and the connected
// start those benchmarks prepare.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace bench {

// Waits for every process of `tree` to end; the benchmark is their subreaper, so those left
// behind by their parents become its children and are reaped here. After `patience` the rest
// is killed.
void reap_all(const std::set<pid_t>& tree, std::chrono::milliseconds patience);

// The keyring daemon of the session, unlocked with a throw-away password, so that an access can
// be stored without a prompt. Ended and reaped with this object.
class Keyring {
 public:
  bool start();
  ~Keyring();

 private:
  std::set<pid_t> before_;
};

struct Subject {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path data_home;  // XDG_DATA_HOME of the run
};

class Run {
 public:
  // Spawns the subject with its standard output readable by wait_for_line; false when it could
  // not be spawned.
  bool start(const Subject& subject);
  // Reads the subject's output until it printed `line` (without its line end) or `bound` passed.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds bound);
  pid_t pid() const { return pid_; }
  // Ends the subject and waits for every process it spawned.
  ~Run();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

// Makes the next start of the application in `data_home` a connected one: the console address
// recorded in its local data folder (named `identifier`) and `access` remembered in the keyring.
std::expected<void, std::string> prepare_connected_start(const std::filesystem::path& data_home,
                                                         std::string_view identifier,
                                                         const std::string& console,
                                                         std::string_view access);

// The fake console's script at `path`, checked as the fake console program checks it.
std::expected<base::json::Value, std::string> read_console_script(
    const std::filesystem::path& path);

}  // namespace bench
