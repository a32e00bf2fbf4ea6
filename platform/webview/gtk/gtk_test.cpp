// Desktop tests of the GTK backend: real windows and WebKit pages under a private Xvfb display,
// driven through the framework as the application drives it.
#include "platform/webview/gtk/gtk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_session.h"
#include "platform/webview/gtk/test_views.h"
#include "platform/webview/gtk/web_data.h"
#include "platform/webview/origin.h"
#include "testing/loopback_server.h"
#include "testing/processes.h"

extern char** environ;

namespace platform::webview::gtk {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using platform::webview::gtk::session::find_web_view;
using platform::webview::gtk::session::spin_for;
using platform::webview::gtk::session::spin_until;
using Clock = std::chrono::steady_clock;

// ---- building a small application over the GTK backend

std::vector<std::uint8_t> compress(std::string_view text) {
  auto packed = brotli_compress(text, 5);
  EXPECT_TRUE(packed) << packed.error().text();
  return packed.value_or(std::vector<std::uint8_t>{});
}

// Embedded files and the context built over them; the context refers to this storage.
class Site {
 public:
  void add(std::string path, std::string_view text) {
    paths_.push_back(std::move(path));
    bodies_.push_back(compress(text));
  }
  AppContext context(std::vector<WindowSettings> windows, std::vector<CommandGrant> access) const {
    AppContext context;
    context.package.product_name = "VeldroBot";
    context.package.identifier = "test.veldro.gtk";
    context.windows = std::move(windows);
    context.csp = {{"default-src", {"'self'"}},
                   {"script-src", {"'self'"}},
                   {"style-src", {"'self'"}},
                   {"img-src", {"'self'", "data:"}},
                   {"connect-src", {std::string(kIpcScheme), std::string(kIpcEndpoint)}}};
    context.access = std::move(access);
    context.default_window_icon = icon_;
    context.window_icons = window_icons_;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      context.assets.files.push_back(Asset{paths_[i], bodies_[i]});
    }
    std::sort(context.assets.files.begin(), context.assets.files.end(),
              [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return context;
  }

  void set_icon(Icon icon) { icon_ = icon; }
  void set_window_icons(std::vector<Icon> icons) { window_icons_ = std::move(icons); }

 private:
  Icon icon_;
  std::vector<Icon> window_icons_;
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> bodies_;
};

std::string page(std::string_view head, std::string_view body = "") {
  return "<!doctype html><html><head><meta charset=\"utf-8\">" + std::string(head) +
         "</head><body>" + std::string(body) + "</body></html>";
}

constexpr std::string_view kReport =
    "function report(v){return window.__VELDRO_IPC__.invoke('report',v);}\n";

// Bodies with a pattern of their own (byte i is (i + seed) mod 251), made natively and checked in
// the page, so that one out of place or cut shows.
std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i + seed) % 251);
  return out;
}
constexpr std::string_view kPattern =
    "function pattern(b,n,seed){seed=seed||0;if(!(b instanceof Uint8Array)||b.length!==n)"
    "return false;for(var i=0;i<n;i++)if(b[i]!==(i+seed)%251)return false;return true;}\n";

WindowSettings main_window() {
  WindowSettings settings;
  settings.label = "main";
  settings.title = "VeldroBot";
  settings.inner_size = {360, 200};
  settings.webview.url = "index.html";
  return settings;
}

class GtkAppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app_) {
      for (Window& window : app_->windows()) (void)window.destroy();
      spin_for(50ms);
    }
  }

  // Builds the application with "report" granted to window "main"; `extra` adds grants.
  void build(std::vector<WindowSettings> windows, Builder builder = Builder(),
             std::vector<CommandGrant> extra = {}) {
    auto launch = make_backend(BackendOptions{"test.veldro.gtk", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    ASSERT_TRUE(launch->backend);
    std::vector<CommandGrant> access = {{"report", GrantTarget::kWindow, "main", true}};
    access.insert(access.end(), extra.begin(), extra.end());
    builder.on_page_load([this](const WebView& webview, const PageLoad& load) {
      std::lock_guard lock(mutex_);
      loads_.push_back({webview.label(), load});
    });
    if (!handler_set_) {
      builder.invoke_handler([this](Invoke& call) { return handle(call); });
    }
    auto app = builder.build(site_.context(std::move(windows), std::move(access)), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
  }

  // The page opens a channel and hands it over with "subscribe" (to be granted); the builder's
  // handler stores it in `channel`, which must outlive the application.
  Builder subscribing(std::optional<Channel>& channel) {
    site_.add(
        "/assets/page.js",
        std::string(kReport) +
            "var ch=new window.__VELDRO_IPC__.Channel(function(m){report({what:'channel',m:m});});"
            "window.__VELDRO_IPC__.invoke('subscribe',{channel:ch});");
    Builder builder;
    builder.invoke_handler([this, &channel](Invoke& call) {
      if (call.command == "subscribe") {
        auto made = call.args().channel("channel");
        if (made) channel = *made;
        call.responder.resolve(Value());
        return true;
      }
      return handle(call);
    });
    handler_set_ = true;
    return builder;
  }

  virtual bool handle(Invoke& call) {
    if (call.command != "report") return false;
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(call.payload);
    }
    call.responder.resolve(Value());
    return true;
  }

  // Waits for the page's report whose "what" is `what`.
  std::optional<Value> report(std::string_view what, std::chrono::milliseconds bound = 30s) {
    std::optional<Value> found;
    spin_until(
        [&] {
          std::lock_guard lock(mutex_);
          for (const Value& r : reports_) {
            if (r.value("what", "") == what) {
              found = r;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }

  bool finished(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (const auto& [l, load] : loads_) {
      if (l == label && load.event == PageLoadEvent::kFinished) return true;
    }
    return false;
  }

  Site site_;
  std::optional<App> app_;
  bool handler_set_ = false;
  std::mutex mutex_;
  std::vector<Value> reports_;
  std::vector<std::pair<std::string, PageLoad>> loads_;
};

// ---- pages and the embedded scheme

TEST_F(GtkAppTest, APageLoadsFromTheEmbeddedSchemeWithItsTypes) {
  site_.add("/index.html", page("<link rel=\"stylesheet\" href=\"/assets/style.css\">"
                                "<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/style.css", "body{color:rgb(1, 2, 3)}");
  site_.add("/assets/page.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){report({what:'loaded',"
                "protocol:location.protocol,secure:window.isSecureContext,"
                "color:getComputedStyle(document.body).color});});");
  std::vector<std::string> asked;
  WindowSettings settings = main_window();
  settings.webview.on_navigation = [&](const WebView&, std::string_view url) {
    asked.emplace_back(url);
    return true;
  };
  build({settings});

  auto loaded = report("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["protocol"], "veldro:");
  EXPECT_EQ((*loaded)["secure"], true);
  // The stylesheet applies only when served as text/css (the responses say nosniff).
  EXPECT_EQ((*loaded)["color"], "rgb(1, 2, 3)");
  ASSERT_TRUE(spin_until([&] { return finished("main"); }));
  auto webview = app_->webview("main");
  ASSERT_TRUE(webview);
  EXPECT_EQ(webview->url().value_or(""), "veldro://localhost/index.html");
  // The framework asked about the first load; WebKit's own decision does not ask again.
  EXPECT_EQ(asked, std::vector<std::string>{"veldro://localhost/index.html"});
  std::lock_guard lock(mutex_);
  ASSERT_GE(loads_.size(), 2u);
  EXPECT_EQ(loads_.front().second.event, PageLoadEvent::kStarted);
}

TEST_F(GtkAppTest, AnInlineScriptIsBlockedByThePolicy) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"
                                "<script>window.inlineRan=true;</script>"));
  site_.add(
      "/assets/page.js",
      std::string(kReport) +
          "var violation=null;document.addEventListener('securitypolicyviolation',"
          "function(e){violation=e.effectiveDirective;});"
          "window.addEventListener('load',function(){setTimeout(function(){"
          "report({what:'policy',inlineRan:!!window.inlineRan,violation:violation});},0);});");
  build({main_window()});

  auto policy = report("policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)["inlineRan"], false);
  EXPECT_EQ((*policy)["violation"].get<std::string>().rfind("script-src", 0), 0u)
      << (*policy)["violation"];
}

TEST_F(GtkAppTest, InitScriptsRunBeforeThePagesOwnScript) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add(
      "/assets/page.js",
      std::string(kReport) + "report({what:'order',order:(window.__order||[]).concat('page')});");
  WindowSettings settings = main_window();
  settings.webview.init_scripts = {"window.__order=(window.__order||[]).concat('view');"};
  Builder builder;
  builder.add_init_script("window.__order=(window.__order||[]).concat('app');");
  build({settings}, std::move(builder));

  auto order = report("order");
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)["order"], Value::parse(R"(["app","view","page"])"));
}

// A page whose web process ended is reported with the reason; loaded again, it is the same page
// with the scripts its web view was made with, and its commands work again.
TEST_F(GtkAppTest, AnEndedWebProcessIsReportedAndAReloadBringsThePageBack) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) + "report({what:'loaded',order:window.__order||[]});");
  WindowSettings settings = main_window();
  settings.webview.init_scripts = {"window.__order=['view'];"};
  std::vector<std::string> ended;
  Builder builder;
  builder.on_web_process_ended([&ended](const WebView& webview, WebProcessEnd reason) {
    ended.push_back(webview.label() + " " + std::string(web_process_end_text(reason)));
  });
  build({settings}, std::move(builder));
  ASSERT_TRUE(report("loaded"));
  {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }

  auto* view = find_web_view(GTK_WIDGET(app_->window("main")->native_handle()));
  ASSERT_NE(view, nullptr);
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(spin_until([&] { return !ended.empty(); }, 30s));
  EXPECT_EQ(ended, std::vector<std::string>{"main ended on purpose"});

  ASSERT_TRUE(app_->webview("main")->reload());
  auto again = report("loaded");
  ASSERT_TRUE(again) << "the page did not come back";
  EXPECT_EQ((*again)["order"], Value::parse(R"(["view"])"));
  EXPECT_NE(app_->webview("main")->url().value_or("").find("/index.html"), std::string::npos);
}

