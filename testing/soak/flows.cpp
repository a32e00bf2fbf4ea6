// The flows as the pages play them, and what the fake peers answer them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/webview/command.h"
#include "src/access/saved_access.h"
#include "src/local_folders/local_folders.h"
#include "src/notch/layout.h"
#include "src/workspace_bridge.h"
#include "testing/soak/run.h"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using fixtures::FakeConsole;
using fixtures::RecordedRequest;
using fixtures::ScriptedReply;

namespace {

constexpr std::string_view kPairingCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";
constexpr std::string_view kCompany = "YWNtZQ";  // "acme", as the page encodes it
constexpr std::string_view kUserCode = "ABCD-1234";
constexpr std::size_t kLargeReply = 10u * 1024 * 1024;
constexpr std::string_view kDeliveryName = "informe.txt";
constexpr std::string_view kDelivery = "El informe de la semana está listo.\n";

// The desktop actions the relay offers, a screenshot among them.
struct Offered {
  std::string_view tool;
  std::string_view arguments;
};
// relay_reply indexes this by the poll's ordinal minus one, and desktop() waits for three
// completions, so the number of entries, the bound there and the wait must change together.
constexpr Offered kDesktopActions[] = {{"get_desktop_state", "{}"},
                                       {"click", R"({"x":10,"y":20})"},
                                       {"type_text", R"({"text":"hola"})"}};

// The device token of the desktop pairing made in `phase`, so that the relay tells a session of
// the faulted flow from one of the flow played again.
std::string device_token(int phase) {
  // The last character alone carries the phase, 'a' for phase 0 and 'b' for phase 1, so both
  // tokens have the same length and shape.
  return "dt-" + std::string(24, 'A') + std::string(23, '_') + static_cast<char>('a' + phase);
}

// Just the token is set from the phase; the other fields keep what RelayIdentity starts with.
// Comparing bearers is therefore how the replies below tell the two pairings apart.
fixtures::RelayIdentity identity(int phase) {
  fixtures::RelayIdentity id;
  id.device_token = device_token(phase);
  return id;
}

ScriptedReply octets(std::string body) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  reply.body = std::move(body);
  return reply;
}

// One period of the pattern, repeated: made byte by byte, ten mebibytes cost a sanitized build a
// quarter of a second on a busy machine, which the exchange spent waiting for its head.
std::string large_reply() {
  std::string period(256, '\0');
  // Seven is odd, so the 256 steps reach each byte value once, zero and the high bytes among them:
  // i = 37 gives 259, which the mask cuts to 3. A transfer that treats the body as text would
  // show.
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<char>((i * 7) & 0xff);
  std::string body;
  body.reserve(kLargeReply);
  while (body.size() < kLargeReply) {
    // The min trims the last piece to the exact size. Ten mebibytes are 40,960 whole periods, so
    // it cuts nothing now, but it keeps the length right if kLargeReply stops being a multiple of
    // 256.
    body.append(period, 0, std::min(period.size(), kLargeReply - body.size()));
  }
  return body;
}

}  // namespace

// Builds 32 characters after the prefix: 29 zeros, the phase, a zero and k. Phase 1 with k = 2
// ends in "102". Phase and k must each be a single digit, as a larger number would give some other
// character.
std::string offer_id(std::string_view prefix, int phase, int k) {
  return std::string(prefix) + std::string(29, '0') + static_cast<char>('0' + phase) + "0" +
         static_cast<char>('0' + k);
}

// ---- what the peers answer

ScriptedReply Run::console_reply(const std::string& route, const RecordedRequest& request) {
  int ordinal = 0;
  {
    // The lock is held just for the lookup, since the token branch below takes mutex_ again. A
    // route not counted yet reads as 0.
    std::lock_guard lock(mutex_);
    ordinal = ordinals_[{Peer::kConsole, route}];
  }
  if (route == "GET /hosted/me") {
    return FakeConsole::json(
        {{"id", "wk-" + std::string(32, 'e')}, {"name", "Ana"}, {"company_id", "acme"}});
  }
  if (route == "GET /hosted/compatibility") return FakeConsole::json({{"supported", true}});
  if (route == "POST /hosted/auth/device/start") {
    return FakeConsole::json(
        {{"device_code", "dc-soak"},
         {"user_code", kUserCode},
         {"verification_uri", console_->address() + "link?code=" + std::string(kUserCode)},
         {"expires_in", kLinkExpiresS},
         {"interval", 2}});
  }
  if (route == "POST /hosted/auth/device/token") {
    // An ordinal below 2 is told to wait, so the linking has to go through at least one pending
    // answer before it gets its access.
    if (ordinal < 2) return FakeConsole::json({{"status", "pending"}});
    std::lock_guard lock(mutex_);
    // Hands out the newest access, so device_linking() must add its own to accesses_ before it
    // starts the link. The list must not be empty here.
    return FakeConsole::json({{"status", "linked"}, {"access_token", accesses_.back()}});
  }
  if (route == "GET /hosted/tasks") {
    return FakeConsole::json(Value::array(
        {{{"id", "tk-" + std::string(32, '7')}, {"state", "completed"}, {"prompt", "informe"}}}));
  }
  if (route == "POST /hosted/tasks") {
    // A body that is not JSON gets 400, so the 201 that workspace() checks for also shows that its
    // prompt arrived as readable JSON.
    if (!base::json::parse(request.body)) return FakeConsole::json({{"error", "bad"}}, 400);
    return FakeConsole::json({{"id", "tk-" + std::string(32, '8')}}, 201);
  }
  if (route == "GET /hosted/attachments/{id}/source") {
    // Both the large download and the delivery use this route, so the flow being run decides the
    // body: raw bytes of every value for the workspace, a short text for saving and sharing.
    return octets(plan_.flow == Flow::kWorkspace ? large_reply() : std::string(kDelivery));
  }
  return FakeConsole::json({{"error", "not found"}}, 404);
}

