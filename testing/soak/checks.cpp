// The six checks of a run, and the waits that come before them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "platform/webview/command.h"
#include "src/local_folders/store.h"
#include "testing/soak/run.h"

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string quoted(const std::optional<std::string>& text) {
  if (!text) return "nothing";
  std::string shown = text->substr(0, 60);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = '.';
  }
  return "\"" + shown + (text->size() > 60 ? "...\"" : "\"") + " (" + std::to_string(text->size()) +
         " bytes)";
}

// Names the system writes beside a kept file while replacing it.
bool temporary_name(std::string_view name) {
  return name.starts_with(".") &&
         (name.find(".tmp-") != std::string_view::npos || name.starts_with(".local-folders-") ||
          name.starts_with(".veldro-save-"));
}

}  // namespace

void Run::snapshot_files() {
  before_.clear();
  for (const fs::path& file : {data_dir_ / "console-url", data_dir_ / "desktop-install-id",
                               data_dir_ / "local-folders.json", delivery_, appimage_}) {
    before_[file] = read_if_present(file);
  }
  before_["keyring"] = saved_access();
}

void Run::check_files(std::string_view when) {
  auto fail_file = [&](const std::string& name, const std::optional<std::string>& now) {
    fail(Invariant::kWholeFiles, std::string(when) + ", " + name + " holds " + quoted(now) +
                                     ", neither its old content nor a new one");
  };
  std::vector<std::string> accesses;
  {
    std::lock_guard lock(mutex_);
    accesses = accesses_;
  }
  for (const auto& [file, old] : before_) {
    const bool keyring = file == "keyring";
    const std::optional<std::string> now = keyring ? saved_access() : read_if_present(file);
    if (now == old) continue;
    const std::string name = keyring ? "the keyring item" : file.filename().string();
    if (!now) {
      // Only sign-out takes the item away; no kept file is ever deleted.
      if (!keyring) fail_file(name, now);
      continue;
    }
    bool whole = false;
    if (keyring) {
      whole = std::find(accesses.begin(), accesses.end(), *now) != accesses.end();
    } else if (file.filename() == "console-url") {
      whole = *now == console_address(Console::kPlain) || *now == console_address(Console::kRelay);
    } else if (file.filename() == "desktop-install-id") {
      whole = now->size() == 35 && now->starts_with("di-") &&
              base::is_lower_hex(std::string_view(*now).substr(3), 32);
    } else if (file.filename() == "local-folders.json") {
      whole = veldro::local_folders::store::load(file).has_value();
    } else if (file == appimage_) {
      whole = *now == package_;
    } else if (file == delivery_) {
      std::lock_guard lock(mutex_);
      const auto& allowed = allowed_[file];
      whole = std::find(allowed.begin(), allowed.end(), *now) != allowed.end();
    }
    if (!whole) fail_file(name, now);
  }
  // A replacement in progress has its temporary file for a moment; one that stays was left. Each
  // save names its own, so a name is left once it has been seen for 2 s; the verdict comes from
  // one listing, as a save under way meanwhile (a refused pairing dropped, say) may come and go
  // between two.
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const fs::path& folder : {data_dir_, delivery_.parent_path(), appimage_.parent_path()}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (temporary_name(name)) found.push_back(name);
      }
    }
    return found;
  };
  std::map<std::string, Clock::time_point> seen;
  std::vector<std::string> left;
  wait_until(
      [&] {
        const auto now = Clock::now();
        const auto found = temporaries();
        left.clear();
        for (const std::string& name : found) {
          const auto first = seen.try_emplace(name, now).first->second;
          if (now - first >= 2s) left.push_back(name);
        }
        return found.empty() || !left.empty();
      },
      3s);
  for (const std::string& name : left) {
    fail(Invariant::kWholeFiles,
         std::string(when) + ", a temporary file was left beside the kept files: " + name);
  }
}