// Init scripts (the command bridge among them) go to the top frame only: a frame inside the page
// gets neither them nor the bridge, so it cannot call commands as the page. Frame scripts run in
// the top frame and in every frame inside it.
TEST_F(GtkAppTest, InitScriptsAndTheBridgeStayOutOfFramesWhereFrameScriptsRun) {
  site_.add("/index.html", page("<script src=\"/assets/top.js\"></script>",
                                "<iframe src=\"/frame.html\"></iframe>"));
  site_.add("/frame.html", page("<script src=\"/assets/frame.js\"></script>"));
  site_.add("/assets/top.js",
            std::string(kReport) +
                "window.addEventListener('message',function(e){report({what:'frame',"
                "frame:e.data,top:{init:window.__init===true,every:window.__every===true,"
                "bridge:typeof window.__VELDRO_IPC__}});});");
  site_.add("/assets/frame.js",
            "parent.postMessage({init:window.__init===true,every:window.__every===true,"
            "bridge:typeof window.__VELDRO_IPC__},'*');");
  Builder builder;
  builder.add_init_script("window.__init=true;");
  builder.add_frame_script("window.__every=true;");
  build({main_window()}, std::move(builder));

  auto frame = report("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["top"], Value::parse(R"({"bridge":"object","every":true,"init":true})"));
  EXPECT_EQ((*frame)["frame"], Value::parse(R"({"bridge":"undefined","every":true,"init":false})"));
}

// ---- commands

class CommandTest : public GtkAppTest {
 protected:
  bool handle(Invoke& call) override {
    {
      std::lock_guard lock(mutex_);
      called_.push_back(call.command);
    }
    if (call.command == "echo") {
      call.responder.resolve(call.payload);
      return true;
    }
    if (call.command == "fail") {
      call.responder.reject("No se pudo.");
      return true;
    }
    if (call.command == "bytes") {
      // Answered from another thread, as command bodies on the worker pool do.
      const std::size_t size = call.payload.value("size", 0u);
      Responder responder = call.responder;
      std::thread([responder, size]() mutable {
        const std::string bytes = pattern(size);
        responder.resolve(Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
      }).detach();
      return true;
    }
    if (call.command == "marked" || call.command == "unmarked") {
      // JSON text with a byte string in the transport's marker: a body that travels as bytes.
      const std::size_t size = call.payload.value("size", 0u);
      const bool marked = call.command == "marked";
      Responder responder = call.responder;
      std::thread([responder, size, marked]() mutable {
        const std::string body = pattern(size);
        std::vector<std::uint8_t> text;
        const std::string_view head = "{\"status\":200,\"body\":";
        text.insert(text.end(), head.begin(), head.end());
        append_bytes_marker(text, body);
        text.push_back('}');
        responder.resolve(marked ? json_text_with_bytes(std::move(text)) : json_text(text));
      }).detach();
      return true;
    }
    if (call.command == "held") {
      // {"bodies":[...]}: each body of the sizes asked, with the page's pattern from its seed,
      // as a body that is held apart when it is large; answered from another thread.
      std::vector<std::pair<std::size_t, std::size_t>> bodies;
      for (const Value& each : call.payload.value("bodies", Value::array())) {
        bodies.emplace_back(each.at(0).get<std::size_t>(), each.at(1).get<std::size_t>());
      }
      std::thread([responder = call.responder, caller = call.webview, document = call.document,
                   bodies]() mutable {
        std::vector<std::uint8_t> text;
        const std::string_view head = "{\"status\":200,\"bodies\":[";
        text.insert(text.end(), head.begin(), head.end());
        for (std::size_t n = 0; n < bodies.size(); ++n) {
          if (n > 0) text.push_back(',');
          append_bytes(text, caller, document, pattern(bodies[n].first, bodies[n].second));
        }
        text.push_back(']');
        text.push_back('}');
        responder.resolve(json_text_with_bytes(std::move(text)));
      }).detach();
      return true;
    }
    if (call.command == "later") {
      // Answered by the test when it says so.
      std::lock_guard lock(mutex_);
      later_ = call.responder;
      return true;
    }
    return GtkAppTest::handle(call);
  }
  std::vector<std::string> called_;
  std::optional<Responder> later_;
};

TEST_F(CommandTest, CallsRoundTripAndAnUngrantedOneIsRefusedBeforeItsBody) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) +
                "var ipc=window.__VELDRO_IPC__;"
                "Promise.allSettled([ipc.invoke('echo',{text:'hola',n:3}),ipc.invoke('secret',{}),"
                "ipc.invoke('fail'),ipc.invoke('bytes',{size:3145728}),ipc.invoke('nothing'),"
                "ipc.invoke('marked',{size:3145729}),ipc.invoke('unmarked',{size:2})])"
                ".then(function(r){var b=r[3].value,m=r[5].value&&r[5].value.body;"
                "report({what:'calls',echo:r[0].value,"
                "refused:r[1].reason,failed:r[2].reason,bytesType:b&&b.constructor.name,"
                "bytesLength:b&&b.length,bytesLast:b&&b[b.length-1],missing:r[4].reason,"
                "markedStatus:r[5].value&&r[5].value.status,markedType:m&&m.constructor.name,"
                "markedLength:m&&m.length,markedFirst:m&&m[1],markedLast:m&&m[m.length-1],"
                "unmarked:r[6].value});});"
                // A message that does not come through the injected script (as from a frame of
                // another origin) reaches no command.
                "window.webkit.messageHandlers.veldro.postMessage(JSON.stringify({id:99,cmd:'echo',"
                "payload:{}})).then(function(){report({what:'forged',refused:false});},"
                "function(e){report({what:'forged',refused:true});});");
  build({main_window()}, Builder(),
        {{"echo", GrantTarget::kWindow, "main", true},
         {"fail", GrantTarget::kWebView, "main", true},
         {"bytes", GrantTarget::kWindow, "main", true},
         {"nothing", GrantTarget::kWindow, "main", true},
         {"marked", GrantTarget::kWindow, "main", true},
         {"unmarked", GrantTarget::kWindow, "main", true},
         {"secret", GrantTarget::kWindow, "other", true}});

  auto calls = report("calls");
  ASSERT_TRUE(calls);
  EXPECT_EQ((*calls)["echo"], Value::parse(R"({"n":3,"text":"hola"})"));
  EXPECT_EQ((*calls)["refused"], refusal_text("secret", "main", "main"));
  EXPECT_EQ((*calls)["failed"], "No se pudo.");
  EXPECT_EQ((*calls)["bytesType"], "Uint8Array");
  EXPECT_EQ((*calls)["bytesLength"], 3145728);
  EXPECT_EQ((*calls)["bytesLast"], (3145728 - 1) % 251);
  EXPECT_EQ((*calls)["missing"], not_found_text("nothing"));
  // A byte string inside JSON text arrives as bytes, the members around it as they were; a
  // reply not declared to hold byte strings keeps a look-alike object as it is.
  EXPECT_EQ((*calls)["markedStatus"], 200);
  EXPECT_EQ((*calls)["markedType"], "Uint8Array");
  EXPECT_EQ((*calls)["markedLength"], 3145729);
  EXPECT_EQ((*calls)["markedFirst"], 1);
  EXPECT_EQ((*calls)["markedLast"], (3145729 - 1) % 251);
  EXPECT_EQ((*calls)["unmarked"],
            Value::parse(R"({"status":200,"body":{"__veldro_bytes__":"AAE="}})"));
  auto forged = report("forged");
  ASSERT_TRUE(forged);
  EXPECT_EQ((*forged)["refused"], true);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(std::count(called_.begin(), called_.end(), "secret"), 0);
  EXPECT_EQ(std::count(called_.begin(), called_.end(), "echo"), 1);
}

// Long replies reach the page in pieces of at most 1 MiB: byte strings (as a binary value and as
// markers in JSON text) and long text cut where a character of several bytes sits, each whole and
// in its place.
TEST_F(CommandTest, ALongReplyArrivesWholeInItsPieces) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add(
      "/assets/page.js",
      std::string(kReport) + std::string(kPattern) +
          "var ipc=window.__VELDRO_IPC__;"
          // The largest piece handed over, in bytes of UTF-8.
          "var h=window.webkit.messageHandlers.veldro,real=h.postMessage.bind(h),largest=0;"
          "h.postMessage=function(m){var p=real(m);if(m.indexOf('{\"piece\":')<0)return p;"
          "return p.then(function(t){largest=Math.max(largest,new "
          "TextEncoder().encode(t).length);return t;});};"
          // Characters of two and three bytes over four pieces: the pieces' edges lie 1 MiB
          // apart, 1 mod 5, so they cannot all fall between characters.
          "var text='x'+'\u00f1\u20ac'.repeat(800000);"
          "Promise.all([ipc.invoke('bytes',{size:5242887}),ipc.invoke('marked',{size:4194305}),"
          "ipc.invoke('echo',{text:text}),ipc.invoke('unmarked',{size:2})])"
          ".then(function(r){report({what:'long',bytes:pattern(r[0],5242887),"
          "marked:r[1].status===200&&pattern(r[1].body,4194305),echo:r[2].text===text,"
          "unmarked:r[3],largest:largest});},"
          "function(e){report({what:'long',error:String(e)});});");
  build({main_window()}, Builder(),
        {{"bytes", GrantTarget::kWindow, "main", true},
         {"marked", GrantTarget::kWindow, "main", true},
         {"unmarked", GrantTarget::kWindow, "main", true},
         {"echo", GrantTarget::kWindow, "main", true}});

  auto long_reply = report("long");
  ASSERT_TRUE(long_reply);
  EXPECT_EQ((*long_reply)["bytes"], true) << long_reply->dump();
  EXPECT_EQ((*long_reply)["marked"], true);
  EXPECT_EQ((*long_reply)["echo"], true);
  EXPECT_GT((*long_reply)["largest"], 0);
  EXPECT_LE((*long_reply)["largest"], 1024 * 1024);
  EXPECT_EQ((*long_reply)["unmarked"],
            Value::parse(R"({"status":200,"body":{"__veldro_bytes__":"AAE="}})"));
  EXPECT_EQ(held_reply_bytes(), 0u);
}

