// PolicyEngine: choosing the policy form by path, loading it, and evaluating one call.
#include "driver/core/policy/policy_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "driver/core/policy/text.h"
#include "driver/core/tool_args.h"

namespace qor::core::policy {
namespace {

namespace fs = std::filesystem;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// The extension without its dot, ASCII-lowercased; nullopt when there is none or it is not
// UTF-8 (a leading dot alone, as in ".rego", is no extension).
std::optional<std::string> extension_of(const fs::path& path) {
  std::string extension = path.extension().native();
  if (extension.size() < 2) return std::nullopt;
  extension.erase(0, 1);
  if (!base::json::is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

}  // namespace

std::expected<std::string, PolicyError> read_policy_text(const fs::path& path) {
  auto text = base::read_bounded(path, kMaxPolicyFileBytes);
  if (!text) return std::unexpected(PolicyError(std::move(text.error().message)));
  if (!base::json::is_valid_utf8(*text)) {
    return std::unexpected(PolicyError("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

std::expected<std::vector<fs::path>, PolicyError> rego_files_in(const fs::path& dir,
                                                                std::string_view list_context,
                                                                std::string_view entry_context) {
  auto fail = [&](std::string_view context, const std::error_code& error) {
    return std::unexpected(
        PolicyError(error.message()).context(std::string(context) + " " + text::display(dir)));
  };
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return fail(list_context, error);
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(entry_context, error);
    // The entry's own type: a symbolic link in the folder is not one of its policy files.
    const auto type = it->symlink_status(error).type();
    if (error) return fail(entry_context, error);
    if (type == fs::file_type::regular && extension_of(it->path()) == "rego") {
      files.push_back(it->path());
    }
  }
  if (error) return fail(entry_context, error);
  std::ranges::sort(files);
  return files;
}

std::expected<PolicyEngine, PolicyError> PolicyEngine::load(const fs::path& path) {
  const std::string shown = text::display(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(
        PolicyError("configured permission policy path does not exist: " + shown));
  }
  if (S_ISDIR(info.st_mode)) {
    auto files = rego_files_in(path, "failed to read Rego policy directory",
                               "failed to read an entry in Rego policy directory");
    if (!files) return std::unexpected(std::move(files.error()));
    if (files->empty()) {
      return std::unexpected(
          PolicyError("Rego policy directory " + shown + " contains no .rego files"));
    }
    auto rego = RegoPolicy::load_files(*files);
    if (!rego) return std::unexpected(std::move(rego.error()));
    return PolicyEngine(std::move(*rego));
  }
  const auto extension = extension_of(path);
  if (!extension) {
    return std::unexpected(PolicyError("policy file has no supported extension: " + shown));
  }
  if (*extension == "yaml" || *extension == "yml") {
    auto text = read_policy_text(path);
    if (!text) {
      return std::unexpected(
          std::move(text.error()).context("failed to read YAML policy " + shown));
    }
    auto yaml = YamlPolicy::parse(*text);
    if (!yaml) {
      return std::unexpected(
          std::move(yaml.error()).context("failed to parse YAML policy " + shown));
    }
    return PolicyEngine(std::move(*yaml));
  }
  if (*extension == "rego") {
    auto rego = RegoPolicy::load_files({path});
    if (!rego) return std::unexpected(std::move(rego.error()));
    return PolicyEngine(std::move(*rego));
  }
  return std::unexpected(PolicyError("unsupported policy format for " + shown +
                                     "; expected .yaml, .yml, .rego, or a directory"));
}

PolicyDecision PolicyEngine::evaluate(std::string_view tool, const base::json::Value& arguments,
                                      std::stop_token stop, std::string_view arguments_text) const {
  const std::string_view name = tool == "type_text_chars" ? std::string_view("type_text") : tool;
  // The arguments without their reserved members: copied only when there are some to take out
  // (a call through the runtime has had them taken out already), not for every decision.
  std::optional<base::json::Value> cleaned;
  if (tool_args::has_reserved_args(arguments)) {
    cleaned = arguments;
    tool_args::sanitize_reserved_args(*cleaned);
  }
  const base::json::Value& seen = cleaned ? *cleaned : arguments;
  if (const auto* rego = std::get_if<RegoPolicy>(&policy_)) {
    return rego->evaluate(name, seen, std::move(stop), arguments_text);
  }
  return std::get<YamlPolicy>(policy_).evaluate(name, seen);
}

}  // namespace qor::core::policy
