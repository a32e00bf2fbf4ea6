// How a verified package replaces this program. On Linux the program updates itself only when it
// runs as an AppImage: the package is the new AppImage, written over the running one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace veldro::updater::install {

class Installer {
 public:
  virtual ~Installer() = default;
  // Whether a package could be written now; asked before a download starts, so an install that
  // is bound to fail costs no download. The error is a short English text.
  virtual std::expected<void, std::string> writable() const = 0;
  // Puts `package` in place of the program, whole or not at all.
  virtual std::expected<void, std::string> install(std::string_view package) = 0;
};

// Writes the package beside the AppImage with the AppImage's mode, syncs it, and renames it over
// the AppImage; the running program keeps its open copy until it restarts.
class AppImageInstaller final : public Installer {
 public:
  explicit AppImageInstaller(std::filesystem::path appimage) : appimage_(std::move(appimage)) {}
  std::expected<void, std::string> writable() const override;
  std::expected<void, std::string> install(std::string_view package) override;

 private:
  std::filesystem::path appimage_;
};

// The installer of this process: an AppImage installer when it runs as one, else none.
std::shared_ptr<Installer> from_environment();

}  // namespace veldro::updater::install
