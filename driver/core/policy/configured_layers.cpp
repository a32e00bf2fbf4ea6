// Configured policy layers: loading them from the environment once, the policy digest, and the
// managed-then-user authorization of a call.
#include "driver/core/policy/configured_layers.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "base/crypto.h"
#include "base/files.h"
#include "driver/core/policy/text.h"

namespace qor::core::policy {
namespace {

namespace fs = std::filesystem;

// The length is given explicitly because the tag ends in a NUL that belongs to it: 20 characters
// plus the NUL make 21 bytes. Built from the bare literal, the view would stop before the NUL and
// every digest would change.
constexpr std::string_view kDigestTag{"qor-driver-policy-v1\0", 21};

// Writes the length as eight bytes, most significant first: 300 (0x12C) becomes six zero bytes,
// then 01 and 2C. The fixed width and order keep the digest the same on every platform.
void append_length(std::string& out, std::uint64_t length) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((length >> shift) & 0xFF);
  }
}

// The last path component as UTF-8; "policy" when there is none or it is not UTF-8.
std::string digest_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !base::json::is_valid_utf8(name)) {
    return "policy";
  }
  return name;
}

}  // namespace

// A loading error leaves the switch and takes the last return, so the function returns a text on
// every path.
std::string AuthorizationError::to_string() const {
  switch (kind) {
    case Kind::kPermissionDenied:
      return "Permission denied: " + detail;
    case Kind::kEvaluationError:
      return "Policy evaluation error: " + detail;
    case Kind::kLoadingError:
      break;
  }
  return "Policy loading error: " + detail;
}

std::expected<std::string, PolicyError> policy_sha256(const fs::path& path) {
  std::vector<fs::path> files;
  struct stat info {};
  // stat follows symbolic links, so a link to a file counts as a file. Everything else, a missing
  // path included, is tried as a folder and gets the folder's error text.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    files.push_back(path);
  } else {
    auto listed = rego_files_in(path, "failed to read policy directory",
                                "failed to read an entry in policy directory");
    if (!listed) return std::unexpected(std::move(listed.error()));
    files = std::move(*listed);
  }
  std::string hashed(kDigestTag);
  // The digest depends on the order of the files, which is the order rego_files_in returns. One
  // unreadable file fails the whole digest.
  for (const auto& file : files) {
    auto content = base::read_bounded(file, kMaxPolicyFileBytes);
    if (!content) {
      return std::unexpected(PolicyError(std::move(content.error().message))
                                 .context("failed to hash policy " + text::display(file)));
    }
    const std::string name = digest_name(file);
    // Each length precedes its bytes so that the boundaries count: name "ab" with content "c"
    // hashes differently from name "a" with content "bc".
    append_length(hashed, name.size());
    hashed += name;
    append_length(hashed, content->size());
    hashed += *content;
  }
  return base::sha256_hex(hashed);
}

std::expected<std::optional<ConfiguredPolicyLayer>, std::string> load_configured_layer(
    std::string_view variable, const EngineLoader& load_engine) {
  const char* value = std::getenv(std::string(variable).c_str());
  // Only an unset variable means no layer. One set to an empty string gives an empty path, which
  // fails stat below and is an error.
  if (value == nullptr) return std::nullopt;
  const fs::path path(value);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected("configured permission policy path does not exist: " +
                           text::display(path));
  }
  // The digest is taken on both sides of the load, so the stored sha256 is known to match the path
  // before and after the engine read it. Computing it once could pair an engine with the digest of
  // other content.
  auto before = policy_sha256(path);
  if (!before) return std::unexpected(before.error().message());
  auto engine = load_engine(path);
  if (!engine) return std::unexpected(engine.error().message());
  auto after = policy_sha256(path);
  if (!after) return std::unexpected(after.error().message());
  if (*before != *after) {
    return std::unexpected("configured permission policy changed while it was being loaded: " +
                           text::display(path));
  }
  return ConfiguredPolicyLayer{std::move(*before), std::move(*engine)};
}

ConfiguredPolicyLayers::ConfiguredPolicyLayers(LayerLoader load) : load_(std::move(load)) {}

const std::expected<std::optional<ConfiguredPolicyLayer>, std::string>&
ConfiguredPolicyLayers::fill(Slot& slot, std::string_view variable) {
  // call_once makes concurrent first callers wait until the value is written, so the reference can
  // then be read without a lock. An error is stored like any other value and is not retried.
  std::call_once(slot.once, [&] { slot.value = load_(variable); });
  return slot.value;
}

std::expected<void, AuthorizationError> ConfiguredPolicyLayers::authorize(
    std::string_view tool, const base::json::Value& arguments, std::stop_token stop,
    std::string_view arguments_text) {
  using Kind = AuthorizationError::Kind;
  // Both slots are filled before either policy is evaluated. A managed loading error returns
  // before the user layer is touched, and a user loading error refuses even a call the managed
  // policy would have denied.
  const auto& managed = fill(managed_, kManagedPolicyVariable);
  if (!managed)
    return std::unexpected(
        AuthorizationError{Kind::kLoadingError, "managed policy: " + managed.error()});
  const auto& user = fill(user_, kUserPolicyVariable);
  if (!user)
    return std::unexpected(AuthorizationError{Kind::kLoadingError, "user policy: " + user.error()});
  // Pointers avoid copying the engines. The array order is the order of evaluation and thus
  // decides whose refusal is reported.
  const std::pair<std::string_view, const std::optional<ConfiguredPolicyLayer>*> layers[] = {
      {"managed", &*managed}, {"user", &*user}};
  for (const auto& [name, layer] : layers) {
    if (!layer->has_value()) continue;
    const PolicyDecision decision =
        (*layer)->engine.evaluate(tool, arguments, stop, arguments_text);
    if (decision.kind == PolicyDecision::Kind::kAllowed) continue;
    // Only an explicit denial becomes a permission error; every other outcome that is not an allow
    // is reported as an evaluation error, and refuses the call as well.
    const Kind kind = decision.kind == PolicyDecision::Kind::kDenied ? Kind::kPermissionDenied
                                                                     : Kind::kEvaluationError;
    return std::unexpected(
        AuthorizationError{kind, std::string(name) + " policy: " + decision.text});
  }
  return {};
}

ConfiguredPolicyLayers& process_policy_layers() {
  // Built on first use, with initialization that is thread-safe by the language. Since the slots
  // are never refilled, later changes to the environment have no effect on this process.
  static ConfiguredPolicyLayers layers;
  return layers;
}

std::expected<void, AuthorizationError> authorize_tool_call(std::string_view tool,
                                                            const base::json::Value& arguments,
                                                            std::stop_token stop,
                                                            std::string_view arguments_text) {
  return process_policy_layers().authorize(tool, arguments, std::move(stop), arguments_text);
}

}  // namespace qor::core::policy
