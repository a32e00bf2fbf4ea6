// Tests of the helper host's option checks, the helper's command line and environment, and the
// socket path rules.
#include "driver/sdk/embedded_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "driver/sdk/embedded_endpoint.h"
#include "testing/scoped_env.h"

namespace qor::sdk {
namespace {

EmbeddedDriverHostOptions base_options() {
  return {.binary_path = "/opt/qor/qor-driver", .host_bundle_id = "com.veldro.app"};
}

TEST(EmbeddedOptions, DefaultsWhenAbsent) {
  auto validated = validate_options(base_options());
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->startup_timeout.count(), 10'000);
  EXPECT_EQ(validated->shutdown_timeout.count(), 2'000);
  EXPECT_EQ(validated->permission_mode, SessionPermissionMode::kStandard);
  EXPECT_FALSE(validated->approve_capability_manifest);
  EXPECT_FALSE(validated->dangerously_bypass_approvals);
}

TEST(EmbeddedOptions, GivenValuesPassThrough) {
  auto options = base_options();
  options.startup_timeout_ms = 1'111;
  options.shutdown_timeout_ms = 2'222;
  options.inherit_stderr = true;
  options.no_overlay = true;
  options.socket_path = "/run/q.sock";
  options.environment = {{"LANG", "C"}};
  auto validated = validate_options(options);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->startup_timeout.count(), 1'111);
  EXPECT_EQ(validated->shutdown_timeout.count(), 2'222);
  EXPECT_TRUE(validated->inherit_stderr);
  EXPECT_TRUE(validated->no_overlay);
  EXPECT_EQ(validated->socket_path, "/run/q.sock");
  EXPECT_EQ(validated->environment, options.environment);
  EXPECT_EQ(validated->binary_path, "/opt/qor/qor-driver");
  EXPECT_EQ(validated->host_bundle_id, "com.veldro.app");
}

TEST(EmbeddedOptions, HugeTimeoutsSaturate) {
  constexpr auto kLongest = std::chrono::milliseconds::max();
  for (const std::uint64_t given :
       {std::numeric_limits<std::uint64_t>::max(),
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}) {
    auto options = base_options();
    options.startup_timeout_ms = given;
    options.shutdown_timeout_ms = given;
    auto validated = validate_options(options);
    ASSERT_TRUE(validated) << given;
    EXPECT_EQ(validated->startup_timeout, kLongest) << given;
    EXPECT_EQ(validated->shutdown_timeout, kLongest) << given;
  }
}

TEST(EmbeddedOptions, ChecksInOrder) {
  using Change = void (*)(EmbeddedDriverHostOptions&);
  const struct {
    const char* name;
    Change change;
    std::optional<std::string> error;
  } cases[] = {
      {"binary blank", [](auto& o) { o.binary_path = "   "; }, "binary_path must not be empty"},
      {"binary relative", [](auto& o) { o.binary_path = "bin/qor"; },
       "binary_path must be absolute"},
      {"binary before bundle",
       [](auto& o) {
         o.binary_path = "";
         o.host_bundle_id = "";
       },
       "binary_path must not be empty"},
      {"bundle 255 bytes", [](auto& o) { o.host_bundle_id = std::string(255, 'a'); }, std::nullopt},
      {"bundle 256 bytes", [](auto& o) { o.host_bundle_id = std::string(256, 'a'); },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle 128 two-byte characters",
       [](auto& o) {
         o.host_bundle_id.clear();
         for (int i = 0; i < 128; ++i) o.host_bundle_id += "\xC3\xA9";
       },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle space", [](auto& o) { o.host_bundle_id = "com x"; },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle tab", [](auto& o) { o.host_bundle_id = "com\tx"; },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle no-break space", [](auto& o) { o.host_bundle_id = "com\u00A0x"; },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle ideographic space", [](auto& o) { o.host_bundle_id = "com\u3000x"; },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle leading space", [](auto& o) { o.host_bundle_id = " com.x"; },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"bundle C1 control", [](auto& o) { o.host_bundle_id = "com\u0085x"; },
       "host_bundle_id must be 1-255 non-whitespace, non-control characters"},
      {"zero startup", [](auto& o) { o.startup_timeout_ms = 0; },
       "startup and shutdown timeouts must be positive"},
      {"zero shutdown", [](auto& o) { o.shutdown_timeout_ms = 0; },
       "startup and shutdown timeouts must be positive"},
      {"conflicting manifest paths",
       [](auto& o) {
         o.capability_manifest_path = "/a";
         o.session_policy_path = "/b";
       },
       "capability_manifest_path conflicts with deprecated session_policy_path"},
      {"equal manifest paths",
       [](auto& o) {
         o.capability_manifest_path = "/a";
         o.session_policy_path = "/a";
         o.capability_manifest_approved = true;
       },
       std::nullopt},
      {"blank manifest",
       [](auto& o) {
         o.capability_manifest_path = " ";
         o.capability_manifest_approved = true;
       },
       "capability manifest path must not be empty"},
      {"approval without manifest", [](auto& o) { o.capability_manifest_approved = true; },
       "capability manifest path and approval acknowledgement must be supplied together"},
      {"manifest without approval", [](auto& o) { o.capability_manifest_path = "/m"; },
       "capability manifest path and approval acknowledgement must be supplied together"},
      {"standard with bypass", [](auto& o) { o.dangerously_bypass_approvals = true; },
       "dangerously_bypass_approvals is valid only in unrestricted mode"},
      {"bounded without manifest",
       [](auto& o) { o.permission_mode = SessionPermissionMode::kBounded; },
       "bounded mode requires a capability manifest"},
      {"bounded with bypass",
       [](auto& o) {
         o.permission_mode = SessionPermissionMode::kBounded;
         o.capability_manifest_path = "/m";
         o.capability_manifest_approved = true;
         o.dangerously_bypass_approvals = true;
       },
       "bounded mode cannot bypass runtime approvals"},
      {"unrestricted without bypass",
       [](auto& o) { o.permission_mode = SessionPermissionMode::kUnrestricted; },
       "unrestricted mode requires dangerously_bypass_approvals=true"},
      {"caller variable with equals sign",
       [](auto& o) {
         o.environment = {{"HOME=x", "v"}};
       },
       "environment variable HOME=x is not in the embedded safe allowlist"},
      {"caller LC_ name with equals sign",
       [](auto& o) {
         o.environment = {{"LC_X=Y", "v"}};
       },
       "environment variable LC_X=Y is not in the embedded safe allowlist"},
      {"caller LC_ name with NUL",
       [](auto& o) {
         o.environment = {{std::string("LC_X\0Y", 6), "v"}};
       },
       "environment variable " + std::string("LC_X\0Y", 6) +
           " is not in the embedded safe allowlist"},
      {"caller variable with NUL in value",
       [](auto& o) {
         o.environment = {{"HOME", std::string("a\0b", 3)}};
       },
       "environment variable HOME is not in the embedded safe allowlist"},
      {"caller managed name",
       [](auto& o) {
         o.environment = {{"QOR_DRIVER_POLICY_FILE", "/p"}};
       },
       "environment variable QOR_DRIVER_POLICY_FILE is not in the embedded safe allowlist"},
      {"caller lower-case allowed name",
       [](auto& o) {
         o.environment = {{"lang", "C"}};
       },
       std::nullopt},
      {"relative socket", [](auto& o) { o.socket_path = "qor.sock"; },
       "Unix socket_path must be absolute"},
  };
  for (const auto& c : cases) {
    auto options = base_options();
    c.change(options);
    const auto validated = validate_options(std::move(options));
    if (c.error) {
      ASSERT_FALSE(validated) << c.name;
      EXPECT_EQ(validated.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(validated) << c.name << ": " << validated.error();
    }
  }
}

TEST(EmbeddedOptions, DeprecatedPolicyPathBecomesTheManifest) {
  auto options = base_options();
  options.session_policy_path = "/policy.yaml";
  options.session_policy_approved = true;
  auto validated = validate_options(options);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->capability_manifest_path, "/policy.yaml");
  EXPECT_TRUE(validated->approve_capability_manifest);
}

TEST(ServeArgs, TenFixedThenTheFlagsThatApply) {
  auto plain = validate_options(base_options());
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      serve_args(*plain, "/tmp/q.sock"),
      (std::vector<std::string>{
          "serve", "--embedded", "--parent-liveness-stdio", "--no-permissions-gate", "--socket",
          "/tmp/q.sock", "--host-bundle-id", "com.veldro.app", "--permission-mode", "standard"}));
  auto options = base_options();
  options.permission_mode = SessionPermissionMode::kUnrestricted;
  options.dangerously_bypass_approvals = true;
  options.capability_manifest_path = "/m.yaml";
  options.capability_manifest_approved = true;
  options.no_overlay = true;
  auto full = validate_options(options);
  ASSERT_TRUE(full) << full.error();
  const auto args = serve_args(*full, "/tmp/q.sock");
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(args[9], "unrestricted");
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 10, args.end()),
      (std::vector<std::string>{"--capability-manifest", "/m.yaml", "--approve-capability-manifest",
                                "--dangerously-bypass-approvals", "--no-overlay"}));
  EXPECT_EQ(mcp_configuration(*full, "/tmp/q.sock"),
            (EmbeddedMcpConfiguration{"/opt/qor/qor-driver",
                                      {"mcp", "--embedded", "--socket", "/tmp/q.sock",
                                       "--host-bundle-id", "com.veldro.app"},
                                      {}}));
}

TEST(EnvironmentNames, AllowedAndManagedLists) {
  for (const char* name : {"PATH", "path", "LC_ALL", "lc_time", "LC_", "QOR_LOG",
                           "QOR_DRIVER_WINDOW_CHANGE_TIMEOUT_MS", "dbus_session_bus_address"}) {
    EXPECT_TRUE(allowed_environment_name(name)) << name;
  }
  for (const char* name : {"", "LC", "LCX_ALL", "SSH_AUTH_SOCK", "LD_PRELOAD", "PATH ",
                           "QOR_DRIVER_POLICY_FILE", "QOR_DRIVER_EMBEDDED_HOST_PID"}) {
    EXPECT_FALSE(allowed_environment_name(name)) << name;
  }
  EXPECT_TRUE(inherited_managed_environment_name("qor_driver_policy_file"));
  EXPECT_TRUE(inherited_managed_environment_name("QOR_DRIVER_CAPABILITY_MANIFEST_APPROVED"));
  EXPECT_FALSE(inherited_managed_environment_name("PATH"));
  EXPECT_FALSE(inherited_managed_environment_name(""));
}

TEST(SafeEnvironment, InheritedFilteredCallerWinsSortedByUpperName) {
  const std::vector<std::string> inherited = {
      "path=/usr/bin",
      "HOME=/home/inherited",
      "SSH_AUTH_SOCK=/run/agent",
      "LD_PRELOAD=/evil.so",
      "qor_driver_policy_file=/etc/policy.yaml",
      "QOR_DRIVER_EMBEDDED_HOST_PID=1",
      "LC_ALL=C",
      "LC_ALL=C.UTF-8",
      "NOEQUALS",
  };
  const auto env = safe_environment(inherited, {{"HOME", "/home/caller"}, {"DISPLAY", ":9"}});
  EXPECT_EQ(env, (std::vector<EmbeddedEnvironmentVariable>{
                     {"DISPLAY", ":9"},
                     {"HOME", "/home/caller"},
                     {"LC_ALL", "C.UTF-8"},
                     {"path", "/usr/bin"},
                     {"QOR_DRIVER_POLICY_FILE", "/etc/policy.yaml"},
                 }));
}

TEST(SocketPath, LengthAndForm) {
  EXPECT_TRUE(validate_socket_path("/" + std::string(102, 'a')));
  EXPECT_EQ(validate_socket_path("/" + std::string(103, 'a')).error(),
            "socket_path exceeds the portable Unix socket length limit");
  EXPECT_EQ(validate_socket_path(" \t").error(), "socket_path must not be empty");
  EXPECT_EQ(validate_socket_path("q.sock").error(), "Unix socket_path must be absolute");
}

}  // namespace
}  // namespace qor::sdk