// The page's transport asks for pieces through the message handler; a page script that stands
// in for it there makes the native side see what a broken or departed page would send.
constexpr std::string_view kPieceTamper =
    "var h=window.webkit.messageHandlers.veldro,real=h.postMessage.bind(h),asked=0;"
    "window.__mode='';"
    "h.postMessage=function(m){"
    // A page that asks out of order does not drop the reply itself either.
    "if(window.__mode==='skip'&&m.indexOf('{\"drop\":')>=0)return Promise.resolve(null);"
    "var at=m.indexOf('{\"piece\":');if(at<0)return real(m);"
    "var q=JSON.parse(m.slice(at)),head=m.slice(0,at);asked++;"
    "if(window.__mode==='skip')q.index+=1;"
    "if(window.__mode==='hold'&&asked>=2){report({what:'holding'});return new "
    "Promise(function(){});}"
    "return real(head+JSON.stringify(q)).then(function(p){"
    "if(window.__mode==='cut'&&q.index===0)return p.slice(0,-1);"
    "if(window.__mode==='garble'&&q.index===1)return p.slice(0,-1)+'!';return p;});};"
    "function run(mode){window.__mode=mode;asked=0;"
    "return window.__VELDRO_IPC__.invoke('bytes',{size:3145728}).then("
    "function(b){return 'ok '+b.length;},function(e){return String(e);});}";

TEST_F(CommandTest, APieceAskedOutOfOrderOrCutShortFailsTheCallAndIsDropped) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) + std::string(kPieceTamper) +
                "var out={what:'tampered'};"
                "['skip','cut','garble',''].reduce(function(done,mode){return done.then(function(){"
                "return run(mode).then(function(r){out[mode||'fine']=r;});});},Promise.resolve())"
                ".then(function(){report(out);});");
  build({main_window()}, Builder(), {{"bytes", GrantTarget::kWindow, "main", true}});

  auto tampered = report("tampered");
  ASSERT_TRUE(tampered);
  EXPECT_EQ((*tampered)["skip"], "a piece of the reply was asked out of order");
  EXPECT_EQ((*tampered)["cut"], "the reply could not be read: its pieces do not add up");
  EXPECT_EQ((*tampered)["garble"],
            "the reply could not be read: a piece is not the base64 of its bytes");
  EXPECT_EQ((*tampered)["fine"], "ok 3145728");
  // Whatever was left of the failed replies is dropped.
  EXPECT_TRUE(spin_until([] { return held_reply_bytes() == 0; }, 30s));
}

TEST_F(CommandTest, AReplyLeftHalfFetchedGoesWithItsDocument) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/other.html", page(""));
  site_.add("/assets/page.js", std::string(kReport) + std::string(kPieceTamper) + "run('hold');");
  build({main_window()}, Builder(), {{"bytes", GrantTarget::kWindow, "main", true}});

  ASSERT_TRUE(report("holding"));
  // The reply's text was taken; its bytes wait for a page that no longer asks.
  EXPECT_EQ(held_reply_bytes(), 3145728u / 3 * 4);
  ASSERT_TRUE(app_->webview("main")->eval("location.href='/other.html';"));
  EXPECT_TRUE(spin_until([] { return held_reply_bytes() == 0; }, 30s));
}

// Large bodies are held apart and the page's transport takes each, in its place, as a Uint8Array;
// a small one beside them travels inline. Calls at once each get their own bytes, and nothing is
// left held.
TEST_F(CommandTest, HeldBytesReachThePageEachInItsPlace) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add(
      "/assets/page.js",
      std::string(kReport) + std::string(kPattern) +
          "var ipc=window.__VELDRO_IPC__;"
          // How many held bodies the transport asked for, and the longest message it received.
          "var h=window.webkit.messageHandlers.veldro,real=h.postMessage.bind(h),asks=0,longest=0;"
          "h.postMessage=function(m){if(m.indexOf('{\"held\":')>=0)asks++;"
          "return real(m).then(function(r){if(typeof r==='string')longest=Math.max(longest,"
          "r.length);return r;});};"
          "Promise.all([ipc.invoke('held',{bodies:[[3145729,1],[2,9],[65536,2]]}),"
          "ipc.invoke('held',{bodies:[[5242880,3]]}),ipc.invoke('held',{bodies:[[4096,4]]})])"
          ".then(function(r){report({what:'held',"
          "first:pattern(r[0].bodies[0],3145729,1)&&pattern(r[0].bodies[1],2,9)&&"
          "pattern(r[0].bodies[2],65536,2),second:pattern(r[1].bodies[0],5242880,3),"
          "small:pattern(r[2].bodies[0],4096,4),status:r[0].status,asks:asks,longest:longest});},"
          "function(e){report({what:'held',error:String(e)});});");
  build({main_window()}, Builder(), {{"held", GrantTarget::kWindow, "main", true}});

  auto held = report("held");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["first"], true) << held->dump();
  EXPECT_EQ((*held)["second"], true);
  EXPECT_EQ((*held)["small"], true);
  EXPECT_EQ((*held)["status"], 200);
  // The three large bodies came apart; no message carried them.
  EXPECT_EQ((*held)["asks"], 3);
  EXPECT_LT((*held)["longest"], 64 * 1024);
  EXPECT_EQ(held_reply_bytes(), 0u);
}

// The page's transport asks for held bytes through the message handler; a page script that
// stands in for it there asks as a page that is broken, or not the one they were held for, would.
constexpr std::string_view kHeldTamper =
    "var h=window.webkit.messageHandlers.veldro,real=h.postMessage.bind(h),token='';"
    "window.__keep=false;"
    "h.postMessage=function(m){var at=m.indexOf('{');token=m.slice(0,at);"
    "if(window.__keep&&m.indexOf('{\"held\":')>=0){"
    "report({what:'kept',id:JSON.parse(m.slice(at)).held,token:token});"
    "return new Promise(function(){});}return real(m);};"
    "function ask(t,id){return real(t+JSON.stringify({held:id})).then("
    "function(){return 'taken';},function(e){return e.message;});}";

// Only the page that asked takes its bytes, once: not another web view with the same id, not the
// same page again, not an id nobody held; a wrong ask leaves them for the right one.
TEST_F(CommandTest, HeldBytesAreTakenOnceAndOnlyByThePageThatAsked) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/other.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js", std::string(kReport) + std::string(kHeldTamper) +
                                   "if(location.pathname==='/index.html'){window.__keep=true;"
                                   "window.__VELDRO_IPC__.invoke('held',{bodies:[[1048576,5]]});}");
  WindowSettings other = main_window();
  other.label = "other";
  other.webview.url = "other.html";
  build({main_window(), other}, Builder(),
        {{"held", GrantTarget::kWindow, "main", true},
         {"report", GrantTarget::kWindow, "other", true}});

  auto kept = report("kept");
  ASSERT_TRUE(kept);
  const std::string id = (*kept)["id"];
  const std::string token = (*kept)["token"];
  EXPECT_EQ(held_reply_bytes(), 1048576u);
  auto ask = [&](const char* label, const std::string& what, const std::string& asked) {
    reports_.clear();
    EXPECT_TRUE(app_->webview(label)->eval("ask('" + token + "','" + asked +
                                           "').then(function(r){report({what:'" + what +
                                           "',r:r});});"));
    auto answer = report(what);
    return answer ? (*answer)["r"].get<std::string>() : std::string("no answer");
  };
  ASSERT_TRUE(spin_until([&] { return finished("other"); }));
  EXPECT_EQ(ask("other", "other", id), "no such bytes are held for this page");
  EXPECT_EQ(ask("main", "unknown", std::string(32, '0')), "no such bytes are held for this page");
  EXPECT_EQ(held_reply_bytes(), 1048576u);
  EXPECT_EQ(ask("main", "first", id), "taken");
  EXPECT_EQ(held_reply_bytes(), 0u);
  EXPECT_EQ(ask("main", "second", id), "no such bytes are held for this page");
}

// The transport does not take an answer for the bytes themselves: bytes that did not come fail
// the call.
TEST_F(CommandTest, HeldBytesThatDoNotComeFailTheCall) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) +
                "var h=window.webkit.messageHandlers.veldro,real=h.postMessage.bind(h);"
                "h.postMessage=function(m){if(m.indexOf('{\"held\":')>=0)return "
                "Promise.resolve(null);return real(m);};"
                "window.__VELDRO_IPC__.invoke('held',{bodies:[[1048576,7]]}).then("
                "function(){report({what:'faked',r:'resolved'});},"
                "function(e){report({what:'faked',r:String(e)});});");
  build({main_window()}, Builder(), {{"held", GrantTarget::kWindow, "main", true}});

  auto faked = report("faked");
  ASSERT_TRUE(faked);
  EXPECT_EQ((*faked)["r"], "the reply could not be read: its bytes did not arrive");
}

