// The environment a test program runs in, whatever its caller's: the caller's desktop session
// (display, session bus and the Secret Service on it, locale, home and its configuration) never
// reaches a case. A case that needs one of these sets it up itself.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fixtures {

// Set in a program whose environment is already its own: a test run again as its own child (in a
// session of its own, say) keeps what its parent gave it on purpose.
inline constexpr const char* kOwnEnvironmentMarker = "VELDRO_TEST_OWN_ENVIRONMENT";

// The names of this process's environment variables that `pick` accepts.
template <typename Pick>
std::vector<std::string> variables_named(Pick pick) {
  std::vector<std::string> names;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view entry = *at;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (pick(name)) names.emplace_back(name);
  }
  return names;
}

// The C locale in UTF-8, whatever the caller's language and formats.
inline void use_plain_locale() {
  for (const std::string& name :
       variables_named([](std::string_view name) { return name.starts_with("LC_"); })) {
    ::unsetenv(name.c_str());
  }
  ::unsetenv("LANGUAGE");
  ::setenv("LANG", "C.UTF-8", 1);
}

// The home, the XDG folders and the runtime folder (for the owner only, as a desktop session's
// is) become fresh folders under `root`; the caller's other XDG settings (its desktop's name,
// its session's kind, its search paths) go.
inline void use_own_folders(const std::filesystem::path& root) {
  for (const std::string& name :
       variables_named([](std::string_view name) { return name.starts_with("XDG_"); })) {
    ::unsetenv(name.c_str());
  }
  const std::pair<const char*, const char*> folders[] = {{"home", "HOME"},
                                                         {"config", "XDG_CONFIG_HOME"},
                                                         {"data", "XDG_DATA_HOME"},
                                                         {"cache", "XDG_CACHE_HOME"},
                                                         {"state", "XDG_STATE_HOME"},
                                                         {"runtime", "XDG_RUNTIME_DIR"}};
  for (const auto& [sub, name] : folders) {
    const std::filesystem::path dir = root / sub;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    ::setenv(name, dir.c_str(), 1);
  }
}

// Makes this process's environment its own: folders under a fresh temporary folder (its path, to
// remove at the end; empty when this program's parent already did this), no display, a session
// bus that nobody answers on (so no Secret Service either), the plain locale.
inline std::filesystem::path use_own_environment() {
  if (std::getenv(kOwnEnvironmentMarker) != nullptr) return {};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "veldro-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::filesystem::path root = pattern;
  use_own_folders(root);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string bus = "unix:path=" + (root / "runtime" / "no-session-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  use_plain_locale();
  ::setenv(kOwnEnvironmentMarker, "1", 1);
  return root;
}

}  // namespace fixtures
