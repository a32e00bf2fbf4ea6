// Device linking against the console's device routes, and its pure rules.
#include "src/device_link.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.h"
#include "platform/webview/blocking.h"
#include "src/access/console_url.h"
#include "src/access/saved_access.h"
#include "src/connection.h"
#include "src/connector_authorization.h"

namespace veldro::device_link {

namespace wv = platform::webview;
using wv::Reply;

namespace {

constexpr std::size_t kMaxNameCharacters = 60;
constexpr std::uint64_t kMaxWaitSeconds = 600;
constexpr std::uint64_t kMinIntervalSeconds = 2;
constexpr std::uint64_t kMaxIntervalSeconds = 10;
constexpr std::size_t kMinPreviousAccessBytes = 32;
constexpr std::string_view kLinkedPrefix = "kd-";

Reply fail(std::string text) { return std::unexpected(std::move(text)); }

struct Started {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

std::optional<Started> read_started(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto device_code = base::json::get_string(*value, "device_code");
  auto user_code = base::json::get_string(*value, "user_code");
  auto uri = base::json::get_string(*value, "verification_uri");
  auto expires_in = base::json::get_u64(*value, "expires_in");
  auto interval = base::json::get_u64(*value, "interval");
  if (!device_code || !user_code || !uri || !expires_in || !interval) return std::nullopt;
  return Started{std::move(*device_code), std::move(*user_code), std::move(*uri), *expires_in,
                 *interval};
}

struct Linked {
  std::string status;
  std::optional<std::string> access_token;
};

std::optional<Linked> read_linked(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto status = base::json::get_string(*value, "status");
  auto token = base::json::get_optional_string(*value, "access_token");
  if (!status || !token) return std::nullopt;
  return Linked{std::move(*status), std::move(*token)};
}

bool code_character(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

bool user_code_form(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && !code_character(code[i])) return false;
  }
  return true;
}

bool name_character(char32_t c) {
  return c == U' ' || c == U'-' || c == U'.' || c == U'_' || base::text::is_alphabetic_or_number(c);
}

std::optional<std::string> system_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  std::string text(name);
  if (!base::json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::uint64_t supersede() {
  const std::uint64_t number = attempt().fetch_add(1, std::memory_order_acq_rel) + 1;
  AccessKeeper::attempts_changed();
  return number;
}

std::expected<void, std::string> current(std::uint64_t number) {
  if (attempt().load(std::memory_order_acquire) != number) {
    return std::unexpected(std::string(kCancelled));
  }
  return {};
}

std::string device_name(std::optional<std::string_view> host_name) {
  std::string kept;
  std::size_t count = 0;
  std::string_view text = host_name.value_or(std::string_view{});
  std::size_t at = 0;
  while (at < text.size() && count < kMaxNameCharacters) {
    const std::size_t begin = at;
    auto c = base::text::next_code_point(text, at);
    if (!c) {
      ++at;  // an ill-formed byte is no character of the name
      continue;
    }
    if (!name_character(*c)) continue;
    kept.append(text.substr(begin, at - begin));
    ++count;
  }
  std::string_view trimmed = base::text::trim(kept);
  if (trimmed.empty()) return "VeldroBot";
  return "VeldroBot · " + std::string(trimmed);
}

std::expected<base::Url, std::string> verification_url(const base::Url& console,
                                                       std::string_view verification_uri,
                                                       std::string_view user_code) {
  auto given = base::Url::parse(verification_uri);
  if (!given) return std::unexpected(std::string(kBadLink));
  if (!user_code_form(user_code)) return std::unexpected(std::string(kBadLink));
  auto expected = base::Url::parse(console.scheme() + "://" + console.host() +
                                   "/link?code=" + std::string(user_code));
  if (!expected || given->href() != expected->href()) {
    return std::unexpected(std::string(kBadLink));
  }
  return std::move(*expected);
}

std::expected<Answer, base::HttpError> post(const base::HttpClient& client, const base::Url& url,
                                            const base::json::Ordered& body) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url.href();
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  request.body = base::json::write_ordered(body);
  // The size rule is ours, below: a refused status must not turn into an oversize answer.
  request.reply_cap = std::numeric_limits<std::uint64_t>::max();
  Answer answer;
  bool headed = false;
  base::HttpReceiver receiver;
  receiver.on_head = [&](long status, const base::HttpHeaders&) {
    headed = true;
    answer.status = status;
    return is_success(status);  // the body of a refusal is not read
  };
  receiver.on_body = [&](std::string_view piece) {
    if (answer.body.size() + piece.size() > kMaxAnswerBytes) {
      answer.over_limit = true;
      return false;
    }
    answer.body.append(piece);
    return true;
  };
  auto sent = client.send(request, receiver);
  if (sent) return answer;
  if (!headed) return std::unexpected(std::move(sent.error()));
  if (!answer.over_limit && is_success(answer.status)) answer.unread_body = true;
  return answer;
}

Reply link_device(const wv::App& app, const Linking& linking, std::string_view address,
                  bool remember) {
  auto console = console_url::parse_console_url(address);
  if (!console) return fail(console.error());
  const std::uint64_t number = supersede();

  base::HttpPolicy policy;
  // An https console is never left for plain http; an http one is loopback only by its rules.
  policy.schemes = console->scheme() == "https" ? std::vector<std::string>{"https"}
                                                : std::vector<std::string>{"http", "https"};
  policy.connect_timeout_ms = kConnectTimeoutMs;
  policy.total_timeout_ms = linking.exchange_timeout_ms;
  std::unique_ptr<base::HttpClient> client;
  try {
    base::initialize_tls();
    client = std::make_unique<base::HttpClient>(std::move(policy));
  } catch (...) {
    return fail(kClientUnprepared);
  }

  auto read = connection::read_saved_access(app, linking.secrets, *console);
  if (!read) return fail(kSavedUnread);
  std::optional<std::string> previous = access_vault::saved_or_none(*read);
  // An access handed out by an earlier linking is never sent back, nor a short one.
  if (previous &&
      (previous->size() < kMinPreviousAccessBytes || previous->starts_with(kLinkedPrefix))) {
    previous.reset();
  }

  const std::string name =
      device_name(linking.host_name ? linking.host_name() : system_host_name());

  auto start_url = base::Url::parse("/hosted/auth/device/start", &*console);
  if (!start_url) return fail(kBadAddress);
  base::json::Ordered start_body;
  start_body["name"] = name;
  start_body["platform"] = "macos";
  auto start = post(*client, *start_url, start_body);
  if (!start) return fail(kNoContact);
  if (!is_success(start->status)) return fail(kNotAllowed);
  if (start->over_limit || start->unread_body) return fail(kBadAnswer);
  auto started = read_started(start->body);
  if (!started) return fail(kBadAnswer);

  if (auto live = current(number); !live) return fail(live.error());
  auto page = verification_url(*console, started->verification_uri, started->user_code);
  if (!page) return fail(page.error());
  std::shared_ptr<platform::Opener> opener =
      linking.opener ? linking.opener : platform::system_opener();
  if (auto opened = connector_authorization::launch(*opener, *page); !opened) {
    return fail(opened.error());
  }

  const std::int64_t deadline =
      linking.clock->monotonic_ms() +
      static_cast<std::int64_t>(std::min(started->expires_in, kMaxWaitSeconds)) * 1000;
  const std::int64_t interval_ms =
      static_cast<std::int64_t>(
          std::clamp(started->interval, kMinIntervalSeconds, kMaxIntervalSeconds)) *
      1000;

  auto token_url = base::Url::parse("/hosted/auth/device/token", &*console);
  if (!token_url) return fail(kBadAddress);
  base::json::Ordered poll_body;
  poll_body["device_code"] = started->device_code;
  if (previous) poll_body["previous_access"] = *previous;

  while (true) {
    if (linking.clock->monotonic_ms() >= deadline) return fail(kTooLate);
    auto slept = on_blocking_pool<bool>(
        app, [sleeper = linking.sleeper, interval_ms] { return sleeper->sleep_for(interval_ms); });
    // A pool that cannot run the sleep is shutting down: the linking cannot go on.
    if (!slept) return fail(kCancelled);
    if (auto live = current(number); !live) return fail(live.error());
    auto polled = post(*client, *token_url, poll_body);
    if (!polled) continue;                // no answer: ask again
    if (polled->status == 429) continue;  // asked too often: ask again
    // The console's own trouble ends nothing: nothing expired, and a new linking would count
    // another device at the company. Asked again until the deadline, as with no answer.
    if (polled->status >= 500 && polled->status <= 599) continue;
    if (!is_success(polled->status)) return fail(kExpired);
    if (polled->over_limit || polled->unread_body) return fail(kBadAnswer);
    auto linked = read_linked(polled->body);
    if (!linked) return fail(kBadAnswer);
    if (linked->status != "linked") continue;
    if (!linked->access_token || !linked->access_token->starts_with(kLinkedPrefix)) {
      return fail(kBadAnswer);
    }
    const std::string& access = *linked->access_token;
    if (auto valid = access_vault::validate_access(access); !valid) return fail(valid.error());
    if (auto live = current(number); !live) return fail(live.error());
    // Not to be remembered: held for the connections that follow, as a typed access would be,
    // and the keyring is not asked.
    if (!remember && linking.linked) {
      linking.linked->put(*console, {access, false});
      return base::json::Value(nullptr);
    }
    // The write takes its place in the keyring's order as every read and write does, and is in
    // flight from now: a cancel that comes before its turn has decided notes a forget of the
    // console at once, and the turn undoes what it wrote (the item put back as it was).
    using Stored = std::expected<AccessKeeper::Write::Outcome, std::string>;
    auto write = std::make_shared<AccessKeeper::Write>(
        connection::access_keeper(app, linking.secrets)
            .keep(console->href(), KeyringPlace::take(),
                  [number] { return current(number).has_value(); }));
    auto stored = on_blocking_pool<Stored>(app, [write, access]() -> Stored {
      return write->run([&] { return std::optional<std::string>(access); });
    });
    if (stored && *stored && **stored == AccessKeeper::Write::Outcome::kNotCurrent) {
      return fail(kCancelled);
    }
    if (stored && *stored) {
      if (linking.linked) linking.linked->clear();  // the keyring's access replaces any held
      return base::json::Value(nullptr);
    }
    // The keyring could not take it (there is none on this desktop, say), but the company has
    // linked this computer: the access is held for the connections that follow, as a typed access
    // to remember is, and the keyring is asked again once the page confirms one of them; that
    // failure is then told as a typed access's is.
    if (linking.linked) {
      linking.linked->put(*console, {access, true});
      return base::json::Value(nullptr);
    }
    if (!stored) return fail(kNotSaved);
    return fail(stored->error());
  }
}

}  // namespace veldro::device_link
