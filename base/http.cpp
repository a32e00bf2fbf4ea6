// The HTTP client over libcurl: one request function, each client with its own fixed policy.
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/url.h"

namespace base {
namespace {

constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// RFC 9110 token characters: what a method or header name may hold.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value must not end the header line early or hide another header after it.
bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// State of one exchange, shared with the header and body callbacks.
struct Transfer {
  std::uint64_t cap = 0;
  bool body_expected = true;  // false for HEAD: a declared length then promises no body
  HttpResponse response;
  long status = 0;         // of the reply head being read (interim 1xx heads are skipped)
  bool head_done = false;  // the final reply head arrived in full
  bool over_cap = false;
  const HttpReceiver* receiver = nullptr;
  std::uint64_t received = 0;  // body bytes so far
  bool stopped = false;        // a callback of the receiver ended the exchange
  std::string_view upload;     // the part of the request body not yet handed to curl
};

// Hands the request body to curl. curl sends a request again on a fresh connection when a reused
// one dies before any reply, rewinding the body it was given; a body it cannot rewind makes that
// exchange fail instead, so a request that may already have been taken (a completion, a new task)
// never reaches the peer twice behind its caller's back.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = std::min(size * count, t->upload.size());
  std::memcpy(buffer, t->upload.data(), n);
  t->upload.remove_prefix(n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->head_done) return n;  // trailers after a chunked body: not part of the head
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Status line of a new head; an interim 1xx head before it is forgotten.
    t->response.headers.clear();
    t->status = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
    return n;
  }
  std::string_view text = trim(line);
  if (text.empty()) {
    if (t->status >= 200) {
      t->head_done = true;
      if (t->receiver != nullptr && t->receiver->on_head &&
          !t->receiver->on_head(t->status, t->response.headers)) {
        t->stopped = true;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    t->response.headers.back().second += " " + std::string(text);  // folded continuation
    return n;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lowercase(trim(text.substr(0, colon)));
  std::string_view value = trim(text.substr(colon + 1));
  // 204 and 304 replies carry no body, whatever length they state (a 304 may give the length of
  // the body it does not send).
  const bool body_follows =
      t->body_expected && t->status >= 200 && t->status != 204 && t->status != 304;
  if (name == "content-length" && body_follows) {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    // Refused before a byte of the body is read. A length too large to parse is over any cap.
    if (ec == std::errc::result_out_of_range ||
        (ec == std::errc() && end == value.data() + value.size() && declared > t->cap)) {
      t->over_cap = true;
      return 0;
    }
  }
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->cap - t->received) {  // received <= cap always holds here
    t->over_cap = true;
    return 0;
  }
  t->received += n;
  if (t->receiver == nullptr) {
    t->response.body.append(data, n);
  } else if (t->receiver->on_body && !t->receiver->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->receiver->keep_going()) return 0;
  t->stopped = true;
  return 1;
}

HttpError error(HttpFailure failure, std::string detail) { return {failure, std::move(detail)}; }

std::atomic<std::int64_t> g_time_limit_cap{0};

std::int64_t capped(std::int64_t limit_ms) {
  const std::int64_t cap = g_time_limit_cap.load(std::memory_order_relaxed);
  return cap > 0 && limit_ms > cap ? cap : limit_ms;
}

}  // namespace

namespace http_testing {
void cap_time_limits(std::int64_t cap_ms) {
  g_time_limit_cap.store(cap_ms, std::memory_order_relaxed);
}
}  // namespace http_testing

namespace http_detail {

// The extra CA is added to the system roots, never in their place: an in-memory bundle replaces
// curl's default CA file, so the bundle starts with that file's roots (curl's default CA folder,
// if any, stays in use as well).
std::expected<std::string, std::string> trust_bundle(const std::string& extra_ca_file) {
  auto extra = read_bounded(extra_ca_file, kMaxCaFileBytes);
  if (!extra) return std::unexpected("cannot read the extra CA file: " + extra.error().message);
  initialize_tls();
  std::string system_path;
  if (CURL* probe = curl_easy_init()) {
    char* default_ca = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_ca) == CURLE_OK && default_ca != nullptr)
      system_path = default_ca;
    curl_easy_cleanup(probe);
  }
  std::string bundle;
  if (!system_path.empty()) {
    auto system = read_bounded(system_path, kMaxCaFileBytes * 4);
    if (!system)
      return std::unexpected("cannot read the system CA file: " + system.error().message);
    bundle = std::move(*system);
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  bundle += *extra;
  return bundle;
}

}  // namespace http_detail

namespace {
std::atomic<bool> g_tls_started = false;
}  // namespace

void initialize_tls() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_tls_started.store(true, std::memory_order_release);
  });
}

namespace http_testing {
bool tls_started() { return g_tls_started.load(std::memory_order_acquire); }
}  // namespace http_testing

