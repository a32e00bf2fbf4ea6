// The HTTP client over libcurl: one request function, each client with its own fixed policy.
#include "base/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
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
  CURL* easy = nullptr;
  int attempts = 0;        // times curl was about to send the request
  bool body_went = false;  // some of the body was written, on any attempt
};

// Called by curl each time it is about to send the request. curl sends a request again on a fresh
// connection when a reused one turns out dead. A request with a body goes again only when nothing
// of it was written before: the connection was found dead by the first write (a peer or gateway
// that reset it while it was idle). One that may already have reached the peer (a completion, a
// new task) never reaches it twice behind its caller's back: the exchange ends instead. curl
// counts what its first write of the request took (the body goes with the head); over TLS that
// write may return having sent only some of it, and what follows is counted as the body's
// progress.
int on_send_attempt(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts == 1) return CURL_PREREQFUNC_OK;
  long written = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK) {
    return CURL_PREREQFUNC_ABORT;
  }
  return written == 0 && !t->body_went ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (uploaded > 0) t->body_went = true;
  if (t->receiver == nullptr || !t->receiver->keep_going || t->receiver->keep_going()) return 0;
  t->stopped = true;
  return 1;
}

HttpError error(HttpFailure failure, std::string detail) {
  return {failure, std::move(detail), false};
}

// The peer was never reached: no address for its name, no connection, or no TLS session.
bool never_reached(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

std::atomic<std::int64_t> g_time_limit_cap{0};

std::int64_t capped(std::int64_t limit_ms) {
  const std::int64_t cap = g_time_limit_cap.load(std::memory_order_relaxed);
  return cap > 0 && limit_ms > cap ? cap : limit_ms;
}

// Under a cap, a whole exchange whose limit passes it keeps its own limit, and the cap ends it
// only while its reply does not come (or comes slower than this): a reply that keeps arriving
// takes as long as the machine's load makes it, which must not read as a stalled peer.
constexpr long kCappedSlowestBytesPerSecond = 64 * 1024;

// The whole seconds of too slow a transfer that the cap lets an exchange with this limit run
// (curl counts them in seconds, and looks about once a second); none without a cap, or when the
// limit is within it.
std::optional<long> capped_slow_seconds(std::int64_t limit_ms) {
  const std::int64_t cap = g_time_limit_cap.load(std::memory_order_relaxed);
  if (cap <= 0 || limit_ms <= cap) return std::nullopt;
  return std::max<long>(1, static_cast<long>(cap / 1000));
}

std::atomic<int> g_send_buffer_bytes{0};

int shrink_send_buffer(void*, curl_socket_t socket, curlsocktype) {
  const int bytes = g_send_buffer_bytes.load(std::memory_order_relaxed);
  (void)setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}

}  // namespace

namespace http_testing {
void cap_time_limits(std::int64_t cap_ms) {
  g_time_limit_cap.store(cap_ms, std::memory_order_relaxed);
}
void shrink_send_buffers(int bytes) { g_send_buffer_bytes.store(bytes, std::memory_order_relaxed); }
}  // namespace http_testing

namespace {

// The default CA file and folder of this curl ("" when it has none).
struct CaDefaults {
  std::string file;
  std::string folder;
};

const CaDefaults& ca_defaults() {
  static const CaDefaults defaults = [] {
    initialize_tls();
    CaDefaults out;
    if (CURL* probe = curl_easy_init()) {
      char* file = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr)
        out.file = file;
      char* folder = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr)
        out.folder = folder;
      curl_easy_cleanup(probe);
    }
    return out;
  }();
  return defaults;
}

