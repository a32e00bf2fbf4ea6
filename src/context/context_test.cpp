// The generated application context: identity, the window "main", the policy, the grant
// matrix of all 22 commands, the permission catalogue, the updater settings, the icon, and the
// embedded front end against the files it was generated from.
#include "src/context/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "platform/webview/headless/headless.h"
#include "platform/webview/origin.h"

namespace veldro::context {
namespace {

namespace fs = std::filesystem;
namespace wv = platform::webview;
using base::json::Value;

const wv::AppContext& context() {
  static const wv::AppContext c = build();
  return c;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The 22 commands and the label each is granted to.
struct Grant {
  std::string_view command;
  std::string_view label;  // "main" is a window grant, the others web-view grants
};
constexpr Grant kGrants[] = {
    {"access_saved", "main"},
    {"cancel_connection", "main"},
    {"console_address", "main"},
    {"expand_setup", "main"},
    {"forget_access", "main"},
    {"link_device", "main"},
    {"open_console", "main"},
    {"open_in_browser", "main"},
    {"quit_app", "main"},
    {"desktop_consent", "desktop-consent"},
    {"desktop_pair_pending", "desktop-consent"},
    {"desktop_permission_status", "desktop-consent"},
    {"desktop_permissions", "desktop-consent"},
    {"desktop_restart", "desktop-consent"},
    {"desktop_return", "desktop-consent"},
    {"desktop_stop", "desktop-consent"},
    {"workspace_handshake", "notch"},
    {"workspace_notifications", "notch"},
    {"workspace_notify", "notch"},
    {"workspace_request", "notch"},
    {"workspace_save", "notch"},
    {"workspace_share", "notch"},
};

TEST(ContextTest, Identity) {
  const wv::PackageInfo& p = context().package;
  EXPECT_EQ(p.product_name, "VeldroBot");
  EXPECT_EQ(p.product_name, kProductName);
  EXPECT_EQ(p.version, kVersion);
  EXPECT_EQ(p.version, "0.1.21");
  EXPECT_EQ(std::tuple(p.version_major, p.version_minor, p.version_patch), std::tuple(0, 1, 21));
  EXPECT_EQ(p.package_name, "veldro-ruvo");
  EXPECT_EQ(p.description.size(), 64u);
  EXPECT_EQ(p.authors, "");
  EXPECT_FALSE(p.identifier.empty());
}

TEST(ContextTest, TheOnlyStartUpWindowIsAHiddenFramelessMain) {
  ASSERT_EQ(context().windows.size(), 1u);
  const wv::WindowSettings& w = context().windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "VeldroBot");
  EXPECT_EQ(w.webview.url, "index.html");
  EXPECT_EQ(w.inner_size, (wv::LogicalSize{360, 106}));
  EXPECT_FALSE(w.position);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.focus);
  EXPECT_TRUE(w.focusable);
  EXPECT_TRUE(w.transparent && w.webview.transparent);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.shadow);
  EXPECT_FALSE(w.webview.accept_first_mouse);
  EXPECT_FALSE(w.webview.devtools);
  EXPECT_TRUE(w.webview.drag_drop_handler);
  EXPECT_TRUE(w.private_api);
}

