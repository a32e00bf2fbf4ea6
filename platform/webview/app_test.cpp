// The framework over the headless backend: windows and handlers, commands as a page calls them,
// callback channels, the main queue, pools and run events.
#include "platform/webview/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/webview/core.h"
#include "platform/webview/headless/headless.h"
#include "platform/webview/origin.h"

namespace platform::webview {
namespace {

using base::json::Value;
using headless::Headless;
using headless::Op;
using namespace std::chrono_literals;

WindowSettings window_settings(std::string label, std::string url) {
  WindowSettings w;
  w.label = std::move(label);
  w.title = "t";
  w.visible = false;
  w.focus = false;
  w.inner_size = {360, 106};
  w.webview.url = std::move(url);
  return w;
}

// One window, "main", and one grant for each command the fixture's handler knows, plus
// "unhandled", which is granted but has no branch there. That extra grant lets a test tell "no
// such command" from "not allowed". A new command in the handler needs an entry here, or the
// access check refuses the call before the handler sees it.
AppContext small_context() {
  AppContext c;
  // The data-folder test expects this exact text as the last part of the path.
  c.package.identifier = "com.example.test";
  c.windows.push_back(window_settings("main", "index.html"));
  c.access = {{"ping", GrantTarget::kWindow, "main", true},
              {"subscribe", GrantTarget::kWindow, "main", true},
              {"unhandled", GrantTarget::kWindow, "main", true},
              {"later", GrantTarget::kWindow, "main", true},
              {"throws", GrantTarget::kWindow, "main", true},
              {"hold", GrantTarget::kWindow, "main", true},
              {"ordered", GrantTarget::kWindow, "main", true},
              {"throws-later", GrantTarget::kWindow, "main", true}};
  return c;
}

// A small type to register as managed state; what matters to the tests is its type, which is the
// lookup key.
struct Counter {
  std::atomic<int> value{0};
};

// Managed state that keeps command calls to answer later.
struct HeldCalls {
  // Copies stored by the "hold" command. Nothing here answers them, so they live as long as the
  // managed state does.
  std::vector<Responder> responders;
};

// Each test calls build() first; until then app_ is empty and must not be dereferenced. Members
// are destroyed in reverse order, so the application handle goes before the backend it was built
// over.
class AppTest : public ::testing::Test {
 protected:
  // Takes a Builder that a test may have prepared with its own state, scripts or hooks, then adds
  // the command and page-load handlers that capture this fixture. It returns void because
  // ASSERT_TRUE can only be used in a function that does.
  void build(Builder builder = Builder()) {
    backend_ = Headless::create();
    builder.invoke_handler([this](Invoke& call) {
      // Recorded before any branch is chosen, so bodies_ lists every command that passed the
      // access check, including one that then turns out to have no body.
      bodies_.push_back(call.command);
      if (call.command == "ping") {
        call.responder.resolve(Value("pong"));
        return true;
      }
      if (call.command == "subscribe") {
        // Reads the callback reference a page passes as {"onEvent":{"__channel__":3}}; a missing
        // or malformed one rejects the call with the reader's error text.
        auto channel = call.args().channel("onEvent");
        if (!channel) {
          call.responder.reject(channel.error().text());
          return true;
        }
        // Kept beyond the command, so that a test can send after the page has reloaded, crashed or
        // lost its window.
        channel_ = *channel;
        call.responder.resolve(Value(nullptr));
        return true;
      }
      if (call.command == "later") {
        // Answers from a worker, as an async command body does.
        auto app = call.webview.app();
        (void)app->spawn([responder = call.responder](std::stop_token) mutable {
          // Runs on a pool thread with its own copy of the responder, because the Invoke is only
          // lent to the handler for the length of the call.
          responder.resolve(Value(42));
        });
        // True means the command was taken on, not that it has been answered; the reply may still
        // be on its way.
        return true;
      }
      if (call.command == "ordered") {
        // The keys are deliberately out of alphabetical order, so a reply that was parsed and
        // written again with sorted keys would differ from this text.
        call.responder.resolve(json_text(std::string_view(R"({"b":1,"a":[1,2]})")));
        return true;
      }
      // Thrown inside the handler and before any answer, so the dispatcher itself has to produce
      // the reply.
      if (call.command == "throws") throw std::runtime_error("the body failed");
      if (call.command == "throws-later") {
        (void)call.webview.app()->spawn([responder = call.responder](std::stop_token) {
          // The task holds a copy of the responder but leaves without using it. The caller must
          // still get an answer, which the pool test expects to be "the command ended without a
          // reply".
          throw std::runtime_error("the body failed");
        });
        return true;
      }
      if (call.command == "hold") {
        auto held = call.webview.app()->state<HeldCalls>();
        // Without a registered HeldCalls the command counts as unhandled.
        if (!held) return false;
        held->responders.push_back(call.responder);
        return true;
      }
      // False makes the dispatcher answer with not_found_text(command).
      return false;
    });
    builder.on_page_load([this](const WebView& view, const PageLoad& load) {
      const char* event = load.event == PageLoadEvent::kStarted    ? ":started "
                          : load.event == PageLoadEvent::kFinished ? ":finished "
                                                                   : ":failed ";
      loads_.push_back(view.label() + event + load.url);
    });
    auto app = builder.build(small_context(), backend_);
    ASSERT_TRUE(app) << app.error().text();
    // Copies the handle. The local one goes when build() returns, so app_ is then the fixture's
    // only handle, and the tests that call app_.reset() to end the application depend on that.
    app_.emplace(*app);
    // Drains what building queued, so that a test starts with the first page loads already
    // reported.
    backend_->pump();
  }

