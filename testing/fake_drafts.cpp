// The fake console's check of an edited action draft.
#include "testing/fake_drafts.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "testing/fake_console.h"

namespace fixtures {
namespace {

using base::json::Value;

// Gives scripted drafts a matching PUT route on the fake console. check_draft_updates takes the
// JSON of a GET route's last reply as the reference and registers a handler that parses the body,
// runs draft_update_problem and only then compares revisions. draft_update_problem hands the
// update's members, revision aside, to shape_problem, which recurses through objects and lists;
// the first difference found becomes the 422 reply's "detail".
constexpr std::string_view kDrafts = "/hosted/action-drafts/";

std::string kind_of(const Value& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "a list";
  if (value.is_string()) return "a text";
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "true or false";
  return "null";
}

// Whether `sent` has the shape of `read`, naming the first difference under `where`.
std::optional<std::string> shape_problem(const Value& read, const Value& sent,
                                         const std::string& where) {
  // Only kinds are compared, so 1 may become 2.5, but a null in the draft accepts nothing but
  // null.
  if (kind_of(read) != kind_of(sent)) {
    return where + " came as " + kind_of(read) + ", not " + kind_of(sent);
  }
  if (read.is_object()) {
    for (const auto& [name, value] : read.items()) {
      if (!sent.contains(name)) return "member \"" + name + "\" of " + where + " is missing";
      if (auto problem = shape_problem(value, sent.at(name), "member \"" + name + "\"")) {
        return problem;
      }
    }
    for (const auto& [name, value] : sent.items()) {
      if (!read.contains(name)) return "member \"" + name + "\" is not one of " + where;
    }
  } else if (read.is_array() && !read.empty()) {
    // The first item read is the pattern for every item sent, so the list may grow, shrink or be
    // emptied. An empty list in the draft gives no pattern and accepts any items.
    for (const Value& item : sent) {
      if (auto problem = shape_problem(read.front(), item, "an item of " + where)) return problem;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> draft_update_problem(const Value& draft, const Value& update) {
  if (!update.is_object()) return std::string("an update is an object");
  if (!update.contains("revision") || !update.at("revision").is_number_unsigned()) {
    return std::string("member \"revision\": expected the draft's revision");
  }
  // Walks the update, not the draft: a top-level member left out passes, while a nested object
  // must come back complete.
  for (const auto& [name, value] : update.items()) {
    if (name == "revision") continue;
    if (!draft.contains(name)) return "member \"" + name + "\" is not one of the draft's";
    if (auto problem = shape_problem(draft.at(name), value, "member \"" + name + "\"")) {
      return problem;
    }
  }
  return std::nullopt;
}

void check_draft_updates(FakeConsole& console, const Value& script) {
  for (const Value& entry : script.at("routes")) {
    const std::string path = entry.at("path").get<std::string>();
    // substr throws when the start lies past the end, so the start is capped for paths shorter
    // than the prefix. "/hosted/action-drafts/a1" gives "a1"; "/hosted/action-drafts/a1/x" gives
    // "a1/x", skipped below for its slash.
    const std::string_view id =
        std::string_view(path).substr(std::min(path.size(), kDrafts.size()));
    if (entry.at("method") != "GET" || !path.starts_with(kDrafts) || id.empty() ||
        id.find('/') != std::string_view::npos) {
      continue;
    }
    const Value& last = entry.at("replies").back();
    if (!last.contains("json") || !last.at("json").is_object()) continue;
    const Value draft = last.at("json");
    // A draft without an unsigned revision counts as revision 0, so its update must send 0.
    const std::uint64_t revision =
        draft.contains("revision") && draft.at("revision").is_number_unsigned()
            ? draft.at("revision").get<std::uint64_t>()
            : 0;
    // Captures copies, because draft and revision end with this loop pass.
    console.route_handler("PUT", path, [draft, revision](const RecordedRequest& request) {
      auto update = base::json::parse(request.body);
      if (!update)
        return FakeConsole::json({{"error", "invalid_draft"}, {"detail", "not JSON"}}, 422);
      if (auto problem = draft_update_problem(draft, *update)) {
        return FakeConsole::json({{"error", "invalid_draft"}, {"detail", *problem}}, 422);
      }
      // The check above has established that "revision" is present and unsigned, which this read
      // relies on.
      if (update->at("revision").get<std::uint64_t>() != revision) {
        return FakeConsole::json({{"error", "revision_changed"}}, 409);
      }
      // Nothing is stored: with revision 3, each good update sending 3 gets 4, and one sending 4
      // gets 409.
      return FakeConsole::json({{"revision", revision + 1}});
    });
  }
}

}  // namespace fixtures