TEST(ContextTest, ThePolicyHasFiveDirectivesAndNoOutsideOrigin) {
  EXPECT_EQ(wv::csp_text(context().csp),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
}

TEST(ContextTest, TheAccessTableGrantsEachCommandToOneLocalLabel) {
  ASSERT_EQ(context().access.size(), 22u);
  std::map<std::string, const wv::CommandGrant*> table;
  for (const wv::CommandGrant& grant : context().access) table[grant.command] = &grant;
  ASSERT_EQ(table.size(), 22u);
  for (const Grant& expected : kGrants) {
    const wv::CommandGrant* grant = table[std::string(expected.command)];
    ASSERT_NE(grant, nullptr) << expected.command;
    EXPECT_EQ(grant->label, expected.label) << expected.command;
    EXPECT_EQ(grant->target,
              expected.label == "main" ? wv::GrantTarget::kWindow : wv::GrantTarget::kWebView)
        << expected.command;
    EXPECT_TRUE(grant->local) << expected.command;
  }
}

TEST(ContextTest, ThePermissionCatalogueHasAnAllowAndADenyPerCommand) {
  ASSERT_EQ(context().permissions.size(), 1u);
  const auto& permissions = context().permissions[0].permissions;
  ASSERT_EQ(permissions.size(), 44u);
  std::set<std::string> identifiers;
  for (const wv::Permission& p : permissions) identifiers.insert(p.identifier);
  EXPECT_EQ(identifiers.size(), 44u);
  for (const Grant& g : kGrants) {
    std::string dashed(g.command);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    auto allow = std::find_if(permissions.begin(), permissions.end(),
                              [&](const auto& p) { return p.identifier == "allow-" + dashed; });
    auto deny = std::find_if(permissions.begin(), permissions.end(),
                             [&](const auto& p) { return p.identifier == "deny-" + dashed; });
    ASSERT_NE(allow, permissions.end()) << g.command;
    ASSERT_NE(deny, permissions.end()) << g.command;
    EXPECT_EQ(allow->allowed_commands, std::vector<std::string>{std::string(g.command)});
    EXPECT_TRUE(allow->denied_commands.empty());
    EXPECT_EQ(deny->denied_commands, std::vector<std::string>{std::string(g.command)});
    EXPECT_TRUE(deny->allowed_commands.empty());
  }
}

TEST(ContextTest, TheUpdaterSettingsCarryTheOneTrustedKey) {
  ASSERT_EQ(context().plugins.size(), 1u);
  const Value& updater = context().plugins.at("updater");
  EXPECT_EQ(updater, Value::parse(R"({"pubkey":")" + std::string(kUpdaterPublicKey) +
                                  R"(","windows":{"installMode":"quiet"}})"));
  ASSERT_EQ(kUpdaterPublicKey.size(), 152u);
  auto decoded = base::base64_decode(kUpdaterPublicKey);
  ASSERT_TRUE(decoded);
  const std::string text(decoded->begin(), decoded->end());
  const std::size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  const std::string key_id = text.substr(39, newline - 39);
  const std::string key_line = text.substr(newline + 1, text.find('\n', newline + 1) - newline - 1);
  auto key = base::base64_decode(key_line);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);  // "Ed", the key id, the Ed25519 key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  // The comment names the id stored (little-endian) in the key line.
  std::string id_hex;
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex.push_back(kHex[(*key)[i] >> 4]);
    id_hex.push_back(kHex[(*key)[i] & 15]);
  }
  EXPECT_EQ(key_id, id_hex);
}

TEST(ContextTest, TheDefaultIconIsRawRgba) {
  const wv::Icon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 1024u);
  EXPECT_EQ(icon.height, 1024u);
  EXPECT_EQ(icon.rgba.size(), 4'194'304u);
  // Opaque in the middle, clear in the corner.
  EXPECT_EQ(icon.rgba[(512 * 1024 + 512) * 4 + 3], 0xff);
  EXPECT_EQ(icon.rgba[3], 0);
}

// Window managers get the icon in the sizes they use, made at build time: the start never reads
// the full image. Each copy keeps the shape (opaque in the middle, clear in the corner) and the
// colour of the full image at the same place.
TEST(ContextTest, TheWindowIconsArePreScaledCopiesOfTheDefaultIcon) {
  const wv::Icon& full = context().default_window_icon;
  const auto& icons = context().window_icons;
  std::vector<std::uint32_t> sizes;
  for (const wv::Icon& icon : icons) {
    SCOPED_TRACE(icon.width);
    sizes.push_back(icon.width);
    EXPECT_EQ(icon.height, icon.width);
    ASSERT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
    // Outside the full image's bytes: its pages stay untouched.
    EXPECT_TRUE(icon.rgba.data() >= full.rgba.data() + full.rgba.size() ||
                icon.rgba.data() + icon.rgba.size() <= full.rgba.data());
    const std::size_t middle = (std::size_t{icon.height} / 2 * icon.width + icon.width / 2) * 4;
    const std::size_t full_middle = (512 * 1024 + 512) * 4;
    for (int c = 0; c < 4; ++c) EXPECT_EQ(icon.rgba[middle + c], full.rgba[full_middle + c]) << c;
    EXPECT_EQ(icon.rgba[3], 0);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{256, 128, 64, 48, 32, 16}));
}

