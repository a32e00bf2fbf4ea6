// fake_qor_driver: a stand-in for the driver helper executable in tests. "serve" binds the
// helper's socket and answers the daemon protocol (metadata, trusted session begin, call, resume,
// end, session_end) until its standard input ends; "worker" answers the private worker line
// protocol on its standard input and output. It traces its arguments, environment and every line
// to a file, and a scenario file makes it misbehave on demand.
//
// Serve mode keeps both files beside its socket: "fake_qor_driver.scenario.json" (read at start,
// optional; when there is none there, the one beside its own executable, as scripts/trial puts
// it) and "fake_qor_driver.trace" (appended). Worker mode takes them as --scenario and --trace.
// Scenario keys (all optional):
//   "exit_before_bind": N      exit with status N at once
//   "bind": false              never bind; wait for the end of standard input
//   "socket_mode": M           chmod the socket to M (decimal of the octal mode) after binding
//   "socket_owner": U          chown the socket to user U after binding (needs root)
//   "serve_from_fork": true    a forked process of its own binds and serves the socket, claiming
//                              in its metadata the pid of the process that was launched
//   "ignore_stdin_eof": true   keep running after standard input ends (until killed)
//   "metadata": {...}          members that replace those of the metadata reply ("pid", ...)
//   "results": {"tool": R}     the result of a call of that tool
//   "replies": [rule...]       misbehaviour per request, first matching rule with uses left:
//     {"method": M, "name": T, "times": N (default 1, -1 for ever),
//      "raw": "text" (sent as it is) | "raw_hex": "hex" (those bytes, any bytes) |
//      "split": true (the normal reply in pieces) |
//      "close": true (close without a reply; after "raw": close after those bytes) |
//      "silent": true (never answer) | "exit": N (exit with status N without a reply; with
//      "linger_ms": M its socket and this connection close first, and it exits M ms later) |
//      "kill": true (end by SIGKILL without a reply) |
//      "hold": "name" (answer as usual once a file of that name exists beside the socket) |
//      "delay_ms": N (the normal reply, N ms late) |
//      "drip_ms": N (the normal reply a byte at a time, N ms apart) |
//      "twice": true (the normal reply, sent twice in a row) |
//      "flood": N (a reply line of N bytes that is no record) |
//      "close_input": true (worker: close standard input, answer, then wait to be killed)}
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "driver/contract/tool_index.h"

extern char** environ;

namespace {

using base::json::Value;

std::mutex g_mutex;  // guards everything below
int g_trace = -1;
Value g_scenario = Value::object();
std::vector<int> g_rule_uses;  // uses left per rule in "replies"
std::string g_bundle_id;
std::filesystem::path g_folder;  // the socket's folder
std::string g_credential;
int g_credential_counter = 0;
pid_t g_claimed_pid = 0;  // the pid the metadata gives: this process' own unless it forked
int g_listener = -1;
bool g_session_active = false;

void trace(std::string_view kind, std::string_view text) {
  if (g_trace < 0) return;
  std::string line(kind);
  line += ' ';
  line += text;
  line += '\n';
  (void)!::write(g_trace, line.data(), line.size());
}

void trace_locked(std::string_view kind, std::string_view text) {
  std::lock_guard lock(g_mutex);
  trace(kind, text);
}

void open_trace(const std::string& path) {
  g_trace = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void load_scenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto value = base::json::parse(text.str());
  if (!value || !value->is_object()) {
    std::cerr << "fake_qor_driver: unreadable scenario " << path << "\n";
    std::_Exit(64);
  }
  g_scenario = std::move(*value);
  if (g_scenario.contains("replies")) {
    for (const Value& rule : g_scenario["replies"]) {
      g_rule_uses.push_back(rule.value("times", 1));
    }
  }
}

void trace_start(int argc, char** argv) {
  Value args = Value::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  trace("pid", std::to_string(::getpid()));
  trace("argv", base::json::write(args));
  for (char** entry = environ; *entry != nullptr; ++entry) trace("env", *entry);
}

// The first rule with uses left that matches the request; its uses are counted down.
std::optional<Value> take_rule(const std::string& method, const std::string& name,
                               std::string_view key = "method") {
  if (!g_scenario.contains("replies")) return std::nullopt;
  const Value& rules = g_scenario["replies"];
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Value& rule = rules[i];
    if (rule.value(std::string(key), std::string()) != method) continue;
    if (rule.contains("name") && rule["name"] != name) continue;
    if (g_rule_uses[i] == 0) continue;
    if (g_rule_uses[i] > 0) --g_rule_uses[i];
    return rule;
  }
  return std::nullopt;
}