// The extension's folder is loaded as code into every page's process, each module in it: it is
// used only when it holds our extension alone and nobody else can change what its path leads to
// (the file, the folder, a folder above), and then by the path it resolves to.
TEST(PageExtensionFolder, UsedOnlyWhenItHoldsOursAloneAndNobodyElseCanChangeIt) {
  namespace fs = std::filesystem;
  const fs::path built = VELDRO_PAGE_EXTENSIONS;
  EXPECT_TRUE(page_extension_usable(built));
  const bool root_user = ::geteuid() == 0;
  const fs::path base = fs::temp_directory_path() / ("veldro-ext-" + std::to_string(::getpid()));
  const fs::perms kOwn = fs::perms::owner_all;
  const fs::perms kRead = fs::perms::owner_read | fs::perms::owner_write;
  const fs::perms kShared = kOwn | fs::perms::group_all | fs::perms::others_all;
  // Gives `path` to another user (only root can; its files are trusted, so the row is then run
  // against another user instead).
  bool given_away = false;
  const auto give_away = [&](const fs::path& path) {
    given_away = true;
    if (root_user) {
      ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
    }
  };
  struct Case {
    const char* name;
    // Builds the folder to check in `above` (a folder of its own in the base); gives its path.
    std::function<fs::path(const fs::path& above)> make;
    bool usable;
  };
  const auto folder = [&](const fs::path& above, std::optional<fs::perms> mode = std::nullopt) {
    const fs::path made = above / "web-extension";
    fs::create_directory(made);
    fs::copy_file(built / kPageExtensionFile, made / kPageExtensionFile);
    fs::permissions(made / kPageExtensionFile, kRead);
    fs::permissions(made, mode.value_or(kOwn));
    return made;
  };
  const Case kCases[] = {
      {"ours alone, closed", [&](const fs::path& above) { return folder(above); }, true},
      {"reached through a link",
       [&](const fs::path& above) {
         fs::create_directory_symlink(folder(above), above / "link");
         return above / "link";
       },
       true},
      {"a folder above writable by all, with its sticky bit",
       [&](const fs::path& above) {
         fs::permissions(above, kShared | fs::perms::sticky_bit);
         return folder(above);
       },
       true},
      {"folder writable by all",
       [&](const fs::path& above) {
         return folder(above, kOwn | fs::perms::others_write | fs::perms::others_exec);
       },
       false},
      {"folder writable by the group",
       [&](const fs::path& above) {
         return folder(above, kOwn | fs::perms::group_write | fs::perms::group_exec);
       },
       false},
      {"file writable by the group",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         fs::permissions(made / kPageExtensionFile, fs::perms::group_write, fs::perm_options::add);
         return made;
       },
       false},
      {"file writable by all",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         fs::permissions(made / kPageExtensionFile, fs::perms::others_write, fs::perm_options::add);
         return made;
       },
       false},
      {"file is a link",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         fs::remove(made / kPageExtensionFile);
         fs::create_symlink(built / kPageExtensionFile, made / kPageExtensionFile);
         return made;
       },
       false},
      {"file is another user's",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         give_away(made / kPageExtensionFile);
         return made;
       },
       false},
      {"another module beside it, another user's and writable by all",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         fs::copy_file(built / kPageExtensionFile, made / "libforeign.so");
         fs::permissions(made / "libforeign.so", fs::perms::all & ~fs::perms::owner_exec &
                                                     ~fs::perms::group_exec &
                                                     ~fs::perms::others_exec);
         if (root_user) {
           EXPECT_EQ(::lchown((made / "libforeign.so").c_str(), 4242, 4242), 0);
         }
         return made;
       },
       false},
      {"another module beside it, ours and closed",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         fs::copy_file(built / kPageExtensionFile, made / "libmore.so");
         fs::permissions(made / "libmore.so", kRead);
         return made;
       },
       false},
      {"anything else beside it",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         fs::create_directory(made / "more");
         return made;
       },
       false},
      {"a folder above writable by all",
       [&](const fs::path& above) {
         fs::permissions(above, kShared);
         return folder(above);
       },
       false},
      {"a folder above writable by the group",
       [&](const fs::path& above) {
         fs::permissions(above, kOwn | fs::perms::group_all);
         return folder(above);
       },
       false},
      {"a folder above is another user's",
       [&](const fs::path& above) {
         const fs::path made = folder(above);
         give_away(above);
         return made;
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    given_away = false;
    fs::remove_all(base);
    fs::create_directories(base / "above");
    fs::permissions(base / "above", kOwn);
    const fs::path checked = c.make(base / "above");
    const uid_t user = given_away && !root_user ? ::geteuid() + 1 : ::geteuid();
    const auto usable = usable_page_extension_folder(checked, user);
    EXPECT_EQ(usable.has_value(), c.usable);
    if (usable) {
      EXPECT_EQ(*usable, fs::canonical(checked));
    }
  }
  fs::remove_all(base);
  EXPECT_FALSE(page_extension_usable(base));
  EXPECT_FALSE(page_extension_usable(fs::path()));
}

// Without the page extension, or with a file in its place that passes the folder's checks but
// never answers (a stale or foreign one), large bodies travel inline and arrive all the same.
TEST_F(CommandTest, WithoutAnAnsweringPageExtensionBodiesTravelInline) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "veldro-no-ext";
  std::filesystem::create_directories(empty);
  const struct {
    const char* name;
    std::filesystem::path folder;
  } kCases[] = {
      {"no extension", empty},
      {"an extension that never answers", VELDRO_SILENT_PAGE_EXTENSIONS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    site_ = Site();
    site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
    site_.add("/assets/page.js",
              std::string(kReport) + std::string(kPattern) +
                  "var h=window.webkit.messageHandlers.veldro,real=h.postMessage.bind(h),asks=0;"
                  "h.postMessage=function(m){if(m.indexOf('{\"held\":')>=0)asks++;"
                  "return real(m);};"
                  "window.__VELDRO_IPC__.invoke('held',{bodies:[[2097153,8],[65536,3]]})"
                  ".then(function(r){report({what:'inline',bytes:pattern(r.bodies[0],2097153,8)&&"
                  "pattern(r.bodies[1],65536,3),asks:asks});},"
                  "function(e){report({what:'inline',error:String(e)});});");
    set_page_extension_folder(c.folder);
    build({main_window()}, Builder(), {{"held", GrantTarget::kWindow, "main", true}});
    set_page_extension_folder(VELDRO_PAGE_EXTENSIONS);

    auto inline_body = report("inline");
    ASSERT_TRUE(inline_body);
    EXPECT_EQ((*inline_body)["bytes"], true) << inline_body->dump();
    EXPECT_EQ((*inline_body)["asks"], 0);
    EXPECT_EQ(held_reply_bytes(), 0u);
    TearDown();
    app_.reset();
    loads_.clear();
    reports_.clear();
  }
}

// Bytes the page never asked for go when its document goes, or its window.
TEST_F(CommandTest, HeldBytesNotTakenGoWithTheirDocument) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "window closed" : "other page");
    site_ = Site();
    site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
    site_.add("/other.html", page(""));
    site_.add("/assets/page.js",
              std::string(kReport) + std::string(kHeldTamper) +
                  "window.__keep=true;"
                  "window.__VELDRO_IPC__.invoke('held',{bodies:[[2097152,6]]});");
    build({main_window()}, Builder(), {{"held", GrantTarget::kWindow, "main", true}});
    ASSERT_TRUE(report("kept"));
    EXPECT_EQ(held_reply_bytes(), 2097152u);
    if (close) {
      for (Window& window : app_->windows()) ASSERT_TRUE(window.destroy());
    } else {
      ASSERT_TRUE(app_->webview("main")->eval("location.href='/other.html';"));
    }
    EXPECT_TRUE(spin_until([] { return held_reply_bytes() == 0; }, 30s));
    TearDown();
    app_.reset();
    loads_.clear();
    reports_.clear();
  }
}

// A long reply that comes after its document has gone (another page committed, or the window
// closed) is not kept for it, and the call fails.
TEST_F(CommandTest, ALongReplyForADocumentThatHasGoneIsNotHeld) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "window closed" : "other page");
    site_ = Site();
    site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
    site_.add("/other.html", page(""));
    site_.add("/assets/page.js",
              std::string(kReport) +
                  "window.__VELDRO_IPC__.invoke('later',{}).then(function(){report({what:'late',"
                  "reason:'resolved'});},function(e){report({what:'late',reason:String(e)});});");
    build({main_window()}, Builder(), {{"later", GrantTarget::kWindow, "main", true}});
    ASSERT_TRUE(spin_until(
        [this] {
          std::lock_guard lock(mutex_);
          return later_.has_value();
        },
        30s));
    if (close) {
      for (Window& window : app_->windows()) ASSERT_TRUE(window.destroy());
    } else {
      ASSERT_TRUE(app_->webview("main")->eval("location.href='/other.html';"));
      ASSERT_TRUE(spin_until(
          [this] {
            std::lock_guard lock(mutex_);
            return std::any_of(loads_.begin(), loads_.end(), [](const auto& load) {
              return load.second.event == PageLoadEvent::kStarted &&
                     load.second.url.ends_with("/other.html");
            });
          },
          30s));
    }
    // Answered on the main thread: the reply is dealt with before resolve returns.
    later_->resolve(json_text("\"" + std::string(3 * 1024 * 1024, 'a') + "\""));
    EXPECT_EQ(held_reply_bytes(), 0u);
    if (!close) {
      // The old document runs on a moment after the new one commits: its call fails.
      auto late = report("late");
      ASSERT_TRUE(late);
      EXPECT_EQ((*late)["reason"], "the page has gone");
    }
    TearDown();
    app_.reset();
    later_.reset();
    loads_.clear();
    reports_.clear();
  }
}

// A page from outside the application has the bridge too (init scripts reach every page), but
// the backend reports its real address, so even a granted command is refused before its body.
TEST_F(CommandTest, ARemotePageIsRefusedEvenAGrantedCommand) {
  fixtures::LoopbackServer remote;
  fixtures::ScriptedReply html;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = page("<script src=\"/page.js\"></script>");
  remote.script("/", html);
  fixtures::ScriptedReply script;
  script.headers = {{"Content-Type", "text/javascript"}};
  script.body =
      "window.__VELDRO_IPC__.invoke('echo',{}).then(function(){fetch('/result?reached');},"
      "function(e){fetch('/result?refused='+encodeURIComponent(e));});";
  remote.script("/page.js", script);
  remote.script("/result", fixtures::ScriptedReply{});
  site_.add("/index.html", page(""));
  WindowSettings settings = main_window();
  settings.webview.on_navigation = [](const WebView&, std::string_view) { return true; };
  build({settings}, Builder(), {{"echo", GrantTarget::kWindow, "main", true}});
  ASSERT_TRUE(spin_until([&] { return finished("main"); }));

  ASSERT_TRUE(app_->webview("main")->eval("location.href='" + remote.base_url() + "/';"));
  std::optional<std::string> result;
  ASSERT_TRUE(spin_until([&] {
    for (const auto& request : remote.requests()) {
      if (request.path == "/result") result = request.query;
    }
    return result.has_value();
  }));
  // The page's rejection is the framework's refusal, as encodeURIComponent wrote it.
  std::string expected = "refused=";
  for (unsigned char ch : refusal_text("echo", "main", "main")) {
    if (std::isalnum(ch) || std::string_view("-_.!~*'()").find(ch) != std::string_view::npos) {
      expected += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      expected += hex;
    }
  }
  EXPECT_EQ(*result, expected);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(called_.empty());
}

