// The file-request loop, its records and the running of one request.
#include "src/local_folders/loop.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "src/desktop/relay_client.h"
#include "src/local_folders/fs.h"
#include "src/local_folders/local_folders.h"

namespace veldro::local_folders {
namespace {

using base::json::Value;
using platform::webview::App;

struct Member {
  std::string_view name;
  bool optional = false;
};

// The members of a record from its object form (no unknown member) or its positional form (an
// array of the values in order; trailing optional members may be left out). Absent and null
// members are nullptr. Repeated members were refused by the parser.
std::expected<std::vector<const Value*>, std::string> members(const Value& value,
                                                              std::span<const Member> list) {
  std::vector<const Value*> out(list.size(), nullptr);
  if (value.is_object()) {
    for (const auto& [name, _] : value.items()) {
      if (std::none_of(list.begin(), list.end(), [&](const Member& m) { return m.name == name; })) {
        return std::unexpected("unknown member \"" + name + "\"");
      }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto it = value.find(std::string(list[i].name));
      if (it != value.end()) out[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > list.size()) return std::unexpected(std::string("too many elements"));
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
  } else {
    return std::unexpected(std::string("expected an object or an array"));
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (out[i] != nullptr && out[i]->is_null()) out[i] = nullptr;
    if (out[i] == nullptr && !list[i].optional) {
      return std::unexpected("member \"" + std::string(list[i].name) + "\" missing");
    }
  }
  return out;
}

std::expected<std::string, std::string> text(const Value* value, std::string_view name) {
  if (!value->is_string()) return std::unexpected("member \"" + std::string(name) + "\": not text");
  return value->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Value* value,
                                                                      std::string_view name) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A negative, fractional or non-number value.
  return std::unexpected("member \"" + std::string(name) + "\": not an unsigned integer");
}

// A loop's own values: what it was started with and how many polls failed in a row.
struct Loop {
  App app;
  std::shared_ptr<LocalFolders> state;
  relay::Client client;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};

void pump(Loop loop, std::stop_token cancel) {
  const App& app = loop.app;
  const std::atomic<bool>& stop = *loop.stop;
  const base::Clock& clock = loop.state->clock();
  std::uint32_t failures = 0;
  RefusedPolls refusals;
  bool turned_away = false;  // the relay no longer takes the pairing's token
  while (!cancel.stop_requested() && current(app, loop.generation, stop)) {
    const std::int64_t started = clock.monotonic_ms();
    std::optional<Poll> poll;
    auto reply = loop.client.files("files/poll", poll_body(reported(app), kPollWaitMs),
                                   kPollReplyCap, cancel);
    if (!reply && refusals.turned_away(reply.error(), clock.monotonic_ms())) {
      turned_away = true;
      break;
    }
    if (reply) {
      if (auto read = Poll::read(*reply)) poll = std::move(*read);
    }
    if (poll) refusals.clear();
    if (!poll) {
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      presence(app, loop.generation, false, std::nullopt);
      pause(app, loop.generation, stop, backoff_ms(failures, loop.state->random()), cancel);
      continue;
    }
    failures = 0;
    presence(app, loop.generation, true, poll->enabled);
    if (!poll->request) {
      if (clock.monotonic_ms() - started < kQuickPollMs) {
        pause(app, loop.generation, stop, kQuickPollMs, cancel);
      }
      continue;
    }
    const std::string outcome = run(app, loop.generation, stop, *poll->request);
    // Whatever the relay makes of it, a refusal included, the next poll follows at once: the
    // poll is what tells whether the pairing still holds.
    (void)loop.client.files("files/completed", completion(poll->request->id, outcome),
                            kCompletedReplyCap, cancel);
  }
  // A refused token is dropped, never polled with again: the next add pairs anew.
  if (turned_away) refused(app, loop.client.pair().device_token);
  {
    std::lock_guard lock(loop.state->mutex);
    Inner& inner = loop.state->inner;
    if (inner.generation == loop.generation && inner.stop == loop.stop) {
      inner.stop.reset();
      inner.online = false;
    }
  }
  emit(app);
}

std::string outcome_of(const App& app, const fs::Result<Value>& result) {
  if (result) return base::json::write(Value{{"ok", *result}});
  // The page shows the folder as refused at once.
  if (result.error() == fs::Failure::kPermissionDenied) emit(app);
  return failure(result.error());
}

}  // namespace

std::expected<Offer, std::string> Offer::read(const Value& value) {
  static constexpr Member kMembers[] = {{"id"}, {"action"}, {"arguments"}};
  auto m = members(value, kMembers);
  if (!m) return std::unexpected(m.error());
  Offer offer;
  auto id = text((*m)[0], "id");
  auto action = text((*m)[1], "action");
  auto arguments = text((*m)[2], "arguments");
  if (!id) return std::unexpected(id.error());
  if (!action) return std::unexpected(action.error());
  if (!arguments) return std::unexpected(arguments.error());
  return Offer{std::move(*id), std::move(*action), std::move(*arguments)};
}

std::expected<Poll, std::string> Poll::read(const Value& value) {
  static constexpr Member kMembers[] = {{"request", true}, {"enabled"}};
  auto m = members(value, kMembers);
  if (!m) return std::unexpected(m.error());
  Poll poll;
  if ((*m)[0] != nullptr) {
    auto offer = Offer::read(*(*m)[0]);
    if (!offer) return std::unexpected("member \"request\": " + offer.error());
    poll.request = std::move(*offer);
  }
  if (!(*m)[1]->is_boolean())
    return std::unexpected(std::string("member \"enabled\": not a boolean"));
  poll.enabled = (*m)[1]->get<bool>();
  return poll;
}

std::expected<Arguments, std::string> Arguments::read(std::string_view text_value) {
  auto value = base::json::parse(text_value);
  if (!value) return std::unexpected(value.error().text());
  static constexpr Member kMembers[] = {{"folder_id"},   {"path"},         {"pattern", true},
                                        {"limit", true}, {"offset", true}, {"length", true}};
  auto m = members(*value, kMembers);
  if (!m) return std::unexpected(m.error());
  Arguments arguments;
  auto folder_id = text((*m)[0], "folder_id");
  auto path = text((*m)[1], "path");
  if (!folder_id) return std::unexpected(folder_id.error());
  if (!path) return std::unexpected(path.error());
  arguments.folder_id = std::move(*folder_id);
  arguments.path = std::move(*path);
  if ((*m)[2] != nullptr) {
    auto pattern = text((*m)[2], "pattern");
    if (!pattern) return std::unexpected(pattern.error());
    arguments.pattern = std::move(*pattern);
  }
  std::optional<std::uint64_t>* numbers[] = {&arguments.limit, &arguments.offset,
                                             &arguments.length};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = optional_u64((*m)[3 + i], kMembers[3 + i].name);
    if (!number) return std::unexpected(number.error());
    *numbers[i] = *number;
  }
  return arguments;
}