// The bytes a rule sends as they are: "raw" text or "raw_hex" bytes; nothing for other rules.
std::optional<std::string> raw_bytes(const Value& rule) {
  if (rule.contains("raw")) return rule["raw"].get<std::string>();
  if (rule.contains("raw_hex")) {
    const auto bytes = base::hex_decode(rule["raw_hex"].get<std::string>());
    if (!bytes) return std::string();
    return std::string(bytes->begin(), bytes->end());
  }
  return std::nullopt;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Value metadata_result() {
  Value metadata = {{"driver_version", "0.34.0"},
                    {"contract_version", "0.8.0"},
                    {"tools_list_schema_version", "1"},
                    {"capability_version", "1"},
                    {"mcp_protocol_version", "2025-06-18"},
                    {"pid", g_claimed_pid != 0 ? g_claimed_pid : ::getpid()},
                    {"embedded", true},
                    {"host_bundle_id", g_bundle_id}};
  if (g_scenario.contains("metadata")) {
    for (const auto& [key, value] : g_scenario["metadata"].items()) metadata[key] = value;
  }
  return metadata;
}

// A call's default result: the contract's action tools confirm with evidence, the capture tools
// add an image, the rest echo their arguments.
Value call_result(const std::string& tool, const Value& args) {
  if (g_scenario.contains("results") && g_scenario["results"].contains(tool)) {
    return g_scenario["results"][tool];
  }
  if (qor::contract::is_action_result_tool(tool)) {
    return {{"content", {{{"type", "text"}, {"text", tool + " done"}}}},
            {"structuredContent",
             {{"effect", "confirmed"},
              {"route", "synthetic_events"},
              {"evidence", {{{"kind", "window_change"}}}}}}};
  }
  if (tool == "zoom" || tool == "get_window_state" || tool == "get_desktop_state") {
    return {{"content",
             {{{"type", "text"}, {"text", "captured"}},
              {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}}}};
  }
  return {{"content", {{{"type", "text"}, {"text", tool + " " + base::json::write(args)}}}}};
}

Value ok(Value result) { return {{"ok", true}, {"result", std::move(result)}}; }
Value refused(std::string error) { return {{"ok", false}, {"error", std::move(error)}}; }

// The normal reply to one request line; `bound` is whether this connection holds the session.
Value answer(const Value& request, bool& bound) {
  const std::string method = request.value("method", std::string());
  const Value args = request.contains("args") ? request["args"] : Value();
  if (method == "metadata") return ok(metadata_result());
  if (method == "trusted_session_begin") {
    g_credential = "cred-" + std::to_string(++g_credential_counter);
    g_session_active = true;
    bound = true;
    return ok({{"resume_credential", g_credential}});
  }
  if (method == "trusted_session_resume") {
    const std::string offered =
        args.is_object() ? args.value("resume_credential", std::string()) : std::string();
    if (!g_session_active || offered != g_credential) {
      return refused("resume credential unavailable or already used");
    }
    g_credential = "cred-" + std::to_string(++g_credential_counter);
    bound = true;
    return ok({{"resume_credential", g_credential}});
  }
  if (method == "trusted_session_call") {
    if (!bound || !g_session_active) return refused("no trusted session on this connection");
    return ok(call_result(request.value("name", std::string()), args));
  }
  if (method == "trusted_session_end") {
    g_session_active = false;
    bound = false;
    return Value{{"ok", true}};
  }
  if (method == "session_end") return Value{{"ok", true}};  // the trusted session stays open
  return refused("unknown method " + method);
}

// Waits until `file` exists; false when the peer hung up first.
bool wait_for_file(int fd, const std::filesystem::path& file) {
  for (;;) {
    std::error_code ignored;
    if (std::filesystem::exists(file, ignored)) return true;
    pollfd peer{fd, POLLRDHUP, 0};
    if (::poll(&peer, 1, 5) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return false;
    }
  }
}

void serve_connection(int fd) {
  std::string buffer;
  bool bound = false;
  for (;;) {
    std::size_t end;
    while ((end = buffer.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);

    std::unique_lock lock(g_mutex);
    trace("recv", line);
    auto request = base::json::parse(line);
    if (!request || !request->is_object()) {
      const std::string reply = base::json::write(refused("unreadable request")) + "\n";
      trace("send", reply.substr(0, reply.size() - 1));
      lock.unlock();
      send_all(fd, reply);
      continue;
    }
    const auto rule =
        take_rule(request->value("method", std::string()), request->value("name", std::string()));
    if (rule && rule->value("kill", false)) {
      trace("event", "kill");
      ::raise(SIGKILL);
    }
    if (rule && rule->contains("hold")) {
      trace("event", "hold");
      lock.unlock();
      if (!wait_for_file(fd, g_folder / rule->at("hold").get<std::string>())) {
        ::close(fd);
        return;
      }
      lock.lock();
    }
    if (rule && rule->contains("exit")) {
      trace("event", "exit " + std::to_string(rule->at("exit").get<int>()));
      if (rule->contains("linger_ms")) {
        // A helper on its way out: nobody can connect any more and this connection is gone, but
        // the process is not over yet.
        ::shutdown(g_listener, SHUT_RDWR);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(rule->at("linger_ms").get<int>()));
      }
      std::_Exit(rule->at("exit").get<int>());
    }
    if (rule && rule->value("close", false) && !raw_bytes(*rule)) {
      trace("event", "close");
      lock.unlock();
      ::close(fd);
      return;
    }
    if (rule && rule->value("silent", false)) {
      trace("event", "silent");
      lock.unlock();
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      trace_locked("event", "silent ended");
      ::close(fd);
      return;
    }
    if (const auto raw = rule ? raw_bytes(*rule) : std::nullopt) {
      trace("send", *raw);
      lock.unlock();
      send_all(fd, *raw);
      if (rule->value("close", false)) {
        ::close(fd);
        return;
      }
      continue;
    }
    if (rule && rule->contains("flood")) {
      trace("event", "flood");
      lock.unlock();
      const std::string block(65536, 'x');
      for (std::size_t left = rule->at("flood").get<std::size_t>(); left > 0;) {
        const std::size_t piece = std::min(left, block.size());
        if (!send_all(fd, std::string_view(block).substr(0, piece))) break;
        left -= piece;
      }
      send_all(fd, "\n");
      continue;
    }
    const std::string reply = base::json::write(answer(*request, bound)) + "\n";
    trace("send", reply.substr(0, reply.size() - 1));
    lock.unlock();
    if (rule && rule->contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rule->at("delay_ms").get<int>()));
    }
    if (rule && rule->contains("drip_ms")) {
      const auto pause = std::chrono::milliseconds(rule->at("drip_ms").get<int>());
      for (char byte : reply) {
        if (!send_all(fd, std::string_view(&byte, 1))) break;
        std::this_thread::sleep_for(pause);
      }
    } else if (rule && rule->value("split", false)) {
      const std::size_t third = std::max<std::size_t>(1, reply.size() / 3);
      for (std::size_t at = 0; at < reply.size(); at += third) {
        send_all(fd, std::string_view(reply).substr(at, third));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      send_all(fd, reply);
    }
    if (rule && rule->value("twice", false)) {
      trace_locked("event", "twice");
      send_all(fd, reply);
    }
  }
}