ScriptedReply Run::relay_reply(const std::string& route, const RecordedRequest& request,
                               int ordinal) {
  // current_phase() takes mutex_ itself, so it is called before the lock below and not inside it.
  const int phase = current_phase();
  bool offering = false;
  {
    std::lock_guard lock(mutex_);
    offering = offering_;
  }
  // The relay stamps its answers with the peers' time, which leaves out the local jump. After a
  // jump the application therefore sees times that differ from its own clock by the jump.
  const auto now = static_cast<std::uint64_t>(clock_.world_wall_ms());
  const fixtures::RelayIdentity id = identity(phase);
  const auto bearer = request.header("authorization");
  // A desktop session of the faulted flow that still runs is told it was stopped.
  const bool stale =
      bearer && !route.starts_with("files/") && *bearer != "Bearer " + id.device_token;
  if (route == "pair") return fixtures::FakeRelay::json(id.pair());
  if (route == "consent") {
    // The two times are 3,600,000 ms apart, one hour, and the first lies a second in the past by
    // the relay's clock, so the consent has already begun when it is answered.
    return fixtures::FakeRelay::json(id.consent(now - 1'000, now - 1'000 + 3'600'000));
  }
  if (route == "poll") {
    // Tested before the offer, so a session left over from the faulted flow can't take an action
    // meant for the new one. A request without a bearer is not stale, and the other desktop routes
    // answer a stale session as usual.
    if (stale) return fixtures::FakeRelay::json({{"stopped", true}});
    // An action belongs to one ordinal: the second poll gets kDesktopActions[1], the click, under
    // an id ending in "002" in phase 0. A poll answered while offering_ is off is not made up for
    // later, which is why desktop() opens the offers before it consents.
    if (ordinal <= 3 && offering) {
      const Offered& action = kDesktopActions[ordinal - 1];
      return fixtures::FakeRelay::json({{"request", id.offer(offer_id("dx-", phase, ordinal),
                                                             action.tool, action.arguments, now)},
                                        {"stopped", false}});
    }
    ScriptedReply idle = fixtures::FakeRelay::json({{"stopped", false}});
    // Holding back the head of an idle answer keeps a client that polls again at once from
    // spinning through empty polls.
    idle.delay_before_head = 300ms;
    return idle;
  }
  if (route == "started") return fixtures::FakeRelay::json(id.started(now));
  if (route == "authority") return fixtures::FakeRelay::json(id.fresh(now));
  if (route == "completed") return fixtures::FakeRelay::json({{"accepted", true}});
  if (route == "stop") return fixtures::FakeRelay::json({{"stopped", true}});
  // This comes before the files/poll and files/completed branches, or a refused pairing would be
  // handed work and have its results accepted. files/pair is not refused, so the computer can
  // still pair anew.
  if (refuses_pairing(phase, route, bearer)) {
    return fixtures::FakeRelay::json({{"error", "unknown_device"}}, 401);
  }
  if (route == "files/pair") return fixtures::FakeRelay::json(identity(phase).pair());
  if (route == "files/poll") {
    auto body = base::json::parse(request.body);
    std::string folder;
    // Each level is checked before it is read. A body that is unreadable, or that lists no folder,
    // leaves `folder` empty and falls through to the idle answer, since a request needs a folder
    // id to name.
    if (body && body->is_object() && body->contains("folders") && (*body)["folders"].is_array() &&
        !(*body)["folders"].empty()) {
      folder = (*body)["folders"][0].value("id", std::string());
    }
    // `ordinal` counts only the polls that report a folder (see on_request).
    if (ordinal >= 1 && ordinal <= 3 && offering && !folder.empty()) {
      static constexpr std::string_view kActions[] = {"list", "read", "search"};
      // The first request lists the folder's root with an empty path, the second reads notes.txt,
      // and the third searches from the root for "*.md".
      Value arguments = {{"folder_id", folder}, {"path", ""}};
      if (ordinal == 2) arguments["path"] = "notes.txt";
      if (ordinal == 3) arguments["pattern"] = "*.md";
      // The arguments travel as JSON text inside the JSON body, so they are written to a string
      // here and not nested as an object.
      return fixtures::FakeRelay::json({{"enabled", true},
                                        {"request",
                                         {{"id", offer_id("rq-", phase, ordinal)},
                                          {"action", kActions[ordinal - 1]},
                                          {"arguments", base::json::write(arguments)}}}});
    }
    ScriptedReply idle = fixtures::FakeRelay::json({{"enabled", true}});
    idle.delay_before_head = 300ms;
    return idle;
  }
  if (route == "files/completed") return fixtures::FakeRelay::json(Value::object());
  return fixtures::FakeRelay::json({{"error", "not found"}}, 404);
}

