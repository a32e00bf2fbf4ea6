// One workspace request (the allow-list, the bearer request through the bounded read, and the
// reply written as the page's JSON text) for a 1 KiB and a 10 MiB reply from the fake console,
// next to curl's own transfer time for the same request in the same run; prints the ratios, and
// the peak memory of a process that takes one 40,000,000-byte reply. Then the whole road into a
// real WebKitGTK page (in a private Xvfb session) for 10 KiB, 1 MiB and 10 MiB bodies, held apart
// and inline: the time from the page's call until it holds the body's bytes, the longest gap of a
// 1 ms timer on the native main thread meanwhile (and that of an idle page first), and curl's
// time for the same request.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/run_program.h"
#include "bench/time_reporter.h"
#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "platform/webview/command.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_session.h"
#include "platform/webview/origin.h"
#include "src/workspace_bridge.h"
#include "src/workspace_policy.h"
#include "src/workspace_state.h"
#include "testing/fake_console.h"

namespace {

namespace ws = veldro::workspace;
namespace policy = veldro::workspace_policy;

constexpr std::size_t kSmall = 1024;
constexpr std::size_t kLarge = 10 * 1024 * 1024;
constexpr std::size_t kPageSmall = 10 * 1024;
constexpr std::size_t kPageMedium = 1024 * 1024;
constexpr const char* kBearer = "acme-access-0123";

fixtures::FakeConsole& console() {
  static fixtures::FakeConsole* console = [] {
    auto* made = new fixtures::FakeConsole();
    for (auto [path, size] : {std::pair{"/hosted/me", kSmall},
                              {"/hosted/sessions", kPageSmall},
                              {"/hosted/tasks", kPageMedium},
                              {"/hosted/knowledge", kLarge},
                              {"/hosted/knowledge/index", std::size_t{ws::kReplyLimit}}}) {
      fixtures::ScriptedReply reply;
      reply.headers = {{"Content-Type", "application/octet-stream"}};
      reply.body.assign(size, '\x7b');
      made->route("GET", path, reply);
    }
    return made;
  }();
  return *console;
}

// What workspace_request does after it has found its caller and binding.
std::size_t one_request(const base::HttpClient& client, const base::Url& base, const char* path) {
  auto url = policy::request_url(base, path, "GET", std::nullopt);
  if (!url) std::abort();
  base::HttpRequest request;
  request.url = url->href();
  request.bearer = kBearer;
  request.headers = {{"accept", "application/octet-stream"}};
  auto response = ws::read_response_bounded(client, request, ws::kReplyLimit);
  if (!response || response->status != 200) std::abort();
  auto reply = platform::webview::json_text_with_bytes(ws::reply_json(*response));
  return platform::webview::json_text_of(reply)->size();
}

base::HttpClient& client() {
  static base::HttpClient* client = [] {
    base::HttpPolicy p;
    p.schemes = {"http", "https"};
    p.total_timeout_ms = ws::kExchangeTimeoutMs;
    p.connect_timeout_ms = ws::kConnectTimeoutMs;
    return new base::HttpClient(p);
  }();
  return *client;
}

void BM_WorkspaceRequest(benchmark::State& state, const char* path) {
  const base::Url base = *base::Url::parse(console().address());
  for (auto _ : state) benchmark::DoNotOptimize(one_request(client(), base, path));
}

// curl's own total time (-w %{time_total}) for one GET of `path` from the console at `address`,
// in seconds, without its start-up; nothing when curl fails.
std::optional<double> curl_seconds(const std::string& address, const char* path) {
  const std::string url = address + std::string(path).substr(1);
  std::string auth = std::string("Authorization: Bearer ") + kBearer;
  std::vector<std::string> args = {"curl",      "-s",
                                   "-o",        "/dev/null",
                                   "--noproxy", "*",
                                   "-H",        auth,
                                   "-H",        "accept: application/octet-stream",
                                   "-w",        "%{time_total}",
                                   url};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto text = bench::run_program("curl", argv.data());
  if (!text) return std::nullopt;
  return std::strtod(text->c_str(), nullptr);
}

// curl's own total time as the iteration time.
void BM_Curl(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    auto seconds = curl_seconds(console().address(), path);
    if (!seconds) return state.SkipWithError("curl failed");
    state.SetIterationTime(*seconds);
  }
}