// Connections are pooled through a small set of idle handles guarded by a mutex: a send takes
// one (or makes one), and gives it back when done. Each handle is an easy handle with a multi
// handle of its own, which keeps its live connections and TLS sessions across curl_easy_reset,
// so sequential requests to one host reuse a connection, while concurrent sends each own a
// handle and never share curl state. The multi handle is also what lets a send be abandoned at
// once: its wait can be woken from another thread (curl_multi_wakeup), where the progress
// callback of a blocking perform may not run for a second.
struct HttpClient::Impl {
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  HttpPolicy policy;
  std::string protocols;     // policy.schemes joined by ","
  std::string trust_bundle;  // system roots + extra CA, when an extra CA is given
  std::string setup_error;   // non-empty: every send fails with it

  std::mutex mutex;
  std::vector<Handle> idle;

  std::optional<Handle> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handle handle = idle.back();
        idle.pop_back();
        curl_easy_reset(handle.easy);
        return handle;
      }
    }
    Handle handle{curl_multi_init(), curl_easy_init()};
    if (handle.multi == nullptr || handle.easy == nullptr) {
      destroy(handle);
      return std::nullopt;
    }
    return handle;
  }

  void release(Handle handle) {
    std::lock_guard lock(mutex);
    idle.push_back(handle);
  }

  static void destroy(Handle handle) {
    if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
    if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
  }
};

namespace {

// Runs one transfer on `handle` until it ends or `stop` is requested. A stop wakes the wait at
// once; the transfer is then taken off its multi handle, which closes its unfinished connection.
struct Performed {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

Performed perform(CURLM* multi, CURL* easy, const std::stop_token& stop) {
  Performed out;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    out.code = CURLE_OUT_OF_MEMORY;
    return out;
  }
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      if (stop.stop_requested()) {
        out.cancelled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        out.code = CURLE_OUT_OF_MEMORY;
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          out.code = message->data.result;
          done = true;
        }
      }
      // curl shortens this wait to its own next timer (time limits included).
      if (!done && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        out.code = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }  // the stop callback is gone before the handle can go back to the pool
  curl_multi_remove_handle(multi, easy);
  return out;
}

}  // namespace

// TLS is started by the first send, not here: a program that makes its clients early pays for
// the TLS libraries only once it talks to someone.
HttpClient::HttpClient(HttpPolicy policy) : impl_(std::make_unique<Impl>()) {
  impl_->policy = std::move(policy);
  for (const auto& scheme : impl_->policy.schemes) {
    if (!impl_->protocols.empty()) impl_->protocols += ",";
    impl_->protocols += scheme;
  }
  if (!impl_->policy.routing.extra_ca_file.empty()) {
    auto bundle = http_detail::trust_bundle(impl_->policy.routing.extra_ca_file);
    if (bundle) {
      impl_->trust_bundle = std::move(*bundle);
    } else {
      impl_->setup_error = bundle.error();
    }
  }
}

HttpClient::~HttpClient() {
  for (const Impl::Handle& handle : impl_->idle) Impl::destroy(handle);
}

const HttpPolicy& HttpClient::policy() const { return impl_->policy; }

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
  return exchange(request, nullptr, stop);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const HttpReceiver& receiver,
                                                        std::stop_token stop) const {
  return exchange(request, &receiver, stop);
}