bool Run::refuses_pairing(int phase, std::string_view route,
                          const std::optional<std::string>& bearer) {
  // Just the pairing of phase 0 is turned away, and not before phase 1. A request with no bearer
  // compares unequal and passes, as does the token that phase 1 pairs with.
  return phase == 1 && (route == "files/poll" || route == "files/completed") &&
         bearer == "Bearer " + identity(0).device_token;
}

ScriptedReply Run::update_reply(const std::string& route) {
  if (route == "manifest") return FakeConsole::json(manifest_);
  if (route == "package") return octets(package_);
  return FakeConsole::json({{"error", "not found"}}, 404);
}

// ---- the flows

std::optional<std::string> Run::saved_access() const {
  // A failed read and a keyring without the access both come back as nullopt. A wait for a certain
  // access therefore carries on through a failed read instead of ending the flow.
  auto read = veldro::access_vault::platform::read(*secrets_, console_->address());
  return read ? *read : std::nullopt;
}

Outcome Run::play(Flow flow) {
  switch (flow) {
    case Flow::kFirstConnection:
      return first_connection();
    case Flow::kSignOutAndAgain:
      return sign_out_and_again();
    case Flow::kDeviceLinking:
      return device_linking();
    case Flow::kDesktop:
      return desktop();
    case Flow::kSharedFolder:
      return shared_folder();
    case Flow::kUpdate:
      return update();
    case Flow::kWorkspace:
      return workspace();
    case Flow::kSaveAndShare:
      return save_and_share();
  }
  return Outcome::failure("no such flow");
}

// Cuts the status out of the scripts evaluated in the notch: the JSON between the two marks is
// parsed and its "phase" returned. A script with Object.freeze({"phase":"ready"}) between them
// gives "ready". The marks must match the text that the application writes, or no status is found.
std::string Run::update_phase() const {
  // The update status the notch page was last given.
  constexpr std::string_view kStart = "__VELDRO_UPDATE_STATE',{value:Object.freeze(";
  constexpr std::string_view kEnd = "),writable:false,";
  const auto scripts = headless_->evaluated("notch");
  // Newest first, as earlier statuses stay in the list. Scripts without the marks, or whose status
  // does not parse as an object, are passed over.
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    const auto start = it->find(kStart);
    // When the start mark is missing, `end` takes over its npos, so the single test below covers
    // both marks.
    const auto end = start == std::string::npos ? start : it->find(kEnd, start);
    if (end == std::string::npos) continue;
    const auto from = start + kStart.size();
    auto status = base::json::parse(it->substr(from, end - from));
    if (status && status->is_object()) return status->value("phase", std::string());
  }
  // With no status yet the phase is empty. That matches none of the names update() waits for, and
  // it counts as not "checking".
  return {};
}

std::uint64_t Run::consent_presentation() const {
  // The consent page reads its presentation from what the native side set before its scripts.
  constexpr std::string_view kMark = "__VELDRO_DESKTOP_PRESENTATION',{value:";
  auto view = headless_->webview_state("desktop-consent");
  if (!view) return 0;
  for (const std::string& script : view->settings.init_scripts) {
    if (const auto at = script.find(kMark); at != std::string::npos) {
      // The number starts right after the mark and strtoull stops at the first character that is
      // not a digit, so "{value:42,writable" gives 42. Zero is also the answer when there is no
      // view or no mark.
      return std::strtoull(script.c_str() + at + kMark.size(), nullptr, 10);
    }
  }
  return 0;
}

// Takes mutex_, so it must not be called while that is held; code that already has the lock reads
// phase_ directly.
int Run::current_phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

// Counts the recorded exchanges of one phase and route whose body is a JSON object that `good`
// accepts and, unless `successful` is false, that says "success": true. `good` runs with mutex_
// held, so it must not call anything that locks it, such as current_phase().
std::size_t Run::completions(int phase, std::string_view route,
                             const std::function<bool(const Value& body)>& good,
                             bool successful) const {
  std::size_t count = 0;
  std::lock_guard lock(mutex_);
  for (const Exchange& e : exchanges_) {
    if (e.phase != phase || e.route != route) continue;
    auto body = base::json::parse(e.body);
    count +=
        body && body->is_object() && (!successful || body->value("success", false)) && good(*body);
  }
  return count;
}

