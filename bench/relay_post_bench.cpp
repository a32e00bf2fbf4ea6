// Round trips per second of relay::Transport::post against the fake relay with a small body,
// next to plain libcurl round trips on the same server in the same run; prints their ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/desktop/relay.h"
#include "testing/fake_relay.h"

namespace {

using base::json::Value;
using fixtures::FakeRelay;

// Both benchmarks send this same body, so their rates differ by client and not by payload. The id
// is 35 characters long: the three of "ss-" plus 32 fives.
const Value kBody = {{"session_id", "ss-" + std::string(32, '5')}};
const std::string kToken = "dt-" + std::string(48, 'A');

// Built on the first call, by whichever benchmark runs first, and then shared by the rest. The
// "stop" reply is registered before the pointer is published, so no caller sees a relay without
// it. The object is never deleted, so no destructor runs at exit.
FakeRelay& relay() {
  static FakeRelay* relay = [] {
    auto* r = new FakeRelay();
    r->reply_json("stop", {{"stopped", true}});
    return r;
  }();
  return *relay;
}

// The transport is created before the loop, so its construction stays out of the measured time and
// one object serves all iterations. A failed post returns straight from the loop, because the
// benchmark library requires leaving it after SkipWithError.
void BM_TransportPost(benchmark::State& state) {
  auto https = veldro::relay::Https::create(FakeRelay::kAddress, relay().routing());
  if (!https) return state.SkipWithError("transport not built");
  for (auto _ : state) {
    auto reply = https->post("stop", kBody, kToken, 65'536);
    if (!reply) return state.SkipWithError("post failed");
    benchmark::DoNotOptimize(reply->value);
  }
  state.SetItemsProcessed(state.iterations());
}

// libcurl may deliver one response in several pieces, so each is appended. Returning anything but
// the full size * count would make libcurl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The test routing trusts the system roots plus the test CA; curl gets the same roots as one
// in-memory bundle. Production adds no CA.
std::string system_and_test_roots(const std::string& test_ca_file) {
  CURL* curl = curl_easy_init();
  char* system_file = nullptr;
  // No transfer is made on this handle; it only tells which CA file libcurl uses by default. The
  // pointer may stay null, which becomes an empty path that the loop skips.
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_file);
  std::string bundle;
  for (const std::string& path : {std::string(system_file ? system_file : ""), test_ca_file}) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    bundle.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Without a newline at the end of the first file, its last PEM line would run into the BEGIN
    // line of the next certificate, and that one would not parse.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  curl_easy_cleanup(curl);
  return bundle;
}

// The same exchange with one reused libcurl handle: same routing, headers and body. With
// `same_trust` curl trusts the roots the HTTP client trusts under test routing; otherwise only
// the test CA file is named.
void BM_PlainCurlPost(benchmark::State& state, bool same_trust) {
  CURL* curl = curl_easy_init();
  const std::string body = base::json::write(kBody);
  const std::string url = std::string(FakeRelay::kAddress) + "/hosted/desktop/stop";
  const auto routing = relay().routing();
  curl_slist* connect_to = nullptr;
  for (const auto& entry : routing.connect_to)
    connect_to = curl_slist_append(connect_to, entry.c_str());
  curl_slist* headers = nullptr;
  // "Content-Type" replaces the form type libcurl gives a POST by default. "Expect:" with no value
  // stops libcurl from adding that header itself, which could cost a wait for a 100 response.
  const std::vector<std::string> lines{"Origin: https://relay.test",
                                       "Content-Type: application/json",
                                       "Authorization: Bearer " + kToken, "Expect:"};
  for (const auto& header : lines) {
    headers = curl_slist_append(headers, header.c_str());
  }
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  const std::string bundle = system_and_test_roots(routing.extra_ca_file);
  // NOCOPY makes libcurl keep a pointer into `bundle`, so the string must stay unchanged and alive
  // until the handle is cleaned up.
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  if (same_trust) {
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO, routing.extra_ca_file.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this body either; `body` has to outlive every perform. Setting it also
  // turns the request into a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    reply.clear();
    long status = 0;
    // The status is read only after a successful transfer, and anything but 200 ends the run. It
    // breaks instead of returning so that the lists and the handle below are still freed.
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("curl exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_easy_cleanup(curl);
}

// Wall time is what counts here: CPU time would leave out the waiting for the server's answer.
BENCHMARK(BM_TransportPost)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PlainCurlPost, same_trust, true)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PlainCurlPost, test_ca_file, false)->UseRealTime()->MinTime(2.0);

// Console output as usual, plus the round trips per second of each benchmark for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.real_accumulated_time <= 0) continue;
      // Iterations over total seconds, so 10000 iterations in 2.0 seconds give 5000 per second. A
      // later run with the same name replaces the earlier rate.
      rates[run.benchmark_name()] = static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  base::initialize_tls();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Looks up by prefix because the library appends its settings, such as the minimum time, to the
  // registered name. 0 means that no usable run was recorded, for example because a filter left
  // the benchmark out.
  auto rate_of = [&](std::string_view prefix) {
    for (const auto& [name, rate] : reporter.rates) {
      if (name.starts_with(prefix)) return rate;
    }
    return 0.0;
  };
  const double transport = rate_of("BM_TransportPost");
  for (std::string_view baseline :
       {"BM_PlainCurlPost/same_trust", "BM_PlainCurlPost/test_ca_file"}) {
    const double curl = rate_of(baseline);
    // Both rates must be present, which also rules out dividing by zero. 4500 against 5000 prints
    // a ratio of 0.900; above 1 the transport is the faster one.
    if (transport > 0 && curl > 0) {
      std::printf("round trips per second: Transport::post %.0f, %s %.0f, ratio %.3f\n", transport,
                  std::string(baseline).c_str(), curl, transport / curl);
    }
  }
  return 0;
}
