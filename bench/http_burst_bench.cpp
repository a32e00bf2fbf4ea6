// A cold burst of K HTTPS GETs at once (K = 1, 8, 32, 81) through a client made as the workspace
// bridge makes its own, against a loopback HTTPS server, next to `curl --parallel` with the same
// trust (the system roots plus the server's test CA) in the same run; prints p50 and p99 of each
// request's time and the ratio of the p50s. Each round starts with a new client (no connection to
// reuse); the first round of the run also pays for parsing the roots.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http.h"
#include "bench/run_program.h"
#include "testing/loopback_server.h"
#include "testing/test_certs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "console.example";

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// One round: a new client, K threads released at once, each request's time in ms.
std::vector<double> our_round(const base::HttpRouting& routing, int k) {
  base::HttpPolicy policy;
  policy.schemes = {"https"};
  policy.connect_timeout_ms = 5'000;  // the workspace bridge's limits
  policy.total_timeout_ms = 15'000;
  policy.routing = routing;
  base::HttpClient client(policy);
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  Clock::time_point start;
  std::vector<double> times(static_cast<std::size_t>(k), -1);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < k; ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock lock(mutex);
          go.wait(lock, [&] { return started; });
        }
        base::HttpRequest request;
        request.url = std::string("https://") + kHost + "/hosted/me";
        request.bearer = "acme-access-0123";
        auto result = client.send(request);
        if (!result || result->status != 200) {
          std::fprintf(
              stderr, "request failed: %s\n",
              result ? std::to_string(result->status).c_str() : result.error().detail.c_str());
          return;
        }
        times[static_cast<std::size_t>(i)] =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    }
    {
      std::lock_guard lock(mutex);
      start = Clock::now();
      started = true;
    }
    go.notify_all();
  }
  return times;
}

// curl --parallel with K transfers of the same URL; each transfer's own total time in ms.
std::optional<std::vector<double>> curl_round(const fixtures::LoopbackServer& server,
                                              const std::string& ca_bundle, int k) {
  std::vector<std::string> args = {"curl",
                                   "-s",
                                   "--no-progress-meter",
                                   "--parallel",
                                   "--parallel-immediate",
                                   "--parallel-max",
                                   std::to_string(std::max(k, 1)),
                                   "--noproxy",
                                   "*",
                                   "--cacert",
                                   ca_bundle,
                                   "--connect-to",
                                   server.connect_to(kHost),
                                   "-H",
                                   "Authorization: Bearer acme-access-0123",
                                   "-w",
                                   "%{time_total}\\n"};
  for (int i = 0; i < k; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(std::string("https://") + kHost + "/hosted/me");
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto text = bench::run_program("curl", argv.data(), {.quiet_errors = true});
  if (!text) return std::nullopt;
  std::vector<double> times;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    times.push_back(std::strtod(text->substr(at, end - at).c_str(), nullptr) * 1e3);
    at = end + 1;
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  fixtures::LoopbackServer server(fixtures::LoopbackServer::Tls::kOn, {kHost});
  fixtures::ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::string(1024, 'x');
  server.script("/hosted/me", reply);
  const base::HttpRouting routing = server.routing(kHost);
  auto bundle = base::http_detail::trust_bundle(server.ca_file());
  if (!bundle) {
    std::fprintf(stderr, "%s\n", bundle.error().c_str());
    return 1;
  }
  fixtures::TempDir dir;
  const std::string bundle_file = dir.write("bundle.pem", *bundle).string();

  for (int k : {1, 8, 32, 81}) {
    std::vector<double> ours;
    std::vector<double> curl;
    bool curl_ok = true;
    for (int round = 0; round < rounds; ++round) {
      for (double t : our_round(routing, k)) {
        if (t < 0) return 1;
        ours.push_back(t);
      }
      auto theirs = curl_round(server, bundle_file, k);
      if (!theirs) curl_ok = false;
      if (theirs) curl.insert(curl.end(), theirs->begin(), theirs->end());
    }
    const double p50 = percentile(ours, 0.5);
    std::printf("cold burst K=%d (%d rounds): ours p50 %.1f ms p99 %.1f ms", k, rounds, p50,
                percentile(ours, 0.99));
    if (curl_ok && !curl.empty()) {
      const double curl_p50 = percentile(curl, 0.5);
      std::printf("; curl --parallel p50 %.1f ms p99 %.1f ms; p50 ratio %.2f", curl_p50,
                  percentile(curl, 0.99), curl_p50 > 0 ? p50 / curl_p50 : 0.0);
    } else {
      std::printf("; curl failed");
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("roots parsed in this process: %llu time(s)\n",
              static_cast<unsigned long long>(base::http_detail::trust_parses()));
  return 0;
}
