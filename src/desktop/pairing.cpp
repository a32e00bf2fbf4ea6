// The pairing command and the install identity.
#include "src/desktop/pairing.h"

#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/webview/blocking.h"
#include "src/desktop/local.h"
#include "src/desktop/local_state.h"
#include "src/desktop/permissions.h"
#include "src/desktop/pump.h"
#include "src/desktop/relay.h"
#include "src/desktop/relay_client.h"
#include "src/desktop/surface.h"

namespace veldro::desktop::local {
namespace wv = platform::webview;

namespace {

constexpr std::size_t kMaxInstallIdFileBytes = 4'096;

// Where a pairing stands after its exchange: the relay client, or the sentence to reply.
using Paired = std::expected<std::shared_ptr<const relay::Client>, std::string>;

// Steps 4 to 10 of the pairing for the request of `generation`; nothing is stored.
Paired pair(const wv::App& app, const Services& services, LocalState& state,
            const PairIntent& request, std::uint64_t generation) {
  auto resources = services.resources();
  if (!resources) return std::unexpected(kComponentMissing);
  auto verified =
      wv::on_blocking_pool<bool>(app, [resources = *resources, trust = services.trust]() -> bool {
        if (!trust) return false;
        return PinnedHelper::in_resources(resources, *trust).has_value();
      });
  if (!verified) return std::unexpected(kComponentUncheckable);
  if (!*verified) return std::unexpected(kComponentRefused);

  auto still =
      state.inner.with([&](local_state::Inner& inner) { return inner.generation == generation; });
  if (!still) return std::unexpected(kStateBroken);
  if (!*still) return std::unexpected(kAuthorizationCancelled);

  auto https = relay::Https::create(request.origin, services.routing);
  if (!https) return std::unexpected(kCompanyAddressInvalid);
  auto transport = std::make_shared<const relay::Https>(std::move(*https));
  const auto install = install_id(app);
  auto client = relay::Client::pair_install(transport, request.origin, request.code, install);
  if (!client) return std::unexpected(kPairingUnavailable);
  if (client->standing() &&
      !relay::issued_in_time(*client->standing(), services.clock->wall_ms())) {
    return std::unexpected(kPairingUnavailable);
  }
  if (client->pair().company_id != request.company || client->pair().worker_id != request.worker) {
    return std::unexpected(kOtherIdentity);
  }
  return std::make_shared<const relay::Client>(std::move(*client));
}

}  // namespace

std::optional<std::string> install_id(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kInstallIdFile;
  if (auto text = base::read_bounded(file, kMaxInstallIdFileBytes)) {
    const std::string_view trimmed = base::text::trim(*text);
    if (relay::install_id_valid(trimmed)) return std::string(trimmed);
  }
  const auto uuid = base::uuid_v4_bytes();
  std::string id = "di-" + base::hex_encode(uuid);
  if (!base::ensure_private_dir(folder)) return std::nullopt;
  if (!base::write_atomic(file, id)) return std::nullopt;
  return id;
}

std::optional<std::string> install_id(const wv::App& app) {
  auto folder = app.local_data_dir();
  if (!folder) return std::nullopt;
  return install_id(*folder);
}

wv::Reply desktop_pair_pending(const wv::App& app, const Services& services,
                               const wv::WebView& webview, std::uint64_t presentation) {
  if (auto authorized = surface::authorize(webview, presentation); !authorized) {
    return std::unexpected(authorized.error());
  }
  auto state = app.state<LocalState>();
  auto surface = app.state<Surface>();
  if (!state || !surface) return std::unexpected(kAuthorizationUnreadable);
  std::optional<PairIntent> request;
  std::uint64_t generation = 0;
  {
    auto held = state->current(*surface, presentation);
    if (!held) return std::unexpected(held.error());
    request = std::exchange((*held)->pending, std::nullopt);
    generation = (*held)->generation;
  }
  if (!request) return std::unexpected(kNoPendingRequest);

  auto client = pair(app, services, *state, *request, generation);
  if (client) {
    auto stored = state->inner.with([&](local_state::Inner& inner) {
      if (inner.generation != generation) return false;
      inner.client = *client;
      inner.session = request->session;
      return true;
    });
    if (!stored) client = std::unexpected(kStateBroken);
    if (stored && !*stored) client = std::unexpected(kAuthorizationCancelled);
  }
  if (!client) {
    pairing_failed(app, generation);
    return std::unexpected(client.error());
  }
  snapshot(app);

  const std::string company = (*client)->pair().company_id;
  const auto permitted = services.permissions->current_mac_os_permission_status();
  if (!ready(permitted)) return View::of(company, permitted, false).reply();

  // A standing consent is resumed at once, unless another start is in flight or a session runs.
  std::optional<wire::Consent> standing;
  std::shared_ptr<const relay::Client> resumed;
  (void)state->inner.with([&](local_state::Inner& inner) {
    if (!inner.client || !inner.client->standing() || inner.generation != generation ||
        inner.consumer || inner.reserving) {
      return;
    }
    inner.approved = true;
    inner.reserving = true;
    standing = *inner.client->standing();
    resumed = inner.client;
  });
  bool active = false;
  if (standing) {
    Reservation reservation(state, generation);
    // Resumed now, it lasts its own length from now on this computer's clock at the most.
    const std::int64_t local_end = base::deadline_after(
        services.clock->monotonic_ms(),
        static_cast<std::int64_t>(standing->expires_at_ms - standing->issued_at_ms));
    active = !pump::start(app, services, generation, std::move(resumed), std::move(*standing),
                          authority::Mode::kStandard, local_end);
  }
  return View::of(company, permitted, active).reply();
}

}  // namespace veldro::desktop::local
