// The live console: records that the page's requests change, device linking, and the relay with
// its scripted desktop actions, on top of the fake console's route table.
#include "testing/live_console.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"

namespace fixtures {
namespace {

using base::json::Value;
using Params = std::map<std::string, std::string, std::less<>>;

// Answers the console's requests from records held in one State, so a change made by one request
// shows in later ones. The constructor moves the script's times to the present, seeds the records
// and leaves the other routes to the fake console, whose fallback leads to State::answer; that
// picks a handler from the route table and runs it under one mutex. Tasks, links and connectors
// advance by comparing times when a request arrives, not by timers. A computer pairs with a code,
// then uses its token for consent, poll, started and completed, which feed the activity and
// capture routes.
constexpr std::int64_t kLinkLifetimeMs = 600'000;
// Kept in milliseconds like the other times here; the pairing replies divide the resulting expiry
// by 1000 and send it in seconds.
constexpr std::int64_t kPairingLifetimeMs = 600'000;
// Added to the time of the check in authority(), so a record checked at 20,000 is valid until
// 25,000.
constexpr std::int64_t kAuthorityMs = 5'000;
// A connector link counts as authorized this long after it was handed out.
constexpr std::int64_t kConnectorAuthorizedAfterMs = 6'000;
constexpr std::string_view kConnectorHost = "https://connect.veldro.com/link/";

// ---- text helpers

std::string iso(std::int64_t ms) {
  // Whole seconds only: 1,500 ms becomes "1970-01-01T00:00:01Z". A time that goes through iso()
  // and parse_iso() therefore loses its milliseconds.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // The reentrant form writes into the local `utc` instead of a buffer shared by the whole
  // process.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The milliseconds of an exact "YYYY-MM-DDTHH:MM:SSZ" text.
std::optional<std::int64_t> parse_iso(std::string_view text) {
  // The shape is checked before sscanf because %d also takes fewer digits than its width, and
  // because the closing Z is not one of the six conversions counted below, so sscanf would not
  // report it missing.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  std::tm utc{};
  // Year and month are read apart because std::tm counts years from 1900 and months from 0:
  // 2024-03 is stored as 124 and 2.
  int year = 0, month = 0;
  if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &year, &month,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6) {
    return std::nullopt;
  }
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  // timegm takes the fields as UTC; mktime would apply the machine's time zone and shift every
  // time.
  return static_cast<std::int64_t>(timegm(&utc)) * 1000;
}

// Walks arrays and objects to the bottom and visits each string that is exactly one time, whatever
// key it is under. A time inside a longer sentence is left alone. The visitor gets the value by
// reference and may replace it.
void each_time(Value& value, const std::function<void(Value&, std::int64_t)>& visit) {
  if (value.is_string()) {
    if (auto ms = parse_iso(value.get_ref<const std::string&>())) visit(value, *ms);
  } else if (value.is_structured()) {
    for (auto& item : value) each_time(item, visit);
  }
}

// Every time in the script moved so that its latest moment of creation or change is `now`.
void rebase_times(Value& script, std::int64_t now) {
  std::optional<std::int64_t> latest;
  // Only "created_at" and "updated_at" can set the anchor. An expiry lying ahead of them is moved
  // with the rest but does not count as the latest moment, or the records would land in the past.
  const std::function<void(const Value&)> scan = [&](const Value& value) {
    if (value.is_object()) {
      for (const char* key : {"created_at", "updated_at"}) {
        if (value.contains(key) && value[key].is_string()) {
          if (auto ms = parse_iso(value[key].get<std::string>())) {
            latest = std::max(latest.value_or(*ms), *ms);
          }
        }
      }
    }
    if (value.is_structured()) {
      for (const auto& item : value) scan(item);
    }
  };
  scan(script);
  // Without any creation or change time there is nothing to align, and the script keeps its times
  // as written.
  if (!latest) return;
  // One shift for all keeps the distances between times. With the latest change at 10:00 and now
  // at 12:30, the shift is 2 h 30 min and an expiry at 10:10 becomes 12:40.
  const std::int64_t shift = now - *latest;
  each_time(script, [shift](Value& text, std::int64_t ms) { text = iso(ms + shift); });
}

// Returns the first parameter with this name, without percent-decoding. "a=1&b" gives "1" for a,
// an empty string for b and nullopt for c, so callers can tell an empty parameter from an absent
// one.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // With no '=' in the pair, `eq` is npos and substr yields the whole pair as the name.
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    // Needed before the removal below: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last pair forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The values of a path against a template whose "{name}" segments stand for one segment each.
std::optional<Params> match(std::string_view pattern, std::string_view path) {
  // Both texts are consumed one segment at a time. "/hosted/sessions/{id}" against
  // "/hosted/sessions/ss-1" yields id = "ss-1"; the empty segment before the leading slash
  // compares equal on both sides.
  Params params;
  while (true) {
    const auto a = pattern.find('/');
    const auto b = path.find('/');
    const std::string_view want = pattern.substr(0, a);
    const std::string_view got = path.substr(0, b);
    if (want.starts_with('{') && want.ends_with('}')) {
      // A placeholder needs at least one character, so "/hosted/sessions/" does not match the
      // route of a single session.
      if (got.empty()) return std::nullopt;
      params.emplace(std::string(want.substr(1, want.size() - 2)), std::string(got));
    } else if (want != got) {
      return std::nullopt;
    }
    // One side has run out of segments and the other has not, as with "/hosted/tasks" against
    // "/hosted/tasks/tk-1/cancel".
    if ((a == std::string_view::npos) != (b == std::string_view::npos)) return std::nullopt;
    if (a == std::string_view::npos) return params;
    pattern.remove_prefix(a + 1);
    path.remove_prefix(b + 1);
  }
}

// A body that is not JSON, or is JSON but not an object, becomes an empty object. Handlers can
// then look up keys without checking first, and their own tests for missing fields produce the
// refusal.
Value body_of(const RecordedRequest& request) {
  auto parsed = base::json::parse(request.body);
  return parsed && parsed->is_object() ? std::move(*parsed) : Value::object();
}

// A value of another type counts as missing: {"title": 5} gives the fallback, not an error.
std::string text_of(const Value& object, const char* key, std::string fallback = {}) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                         : std::move(fallback);
}

ScriptedReply json(const Value& value, int status = 200) { return json_reply(value, status); }
ScriptedReply no_such_route() { return json({{"error", "not_found"}}, 404); }
ScriptedReply refused(std::string_view why, int status = 400) {
  return json({{"error", why}}, status);
}

// `body` goes into the page as it is, so callers pass finished markup.
ScriptedReply html(std::string body) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body =
      "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>VeldroBot"
      "</title></head><body style=\"font-family:sans-serif;margin:3em\">" +
      std::move(body) + "</body></html>";
  return reply;
}

// A pairing code: 48 characters of the URL-safe alphabet.
std::string pairing_code() {
  // 36 bytes are 288 bits, or exactly 48 symbols of 6 bits. Since 36 is a multiple of 3, no
  // padding would be needed anyway.
  return base::base64_encode(base::random_bytes(36), base::Base64Alphabet::kUrlSafe,
                             base::Base64Padding::kUnpadded);
}

// "ABCD-1234": the form device linking shows the employee.
std::string user_code() {
  // The 32 symbols leave out I, O, 0 and 1, which are easily confused when read aloud or typed. As
  // 32 divides 256, the modulo below favours no symbol.
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (std::uint8_t byte : base::random_bytes(8)) {
    // True once, before the fifth symbol: adding the hyphen makes the size 5, and it only grows
    // from there. Eight bytes give nine characters.
    if (code.size() == 4) code += '-';
    code += kAlphabet[byte % kAlphabet.size()];
  }
  return code;
}

// Uses up a pairing code the console handed out; the refusal when it is unknown or expired.
std::optional<ScriptedReply> take_code(std::map<std::string, std::int64_t>& codes,
                                       const std::string& code, std::int64_t now) {
  const auto found = codes.find(code);
  // A code is already expired at the exact millisecond of its expiry. Unknown and expired codes
  // get the same answer.
  if (found == codes.end() || now >= found->second) return refused("unknown_pairing", 404);
  // Removing the code makes it good for one pairing; a second attempt with it is answered 404.
  codes.erase(found);
  return std::nullopt;
}

// The result points into `list`, so it must not be used after entries are added to or removed from
// that list. Entries that are not objects are skipped, and nullptr means no entry has the id.
Value* find_by_id(Value& list, std::string_view id) {
  for (Value& entry : list) {
    if (entry.is_object() && entry.value("id", std::string()) == id) return &entry;
  }
  return nullptr;
}

// A record without a state counts as pending, so scripted permissions and drafts need not spell it
// out.
bool is_pending(const Value& entry) {
  return entry.value("state", std::string("pending")) == "pending";
}

Value pending_only(const Value& list) {
  Value out = Value::array();
  for (const Value& entry : list) {
    if (is_pending(entry)) out.push_back(entry);
  }
  return out;
}

}  // namespace

