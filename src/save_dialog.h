// Storing a delivery on this computer: its name and size rules, the system save panel that asks
// for the destination, and the atomic write of the bytes there (mode 0600).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/files.h"
#include "platform/webview/app.h"

namespace veldro::save_dialog {

inline constexpr const char* kUnsavable = "La entrega no se puede guardar.";
inline constexpr const char* kPanelFailed = "No se pudo abrir el diálogo para guardar.";
inline constexpr const char* kPanelClosed = "El diálogo para guardar se cerró.";
inline constexpr const char* kChoiceFailed = "No se pudo elegir el destino.";
inline constexpr const char* kBadDestination = "El destino no es válido.";
inline constexpr const char* kWriteFailed = "No se pudo guardar la entrega.";
inline constexpr const char* kPanelTitle = "Guardar entrega de VeldroBot";
inline constexpr const char* kTemporaryPrefix = ".veldro-save-";

inline constexpr std::size_t kMaxNameScalars = 120;
inline constexpr std::size_t kMaxBytes = 8u * 1024 * 1024;

// A destination path, nothing when the employee cancelled, or the sentence of a failure.
using Choice = std::expected<std::optional<std::string>, std::string>;

// The name has 1 to 120 Unicode scalar values, is not "." or "..", and holds no control
// character and none of / \ : * ? " < > |; the bytes are 1 to 8 MiB. Any thread.
std::expected<void, std::string> validate(std::string_view name,
                                          std::span<const std::uint8_t> bytes);

// Shows the save panel on the main thread, suggesting `name`, and waits without a bound for the
// employee. Not on the main thread: it blocks until the panel closes.
Choice choose(const platform::webview::App& app, std::string name);

// The main-thread half: shows the panel and returns at once; `done` gets the answer on the main
// thread when the panel closes (at once when it cannot be shown).
void choose_on_main(const platform::webview::App& app, const std::string& name,
                    std::function<void(Choice)> done);

// Writes `bytes` to the absolute `path` through a temporary file beside it, created exclusively
// with mode 0600, synced and renamed over the destination; nothing is left behind on failure.
// Blocking file work on the calling thread.
std::expected<void, std::string> write_selected(std::string_view path,
                                                std::span<const std::uint8_t> bytes);

// The slow half of `write_selected`: the temporary file beside `path`, written and synced; its
// `commit` puts it in place. Blocking file work on the calling thread.
std::expected<base::StagedFile, std::string> stage_selected(std::string_view path,
                                                            std::span<const std::uint8_t> bytes);

}  // namespace veldro::save_dialog
