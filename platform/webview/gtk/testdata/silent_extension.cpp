// A web process extension under the page extension's name that loads and never answers: what a
// stale or foreign file left in the extension folder does.
#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {}