// Everything the handlers read and change. It is held by a shared pointer because the callback
// given to the fake console keeps it as well as the LiveConsole.
struct LiveConsole::State {
  // One computer being linked. The device code identifies the computer that polls for its token,
  // and the user code is what the employee confirms. `access` stays empty until the first token
  // request after the confirmation.
  struct Link {
    std::string device_code;
    std::string user_code;
    std::int64_t expires_ms = 0;
    bool confirmed = false;
    std::string access;
  };
  // `files` tells the two kinds of pairing apart: a folder device is accepted on the folder routes
  // and a desktop device on the others, as device_of() enforces.
  struct Device {
    std::string id;
    bool files = false;
    std::int64_t paired_ms = 0;
  };
  // An action offered to a computer. `request` is the id the computer reports back with, while
  // `effect` is the id the page uses to fetch the step's capture.
  struct Step {
    std::string effect;
    std::string request;
    std::string action;
    std::string state;
    std::int64_t at = 0;
  };
  // One consent to control a computer, kept under its session id. A new consent for the session
  // replaces the whole entry, so its steps and its place in the script start over.
  struct Desktop {
    std::string device;
    std::string consent;
    std::string task;
    std::string runtime;
    std::int64_t expires_ms = 0;
    // Cleared by a stop from either side, by deleting the device, or when the activity is read
    // after the expiry. It is not set again; control resumes through a new consent.
    bool active = true;
    std::vector<Step> steps;
    // Index into options.actions of the next action to offer. It moves on when an action is
    // offered, not when it is completed.
    std::size_t next_action = 0;
    std::optional<std::string> in_flight;  // the request id offered and not completed
    std::int64_t last_done_ms = 0;
  };
  // What one folder device last reported, with the time of that poll, from which get_files() works
  // out whether it is online.
  struct Folders {
    Value reported = Value::array();
    std::int64_t seen_ms = 0;
  };
  struct Capture {
    std::string mime;
    std::string bytes;
  };

  using Handler = ScriptedReply (State::*)(const RecordedRequest&, const Params&);
  // The pattern is in the form match() takes. The table is searched from the top and the first
  // match wins.
  struct Route {
    const char* method;
    const char* pattern;
    Handler handler;
  };
  static const std::vector<Route>& routes();

  // Guards all the records below. It is locked by answer() and by confirm_link(), so handlers and
  // helpers run with it already held and must not lock it again: std::mutex is not recursive.
  std::mutex mutex;
  Options options;
  std::string address;  // the console address, "http(s)://host[:port]/"
  std::string origin;   // its origin, without the slash
  // This and the company come from the scripted "/hosted/me" reply and remain empty if the script
  // has none.
  std::string worker;
  std::string company;

  Value sessions = Value::array();
  Value tasks = Value::array();
  // Tasks absent from this map, such as scripted ones, are not moved on by advance_tasks() and
  // keep the state they were written with.
  std::map<std::string, std::int64_t> live_tasks;  // task id -> when it was sent
  std::map<std::string, std::string> task_keys;    // idempotency key -> task id
  Value permissions = Value::array();
  Value drafts = Value::array();
  Value routines = Value::array();
  Value home = Value::object();
  Value routine_settings = Value::object();
  Value connections = Value::array();
  std::map<std::string, std::int64_t> connecting;  // connection id -> when its link was made
  Value catalog = Value::array();
  // Answered for a session that has no selection of its own in `scopes`.
  Value default_scopes = Value::array();
  std::map<std::string, Value> scopes;  // session id -> knowledge ids
  Value attachments = Value::array();
  // Kept apart from the records so that listing attachments does not send their contents.
  std::map<std::string, std::string> sources;  // attachment id -> its bytes
  Value delegations = Value::array();
  Value members = Value::array();
  Value runtime_connections = Value::array();
  std::map<std::string, Value> logins;

  std::vector<Link> links;
  // Desktop and folder codes are in separate maps, so a code issued for one kind cannot pair the
  // other.
  std::map<std::string, std::int64_t> desktop_codes;  // pairing code -> expiry
  std::map<std::string, std::int64_t> folder_codes;
  // Keyed by token because that is what a relay request presents; the token is not part of the
  // device list the page gets.
  std::map<std::string, Device> devices;    // device token -> device
  std::map<std::string, Desktop> desktops;  // session id -> its desktop session
  std::map<std::string, Folders> folders;   // device id -> the folders it shares
  std::map<std::string, Capture> captures;  // effect id -> its screenshot
  // Counts steps over all sessions and is not reset, so "ef-1", "ef-2" and so on stay distinct
  // when a consent starts a new list of steps.
  std::uint64_t effects = 0;

  // Handlers take the time from here, so the clock in the options decides every expiry and every
  // change of state.
  std::int64_t now() const { return options.clock->wall_ms(); }
  void say(const std::string& line) const {
    if (options.say) options.say(line);
  }

  void seed(const std::string& method, const std::string& path, const Value& reply);
  std::optional<ScriptedReply> answer(const RecordedRequest& request);

  // ---- records
  void advance_tasks();
  bool confirm(std::string_view user_code);
  Value new_task(const std::string& session, const std::string& prompt);
  Value* session(std::string_view id) { return find_by_id(sessions, id); }
  Value& new_session(const std::string& title);
  std::optional<std::string> device_of(const RecordedRequest& request, bool files);
  Desktop* desktop_of_device(const std::string& device);
  // The step of an offered request on one of this device's desktop sessions.
  struct Offered {
    const std::string& session;
    Desktop& desktop;
    Step& step;
  };
  std::optional<Offered> offered(const std::string& device, std::string_view request_id);
  Value pair_record(const std::string& device, const std::string& token) const;
  Value authority(const std::string& session, const Desktop& desktop) const;

  // ---- handlers
  ScriptedReply get_sessions(const RecordedRequest&, const Params&);
  ScriptedReply post_session(const RecordedRequest&, const Params&);
  ScriptedReply get_session(const RecordedRequest&, const Params&);
  ScriptedReply put_session(const RecordedRequest&, const Params&);
  ScriptedReply get_tasks(const RecordedRequest&, const Params&);
  ScriptedReply post_task(const RecordedRequest&, const Params&);
  ScriptedReply cancel_task(const RecordedRequest&, const Params&);
  ScriptedReply task_page(const RecordedRequest&, const Params&);
  ScriptedReply get_permissions(const RecordedRequest&, const Params&);
  ScriptedReply decide_permission(const RecordedRequest&, const Params&);
  ScriptedReply get_drafts(const RecordedRequest&, const Params&);
  ScriptedReply get_draft(const RecordedRequest&, const Params&);
  ScriptedReply put_draft(const RecordedRequest&, const Params&);
  ScriptedReply decide_draft(const RecordedRequest&, const Params&);
  ScriptedReply get_routines(const RecordedRequest&, const Params&);
  ScriptedReply post_routine(const RecordedRequest&, const Params&);
  ScriptedReply put_routine(const RecordedRequest&, const Params&);
  ScriptedReply delete_routine(const RecordedRequest&, const Params&);
  ScriptedReply run_routine(const RecordedRequest&, const Params&);
  ScriptedReply get_home(const RecordedRequest&, const Params&);
  ScriptedReply put_home(const RecordedRequest&, const Params&);
  ScriptedReply get_routine_settings(const RecordedRequest&, const Params&);
  ScriptedReply put_routine_settings(const RecordedRequest&, const Params&);
  ScriptedReply get_connections(const RecordedRequest&, const Params&);
  ScriptedReply connect(const RecordedRequest&, const Params&);
  ScriptedReply disconnect(const RecordedRequest&, const Params&);
  ScriptedReply get_scopes(const RecordedRequest&, const Params&);
  ScriptedReply post_scopes(const RecordedRequest&, const Params&);
  ScriptedReply get_attachments(const RecordedRequest&, const Params&);
  ScriptedReply post_attachment(const RecordedRequest&, const Params&);
  ScriptedReply attachment_source(const RecordedRequest&, const Params&);
  ScriptedReply get_delegations(const RecordedRequest&, const Params&);
  ScriptedReply post_delegation(const RecordedRequest&, const Params&);
  ScriptedReply get_runtime_connections(const RecordedRequest&, const Params&);
  ScriptedReply put_model(const RecordedRequest&, const Params&);
  ScriptedReply post_login(const RecordedRequest&, const Params&);
  ScriptedReply get_login(const RecordedRequest&, const Params&);
  ScriptedReply login_code(const RecordedRequest&, const Params&);
  ScriptedReply cancel_login(const RecordedRequest&, const Params&);
  ScriptedReply link_start(const RecordedRequest&, const Params&);
  ScriptedReply link_token(const RecordedRequest&, const Params&);
  ScriptedReply link_page(const RecordedRequest&, const Params&);
  ScriptedReply link_confirm(const RecordedRequest&, const Params&);
  ScriptedReply desktop_pairing(const RecordedRequest&, const Params&);
  ScriptedReply desktop_activity(const RecordedRequest&, const Params&);
  ScriptedReply desktop_stop(const RecordedRequest&, const Params&);
  ScriptedReply step_capture(const RecordedRequest&, const Params&);
  ScriptedReply get_devices(const RecordedRequest&, const Params&);
  ScriptedReply delete_device(const RecordedRequest&, const Params&);
  ScriptedReply get_files(const RecordedRequest&, const Params&);
  ScriptedReply files_pairing(const RecordedRequest&, const Params&);
  ScriptedReply relay_pair(const RecordedRequest&, const Params&);
  ScriptedReply relay_files_pair(const RecordedRequest&, const Params&);
  ScriptedReply relay_consent(const RecordedRequest&, const Params&);
  ScriptedReply relay_poll(const RecordedRequest&, const Params&);
  ScriptedReply relay_started(const RecordedRequest&, const Params&);
  ScriptedReply relay_authority(const RecordedRequest&, const Params&);
  ScriptedReply relay_completed(const RecordedRequest&, const Params&);
  ScriptedReply relay_stop(const RecordedRequest&, const Params&);
  ScriptedReply relay_files_poll(const RecordedRequest&, const Params&);
  ScriptedReply relay_files_completed(const RecordedRequest&, const Params&);
};

