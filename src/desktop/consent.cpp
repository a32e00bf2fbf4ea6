// The consent command.
#include "src/desktop/consent.h"

#include <memory>
#include <utility>

#include "src/desktop/local.h"
#include "src/desktop/local_state.h"
#include "src/desktop/permissions.h"
#include "src/desktop/pump.h"
#include "src/desktop/relay_client.h"
#include "src/desktop/surface.h"

namespace veldro::desktop::local {
namespace wv = platform::webview;

namespace {

constexpr std::string_view kCustom = "custom";
constexpr std::string_view kUnrestricted = "unrestricted";

}  // namespace

bool choice_allowed(const ConsentChoice& choice) {
  if (!choice.approved) return false;
  if (choice.mode != kUnrestricted && choice.mode != "standard") return false;
  return relay::consent_allowed(choice.duration.value_or(std::string(kCustom)),
                                choice.duration_seconds);
}

wv::Reply desktop_consent(const wv::App& app, const Services& services, const wv::WebView& webview,
                          const ConsentChoice& choice) {
  if (auto authorized = surface::authorize(webview, choice.presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  // The consent lasts the chosen time from now on this computer's clock, whatever the relay's
  // times say.
  const std::int64_t chosen_at = services.clock->monotonic_ms();
  const std::string duration = choice.duration.value_or(std::string(kCustom));
  if (!choice_allowed(choice)) return std::unexpected(kCheckChoice);
  if (!ready(services.permissions->current_mac_os_permission_status())) {
    return std::unexpected(kPermissionsFirst);
  }

  auto state = app.state<LocalState>();
  auto surface = app.state<Surface>();
  if (!state || !surface) return std::unexpected(kAuthorizationUnreadable);
  std::uint64_t generation = 0;
  std::shared_ptr<const relay::Client> client;
  std::string session;
  {
    auto held = state->current(*surface, choice.presentation);
    if (!held) return std::unexpected(held.error());
    local_state::Inner& inner = **held;
    if (inner.consumer) return std::unexpected(kStopCurrentFirst);
    if (!inner.client) return std::unexpected(kPairFirst);
    if (!inner.session) return std::unexpected(kConversationMissing);
    if (inner.reserving) return std::unexpected(kConsentInFlight);
    inner.approved = true;
    inner.reserving = true;
    generation = inner.generation;
    client = inner.client;
    session = *inner.session;
  }
  // Released on every path from here: a later start may try again.
  Reservation reservation(state, generation);

  const bool unrestricted = choice.mode == kUnrestricted;
  auto consent = client->consent(session, unrestricted, duration, choice.duration_seconds);
  if (!consent || !relay::issued_in_time(*consent, services.clock->wall_ms())) {
    return std::unexpected(kCompanyRefuses);
  }
  const auto mode = unrestricted ? authority::Mode::kUnrestricted : authority::Mode::kStandard;
  const std::int64_t local_end =
      base::deadline_after(chosen_at, static_cast<std::int64_t>(choice.duration_seconds) * 1'000);
  if (pump::start(app, services, generation, client, std::move(*consent), mode, local_end)) {
    // The relay holds a consent nobody will use: end it there.
    (void)client->stop(session);
    pairing_failed(app, generation);
    return std::unexpected(kAuthorizationCancelled);
  }
  return base::json::Value(nullptr);
}

}  // namespace veldro::desktop::local
