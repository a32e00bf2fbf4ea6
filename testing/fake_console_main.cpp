// veldro-fake-console: the fake company console as a program of its own, so a person can point
// the application at it (http://127.0.0.1:PORT/ is a console address it accepts). It answers as
// a console would (the live console over the script's records) and is the relay too. Prints its
// address, then what a person may want to know (a device link code to confirm, a task done, a
// consent, a desktop action, a folder shared), and with --verbose one line per request received
// too; a link code typed on its standard input confirms that link. Ends on SIGINT or SIGTERM.
// With --https it serves https with a leaf of a test CA, whose file it names: the desktop and
// folder routes need https on port 443.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "testing/fake_console.h"
#include "testing/live_console.h"

namespace {

constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

int usage() {
  std::cerr << "usage: veldro-fake-console --port N [--script FILE] [--https] [--verbose]\n"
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
  bool https = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--https" && !https) {
      https = true;
      continue;
    }
    if (arg == "--verbose" && !verbose) {
      verbose = true;
      continue;
    }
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
  sigset_t ending_signals;
  sigemptyset(&ending_signals);
  sigaddset(&ending_signals, SIGINT);
  sigaddset(&ending_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending_signals, nullptr);

  fixtures::FakeConsole console(
      *port, https ? fixtures::FakeConsole::Scheme::kHttps : fixtures::FakeConsole::Scheme::kHttp);
  std::mutex out;
  const auto print = [&out](const std::string& line) {
    std::lock_guard lock(out);
    std::cout << line << std::endl;
  };
  fixtures::LiveConsole::Options options;
  options.say = [&print](const std::string& line) { print("veldro-fake-console: " + line); };
  fixtures::LiveConsole live(
      console, script.value_or(base::json::Value{{"routes", base::json::Value::array()}}),
      std::move(options));
  // Every request only when asked for: the page's refreshes would bury the lines a person needs.
  if (verbose) {
    console.on_request([&print](const fixtures::RecordedRequest& request, int status) {
      print(request.method + " " + request.target + " " + std::to_string(status));
    });
  }
  print("veldro-fake-console: listening on " + console.address());
  if (https) print("veldro-fake-console: test CA in " + console.ca_file());
  // A device link code typed here confirms that link, as the employee does on its page.
  std::atomic<bool> ending = false;
  std::thread reader([&] {
    std::string pending;
    while (!ending.load()) {
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 200) <= 0 || (in.revents & (POLLIN | POLLHUP)) == 0) continue;
      char chunk[256];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return;  // no terminal, or its end
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string code;
        for (char c : pending.substr(0, end)) {
          if (!std::isspace(static_cast<unsigned char>(c))) {
            code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
        }
        pending.erase(0, end + 1);
        if (code.empty()) continue;
        // A confirmed link says so itself.
        if (!live.confirm_link(code)) print("veldro-fake-console: no link waits for " + code);
      }
    }
  });
  int signal = 0;
  sigwait(&ending_signals, &signal);
  ending = true;
  reader.join();
  return 0;
}
