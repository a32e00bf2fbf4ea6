// Adding a shared folder: the folder chooser, the check of the chosen folder, the relay pairing
// for folder sharing when the stored one cannot be reused, recording the grant and starting the
// file-request loop. Every failure is a Spanish sentence the page shows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/app.h"

namespace veldro::local_folders {

// The chooser's title and buttons, in the language of the interface that asked for it.
enum class PickerLanguage { kSpanish, kEnglish };
struct PickerTexts {
  std::string_view title;
  std::string_view accept;
  std::string_view cancel;
};
inline constexpr PickerTexts kPickerSpanish{"Compartir una carpeta con VeldroBot", "Compartir",
                                            "Cancelar"};
inline constexpr PickerTexts kPickerEnglish{"Share a folder with VeldroBot", "Share", "Cancel"};
constexpr const PickerTexts& picker_texts(PickerLanguage language) {
  return language == PickerLanguage::kEnglish ? kPickerEnglish : kPickerSpanish;
}

inline constexpr std::string_view kPickerNotOpened = "No se pudo abrir el selector de carpetas.";
inline constexpr std::string_view kPickerClosed = "El selector de carpetas se cerró.";
inline constexpr std::string_view kPickerFailed = "No se pudo elegir la carpeta.";
inline constexpr std::string_view kFolderInvalid = "La carpeta no es válida.";
inline constexpr std::string_view kFolderUnavailable = "La carpeta no está disponible.";
inline constexpr std::string_view kNotAFolder = "Elige una carpeta.";
inline constexpr std::string_view kCheckFailed = "No se pudo comprobar la carpeta.";
// The store keeps paths as UTF-8 text: a path that is not cannot be kept.
inline constexpr std::string_view kNameNotText =
    "No se puede compartir: el nombre de la carpeta o de una que la contiene no es válido.";
inline constexpr std::string_view kConnectionChangedRetry =
    "La conexión cambió. Vuelve a intentarlo.";
inline constexpr std::string_view kConnectionChanged = "La conexión cambió.";
inline constexpr std::string_view kAddressInvalid = "La dirección de la empresa no es válida.";
inline constexpr std::string_view kPairingRefused =
    "Tu empresa no permite compartir carpetas o la autorización caducó.";
inline constexpr std::string_view kOtherAccount = "La autorización corresponde a otra cuenta.";
inline constexpr std::string_view kTryAgain = "Inténtalo de nuevo.";
inline constexpr std::string_view kTooManyFolders = "Ya compartes el máximo de carpetas.";

// A chosen folder, none when the employee cancelled, or a failure sentence.
using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

// The add route's task: runs `add` on the blocking pool, not awaited.
void start_add(const platform::webview::App& app, std::string worker, std::string code,
               PickerLanguage language = PickerLanguage::kSpanish);

// The whole flow; once it has begun (picking set) it ends with `set_picking(false, failure)`.
void add(const platform::webview::App& app, const std::string& worker, const std::string& code,
         std::stop_token cancel = {}, PickerLanguage language = PickerLanguage::kSpanish);

// Checks the chosen folder, pairs when needed, records the grant, saves and starts the loop.
std::expected<void, std::string> add_chosen(const platform::webview::App& app,
                                            std::uint64_t generation, const std::string& worker,
                                            const std::string& code,
                                            const std::filesystem::path& chosen,
                                            std::stop_token cancel = {});

namespace picker {
// Shows the chooser on the main thread and waits for the employee without a time limit.
Choice choose(const platform::webview::App& app, std::stop_token cancel = {},
              PickerLanguage language = PickerLanguage::kSpanish);
// Main thread: shows the chooser; `reply` gets the choice once it is made.
void choose_on_main(const platform::webview::App& app, std::function<void(Choice)> reply,
                    PickerLanguage language = PickerLanguage::kSpanish);
}  // namespace picker

}  // namespace veldro::local_folders