void Run::offer(bool open) {
  std::lock_guard lock(mutex_);
  offering_ = open;
}

// Plays a whole connection: starts open_console, waits for the new notch, confirms and presents it
// as its page would, and then awaits the command's answer. The navigations must come before that
// await, since the command is still pending while the notch waits for them. On success nonce_
// belongs to the new notch.
Outcome Run::connect(Console console, std::optional<std::string> access, bool remember) {
  console_kind_ = console;
  // Closed while connecting, so that no poll is given work before the flow has paired and opens
  // the offers itself.
  offer(false);
  const std::string address = console_address(console);
  const std::string origin = address.substr(0, address.size() - 1);
  page_point("open");
  Value payload = {{"address", address}, {"remember", remember}, {"showChat", false}};
  // Without an access the key is left out altogether, and the application has to use one it
  // already holds, as after a device link.
  if (access) payload["access"] = *access;
  // The new notch is told apart from an earlier one by its own initialisation (a new nonce).
  auto init_script = [&]() -> std::optional<std::string> {
    auto view = headless_->webview_state("notch");
    if (!view || view->closed || view->settings.init_scripts.empty()) return std::nullopt;
    return view->settings.init_scripts.back();
  };
  // Read before the command is sent; read later, it could already be the new notch's script and
  // the wait would not end. With no earlier notch it is nullopt, which any script differs from.
  const auto earlier = init_script();
  auto open = call("main", "open_console", std::move(payload), command_bound("open_console"));
  const bool notch = wait_until([&] {
    auto view = headless_->webview_state("notch");
    return open->reply.ready() ||
           (view && !view->closed && view->loads > 0 && init_script() != earlier);
  });
  // An answer at this point is a failure even if it reports success, because the page has not
  // confirmed the access yet.
  if (!notch || open->reply.ready()) {
    auto reply = open->reply.get();
    return Outcome::failure(
        "open_console: " +
        (reply ? (*reply ? std::string("ended early") : reply->error()) : std::string("no notch")));
  }
  page_point("confirm");
  navigate("notch", origin + "/__veldro-window__/confirm-access");
  page_point("present");
  navigate("notch", origin + "/__veldro-window__/peek");
  // The result has two layers: an empty outer one means no answer came in time, an empty inner one
  // means the command answered with an error. The other awaited calls are read in the same way.
  auto opened = await(open);
  if (!opened) return Outcome::failure("open_console did not answer");
  if (!*opened) return Outcome::failure("open_console: " + opened->error());
  auto handshake =
      await(call("notch", "workspace_handshake",
                 {{"protocol", 3}, {"uiVersion", std::string(veldro::workspace::kUiVersion)}},
                 command_bound("workspace_handshake")));
  if (!handshake || !*handshake) return Outcome::failure("the handshake failed");
  auto text = platform::webview::json_text_of(**handshake);
  if (!text) return Outcome::failure("the handshake's answer is unreadable");
  auto parsed = base::json::parse(*text);
  if (!parsed) return Outcome::failure("the handshake's answer is unreadable");
  // Replaced on each connection. The update, desktop and folder routes and the save and share
  // calls carry it, so they must be built after connect() has returned.
  nonce_ = parsed->value("nonce", std::string());
  // Shows that the page's requests get through with the access in use. It also leaves the exchange
  // in which device_linking() looks for the linked access.
  auto me = request("/hosted/me", "GET");
  if (!me || (*me)["status"] != 200) return Outcome::failure("the page could not read /hosted/me");
  return Outcome::success();
}

Outcome Run::first_connection() {
  // New on each play, so finding it in the keyring proves that this connection wrote it and not an
  // earlier one.
  const std::string access = "soak-typed-" + base::random_hex32();
  {
    std::lock_guard lock(mutex_);
    accesses_.push_back(access);
  }
  if (Outcome connected = connect(Console::kPlain, access, true); !connected.ok) return connected;
  auto compatibility = request("/hosted/compatibility", "GET");
  if (!compatibility || (*compatibility)["status"] != 200) {
    return Outcome::failure("the page could not read /hosted/compatibility");
  }
  // The access is remembered by the confirmation's own task.
  if (!wait_until([&] { return saved_access() == access; })) {
    return Outcome::failure("the typed access was not remembered");
  }
  return Outcome::success();
}

