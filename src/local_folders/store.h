// The folder-sharing record kept in local-folders.json: the relay pairing of this computer for
// folder sharing and the folders shared, with their strict loading and atomic saving.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldro::local_folders::store {

inline constexpr std::size_t kMaxFileBytes = 1'048'576;
inline constexpr std::size_t kMaxGrants = 64;
inline constexpr std::size_t kMaxNameCharacters = 120;
// The prefix of the temporary file a save writes beside the target before renaming it.
inline constexpr std::string_view kTemporaryPrefix = ".local-folders-";

inline constexpr std::string_view kSaveFailed = "No se pudo guardar el acceso a carpetas.";
inline constexpr std::string_view kSerialiseFailed = "No se pudo guardar.";

struct Grant {
  std::string id;              // "lf-" + 32 lowercase hex digits
  std::string name;            // display name: at most 120 characters, nothing hidden
  std::filesystem::path path;  // absolute, canonical when the folder was added

  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Saved {
  std::string origin;  // ASCII serialisation of the console origin
  std::string company;
  std::string worker;        // "wk-" + 32 lowercase hex digits
  std::string device_id;     // "dc-" + 32 lowercase hex digits
  std::string device_token;  // the relay bearer of folder-sharing requests: a secret
  std::vector<Grant> folders;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The record in `file`, or nullopt when the file is missing, unreadable, larger than 1 MiB, not
// the record's JSON (unknown or repeated keys included), holds more than 64 grants, or any grant
// has a bad identifier or a relative path. Each grant's name is cleaned as `display_name` cleans
// a folder's. Never reads more than 1 MiB + 1 byte.
std::optional<Saved> load(const std::filesystem::path& file);

// Replaces `file` with the record (mode 0600), through a temporary file beside it; on failure the
// previous file stays as it was. The error is the sentence shown to the employee.
std::expected<void, std::string> save(const std::filesystem::path& file, const Saved& saved);

// The record as local-folders.json holds it (two-space indentation, members in field order);
// nullopt when a grant path is not valid UTF-8.
std::optional<std::string> serialise(const Saved& saved);

// Removes from `folder` the temporary files of saves that never finished (the program ended
// mid-save): each holds a copy of a record, its device token included. Only names a save makes
// (the prefix and a hyphenated lowercase UUID) are touched, and never a folder. Must not run
// beside a save of the same file.
void remove_temporaries(const std::filesystem::path& folder);

std::string new_id();
bool valid_id(std::string_view text);

// The name a folder is shown by: its last component as text, without controls and without what
// the pages flag as hidden (`base::text::is_hidden`), cut to 120 characters; "Carpeta" when
// nothing but white space is left.
std::string display_name(const std::filesystem::path& folder);

}  // namespace veldro::local_folders::store
