// Loading and saving local-folders.json, grant identifiers and folder display names.
#include "src/local_folders/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <memory>
#include <span>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "src/local_folders/path_text.h"

namespace veldro::local_folders::store {
namespace {

using base::json::Ordered;
using base::json::Value;

constexpr std::array<std::string_view, 6> kSavedKeys = {"origin",    "company",      "worker",
                                                        "device_id", "device_token", "folders"};
constexpr std::array<std::string_view, 3> kGrantKeys = {"id", "name", "path"};
constexpr std::string_view kDefaultName = "Carpeta";

// The members of a record in field order, from its object form (every key known, none missing)
// or its positional form (an array of exactly the record's values); nullopt otherwise. Repeated
// keys were already refused by the parser.
std::optional<std::vector<const Value*>> fields(const Value& value,
                                                std::span<const std::string_view> keys) {
  std::vector<const Value*> out;
  if (value.is_array()) {
    if (value.size() != keys.size()) return std::nullopt;
    for (const Value& member : value) out.push_back(&member);
    return out;
  }
  if (!value.is_object() || value.size() != keys.size()) return std::nullopt;
  for (const std::string_view key : keys) {
    auto it = value.find(std::string(key));
    if (it == value.end()) return std::nullopt;
    out.push_back(&*it);
  }
  return out;
}

std::optional<Grant> read_grant(const Value& value) {
  auto members = fields(value, kGrantKeys);
  if (!members) return std::nullopt;
  for (const Value* member : *members) {
    if (!member->is_string()) return std::nullopt;
  }
  return Grant{(*members)[0]->get<std::string>(), (*members)[1]->get<std::string>(),
               std::filesystem::path((*members)[2]->get<std::string>())};
}

std::optional<Saved> read_saved(const Value& value) {
  auto members = fields(value, kSavedKeys);
  if (!members) return std::nullopt;
  for (std::size_t i = 0; i + 1 < members->size(); ++i) {
    if (!(*members)[i]->is_string()) return std::nullopt;
  }
  const Value& folders = *(*members)[5];
  if (!folders.is_array()) return std::nullopt;
  Saved saved{(*members)[0]->get<std::string>(), (*members)[1]->get<std::string>(),
              (*members)[2]->get<std::string>(), (*members)[3]->get<std::string>(),
              (*members)[4]->get<std::string>(), {}};
  for (const Value& item : folders) {
    auto grant = read_grant(item);
    if (!grant) return std::nullopt;
    saved.folders.push_back(std::move(*grant));
  }
  return saved;
}

// The last component as a path comparison sees it; a path ending in ".." or with no component
// at all (the root) has none.
std::optional<std::string_view> last_component(std::string_view path) {
  const auto pieces = components(path);
  if (pieces.empty() || pieces.back() == "..") return std::nullopt;
  return pieces.back();
}

// The name as it may be shown and passed on: controls and the characters the pages flag as hidden
// (bidi controls that make a name read as another, zero-width and other invisible ones) dropped,
// cut to 120 characters, "Carpeta" when nothing but white space is left. `text` is well-formed
// UTF-8.
std::string clean_name(std::string_view text) {
  std::string name;
  std::size_t kept = 0;
  bool only_space = true;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
       i < n && kept < kMaxNameCharacters;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0 || base::text::is_control(static_cast<char32_t>(c)) ||
        base::text::is_hidden(static_cast<char32_t>(c))) {
      continue;
    }
    name.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    only_space = only_space && u_isUWhiteSpace(c);
    ++kept;
  }
  return only_space ? std::string(kDefaultName) : name;
}

// The prefix and a version-4 UUID as `base::uuid_v4` writes it: 8-4-4-4-12 lowercase hex digits.
bool temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const std::string_view uuid = name.substr(kTemporaryPrefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen ? c != '-' : !digit) return false;
  }
  return true;
}

}  // namespace

std::optional<Saved> load(const std::filesystem::path& file) {
  // Bounded read: a huge or endless file (or a link to a device) is never read whole.
  auto text = base::read_bounded(file, kMaxFileBytes);
  if (!text) return std::nullopt;
  auto value = base::json::parse(*text);
  if (!value) return std::nullopt;
  auto saved = read_saved(*value);
  if (!saved || saved->folders.size() > kMaxGrants) return std::nullopt;
  for (Grant& grant : saved->folders) {
    if (!valid_id(grant.id) || !grant.path.is_absolute()) return std::nullopt;
    // A file written by hand, or by a build that let other characters through, holds names that
    // go to the page and the relay as they stand: they are made as an add would make them.
    grant.name = clean_name(grant.name);
  }
  return saved;
}

std::optional<std::string> serialise(const Saved& saved) {
  Ordered folders = Ordered::array();
  for (const Grant& grant : saved.folders) {
    folders.push_back(
        Ordered{{"id", grant.id}, {"name", grant.name}, {"path", grant.path.native()}});
  }
  const Ordered record{{"origin", saved.origin},
                       {"company", saved.company},
                       {"worker", saved.worker},
                       {"device_id", saved.device_id},
                       {"device_token", saved.device_token},
                       {"folders", std::move(folders)}};
  try {
    // Pretty form with two spaces; the strict handler refuses text that is not UTF-8.
    return record.dump(2, ' ', /*ensure_ascii=*/false, Ordered::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> save(const std::filesystem::path& file, const Saved& saved) {
  const std::filesystem::path folder = file.parent_path();
  if (folder.empty() || !file.has_filename()) return std::unexpected(std::string(kSaveFailed));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(std::string(kSaveFailed));
  auto text = serialise(saved);
  if (!text) return std::unexpected(std::string(kSerialiseFailed));
  if (!base::write_atomic(file, *text, 0600, kTemporaryPrefix)) {
    return std::unexpected(std::string(kSaveFailed));
  }
  return {};
}

void remove_temporaries(const std::filesystem::path& folder) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  std::unique_ptr<DIR, int (*)(DIR*)> list(::fdopendir(::dup(dir.get())), &::closedir);
  if (!list) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(list.get())) {
    if (temporary_name(entry->d_name)) names.push_back(entry->d_name);
  }
  // Without AT_REMOVEDIR a folder of that name is left alone; a link goes, not what it names.
  for (const std::string& name : names) (void)::unlinkat(dir.get(), name.c_str(), 0);
}

// The digits of a version-4 UUID, so its version and variant digits are those of a UUID.
std::string new_id() { return "lf-" + base::hex_encode(base::uuid_v4_bytes()); }

bool valid_id(std::string_view text) { return base::is_id(text, "lf"); }

std::string display_name(const std::filesystem::path& folder) {
  const std::string& whole = folder.native();
  return clean_name(base::utf8_lossy(last_component(whole).value_or(whole)));
}

}  // namespace veldro::local_folders::store
