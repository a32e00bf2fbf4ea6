// veldro-fake-console: the fake company console as a program of its own, so a person can point
// the application at it (http://127.0.0.1:PORT/ is a console address it accepts). Prints its
// address, then one line per request received; ends on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "testing/fake_console.h"

namespace {

constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

int usage() {
  std::cerr << "usage: veldro-fake-console --port N [--script FILE]\n"
               "  N: 0 to 65535 (0: any free port)\n"
               "  FILE: {\"routes\": [{\"method\": \"GET\", \"path\": \"/hosted/me\",\n"
               "          \"replies\": [{\"status\": 200, \"json\": {...}}]}]}\n";
  return 2;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Whether 127.0.0.1:`port` can be bound now, so a port in use is a message, not an abort.
bool port_free(std::uint16_t port) {
  if (port == 0) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  std::optional<std::string> script_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port" && !port) {
      port = parse_port(argv[++i]);
      if (!port) return usage();
    } else if (arg == "--script" && !script_path) {
      script_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (!port) return usage();

  std::optional<base::json::Value> script;
  if (script_path) {
    auto text = base::read_bounded(*script_path, kMaxScriptBytes);
    if (!text) {
      std::cerr << "veldro-fake-console: cannot read " << *script_path << ": "
                << text.error().message << "\n";
      return 1;
    }
    auto loaded = fixtures::FakeConsole::load_script(*text);
    if (!loaded) {
      std::cerr << "veldro-fake-console: " << *script_path << ": " << loaded.error() << "\n";
      return 1;
    }
    script = std::move(*loaded);
  }
  if (!port_free(*port)) {
    std::cerr << "veldro-fake-console: port " << *port << " is in use\n";
    return 1;
  }

  // Blocked here, before any thread starts, so that only sigwait below receives them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  fixtures::FakeConsole console(*port);
  if (script) console.apply_script(*script);
  std::mutex out;
  console.on_request([&out](const fixtures::RecordedRequest& request, int status) {
    std::lock_guard lock(out);
    std::cout << request.method << " " << request.target << " " << status << std::endl;
  });
  {
    std::lock_guard lock(out);
    std::cout << "veldro-fake-console: listening on " << console.address() << std::endl;
  }
  int signal = 0;
  sigwait(&ending, &signal);
  return 0;
}