void Run::settle() {
  // The employee closes whatever dialog is still open.
  auto close_dialogs = [&] {
    while (save_panel_->answer({platform::SavePanelResponse::kCancelled, std::nullopt})) {
    }
    while (share_picker_->answer(platform::ShareChoice::kClosed)) {
    }
    while (folder_picker_->open_requests() > 0) {
      folder_picker_->answer({platform::FolderAnswer::Outcome::kCancelled, {}});
    }
  };
  // Long enough for a late reply to arrive, so that it counts as late rather than as missing.
  auto latest = Clock::now() + 5s;
  for (const auto& c : calls_) {
    if (c->bound) latest = std::max(latest, c->issued + 3 * *c->bound + 5s);
  }
  wait_until(
      [&] {
        close_dialogs();
        return std::all_of(calls_.begin(), calls_.end(),
                           [](const auto& c) { return c->reply.ready(); });
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(latest - Clock::now()));
  // Give a held exchange the time its client has to let go of it.
  wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return std::none_of(exchanges_.begin(), exchanges_.end(),
                            [](const Exchange& e) { return e.held && !e.client_gone; });
      },
      std::chrono::milliseconds(options_.cap_ms) + 2s);
}

void Run::check_live() {
  for (const auto& c : calls_) {
    if (!c->reply.ready()) {
      fail(Invariant::kLive, c->command + " never answered");
      continue;
    }
    if (c->reply.replies() > 1) {
      fail(Invariant::kLive,
           c->command + " answered " + std::to_string(c->reply.replies()) + " times");
    }
    const auto reply = c->reply.get();
    if (reply && !*reply && reply->error().empty()) {
      fail(Invariant::kLive, c->command + " failed without a word");
    }
  }
  if (!app_ || headless_->quit_called()) return;
  auto probe = call("main", "access_saved", {{"address", console_->address()}}, 1s);
  (void)await(probe, 3s);
  const auto arrived = probe->reply.arrived();
  if (!arrived || *arrived - probe->issued > 1s) {
    fail(Invariant::kLive, "a new command (access_saved) took " +
                               (arrived ? seconds(*arrived - probe->issued) : "more than 3 s"));
  }
}

void Run::check_bounded() {
  for (const auto& c : calls_) {
    const auto arrived = c->reply.arrived();
    if (!c->bound || !arrived) continue;
    if (*arrived - c->issued > *c->bound + 1s) {
      fail(Invariant::kBounded, c->command + " answered after " + seconds(*arrived - c->issued) +
                                    ", its limit is " + seconds(*c->bound));
    }
  }
  const auto limit = std::chrono::milliseconds(options_.cap_ms) + 1s;
  std::lock_guard lock(mutex_);
  for (const Exchange& e : exchanges_) {
    if (!e.held) continue;
    const auto held = e.client_gone ? *e.client_gone - e.arrived : Clock::now() - e.arrived;
    if (held > limit) {
      failures_.try_emplace(Invariant::kBounded, std::string(peer_name(e.peer)) + " " + e.route +
                                                     " was held for " + seconds(held) +
                                                     (e.client_gone ? "" : " and still is") +
                                                     ", its limit is " + seconds(limit - 1s));
    }
  }
  if (held_stop_at_) {
    // A stop ends the helper that holds an action within its grace, killing it after that; it
    // never waits for the action.
    const auto bound = clock_.real(kHelperGraceMs + 1000);
    if (!held_helper_gone_at_) {
      failures_.try_emplace(Invariant::kBounded,
                            "the helper holding " + plan_.point.label() + " still ran " +
                                seconds(Clock::now() - *held_stop_at_) + " after the stop");
    } else if (*held_helper_gone_at_ - *held_stop_at_ > bound) {
      failures_.try_emplace(Invariant::kBounded,
                            "the helper holding " + plan_.point.label() + " ended " +
                                seconds(*held_helper_gone_at_ - *held_stop_at_) +
                                " after the stop, its bound is " + seconds(bound));
    }
  }
  if (helper_silent_since_) {
    // The whole reply's deadline is looked at after each read, and a read waits up to its own
    // time-out: a silent helper is left after at most both.
    const auto held = helper_silent_until_.value_or(Clock::now()) - *helper_silent_since_;
    if (held > std::chrono::milliseconds(kHelperLineMs + kHelperIoMs) + 1s) {
      failures_.try_emplace(Invariant::kBounded, "the helper's silent " + plan_.point.route +
                                                     " was held for " + seconds(held));
    }
  }
}