  // Held apart from the application so that a test can still drive the backend after app_ is
  // reset.
  std::shared_ptr<Headless> backend_;
  std::optional<App> app_;
  std::vector<std::string> bodies_;
  std::vector<std::string> loads_;
  // Default-made until a page calls "subscribe"; tests that send on it must invoke that command
  // first.
  Channel channel_;
};

TEST_F(AppTest, CreatesTheContextWindowsAndLoadsTheirPages) {
  build();
  auto main = app_->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->single_webview());
  auto state = backend_->window_state("main");
  ASSERT_TRUE(state);
  // Both flags come from window_settings(), which switches them off; this shows they reach the
  // backend.
  EXPECT_FALSE(state->visible);
  EXPECT_FALSE(state->focused);
  EXPECT_EQ(backend_->webview_state("main")->url, "veldro://localhost/index.html");
  EXPECT_EQ(loads_, (std::vector<std::string>{"main:started veldro://localhost/index.html",
                                              "main:finished veldro://localhost/index.html"}));
}

TEST_F(AppTest, ManagedStateIsFoundByType) {
  Builder builder;
  builder.manage_new<Counter>();
  build(std::move(builder));
  ASSERT_NE(app_->state<Counter>(), nullptr);
  // Each state() call looks the object up again, so reading back 3 in the next line shows that
  // both calls reach the same object.
  app_->state<Counter>()->value = 3;
  EXPECT_EQ(app_->state<Counter>()->value, 3);
  EXPECT_EQ(app_->state<std::string>(), nullptr);

  Builder twice;
  twice.manage_new<Counter>().manage_new<Counter>();
  // manage_new() itself reports nothing about the duplicate; the error surfaces here. The builder
  // is used directly, since the fixture's build() asserts success.
  EXPECT_FALSE(twice.build(small_context(), Headless::create()));
}

// The order is framework, then Builder, then the window's own settings: 1 + 1 + 1 = 3 scripts. The
// framework's script has to come first so that later ones can rely on its IPC object.
TEST_F(AppTest, InitScriptsRunInOrderWithTheFrameworkScriptFirst) {
  Builder builder;
  builder.add_init_script("app();");
  build(std::move(builder));
  WindowSettings notch = window_settings("notch", "native-workspace.html#/wimble-notch");
  notch.webview.init_scripts = {"own();"};
  ASSERT_TRUE(app_->create_window(notch));
  const auto scripts = backend_->webview_state("notch")->settings.init_scripts;
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_NE(scripts[0].find("__VELDRO_IPC__"), std::string::npos);
  EXPECT_EQ(scripts[1], "app();");
  EXPECT_EQ(scripts[2], "own();");
}

// Two lists with the same Builder-before-window order. The framework's script shows up in the
// main-frame list only: that one holds it and "top();", while the frame list holds just the two
// frame scripts.
TEST_F(AppTest, FrameScriptsAreKeptApartFromTheMainFramesOwn) {
  Builder builder;
  builder.add_init_script("top();");
  builder.add_frame_script("every();");
  build(std::move(builder));
  WindowSettings notch = window_settings("notch", "native-workspace.html#/wimble-notch");
  notch.webview.frame_scripts = {"mine();"};
  ASSERT_TRUE(app_->create_window(notch));
  const auto settings = backend_->webview_state("notch")->settings;
  EXPECT_EQ(settings.frame_scripts, (std::vector<std::string>{"every();", "mine();"}));
  ASSERT_EQ(settings.init_scripts.size(), 2u);
  EXPECT_EQ(settings.init_scripts[1], "top();");
}

TEST_F(AppTest, TheNavigationHandlerDecidesEveryNavigationTheFirstLoadIncluded) {
  build();
  std::vector<std::string> asked;
  WindowSettings notch = window_settings("notch", "native-workspace.html#/wimble-notch");
  notch.webview.on_navigation = [&](const WebView& view, std::string_view url) {
    asked.push_back(view.label() + " " + std::string(url));
    // Allows the application's own scheme and refuses the rest, so the https address below is
    // turned down.
    return url.starts_with("veldro://");
  };
  ASSERT_TRUE(app_->create_window(notch));
  EXPECT_FALSE(backend_->navigate("notch", "https://console.example/__veldro-window__/x"));
  EXPECT_TRUE(backend_->navigate("notch", "veldro://localhost/native-workspace.html"));
  // The first entry comes from creating the window, before any navigate() call, and carries the
  // resolved address with its fragment. The refused address is listed too, because the handler is
  // asked before the decision is made.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "notch veldro://localhost/native-workspace.html#/wimble-notch",
                       "notch https://console.example/__veldro-window__/x",
                       "notch veldro://localhost/native-workspace.html"}));
  // The address of the third request: the refused one in between left no trace in the web view.
  EXPECT_EQ(backend_->webview_state("notch")->url, "veldro://localhost/native-workspace.html");
}