// Its two halves for the 10 MiB reply: the bounded read, and writing the reply text.
void BM_ReadOnly(benchmark::State& state) {
  const base::Url base = *base::Url::parse(console().address());
  base::HttpRequest request;
  request.url = base.href() + "hosted/knowledge";
  request.bearer = kBearer;
  for (auto _ : state) {
    auto response = ws::read_response_bounded(client(), request, ws::kReplyLimit);
    if (!response) std::abort();
    benchmark::DoNotOptimize(response->bytes.data());
  }
}
void BM_WriteOnly(benchmark::State& state) {
  const ws::Response response{200, "application/octet-stream", std::string(kLarge, '\x7b')};
  for (auto _ : state) benchmark::DoNotOptimize(ws::reply_json(response).size());
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_CAPTURE(BM_WorkspaceRequest, 1KiB, "/hosted/me")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Curl, 1KiB, "/hosted/me")->UseManualTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_WorkspaceRequest, 10MiB, "/hosted/knowledge")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Curl, 10MiB, "/hosted/knowledge")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

// The peak resident size of this process image in KiB (VmHWM starts afresh with exec, unlike
// getrusage's maximum).
long max_rss_kib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// The child: one 40,000,000-byte request; prints the peak resident size before and after.
int one_large_request(const char* address) {
  const long before = max_rss_kib();
  const base::Url base = *base::Url::parse(address);
  const std::size_t text = one_request(client(), base, "/hosted/knowledge/index");
  std::printf("%ld %ld %zu\n", before, max_rss_kib(), text);
  return 0;
}

void report_peak_memory(const char* self) {
  std::string address = console().address();
  std::string flag = "--one-large-request";
  std::string program = self;
  char* argv[] = {program.data(), flag.data(), address.data(), nullptr};
  auto text = bench::run_program("/proc/self/exe", argv, {.search_path = false});
  if (!text) return;
  long before = 0, after = 0;
  std::size_t written = 0;
  if (std::sscanf(text->c_str(), "%ld %ld %zu", &before, &after, &written) != 3) return;
  std::printf(
      "one %llu-byte reply (%zu bytes of JSON text): peak resident %.1f MB, %.1f MB above the "
      "process before the request\n",
      static_cast<unsigned long long>(ws::kReplyLimit), written, after / 1024.0,
      (after - before) / 1024.0);
}

// ---- the road into a real page

namespace wv = platform::webview;
using Clock = std::chrono::steady_clock;

struct PageSize {
  const char* name;
  const char* path;
};
constexpr PageSize kPageSizes[] = {
    {"10KiB", "/hosted/sessions"}, {"1MiB", "/hosted/tasks"}, {"10MiB", "/hosted/knowledge"}};
constexpr int kPageRounds = 10;

// The ways a reply's body may reach the page: held apart and taken by the page's transport (what
// workspace_request does), or inline as base64 in the reply's text (the way before, and what a
// backend without the page extension still does).
struct PageMode {
  const char* name;
  bool held;
};
constexpr PageMode kPageModes[] = {{"held", true}, {"inline", false}};
// How long the page sits idle while the main loop's own gaps are measured.
constexpr int kIdleMs = 2000;

std::string page_script() {
  // First an idle stretch, then each way and size in turn, one call at a time: the time from the
  // call until the page holds the body as bytes (checked by its length), reported at the end,
  // with curl's time for the same request taken just before each call.
  std::string sizes = "[";
  for (const PageSize& size : kPageSizes) {
    sizes += std::string(sizes.size() > 1 ? "," : "") + "['" + size.name + "','" + size.path + "']";
  }
  sizes += "]";
  std::string modes = "[";
  for (const PageMode& mode : kPageModes) {
    modes += std::string(modes.size() > 1 ? "," : "") + "['" + mode.name + "'," +
             (mode.held ? "false" : "true") + "]";
  }
  modes += "]";
  return "var ipc=window.__VELDRO_IPC__;(async function(){var out={};"
         "await ipc.invoke('phase',{name:'idle'});"
         "await new Promise(function(r){setTimeout(r," +
         std::to_string(kIdleMs) +
         ");});"
         "for(var m of " +
         modes + ")for(var s of " + sizes +
         "){var times=[],curls=[],name=s[0]+' '+m[0];"
         "for(var i=0;i<" +
         std::to_string(kPageRounds + 1) +
         ";i++){await ipc.invoke('phase',{name:''});"
         "if(i>0)curls.push(await ipc.invoke('curl',{path:s[1]}));"
         "await ipc.invoke('phase',{name:i>0?name:''});var t=performance.now();"
         "var r=await ipc.invoke('fetch',{path:s[1],inline:m[1]});"
         "if(!(r.bytes instanceof Uint8Array)||r.bytes.length<1)throw new Error('no bytes');"
         "if(i>0)times.push(performance.now()-t);}out[name]=[times,curls];}"
         "await ipc.invoke('phase',{name:''});ipc.invoke('done',out);})()"
         ".catch(function(e){ipc.invoke('done',{error:String(e)});});";
}