TEST_F(CommandTest, ACallTheNativeSideCannotReadIsAnsweredWithAnError) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  // Nested deeper than the native side reads: the page must still hear back.
  site_.add("/assets/page.js",
            std::string(kReport) +
                "var deep={};for(var i=0;i<300;i++)deep={d:deep};"
                "window.__VELDRO_IPC__.invoke('echo',deep).then("
                "function(){report({what:'deep',ok:true});},"
                "function(e){report({what:'deep',ok:false,error:String(e)});});");
  build({main_window()}, Builder(), {{"echo", GrantTarget::kWindow, "main", true}});

  auto deep = report("deep");
  ASSERT_TRUE(deep) << "the call was left without an answer";
  EXPECT_EQ((*deep)["ok"], false);
  EXPECT_EQ((*deep)["error"], "the command call could not be read");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(std::count(called_.begin(), called_.end(), "echo"), 0);
}

TEST_F(GtkAppTest, EvaluatedScriptsAndChannelsReachThePage) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  std::optional<Channel> channel;
  Builder builder = subscribing(channel);
  build({main_window()}, std::move(builder), {{"subscribe", GrantTarget::kWindow, "main", true}});

  ASSERT_TRUE(spin_until([&] { return channel.has_value(); }));
  ASSERT_TRUE(channel->send(Value::parse(R"({"n":1})")));
  auto sent = report("channel");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["m"], Value::parse(R"({"n":1})"));

  ASSERT_TRUE(app_->webview("main")->eval("report({what:'eval',title:document.title||'none'})"));
  EXPECT_TRUE(report("eval"));
}

// ---- navigation

class NavigationTest : public GtkAppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NavigationTest, AnOutsideNavigationIsDecidedBeforeAnyRequest) {
  const bool allow = GetParam();
  fixtures::CountingListener listener;
  const std::string target = listener.url() + "/elsewhere";
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){location.href=window.__target;"
                "setTimeout(function(){report({what:'stayed',href:location.href});},400);});");
  std::vector<std::string> asked;
  WindowSettings settings = main_window();
  settings.webview.init_scripts = {"window.__target='" + target + "';"};
  settings.webview.on_navigation = [&](const WebView&, std::string_view url) {
    asked.emplace_back(url);
    return is_embedded_url(url) || allow;
  };
  build({settings});

  if (allow) {
    // The control: an allowed navigation does reach the listener.
    EXPECT_TRUE(spin_until([&] { return listener.connections() > 0; }));
    return;
  }
  auto stayed = report("stayed");
  ASSERT_TRUE(stayed);
  EXPECT_EQ((*stayed)["href"], "veldro://localhost/index.html");
  EXPECT_NE(std::find(asked.begin(), asked.end(), target), asked.end());
  spin_for(300ms);
  EXPECT_EQ(listener.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RefusedAndAllowed, NavigationTest, ::testing::Values(false, true));

TEST_F(GtkAppTest, TheHttpStandInOfTheEmbeddedOriginIsNeverLoaded) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){"
                "location.href='http://veldro.localhost/index.html';"
                "setTimeout(function(){report({what:'stayed',href:location.href});},400);});");
  std::vector<std::string> asked;
  WindowSettings settings = main_window();
  settings.webview.on_navigation = [&](const WebView&, std::string_view url) {
    asked.emplace_back(url);
    return true;
  };
  build({settings});

  auto stayed = report("stayed");
  ASSERT_TRUE(stayed);
  EXPECT_EQ((*stayed)["href"], "veldro://localhost/index.html");
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "http://veldro.localhost/index.html"),
            asked.end());
}

TEST_F(GtkAppTest, TheHttpStandInIsNotLoadedWhenTheApplicationNavigatesToIt) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){report({what:'loaded'});});");
  WindowSettings settings = main_window();
  // A handler that takes both forms of the embedded origin as its own, as the grant check does.
  settings.webview.on_navigation = [](const WebView&, std::string_view url) {
    return is_embedded_url(url);
  };
  build({settings});
  ASSERT_TRUE(report("loaded"));

  auto webview = app_->webview("main");
  ASSERT_TRUE(webview);
  EXPECT_FALSE(webview->navigate("http://veldro.localhost/index.html"));
  spin_for(500ms);
  EXPECT_EQ(webview->url().value_or(""), "veldro://localhost/index.html");
}

TEST_F(GtkAppTest, NewWindowsAreRefusedAndReported) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>",
                                "<a id=\"l\" target=\"_blank\" href=\"/other.html\">x</a>"));
  site_.add("/assets/page.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){report({what:'loaded'});});");
  std::vector<std::string> requested;
  WindowSettings settings = main_window();
  settings.webview.on_new_window = [&](const WebView&, std::string_view url) {
    requested.emplace_back(url);
  };
  build({settings});
  ASSERT_TRUE(report("loaded"));
  // Evaluated scripts act for the user, so the page's pop-up rules do not block the click.
  ASSERT_TRUE(app_->webview("main")->eval(
      "document.getElementById('l').click();setTimeout(function(){report({what:'after'});},300);"));
  // The request reaches the handler on its own time, not by the page's next report.
  ASSERT_TRUE(spin_until([&] { return !requested.empty(); }));
  ASSERT_TRUE(report("after"));
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0], "veldro://localhost/other.html");
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(GtkAppTest, DownloadsGoThroughTheDownloadHandler) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>",
                                "<a id=\"d\" download href=\"/files/report.bin\">x</a>"));
  site_.add("/files/report.bin", "bytes");
  site_.add("/assets/page.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){report({what:'loaded'});});");
  std::vector<std::string> requested;
  WindowSettings settings = main_window();
  settings.webview.on_download = [&](const WebView&, std::string_view url) {
    requested.emplace_back(url);
    return false;
  };
  build({settings});
  ASSERT_TRUE(report("loaded"));
  ASSERT_TRUE(app_->webview("main")->eval("document.getElementById('d').click();"));
  ASSERT_TRUE(spin_until([&] { return !requested.empty(); }));
  EXPECT_EQ(requested[0], "veldro://localhost/files/report.bin");
  spin_for(300ms);
  // Refused: nothing was written to the download folder.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const char* folder : {"Downloads", ""}) {
    const std::filesystem::path place = std::filesystem::path(home) / folder / "report.bin";
    EXPECT_FALSE(std::filesystem::exists(place)) << place;
  }
}

TEST_F(GtkAppTest, ALoadThatNeverCommitsLeavesThePageAndItsChannels) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/files/report.bin", "bytes");
  std::optional<Channel> channel;
  Builder builder = subscribing(channel);
  std::vector<std::string> downloads;
  WindowSettings settings = main_window();
  settings.webview.on_download = [&](const WebView&, std::string_view url) {
    downloads.emplace_back(url);
    return false;
  };
  build({settings}, std::move(builder), {{"subscribe", GrantTarget::kWindow, "main", true}});
  ASSERT_TRUE(spin_until([&] { return channel.has_value() && finished("main"); }));
  {
    std::lock_guard lock(mutex_);
    loads_.clear();
  }

  // The response is a download, refused: the navigation ends before a new document begins.
  ASSERT_TRUE(app_->webview("main")->eval("location.href='/files/report.bin';"));
  ASSERT_TRUE(spin_until([&] { return !downloads.empty(); }));
  spin_for(300ms);
  EXPECT_EQ(app_->webview("main")->url().value_or(""), "veldro://localhost/index.html");
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(loads_.empty());
  }
  ASSERT_TRUE(channel->send(Value::parse(R"({"n":1})")));
  auto sent = report("channel");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["m"], Value::parse(R"({"n":1})"));
}

// A load that ends in an error is told, with its address: the application may not wait for a
// page that is not coming. A navigation refused (or a refused download, above) is no failure.
TEST_F(GtkAppTest, ALoadThatFailsIsToldWithItsAddress) {
  site_.add("/index.html", page(""));
  WindowSettings settings = main_window();
  settings.webview.on_navigation = [](const WebView&, std::string_view url) {
    return url.find("refused") == std::string_view::npos;
  };
  build({settings});
  ASSERT_TRUE(spin_until([&] { return finished("main"); }));
  const auto failed = [&]() -> std::vector<std::string> {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, load] : loads_) {
      if (load.event == PageLoadEvent::kFailed) out.push_back(label + " " + load.url);
    }
    return out;
  };
  ASSERT_TRUE(app_->webview("main")->eval("location.href='/refused.html';"));
  spin_for(300ms);
  EXPECT_TRUE(failed().empty());
  // Nothing listens there (a port just let go): the connection is refused.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/page.html";
  ASSERT_TRUE(app_->webview("main")->navigate(url));
  ASSERT_TRUE(spin_until([&] { return !failed().empty(); }));
  EXPECT_EQ(failed(), std::vector<std::string>{"main " + url});
}

// ---- windows

TEST_F(GtkAppTest, AWindowCarriesItsSettings) {
  site_.add("/index.html", page(""));
  WindowSettings settings = main_window();
  settings.transparent = true;
  settings.webview.transparent = true;
  settings.decorations = false;
  settings.always_on_top = true;
  settings.skip_taskbar = true;
  settings.focus = false;
  settings.resizable = false;
  settings.visible = false;
  build({settings});

  auto window = app_->window("main");
  ASSERT_TRUE(window);
  auto* native = static_cast<GtkWindow*>(window->native_handle());
  ASSERT_NE(native, nullptr);
  EXPECT_FALSE(gtk_window_get_decorated(native));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(native));
  EXPECT_TRUE(gtk_window_get_skip_pager_hint(native));
  EXPECT_FALSE(gtk_window_get_focus_on_map(native));
  EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(native)));
  EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(native)),
            gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(native))));
  WebKitWebView* view = find_web_view(GTK_WIDGET(native));
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
  GdkRGBA background{};
  webkit_web_view_get_background_color(view, &background);
  EXPECT_EQ(background.alpha, 0.0);

  EXPECT_EQ(window->is_visible().value_or(true), false);
  ASSERT_TRUE(window->show());
  EXPECT_EQ(window->is_visible().value_or(false), true);
  ASSERT_TRUE(window->set_size({300, 150}));
  ASSERT_TRUE(window->set_position({40, 50}));
  EXPECT_TRUE(spin_until(
      [&] {
        return window->inner_size().value_or(PhysicalSize{}) == PhysicalSize{300, 150} &&
               window->outer_position().value_or(PhysicalPosition{}) == PhysicalPosition{40, 50};
      },
      30s))
      << window->inner_size()->width << "x" << window->inner_size()->height << " at "
      << window->outer_position()->x << "," << window->outer_position()->y;
  // Not resizable: a size asked for as a person or a window manager would is refused.
  gtk_window_resize(native, 500, 400);
  spin_for(500ms);
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{300, 150}));
  auto monitor = window->primary_monitor();
  ASSERT_TRUE(monitor && monitor->has_value());
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1280, 800}));
  ASSERT_TRUE(window->hide());
  EXPECT_EQ(window->is_visible().value_or(true), false);
}

