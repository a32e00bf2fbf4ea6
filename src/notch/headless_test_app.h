// Test set-up shared by the features whose commands run on the notch: an application on the
// in-memory backend with a hidden "notch" window holding the local workspace page.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"

namespace veldro::notch::testing_notch {

// Builds it on `backend` with `state` managed, lets the start settle and clears the backend's
// journal, so that a test sees only what it causes.
template <class State>
std::expected<platform::webview::App, platform::webview::Error> start_headless(
    std::string identifier, std::shared_ptr<State> state,
    const std::shared_ptr<platform::webview::headless::Headless>& backend) {
  platform::webview::AppContext context;
  context.package.identifier = std::move(identifier);
  platform::webview::WindowSettings notch;
  notch.label = "notch";
  notch.visible = false;
  notch.webview.label = "notch";
  notch.webview.url = "native-workspace.html";
  context.windows.push_back(std::move(notch));
  platform::webview::Builder builder;
  builder.manage(std::move(state));
  auto built = builder.build(std::move(context), backend);
  if (built) {
    backend->pump();
    backend->clear_journal();
  }
  return built;
}

}  // namespace veldro::notch::testing_notch