// Returns when standard input ends (the parent's liveness pipe closed).
void wait_for_stdin_eof() {
  char sink[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

[[noreturn]] void finish_after_stdin() {
  wait_for_stdin_eof();
  bool ignore;
  {
    std::lock_guard lock(g_mutex);
    ignore = g_scenario.value("ignore_stdin_eof", false);
    trace("event", ignore ? "stdin closed, ignored" : "stdin closed");
  }
  while (ignore) ::pause();
  std::_Exit(0);
}

// The scenario of serve mode: beside the socket, else beside this executable (the socket's
// folder is the application's choice; the executable's is where whoever placed the helper
// decides).
std::filesystem::path serve_scenario(const std::filesystem::path& socket_folder) {
  constexpr const char* kName = "fake_qor_driver.scenario.json";
  std::error_code error;
  if (std::filesystem::exists(socket_folder / kName, error)) return socket_folder / kName;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return socket_folder / kName;
  return self.parent_path() / kName;
}

int serve(int argc, char** argv) {
  std::string socket_path;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_qor_driver: " << arg << " needs a value\n";
        std::_Exit(2);
      }
      return argv[++i];
    };
    if (arg == "--socket") {
      socket_path = next();
    } else if (arg == "--host-bundle-id") {
      g_bundle_id = next();
    } else if (arg == "--permission-mode" || arg == "--capability-manifest") {
      next();
    } else if (arg != "--embedded" && arg != "--parent-liveness-stdio" &&
               arg != "--no-permissions-gate" && arg != "--approve-capability-manifest" &&
               arg != "--dangerously-bypass-approvals" && arg != "--no-overlay") {
      std::cerr << "fake_qor_driver: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (socket_path.empty()) {
    std::cerr << "fake_qor_driver: --socket is required\n";
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(socket_path).parent_path();
  g_folder = folder;
  open_trace((folder / "fake_qor_driver.trace").string());
  load_scenario(serve_scenario(folder).string());
  trace_start(argc, argv);

  if (g_scenario.contains("exit_before_bind")) return g_scenario["exit_before_bind"].get<int>();
  if (!g_scenario.value("bind", true)) finish_after_stdin();
  if (g_scenario.value("serve_from_fork", false)) {
    // No thread runs yet: the fork is safe. The launched process only waits for its input to end.
    const pid_t launched = ::getpid();
    const pid_t forked = ::fork();
    if (forked < 0) return 5;
    if (forked > 0) finish_after_stdin();
    g_claimed_pid = launched;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(),
              std::min(socket_path.size(), sizeof address.sun_path - 1));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  g_listener = listener;
  // The socket is created private: no moment exists at which others could connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener, 16) != 0) {
    trace_locked("event", std::string("bind failed: ") + std::strerror(errno));
    return 3;
  }
  if (g_scenario.contains("socket_mode")) {
    ::chmod(socket_path.c_str(), static_cast<mode_t>(g_scenario["socket_mode"].get<int>()));
  }
  if (g_scenario.contains("socket_owner")) {
    if (::chown(socket_path.c_str(), static_cast<uid_t>(g_scenario["socket_owner"].get<int>()),
                static_cast<gid_t>(-1)) != 0) {
      trace_locked("event", std::string("chown failed: ") + std::strerror(errno));
    }
  }
  trace_locked("event", "listening");
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_connection, fd).detach();
    }
  }).detach();
  finish_after_stdin();
}

