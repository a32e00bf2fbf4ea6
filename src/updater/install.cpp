// Replacing the running AppImage with a verified package.
#include "src/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace veldro::updater::install {

std::expected<void, std::string> AppImageInstaller::writable() const {
  // Creating a file is the one sure test: permissions, read-only mounts and immutable folders
  // all answer it.
  std::string probe = (appimage_.parent_path() / ".update-probe-XXXXXX").string();
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot write beside " + appimage_.string() + ": " +
                           std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::expected<void, std::string> AppImageInstaller::install(std::string_view package) {
  struct stat st {};
  if (::stat(appimage_.c_str(), &st) != 0) {
    return std::unexpected("cannot read " + appimage_.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(appimage_.string() + " is not a file");
  return base::write_atomic(appimage_, package, st.st_mode & 07777);
}

std::shared_ptr<Installer> from_environment() {
  auto image = base::running_appimage();
  if (!image) return nullptr;
  return std::make_shared<AppImageInstaller>(*image);
}

}  // namespace veldro::updater::install
