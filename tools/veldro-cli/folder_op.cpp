// veldro-cli folder-op ROOT JSON: runs one file operation on a folder as if it were shared and
// prints the outcome a hosted agent would receive ({"ok": reply} or the failure).
// JSON: {"action": "list" | "read" | "search", "path": ..., "pattern", "limit", "offset",
// "length"}, the optional members defaulting as in a relay request.
#include <atomic>
#include <ostream>
#include <string>

#include "base/json.h"
#include "src/local_folders/fs.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

namespace fs = veldro::local_folders::fs;
using base::json::Value;

constexpr std::uint64_t kDefaultLength = 65'536;
constexpr std::uint64_t kDefaultLimit = 100;

struct Request {
  std::string action;
  std::string path;
  std::string pattern;
  std::uint64_t limit = kDefaultLimit;
  std::uint64_t offset = 0;
  std::uint64_t length = kDefaultLength;
};

std::expected<Request, std::string> read_request(const Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  if (auto only = base::json::only_members(
          value, {"action", "path", "pattern", "limit", "offset", "length"});
      !only) {
    return std::unexpected(only.error());
  }
  Request request;
  auto action = base::json::get_string(value, "action");
  auto path = base::json::get_string(value, "path");
  auto pattern = base::json::get_optional_string(value, "pattern");
  auto limit = base::json::get_optional_u64(value, "limit");
  auto offset = base::json::get_optional_u64(value, "offset");
  auto length = base::json::get_optional_u64(value, "length");
  for (const std::string* error :
       {action ? nullptr : &action.error(), path ? nullptr : &path.error(),
        pattern ? nullptr : &pattern.error(), limit ? nullptr : &limit.error(),
        offset ? nullptr : &offset.error(), length ? nullptr : &length.error()}) {
    if (error != nullptr) return std::unexpected(*error);
  }
  request.action = *action;
  request.path = *path;
  request.pattern = pattern->value_or("");
  request.limit = limit->value_or(kDefaultLimit);
  request.offset = offset->value_or(0);
  request.length = length->value_or(kDefaultLength);
  return request;
}

fs::Result<Value> perform(const std::string& folder, const Request& request) {
  auto root = fs::root(folder);
  if (!root) return std::unexpected(root.error());
  const std::atomic<bool> cancel{false};
  if (request.action == "list") return fs::list(*root, request.path);
  if (request.action == "read") {
    return fs::read(*root, request.path, request.offset, request.length, cancel);
  }
  if (request.action == "search") {
    return fs::search(*root, request.path, request.pattern, request.limit, cancel);
  }
  return std::unexpected(fs::Failure::kInvalidPath);
}

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) {
    err << "usage: veldro-cli folder-op ROOT JSON\n"
           "  JSON: {\"action\": \"list\"|\"read\"|\"search\", \"path\": \"...\", \"pattern\", "
           "\"limit\", \"offset\", \"length\"}\n";
    return 2;
  }
  const auto value = base::json::parse(args[1]);
  if (!value) {
    err << "folder-op: not JSON: " << value.error().text() << '\n';
    return 1;
  }
  const auto request = read_request(*value);
  if (!request) {
    err << "folder-op: " << request.error() << '\n';
    return 1;
  }
  const auto outcome = perform(std::string(args[0]), *request);
  if (!outcome) {
    out << veldro::local_folders::failure(outcome.error()) << '\n';
    return 1;
  }
  out << base::json::write(Value{{"ok", *outcome}}) << '\n';
  return 0;
}

const Registration kRegistration({"folder-op", "folder-op ROOT JSON", &run});

}  // namespace
}  // namespace veldro_cli