// Runs inside a private session: one window whose page calls "fetch", served as
// workspace_request serves it, while a 1 ms timer on the main thread records its longest gap.
int page_bench(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  const base::Url base = *base::Url::parse(argv[2]);
  wv::gtk::set_page_extension_folder(VELDRO_PAGE_EXTENSIONS);
  auto launch = wv::gtk::make_backend(wv::gtk::BackendOptions{"bench.veldro.workspace", false, {}});
  if (!launch || !launch->backend) return 1;
  auto compress = [](std::string_view text) {
    return wv::brotli_compress(text, 5).value_or(std::vector<std::uint8_t>{});
  };
  wv::AppContext context;
  context.package.product_name = "VeldroBot";
  context.package.identifier = "bench.veldro.workspace";
  wv::WindowSettings window;
  window.label = "main";
  window.title = "VeldroBot";
  window.inner_size = {360, 200};
  window.webview.url = "index.html";
  context.windows = {window};
  context.csp = {{"default-src", {"'self'"}},
                 {"script-src", {"'self'"}},
                 {"connect-src", {std::string(wv::kIpcScheme), std::string(wv::kIpcEndpoint)}}};
  for (const char* command : {"fetch", "phase", "curl", "done"}) {
    context.access.push_back({command, wv::GrantTarget::kWindow, "main", true});
  }
  // The context refers to these bytes; sorted by path.
  const std::vector<std::uint8_t> script = compress(page_script());
  const std::vector<std::uint8_t> html = compress(
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<script src=\"/assets/page.js\"></script></head><body></body></html>");
  context.assets.files.push_back(wv::Asset{"/assets/page.js", script});
  context.assets.files.push_back(wv::Asset{"/index.html", html});

  std::mutex mutex;
  std::optional<base::json::Value> result;
  std::string phase;
  std::map<std::string, double> stall_ms;
  Clock::time_point last_tick = Clock::now();
  wv::Builder builder;
  builder.invoke_handler([&](wv::Invoke& call) {
    if (call.command == "phase") {
      std::lock_guard lock(mutex);
      phase = call.payload.value("name", "");
      call.responder.resolve(base::json::Value());
      return true;
    }
    if (call.command == "done") {
      std::lock_guard lock(mutex);
      result = call.payload;
      call.responder.resolve(base::json::Value());
      return true;
    }
    if (call.command == "curl") {
      // Off the main thread, whose gaps are not measured meanwhile; in ms, 0 when curl failed.
      std::thread([address = std::string(argv[2]), path = call.payload.value("path", ""),
                   responder = call.responder]() mutable {
        responder.resolve(base::json::Value(curl_seconds(address, path.c_str()).value_or(0) * 1e3));
      }).detach();
      return true;
    }
    if (call.command != "fetch") return false;
    // As workspace_request runs: off the main thread, the reply written as the page's JSON text.
    std::thread([&base, path = call.payload.value("path", ""),
                 inline_body = call.payload.value("inline", false), responder = call.responder,
                 caller = call.webview, document = call.document]() mutable {
      auto url = policy::request_url(base, path, "GET", std::nullopt);
      base::HttpRequest request;
      request.url = url ? url->href() : "";
      request.bearer = kBearer;
      request.headers = {{"accept", "application/octet-stream"}};
      if (inline_body) {
        auto response = ws::read_response_bounded(client(), request, ws::kReplyLimit);
        if (!response) return responder.reject(response.error());
        return responder.resolve(wv::json_text_with_bytes(ws::reply_json(*response)));
      }
      wv::ReplyBytes body(wv::holds_apart(caller));
      auto response = ws::read_response_bounded(client(), request, ws::kReplyLimit, {},
                                                ws::kNoContact, nullptr, &body);
      if (!response) return responder.reject(response.error());
      auto text = ws::reply_json(*response, std::move(body), caller, document);
      if (!text) return responder.reject(text.error());
      responder.resolve(wv::json_text_with_bytes(std::move(*text)));
    }).detach();
    return true;
  });
  auto app = builder.build(context, launch->backend);
  if (!app) return 1;
  struct Tick {
    std::mutex* mutex;
    std::string* phase;
    std::map<std::string, double>* stall_ms;
    Clock::time_point* last;
  } tick{&mutex, &phase, &stall_ms, &last_tick};
  g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Tick*>(data);
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - *t->last).count();
        *t->last = now;
        std::lock_guard lock(*t->mutex);
        if (!t->phase->empty()) {
          double& worst = (*t->stall_ms)[*t->phase];
          worst = std::max(worst, gap);
        }
        return G_SOURCE_CONTINUE;
      },
      &tick);
  const bool done = platform::webview::gtk::session::spin_until(
      [&] {
        std::lock_guard lock(mutex);
        return result.has_value();
      },
      std::chrono::minutes(5));
  std::lock_guard lock(mutex);
  if (!done || !result->is_object() || result->contains("error")) {
    std::fprintf(stderr, "the page did not finish: %s\n", done ? result->dump().c_str() : "");
    return 1;
  }
  std::printf("idle %.3f\n", stall_ms["idle"]);
  for (const PageMode& mode : kPageModes) {
    for (const PageSize& size : kPageSizes) {
      const std::string name = std::string(size.name) + " " + mode.name;
      const base::json::Value rounds = result->value(name, base::json::Value::array());
      if (!rounds.is_array() || rounds.size() != 2) return 1;
      std::vector<double> times = rounds[0].get<std::vector<double>>();
      std::vector<double> curls = rounds[1].get<std::vector<double>>();
      if (times.empty() || curls.empty()) return 1;
      std::sort(times.begin(), times.end());
      std::sort(curls.begin(), curls.end());
      std::printf("%s %.3f %.3f %.3f\n", name.c_str(), times[times.size() / 2], stall_ms[name],
                  curls[curls.size() / 2]);
    }
  }
  return 0;
}