// A window of a fixed size has the size it is given, whatever its page: also after the page's
// web process ended and the page was loaded again (WebKit then gives the view its page's size as
// its natural size, which a fixed window of GTK's own would not shrink below).
TEST_F(GtkAppTest, AFixedWindowTakesItsSizeAfterItsPageWasLoadedAgain) {
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js", std::string(kReport) + "report({what:'loaded'});");
  WindowSettings settings = main_window();
  settings.resizable = false;
  build({settings});
  auto window = app_->window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->show());
  const auto sized = [&](PhysicalSize size) {
    return spin_until([&] { return window->inner_size().value_or(PhysicalSize{}) == size; }, 30s);
  };
  ASSERT_TRUE(window->set_size({656, 168}));
  ASSERT_TRUE(sized({656, 168}));
  ASSERT_TRUE(report("loaded"));
  {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  webkit_web_view_terminate_web_process(find_web_view(GTK_WIDGET(window->native_handle())));
  ASSERT_TRUE(spin_until([&] { return app_->webview("main")->reload().has_value(); }, 30s));
  ASSERT_TRUE(report("loaded"));
  for (const PhysicalSize size : {PhysicalSize{256, 32}, PhysicalSize{96, 32},
                                  PhysicalSize{656, 240}, PhysicalSize{256, 32}}) {
    ASSERT_TRUE(
        window->set_size({static_cast<double>(size.width), static_cast<double>(size.height)}));
    EXPECT_TRUE(sized(size)) << "asked " << size.width << "x" << size.height << ", is "
                             << window->inner_size()->width << "x" << window->inner_size()->height;
  }
}

TEST_F(GtkAppTest, TheContextIconBecomesTheDefaultWindowIcon) {
  site_.add("/index.html", page(""));
  static constexpr std::array<std::uint8_t, 16> kPixels = {255, 0, 0,   255, 0, 255, 0, 255,
                                                           0,   0, 255, 255, 9, 9,   9, 128};
  site_.set_icon(Icon{2, 2, kPixels});
  build({main_window()});

  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* pixbuf = static_cast<GdkPixbuf*>(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 2);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  EXPECT_EQ(gdk_pixbuf_get_pixels(pixbuf)[15], 128);
  g_list_free(icons);
}

// Window icons made at build time reach GTK as they are, and the full image is not read (here
// it is not even a whole image). Entries whose bytes do not match their sides, and entries with
// a zero side (whose expected bytes are none), are left out.
TEST_F(GtkAppTest, TheContextsWindowIconsAreHandedOverAsTheyAre) {
  site_.add("/index.html", page(""));
  static constexpr std::array<std::uint8_t, 16> kLarger = {1, 2, 3, 255, 4,  5,  6,  255,
                                                           7, 8, 9, 255, 10, 11, 12, 128};
  static constexpr std::array<std::uint8_t, 4> kSmaller = {13, 14, 15, 200};
  static constexpr std::array<std::uint8_t, 3> kBroken = {1, 2, 3};
  site_.set_icon(Icon{1024, 1024, {}});
  site_.set_window_icons({Icon{2, 2, kLarger}, Icon{0, 4, {}}, Icon{1, 1, kSmaller}, Icon{4, 0, {}},
                          Icon{1, 1, kBroken}});
  build({main_window()});

  GList* icons = gtk_window_get_default_icon_list();
  std::vector<std::vector<int>> seen;
  for (GList* at = icons; at != nullptr; at = at->next) {
    auto* pixbuf = static_cast<GdkPixbuf*>(at->data);
    const int width = gdk_pixbuf_get_width(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int last =
        (gdk_pixbuf_get_height(pixbuf) - 1) * gdk_pixbuf_get_rowstride(pixbuf) + (width - 1) * 4;
    seen.push_back({width, gdk_pixbuf_get_height(pixbuf), pixels[0], pixels[last + 3]});
  }
  g_list_free(icons);
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{2, 2, 1, 128}, {1, 1, 13, 200}}));
}

// A large icon reaches GTK in the sizes window managers use, its shape and colour kept.
TEST_F(GtkAppTest, ALargeContextIconBecomesWindowIconsOfTheUsualSizes) {
  site_.add("/index.html", page(""));
  constexpr std::uint32_t kWidth = 600, kHeight = 300;
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 10;
    pixels[i + 1] = 200;
    pixels[i + 2] = 30;
    pixels[i + 3] = 255;
  }
  site_.set_icon(Icon{kWidth, kHeight, pixels});
  build({main_window()});

  GList* icons = gtk_window_get_default_icon_list();
  std::vector<std::pair<int, int>> sizes;
  for (GList* at = icons; at != nullptr; at = at->next) {
    auto* pixbuf = static_cast<GdkPixbuf*>(at->data);
    sizes.emplace_back(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    const guchar* centre = gdk_pixbuf_get_pixels(pixbuf) +
                           gdk_pixbuf_get_rowstride(pixbuf) * (gdk_pixbuf_get_height(pixbuf) / 2) +
                           4 * (gdk_pixbuf_get_width(pixbuf) / 2);
    EXPECT_EQ(std::vector<int>(centre, centre + 4), (std::vector<int>{10, 200, 30, 255}));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{
                       {256, 128}, {128, 64}, {64, 32}, {48, 24}, {32, 16}, {16, 8}}));
}

TEST_F(GtkAppTest, ACloseRequestGoesThroughTheCloseHandler) {
  site_.add("/index.html", page(""));
  int asked = 0;
  bool prevent = true;
  WindowSettings settings = main_window();
  settings.on_close_requested = [&](const Window&, CloseRequest& request) {
    ++asked;
    if (prevent) request.prevent();
  };
  build({settings});
  auto window = app_->window("main");
  ASSERT_TRUE(window);

  gtk_window_close(static_cast<GtkWindow*>(window->native_handle()));
  // The close request comes from the main loop, on its own time.
  EXPECT_TRUE(spin_until([&] { return asked == 1; }));
  EXPECT_TRUE(app_->window("main"));

  prevent = false;
  gtk_window_close(static_cast<GtkWindow*>(window->native_handle()));
  EXPECT_TRUE(spin_until([&] { return !app_->window("main").has_value(); }));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(window->alive());
}

TEST_F(GtkAppTest, AChildWebViewCoversItsWindow) {
  site_.add("/index.html", page(""));
  site_.add("/child.html", page("<script src=\"/assets/child.js\"></script>"));
  site_.add("/assets/child.js",
            std::string(kReport) +
                "window.addEventListener('load',function(){report({what:'child',"
                "w:window.innerWidth,h:window.innerHeight});});");
  WindowSettings settings = main_window();
  settings.resizable = false;
  build({settings});
  auto window = app_->window("main");
  ASSERT_TRUE(window);

  WebViewSettings child;
  child.label = "cover";
  child.url = "child.html";
  child.transparent = true;
  auto added = window->add_child(child, {0, 0}, {360, 200});
  ASSERT_TRUE(added) << added.error().text();
  auto size = report("child");
  ASSERT_TRUE(size);
  EXPECT_EQ((*size)["w"], 360);
  EXPECT_EQ((*size)["h"], 200);
  EXPECT_EQ(added->window_label(), "main");
  EXPECT_EQ(window->webviews().size(), 2u);
  // The window's own page is still there, under the child.
  ASSERT_TRUE(app_->webview("main"));
  EXPECT_TRUE(app_->webview("main")->alive());
}

// The colour of the screen at the middle of `window`, as 0xRRGGBB.
std::optional<std::uint32_t> colour_at_middle(const Window& window) {
  auto at = window.outer_position();
  auto size = window.inner_size();
  if (!at || !size) return std::nullopt;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at->x + int(size->width) / 2,
                                 at->y + int(size->height) / 2, 1, 1);
  if (pixbuf == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  const std::uint32_t colour = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  g_object_unref(pixbuf);
  return colour;
}

// A child view created unseen draws its page all the same (its frames run), while the screen
// shows the page under it, and a click and the keyboard's focus stay with that page; shown, it is
// on screen with what it drew. Made while its window is hidden, it is the same once the window
// shows.
TEST_F(GtkAppTest, AnUnseenChildViewDrawsWhileThePageUnderItIsShownAndClicked) {
  const std::string clicks = "addEventListener('click',function(){report({what:'click',on:";
  site_.add("/index.html", page("<link rel=\"stylesheet\" href=\"/assets/red.css\">"
                                "<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/red.css", "html,body{margin:0;height:100%;background:#ff0000}");
  site_.add("/assets/page.js", std::string(kReport) + clicks + "'page'});});");
  site_.add("/child.html", page("<link rel=\"stylesheet\" href=\"/assets/green.css\">"
                                "<script src=\"/assets/child.js\"></script>"));
  site_.add("/assets/green.css", "html,body{margin:0;height:100%;background:#00ff00}");
  site_.add("/assets/child.js",
            std::string(kReport) + clicks +
                "'child'});});window.addEventListener('load',function(){requestAnimationFrame("
                "function(){requestAnimationFrame(function(){report({what:'drawn'});});});});");
  WindowSettings settings = main_window();
  settings.resizable = false;
  build({settings});
  auto window = app_->window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] { return colour_at_middle(*window) == 0xff0000u; }));

  auto* native = GTK_WINDOW(window->native_handle());
  GtkWidget* page_view = GTK_WIDGET(find_web_view(GTK_WIDGET(native)));
  gtk_widget_grab_focus(page_view);

  ASSERT_TRUE(window->hide());
  WebViewSettings child;
  child.label = "cover";
  child.url = "child.html";
  child.visible = false;  // and focused at creation, as by default
  auto added = window->add_child(child, {0, 0}, {360, 200});
  ASSERT_TRUE(added) << added.error().text();
  ASSERT_TRUE(window->show());
  EXPECT_TRUE(report("drawn")) << "the unseen view's frames never ran";
  EXPECT_EQ(colour_at_middle(*window), 0xff0000u);
  EXPECT_EQ(gtk_window_get_focus(native), page_view);
  auto at = window->outer_position();
  ASSERT_TRUE(at);
  ASSERT_TRUE(session::xdotool(
      {"mousemove", std::to_string(at->x + 180), std::to_string(at->y + 100), "click", "1"}));
  auto clicked = report("click");
  ASSERT_TRUE(clicked);
  EXPECT_EQ((*clicked)["on"], "page");
  // By now a frame it drew would have reached the screen.
  EXPECT_EQ(colour_at_middle(*window), 0xff0000u) << "the unseen view is on screen";

  ASSERT_TRUE(added->show());
  EXPECT_TRUE(spin_until([&] { return colour_at_middle(*window) == 0x00ff00u; }));
}

