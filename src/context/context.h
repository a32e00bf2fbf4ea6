// The application context: the one constant value that tells the framework everything fixed
// about VeldroBot. Its data is generated at build time from app.json and the front end.
#pragma once

#include <string_view>

#include "platform/webview/context.h"
#include "src/context/update_key.h"

namespace veldro::context {

inline constexpr std::string_view kProductName = "VeldroBot";
inline constexpr std::string_view kVersion = "0.1.21";

// Builds the context. Large (the embedded front end and the raw icon are referenced, not
// copied), so start-up runs it on a thread with a big stack.
platform::webview::AppContext build();

}  // namespace veldro::context