std::expected<HttpResponse, HttpError> HttpClient::exchange(const HttpRequest& request,
                                                            const HttpReceiver* receiver,
                                                            const std::stop_token& stop) const {
  initialize_tls();
  const HttpPolicy& policy = impl_->policy;

  // The URL is read by base::Url, the parser callers check URLs with, and curl is given its
  // serialisation (without the fragment): curl's own reading of the raw text can find another
  // host (it does not end an http(s) authority at "\\").
  if (request.url.find('\0') != std::string::npos)
    return std::unexpected(error(HttpFailure::kRefusedUrl, "not a valid URL"));
  const auto parsed = Url::parse(request.url);
  if (!parsed) return std::unexpected(error(HttpFailure::kRefusedUrl, "not a valid URL"));
  std::string target = parsed->href();
  if (parsed->fragment()) target.resize(target.size() - parsed->fragment()->size() - 1);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(error(HttpFailure::kNoAnswer, "out of memory"));
  if (curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
    return std::unexpected(error(HttpFailure::kRefusedUrl, "not a valid URL"));
  char* scheme_part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_part, 0) != CURLUE_OK)
    return std::unexpected(error(HttpFailure::kRefusedUrl, "the URL has no scheme"));
  std::string scheme = lowercase(scheme_part);
  curl_free(scheme_part);
  bool allowed = false;
  for (const auto& s : policy.schemes) allowed = allowed || s == scheme;
  if (!allowed)
    return std::unexpected(
        error(HttpFailure::kRefusedUrl, "the scheme \"" + scheme + "\" is not allowed here"));

  if (!is_token(request.method))
    return std::unexpected(error(HttpFailure::kRefusedUrl, "not a valid method"));
  Slist headers;
  bool caller_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value))
      return std::unexpected(error(HttpFailure::kRefusedUrl,
                                   "the header \"" + (is_token(name) ? name : std::string("?")) +
                                       "\" cannot be sent as given"));
    if (lowercase(name) == "expect") caller_expect = true;
    // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
      return std::unexpected(error(HttpFailure::kNoAnswer, "out of memory"));
  }
  if (request.bearer) {
    if (request.bearer->empty() || !is_header_value(*request.bearer))
      return std::unexpected(
          error(HttpFailure::kRefusedUrl, "the bearer cannot be sent in a header"));
    if (!append(headers, "Authorization: Bearer " + *request.bearer))
      return std::unexpected(error(HttpFailure::kNoAnswer, "out of memory"));
  }
  // No "Expect: 100-continue" wait on larger bodies: it costs a second with servers that
  // ignore it.
  if (!caller_expect && !append(headers, "Expect:"))
    return std::unexpected(error(HttpFailure::kNoAnswer, "out of memory"));
  Slist connect_to;
  for (const auto& entry : policy.routing.connect_to) {
    if (!append(connect_to, entry))
      return std::unexpected(error(HttpFailure::kNoAnswer, "out of memory"));
  }
  if (!impl_->setup_error.empty())
    return std::unexpected(error(HttpFailure::kNoAnswer, impl_->setup_error));
  // curl reads a zero limit as "no limit at all"; a budget already spent is a time-out.
  const std::int64_t total_timeout_ms = request.total_timeout_ms.value_or(policy.total_timeout_ms);
  if (total_timeout_ms <= 0)
    return std::unexpected(error(HttpFailure::kTimedOut, "no time left for the request"));

  if (stop.stop_requested())
    return std::unexpected(error(HttpFailure::kCancelled, "cancelled before sending"));

  auto pooled = impl_->acquire();
  if (!pooled) return std::unexpected(error(HttpFailure::kNoAnswer, "out of memory"));
  struct Release {
    Impl* impl;
    Impl::Handle handle;
    ~Release() { impl->release(handle); }
  } release{impl_.get(), *pooled};
  CURL* handle = pooled->easy;

  Transfer transfer;
  transfer.cap = request.reply_cap.value_or(policy.reply_cap);
  transfer.body_expected = request.method != "HEAD";
  transfer.receiver = receiver;
  char error_text[CURL_ERROR_SIZE] = {};

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  set(CURLOPT_CURLU, url.get());
  set(CURLOPT_PROTOCOLS_STR, impl_->protocols.c_str());
  set(CURLOPT_PROXY, "");  // "" also overrides http_proxy, https_proxy, ALL_PROXY
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(capped(policy.connect_timeout_ms)));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(capped(total_timeout_ms)));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);  // name check on (curl treats 1 the same since 7.66)
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!impl_->trust_bundle.empty()) {
    curl_blob blob{impl_->trust_bundle.data(), impl_->trust_bundle.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, error_text);
  if (receiver != nullptr && receiver->keep_going) {
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    transfer.upload = *request.body;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_READFUNCTION, &on_upload);
    set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) {
    // Most likely a scheme in the policy that this curl does not know.
    return std::unexpected(error(HttpFailure::kRefusedUrl, "the request options were refused"));
  }

  const std::int64_t start = real_clock().monotonic_ms();
  const Performed performed = perform(pooled->multi, handle, stop);
  const CURLcode rc = performed.code;
  const std::int64_t end = real_clock().monotonic_ms();
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);

  if (performed.cancelled)
    return std::unexpected(error(HttpFailure::kCancelled, "cancelled by the caller"));
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    if (transfer.stopped)
      return std::unexpected(error(HttpFailure::kStopped, "stopped by the receiver"));
    if (transfer.over_cap)
      return std::unexpected(
          error(HttpFailure::kOverCap,
                "the reply is larger than the cap of " + std::to_string(transfer.cap) + " bytes"));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(error(HttpFailure::kTimedOut, detail));
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
      return std::unexpected(error(HttpFailure::kRefusedUrl, detail));
    return std::unexpected(
        error(transfer.head_done ? HttpFailure::kReadFailed : HttpFailure::kNoAnswer, detail));
  }

  HttpResponse response = std::move(transfer.response);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  for (const auto& [name, value] : response.headers) {
    if (name == "content-type") {
      response.content_type = value;
      break;
    }
  }
  response.elapsed_ms = static_cast<std::uint64_t>(end > start ? end - start : 0);
  return response;
}

}  // namespace base
