// The updater's work: the check against the update host, the package download and the install.
// Each decides under the runtime's lock whether it may run, publishes, runs outside the lock (the
// check and the download on the worker pool, the install on the blocking pool), then writes its
// one result back and publishes again. One runs at a time; while one runs the others are refused
// and the status stays as the running one shows it.
#pragma once

#include "platform/webview/app.h"

namespace veldro::updater::engine {

// A check asked by the employee (manual) or by the schedule after an activity report.
void check(const platform::webview::App& app, bool manual);
// Downloads the offered package while the page's activity is known.
void download(const platform::webview::App& app);
// Installs the downloaded package while the page reports the employee idle, then restarts the
// program.
void install(const platform::webview::App& app);

}  // namespace veldro::updater::engine