// The system roots (curl's default CA file) followed by `extra` (PEM).
std::expected<std::string, std::string> bundle_with(std::string_view extra) {
  std::string bundle;
  if (const std::string& system_path = ca_defaults().file; !system_path.empty()) {
    auto system = read_bounded(system_path, kMaxCaFileBytes * 4);
    if (!system)
      return std::unexpected("cannot read the system CA file: " + system.error().message);
    bundle = std::move(*system);
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  bundle += extra;
  return bundle;
}

std::atomic<std::uint64_t> g_trust_parses{0};

// A set of trusted roots, parsed once into an OpenSSL store that every connection trusting exactly
// these roots is given, with the TLS sessions and DNS answers those connections share. Sessions
// are never shared between sets of roots: resuming one skips the certificate check.
struct Trust {
  X509_STORE* store = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Trust() = default;
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;
  ~Trust() {
    if (share != nullptr) curl_share_cleanup(share);
    if (store != nullptr) X509_STORE_free(store);
  }
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Trust*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Trust*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// The roots of `base` (already parsed) and those of `pem`, parsed once; the CA folder of this
// curl, if any, is looked into as curl would, and the store checks chains with the flags curl
// sets on its own.
std::expected<std::shared_ptr<Trust>, std::string> make_trust(const Trust* base,
                                                              std::string_view pem) {
  auto trust = std::make_shared<Trust>();
  trust->store = X509_STORE_new();
  trust->share = curl_share_init();
  if (trust->store == nullptr || trust->share == nullptr) return std::unexpected("out of memory");
  g_trust_parses.fetch_add(1, std::memory_order_relaxed);
  if (base != nullptr) {
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(base->store);
    if (certs == nullptr) return std::unexpected("out of memory");
    for (int i = 0; i < sk_X509_num(certs); ++i)
      X509_STORE_add_cert(trust->store, sk_X509_value(certs, i));
    sk_X509_pop_free(certs, X509_free);
  }
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return std::unexpected("out of memory");
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return std::unexpected("the CA certificates cannot be read");
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(trust->store, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();  // the end of the text reads as "no start line"
  }
  // With no roots at all every certificate check fails, as curl's would without a CA file.
  const std::string& folder = ca_defaults().folder;
  if (!folder.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(trust->store, X509_LOOKUP_hash_dir());
    if (lookup != nullptr) X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM);
  }
  X509_STORE_set_flags(trust->store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  bool ok =
      curl_share_setopt(trust->share, CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
      curl_share_setopt(trust->share, CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
      curl_share_setopt(trust->share, CURLSHOPT_USERDATA, trust.get()) == CURLSHE_OK &&
      curl_share_setopt(trust->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(trust->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) return std::unexpected("cannot share TLS sessions");
  return trust;
}

// The system roots, parsed at the first HTTPS exchange of the process and kept for its life
// (never freed: clients that live as long as the process may still use them at exit).
std::expected<Trust*, std::string> system_trust() {
  static std::shared_ptr<Trust>* kept = nullptr;
  static const auto made = []() -> std::expected<Trust*, std::string> {
    auto bundle = bundle_with("");
    if (!bundle) return std::unexpected(bundle.error());
    auto trust = make_trust(nullptr, *bundle);
    if (!trust) return std::unexpected(trust.error());
    kept = new std::shared_ptr<Trust>(std::move(*trust));
    return kept->get();
  }();
  return made;
}

// The system roots plus the CA of `extra_ca_file` (only that text is parsed: the system roots
// are taken as parsed), one store for every client given the same CA text, kept while one of
// them lives and for the last few such texts, so that a client made again finds it.
std::expected<std::shared_ptr<Trust>, std::string> trust_with(const std::string& extra_ca_file) {
  constexpr std::size_t kKeptRecent = 4;
  // Never destroyed, like the system roots: a client may outlive them at exit.
  static auto* mutex = new std::mutex();
  static auto* made = new std::map<std::string, std::weak_ptr<Trust>>();
  static auto* recent = new std::vector<std::shared_ptr<Trust>>();
  auto extra = read_bounded(extra_ca_file, kMaxCaFileBytes);
  if (!extra) return std::unexpected("cannot read the extra CA file: " + extra.error().message);
  {
    std::lock_guard lock(*mutex);
    if (auto it = made->find(*extra); it != made->end()) {
      if (auto trust = it->second.lock()) return trust;
    }
  }
  auto system = system_trust();
  if (!system) return std::unexpected(system.error());
  // Parsed outside the lock; two clients racing on a new CA may both parse it once.
  std::string pem = *extra;
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  auto trust = make_trust(*system, pem);
  if (!trust) return std::unexpected(trust.error());
  std::lock_guard lock(*mutex);
  auto& slot = (*made)[*extra];
  if (auto earlier = slot.lock()) return earlier;
  slot = *trust;
  recent->push_back(*trust);
  if (recent->size() > kKeptRecent) recent->erase(recent->begin());
  std::erase_if(*made, [](const auto& entry) { return entry.second.expired(); });
  return trust;
}

// Gives each new TLS connection the parsed roots instead of a CA file to read again.
CURLcode use_trust(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<Trust*>(user)->store);
  return CURLE_OK;
}

// At most kConnectionsPerHost exchanges of one client with one origin at once, as browsers keep;
// further ones wait for one to end, within their own time limit.
class HostSlots {
 public:
  enum class Taken { kYes, kTimedOut, kCancelled, kStopped };

  Taken take(const std::string& origin, std::chrono::steady_clock::time_point deadline,
             const std::stop_token& stop, const std::function<bool()>& keep_going) {
    std::unique_lock lock(mutex_);
    while (true) {
      int& busy = busy_[origin];
      if (busy < kConnectionsPerHost) {
        ++busy;
        return Taken::kYes;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Taken::kTimedOut;
      // Wakes for a freed slot or a stop; the receiver is asked about once a second, as curl
      // asks it during an exchange.
      if (freed_.wait_until(lock, stop, std::min(deadline, now + std::chrono::seconds(1)),
                            [&] { return busy_[origin] < kConnectionsPerHost; })) {
        continue;
      }
      if (stop.stop_requested()) return Taken::kCancelled;
      if (keep_going) {
        lock.unlock();
        const bool go_on = keep_going();
        lock.lock();
        if (!go_on) return Taken::kStopped;
      }
    }
  }

  void give(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      auto it = busy_.find(origin);
      if (it != busy_.end() && --it->second == 0) busy_.erase(it);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any freed_;
  std::map<std::string, int> busy_;
};

}  // namespace

namespace http_detail {

// The extra CA is added to the system roots, never in their place.
std::expected<std::string, std::string> trust_bundle(const std::string& extra_ca_file) {
  auto extra = read_bounded(extra_ca_file, kMaxCaFileBytes);
  if (!extra) return std::unexpected("cannot read the extra CA file: " + extra.error().message);
  return bundle_with(*extra);
}

std::uint64_t trust_parses() { return g_trust_parses.load(std::memory_order_relaxed); }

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
// handle of its own, which keeps its live connections across curl_easy_reset, so sequential
// requests to one host reuse a connection, while concurrent sends each own a handle; at most
// kConnectionsPerHost of them run with one origin at once. What is costly to make is shared by
// every client of the process: the parsed roots (a Trust per set of roots, given to each new TLS
// connection), TLS sessions to resume and DNS answers. The multi handle is also what lets
// a send be abandoned at once: its wait can be woken from another thread (curl_multi_wakeup),
// where the progress callback of a blocking perform may not run for a second.
struct HttpClient::Impl {
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  HttpPolicy policy;
  std::string protocols;         // policy.schemes joined by ","
  std::shared_ptr<Trust> extra;  // system roots + extra CA, when an extra CA is given
  std::string setup_error;       // non-empty: every send fails with it

  std::mutex mutex;
  std::vector<Handle> idle;
  HostSlots slots;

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
    auto trust = trust_with(impl_->policy.routing.extra_ca_file);
    if (trust) {
      impl_->extra = std::move(*trust);
    } else {
      impl_->setup_error = trust.error();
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

  Trust* trust = nullptr;
  if (scheme == "https") {
    if (impl_->extra) {
      trust = impl_->extra.get();
    } else {
      auto system = system_trust();
      if (!system) return std::unexpected(error(HttpFailure::kNoAnswer, system.error()));
      trust = *system;
    }
  }

  // A free place among the origin's connections, waited for within the exchange's own limit.
  std::string origin = scheme + "://";
  for (CURLUPart part : {CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(url.get(), part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin += lowercase(text);
      curl_free(text);
    }
    if (part == CURLUPART_HOST) origin += ":";
  }
  // Waiting for a free place is no progress: the cap bounds it as it is.
  const std::int64_t budget_ms = total_timeout_ms;
  const auto slot_start = std::chrono::steady_clock::now();
  const auto deadline = slot_start + std::chrono::milliseconds(capped(budget_ms));
  static const std::function<bool()> kNoReceiver;
  switch (impl_->slots.take(origin, deadline, stop,
                            receiver != nullptr ? receiver->keep_going : kNoReceiver)) {
    case HostSlots::Taken::kYes:
      break;
    case HostSlots::Taken::kTimedOut:
      return std::unexpected(
          error(HttpFailure::kTimedOut, "no connection to " + origin + " came free in time"));
    case HostSlots::Taken::kCancelled:
      return std::unexpected(error(HttpFailure::kCancelled, "cancelled before sending"));
    case HostSlots::Taken::kStopped:
      return std::unexpected(error(HttpFailure::kStopped, "stopped by the receiver"));
  }
  struct GiveBack {
    HostSlots& slots;
    const std::string& origin;
    ~GiveBack() { slots.give(origin); }
  } give_back{impl_->slots, origin};
  // What the wait took comes out of the exchange's time limit.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - slot_start)
                          .count();
  const std::int64_t left_ms = budget_ms - waited;
  if (left_ms <= 0)
    return std::unexpected(
        error(HttpFailure::kTimedOut, "no connection to " + origin + " came free in time"));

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
  transfer.easy = handle;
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
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(left_ms));
  if (const auto slow_s = capped_slow_seconds(left_ms)) {
    set(CURLOPT_LOW_SPEED_LIMIT, kCappedSlowestBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, *slow_s);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);  // name check on (curl treats 1 the same since 7.66)
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (trust != nullptr) {
    // No CA file or folder for curl to read for each connection: the parsed roots instead.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_trust);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust));
    set(CURLOPT_SHARE, trust->share);
  }
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  set(CURLOPT_HTTPHEADER, headers.get());
  if (g_send_buffer_bytes.load(std::memory_order_relaxed) > 0) {
    set(CURLOPT_SOCKOPTFUNCTION, &shrink_send_buffer);
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, error_text);
  if (request.body || (receiver != nullptr && receiver->keep_going)) {
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_PREREQFUNCTION, &on_send_attempt);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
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
    HttpError failed =
        error(transfer.head_done ? HttpFailure::kReadFailed : HttpFailure::kNoAnswer, detail);
    failed.unreachable = !transfer.head_done && never_reached(rc);
    return std::unexpected(std::move(failed));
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