const std::vector<LiveConsole::State::Route>& LiveConsole::State::routes() {
  // Order matters where a fixed path could also fill a placeholder: PUT "/hosted/routines/home"
  // and "/hosted/routines/settings" come before PUT "/hosted/routines/{id}". The other way round,
  // saving the home would look for a routine with the id "home". The constructor uses this table
  // too, to decide which scripted routes are taken over.
  static const std::vector<Route> kRoutes = {
      {"GET", "/hosted/sessions", &State::get_sessions},
      {"POST", "/hosted/sessions", &State::post_session},
      {"GET", "/hosted/sessions/{id}", &State::get_session},
      {"PUT", "/hosted/sessions/{id}", &State::put_session},
      {"GET", "/hosted/tasks", &State::get_tasks},
      {"POST", "/hosted/tasks", &State::post_task},
      {"POST", "/hosted/tasks/{id}/cancel", &State::cancel_task},
      {"GET", "/hosted/task-page", &State::task_page},
      {"GET", "/hosted/native-permissions", &State::get_permissions},
      {"POST", "/hosted/native-permissions/{id}/decide", &State::decide_permission},
      {"GET", "/hosted/action-drafts", &State::get_drafts},
      {"GET", "/hosted/action-drafts/{id}", &State::get_draft},
      {"PUT", "/hosted/action-drafts/{id}", &State::put_draft},
      {"POST", "/hosted/action-drafts/{id}/decide", &State::decide_draft},
      {"GET", "/hosted/routines", &State::get_routines},
      {"POST", "/hosted/routines", &State::post_routine},
      {"GET", "/hosted/routines/home", &State::get_home},
      {"PUT", "/hosted/routines/home", &State::put_home},
      {"GET", "/hosted/routines/settings", &State::get_routine_settings},
      {"PUT", "/hosted/routines/settings", &State::put_routine_settings},
      {"PUT", "/hosted/routines/{id}", &State::put_routine},
      {"DELETE", "/hosted/routines/{id}", &State::delete_routine},
      {"POST", "/hosted/routines/{id}/run", &State::run_routine},
      {"GET", "/hosted/connectors/connections", &State::get_connections},
      {"POST", "/hosted/connectors/{slug}/connect", &State::connect},
      {"POST", "/hosted/connectors/connections/{id}/disconnect", &State::disconnect},
      {"GET", "/hosted/knowledge/scopes", &State::get_scopes},
      {"POST", "/hosted/knowledge/scopes", &State::post_scopes},
      {"GET", "/hosted/attachments", &State::get_attachments},
      {"POST", "/hosted/attachments", &State::post_attachment},
      {"GET", "/hosted/attachments/{id}/source", &State::attachment_source},
      {"GET", "/hosted/delegations", &State::get_delegations},
      {"POST", "/hosted/delegations", &State::post_delegation},
      {"GET", "/hosted/runtime-connections/me", &State::get_runtime_connections},
      {"PUT", "/hosted/runtime-connections/me/{product}/model", &State::put_model},
      {"POST", "/hosted/runtime-logins", &State::post_login},
      {"GET", "/hosted/runtime-logins/{id}", &State::get_login},
      {"POST", "/hosted/runtime-logins/{id}/code", &State::login_code},
      {"POST", "/hosted/runtime-logins/{id}/cancel", &State::cancel_login},
      {"POST", "/hosted/auth/device/start", &State::link_start},
      {"POST", "/hosted/auth/device/token", &State::link_token},
      {"GET", "/link", &State::link_page},
      {"POST", "/link", &State::link_confirm},
      {"POST", "/hosted/desktop/pairings", &State::desktop_pairing},
      {"GET", "/hosted/desktop/sessions/{id}/activity", &State::desktop_activity},
      {"POST", "/hosted/desktop/sessions/{id}/stop", &State::desktop_stop},
      {"GET", "/hosted/desktop/steps/{id}/capture", &State::step_capture},
      {"GET", "/hosted/desktop/devices", &State::get_devices},
      {"DELETE", "/hosted/desktop/devices/{id}", &State::delete_device},
      {"GET", "/hosted/desktop/files", &State::get_files},
      {"POST", "/hosted/desktop/files/pairings", &State::files_pairing},
      {"POST", "/hosted/desktop/pair", &State::relay_pair},
      {"POST", "/hosted/desktop/files/pair", &State::relay_files_pair},
      {"POST", "/hosted/desktop/consent", &State::relay_consent},
      {"POST", "/hosted/desktop/poll", &State::relay_poll},
      {"POST", "/hosted/desktop/started", &State::relay_started},
      {"POST", "/hosted/desktop/authority", &State::relay_authority},
      {"POST", "/hosted/desktop/completed", &State::relay_completed},
      {"POST", "/hosted/desktop/stop", &State::relay_stop},
      {"POST", "/hosted/desktop/files/poll", &State::relay_files_poll},
      {"POST", "/hosted/desktop/files/completed", &State::relay_files_completed},
  };
  return kRoutes;
}

void LiveConsole::State::seed(const std::string& method, const std::string& path,
                              const Value& reply) {
  // Only what the script lets the page read is a starting record; scripted replies to changes are
  // dropped, since the handlers make their own.
  if (method != "GET") return;
  // A reply without "json" gives null, which passes none of the type checks below, so the record
  // keeps its empty default.
  const Value json = reply.value("json", Value());
  // Maps each list route to the member it fills, so a further list needs one entry here and no new
  // branch.
  static const std::map<std::string, Value State::*> kLists = {
      {"/hosted/sessions", &State::sessions},
      {"/hosted/tasks", &State::tasks},
      {"/hosted/native-permissions", &State::permissions},
      {"/hosted/action-drafts", &State::drafts},
      {"/hosted/routines", &State::routines},
      {"/hosted/connectors/connections", &State::connections},
      {"/hosted/attachments", &State::attachments},
      {"/hosted/delegations", &State::delegations},
      {"/hosted/runtime-connections/me", &State::runtime_connections},
  };
  if (auto list = kLists.find(path); list != kLists.end() && json.is_array()) {
    this->*(list->second) = json;
  } else if (path == "/hosted/routines/home" && json.is_object()) {
    home = json;
  } else if (path == "/hosted/routines/settings" && json.is_object()) {
    routine_settings = json;
  } else if (path == "/hosted/knowledge/scopes" && json.is_object()) {
    // The scripted ids become the selection for sessions that have not stored one.
    default_scopes = json.value("ids", Value::array());
  }
}

// Returns nullopt when the table has no such method and path. The lock is taken after a route
// matches and is held until its handler returns.
std::optional<ScriptedReply> LiveConsole::State::answer(const RecordedRequest& request) {
  for (const Route& route : routes()) {
    if (request.method != route.method) continue;
    if (auto params = match(route.pattern, request.path)) {
      std::lock_guard lock(mutex);
      // Since the mutex is held here, a handler that wants to delay its answer sets the delay on
      // the reply and returns; sleeping inside would block every other request.
      return (this->*route.handler)(request, *params);
    }
  }
  return std::nullopt;
}

// ---- conversations and tasks

Value& LiveConsole::State::new_session(const std::string& title) {
  const std::string at = iso(now());
  // Goes to the front, so the list is newest first. The returned reference is into `sessions` and
  // should be used before another session is added.
  sessions.insert(sessions.begin(), Value{{"id", base::make_id("ss")},
                                          {"title", title.empty() ? "Nueva conversación" : title},
                                          {"created_at", at},
                                          {"updated_at", at}});
  return sessions.front();
}

Value LiveConsole::State::new_task(const std::string& session_id, const std::string& prompt) {
  const std::string at = iso(now());
  Value task = {{"id", base::make_id("tk")}, {"session_id", session_id}, {"state", "queued"},
                {"prompt", prompt},          {"created_at", at},         {"updated_at", at}};
  // The age that drives the task's state is counted from this moment.
  live_tasks[task["id"].get<std::string>()] = now();
  // Added at the end, unlike sessions, so the list is oldest first; task_page() walks it
  // backwards.
  tasks.push_back(task);
  // A new task also counts as activity in its conversation.
  if (Value* found = session(session_id)) (*found)["updated_at"] = at;
  return task;
}

// A sent task is queued, then runs, then completes with a reply; a cancelled one stays so.
void LiveConsole::State::advance_tasks() {
  // One time for the whole pass, so tasks sent together change together. The state follows from
  // the age: with 2,000 ms queued and 3,000 ms running, an age of 1,999 is queued, 2,000 is
  // running and 5,000 is completed. A task not looked at in between goes from queued straight to
  // completed.
  const std::int64_t at = now();
  for (Value& task : tasks) {
    const auto live = live_tasks.find(task.value("id", std::string()));
    // Not sent through new_task(), so there is no age to work from.
    if (live == live_tasks.end()) continue;
    const std::string state = task.value("state", std::string());
    // Final states, which passing time must not overwrite.
    if (state == "cancelled" || state == "completed") continue;
    const std::int64_t age = at - live->second;
    std::string next = "queued";
    if (age >= (options.queued_for + options.running_for).count()) {
      next = "completed";
    } else if (age >= options.queued_for.count()) {
      next = "running";
    }
    // Leaves "updated_at" alone when nothing changed, so repeated reads do not make a task look
    // freshly updated.
    if (next == state) continue;
    task["state"] = next;
    task["updated_at"] = iso(at);
    // Reached once per task, as a completed one is skipped on the next pass; the reply is written
    // and announced a single time.
    if (next == "completed") {
      say("Tarea completada: «" + task.value("prompt", std::string()) + "»");
      task["result"] = "He recibido tu petición: «" + task.value("prompt", std::string()) +
                       "».\n\nEsta consola es de prueba y no tiene un agente detrás: la respuesta "
                       "la escribe ella misma, para que veas cómo llega una entrega.";
    }
  }
}