TEST_F(AppTest, NewWindowsAreAlwaysRefusedAndDownloadsNeedAHandler) {
  build();
  std::vector<std::string> new_windows;
  WindowSettings notch = window_settings("notch", "native-workspace.html");
  // This handler returns nothing: it is told of the request and cannot grant it.
  notch.webview.on_new_window = [&](const WebView&, std::string_view url) {
    new_windows.emplace_back(url);
  };
  ASSERT_TRUE(app_->create_window(notch));
  backend_->request_new_window("notch", "https://docs.example/a");
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://docs.example/a"});
  // Still "main" and "notch"; the request added no window.
  EXPECT_EQ(app_->windows().size(), 2u);
  // No on_download handler was set, and that alone is enough to refuse the download.
  EXPECT_FALSE(backend_->request_download("notch", "https://docs.example/file.zip"));
}

// Follows one counter. The prevented close makes asked 1, the allowed close makes it 2, and
// destroying the second window leaves it at 2 although that window has a close handler as well.
TEST_F(AppTest, ACloseHandlerCanPreventTheCloseAndDestroyAsksNobody) {
  build();
  int asked = 0;
  bool prevent = true;
  // A copy of the handle, which stays usable after the window has gone: alive() then answers false
  // and operations return an error.
  auto main = *app_->window("main");
  main.on_close_requested([&](const Window& window, CloseRequest& request) {
    EXPECT_EQ(window.label(), "main");
    ++asked;
    if (prevent) request.prevent();
  });
  EXPECT_FALSE(backend_->request_close("main"));
  EXPECT_TRUE(app_->window("main"));
  prevent = false;
  EXPECT_TRUE(backend_->request_close("main"));
  EXPECT_FALSE(app_->window("main"));
  EXPECT_FALSE(main.alive());
  EXPECT_FALSE(main.show());
  EXPECT_EQ(asked, 2);

  ASSERT_TRUE(app_->create_window(window_settings("notch", "native-workspace.html")));
  auto notch = *app_->window("notch");
  notch.on_close_requested([&](const Window&, CloseRequest&) { ++asked; });
  ASSERT_TRUE(notch.destroy());
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(app_->window("notch"));
  EXPECT_FALSE(app_->webview("notch"));
  // The backend keeps a record of a destroyed window, so its state can still be read here.
  EXPECT_TRUE(backend_->window_state("notch")->destroyed);
}

TEST_F(AppTest, ChildWebViewsHaveTheirOwnLabelAndTheirWindowsLabel) {
  build();
  auto notch = app_->create_window(window_settings("notch", "native-workspace.html"));
  ASSERT_TRUE(notch);
  WebViewSettings consent;
  consent.label = "desktop-consent";
  consent.url = "desktop-consent.html";
  // The child is placed inside the window "notch" but is looked up under its own label;
  // window_label() and window() lead back to the window.
  auto child = notch->add_child(consent, {0, 0}, {192, 54});
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->label(), "desktop-consent");
  EXPECT_EQ(child->window_label(), "notch");
  EXPECT_FALSE(notch->single_webview());
  EXPECT_EQ(app_->webview("desktop-consent")->window()->label(), "notch");
  // Web view labels are unique across the application, so the same settings cannot be added twice
  // while the first child is open.
  EXPECT_FALSE(notch->add_child(consent, {0, 0}, {1, 1})) << "labels are unique";
  ASSERT_TRUE(child->close());
  EXPECT_FALSE(app_->webview("desktop-consent"));
  // With the child closed, just the window's own web view is left, and single_webview() is true
  // again.
  EXPECT_TRUE(notch->single_webview());
}

TEST_F(AppTest, WindowOperationsFromAnotherThreadRunWhenTheMainQueueRuns) {
  build();
  auto main = *app_->window("main");
  // Removes the records left by build(), so the journal can be compared as a whole.
  backend_->clear_journal();
  std::thread([&] {
    // Off the main thread, success means that the operation was queued. Its outcome is not known
    // yet, and the empty journal after the join shows that nothing has run.
    EXPECT_TRUE(main.show());
    EXPECT_TRUE(main.webview()->eval("x()"));
  }).join();
  EXPECT_TRUE(backend_->journal().empty());
  backend_->pump();
  // The queue keeps the order in which the calls were made.
  EXPECT_EQ(backend_->journal(),
            (std::vector<headless::Record>{{"main", Op::kShow, "", false},
                                           {"main", Op::kEval, "x()", false}}));
}

// The order of steps is the point. The close is queued from a thread, the first window is
// destroyed at once, a second one takes the label, and only then does the queued close run. It has
// to be tied to the window it was asked for; looking the label up at that moment would close the
// second window.
TEST_F(AppTest, ACloseAskedFromAnotherThreadSparesTheNextWindowOfTheSameLabel) {
  build();
  Window first = *app_->create_window(window_settings("notch", "native-workspace.html"));
  std::thread([&] { EXPECT_TRUE(first.close()); }).join();
  ASSERT_TRUE(first.destroy());
  ASSERT_TRUE(app_->create_window(window_settings("notch", "native-workspace.html")));
  backend_->pump();
  EXPECT_TRUE(app_->window("notch"));
}

TEST_F(AppTest, InjectedFailuresReachTheCaller) {
  build();
  auto main = *app_->window("main");
  // The last argument is how many calls are to fail: the first show() reports "no display" and the
  // second succeeds.
  backend_->fail("main", Op::kShow, "no display", 1);
  auto shown = main.show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "no display");
  EXPECT_TRUE(main.show());
  backend_->fail("main", Op::kIsVisible);
  // Tests for the error, not for the window being hidden: is_visible() returns an expected, which
  // is false here because it holds no value.
  EXPECT_FALSE(main.is_visible());
  backend_->fail("main", Op::kEval);
  EXPECT_FALSE(main.webview()->eval("x()"));
  // A script whose evaluation failed is not counted as evaluated.
  EXPECT_TRUE(backend_->evaluated("main").empty());
}