// Worker mode: one channel answer line per request line on standard input.
int worker(int argc, char** argv) {
  std::string generation;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--generation") {
      generation = argv[i + 1];
    } else if (arg == "--scenario") {
      load_scenario(argv[i + 1]);
    } else if (arg == "--trace") {
      open_trace(argv[i + 1]);
    } else {
      std::cerr << "fake_qor_driver: unknown argument " << arg << "\n";
      return 2;
    }
  }
  trace_start(argc, argv);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::lock_guard lock(g_mutex);
    trace("recv", line);
    auto request = base::json::parse(line);
    if (!request || !request->is_object()) return 4;
    const std::string operation = request->value("operation", std::string());
    const auto rule = take_rule(operation, request->value("name", std::string()), "operation");
    if (rule && rule->value("close", false)) return 0;
    if (rule && rule->value("silent", false)) continue;
    // Closed before the answer goes out, so the client's next request finds it closed.
    const bool close_input = rule && rule->value("close_input", false);
    if (close_input) ::close(STDIN_FILENO);
    std::string reply;
    if (const auto raw = rule ? raw_bytes(*rule) : std::nullopt) {
      reply = *raw;
    } else {
      Value answer = {{"protocol_version", 1},
                      {"request_id", request->value("request_id", std::uint64_t{0})},
                      {"generation", generation},
                      {"ok", true},
                      {"completion", "completed"}};
      if (operation == "metadata") {
        answer["result"] = metadata_result();
      } else if (operation == "bind_session") {
        answer["result"] = {{"session_handle", "wh-1"}};
      } else if (operation == "call") {
        answer["result"] =
            call_result(request->value("name", std::string()),
                        request->contains("arguments") ? (*request)["arguments"] : Value());
      }
      reply = base::json::write(answer) + "\n";
    }
    trace("send", reply.substr(0, reply.find_last_not_of('\n') + 1));
    std::cout << reply << std::flush;
    while (close_input) ::pause();
  }
  trace("event", "stdin closed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc, argv);
  if (mode == "worker") return worker(argc, argv);
  std::cerr << "usage: fake_qor_driver serve --socket PATH ... | worker --generation G\n";
  return 2;
}
