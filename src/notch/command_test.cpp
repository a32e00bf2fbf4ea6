// Tests of the notch command routes: which navigations are commands and which are not.
#include "src/notch/command.h"

#include <gtest/gtest.h>

namespace veldro::notch {
namespace {

// An address that does not parse gives nothing, just as a refusal by control does. Rows that
// expect a refusal therefore need well-formed URLs, or they say nothing about control.
std::optional<NotchCommand> parse(std::string_view console, std::string_view url) {
  auto c = base::Url::parse(console);
  auto u = base::Url::parse(url);
  if (!c || !u) return std::nullopt;
  return control(*c, *u);
}

NotchCommand layout(Layout l, bool animate) { return {NotchCommand::Kind::kLayout, l, animate}; }

constexpr std::string_view kConsole = "https://acme.example/";
// Written out in full instead of built from the prefix in command.cpp, so a change of the route
// there shows up as failing tests here.
constexpr std::string_view kRoute = "https://acme.example/__veldro-window__/";

// The table repeats the route words by hand, and a word added to kWords needs its own row. The fit
// rows take both ends of the range, 168 and 560, which are inclusive.
TEST(NotchControl, RecognisesEveryCommandWord) {
  struct Case {
    std::string_view word;
    NotchCommand command;
  };
  const Case cases[] = {
      {"open-chat", {NotchCommand::Kind::kOpenChat, {}, false}},
      {"open-delivery", {NotchCommand::Kind::kOpenDelivery, {}, false}},
      {"settings", {NotchCommand::Kind::kSettings, {}, false}},
      {"notification-settings", {NotchCommand::Kind::kNotificationSettings, {}, false}},
      {"peek", layout({LayoutKind::kPeek}, true)},
      {"compact", layout({LayoutKind::kCompact}, true)},
      {"notice", layout({LayoutKind::kNotice}, true)},
      {"expand", layout({LayoutKind::kExpand}, true)},
      {"card", layout({LayoutKind::kCard}, true)},
      {"workspace", layout({LayoutKind::kWorkspace}, true)},
      {"review", layout({LayoutKind::kReview}, true)},
      {"peek-instant", layout({LayoutKind::kPeek}, false)},
      {"compact-instant", layout({LayoutKind::kCompact}, false)},
      {"notice-instant", layout({LayoutKind::kNotice}, false)},
      {"expand-instant", layout({LayoutKind::kExpand}, false)},
      {"card-instant", layout({LayoutKind::kCard}, false)},
      {"workspace-instant", layout({LayoutKind::kWorkspace}, false)},
      {"review-instant", layout({LayoutKind::kReview}, false)},
      {"fit-168", layout(Layout::fit(168), true)},
      {"fit-560", layout(Layout::fit(560), true)},
      {"fit-300-instant", layout(Layout::fit(300), false)},
      {"fit-560-instant", layout(Layout::fit(560), false)},
  };
  for (const auto& c : cases) {
    auto command = parse(kConsole, std::string(kRoute) + std::string(c.word));
    // An assertion, not an expectation, because the next line dereferences the optional. The first
    // word that is not recognised ends the test, and the rows after it are not tried.
    ASSERT_TRUE(command.has_value()) << c.word;
    // The comparison covers kind, layout and animate, so "peek" and "peek-instant" cannot be mixed
    // up unnoticed.
    EXPECT_EQ(*command, c.command) << c.word;
  }
}

// Each fit row fails at a particular step of fit_route: "167" and "561" lie one outside the range,
// "0200" and "+200" are too long, "1e2" has the right length but a letter in it, and "-instant"
// leaves no digits once the suffix is gone. The instant forms of the chat and settings words are
// refused because they have no entry in the table.
TEST(NotchControl, RefusesNearMisses) {
  const std::string_view words[] = {
      "fit-167",
      "fit-561",
      "fit-0200",
      "fit-+200",
      "fit-",
      "fit--instant",
      "fit-20",
      "fit-200-instant-instant",
      "fit-200/",
      "fit-1e2",
      "Peek",
      "peek/",
      "PEEK-instant",
      "peek-INSTANT",
      "open-chat-instant",
      "settings-instant",
      "notification-settings-instant",
      "",
      "unknown",
      "peek/x",
      "fit-２００",
  };
  for (auto word : words) {
    EXPECT_FALSE(parse(kConsole, std::string(kRoute) + std::string(word)).has_value()) << word;
  }
}

TEST(NotchControl, RefusesAnyQueryOrFragmentEvenEmpty) {
  for (auto suffix : {"?", "?a=1", "#", "#x", "?#"}) {
    // Both ways to a command are tried: "peek" is found in the word table, "fit-200" by fit_route.
    EXPECT_FALSE(parse(kConsole, std::string(kRoute) + "peek" + suffix).has_value()) << suffix;
    EXPECT_FALSE(parse(kConsole, std::string(kRoute) + "fit-200" + suffix).has_value()) << suffix;
  }
}

TEST(NotchControl, RefusesOtherOrigins) {
  // The first three differ in host, scheme and port. The ones with user information match in all
  // three and must still be refused, so the check asks for more than an equal origin.
  const std::string_view urls[] = {
      "https://other.example/__veldro-window__/peek",
      "http://acme.example/__veldro-window__/peek",
      "https://acme.example:8443/__veldro-window__/peek",
      "https://user@acme.example/__veldro-window__/peek",
      "https://user:pw@acme.example/__veldro-window__/fit-200",
      "data:text/plain,__veldro-window__/peek",
  };
  for (auto url : urls) EXPECT_FALSE(parse(kConsole, url).has_value()) << url;
  // The default port written out is the same origin.
  EXPECT_TRUE(parse(kConsole, "https://acme.example:443/__veldro-window__/peek").has_value());
}

TEST(NotchControl, RoutesResolveAgainstTheConsolePathLikeThePageDoes) {
  // A path ending in "/" keeps its whole path; one without loses its last segment.
  EXPECT_TRUE(
      parse("https://acme.example/team/", "https://acme.example/team/__veldro-window__/peek")
          .has_value());
  // Here "app" is the last segment and is dropped, so the route sits beside it under /team/. The
  // next case is the reverse: a route below "app" is no command.
  EXPECT_TRUE(
      parse("https://acme.example/team/app", "https://acme.example/team/__veldro-window__/fit-200")
          .has_value());
  EXPECT_FALSE(
      parse("https://acme.example/team/app", "https://acme.example/team/app/__veldro-window__/peek")
          .has_value());
  // A console that lives under /team/ does not answer to the same route at the root of its host.
  EXPECT_FALSE(parse("https://acme.example/team/", "https://acme.example/__veldro-window__/peek")
                   .has_value());
  // The console's own query and fragment play no part in the route.
  EXPECT_TRUE(parse("https://acme.example/team/#/wimble-notch",
                    "https://acme.example/team/__veldro-window__/review")
                  .has_value());
}

TEST(Layouts, RequestedSizes) {
  struct Case {
    Layout layout;
    Size size;
  };
  // The last two rows show that Layout::fit with requested_size brings a height into range: 12
  // becomes 168 and 9000 becomes 560. A route with such a height is refused by fit_route instead.
  const Case cases[] = {
      {{LayoutKind::kPeek}, {96, 32}},     {{LayoutKind::kCompact}, {256, 32}},
      {{LayoutKind::kNotice}, {256, 32}},  {{LayoutKind::kExpand}, {656, 240}},
      {{LayoutKind::kCard}, {656, 168}},   {{LayoutKind::kWorkspace}, {656, 308}},
      {{LayoutKind::kReview}, {800, 620}}, {Layout::fit(168), {656, 168}},
      {Layout::fit(560), {656, 560}},      {Layout::fit(274), {656, 274}},
      {Layout::fit(12), {656, 168}},       {Layout::fit(9000), {656, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_size(c.layout), c.size) << layout_name(c.layout);
  // A default layout is a peek, the value NotchCommand holds for kinds that carry no layout.
  EXPECT_EQ(Layout{}, Layout{LayoutKind::kPeek});
}

}  // namespace
}  // namespace veldro::notch