// The WebKit web processes that this test process spawned (their sandbox helpers aside).
std::size_t web_processes() {
  std::size_t count = 0;
  for (pid_t pid : fixtures::process_tree(getpid())) {
    if (fixtures::command_of(pid) == "WebKitWebProces") ++count;
  }
  return count;
}

TEST_F(GtkAppTest, WindowPagesShareOneWebProcessAndAChildViewHasItsOwn) {
  site_.add("/index.html", page(""));
  WindowSettings second = main_window();
  second.label = "second";
  build({main_window(), second});
  ASSERT_TRUE(spin_until([&] { return finished("main") && finished("second"); }));
  EXPECT_EQ(web_processes(), 1u);

  // The view that the others were related to goes; a new view joins the one that is left.
  ASSERT_TRUE(app_->window("main")->destroy());
  WindowSettings third = main_window();
  third.label = "third";
  ASSERT_TRUE(app_->create_window(third));
  ASSERT_TRUE(spin_until([&] { return finished("third"); }));
  EXPECT_EQ(web_processes(), 1u);
  // The page that was related to the destroyed one still loads in the process that is left.
  {
    std::lock_guard lock(mutex_);
    loads_.clear();
  }
  ASSERT_TRUE(app_->webview("second"));
  ASSERT_TRUE(app_->webview("second")->reload());
  ASSERT_TRUE(spin_until([&] { return finished("second"); }));

  // A child view over a window is kept apart from the page under it.
  WebViewSettings child;
  child.label = "cover";
  child.url = "index.html";
  ASSERT_TRUE(app_->window("second")->add_child(child, {0, 0}, {360, 200}));
  ASSERT_TRUE(spin_until([&] { return finished("cover"); }));
  EXPECT_EQ(web_processes(), 2u);
}

// A child view's process is its own and ends with it when it closes, wherever its page was: the
// view just made (its process still starting), its page just begun, or loaded. None of it prints
// on the standard error (a process told to wind down as it starts printed GLib criticals) or is
// told as a process that ended; the windows' process stays.
TEST_F(GtkAppTest, AClosedChildViewEndsItsProcessQuietly) {
  site_.add("/index.html", page(""));
  std::vector<std::string> ended;
  Builder builder;
  builder.on_web_process_ended([&ended](const WebView& webview, WebProcessEnd reason) {
    ended.push_back(webview.label() + " " + std::string(web_process_end_text(reason)));
  });
  build({main_window()}, std::move(builder));
  ASSERT_TRUE(spin_until([&] { return finished("main"); }));
  ASSERT_EQ(web_processes(), 1u);
  // What the processes started from now on print on the standard error goes to a file.
  const std::filesystem::path said =
      std::filesystem::temp_directory_path() / ("veldro-stderr-" + std::to_string(::getpid()));
  const int file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(2);
  ASSERT_EQ(::dup2(file, 2), 2);
  ::close(file);
  const auto began = [&](std::string_view label) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(loads_, [&](const auto& load) {
      return load.first == label && load.second.event == PageLoadEvent::kStarted;
    });
  };
  struct Case {
    const char* name;
    std::function<bool()> until;
  };
  const Case kCases[] = {
      {"just made", [] { return true; }},
      {"its page just begun", [&] { return began("cover"); }},
      {"loaded", [&] { return finished("cover"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      loads_.clear();
    }
    WebViewSettings child;
    child.label = "cover";
    child.url = "index.html";
    auto added = app_->window("main")->add_child(child, {0, 0}, {360, 200});
    ASSERT_TRUE(added);
    ASSERT_TRUE(spin_until(c.until, 30s));
    ASSERT_TRUE(added->close());
    ASSERT_TRUE(spin_until([] { return web_processes() == 1; }, 30s));
  }
  // Whatever a process printed as it ended has reached the file.
  spin_for(500ms);
  ::dup2(saved, 2);
  ::close(saved);
  auto text = base::read_bounded(said, 1u << 20);
  std::filesystem::remove(said);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("CRITICAL"), std::string::npos) << *text;
  EXPECT_TRUE(ended.empty());
  ASSERT_TRUE(app_->webview("main"));
  EXPECT_TRUE(app_->webview("main")->alive());
}

// ---- the web views' data

std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// WebKit's data (storage, caches, its HSTS list) lives in the application's own private folder,
// nowhere else; and a normal end leaves none of the sandbox's instance folders of this process.
TEST_F(GtkAppTest, WebDataStaysInTheApplicationsFolderAndTheEndLeavesNothingBehind) {
  namespace fs = std::filesystem;
  const fs::path data = std::getenv("XDG_DATA_HOME");
  const fs::path cache = std::getenv("XDG_CACHE_HOME");
  const fs::path instances = fs::path(g_get_user_runtime_dir()) / ".flatpak";
  const auto data_before = entries_of(data);
  const auto cache_before = entries_of(cache);
  site_.add("/index.html", page("<script src=\"/assets/page.js\"></script>"));
  site_.add("/assets/page.js", std::string(kReport) +
                                   "localStorage.setItem('kept', 'yes');"
                                   "report({what: 'stored', kept: localStorage.getItem('kept')});");
  build({main_window()});
  ASSERT_TRUE(report("stored"));

  const std::string mine = "webkit-" + std::to_string(::getpid()) + "-";
  auto instances_of_mine = [&] {
    std::size_t found = 0;
    for (const auto& name : entries_of(instances)) found += name.starts_with(mine);
    return found;
  };
  EXPECT_GT(instances_of_mine(), 0u) << "the sandbox made no instance folder to look for";
  for (const auto& name : entries_of(data)) {
    if (!data_before.contains(name)) {
      EXPECT_EQ(name, "test.veldro.gtk") << "in " << data;
    }
  }
  for (const auto& name : entries_of(cache)) {
    // Mesa's shader cache is the GL library's, not WebKit's.
    if (!cache_before.contains(name)) {
      EXPECT_EQ(name, "mesa_shader_cache") << "in " << cache;
    }
  }
  EXPECT_EQ(fs::status(data / "test.veldro.gtk").permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto kept = entries_of(data / "test.veldro.gtk" / "WebKit");
  kept.erase("cache");
  EXPECT_FALSE(kept.empty()) << "WebKit kept nothing of the page's storage in its folder";

  for (Window& window : app_->windows()) (void)window.destroy();
  app_.reset();  // the end of the application: the backend goes with it
  EXPECT_TRUE(spin_until([&] { return instances_of_mine() == 0; }, 60s))
      << instances_of_mine() << " instance folders left in " << instances;
  // This session's runtime folder had no other: the folder of instances goes too.
  EXPECT_FALSE(fs::exists(instances));
}

// At the end only this process's sandbox instances go, and their folder when nothing else is in
// it; an entry of that name that is no folder, and others' instances, stay.
TEST(SandboxInstances, OnlyThisProcesssGoAndTheirFolderWhenLeftEmpty) {
  namespace fs = std::filesystem;
  const std::string mine = "webkit-" + std::to_string(::getpid()) + "-";
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::set<std::string> left;  // empty: the folder of instances itself is gone
  };
  const Case cases[] = {
      {{mine + "1", mine + "12"}, {}, {}},
      {{mine + "1", "webkit-1-1", "app-org.example"}, {}, {"webkit-1-1", "app-org.example"}},
      {{mine + "2"}, {mine + "3"}, {mine + "3"}},
  };
  for (const Case& c : cases) {
    const fs::path runtime =
        fs::temp_directory_path() / ("veldro-instances-" + base::random_hex32());
    for (const auto& name : c.folders) fs::create_directories(runtime / ".flatpak" / name / "x");
    for (const auto& name : c.files) std::ofstream(runtime / ".flatpak" / name) << "x";
    remove_sandbox_instances(runtime);
    EXPECT_EQ(entries_of(runtime / ".flatpak"), c.left) << c.folders.front();
    EXPECT_EQ(fs::exists(runtime / ".flatpak"), !c.left.empty()) << c.folders.front();
    fs::remove_all(runtime);
  }
}

