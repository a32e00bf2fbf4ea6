// Reading a command's arguments strictly, the one-reply rule, and the access check.
#include "platform/webview/command.h"

#include <gtest/gtest.h>

#include "platform/webview/context.h"

namespace platform::webview {
namespace {

using base::json::Value;

Value payload() {
  return Value::parse(R"({
    "address": "https://a.example",
    "flag": true,
    "nothing": null,
    "count": 18446744073709551615,
    "negative": -1,
    "fraction": 1.5,
    "whole_float": 1.0,
    "small": 255,
    "too_big": 256,
    "bytes": [0, 1, 255],
    "bad_bytes": [0, 256],
    "text_bytes": "abc",
    "object": {"workerId": "wk-1"},
    "number_text": "5"
  })");
}

TEST(ArgsTest, RequiredReadersRefuseMissingNullAndWrongTypes) {
  const Value p = payload();
  Args args("cmd", p, WebView());
  EXPECT_EQ(args.text("address"), "https://a.example");
  EXPECT_EQ(args.boolean("flag"), true);
  EXPECT_EQ(args.number("count"), 18446744073709551615u);
  EXPECT_EQ(args.small_number("small"), 255);
  EXPECT_EQ(args.bytes("bytes"), (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_TRUE(args.object("object"));

  struct Case {
    const char* what;
    std::expected<void, Error> result;
  };
  auto drop = [](auto r) -> std::expected<void, Error> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case failures[] = {
      {"missing text", drop(args.text("adress"))},
      {"null text", drop(args.text("nothing"))},
      {"number as text", drop(args.text("count"))},
      {"text as boolean", drop(args.boolean("address"))},
      {"negative number", drop(args.number("negative"))},
      {"fraction", drop(args.number("fraction"))},
      {"written as float", drop(args.number("whole_float"))},
      {"number in a string", drop(args.number("number_text"))},
      {"small number over 255", drop(args.small_number("too_big"))},
      {"byte over 255", drop(args.bytes("bad_bytes"))},
      {"bytes as text", drop(args.bytes("text_bytes"))},
      {"object as array", drop(args.object("bytes"))},
      {"missing value", drop(args.value("absent"))},
  };
  for (const Case& c : failures) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().kind, ErrorKind::kInvalidArgs) << c.what;
  }
  auto missing = args.text("adress");
  EXPECT_EQ(missing.error().text(),
            "invalid argument \"adress\" of command \"cmd\": missing required key");
}

TEST(ArgsTest, OptionalReadersTakeMissingAndNullAsAbsent) {
  const Value p = payload();
  Args args("cmd", p, WebView());
  EXPECT_EQ(args.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("nothing").value(), std::nullopt);
  EXPECT_EQ(args.optional_text("address").value(), "https://a.example");
  EXPECT_EQ(args.optional_boolean("nothing").value(), std::nullopt);
  EXPECT_EQ(args.optional_boolean("flag").value(), true);
  EXPECT_EQ(args.optional_number("absent").value(), std::nullopt);
  // A present value of the wrong type is still an error.
  EXPECT_FALSE(args.optional_boolean("address"));
  EXPECT_FALSE(args.optional_number("negative"));
  EXPECT_FALSE(args.optional_text("flag"));
}

TEST(ArgsTest, ANonObjectPayloadHasNoKeys) {
  const Value p = Value::array();
  Args args("cmd", p, WebView());
  EXPECT_FALSE(args.text("address"));
  EXPECT_EQ(args.optional_text("address").value(), std::nullopt);
}

TEST(ArgsTest, ChannelsNeedTheChannelForm) {
  const Value p = Value::parse(R"({"a": {"__channel__": 4}, "b": {"__channel__": -1},
      "c": {"__channel__": 1, "x": 2}, "d": 7, "e": {"__channel__": 4294967296}})");
  // Without a calling page no channel can be made at all.
  Args args("cmd", p, WebView());
  for (const char* key : {"a", "b", "c", "d", "e", "absent"}) {
    auto channel = args.channel(key);
    ASSERT_FALSE(channel) << key;
    EXPECT_EQ(channel.error().kind, ErrorKind::kInvalidArgs) << key;
  }
  EXPECT_FALSE(Channel().send(Value(1)));
}

TEST(ResponderTest, TheFirstReplyWins) {
  std::vector<Reply> replies;
  Responder responder([&](Reply r) { replies.push_back(std::move(r)); });
  Responder copy = responder;
  EXPECT_FALSE(responder.replied());
  copy.resolve(Value(1));
  responder.reject("late");
  EXPECT_TRUE(responder.replied());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Reply(Value(1)));
}

TEST(ResponderTest, ADroppedResponderAnswersWithAnError) {
  std::vector<Reply> replies;
  {
    Responder responder([&](Reply r) { replies.push_back(std::move(r)); });
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].has_value());
}

TEST(AccessTest, GrantsMatchTheirTargetLabelOnEmbeddedPagesOnly) {
  const std::vector<CommandGrant> table = {
      {"open_console", GrantTarget::kWindow, "main", true},
      {"desktop_stop", GrantTarget::kWebView, "desktop-consent", true},
      {"remote_ok", GrantTarget::kWindow, "main", false},
  };
  struct Case {
    CallOrigin origin;
    bool allowed;
  } cases[] = {
      {{"open_console", "main", "main", true}, true},
      {{"open_console", "main", "main", false}, false},
      {{"open_console", "notch", "notch", true}, false},
      // A window grant follows the window, whatever the web view's label.
      {{"open_console", "other", "main", true}, true},
      {{"desktop_stop", "desktop-consent", "notch", true}, true},
      {{"desktop_stop", "notch", "notch", true}, false},
      // A web-view grant does not match a window of that label.
      {{"desktop_stop", "x", "desktop-consent", true}, false},
      {{"unknown", "main", "main", true}, false},
      // A grant not limited to embedded pages is not one the check accepts.
      {{"remote_ok", "main", "main", false}, false},
      {{"remote_ok", "main", "main", true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(access_allowed(table, c.origin), c.allowed)
        << c.origin.command << " " << c.origin.webview_label << " " << c.origin.window_label;
  }
}

}  // namespace
}  // namespace platform::webview
