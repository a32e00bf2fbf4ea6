// Recognition of the notch command routes under "__veldro-window__/" on the console's origin.
#include "src/notch/command.h"

#include <array>
#include <string>

#include "src/access/console_url.h"

namespace veldro::notch {
namespace {

// There is no leading slash, so the prefix resolves against the console's own directory: a console
// at /team/app gives /team/__veldro-window__/, while a leading slash would pin the routes to the
// root of the host.
constexpr std::string_view kRoutePrefix = "__veldro-window__/";
constexpr std::string_view kInstant = "-instant";

struct Word {
  std::string_view text;
  NotchCommand command;
};

// Fixed layouts carry a zero fit height. Commands compare member by member, so a different filler
// here would make equal layouts unequal.
constexpr NotchCommand layout_command(LayoutKind kind, bool animate) {
  return {NotchCommand::Kind::kLayout, Layout{kind, 0}, animate};
}

// Tried in this order; the first resolved path equal to the URL's path wins.
constexpr std::array<Word, 18> kWords = {{
    {"open-chat", {NotchCommand::Kind::kOpenChat, {}, false}},
    {"open-delivery", {NotchCommand::Kind::kOpenDelivery, {}, false}},
    {"settings", {NotchCommand::Kind::kSettings, {}, false}},
    {"notification-settings", {NotchCommand::Kind::kNotificationSettings, {}, false}},
    {"peek", layout_command(LayoutKind::kPeek, true)},
    {"compact", layout_command(LayoutKind::kCompact, true)},
    {"notice", layout_command(LayoutKind::kNotice, true)},
    {"expand", layout_command(LayoutKind::kExpand, true)},
    {"card", layout_command(LayoutKind::kCard, true)},
    {"workspace", layout_command(LayoutKind::kWorkspace, true)},
    {"review", layout_command(LayoutKind::kReview, true)},
    {"peek-instant", layout_command(LayoutKind::kPeek, false)},
    {"compact-instant", layout_command(LayoutKind::kCompact, false)},
    {"notice-instant", layout_command(LayoutKind::kNotice, false)},
    {"expand-instant", layout_command(LayoutKind::kExpand, false)},
    {"card-instant", layout_command(LayoutKind::kCard, false)},
    {"workspace-instant", layout_command(LayoutKind::kWorkspace, false)},
    {"review-instant", layout_command(LayoutKind::kReview, false)},
}};

// A fit route under the prefix on the console's origin.
std::optional<NotchCommand> fit_command(const base::Url& console, const std::string& path) {
  // The prefix is resolved the same way control resolves each word, so fit routes and word routes
  // live under the same directory.
  auto route = base::Url::parse(kRoutePrefix, &console);
  if (!route) return std::nullopt;
  const std::string prefix = route->pathname();
  if (!path.starts_with(prefix)) return std::nullopt;
  return fit_route(std::string_view(path).substr(prefix.size()));
}

}  // namespace

std::optional<NotchCommand> fit_route(std::string_view route) {
  std::string_view rest = route;
  // The length test and the prefix test come first, so removing four characters below is always
  // within bounds.
  if (rest.size() < 4 || !rest.starts_with("fit-")) return std::nullopt;
  rest.remove_prefix(4);
  bool instant = false;
  // One suffix at most is taken off. "300-instant" becomes "300" and instant;
  // "200-instant-instant" becomes "200-instant", which the length test below refuses.
  if (rest.size() >= kInstant.size() && rest.ends_with(kInstant)) {
    rest.remove_suffix(kInstant.size());
    instant = true;
  }
  // Three digits keep the value at 999 or less, so neither the sum nor the cast to 16 bits can
  // overflow. The cap also refuses "0200", which leaves each accepted height a single spelling.
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < kFitMinHeight || value > kFitMaxHeight) return std::nullopt;
  // The route names the exception: a plain "fit-N" animates, and the suffix turns that off.
  return NotchCommand{NotchCommand::Kind::kLayout, Layout::fit(static_cast<std::uint16_t>(value)),
                      !instant};
}

std::optional<NotchCommand> control(const base::Url& console, const base::Url& url) {
  if (!console_url::same_origin(console, url)) return std::nullopt;
  // Presence counts, not content: a bare "?" or "#" gives an empty part that is still there, and
  // the URL is refused.
  if (url.query().has_value() || url.fragment().has_value()) return std::nullopt;
  const std::string path = url.pathname();
  if (auto fit = fit_command(console, path)) return fit;
  for (const Word& word : kWords) {
    std::string reference(kRoutePrefix);
    reference += word.text;
    // Each word goes through the same URL parser as the navigated address, so two normalised paths
    // are compared. The match is exact: "Peek" and "peek/" find nothing.
    auto route = base::Url::parse(reference, &console);
    if (!route) return std::nullopt;
    if (route->pathname() == path) return word.command;
  }
  return std::nullopt;
}

std::string_view command_kind_name(NotchCommand::Kind kind) {
  switch (kind) {
    case NotchCommand::Kind::kOpenChat:
      return "open-chat";
    case NotchCommand::Kind::kOpenDelivery:
      return "open-delivery";
    case NotchCommand::Kind::kLayout:
      return "layout";
    case NotchCommand::Kind::kSettings:
      return "settings";
    case NotchCommand::Kind::kNotificationSettings:
      return "notification-settings";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a new kind without a name.
  return "layout";
}

}  // namespace veldro::notch