void Run::check_honesty() {
  struct Completion {
    std::string id;
    bool success = false;
    std::string session;  // the device token it was posted with
    std::uint64_t sequence = 0;
    std::string answer;  // the result posted
  };
  std::vector<Completion> completions;
  std::set<std::string> started;
  std::map<std::string, std::uint64_t> first_stop;  // per device token
  {
    std::lock_guard lock(mutex_);
    for (const Exchange& e : exchanges_) {
      if (e.peer != Peer::kRelay) continue;
      auto body = base::json::parse(e.body);
      const std::string id =
          body && body->is_object() ? body->value("request_id", std::string()) : std::string();
      if (e.route == "started") started.insert(id);
      const std::string session = e.bearer.value_or("");
      if (e.route == "stop" && !first_stop.contains(session)) first_stop[session] = e.sequence;
      if (e.route == "completed") {
        completions.push_back(
            {id, body && body->value("success", false), session, e.sequence,
             body && body->is_object() ? body->value("raw_json", std::string()) : std::string()});
      }
    }
  }
  // A stop or the consent's end cut the held action off: nothing is posted for it.
  std::string cut;
  if (held_stop_at_) {
    const std::string& route = plan_.point.route;
    cut = offer_id("dx-", 0,
                   route.ends_with(" get_desktop_state") ? 1
                   : route.ends_with(" click")           ? 2
                                                         : 3);
  }
  std::map<std::string, int> seen;
  std::map<std::string, int> succeeded_per_tool;
  for (const Completion& c : completions) {
    if (!cut.empty() && c.id == cut) {
      fail(Invariant::kRelayHonesty, "the completion of " + c.id + " was posted though " +
                                         std::string(fault_name(plan_.fault)) +
                                         " cut its action off");
    }
    if (++seen[c.id] == 2) {
      fail(Invariant::kRelayHonesty, "the completion of " + c.id + " was posted twice");
    }
    if (auto stop = first_stop.find(c.session);
        stop != first_stop.end() && c.sequence > stop->second) {
      fail(Invariant::kRelayHonesty, "the completion of " + c.id + " was posted after the stop");
    }
    if (!started.contains(c.id)) {
      fail(Invariant::kRelayHonesty, "the completion of " + c.id + " was posted but never started");
    }
    if (c.success && c.id.size() == 35) {
      const std::string tool = c.id.back() == '1'   ? "get_desktop_state"
                               : c.id.back() == '2' ? "click"
                                                    : "type_text";
      ++succeeded_per_tool[tool];
      // Each call's own answer, never another's read in its place (a helper that answered one
      // request twice): the helper's answers name their tool.
      const std::string own = tool == "get_desktop_state" ? "captured" : tool + " done";
      if (c.answer.find(own) == std::string::npos) {
        fail(Invariant::kRelayHonesty,
             "the completion of " + c.id + " (" + tool +
                 ") carries another call's answer: " + c.answer.substr(0, 120));
      }
    }
  }
  // A successful completion needs a call the helper received.
  std::map<std::string, int> received;
  for (const std::string& line : helper_trace()) {
    if (!line.starts_with("recv ") || line.find("trusted_session_call") == std::string::npos) {
      continue;
    }
    for (const char* tool : {"get_desktop_state", "click", "type_text"}) {
      received[tool] += line.find(std::string("\"name\":\"") + tool + "\"") != std::string::npos;
    }
  }
  for (const auto& [tool, count] : succeeded_per_tool) {
    if (count > received[tool]) {
      fail(Invariant::kRelayHonesty, std::to_string(count) + " successful completions of " + tool +
                                         " for " + std::to_string(received[tool]) +
                                         " calls the helper received");
    }
  }
}

void Run::check_helper_replaced() {
  std::optional<std::uint64_t> killed;
  {
    std::lock_guard lock(mutex_);
    killed = helper_killed_at_;
  }
  if (!killed) return;
  // The action that found the helper gone may fail; the next one runs on a fresh helper.
  std::size_t failed = 0;
  {
    std::lock_guard lock(mutex_);
    for (const Exchange& e : exchanges_) {
      if (e.phase != 0 || e.route != "completed" || e.sequence < *killed) continue;
      auto body = base::json::parse(e.body);
      failed += body && body->is_object() && !body->value("success", true);
    }
  }
  if (failed > 1) {
    fail(Invariant::kRecovers, "after the helper died between actions, " + std::to_string(failed) +
                                   " actions failed; only the first may");
  }
}

void Run::check_leaks() {
  Holdings now = Holdings::now();
  const auto deadline = Clock::now() + 5s;
  while (now != baseline_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = Holdings::now();
  }
  if (now != baseline_) {
    fail(Invariant::kNoLeaks,
         "at the start " + baseline_.describe() + ", at the end " + now.describe());
  }
}

}  // namespace soak