ScriptedReply LiveConsole::State::get_sessions(const RecordedRequest&, const Params&) {
  return json(sessions);
}

ScriptedReply LiveConsole::State::post_session(const RecordedRequest& request, const Params&) {
  return json(new_session(text_of(body_of(request), "title")));
}

ScriptedReply LiveConsole::State::get_session(const RecordedRequest&, const Params& params) {
  Value* found = session(params.at("id"));
  if (found == nullptr) return no_such_route();
  // A copy, so that the worker id appears in this answer without becoming part of the stored
  // session and its listing.
  Value record = *found;
  record["worker_id"] = worker;
  return json({{"company_id", company}, {"session", record}});
}

ScriptedReply LiveConsole::State::put_session(const RecordedRequest& request,
                                              const Params& params) {
  Value* found = session(params.at("id"));
  if (found == nullptr) return no_such_route();
  const Value body = body_of(request);
  // A title that is not a string is ignored, but the time of change is still renewed and the
  // session returned.
  if (body.contains("title") && body["title"].is_string()) (*found)["title"] = body["title"];
  (*found)["updated_at"] = iso(now());
  return json(*found);
}

ScriptedReply LiveConsole::State::get_tasks(const RecordedRequest&, const Params&) {
  // Nothing moves tasks on in the background, so their states are brought up to date before they
  // are read.
  advance_tasks();
  return json(tasks);
}

ScriptedReply LiveConsole::State::post_task(const RecordedRequest& request, const Params&) {
  const Value body = body_of(request);
  const std::string session_id = text_of(body, "session_id");
  const std::string prompt = text_of(body, "prompt");
  const std::string key = text_of(body, "idempotency_key");
  if (session(session_id) == nullptr) return refused("unknown_session", 404);
  if (prompt.empty()) return refused("empty_prompt");
  // A repeated send with the same key returns the task made the first time, even if the prompt
  // differs. An empty key means none was given, so two such sends make two tasks.
  if (auto known = task_keys.find(key); !key.empty() && known != task_keys.end()) {
    if (Value* task = find_by_id(tasks, known->second)) return json(*task);
  }
  Value task = new_task(session_id, prompt);
  if (!key.empty()) task_keys[key] = task["id"].get<std::string>();
  say("Tarea recibida: «" + prompt + "»");
  return json(task);
}

ScriptedReply LiveConsole::State::cancel_task(const RecordedRequest&, const Params& params) {
  // Brings the state up to date first: a task whose running time is over counts as completed and
  // can no longer be cancelled.
  advance_tasks();
  Value* task = find_by_id(tasks, params.at("id"));
  if (task == nullptr) return no_such_route();
  const std::string state = task->value("state", std::string());
  // "assigned" is not a state advance_tasks() gives, but a scripted task may have it. Any other
  // state is left as it is and the record is returned unchanged, still with status 200.
  if (state == "queued" || state == "assigned" || state == "running") {
    (*task)["state"] = "cancelled";
    (*task)["updated_at"] = iso(now());
  }
  return json(*task);
}

// The chat's page of one conversation, newest first; with a task id, the record the delivery
// notices check (the task with its identity).
ScriptedReply LiveConsole::State::task_page(const RecordedRequest& request, const Params&) {
  advance_tasks();
  // Both filters are optional. When both are given, a task must pass both.
  const auto session_id = query_value(request.query, "session_id");
  const auto task_id = query_value(request.query, "task_id");
  Value items = Value::array();
  // The list is stored oldest first, so walking it backwards gives the newest first.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    const Value& task = *it;
    if (session_id && task.value("session_id", std::string()) != *session_id) continue;
    if (task_id && task.value("id", std::string()) != *task_id) continue;
    if (!task_id) {
      items.push_back(task);
      continue;
    }
    // A copy again: the worker and runtime ids belong to this answer, not to the stored task.
    Value full = task;
    full["worker_id"] = worker;
    full["runtime_id"] = nullptr;
    items.push_back({{"identity",
                      {{"company_id", company},
                       {"worker_id", worker},
                       {"session_id", task.value("session_id", std::string())},
                       {"task_id", *task_id},
                       {"runtime_id", nullptr}}},
                     {"task", full}});
  }
  // The matching tasks are all in this one page, so there is no next one to point to.
  return json({{"items", items}, {"next", nullptr}});
}

// ---- approvals

ScriptedReply LiveConsole::State::get_permissions(const RecordedRequest&, const Params&) {
  return json(pending_only(permissions));
}

ScriptedReply LiveConsole::State::decide_permission(const RecordedRequest& request,
                                                    const Params& params) {
  Value* found = find_by_id(permissions, params.at("id"));
  // A decided permission is answered like an unknown one, so a second decision gets 404 and cannot
  // reverse the first.
  if (found == nullptr || !is_pending(*found)) return no_such_route();
  const std::string decision = text_of(body_of(request), "decision");
  // Checked before the record is touched: an unknown word leaves the permission pending.
  if (decision != "approve" && decision != "reject") return refused("unknown_decision");
  (*found)["state"] = decision == "approve" ? "approved" : "rejected";
  say("Permiso " + std::string(decision == "approve" ? "aprobado" : "rechazado") + ": «" +
      found->value("title", std::string()) + "»");
  return json({{"state", (*found)["state"]}});
}

ScriptedReply LiveConsole::State::get_drafts(const RecordedRequest&, const Params&) {
  return json(pending_only(drafts));
}

ScriptedReply LiveConsole::State::get_draft(const RecordedRequest&, const Params& params) {
  Value* found = find_by_id(drafts, params.at("id"));
  // Unlike the list, this also returns a draft that has already been decided.
  return found == nullptr ? no_such_route() : json(*found);
}

// An edit of the revision the employee read; a newer one on the console refuses it (409).
ScriptedReply LiveConsole::State::put_draft(const RecordedRequest& request, const Params& params) {
  Value* found = find_by_id(drafts, params.at("id"));
  if (found == nullptr || !is_pending(*found)) return no_such_route();
  const Value body = body_of(request);
  // A draft without a revision counts as 0, but a request without one compares as null and is
  // refused. The first edit of such a draft must send 0 and leaves it at 1; sending 0 again then
  // gets 409.
  if (body.value("revision", Value()) != found->value("revision", Value(0))) {
    return refused("revision_changed", 409);
  }
  // Only these keys can be edited directly. A key that is present replaces the stored value as
  // sent, and an absent one keeps it.
  for (const char* key : {"subject", "to", "body"}) {
    if (body.contains(key)) (*found)[key] = body[key];
  }
  // The page sends edited arguments as "fields". An empty object does not wipe the stored
  // arguments.
  if (body.contains("fields") && body["fields"].is_object() && !body["fields"].empty()) {
    (*found)["arguments"] = body["fields"];
  }
  (*found)["revision"] = found->value("revision", 0) + 1;
  (*found)["edited"] = true;
  return json(*found);
}

ScriptedReply LiveConsole::State::decide_draft(const RecordedRequest& request,
                                               const Params& params) {
  Value* found = find_by_id(drafts, params.at("id"));
  if (found == nullptr || !is_pending(*found)) return no_such_route();
  const Value body = body_of(request);
  // A decision is bound to the text that was read: if an edit has taken the draft from revision 2
  // to 3, approving revision 2 is refused and the draft stays pending.
  if (body.value("revision", Value()) != found->value("revision", Value(0))) {
    return refused("revision_changed", 409);
  }
  const std::string decision = text_of(body, "decision");
  if (decision != "approve" && decision != "reject") return refused("unknown_decision");
  (*found)["state"] = decision == "approve" ? "approved" : "rejected";
  say("Borrador " + std::string(decision == "approve" ? "aprobado" : "rechazado") + ": " +
      found->value("tool", std::string()));
  return json({{"state", (*found)["state"]}});
}

// ---- routines

ScriptedReply LiveConsole::State::get_routines(const RecordedRequest&, const Params&) {
  // The last run shown on a routine is a copy of its task's state, so the tasks are advanced
  // before they are copied.
  advance_tasks();
  for (Value& routine : routines) {
    if (!routine.contains("last_run") || !routine["last_run"].is_object()) continue;
    Value& last = routine["last_run"];
    // If the task is not in the list, the last run stays as stored, which keeps scripted runs
    // readable.
    if (Value* task = find_by_id(tasks, last.value("task_id", std::string()))) {
      last["state"] = (*task)["state"];
      // A task has a result only once it is completed, so the key is copied only when present.
      if (task->contains("result")) last["result"] = (*task)["result"];
      last["at"] = (*task)["updated_at"];
    }
  }
  return json(routines);
}