Outcome Run::sign_out_and_again() {
  const std::string first = "soak-first-" + base::random_hex32();
  const std::string second = "soak-second-" + base::random_hex32();
  {
    std::lock_guard lock(mutex_);
    accesses_.push_back(first);
    accesses_.push_back(second);
  }
  // When the keyring will stall on the first access's write, an access saved earlier is what
  // that write's undo puts back: the sign-out during the write must delete it all the same.
  if (current_phase() == 0 && plan_.fault == Fault::kKeyringStalled && plan_.point.ordinal == 1) {
    const std::string earlier = "soak-earlier-" + base::random_hex32();
    {
      std::lock_guard lock(mutex_);
      accesses_.push_back(earlier);
    }
    // Put straight into the store under the name the application's own vault uses for this
    // address, so the application finds it as if it had saved it.
    secrets_->put(veldro::access_vault::platform::Query::create(console_->address())->name,
                  earlier);
  }
  if (Outcome connected = connect(Console::kPlain, first, true); !connected.ok) return connected;
  const auto stalled = [&] {
    std::lock_guard lock(mutex_);
    return keyring_stalled_;
  };
  // Ends on whichever comes first, the finished write or the start of the stall. During a stall
  // the first access is not in the keyring yet, and waiting for it alone would miss the moment to
  // sign out.
  if (!wait_until([&] { return saved_access() == first || stalled(); })) {
    return Outcome::failure("the first access was not remembered");
  }
  if (stalled()) return sign_out_during_a_slow_write(second);
  page_point("sign-out");
  const std::string origin = console_->server().base_url();
  navigate("notch", origin + "/__veldro-window__/sign-out");
  // Both must be gone before connecting again. With the window closed but the delete still to
  // come, that delete could take away the second access.
  if (!wait_until([&] { return !app_->window("notch") && !saved_access(); })) {
    return Outcome::failure("signing out left the notch or the saved access");
  }
  if (Outcome again = connect(Console::kPlain, second, true); !again.ok) return again;
  if (!wait_until([&] { return saved_access() == second; })) {
    return Outcome::failure("the second access was not remembered");
  }
  return Outcome::success();
}

Outcome Run::sign_out_during_a_slow_write(const std::string& second) {
  // Sent while the write still hangs. Just the window is waited for next, as the saved access
  // can't be expected to go until the write has ended.
  navigate("notch", console_->server().base_url() + "/__veldro-window__/sign-out");
  if (!wait_until([&] { return !app_->window("notch"); })) {
    return Outcome::failure("signing out left the notch");
  }
  // A new connection right away, whose typed access is not to be remembered.
  Outcome again = connect(Console::kPlain, second, false);
  // Once the stalled write is over, the sign-out's delete has had its turn.
  wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return !keyring_stalled_;
      },
      kKeyringStall + 5s);
  // The second connection asked for nothing to be remembered, so anything in the keyring now was
  // left by the slow write or put back by its undo.
  if (!wait_until([&] { return !saved_access(); }, 5s)) {
    // Recorded as a broken invariant and not as the flow's outcome, so the flow still returns how
    // the second connection went.
    fail(Invariant::kWholeFiles,
         "after a sign-out during a slow keyring write, the keyring holds " +
             saved_access().value_or("") + " still");
  }
  return again;
}

Outcome Run::device_linking() {
  const std::string linked = "kd-" + base::random_hex32();
  {
    std::lock_guard lock(mutex_);
    accesses_.push_back(linked);
  }
  page_point("link");
  auto link =
      call("main", "link_device", {{"address", console_->address()}}, command_bound("link_device"));
  auto reply = await(link);
  if (!reply) return Outcome::failure("link_device did not answer");
  if (!*reply) return Outcome::failure("link_device: " + reply->error());
  // No access is passed, so the connection can succeed only with what the link obtained.
  if (Outcome connected = connect(Console::kPlain, std::nullopt, false); !connected.ok) {
    return connected;
  }
  // The page's requests carry the linked access.
  std::lock_guard lock(mutex_);
  // The lock is already held, so phase_ is read directly. Matching the phase keeps the faulted
  // flow's requests from standing in for those of the flow played again.
  const bool used = std::any_of(exchanges_.begin(), exchanges_.end(), [&](const Exchange& e) {
    return e.phase == phase_ && e.route == "GET /hosted/me" && e.bearer == "Bearer " + linked;
  });
  return used ? Outcome::success() : Outcome::failure("the linked access was not used");
}

