// The consent view's first command: takes the pairing request the notch page left, checks the
// driver helper, pairs this computer with the company relay under its install identity, and
// resumes a standing consent when nothing else is needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/app.h"
#include "platform/webview/command.h"
#include "platform/webview/webview.h"
#include "src/desktop/services.h"

namespace veldro::desktop {

inline constexpr std::string_view kInstallIdFile = "desktop-install-id";

inline constexpr const char* kNoPendingRequest = "No hay una petición de autorización pendiente.";
inline constexpr const char* kComponentMissing = "No se encontró el componente local.";
inline constexpr const char* kComponentUncheckable = "No se pudo verificar el componente local.";
inline constexpr const char* kComponentRefused = "El componente local no supera su verificación.";
inline constexpr const char* kStateBroken = "No se pudo preparar la autorización.";
inline constexpr const char* kCompanyAddressInvalid = "La dirección de la empresa no es válida.";
inline constexpr const char* kPairingUnavailable = "La autorización caducó o no está disponible.";
inline constexpr const char* kOtherIdentity = "La autorización corresponde a otra identidad.";

namespace local {

// The install identity kept in `folder`: the file's text when, trimmed, it is "di-" and 32
// lowercase hex digits; otherwise a fresh one, written in its place. None when it cannot be
// written.
std::optional<std::string> install_id(const std::filesystem::path& folder);
// The same in the application's local data folder; none when that cannot be resolved.
std::optional<std::string> install_id(const platform::webview::App& app);

// The body of `desktop_pair_pending`: the View of the new pairing, `active` when a standing
// consent was resumed.
platform::webview::Reply desktop_pair_pending(const platform::webview::App& app,
                                              const Services& services,
                                              const platform::webview::WebView& webview,
                                              std::uint64_t presentation);

}  // namespace local
}  // namespace veldro::desktop