ScriptedReply LiveConsole::State::post_routine(const RecordedRequest& request, const Params&) {
  const Value body = body_of(request);
  const std::string name = text_of(body, "name");
  if (name.empty() || text_of(body, "prompt").empty()) return refused("name_and_prompt_needed");
  Value routine = {{"id", base::make_id("rt")},
                   {"name", name},
                   {"prompt", text_of(body, "prompt")},
                   {"pinned", body.value("pinned", false)}};
  // A schedule that is missing or not an object is left out instead of being stored as null.
  if (body.contains("schedule") && body["schedule"].is_object()) {
    routine["schedule"] = body["schedule"];
  }
  routines.push_back(routine);
  return json(routine);
}

ScriptedReply LiveConsole::State::put_routine(const RecordedRequest& request,
                                              const Params& params) {
  Value* found = find_by_id(routines, params.at("id"));
  if (found == nullptr) return no_such_route();
  const Value body = body_of(request);
  // The id, the conversation and the last run are not in this list, so an edit cannot change them.
  for (const char* key : {"name", "prompt", "pinned", "schedule"}) {
    if (body.contains(key)) (*found)[key] = body[key];
  }
  return json(*found);
}

ScriptedReply LiveConsole::State::delete_routine(const RecordedRequest&, const Params& params) {
  const auto before = routines.size();
  Value kept = Value::array();
  for (const Value& routine : routines) {
    if (routine.value("id", std::string()) != params.at("id")) kept.push_back(routine);
  }
  // Nothing was left out of the copy, so no routine had this id.
  if (kept.size() == before) return no_such_route();
  routines = std::move(kept);
  return json({{"deleted", true}});
}

// A run is a task in the routine's own conversation, made on its first run.
ScriptedReply LiveConsole::State::run_routine(const RecordedRequest&, const Params& params) {
  // Stays valid through the calls below, because new_session() and new_task() add to `sessions`
  // and `tasks`, not to `routines`.
  Value* found = find_by_id(routines, params.at("id"));
  if (found == nullptr) return no_such_route();
  std::string session_id = found->value("session_id", std::string());
  // True on a first run, where the id is empty, and also when the stored conversation is not among
  // the sessions. Later runs reuse the one made here.
  if (session(session_id) == nullptr) {
    session_id = new_session(found->value("name", std::string()))["id"].get<std::string>();
    (*found)["session_id"] = session_id;
  }
  const Value task = new_task(session_id, found->value("prompt", std::string()));
  (*found)["last_run"] = {
      {"task_id", task["id"]}, {"state", task["state"]}, {"at", task["created_at"]}};
  return json({{"task_id", task["id"]}});
}

ScriptedReply LiveConsole::State::get_home(const RecordedRequest&, const Params&) {
  return json(home);
}

ScriptedReply LiveConsole::State::put_home(const RecordedRequest& request, const Params&) {
  const Value body = body_of(request);
  if (!body.contains("cards") || !body["cards"].is_array()) return refused("cards_needed");
  // Replaces the whole home, so leaving out "mods" stores null instead of keeping the earlier
  // value.
  home = {{"cards", body["cards"]}, {"mods", body.value("mods", Value())}};
  return json(home);
}

ScriptedReply LiveConsole::State::get_routine_settings(const RecordedRequest&, const Params&) {
  return json(routine_settings);
}

ScriptedReply LiveConsole::State::put_routine_settings(const RecordedRequest& request,
                                                       const Params&) {
  // The settings are replaced, not merged: keys the request leaves out are gone afterwards.
  routine_settings = body_of(request);
  return json(routine_settings);
}

// ---- connectors, knowledge, files, team, runtimes

ScriptedReply LiveConsole::State::get_connections(const RecordedRequest&, const Params&) {
  const std::int64_t at = now();
  // The iterator moves on either by ++it or by what erase() returns. Advancing in the loop header
  // as well would skip an entry after each removal.
  for (auto it = connecting.begin(); it != connecting.end();) {
    // A link made at 10,000 is still pending at 15,999 and becomes connected at the first read
    // from 16,000 on.
    if (at - it->second < kConnectorAuthorizedAfterMs) {
      ++it;
      continue;
    }
    // The connection may have been disconnected while its link was open. Then there is nothing to
    // update, and the waiting entry is just dropped.
    if (Value* found = find_by_id(connections, it->first)) {
      (*found)["status"] = "connected";
      found->erase("link");
      found->erase("link_expires_at");
      say("Conector autorizado: " + found->value("name", std::string()));
    }
    it = connecting.erase(it);
  }
  return json(connections);
}

// A link page on the connector service: authorized a few seconds later, as if the employee
// had gone through it.
ScriptedReply LiveConsole::State::connect(const RecordedRequest&, const Params& params) {
  const std::string& slug = params.at("slug");
  Value* found = nullptr;
  for (Value& entry : connections) {
    if (entry.value("slug", std::string()) == slug) found = &entry;
  }
  if (found == nullptr) {
    // The name shown is the catalog's for this slug, or the slug itself if the catalog has no such
    // entry.
    std::string name = slug;
    for (const Value& entry : catalog) {
      if (entry.value("slug", std::string()) == slug) name = entry.value("name", slug);
    }
    // The id is derived from the slug, so connecting again after a disconnect gives the same id.
    connections.push_back({{"id", "cn-" + slug}, {"slug", slug}, {"name", name}});
    // Taken after the insertion, as adding an entry may move the others.
    found = &connections.back();
  }
  // In seconds, not milliseconds or ISO text: at 1,700,000,000,000 ms the link expires at
  // 1,700,000,600.
  const std::int64_t expires = now() / 1000 + 600;
  const std::string link = std::string(kConnectorHost) + base::random_hex32();
  (*found)["status"] = "pending";
  (*found)["link"] = link;
  (*found)["link_expires_at"] = expires;
  // Connecting again restarts the wait. A connection that was already authorized goes back to
  // pending until the new link has aged.
  connecting[found->value("id", std::string())] = now();
  return json({{"link", link}, {"expires_at", expires}});
}

ScriptedReply LiveConsole::State::disconnect(const RecordedRequest&, const Params& params) {
  Value kept = Value::array();
  bool removed = false;
  for (const Value& entry : connections) {
    if (entry.value("id", std::string()) == params.at("id")) {
      removed = true;
    } else {
      kept.push_back(entry);
    }
  }
  // `connections` is replaced only after this check, so an unknown id changes nothing.
  if (!removed) return no_such_route();
  connections = std::move(kept);
  return json({{"disconnected", true}});
}

ScriptedReply LiveConsole::State::get_scopes(const RecordedRequest& request, const Params&) {
  // Without a session id the key is empty, the same one post_scopes() uses when its body names no
  // session.
  const auto session_id = query_value(request.query, "session_id").value_or("");
  const auto found = scopes.find(session_id);
  return json({{"ids", found == scopes.end() ? default_scopes : found->second}});
}

ScriptedReply LiveConsole::State::post_scopes(const RecordedRequest& request, const Params&) {
  const Value body = body_of(request);
  if (!body.contains("ids") || !body["ids"].is_array()) return refused("ids_needed");
  // Replaces the session's earlier selection. An empty list is stored as well and then wins over
  // the default one.
  scopes[text_of(body, "session_id")] = body["ids"];
  return json({{"ids", body["ids"]}});
}

ScriptedReply LiveConsole::State::get_attachments(const RecordedRequest& request, const Params&) {
  const auto session_id = query_value(request.query, "session_id");
  Value out = Value::array();
  for (const Value& entry : attachments) {
    const std::string owner = entry.value("session_id", std::string());
    // An attachment without a session belongs to every conversation. Without a session in the
    // query, the full list is returned.
    if (!session_id || owner.empty() || owner == *session_id) out.push_back(entry);
  }
  return json(out);
}

// The upload must be what it says: its size and SHA-256 are checked against its bytes.
ScriptedReply LiveConsole::State::post_attachment(const RecordedRequest& request, const Params&) {
  const Value body = body_of(request);
  const std::string name = text_of(body, "name");
  auto bytes = base::base64_decode(text_of(body, "content_base64"));
  if (name.empty() || !bytes) return refused("content_needed");
  const std::string content(bytes->begin(), bytes->end());
  // A missing size compares as null and a missing hash as an empty string; neither can equal the
  // real one, so leaving them out is a mismatch too.
  if (body.value("size", Value()) != content.size() ||
      text_of(body, "sha256") != base::sha256_hex(content)) {
    return refused("content_mismatch", 422);
  }
  Value record = {{"id", base::make_id("fl")},
                  {"name", name},
                  {"size", content.size()},
                  {"mime", text_of(body, "mime", "application/octet-stream")},
                  {"sha256", base::sha256_hex(content)},
                  {"session_id", text_of(body, "session_id")},
                  {"created_at", iso(now())}};
  // Uses the new record's id, which attachment_source() looks up in both places.
  sources[record["id"].get<std::string>()] = content;
  attachments.push_back(record);
  return json(record);
}

ScriptedReply LiveConsole::State::attachment_source(const RecordedRequest&, const Params& params) {
  const auto found = sources.find(params.at("id"));
  Value* record = find_by_id(attachments, params.at("id"));
  // A scripted attachment has a record but no stored bytes, so its source is answered 404 although
  // it is listed.
  if (found == sources.end() || record == nullptr) return no_such_route();
  ScriptedReply reply;
  reply.headers = {{"Content-Type", record->value("mime", std::string("text/plain"))}};
  reply.body = found->second;
  return reply;
}

ScriptedReply LiveConsole::State::get_delegations(const RecordedRequest&, const Params&) {
  return json(delegations);
}