Outcome Run::desktop() {
  if (Outcome connected = connect(Console::kRelay, "soak-desktop-" + base::random_hex32(), false);
      !connected.ok) {
    return connected;
  }
  const int phase = current_phase();
  const fixtures::RelayIdentity id = identity(phase);
  const std::string origin(fixtures::FakeRelay::kAddress);
  page_point("pair");
  // The nonce is the one connect() has just read. Worker and session come from the same identity
  // the relay answers with, so the two sides agree on who is pairing.
  navigate("notch", origin + "/__veldro-window__/desktop-pair/" + nonce_ + "/" +
                        std::string(kPairingCode) + "/" + std::string(kCompany) + "/" + id.worker +
                        "/" + id.session);
  // With `shown` false a loaded view passes even while hidden; with true it must be visible as
  // well. The flow needs both, because the view loads hidden and shows once its page has asked for
  // a height.
  const auto opened = [&](bool shown) {
    auto view = headless_->webview_state("desktop-consent");
    return view && !view->closed && view->loads > 0 && (view->visible || !shown);
  };
  if (!wait_until([&] { return opened(false); })) {
    return Outcome::failure("the consent view did not open");
  }
  // The page draws and asks for the height it was given: the view shows.
  // The route takes whole pixels ("fit-308"), as the page writes them.
  const int made_at = static_cast<int>(
      veldro::notch::requested_size(veldro::notch::Layout{veldro::notch::LayoutKind::kWorkspace})
          .height);
  navigate("desktop-consent",
           "veldro://localhost/__veldro-window__/fit-" + std::to_string(made_at));
  if (!wait_until([&] { return opened(true); })) {
    return Outcome::failure("the consent view did not show");
  }
  auto consent_call = [&](std::string name, Value payload) {
    // Looked up for each call, so an answer carries the presentation the view has at that moment
    // and not one kept from before.
    payload["presentation"] = consent_presentation();
    return await(call("desktop-consent", name, std::move(payload), command_bound(name)));
  };
  auto paired = consent_call("desktop_pair_pending", Value::object());
  if (!paired || !*paired) {
    return Outcome::failure("desktop_pair_pending: " + (paired ? paired->error() : "no answer"));
  }
  page_point("consent");
  // Opened before the consent is sent, since polling may begin as soon as it is granted and the
  // first three polls are the ones that carry the actions.
  offer(true);
  auto consented = consent_call("desktop_consent", {{"approved", true},
                                                    {"mode", "standard"},
                                                    {"duration", "hour"},
                                                    {"durationSeconds", kConsentS}});
  if (!consented || !*consented) {
    return Outcome::failure("desktop_consent: " + (consented ? consented->error() : "no answer"));
  }
  (void)consent_call("desktop_return", Value::object());

  // The three actions run on the helper and their results reach the relay.
  auto completed = [&] {
    // The "dx-" prefix is the one relay_reply gives its desktop offers, so other completions are
    // not counted, and neither are actions that report no success.
    return completions(phase, "completed", [](const Value& body) {
      return body.value("request_id", std::string()).starts_with("dx-");
    });
  };
  if (!wait_until([&] { return completed() >= 3; })) {
    return Outcome::failure("the relay saw " + std::to_string(completed()) +
                            " of 3 actions completed");
  }
  page_point("stop");
  navigate("notch", origin + "/__veldro-window__/desktop-stop/" + nonce_);
  // Stopped: the relay was told, and the helper is gone.
  const bool stopped = wait_until([&] {
    // A stop counts whatever its body says, as long as it is a JSON object; it is not asked for a
    // "success" field, hence the false.
    return completions(
               phase, "stop", [](const Value&) { return true; }, false) > 0 &&
           Holdings::now().children == 0;
  });
  return stopped ? Outcome::success() : Outcome::failure("the desktop session did not stop");
}