// At the end the sockets of bus proxies that a signal ended go, and the folder when it was not
// there before; live sockets, sockets there before the start and other entries stay.
TEST(ProxySockets, OnlyDeadSocketsOfThisRunGo) {
  namespace fs = std::filesystem;
  enum class Kind { kDead, kLive, kFile };
  struct Entry {
    std::string name;
    Kind kind;
    bool before;  // there before the start
  };
  struct Case {
    bool folder_before;
    std::vector<Entry> entries;
    std::set<std::string> left;
    bool folder_left;
  };
  const Case cases[] = {
      {false,
       {{"bus-proxy-A", Kind::kDead, false}, {"a11y-proxy-B", Kind::kDead, false}},
       {},
       false},
      {true, {{"bus-proxy-A", Kind::kDead, false}}, {}, true},
      {false,
       {{"bus-proxy-A", Kind::kDead, false},
        {"bus-proxy-L", Kind::kLive, false},
        {"bus-proxy-O", Kind::kDead, true},
        {"notes", Kind::kFile, false}},
       {"bus-proxy-L", "bus-proxy-O", "notes"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.front().name + (c.folder_before ? " (folder before)" : ""));
    const fs::path runtime = fs::temp_directory_path() / ("veldro-proxies-" + base::random_hex32());
    fs::create_directories(runtime);
    std::vector<int> listening;
    const auto make = [&](const Entry& entry) {
      const fs::path path = runtime / "webkitgtk" / entry.name;
      if (entry.kind == Kind::kFile) {
        std::ofstream(path) << "x";
        return;
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(fd, 1), 0);
      if (entry.kind == Kind::kLive) {
        listening.push_back(fd);
      } else {
        ::close(fd);  // its process ended: nobody listens
      }
    };
    if (c.folder_before) fs::create_directories(runtime / "webkitgtk");
    for (const Entry& entry : c.entries) {
      if (!entry.before) continue;
      fs::create_directories(runtime / "webkitgtk");
      make(entry);
    }
    const ProxySockets before = proxy_sockets(runtime);
    fs::create_directories(runtime / "webkitgtk");
    for (const Entry& entry : c.entries) {
      if (!entry.before) make(entry);
    }
    remove_dead_proxy_sockets(runtime, before);
    EXPECT_EQ(fs::exists(runtime / "webkitgtk"), c.folder_left);
    std::set<std::string> left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime / "webkitgtk", error)) {
      left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, c.left);
    for (int fd : listening) ::close(fd);
    fs::remove_all(runtime);
  }
}

// After a Ctrl+C the proxies had the signal too: a socket still listened on when the end first
// looks (its proxy not yet ended) is looked at again until it is refused, and goes; one that stays
// listened on (a proxy that had no signal and removes its own later) is kept once the wait is over.
TEST(ProxySockets, AfterAnInterruptAProxyThatEndsLateLosesItsSocket) {
  namespace fs = std::filesystem;
  const fs::path runtime = fs::temp_directory_path() / ("veldro-proxies-" + base::random_hex32());
  fs::create_directories(runtime);
  const ProxySockets before = proxy_sockets(runtime);
  fs::create_directories(runtime / "webkitgtk");
  const auto listen_at = [&](const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  (runtime / "webkitgtk" / name).c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  // Ends right after the first look: the look is answered, then nobody listens.
  const int ending = listen_at("bus-proxy-E");
  std::thread proxy([ending] {
    const int client = ::accept(ending, nullptr, nullptr);
    if (client >= 0) ::close(client);
    ::close(ending);
  });
  remove_dead_proxy_sockets(runtime, before, std::chrono::steady_clock::now() + 30s);
  proxy.join();
  EXPECT_FALSE(fs::exists(runtime / "webkitgtk"));

  fs::create_directories(runtime / "webkitgtk");
  const int live = listen_at("bus-proxy-L");
  remove_dead_proxy_sockets(runtime, before, std::chrono::steady_clock::now() + 50ms);
  EXPECT_TRUE(fs::exists(runtime / "webkitgtk" / "bus-proxy-L"));
  ::close(live);
  fs::remove_all(runtime);
}

// ---- the main thread

TEST_F(GtkAppTest, OtherThreadsWaitOnTheMainThreadWithABound) {
  site_.add("/index.html", page(""));
  build({main_window()});
  std::optional<std::expected<bool, Error>> answer;
  std::thread worker(
      [&] { answer = app_->call_on_main<bool>([&] { return app_->is_main_thread(); }, 30s); });
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, 60s));
  worker.join();
  ASSERT_TRUE(*answer);
  EXPECT_TRUE(**answer);

  // Nobody runs the loop: the bound ends the wait and the task never runs.
  bool ran = false;
  std::thread waiter([&] { answer = app_->call_on_main<bool>([&] { return ran = true; }, 200ms); });
  waiter.join();
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind, ErrorKind::kTimeout);
  spin_for(50ms);
  EXPECT_FALSE(ran);
}

// A desktop test's wait loop runs everything the main context has to do while its condition is
// slow to check (a look at the screen on a loaded machine takes longer than the loop's own wake-up
// tick): GTK's layout and drawing and idle work, below the default priority, still get their turn.
TEST(WaitLoopTest, ASlowConditionLeavesWorkBelowTheDefaultPriorityItsTurn) {
  const struct {
    const char* what;
    int priority;
  } cases[] = {
      {"layout", G_PRIORITY_HIGH_IDLE + 10},
      {"drawing", G_PRIORITY_HIGH_IDLE + 20},
      {"idle work", G_PRIORITY_DEFAULT_IDLE},
  };
  for (const auto& c : cases) {
    bool ran = false;
    const guint source = g_idle_add_full(
        c.priority,
        [](gpointer ran) -> gboolean {
          *static_cast<bool*>(ran) = true;
          return G_SOURCE_REMOVE;
        },
        &ran, nullptr);
    const bool met = spin_until(
        [&] {
          std::this_thread::sleep_for(15ms);  // longer than the loop's tick
          return ran;
        },
        3s);
    if (!ran) g_source_remove(source);
    EXPECT_TRUE(met) << c.what << " never ran while the loop waited";
  }
}

TEST_F(GtkAppTest, RunEndsWithTheCodeOfAnExitFromAnotherThread) {
  site_.add("/index.html", page(""));
  build({main_window()});
  App app = *app_;
  std::thread other([app] {
    std::this_thread::sleep_for(100ms);
    app.exit(7);
  });
  EXPECT_EQ(app.run(), 7);
  other.join();
}

// ---- single instance, with real processes

// A child process whose standard output is read line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& program = "/proc/self/exe") {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // Generous bounds: each child is a sanitized program starting WebKit, on a loaded machine.
  std::optional<std::string> line(std::chrono::milliseconds bound = 90s) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // A line that starts with `prefix`, skipping others.
  std::optional<std::string> line_starting(std::string_view prefix) {
    while (auto next = line()) {
      if (next->starts_with(prefix)) return next;
    }
    return std::nullopt;
  }
  std::optional<int> wait(std::chrono::milliseconds bound = 90s) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

TEST(SingleInstanceProcessTest, ASecondLaunchExitsZeroAndTheFirstReceivesIt) {
  Child first({"fixture", "--fixture-app"});
  ASSERT_EQ(first.line_starting("ready"), "ready");
  Child second({"fixture", "--fixture-app", "--open", "x y"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.line_starting("second-launch"), "second-launch --fixture-app|--open|x y");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstanceProcessTest, ARestartIsAFreshInstanceWithNoInheritedDescriptors) {
  Child first({"fixture", "--fixture-app", "--restart-on-second-launch"});
  auto fds = first.line_starting("fds");
  ASSERT_TRUE(fds);
  ASSERT_EQ(first.line_starting("ready"), "ready");
  {
    Child second({"fixture", "--fixture-app"});
    EXPECT_EQ(second.wait(), 0);
  }
  // The restarted program inherits no descriptor and claims the instance again instead of
  // handing itself over.
  EXPECT_EQ(first.line_starting("fds"), "fds 0");
  ASSERT_EQ(first.line_starting("ready"), "ready");
  Child third({"fixture", "--fixture-app", "third"});
  EXPECT_EQ(third.wait(), 0);
  EXPECT_EQ(first.line_starting("second-launch"), "second-launch --fixture-app|third");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstanceProcessTest, ARestartAfterAnUpdateStartsTheNewProgram) {
  char pattern[] = "/tmp/veldro-update-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path program = folder / "veldro";
  std::filesystem::copy_file("/proc/self/exe", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  {
    Child first({program.string(), "--fixture-app", "--restart-on-second-launch"}, program);
    ASSERT_EQ(first.line_starting("ready"), "ready");
    // An update replaces the file under the running program.
    std::filesystem::copy_file("/proc/self/exe", folder / "veldro.new");
    std::filesystem::rename(folder / "veldro.new", program);
    {
      Child second({program.string(), "--fixture-app"}, program);
      EXPECT_EQ(second.wait(), 0);
    }
    ASSERT_EQ(first.line_starting("ready"), "ready");
    const auto running =
        std::filesystem::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe");
    EXPECT_EQ(running, program);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
  }
  std::filesystem::remove_all(folder);
}

// ---- the application the process tests start

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::stoi(entry.path().filename().string()) > 2) ++count;
  }
  return count - 1;  // the iterator's own
}

int run_fixture_app(int argc, char** argv) {
  std::printf("fds %zu\n", open_descriptors());
  std::fflush(stdout);
  std::vector<std::string> args(argv, argv + argc);
  const bool restart =
      std::find(args.begin(), args.end(), "--restart-on-second-launch") != args.end();
  auto launch = make_backend(BackendOptions{"test.veldro.fixture", true, args});
  if (!launch) {
    std::fprintf(stderr, "fixture: %s\n", launch.error().text().c_str());
    return 2;
  }
  if (launch->handed_over) return 0;

  Site site;
  site.add("/index.html", page(""));
  Builder builder;
  builder.on_page_load([](const WebView&, const PageLoad& load) {
    if (load.event == PageLoadEvent::kFinished) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  });
  builder.on_second_launch([restart](App& app, std::vector<std::string> received, std::string) {
    std::string joined;
    for (std::size_t i = 1; i < received.size(); ++i) joined += (i > 1 ? "|" : "") + received[i];
    std::printf("second-launch %s\n", joined.c_str());
    std::fflush(stdout);
    // Once only: the restarted program keeps its arguments and environment.
    if (restart && std::getenv("VELDRO_FIXTURE_RESTARTED") == nullptr) {
      ::setenv("VELDRO_FIXTURE_RESTARTED", "1", 1);
      app.restart();
    }
  });
  WindowSettings settings = main_window();
  settings.visible = false;
  auto app = builder.build(site.context({settings}, {}), launch->backend);
  if (!app) {
    std::fprintf(stderr, "fixture: %s\n", app.error().text().c_str());
    return 2;
  }
  return app->run();
}

}  // namespace
}  // namespace platform::webview::gtk

int main(int argc, char** argv) {
  using namespace platform::webview::gtk;
  if (auto status = session::reenter_in_session(argc, argv)) return *status;
  set_page_extension_folder(VELDRO_PAGE_EXTENSIONS);
  if (argc > 1 && std::string_view(argv[1]) == "--fixture-app") return run_fixture_app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