void report_page(const char* self) {
  std::string address = console().address();
  std::string flag = "--page";
  std::string program = self;
  char* argv[] = {program.data(), flag.data(), address.data(), nullptr};
  auto text = bench::run_program("/proc/self/exe", argv, {.search_path = false});
  if (!text) {
    std::printf("the page run failed\n");
    return;
  }
  double idle = 0;
  if (const auto at = text->find("idle "); at != std::string::npos) {
    std::sscanf(text->c_str() + at + 5, "%lf", &idle);
  }
  std::printf("an idle page: longest main-thread gap %.1f ms in %d ms\n", idle, kIdleMs);
  for (const PageSize& size : kPageSizes) {
    for (const PageMode& mode : kPageModes) {
      const std::string name = std::string(size.name) + " " + mode.name + " ";
      const auto at = text->find(name);
      if (at == std::string::npos) continue;
      double held = 0, stall = 0, curl = 0;
      if (std::sscanf(text->c_str() + at + name.size(), "%lf %lf %lf", &held, &stall, &curl) != 3) {
        continue;
      }
      std::printf(
          "%s body into the page, %s: bytes held after %.2f ms, curl %.2f ms just before each "
          "(medians of %d), ratio %.2f; longest main-thread gap %.1f ms\n",
          size.name, mode.name, held, curl, kPageRounds, curl > 0 ? held / curl : 0.0, stall);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--one-large-request") {
    return one_large_request(argv[2]);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--page") return page_bench(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  console();
  bench::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* size : {"1KiB", "10MiB"}) {
    const double ours = reporter.time_of(std::string("BM_WorkspaceRequest/") + size + "/");
    const double curl = reporter.time_of(std::string("BM_Curl/") + size + "/");
    if (ours > 0 && curl > 0) {
      std::printf("%s reply: workspace request %.3f ms, curl %.3f ms, ratio %.2f\n", size,
                  ours * 1e3, curl * 1e3, ours / curl);
    }
  }
  report_peak_memory(argv[0]);
  report_page(argv[0]);
  return 0;
}