Outcome Run::shared_folder() {
  if (Outcome connected = connect(Console::kRelay, "soak-folders-" + base::random_hex32(), false);
      !connected.ok) {
    return connected;
  }
  const int phase = current_phase();
  // Phase 0 in both plays, because its token is the one the relay refuses in phase 1. The add
  // route further down needs just the worker from it.
  const fixtures::RelayIdentity id = identity(0);
  // Played again, the relay refuses the faulted flow's pairing: the computer must drop it (from
  // memory and the store) and stop polling with it before the add pairs anew. A pairing the
  // faulted flow held aside may be asked about once, the relay's refusal letting it go.
  const std::string refused = "Bearer " + id.device_token;
  // Counts this phase's polls that carry the refused token, in two kinds: a poll with "wait_ms" 0
  // is a question about a held pairing, while one with another value or none is ordinary polling.
  // `questions` picks the kind.
  auto refused_polls_now = [&](bool questions) {
    std::size_t count = 0;
    std::lock_guard lock(mutex_);
    for (const Exchange& e : exchanges_) {
      if (e.phase != phase || e.route != "files/poll" || e.bearer != refused) continue;
      auto body = base::json::parse(e.body);
      const bool question = body && body->is_object() && body->value("wait_ms", -1) == 0;
      count += question == questions;
    }
    return count;
  };
  // Null while there is no application or it has no folder state; callers take that as not there
  // yet and must test it before locking.
  auto folders = [&] { return app_ ? app_->state<veldro::LocalFolders>() : nullptr; };
  auto holds_refused = [&] {
    auto state = folders();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return std::any_of(state->held.begin(), state->held.end(),
                       [&](const veldro::local_folders::Held& held) {
                         return "Bearer " + held.pairing.device_token == refused;
                       });
  };
  std::size_t refused_polls = 0;
  if (phase == 1) {
    auto dropped = [&] {
      auto state = folders();
      if (!state) return false;
      {
        std::lock_guard lock(state->mutex);
        const auto& saved = state->inner.saved;
        // Memory is checked first and its lock released before the store is read, so the
        // application is not kept waiting on a file. A set `stop` or the refused token in `saved`
        // keeps the wait going.
        if (state->inner.stop || (saved && "Bearer " + saved->device_token == refused)) {
          return false;
        }
      }
      auto stored = veldro::local_folders::store::load(data_dir_ / "local-folders.json");
      // No stored pairing counts as dropped, and so does one with a different token.
      return !stored || "Bearer " + stored->device_token != refused;
    };
    if (!wait_until(dropped)) {
      return Outcome::failure("the folder pairing the relay refused was kept, or polled with");
    }
    // The mark to compare with at the end: ordinary polls up to the drop are accepted, and the
    // number must not grow afterwards.
    refused_polls = refused_polls_now(false);
  }
  page_point("add");
  offer(true);
  const std::string add_route = std::string(fixtures::FakeRelay::kAddress) +
                                "/__veldro-window__/folders-add/" + nonce_ + "/" + id.worker + "/" +
                                std::string(kPairingCode);
  // Noted before the add, so that the wait below can tell this add's question to the chooser from
  // earlier ones.
  const std::size_t asked = folder_picker_->requests().size();
  // The answer is given before the page starts the add, so it is there when the chooser is asked.
  folder_picker_->answer_chosen(shared_);
  navigate("notch", add_route);
  if (plan_.store_fails && phase == 0) {
    // The store's first save fails: the folders view says so, and the person adds the folder
    // again. The add has ended once the chooser was asked and the flow no longer picks.
    std::optional<std::string> said;
    const bool ended = wait_until([&] {
      auto state = folders();
      // The chooser's count is tested before `picking`, which is false both before the add begins
      // and after it ends; on its own it could end the wait too soon.
      if (!state || folder_picker_->requests().size() == asked) return false;
      std::lock_guard lock(state->mutex);
      if (state->inner.picking) return false;
      said = state->inner.message;
      return true;
    });
    // Tried again only after the message a failed save leaves. Anything else goes on to the wait
    // for answers, which reports it if the requests don't come through. The chooser will be asked
    // a second time and needs a second answer.
    if (ended && said == veldro::local_folders::store::kSaveFailed) {
      folder_picker_->answer_chosen(shared_);
      navigate("notch", add_route);
    }
  }
  // Completions bearing the refused token are not answers: the relay turned them away.
  auto answered = [&] {
    std::size_t count = 0;
    std::lock_guard lock(mutex_);
    for (const Exchange& e : exchanges_) {
      if (e.phase != phase || e.route != "files/completed" || (phase == 1 && e.bearer == refused)) {
        continue;
      }
      auto body = base::json::parse(e.body);
      if (!body || !body->is_object() || !body->value("success", false)) continue;
      // The tool's result is JSON text inside the JSON body, so it is parsed a second time. A
      // raw_json of {"ok":[]} counts; an unreadable one, or an object without "ok", does not.
      auto outcome = base::json::parse(body->value("raw_json", std::string()));
      count += outcome && outcome->is_object() && outcome->contains("ok");
    }
    return count;
  };
  if (!wait_until([&] { return answered() >= 3; })) {
    return Outcome::failure("the relay saw " + std::to_string(answered()) +
                            " of 3 folder requests answered");
  }
  // Compared after the three answers, so the new pairing has been polling for a while and a
  // leftover loop has had time to show itself.
  if (phase == 1 && refused_polls_now(false) != refused_polls) {
    return Outcome::failure("the computer polled again with the folder pairing the relay refused");
  }
  // One question about the held pairing is allowed, since the refusal is what tells the computer
  // to let it go. A second one, or a pairing still held, fails the flow.
  if (phase == 1 && (refused_polls_now(true) > 1 || holds_refused())) {
    return Outcome::failure(
        "the computer kept asking about the held folder pairing the relay "
        "refused");
  }
  return Outcome::success();
}

Outcome Run::update() {
  if (Outcome connected = connect(Console::kPlain, "soak-update-" + base::random_hex32(), false);
      !connected.ok) {
    return connected;
  }
  // Built after connect(), as it contains the new nonce.
  const std::string route =
      console_->server().base_url() + "/__veldro-window__/update/" + nonce_ + "/";
  auto phase_is = [&](std::string_view phase) { return update_phase() == phase; };
  page_point("idle");
  navigate("notch", route + "idle");
  // The result is not used: if a check is still running when the wait ends, the flow asks for its
  // own all the same.
  wait_until([&] { return !phase_is("checking"); });
  page_point("check");
  navigate("notch", route + "check");
  // A package an earlier connection downloaded stays ready to install.
  if (!wait_until([&] { return phase_is("available") || phase_is("ready"); })) {
    return Outcome::failure("no update offered (" + update_phase() + ")");
  }
  page_point("download");
  // The result of a check is shown a moment before the updater takes the next task: a download
  // asked for in that moment is ignored, and the page asks again.
  if (!wait_until([&] {
        // Runs each time the wait looks, so the download is asked for again as long as the phase
        // stays "available" and no more once it has moved on.
        if (phase_is("available")) navigate("notch", route + "download");
        return phase_is("ready");
      })) {
    return Outcome::failure("the update was not downloaded (" + update_phase() + ")");
  }
  page_point("install");
  navigate("notch", route + "idle");
  if (!wait_until([&] {
        // Asked again in the same way while the phase is "ready". The restart is the proof of the
        // install, so no phase name is waited for here.
        if (phase_is("ready")) navigate("notch", route + "install");
        return headless_->restarts() > 0;
      })) {
    return Outcome::failure("the update was not installed (" + update_phase() + ")");
  }
  return Outcome::success();
}

