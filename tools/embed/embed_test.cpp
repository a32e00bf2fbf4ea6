// veldro-embed run on a small front end: script hashes (external and inline), the asset table,
// and refusal of bad settings without writing anything.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::string_view kSettings = R"({
  "productName": "P", "version": "1.2.3", "identifier": "com.example.p", "packageName": "p",
  "description": "d", "authors": "", "privateApi": false,
  "windows": [{"label": "main", "url": "index.html", "title": "P", "width": 10, "height": 20}],
  "csp": [["default-src", "'self'"], ["connect-src", "{ipc-scheme}"]],
  "grants": [{"window": "main", "commands": ["b_cmd", "a_cmd"]}],
  "plugins": {"updater": {"pubkey": "{updater-public-key}", "n": 1}},
  "icon": {"width": 2, "height": 2}
})";

class EmbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("veldro-embed-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write_file(root_ / "front/index.html",
               "<html><head><script type=\"module\" src=\"/assets/app.js\"></script>"
               "<SCRIPT>inline()</SCRIPT></head></html>");
    write_file(root_ / "front/assets/app.js", "external()");
    write_file(root_ / "front/assets/style.css", "body{}");
    write_file(root_ / "app.json", kSettings);
  }
  void TearDown() override { fs::remove_all(root_); }

  int run() {
    const std::string command =
        std::string(VELDRO_EMBED) + " --config " + (root_ / "app.json").string() + " --front " +
        (root_ / "front").string() + " --out " + (root_ / "out").string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
};

std::string hash_of(std::string_view script) {
  return "'sha256-" + base::sha256_base64(script) + "'";
}

TEST_F(EmbedTest, HashesExternalAndInlineScripts) {
  ASSERT_EQ(run(), 0);
  const std::string code = read_file(root_ / "out/context_data.cpp");
  EXPECT_NE(code.find("c.assets.global_script_hashes.push_back(\"" + hash_of("external()") + "\")"),
            std::string::npos);
  EXPECT_NE(code.find("c.assets.page_hashes[\"/index.html\"] = {\"" + hash_of("inline()") + "\"}"),
            std::string::npos)
      << code;
  EXPECT_NE(code.find("\"/assets/style.css\""), std::string::npos);
  EXPECT_EQ(code.find(hash_of("body{}")), std::string::npos) << "stylesheets are not scripts";
  // The access table comes out in name order, with both permissions of each command.
  const std::size_t a = code.find("{\"a_cmd\", GrantTarget::kWindow, \"main\", true}");
  const std::size_t b = code.find("{\"b_cmd\", GrantTarget::kWindow, \"main\", true}");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_NE(code.find("\"deny-a-cmd\""), std::string::npos);
  EXPECT_NE(code.find("kUpdaterPublicKey"), std::string::npos);
  EXPECT_EQ(fs::file_size(root_ / "out/icon.rgba"), 16u);
}

TEST_F(EmbedTest, RefusesBadSettingsAndWritesNothing) {
  const std::string bad[] = {
      "{",
      "[]",
      std::string(kSettings).replace(std::string(kSettings).find("1.2.3"), 5, "1.2"),
      std::string(kSettings).replace(std::string(kSettings).find("\"a_cmd\""), 7, "\"b_cmd\""),
      std::string(kSettings).replace(std::string(kSettings).find("\"width\": 2"), 10,
                                     "\"width\": 0"),
  };
  for (const std::string& settings : bad) {
    write_file(root_ / "app.json", settings);
    EXPECT_NE(run(), 0) << settings;
    EXPECT_FALSE(fs::exists(root_ / "out/context_data.cpp")) << settings;
    EXPECT_FALSE(fs::exists(root_ / "out/assets.bin")) << settings;
  }
}

}  // namespace
