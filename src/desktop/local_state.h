// The desktop bridge's managed state: the pairing request the notch page offered, the pairing
// awaiting consent, the paired relay client, the conversation and the running session; the
// presentation of it that the notch page is told, and the guard of a consent start in flight.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/webview/app.h"
#include "src/desktop/guarded.h"
#include "src/desktop/intent.h"
#include "src/desktop/relay_client.h"

namespace veldro::desktop {

class Consumer;
struct Surface;

inline constexpr const char* kAuthorizationCancelled = "La autorización fue cancelada.";
inline constexpr const char* kAuthorizationUnreadable = "No se pudo leer la autorización.";
inline constexpr const char* kDesktopStateEvent = "veldro-desktop-state";

struct Presentation;

namespace local_state {

// The pairing in progress, copied from its request.
struct Binding {
  std::string origin;
  std::string company;
  std::string worker;
  std::string session;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Inner {
  std::optional<PairIntent> pending;   // offered, not yet taken by the pairing command
  std::optional<Binding> awaiting;     // shown to the page as awaiting consent
  std::optional<std::string> session;  // conversation of the paired request
  std::uint64_t generation = 0;        // current pairing attempt; saturates
  std::uint64_t revision = 0;          // last built presentation; saturates
  std::shared_ptr<const relay::Client> client;
  std::shared_ptr<Consumer> consumer;  // the running session
  bool approved = false;               // the employee approved control in this generation
  bool reserving = false;              // a consent start is in flight in this generation

  // Stores a new request (the caller cancelled the previous generation first); says awaiting.
  Presentation offered(PairIntent intent);
  // Drops awaiting and pending.
  void clear_awaiting();
  // Ends the pairing of `generation` when it is current and awaiting; its presentation still names
  // the pairing that failed.
  std::optional<Presentation> pairing_failed(std::uint64_t generation);
  // Cancels the current generation, ending its consent start in flight (its reservation);
  // client, session and consumer are left to the caller.
  Presentation cancelled();
  // Advances the generation by one, staying at the largest value.
  void advance_generation();
};

// The event script that carries `presentation` into the notch page.
std::string event_script(const Presentation& presentation);
// Publishes `presentation` into the notch page; nothing without "notch", failures ignored.
void emit(const platform::webview::App& app, const Presentation& presentation);

}  // namespace local_state

// What the notch page is told about the desktop bridge.
struct Presentation {
  bool active = false;    // a session runs
  bool awaiting = false;  // a pairing awaits consent and no session runs
  std::string origin;
  std::uint64_t revision = 0;
  std::string company;
  std::string worker;
  std::string session;  // empty when there is none

  // Advances the revision and describes `inner`.
  static Presentation from_inner(local_state::Inner& inner, bool active);
  // Compact JSON, members in the order above.
  std::string json() const;

  friend bool operator==(const Presentation&, const Presentation&) = default;
};

struct LocalState {
  Guarded<local_state::Inner> inner;

  using Held = Guarded<local_state::Inner>::Held;
  // The held lock, while the consent surface is shown as presentation `presentation`; else
  // "No se pudo leer la autorización." (broken lock) or "La autorización fue cancelada.".
  std::expected<Held, std::string> current(const Surface& surface, std::uint64_t presentation);
};

// Held while a consent start that set `reserving` is in flight; dropping it clears `reserving`
// when the generation is still the one it was made for.
class Reservation {
 public:
  Reservation(std::shared_ptr<LocalState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  Reservation(Reservation&& other) noexcept
      : state_(std::move(other.state_)), generation_(other.generation_) {}
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation();

  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<LocalState> state_;
  std::uint64_t generation_;
};

}  // namespace veldro::desktop