TEST(ContextTest, EveryEmbeddedFileDecompressesToItsSourceBytes) {
  const fs::path front = VELDRO_FRONT_DIR;
  std::set<std::string> keys_on_disk;
  std::vector<std::string> script_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(front)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + entry.path().lexically_relative(front).generic_string();
    keys_on_disk.insert(key);
    const wv::Asset* asset = context().assets.find(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = wv::brotli_decompress(asset->brotli);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(entry.path())) << key;
    if (key.ends_with(".js")) {
      script_hashes.push_back("'sha256-" + base::sha256_base64(read_file(entry.path())) + "'");
    }
  }
  std::set<std::string> keys_in_table;
  for (const wv::Asset& asset : context().assets.files)
    keys_in_table.insert(std::string(asset.path));
  EXPECT_EQ(keys_in_table, keys_on_disk);
  for (const char* page : {"/index.html", "/native-workspace.html", "/desktop-consent.html"}) {
    EXPECT_TRUE(keys_in_table.contains(page)) << page;
    ASSERT_TRUE(context().assets.page_hashes.contains(page)) << page;
    EXPECT_TRUE(context().assets.page_hashes.at(page).empty()) << page;
  }

  std::sort(script_hashes.begin(), script_hashes.end());
  auto global = context().assets.global_script_hashes;
  std::sort(global.begin(), global.end());
  EXPECT_EQ(global, script_hashes);
  for (const std::string& hash : global) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(ContextTest, PagesAreServedWithThePolicyAndEveryScriptHash) {
  std::string expected_script_src = "script-src 'self'";
  for (const std::string& hash : context().assets.global_script_hashes) {
    expected_script_src += " " + hash;
  }
  const std::string expected = "default-src 'self'; " + expected_script_src +
                               "; style-src 'self'; img-src 'self' data:; "
                               "connect-src ipc: http://ipc.localhost";
  struct Case {
    std::string_view url;
    std::string_view key;
  } cases[] = {
      {"veldro://localhost/", "/index.html"},
      {"veldro://localhost", "/index.html"},
      {"veldro://localhost/desktop-consent", "/desktop-consent.html"},
      {"veldro://localhost/native-workspace.html#/wimble-notch", "/native-workspace.html"},
      {"http://veldro.localhost/index.html", "/index.html"},
      // An address inside the query or path is text of the request, not another origin.
      {"veldro://localhost/?next=https://console.example.com/", "/index.html"},
      {"veldro://localhost/desktop-consent?from=https://console.example.com",
       "/desktop-consent.html"},
      {"veldro://localhost/https://console.example.com/", "/index.html"},
  };
  for (const Case& c : cases) {
    auto served = wv::serve_asset(context(), c.url);
    ASSERT_TRUE(served) << c.url;
    EXPECT_EQ(served->key, c.key) << c.url;
    EXPECT_EQ(served->mime_type, "text/html");
    EXPECT_EQ(served->csp, expected) << c.url;
  }
  for (const wv::Asset& asset : context().assets.files) {
    if (asset.path.ends_with(".html")) continue;
    auto served = wv::serve_asset(context(), wv::embedded_url(asset.path));
    ASSERT_TRUE(served) << asset.path;
    EXPECT_EQ(served->csp, std::nullopt) << asset.path;
  }
}

// Each of the 22 commands called from "main", from the notch page, from the consent view and
// from a remote page in each of them: only the granted label reaches the body.
TEST(ContextTest, GrantMatrix) {
  auto backend = wv::headless::Headless::create();
  std::vector<std::string> reached;
  wv::Builder builder;
  builder.invoke_handler([&](wv::Invoke& call) {
    reached.push_back(call.webview.label() + " " + call.command);
    call.responder.resolve(Value(nullptr));
    return true;
  });
  auto app = builder.build(build(), backend);
  ASSERT_TRUE(app) << app.error().text();
  wv::WindowSettings notch_settings;
  notch_settings.label = "notch";
  notch_settings.webview.url = "native-workspace.html#/wimble-notch";
  auto notch = app->create_window(notch_settings);
  ASSERT_TRUE(notch);
  wv::WebViewSettings consent;
  consent.label = "desktop-consent";
  consent.url = "desktop-consent.html";
  ASSERT_TRUE(notch->add_child(consent, {0, 0}, {192, 54}));
  backend->pump();

  const std::string_view callers[] = {"main", "notch", "desktop-consent"};
  for (const Grant& grant : kGrants) {
    for (std::string_view caller : callers) {
      for (bool remote : {false, true}) {
        reached.clear();
        std::optional<std::string> url;
        if (remote) url = "https://console.example.com/native-workspace.html";
        auto reply = backend->invoke(caller, std::string(grant.command), Value::object(), url);
        ASSERT_TRUE(reply.ready());
        const bool granted = !remote && caller == grant.label;
        SCOPED_TRACE(std::string(grant.command) + " from " + std::string(caller) +
                     (remote ? " (remote page)" : ""));
        if (granted) {
          EXPECT_EQ(reached, std::vector<std::string>{std::string(caller) + " " +
                                                      std::string(grant.command)});
          EXPECT_EQ(reply.get(), wv::Reply(Value(nullptr)));
        } else {
          EXPECT_TRUE(reached.empty());
          const std::string window = caller == "desktop-consent" ? "notch" : std::string(caller);
          EXPECT_EQ(reply.get(),
                    wv::Reply(std::unexpected(wv::refusal_text(grant.command, caller, window))));
        }
      }
    }
  }
}

}  // namespace
}  // namespace veldro::context