TEST_F(AppTest, CommandsReachTheDispatcherOnlyWhenGranted) {
  build();
  EXPECT_EQ(backend_->invoke("main", "ping").get(), Reply(Value("pong")));

  // The same command and window as above, but called from a page of another origin, which the
  // grant does not cover.
  auto remote = backend_->invoke("main", "ping", Value::object(), "https://evil.example/");
  ASSERT_TRUE(remote.get());
  EXPECT_EQ(*remote.get(), Reply(std::unexpected(refusal_text("ping", "main", "main"))));

  // This command has no entry in the access list, so it is refused without reaching the handler.
  auto unknown = backend_->invoke("main", "no_such_command");
  EXPECT_FALSE(unknown.get()->has_value());

  auto unhandled = backend_->invoke("main", "unhandled");
  EXPECT_EQ(*unhandled.get(), Reply(std::unexpected(not_found_text("unhandled"))));

  // Arguments must be a JSON object; an array is refused even for a granted command.
  auto not_object = backend_->invoke("main", "ping", Value::array());
  EXPECT_FALSE(not_object.get()->has_value());
  // Of the five calls two reached the handler. The foreign origin, the unknown command and the
  // array were turned away earlier.
  EXPECT_EQ(bodies_, (std::vector<std::string>{"ping", "unhandled"}));
}

TEST_F(AppTest, AnAsyncBodyRepliesFromAWorker) {
  build();
  auto reply = backend_->invoke("main", "later");
  // Keeps draining the main queue while the worker answers; the time limit merely stops the test
  // from hanging.
  ASSERT_TRUE(backend_->pump_until([&] { return reply.ready(); }, 5s));
  EXPECT_EQ(reply.get(), Reply(Value(42)));
}

TEST_F(AppTest, PageMessagesAreAnsweredIntoTheSamePage) {
  build();
  backend_->clear_journal();
  backend_->post_message("main", R"({"id":7,"cmd":"ping","payload":{}})");
  // A refused call still carries an id, so the page gets a reply with false instead of waiting for
  // ever.
  backend_->post_message("main", R"({"id":8,"cmd":"ping","payload":{}})", "https://evil.example/");
  backend_->post_message("main", "not json");
  const auto scripts = backend_->evaluated("main");
  // Three messages, two replies: the text that is not JSON has no id to answer to.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find(".reply(7,true,\"pong\")"), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[1].find(".reply(8,false,"), std::string::npos) << scripts[1];
}

TEST_F(AppTest, AJsonTextReplyReachesThePageAsWritten) {
  build();
  backend_->clear_journal();
  backend_->post_message("main", R"({"id":11,"cmd":"ordered","payload":{}})");
  const auto scripts = backend_->evaluated("main");
  ASSERT_EQ(scripts.size(), 1u);
  // The reply is pasted into the script byte for byte, so "b" still stands before "a".
  EXPECT_NE(scripts[0].find(R"(.reply(11,true,{"b":1,"a":[1,2]}))"), std::string::npos)
      << scripts[0];
  // Only values made by json_text count as JSON text; other bytes stay bytes.
  const Value plain = Value::binary({1, 2});
  EXPECT_FALSE(json_text_of(plain));
  EXPECT_EQ(reply_text(json_text(std::string_view("[1]"))), "[1]");
  EXPECT_EQ(reply_text(Value::object({{"a", 1}})), R"({"a":1})");
}

TEST_F(AppTest, ACallTooLargeToReadIsAnsweredWithAnError) {
  build();
  backend_->clear_journal();
  // 65 x 1024 x 1024 = 68,157,440 characters, enough to go beyond the size a command call may
  // have.
  const std::string filler(65u * 1024 * 1024, '1');
  // The id stands at the very start of the message, so the call can be answered with an error
  // although its body is not read.
  backend_->post_message("main", R"({"id":9,"cmd":"ping","payload":{"bytes":[)" + filler + "]}}");
  // Without the leading id there is nobody to answer.
  backend_->post_message("main", R"({"cmd":"ping","id":10,"payload":")" + filler + "\"}");
  const auto scripts = backend_->evaluated("main");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(".reply(9,false,\"the command call is too large\")"), std::string::npos)
      << scripts[0];
}

TEST_F(AppTest, AReplyAfterTheCallingPageReloadedIsDropped) {
  build();
  backend_->clear_journal();
  // The responder made for this message belongs to the document that sent it, which the next line
  // replaces.
  backend_->post_message("main", R"({"id":1,"cmd":"later","payload":{}})");
  backend_->reload("main");
  // The worker's reply arrives for a document that no longer exists.
  std::this_thread::sleep_for(50ms);
  // Runs whatever the worker queued meanwhile. The reply must be dropped whether it was made
  // before or after the reload.
  backend_->pump();
  EXPECT_TRUE(backend_->evaluated("main").empty());
}