Value poll_body(Value folders, std::uint64_t wait_ms) {
  return {{"folders", std::move(folders)}, {"platform", kPollPlatform}, {"wait_ms", wait_ms}};
}

Value completion(std::string_view request_id, std::string_view outcome) {
  return {{"raw_json", outcome}, {"request_id", request_id}, {"success", true}};
}

std::expected<void, relay::Failure> confirm(const relay::Client& client, std::stop_token cancel) {
  auto reply = client.files("files/poll", poll_body(Value::array(), 0), kPollReplyCap, cancel);
  if (!reply) return std::unexpected(reply.error());
  auto poll = Poll::read(*reply);
  if (!poll) return std::unexpected(relay::Failure::kFailed);
  // Nothing is shared under this pairing yet, whatever the relay asks for.
  if (poll->request) {
    (void)client.files("files/completed", completion(poll->request->id, kNotShared),
                       kCompletedReplyCap, cancel);
  }
  return {};
}

void start(const App& app) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  Inner& inner = state->inner;
  if (inner.stop || !inner.saved) return;
  const store::Saved& saved = *inner.saved;
  // A record whose pairing was refused (or never made) waits for the next add.
  auto pair = pairing(saved);
  if (!pair) return;
  auto transport = state->transport(saved.origin);
  if (!transport) return;
  auto client = relay::Client::resume(std::move(transport), saved.origin, std::move(*pair));
  if (!client) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Loop loop{app, state, std::move(*client), inner.generation, stop};
  auto spawned = app.spawn_blocking(
      [loop = std::move(loop)](std::stop_token cancel) mutable { pump(std::move(loop), cancel); });
  if (spawned) inner.stop = std::move(stop);
}

std::string run(const App& app, std::uint64_t generation, const std::atomic<bool>& stop,
                const Offer& offer) {
  auto arguments = Arguments::read(offer.arguments);
  if (!arguments) return failure(fs::Failure::kInvalidPath);
  auto state = app.state<LocalFolders>();
  if (!state) return std::string(kNotShared);
  std::optional<store::Saved> saved;
  {
    std::lock_guard lock(state->mutex);
    if (state->inner.generation != generation) return std::string(kNotShared);
    saved = state->inner.saved;
  }
  if (!saved) return std::string(kNotShared);
  auto grant = std::find_if(saved->folders.begin(), saved->folders.end(),
                            [&](const store::Grant& g) { return g.id == arguments->folder_id; });
  if (grant == saved->folders.end()) return std::string(kNotShared);
  try {
    auto root = fs::root(grant->path);
    if (!root) return outcome_of(app, std::unexpected(root.error()));
    const std::string& path = arguments->path;
    if (offer.action == "list") return outcome_of(app, fs::list(*root, path));
    if (offer.action == "read") {
      return outcome_of(app, fs::read(*root, path, arguments->offset.value_or(0),
                                      arguments->length.value_or(kDefaultReadLength), stop));
    }
    if (offer.action == "search") {
      return outcome_of(app, fs::search(*root, path, arguments->pattern.value_or(""),
                                        arguments->limit.value_or(kDefaultSearchLimit), stop));
    }
    return failure(fs::Failure::kInvalidPath);
  } catch (...) {
    return failure(fs::Failure::kReadFailed);
  }
}

void pause(const App& app, std::uint64_t generation, const std::atomic<bool>& stop, std::int64_t ms,
           std::stop_token cancel) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  const base::Clock& clock = state->clock();
  const std::int64_t deadline = clock.monotonic_ms() + ms;
  while (clock.monotonic_ms() < deadline && !cancel.stop_requested() &&
         current(app, generation, stop)) {
    state->sleeper().sleep_for(kSleepSliceMs, cancel);
  }
}

}  // namespace veldro::local_folders