Outcome Run::workspace() {
  if (Outcome connected = connect(Console::kPlain, "soak-workspace-" + base::random_hex32(), false);
      !connected.ok) {
    return connected;
  }
  auto tasks = request("/hosted/tasks", "GET");
  if (!tasks || (*tasks)["status"] != 200) return Outcome::failure("GET /hosted/tasks failed");
  std::size_t length = 0;
  auto large = request("/hosted/attachments/at-1/source", "GET", std::nullopt,
                       "application/octet-stream", &length);
  if (!large) return Outcome::failure("the 10 MiB request: " + request_failure_);
  // Status and length are checked, not the bytes themselves: a reply cut short or changed in size
  // on its way is caught by comparing with 10,485,760.
  if ((*large)["status"] != 200 || length != kLargeReply) {
    return Outcome::failure("the 10 MiB reply came back with status " +
                            base::json::write((*large)["status"]) + " and " +
                            std::to_string(length) + " bytes");
  }
  auto posted = request("/hosted/tasks", "POST", R"({"prompt":"resume el informe"})");
  if (!posted || (*posted)["status"] != 201) return Outcome::failure("POST /hosted/tasks failed");
  return Outcome::success();
}

Outcome Run::save_and_share() {
  if (Outcome connected =
          connect(Console::kPlain, "soak-deliveries-" + base::random_hex32(), false);
      !connected.ok) {
    return connected;
  }
  auto delivery =
      request("/hosted/attachments/at-1/source", "GET", std::nullopt, "application/octet-stream");
  // The text must match exactly, accents and final newline included, as the same bytes are saved
  // and shared below.
  if (!delivery || (*delivery)["status"] != 200 || (*delivery)["text"] != kDelivery) {
    return Outcome::failure("the delivery could not be fetched");
  }
  const std::string text(kDelivery);
  Value bytes = Value::array();
  // Taken as unsigned, so that bytes above 127 stay positive: the "á" in UTF-8 goes out as 195 and
  // 161, where a signed char would give -61 and -95.
  for (unsigned char c : text) bytes.push_back(c);
  {
    std::lock_guard lock(mutex_);
    // Listed before the save is asked for, so there is no moment at which the file has this text
    // and allowed_ lacks it.
    allowed_[delivery_].push_back(text);
  }

  page_point("save");
  auto save = call("notch", "workspace_save",
                   {{"nonce", nonce_}, {"name", kDeliveryName}, {"bytes", bytes}}, std::nullopt);
  // An answer that arrives before any panel also ends the wait, so an early error is reported
  // below with its own words and not as a missing panel.
  if (!wait_until([&] { return save_panel_->open_panels() > 0 || save->reply.ready(); })) {
    return Outcome::failure("the save panel did not open");
  }
  page_point("save-chosen");
  // Repeated until answer() returns false, so that no open panel is left waiting and holding up
  // the command.
  while (save_panel_->answer({platform::SavePanelResponse::kChosen, delivery_.string()})) {
  }
  auto saved = await(save);
  // An answer alone is not enough: a value other than "saved" fails the flow and is written into
  // the message.
  if (!saved || !*saved || **saved != "saved") {
    return Outcome::failure("workspace_save: " +
                            (saved ? (*saved ? base::json::write(**saved) : saved->error())
                                   : std::string("no answer")));
  }

  page_point("share");
  // The digest is taken over the same text the bytes were made from, so the two agree.
  auto share = call("notch", "workspace_share",
                    {{"nonce", nonce_},
                     {"name", kDeliveryName},
                     {"bytes", bytes},
                     {"sha256", base::sha256_hex(text)}},
                    std::nullopt);
  if (!wait_until([&] { return share_picker_->open_pickers() > 0 || share->reply.ready(); })) {
    return Outcome::failure("the share picker did not open");
  }
  page_point("share-chosen");
  // Like the save panel, answered until no picker takes the choice any more.
  while (share_picker_->answer(platform::ShareChoice::kOpened)) {
  }
  auto shared = await(share);
  if (!shared || !*shared || **shared != "opened") {
    return Outcome::failure("workspace_share: " +
                            (shared ? (*shared ? base::json::write(**shared) : shared->error())
                                    : std::string("no answer")));
  }
  return Outcome::success();
}

}  // namespace soak