TEST_F(AppTest, AChannelSendFailsAfterThePageReloads) {
  build();
  auto subscribed =
      backend_->invoke("main", "subscribe", Value::parse(R"({"onEvent":{"__channel__":3}})"));
  ASSERT_EQ(subscribed.get(), Reply(Value(nullptr)));
  backend_->clear_journal();

  ASSERT_TRUE(channel_.send(Value::parse(R"({"n":1})")));
  // The 3 is the number the page passed in "__channel__". The script tests for the IPC object
  // first, so it does nothing in a document without one.
  EXPECT_EQ(backend_->evaluated("main"),
            std::vector<std::string>{
                "window.__VELDRO_IPC__&&window.__VELDRO_IPC__.channel(3,{\"n\":1})"});

  backend_->reload("main");
  backend_->pump();
  auto sent = channel_.send(Value(2));
  ASSERT_FALSE(sent);
  // The channel is bound to the document that subscribed, so a new document in the same web view
  // does not receive its messages.
  EXPECT_EQ(sent.error().kind, ErrorKind::kClosed);
  // The journal was not cleared after the first send, so the one script counted here is that
  // earlier one.
  EXPECT_EQ(backend_->evaluated("main").size(), 1u);
}

TEST_F(AppTest, AChannelSentFromAWorkerIsDroppedWhenThePageReloadsFirst) {
  build();
  ASSERT_EQ(
      backend_->invoke("main", "subscribe", Value::parse(R"({"onEvent":{"__channel__":1}})")).get(),
      Reply(Value(nullptr)));
  backend_->clear_journal();
  // The send succeeds because it is queued while the document is still current. The document is
  // compared again when the queue runs, and by then the reload has replaced it.
  std::thread([&] { EXPECT_TRUE(channel_.send(Value(1))); }).join();
  backend_->reload("main");
  backend_->pump();
  EXPECT_TRUE(backend_->evaluated("main").empty());
}

TEST_F(AppTest, AnEndedWebProcessReachesItsHandlerAndEndsTheDocument) {
  std::vector<std::string> ended;
  Builder builder;
  builder.on_web_process_ended([&ended](const WebView& view, WebProcessEnd reason) {
    ended.push_back(view.label() + " " + std::string(web_process_end_text(reason)));
  });
  build(std::move(builder));
  ASSERT_TRUE(
      backend_->invoke("main", "subscribe", Value::parse(R"({"onEvent":{"__channel__":1}})"))
          .get());
  // Taken before the process ends, as the number to compare with. It has to grow when the page is
  // lost, or old channels and replies would still match the web view.
  const std::uint64_t document = app_->webview("main")->document();
  backend_->clear_journal();

  backend_->end_web_process("main", WebProcessEnd::kExceededMemory);
  EXPECT_EQ(ended, std::vector<std::string>{"main exceeded its memory"});
  // Nothing reaches a page that is gone, and a page loaded again is a new document.
  EXPECT_GT(app_->webview("main")->document(), document);
  auto sent = channel_.send(Value(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::kClosed);
  backend_->pump();
  EXPECT_TRUE(backend_->evaluated("main").empty());
  // Nothing comes back by itself: no load starts.
  EXPECT_TRUE(backend_->journal("main").empty());
}

TEST_F(AppTest, AnEndedWebProcessWithoutAHandlerChangesNothingElse) {
  build();
  backend_->clear_journal();
  backend_->end_web_process("main");
  // A label without a web view is simply ignored.
  backend_->end_web_process("nobody");
  backend_->pump();
  EXPECT_TRUE(backend_->journal().empty());
  // The web view outlives its web process; just the page inside it is gone.
  EXPECT_TRUE(app_->webview("main")->alive());
}

TEST_F(AppTest, AChannelSendFailsOnceTheWindowIsGone) {
  build();
  ASSERT_TRUE(
      backend_->invoke("main", "subscribe", Value::parse(R"({"onEvent":{"__channel__":1}})"))
          .get());
  // Destroying the window takes its web view along, which closes the channel too.
  ASSERT_TRUE(app_->window("main")->destroy());
  EXPECT_FALSE(channel_.send(Value(1)));
}

TEST_F(AppTest, AMainQueueCallTimesOutWhenTheMainThreadDoesNotAnswer) {
  build();
  std::atomic<bool> ran = false;
  // Starts as a value, so the check for an error below would catch a result that was never
  // assigned.
  std::expected<int, Error> result = 0;
  std::thread([&] {
    result = app_->call_on_main<int>(
        [&] {
          ran = true;
          return 1;
        },
        20ms);
  }).join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::kTimeout);
  // The caller gave up before it started, so it never runs.
  backend_->pump();
  // The queued entry is still there when pump() runs, but it was cancelled at the timeout. This
  // matters because the task refers to variables of a caller that has stopped waiting.
  EXPECT_FALSE(ran);
}

TEST_F(AppTest, AMainQueueCallAnswersWhenTheMainThreadRuns) {
  build();
  std::expected<int, Error> result = 0;
  std::atomic<bool> answered = false;
  std::thread caller([&] {
    // The answer is 7 only if the task really ran on the main thread; on the calling thread it
    // would be -1.
    result = app_->call_on_main<int>([&] { return app_->is_main_thread() ? 7 : -1; }, kNoBound);
    // Set after the result is stored, so the main thread can use it as the sign to stop pumping.
    answered = true;
  });
  EXPECT_TRUE(backend_->pump_until([&] { return answered.load(); }, 10s));
  caller.join();
  EXPECT_EQ(result, 7);
  // On the main thread the call runs at once.
  EXPECT_EQ(app_->call_on_main<int>([] { return 3; }, 0ms), 3);
}