ScriptedReply LiveConsole::State::post_delegation(const RecordedRequest& request, const Params&) {
  const Value body = body_of(request);
  const std::string to = text_of(body, "to");
  const std::string prompt = text_of(body, "prompt");
  // Doubles as the sign that the member was found: an unknown id, or a member without a name,
  // leaves it empty and the delegation is refused.
  std::string name;
  for (const Value& member : members) {
    if (member.value("id", std::string()) == to) name = member.value("name", std::string());
  }
  if (name.empty() || prompt.empty()) return refused("member_and_prompt_needed");
  Value record = {{"id", base::make_id("dg")},
                  {"title", prompt},
                  {"state", "queued"},
                  {"to_name", name},
                  {"updated_at", iso(now())}};
  // Newest first. The state stays "queued", since delegations have no counterpart to
  // advance_tasks().
  delegations.insert(delegations.begin(), record);
  return json(record);
}

ScriptedReply LiveConsole::State::get_runtime_connections(const RecordedRequest&, const Params&) {
  return json(runtime_connections);
}

ScriptedReply LiveConsole::State::put_model(const RecordedRequest& request, const Params& params) {
  const std::string model = text_of(body_of(request), "model");
  for (Value& entry : runtime_connections) {
    if (entry.value("product", std::string()) != params.at("product")) continue;
    const Value models = entry.value("models", Value::array());
    // The model must be one the entry itself lists, so an entry without models refuses each choice
    // with 422.
    if (std::find(models.begin(), models.end(), Value(model)) == models.end()) {
      return refused("unknown_model", 422);
    }
    entry["model"] = model;
    return json(entry);
  }
  // Reached when no runtime connection has this product.
  return no_such_route();
}

// A runtime sign-in waits for the code the employee copies from the runtime's page.
ScriptedReply LiveConsole::State::post_login(const RecordedRequest& request, const Params&) {
  const std::string product = text_of(body_of(request), "product");
  bool known = false;
  for (const Value& entry : runtime_connections) {
    // A sign-in can be opened only for a product that already has a runtime connection, the record
    // login_code() later marks as signed in.
    known = known || entry.value("product", std::string()) == product;
  }
  if (!known) return no_such_route();
  const std::string id = base::make_id("rl");
  logins[id] = {{"id", id}, {"product", product}, {"state", "pending"}, {"user_code", user_code()}};
  say("Inicio de sesión del runtime " + product + ": escribe cualquier código en la vista.");
  return json(logins[id]);
}

ScriptedReply LiveConsole::State::get_login(const RecordedRequest&, const Params& params) {
  const auto found = logins.find(params.at("id"));
  return found == logins.end() ? no_such_route() : json(found->second);
}

ScriptedReply LiveConsole::State::login_code(const RecordedRequest& request, const Params& params) {
  const auto found = logins.find(params.at("id"));
  // A completed or cancelled sign-in is answered like an unknown one, so its code can be given
  // once.
  if (found == logins.end() || found->second["state"] != "pending") return no_such_route();
  // Any text will do; the refusal for an empty one leaves the sign-in pending.
  if (text_of(body_of(request), "code").empty()) return refused("code_needed");
  found->second["state"] = "completed";
  // Carries the result over to the runtime connections, so the next read of them shows the product
  // as signed in.
  for (Value& entry : runtime_connections) {
    if (entry.value("product", std::string()) == found->second["product"]) {
      entry["signed_in"] = true;
    }
  }
  return json(found->second);
}

ScriptedReply LiveConsole::State::cancel_login(const RecordedRequest&, const Params& params) {
  const auto found = logins.find(params.at("id"));
  if (found == logins.end()) return no_such_route();
  // A completed sign-in is not undone. The record is returned either way, so the caller sees the
  // state it really has.
  if (found->second["state"] == "pending") found->second["state"] = "cancelled";
  return json(found->second);
}

// ---- device linking

ScriptedReply LiveConsole::State::link_start(const RecordedRequest&, const Params&) {
  // Starts unconfirmed and without a token; the two empty-looking values fill `confirmed` and
  // `access` in the order the struct declares them.
  Link link{base::make_id("dc"), user_code(), now() + kLinkLifetimeMs, false, {}};
  const std::string page = origin + "/link?code=" + link.user_code;
  links.push_back(link);
  say("Vinculación de un ordenador: código " + link.user_code);
  say("Escribe " + link.user_code + " aquí y pulsa Intro (o confírmalo en " + page + ").");
  // The lifetime is sent in seconds, 600, while the link keeps its expiry in milliseconds.
  return json({{"device_code", link.device_code},
               {"user_code", link.user_code},
               {"verification_uri", page},
               {"expires_in", kLinkLifetimeMs / 1000},
               {"interval", 2}});
}

ScriptedReply LiveConsole::State::link_token(const RecordedRequest& request, const Params&) {
  const std::string device_code = text_of(body_of(request), "device_code");
  for (Link& link : links) {
    if (link.device_code != device_code) continue;
    // Checked before the confirmation, so a link that was confirmed in time still stops giving out
    // its token once it expires.
    if (now() >= link.expires_ms) return refused("expired_token");
    if (!link.confirmed) return json({{"status", "pending"}});
    // The token is made at the first request after the confirmation and then kept, so a computer
    // that repeats the request gets the same one.
    if (link.access.empty()) link.access = "kd-" + base::random_hex32();
    return json({{"status", "linked"}, {"access_token", link.access}});
  }
  // An unknown device code gets the same answer as an expired one.
  return refused("expired_token");
}

ScriptedReply LiveConsole::State::link_page(const RecordedRequest& request, const Params&) {
  const std::string code = query_value(request.query, "code").value_or("");
  for (const Link& link : links) {
    // Expired links are passed over, which leads to the 404 page below just as an unknown code
    // does.
    if (link.user_code != code || now() >= link.expires_ms) continue;
    if (link.confirmed) return html("<p>Este ordenador ya está vinculado. Vuelve a VeldroBot.</p>");
    // By now `code` equals one that user_code() made, so it is letters, digits and a hyphen and
    // can go into the markup unescaped. The form posts it back to "/link", where link_confirm()
    // reads it.
    return html("<h1>Vincular este ordenador</h1><p>Código: <strong>" + code +
                "</strong></p><form method=\"post\" action=\"/link\"><input type=\"hidden\" "
                "name=\"code\" value=\"" +
                code + "\"><button type=\"submit\">Confirmar</button></form>");
  }
  ScriptedReply reply = html("<p>Este código no existe o ya caducó.</p>");
  reply.status = 404;
  return reply;
}

// Serves both the page's form and confirm_link(), and expects the mutex to be held. Confirming a
// link twice succeeds both times; false means the code is unknown or expired.
bool LiveConsole::State::confirm(std::string_view code) {
  for (Link& link : links) {
    if (link.user_code != code || now() >= link.expires_ms) continue;
    link.confirmed = true;
    say("Código " + std::string(code) + " confirmado.");
    return true;
  }
  return false;
}

ScriptedReply LiveConsole::State::link_confirm(const RecordedRequest& request, const Params&) {
  // A submitted form has the same "name=value&..." syntax as a query, so the body can go through
  // query_value().
  if (confirm(query_value(request.body, "code").value_or(""))) {
    return html("<p>Listo: este ordenador queda vinculado. Vuelve a VeldroBot.</p>");
  }
  ScriptedReply reply = html("<p>Este código no existe o ya caducó.</p>");
  reply.status = 404;
  return reply;
}

// ---- desktop and folders: the console's side

ScriptedReply LiveConsole::State::desktop_pairing(const RecordedRequest&, const Params&) {
  const std::string code = pairing_code();
  const std::int64_t expires = now() + kPairingLifetimeMs;
  desktop_codes[code] = expires;
  // The page gets the expiry in seconds; take_code() compares the milliseconds kept in the map.
  return json({{"pairing_code", code}, {"expires_at", expires / 1000}});
}

ScriptedReply LiveConsole::State::files_pairing(const RecordedRequest&, const Params&) {
  const std::string code = pairing_code();
  const std::int64_t expires = now() + kPairingLifetimeMs;
  folder_codes[code] = expires;
  return json({{"pairing_code", code}, {"expires_at", expires / 1000}});
}

ScriptedReply LiveConsole::State::desktop_activity(const RecordedRequest&, const Params& params) {
  const auto found = desktops.find(params.at("id"));
  // A session without a consent is an ordinary case for the page, so it gets an inactive record
  // with no steps and not a 404.
  if (found == desktops.end()) {
    return json({{"active", false}, {"requested", nullptr}, {"steps", Value::array()}});
  }
  Desktop& desktop = found->second;
  // Nothing switches a desktop off at the moment it expires, so the flag is corrected when the
  // page looks.
  if (desktop.active && now() >= desktop.expires_ms) desktop.active = false;
  Value steps = Value::array();
  // Steps are stored in the order offered; the page gets the newest first.
  for (auto it = desktop.steps.rbegin(); it != desktop.steps.rend(); ++it) {
    steps.push_back({{"effect_id", it->effect},
                     {"action", it->action},
                     {"state", it->state},
                     {"at", iso(it->at)}});
  }
  return json({{"active", desktop.active},
               {"requested", nullptr},
               {"expires_at", iso(desktop.expires_ms)},
               {"steps", steps}});
}

ScriptedReply LiveConsole::State::desktop_stop(const RecordedRequest&, const Params& params) {
  const auto found = desktops.find(params.at("id"));
  if (found == desktops.end()) return no_such_route();
  // Announced only for a control that was still active. Stopping again is accepted and changes
  // nothing.
  if (found->second.active) say("Control del ordenador detenido desde el espacio.");
  found->second.active = false;
  return json({{"stopped", true}});
}