TEST_F(AppTest, RunEventsSeeExitRequestsAndReopen) {
  std::vector<std::string> events;
  bool prevent = true;
  Builder builder;
  builder.on_run_event([&](App&, RunEvent& event) {
    switch (event.kind()) {
      case RunEventKind::kExitRequested:
        // A request without a code, such as one from the system, is logged as -1.
        events.push_back("exit-requested " + std::to_string(event.exit_code().value_or(-1)));
        if (prevent) event.prevent_exit();
        break;
      case RunEventKind::kExit:
        events.push_back("exit");
        break;
      case RunEventKind::kReopen:
        events.push_back("reopen");
        break;
      case RunEventKind::kReady:
        events.push_back("ready");
        break;
    }
  });
  build(std::move(builder));
  backend_->reopen();
  // The handler prevents this request, so the backend is told not to quit.
  EXPECT_FALSE(backend_->request_exit());
  EXPECT_FALSE(backend_->quit_called());
  prevent = false;
  // Only queues the request; the handler runs and the code 3 reaches the backend during the pump
  // below.
  app_->exit(3);
  EXPECT_FALSE(backend_->quit_called()) << "exit is delivered through the loop";
  backend_->pump();
  EXPECT_EQ(backend_->quit_code(), 3);
  // The prevented request is followed by no "exit", the allowed one is.
  EXPECT_EQ(events,
            (std::vector<std::string>{"reopen", "exit-requested -1", "exit-requested 3", "exit"}));
}

TEST_F(AppTest, SecondLaunchesReachTheirHandler) {
  std::vector<std::string> seen;
  Builder builder;
  builder.on_second_launch([&](App&, std::vector<std::string> argv, std::string cwd) {
    seen = argv;
    // The folder is appended to the arguments so that one comparison covers both.
    seen.push_back(cwd);
  });
  build(std::move(builder));
  backend_->second_launch({"veldro-ruvo", "--x"}, "/tmp");
  EXPECT_EQ(seen, (std::vector<std::string>{"veldro-ruvo", "--x", "/tmp"}));
}

TEST_F(AppTest, SetupRunsAfterTheWindowsExistAndItsFailureFailsTheBuild) {
  Builder good;
  bool saw_main = false;
  good.setup([&](App& app) -> std::expected<void, Error> {
    // Setup can look up the start-up windows, because build() creates them before it calls the
    // hook.
    saw_main = app.window("main").has_value();
    return {};
  });
  build(std::move(good));
  EXPECT_TRUE(saw_main);

  Builder bad;
  bad.setup([](App&) -> std::expected<void, Error> { return std::unexpected(Error("no")); });
  auto app = bad.build(small_context(), Headless::create());
  ASSERT_FALSE(app);
  // build() puts "setup failed: " before the hook's own text, here "no".
  EXPECT_EQ(app.error().text(), "setup failed: no");
}

TEST_F(AppTest, RestartRunsTheExitEventAndReplacesTheProcess) {
  std::vector<RunEventKind> events;
  Builder builder;
  builder.on_run_event([&](App&, RunEvent& event) { events.push_back(event.kind()); });
  build(std::move(builder));
  app_->restart();
  EXPECT_EQ(backend_->restarts(), 1);
  // kExit is the only event: a restart sends no kExitRequested, so a handler gets no chance to
  // prevent it.
  EXPECT_EQ(events, std::vector<RunEventKind>{RunEventKind::kExit});
}

TEST_F(AppTest, PoolTasksSeeTheStopTokenAtShutdown) {
  build();
  std::latch running(1);
  std::atomic<bool> stopped = false;
  ASSERT_TRUE(app_->spawn_blocking([&](std::stop_token stop) {
    running.count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  }));
  // Without this wait the application could shut down before the task had started, and the stop
  // token would not be tested on a running task.
  running.wait();
  app_->exit(0);
  backend_->pump();
  // run() shuts the pools down when the loop ends.
  EXPECT_EQ(app_->run(), 0);
  // The task polls its token every millisecond, so it ends well within kQuitBound and run() has
  // waited for it.
  EXPECT_TRUE(stopped);
  // Once the application is shut down the pools take no more work.
  EXPECT_FALSE(app_->spawn([](std::stop_token) {}));
}

// Quitting does not wait for a task that ignores its stop token (a keyring call that does not
// answer, say) beyond the bound: run() returns while the task still runs, which ends later on
// its own.
TEST_F(AppTest, QuitDoesNotWaitForATaskThatDoesNotEnd) {
  build();
  // Shared with the task, which outlives run().
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    bool finished = false;
  };
  // Owned jointly by the test and the task, since the task is still using it after run() has
  // returned.
  auto held = std::make_shared<Held>();
  ASSERT_TRUE(app_->spawn_blocking([held](std::stop_token) {
    std::unique_lock lock(held->mutex);
    held->started = true;
    held->changed.notify_all();
    // The token is ignored on purpose. The 60 s are far more than the 2 s of kQuitBound, so a
    // run() that waited for the task would be noticed; they also keep the thread from staying for
    // good if the test fails early.
    held->changed.wait_for(lock, 60s, [&] { return held->released; });
    held->finished = true;
    held->changed.notify_all();
  }));
  {
    std::unique_lock lock(held->mutex);
    // Makes sure the task is running, not merely queued, when the application is told to exit.
    ASSERT_TRUE(held->changed.wait_for(lock, 10s, [&] { return held->started; }));
  }
  app_->exit(0);
  backend_->pump();
  EXPECT_EQ(app_->run(), 0);
  std::unique_lock lock(held->mutex);
  EXPECT_FALSE(held->finished) << "quitting waited for the task";
  held->released = true;
  held->changed.notify_all();
  // Waiting releases the mutex, so the task can wake, set finished and end before the test does.
  EXPECT_TRUE(held->changed.wait_for(lock, 10s, [&] { return held->finished; }));
}

// Tasks of the blocking pool may wait for long; it starts a thread whenever none is idle, so
// however many of them wait together (here each waits for all the others), none waits behind
// another, whatever size the worker pool was given.
TEST_F(AppTest, BlockingTasksNeverWaitBehindEachOther) {
  Builder builder;
  // As small a worker pool as can be asked for, to show that its size does not limit the blocking
  // pool.
  builder.worker_threads(1);
  build(std::move(builder));
  constexpr int kTasks = 16;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(app_->spawn_blocking([&](std::stop_token) {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      // Each task stays until all 16 have arrived. If even one had to wait for another to finish,
      // arrived could not reach 16 before the time limit.
      changed.wait_for(lock, 10s, [&] { return arrived == kTasks; });
      ++finished;
    }));
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived == kTasks; }));
  // Must come before shutdown(): the tasks need this mutex to return from their wait, and
  // shutdown() waits for the tasks.
  lock.unlock();
  // Joins the tasks while the local variables they refer to still exist; only then is the final
  // count complete.
  app_->shutdown();
  EXPECT_EQ(finished.load(), kTasks);
}

TEST_F(AppTest, ShutdownReleasesHandlersThatHoldTheApp) {
  build();
  auto sentinel = std::make_shared<int>(0);
  {
    WindowSettings notch = window_settings("notch", "native-workspace.html");
    // The handler holds an App while the application holds the handler, a cycle that shutdown()
    // has to break. The sentinel counts the copies of the handlers that are alive.
    notch.webview.on_navigation = [app = *app_, sentinel](const WebView&, std::string_view) {
      return true;
    };
    ASSERT_TRUE(app_->create_window(std::move(notch)));
  }
  app_->window("notch")->on_close_requested(
      [app = *app_, sentinel](const Window&, CloseRequest&) {});
  // One reference here, one in the navigation handler and one in the close handler. The settings
  // were moved into create_window(), so they hold no further copy.
  EXPECT_EQ(sentinel.use_count(), 3);
  app_->shutdown();
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_FALSE(app_->post([] {}));
}

TEST_F(AppTest, AThrowingCommandBodyAnswersItsPageWithAnError) {
  build();
  headless::PendingReply reply;
  EXPECT_NO_THROW(reply = backend_->invoke("main", "throws"));
  // Ready without pumping, since the exception is turned into a reply within the same call.
  ASSERT_TRUE(reply.ready());
  EXPECT_EQ(*reply.get(), Reply(std::unexpected(std::string("command \"throws\" failed"))));
}