ScriptedReply LiveConsole::State::step_capture(const RecordedRequest&, const Params& params) {
  const auto found = captures.find(params.at("id"));
  // A step has a capture only after its result brought an image that could be decoded.
  if (found == captures.end()) return no_such_route();
  ScriptedReply reply;
  reply.headers = {{"Content-Type", found->second.mime}};
  reply.body = found->second.bytes;
  return reply;
}

ScriptedReply LiveConsole::State::get_devices(const RecordedRequest&, const Params&) {
  Value out = Value::array();
  for (const auto& [token, device] : devices) {
    out.push_back({{"id", device.id},
                   {"kind", device.files ? "files" : "desktop"},
                   {"created_at", iso(device.paired_ms)}});
  }
  return json(out);
}

ScriptedReply LiveConsole::State::delete_device(const RecordedRequest&, const Params& params) {
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    if (it->second.id != params.at("id")) continue;
    // The device's desktop sessions are stopped too, so their activity no longer shows as active
    // once the computer is gone.
    for (auto& [session_id, desktop] : desktops) {
      if (desktop.device == it->second.id) desktop.active = false;
    }
    folders.erase(it->second.id);
    // Last of the removals, because the lines above still read the id through `it`. The function
    // returns right after, so the erased iterator is not advanced.
    devices.erase(it);
    return json({{"deleted", true}});
  }
  return no_such_route();
}

// The shared folders of every paired computer, online while its folder loop keeps polling.
ScriptedReply LiveConsole::State::get_files(const RecordedRequest&, const Params&) {
  Value out = Value::array();
  // A waiting computer is silent for up to poll_hold, so 15 seconds are added for it to come back.
  // With a hold of 20,000 ms it counts as online until 35,000 ms after its last poll.
  const std::int64_t online_within = options.poll_hold.count() + 15'000;
  for (const auto& [device, shared] : folders) {
    const bool online = now() - shared.seen_ms <= online_within;
    for (const Value& folder : shared.reported) {
      // The flag goes onto a copy; on the stored folder it would make the comparison in
      // relay_files_poll() see a change at each poll.
      Value entry = folder;
      entry["online"] = online;
      out.push_back(entry);
    }
  }
  return json({{"enabled", true}, {"folders", out}});
}

// ---- the relay

std::optional<std::string> LiveConsole::State::device_of(const RecordedRequest& request,
                                                         bool files) {
  const auto authorization = request.header("authorization");
  // The prefix is seven characters long, which is where substr(7) below starts the token.
  if (!authorization || !authorization->starts_with("Bearer ")) return std::nullopt;
  const auto found = devices.find(authorization->substr(7));
  // The kind must match as well: a desktop token on a folder route is treated as unknown, and the
  // reverse.
  if (found == devices.end() || found->second.files != files) return std::nullopt;
  return found->second.id;
}

LiveConsole::State::Desktop* LiveConsole::State::desktop_of_device(const std::string& device) {
  Desktop* latest = nullptr;
  for (auto& [session_id, desktop] : desktops) {
    // The map is ordered by session id, so with several active sessions the one with the greatest
    // id is returned, not the most recent consent. Expiry is not looked at here; relay_poll() does
    // that.
    if (desktop.device == device && desktop.active) latest = &desktop;
  }
  return latest;
}

Value LiveConsole::State::pair_record(const std::string& device, const std::string& token) const {
  return {{"device_id", device},
          {"device_token", token},
          {"origin", origin},
          {"company_id", company},
          {"worker_id", worker}};
}

Value LiveConsole::State::authority(const std::string& session_id, const Desktop& desktop) const {
  // Read once so that the permission, the time of the check and the end of validity agree with
  // each other.
  const std::int64_t at = now();
  return {{"scope",
           {{"origin", origin},
            {"company", company},
            {"worker", worker},
            {"device", desktop.device},
            {"session", session_id},
            {"task", desktop.task},
            {"runtime", desktop.runtime}}},
          {"permitted", desktop.active && at < desktop.expires_ms},
          {"task_running", true},
          {"device_online", true},
          {"checked_at_ms", at},
          {"valid_until_ms", at + kAuthorityMs}};
}

ScriptedReply LiveConsole::State::relay_pair(const RecordedRequest& request, const Params&) {
  // The code is used up here, before the token is made, so one code yields at most one device.
  if (auto refusal = take_code(desktop_codes, text_of(body_of(request), "pairing_code"), now())) {
    return *refusal;
  }
  const std::string token = "dt-" + pairing_code();
  const Device device{base::make_id("dc"), false, now()};
  devices[token] = device;
  say("Ordenador emparejado para el control del ordenador.");
  return json(pair_record(device.id, token));
}

ScriptedReply LiveConsole::State::relay_files_pair(const RecordedRequest& request, const Params&) {
  if (auto refusal = take_code(folder_codes, text_of(body_of(request), "pairing_code"), now())) {
    return *refusal;
  }
  const std::string token = "dt-" + pairing_code();
  const Device device{base::make_id("dc"), true, now()};
  devices[token] = device;
  // operator[] creates an empty entry, so the device is known from the pairing on. It adds nothing
  // to the folder list until its first poll reports some.
  folders[device.id];
  return json(pair_record(device.id, token));
}

ScriptedReply LiveConsole::State::relay_consent(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, false);
  if (!device) return refused("unknown_device", 401);
  const Value body = body_of(request);
  const std::string session_id = text_of(body, "session_id");
  // Kept as a JSON value so that its type can be tested before it is read as a number.
  const auto seconds = body.value("duration_seconds", Value());
  if (session(session_id) == nullptr) return refused("unknown_session", 404);
  // The duration must be a whole number from 1 to 86,400 seconds. 0 and 86,401 are refused, and so
  // are -5 and 1.5, which are not unsigned numbers.
  if (body.value("approved", false) != true || !seconds.is_number_unsigned() ||
      seconds.get<std::uint64_t>() == 0 || seconds.get<std::uint64_t>() > 86'400) {
    return refused("consent_refused", 403);
  }
  const std::int64_t issued = now();
  Desktop desktop;
  desktop.device = *device;
  desktop.consent = base::make_id("dl");
  desktop.expires_ms = issued + static_cast<std::int64_t>(seconds.get<std::uint64_t>()) * 1000;
  // A made-up task id, kept when the session has no task under way.
  desktop.task = base::make_id("tk");
  for (const Value& task : tasks) {
    const std::string state = task.value("state", std::string());
    // The last queued or running task of the session wins. Tasks whose id is not a proper "tk" id,
    // as a script may contain, are passed over, so the authority carries a well-formed one.
    if (task.value("session_id", std::string()) == session_id &&
        (state == "running" || state == "queued") && base::is_id(task.value("id", ""), "tk")) {
      desktop.task = task["id"].get<std::string>();
    }
  }
  desktop.runtime = base::make_id("rt");
  // Replaces an earlier consent of this session together with its steps and any action in flight,
  // so the scripted actions are offered again from the first.
  desktops[session_id] = desktop;
  say("Permiso concedido: el agente puede usar este ordenador hasta " + iso(desktop.expires_ms) +
      ".");
  return json({{"consent_id", desktop.consent},
               {"session_id", session_id},
               {"generation", 1},
               {"origin", origin},
               {"company", company},
               {"worker", worker},
               {"device", *device},
               {"session", session_id},
               {"issued_at_ms", issued},
               {"expires_at_ms", desktop.expires_ms},
               {"standing", false}});
}

// Offers the next scripted action once the last one is done and a short pause has passed;
// with nothing to offer, holds the poll.
ScriptedReply LiveConsole::State::relay_poll(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, false);
  if (!device) return refused("unknown_device", 401);
  Desktop* desktop = desktop_of_device(*device);
  ScriptedReply reply;
  // Answered at once, with no hold. The expiry is tested here as well because `active` may still
  // be true after it.
  if (desktop == nullptr || now() >= desktop->expires_ms) {
    return json({{"stopped", true}});
  }
  // One action at a time: until the one in flight is reported as completed, or once the script is
  // used up, the computer gets an empty answer.
  if (desktop->in_flight || desktop->next_action >= options.actions.size()) {
    reply = json({{"stopped", false}});
    // The wait is part of the reply, so the handler returns and frees the mutex while this
    // computer is held.
    reply.delay_before_head = options.poll_hold;
    return reply;
  }
  std::string session_id;
  // A Desktop does not know its own session id, so the map is searched for the entry at this
  // address.
  for (const auto& [id, entry] : desktops) {
    if (&entry == desktop) session_id = id;
  }
  // Moving the index on now means an action is offered once; if the computer never completes it,
  // it is not repeated.
  const DesktopAction& next = options.actions[desktop->next_action++];
  const std::string request_id = base::make_id("dx");
  // Blocks further offers until relay_completed() receives this same id.
  desktop->in_flight = request_id;
  desktop->steps.push_back(
      {"ef-" + std::to_string(++effects), request_id, next.action, "offered", now()});
  say("Acción ofrecida al ordenador: " + next.action + " " + next.arguments);
  reply = json({{"request",
                 {{"id", request_id},
                  {"action", next.action},
                  {"arguments", next.arguments},
                  {"authority", authority(session_id, *desktop)},
                  {"now_ms", now()}}},
                {"stopped", false}});
  // With a gap of 3,000 ms and the last action done 1,000 ms ago, the offer is delayed by 2,000.
  // Before the first action last_done_ms is 0, which makes the difference huge and the delay nil.
  const std::int64_t since = now() - desktop->last_done_ms;
  if (since < options.action_gap.count()) {
    reply.delay_before_head = std::chrono::milliseconds(options.action_gap.count() - since);
  }
  return reply;
}