TEST_F(AppTest, AThrowingMainQueueTaskFailsItsWaiterAndTheQueueGoesOn) {
  build();
  bool later = false;
  // Queued ahead of the next task, which must still run after this one throws.
  ASSERT_TRUE(app_->post([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(app_->post([&] { later = true; }));
  EXPECT_NO_THROW(backend_->pump());
  EXPECT_TRUE(later);

  std::atomic<bool> done{false};
  std::optional<std::expected<int, Error>> result;
  std::thread worker([&] {
    // The limit of 2 s also lets the kind of error tell the cases apart: kFailed means the waiter
    // was told of the exception, while a waiter left alone would end with kTimeout.
    result = app_->call_on_main<int>([]() -> int { throw std::runtime_error("task failed"); }, 2s);
    done = true;
  });
  EXPECT_NO_THROW(backend_->pump_until([&] { return done.load(); }, 5s));
  worker.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, ErrorKind::kFailed);
}

TEST_F(AppTest, AThrowingPoolTaskAnswersItsCallAndThePoolGoesOn) {
  build();
  auto reply = backend_->invoke("main", "throws-later");
  ASSERT_TRUE(reply.wait(5s));
  EXPECT_EQ(*reply.get(), Reply(std::unexpected(std::string("the command ended without a reply"))));
  // A second command on the same pool shows that the exception did not cost it its ability to run
  // tasks.
  auto later = backend_->invoke("main", "later");
  ASSERT_TRUE(later.wait(5s));
  EXPECT_EQ(*later.get(), Reply(Value(42)));
}

// Backends deliver these from their loop (GLib callbacks under GTK), where an exception would
// end the process: a handler that throws counts as refusing what it was asked.
TEST_F(AppTest, HandlersThatThrowDoNotUnwindIntoTheLoop) {
  Builder builder;
  builder.on_run_event([](App&, RunEvent&) { throw std::runtime_error("the handler failed"); });
  builder.on_second_launch([](App&, std::vector<std::string>, std::string) {
    throw std::runtime_error("the handler failed");
  });
  build(std::move(builder));
  WindowSettings notch = window_settings("notch", "native-workspace.html");
  notch.webview.on_navigation = [](const WebView&, std::string_view) -> bool {
    throw std::runtime_error("the handler failed");
  };
  notch.webview.on_new_window = [](const WebView&, std::string_view) {
    throw std::runtime_error("the handler failed");
  };
  notch.webview.on_download = [](const WebView&, std::string_view) -> bool {
    throw std::runtime_error("the handler failed");
  };
  notch.on_close_requested = [](const Window&, CloseRequest&) {
    throw std::runtime_error("the handler failed");
  };
  ASSERT_TRUE(app_->create_window(std::move(notch)));

  // For navigation, download and close, a throwing handler means no, so the window is still there
  // afterwards.
  EXPECT_NO_THROW(EXPECT_FALSE(backend_->navigate("notch", "veldro://localhost/index.html")));
  EXPECT_FALSE(app_->webview("notch")->navigate("index.html"));
  EXPECT_NO_THROW(backend_->request_new_window("notch", "https://example.com/"));
  EXPECT_NO_THROW(EXPECT_FALSE(backend_->request_download("notch", "https://example.com/a")));
  EXPECT_NO_THROW(EXPECT_FALSE(backend_->request_close("notch")));
  EXPECT_TRUE(app_->window("notch"));
  EXPECT_NO_THROW(backend_->reopen());
  EXPECT_NO_THROW(backend_->second_launch({"veldro"}, "/"));
  // The opposite outcome from the close above: a throwing handler never called prevent_exit(), so
  // the exit goes ahead.
  EXPECT_NO_THROW(EXPECT_TRUE(backend_->request_exit(0)));
}

TEST_F(AppTest, ACallKeptInManagedStateDoesNotKeepTheAppAlive) {
  Builder builder;
  auto held = std::make_shared<HeldCalls>();
  std::weak_ptr<HeldCalls> watch = held;
  // Moved in, so the application becomes the only owner; watch then tells when the state has gone.
  builder.manage(std::move(held));
  build(std::move(builder));
  backend_->post_message("main", R"({"id":1,"cmd":"hold","payload":{}})");
  ASSERT_EQ(watch.lock()->responders.size(), 1u);
  // Shutdown keeps managed state, so the state goes with the last handle in the next line. A
  // stored responder that owned the application would keep both alive.
  app_->shutdown();
  app_.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(AppTest, ABackendThatOutlivesTheAppNoLongerCallsIntoIt) {
  build();
  ASSERT_TRUE(app_->post([] {}));  // leaves a wake-up pending in the backend
  app_.reset();
  backend_->pump();  // the wake-up finds no application to drain
  EXPECT_FALSE(backend_->request_close("main"));
  EXPECT_FALSE(backend_->navigate("main", "index.html"));
  // With the application gone the call is answered with an error at once, so its caller is not
  // left waiting.
  auto reply = backend_->invoke("main", "ping");
  ASSERT_TRUE(reply.ready());
  EXPECT_FALSE(*reply.get());
}

// Handles may be dropped last on any thread (a command body's worker): the native objects must
// go on the main thread, when their window or web view does.
TEST_F(AppTest, NativeObjectsAreReleasedWhenTheirWindowOrWebViewGoes) {
  build();
  auto notch = app_->create_window(window_settings("notch", "native-workspace.html"));
  ASSERT_TRUE(notch);
  WebViewSettings consent;
  consent.label = "desktop-consent";
  auto child = notch->add_child(consent, {0, 0}, {192, 54});
  ASSERT_TRUE(child);
  // Kept to look at the web view after its window is destroyed; holding a handle must not hold the
  // native object.
  WebView own = *notch->webview();
  ASSERT_TRUE(child->close());
  EXPECT_EQ(child->core()->native, nullptr);
  // Closing the child releases its own native object and leaves that of the window's main web view
  // alone.
  EXPECT_NE(own.core()->native, nullptr);
  ASSERT_TRUE(notch->destroy());
  EXPECT_EQ(own.core()->native, nullptr);
  EXPECT_EQ(notch->core()->native, nullptr);
  EXPECT_EQ(notch->native_handle(), nullptr);
  EXPECT_EQ(own.eval("1").error().kind, ErrorKind::kClosed);
  EXPECT_EQ(notch->is_visible().error().kind, ErrorKind::kClosed);

  // Whatever is still open when the application ends goes with it.
  WebView main = *app_->webview("main");
  app_.reset();
  EXPECT_EQ(main.core()->native, nullptr);
  EXPECT_FALSE(main.alive());
}

TEST_F(AppTest, ANavigationHandlerThatClosesItsWebViewEndsTheNavigation) {
  build();
  WindowSettings notch = window_settings("notch", "native-workspace.html");
  notch.webview.on_navigation = [](const WebView& webview, std::string_view url) {
    // The condition spares the first load, of native-workspace.html, so the window exists until
    // the test navigates it.
    if (url.ends_with("/index.html")) (void)webview.window()->destroy();
    // Approves the navigation although the web view is already gone. navigate() has to check again
    // after the handler returns, and reports kClosed.
    return true;
  };
  ASSERT_TRUE(app_->create_window(std::move(notch)));
  WebView webview = *app_->webview("notch");
  auto navigated = webview.navigate("index.html");
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().kind, ErrorKind::kClosed);
}

TEST_F(AppTest, TheLocalDataFolderIsNamedAfterTheIdentifier) {
  build();
  auto dir = app_->local_data_dir();
  // The folder may be impossible to find on the machine that runs the test; then there is nothing
  // to compare. The parent path depends on the platform, so just the last part is checked.
  if (dir) {
    EXPECT_EQ(dir->filename(), "com.example.test");
  }
}

}  // namespace
}  // namespace platform::webview