std::optional<LiveConsole::State::Offered> LiveConsole::State::offered(
    const std::string& device, std::string_view request_id) {
  for (auto& [session_id, desktop] : desktops) {
    // Looks only at this device's sessions, so a computer cannot report on a request offered to
    // another. Finished steps and stopped sessions are searched too, which lets a late report
    // still find its step.
    if (desktop.device != device) continue;
    for (Step& step : desktop.steps) {
      if (step.request == request_id) return Offered{session_id, desktop, step};
    }
  }
  return std::nullopt;
}

ScriptedReply LiveConsole::State::relay_started(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, false);
  if (!device) return refused("unknown_device", 401);
  auto found = offered(*device, text_of(body_of(request), "request_id"));
  if (!found) return no_such_route();
  // The activity the page reads shows the step as running from here until its result arrives.
  found->step.state = "running";
  found->step.at = now();
  // `allow_start` follows the active flag, so a stop made after the offer keeps the action from
  // being allowed; an expiry shows in the authority's "permitted".
  return json({{"authority", authority(found->session, found->desktop)},
               {"now_ms", now()},
               {"allow_start", found->desktop.active}});
}

ScriptedReply LiveConsole::State::relay_authority(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, false);
  if (!device) return refused("unknown_device", 401);
  auto found = offered(*device, text_of(body_of(request), "request_id"));
  if (!found) return no_such_route();
  // The same lookup as relay_started(), but the step is left as it is, so a computer can ask
  // repeatedly while an action runs.
  return json({{"authority", authority(found->session, found->desktop)},
               {"now_ms", now()},
               {"allowed", found->desktop.active}});
}

// The result of an action: its step is done, and a screenshot it carries becomes the step's
// capture.
ScriptedReply LiveConsole::State::relay_completed(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, false);
  if (!device) return refused("unknown_device", 401);
  const Value body = body_of(request);
  const std::string request_id = text_of(body, "request_id");
  auto found = offered(*device, request_id);
  if (!found) return no_such_route();
  Step& step = found->step;
  // A report without "success" counts as a failure.
  const bool success = body.value("success", false) == true;
  step.state = success ? "completed" : "failed";
  step.at = now();
  // Only the request that is in flight frees the slot; a repeated report of an earlier one must
  // not let a second action out alongside the current one.
  if (found->desktop.in_flight == request_id) found->desktop.in_flight.reset();
  // The pause before the next offer is counted from here, after failures as well as successes.
  found->desktop.last_done_ms = now();
  // The result is JSON text inside the JSON body, so it is parsed separately. If that fails there
  // is no capture, but the step is still closed and the report accepted.
  auto result = base::json::parse(text_of(body, "raw_json"));
  if (result && result->is_object() && result->contains("content") &&
      (*result)["content"].is_array()) {
    for (const Value& item : (*result)["content"]) {
      if (!item.is_object() || item.value("type", std::string()) != "image") continue;
      if (auto bytes = base::base64_decode(item.value("data", std::string()))) {
        // Stored under the effect id the activity lists. If a result has several images, each
        // replaces the one before and the last is kept.
        captures[step.effect] = {item.value("mimeType", std::string("image/jpeg")),
                                 std::string(bytes->begin(), bytes->end())};
      }
    }
  }
  say("Acción " + std::string(success ? "hecha" : "fallida") + ": " + step.action);
  return json({{"accepted", true}});
}

ScriptedReply LiveConsole::State::relay_stop(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, false);
  if (!device) return refused("unknown_device", 401);
  const auto found = desktops.find(text_of(body_of(request), "session_id"));
  // An unknown session, or one of another device, gets the same answer and is left untouched.
  if (found == desktops.end() || found->second.device != *device) {
    return json({{"stopped", true}});
  }
  if (found->second.active) say("Control del ordenador detenido.");
  found->second.active = false;
  return json({{"stopped", true}});
}

// Records the folders the computer reports; holds the poll as long as it may wait (no request
// is offered).
ScriptedReply LiveConsole::State::relay_files_poll(const RecordedRequest& request, const Params&) {
  const auto device = device_of(request, true);
  if (!device) return refused("unknown_device", 401);
  const Value body = body_of(request);
  // The reference is read for the comparison below and only then overwritten with the new report.
  Folders& shared = folders[*device];
  Value reported = Value::array();
  if (body.contains("folders") && body["folders"].is_array()) {
    for (const Value& folder : body["folders"]) {
      if (folder.is_object()) {
        // Only the id and the name are kept, so other fields the computer sends neither reach the
        // page nor count as a change.
        reported.push_back({{"id", folder.value("id", std::string())},
                            {"name", folder.value("name", std::string())}});
      }
    }
  }
  // Announces just the folders that were not in the last report. This has to come before the
  // assignment below, which discards the list it compares with.
  if (reported != shared.reported) {
    for (const Value& folder : reported) {
      if (std::find(shared.reported.begin(), shared.reported.end(), folder) ==
          shared.reported.end()) {
        say("Carpeta compartida: " + folder.value("name", std::string()));
      }
    }
  }
  shared.reported = std::move(reported);
  // Renewed at each poll, also when the folders are the same, because it is what keeps the
  // computer online.
  shared.seen_ms = now();
  ScriptedReply reply = json({{"enabled", true}});
  // No longer than the computer may wait: a poll that only asks whether the pairing still holds
  // may not wait at all.
  reply.delay_before_head = options.poll_hold;
  if (body.contains("wait_ms") && body["wait_ms"].is_number_unsigned()) {
    // With a hold of 20,000 ms, a wait_ms of 0 is answered at once, 5,000 waits 5,000 and 60,000
    // waits 20,000. Without the field the full hold applies.
    reply.delay_before_head = std::min<std::chrono::milliseconds>(
        reply.delay_before_head, std::chrono::milliseconds(body["wait_ms"].get<std::uint64_t>()));
  }
  return reply;
}

ScriptedReply LiveConsole::State::relay_files_completed(const RecordedRequest& request,
                                                        const Params&) {
  if (!device_of(request, true)) return refused("unknown_device", 401);
  return json({{"accepted", true}});
}

// ---- the console

std::vector<LiveConsole::DesktopAction> LiveConsole::default_actions() {
  // The arguments are JSON text, sent to the computer as a string, so a new entry needs its object
  // written out as text.
  return {{"get_desktop_state", "{}"},
          {"click", R"({"x":640,"y":360})"},
          {"type_text", R"({"text":"Hola desde VeldroBot"})"},
          {"press_key", R"({"key":"Return"})"}};
}

LiveConsole::LiveConsole(FakeConsole& console, const Value& script)
    : LiveConsole(console, script, Options{}) {}

LiveConsole::LiveConsole(FakeConsole& console, const Value& script, Options options)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  // The address given in the options goes before the console's own, and links and identities are
  // then built on it.
  state.address = state.options.address.empty() ? console.address() : state.options.address;
  state.origin = state.address.substr(0, state.address.size() - 1);

  // The script is copied and its times moved before anything is read from it, so the seeded
  // records and the routes left to the fake console share the same present.
  Value rebased = script;
  rebase_times(rebased, state.now());
  // Keeps the rest of the script and starts with no routes; those without a live handler are added
  // back below.
  Value kept = rebased;
  kept["routes"] = Value::array();
  for (const Value& route : rebased["routes"]) {
    const std::string method = route["method"].get<std::string>();
    const std::string path = route["path"].get<std::string>();
    // Only a route's first reply seeds the records, so a route must have at least one; later
    // replies of a route served here are not used.
    const Value& first = route["replies"][0];
    // These three replies are read for the identity, the connector names and the team. None of
    // them has a handler in the table, so the routes themselves also stay with the fake console.
    if (method == "GET" && path == "/hosted/me" && first.contains("json")) {
      state.worker = first["json"].value("subject_id", std::string());
      state.company = first["json"].value("company_id", std::string());
    } else if (method == "GET" && path == "/hosted/connectors/catalog" && first.contains("json")) {
      state.catalog = first["json"].value("items", Value::array());
    } else if (method == "GET" && path == "/hosted/team" && first.contains("json")) {
      state.members = first["json"].value("members", Value::array());
    }
    bool served = false;
    for (const State::Route& live : State::routes()) {
      // The scripted path is matched against the patterns, so one for a single session, such as
      // "/hosted/sessions/ss-1", is taken over too. seed() has no list for it and ignores it.
      served = served || (method == live.method && match(live.pattern, path));
    }
    if (served) {
      state.seed(method, path, first);
    } else {
      // No live handler: the fake console goes on answering this route with its scripted replies.
      kept["routes"].push_back(route);
    }
  }
  console.apply_script(kept);
  // The callback holds its own shared pointer, so the records live for as long as the console
  // keeps it, even if this LiveConsole is gone.
  console.fallback(
      [state = state_](const RecordedRequest& request) { return state->answer(request); });
}

bool LiveConsole::confirm_link(std::string_view code) {
  // This call does not come through answer(), so it has to take the lock itself to keep out of the
  // way of requests being served.
  std::lock_guard lock(state_->mutex);
  return state_->confirm(code);
}

}  // namespace fixtures
