// Path canonicalisation over real trees of files, folders and symbolic links.
#include "driver/sdk/runtime/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <variant>

#include "testing/scoped_env.h"
#include "testing/test_certs.h"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;
using fixtures::ScopedEnv;

// Changes the current directory until destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string refusal_message(const ToolResult& refusal) {
  EXPECT_EQ(refusal.structured_content->at("refusal").at("code"),
            "protected_resource_scope_invalid");
  return std::get<TextContent>(refusal.content.at(0)).text;
}

template <class T>
std::string refused(const Refusable<T>& answer) {
  if (answer) return "accepted";
  return refusal_message(answer.error());
}

// `path` followed by a NUL and `rest`: a text that C calls read only up to `path`.
std::string with_nul(const std::string& path, std::string_view rest) {
  return path + '\0' + std::string(rest);
}

// A path given to one of the rules, and the canonical text or the refusal it answers.
struct PathCase {
  std::string given;
  std::string answer;
};

template <class Rule>
void expect_answers(std::initializer_list<PathCase> cases, Rule rule) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.given);
    const Refusable<std::string> answer = rule(c.given);
    EXPECT_EQ(answer ? *answer : refused(answer), c.answer);
  }
}

// A tree of the kinds of entries the rules tell apart:
//   file.txt, dir/, real/inner.txt, link-to-file -> file.txt, link-to-dir -> dir,
//   via -> real (a link in the middle of a path), dangling -> nowhere, loop -> loop, fifo,
//   "r\xff"/ with inner.txt and sub/, latin -> "r\xff"
class PathTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(temp_.path());
    touch(root_ / "file.txt");
    fs::create_directory(root_ / "dir");
    fs::create_directory(root_ / "real");
    touch(root_ / "real" / "inner.txt");
    fs::create_symlink(root_ / "file.txt", root_ / "link-to-file");
    fs::create_directory_symlink(root_ / "dir", root_ / "link-to-dir");
    fs::create_directory_symlink("real", root_ / "via");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    fs::create_symlink(root_ / "loop", root_ / "loop");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    const fs::path latin = root_ / std::string("r\xff");
    fs::create_directory(latin);
    touch(latin / "inner.txt");
    fs::create_directory(latin / "sub");
    fs::create_directory_symlink(latin, root_ / "latin");
  }

  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  std::string at(std::string_view relative) const { return (root_ / relative).string(); }

  fixtures::TempDir temp_;
  fs::path root_;
};

TEST_F(PathTree, ExpandsTheHomeFormsAndJoinsRelativePathsToTheCurrentDirectory) {
  const ScopedEnv home("HOME", "/Users/a");
  const ScopedCwd cwd(root_);
  struct Case {
    const char* given;
    std::string expanded;
  };
  const Case cases[] = {
      {"~", "/Users/a"},
      {"~/x", "/Users/a/x"},
      {"~a/x", at("~a/x")},
      {"/tmp/x", "/tmp/x"},
      {"rel/./../x", at("rel/./../x")},  // nothing is normalised
      {"", root_.string() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto expanded = expanded_path(c.given);
    ASSERT_TRUE(expanded) << refused(expanded);
    EXPECT_EQ(expanded->string(), c.expanded);
  }
}

TEST(ExpandedPath, WithoutHomeOnlyTheHomeFormsAreRefused) {
  const ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(refused(expanded_path("~/x")), "the home directory is unavailable");
  EXPECT_EQ(refused(expanded_path("~")), "the home directory is unavailable");
  EXPECT_EQ(expanded_path("/tmp/x").value(), fs::path("/tmp/x"));
}

TEST(ExpandedPath, ARemovedCurrentDirectoryRefusesRelativePaths) {
  fixtures::TempDir temp;
  const fs::path gone = temp.path() / "gone";
  fs::create_directory(gone);
  const ScopedCwd cwd(gone);
  fs::remove(gone);
  EXPECT_EQ(refused(expanded_path("out.png")), "the current directory is unavailable");
  EXPECT_EQ(refused(canonical_proposed_path("out.png")), "the current directory is unavailable");
  EXPECT_TRUE(expanded_path("/tmp/out.png"));
}

TEST(RequiredPathArg, OnlyANonEmptyStringIsAPath) {
  const Json cases[] = {Json::object(),
                        Json{{"dir", nullptr}},
                        Json{{"dir", 5}},
                        Json{{"dir", ""}},
                        Json{{"dir", Json::array({"/tmp"})}},
                        Json::array({"/tmp"})};
  for (const Json& arguments : cases) {
    SCOPED_TRACE(base::json::write(arguments));
    EXPECT_EQ(refused(required_path_arg(arguments, "dir")), "missing exact path field `dir`");
  }
  EXPECT_EQ(required_path_arg(Json{{"dir", "rel"}}, "dir").value(), "rel");
}

TEST_F(PathTree, ClipboardSourcesMustBeAbsoluteRegularFilesThemselves) {
  const ScopedCwd cwd(root_);  // file.txt exists here, yet a relative name is refused
  expect_answers(
      {
          {"file.txt", "clipboard file paths must be absolute"},
          {"", "clipboard file paths must be absolute"},
          {at("missing.txt"), "the exact clipboard path does not exist"},
          {at("file.txt/x"), "the exact clipboard path does not exist"},
          {at("link-to-file"),
           "clipboard paths must name regular files directly, not links or directories"},
          {at("dir"), "clipboard paths must name regular files directly, not links or directories"},
          {at("fifo"),
           "clipboard paths must name regular files directly, not links or directories"},
          {at("latin/inner.txt"), "the clipboard path could not be canonicalized"},
          {with_nul(at("file.txt"), "x"), "the clipboard path could not be canonicalized"},
          {with_nul(at("missing.txt"), ""), "the clipboard path could not be canonicalized"},
          {at("file.txt"), at("file.txt")},
          {at("via/inner.txt"), at("real/inner.txt")},  // a link in the middle resolves
          {at("dir/../file.txt"), at("file.txt")},
      },
      canonical_existing_file);
}

TEST_F(PathTree, ExistingDirectoriesMustBeDirectoriesThemselves) {
  const ScopedEnv home("HOME", at("dir"));
  const ScopedCwd cwd(root_);
  expect_answers(
      {
          {"dir", at("dir")},
          {"~", at("dir")},
          {at("via"), "the exact path must name a directory directly, not a link or file"},
          {at("link-to-dir"), "the exact path must name a directory directly, not a link or file"},
          {at("file.txt"), "the exact path must name a directory directly, not a link or file"},
          {at("missing"), "the exact directory does not exist"},
          {at("dangling/x"), "the exact directory does not exist"},
          {at("latin/sub"), "the exact directory could not be canonicalized"},
          {with_nul(at("dir"), "/x"), "the exact directory could not be canonicalized"},
          {at("via/../dir"), at("dir")},
      },
      canonical_existing_directory);
}

TEST_F(PathTree, ProposedOutputsResolveTheirDeepestExistingAncestor) {
  const ScopedEnv home("HOME", at("dir"));
  const ScopedCwd cwd(root_);
  expect_answers(
      {
          {"out.png",
           at("out.png")},  // relative outputs are resolved against the current directory
          {"~/shots/a.png", at("dir/shots/a.png")},
          {at("file.txt"), at("file.txt")},
          {at("link-to-file"), at("file.txt")},  // an existing link answers its target
          {at("via/new/deeper/file.png"), at("real/new/deeper/file.png")},
          {at("dir//new/./x.png"), at("dir/new/x.png")},
          {at("file.txt/out.png"), "an ancestor of the output path is not a directory"},
          {at("missing/../out.png"), "the output path has no existing ancestor"},
          {at("missing/.."), "the output path has no existing ancestor"},
          {at("dangling"), "the output path contains a broken symbolic link"},
          {at("dangling/out.png"), "the output path contains a broken symbolic link"},
          {at("loop"), "the output path contains a broken symbolic link"},
          {at("loop/out.png"), "the output path could not be inspected safely"},
          {at("latin"), "the exact path could not be canonicalized"},
          {at("latin/new.png"), "the output ancestor could not be canonicalized"},
          {with_nul(at("new"), "x/shot.png"), "the output path contains an unsafe component"},
          {with_nul(at("dir"), "x/shot.png"), "the output path contains an unsafe component"},
          {with_nul(at("file.txt"), ""), "the output path contains an unsafe component"},
      },
      canonical_proposed_path);
  EXPECT_FALSE(fs::exists(root_ / "real" / "new"));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "shots"));
}

TEST_F(PathTree, AMissingPartThatIsNotTextIsRefused) {
  const ScopedEnv home("HOME", at("missing\xff"));
  EXPECT_EQ(refused(canonical_proposed_path("~/out.png")),
            "the exact path could not be canonicalized");
}

TEST_F(PathTree, UploadsAreOneTo32RegularFilesInTheirOrder) {
  const Json ok = at("file.txt");
  EXPECT_EQ(refused(canonical_upload_files(Json{{"files", Json::array()}})),
            "files must contain between 1 and 32 paths");
  EXPECT_EQ(refused(canonical_upload_files(Json::object())),
            "files must contain between 1 and 32 paths");
  EXPECT_EQ(refused(canonical_upload_files(Json{{"files", ok}})),
            "files must contain between 1 and 32 paths");
  // 33 entries are refused before any of them is looked at.
  EXPECT_EQ(refused(canonical_upload_files(Json{{"files", Json(33, Json(5))}})),
            "files must contain between 1 and 32 paths");
  EXPECT_EQ(canonical_upload_files(Json{{"files", Json(32, ok)}}).value().size(), 32u);

  struct Case {
    Json files;
    std::string answer;
  };
  const Case cases[] = {
      {Json::array({ok, "file.txt", 5}), "every upload path must be absolute"},
      {Json::array({ok, 5, "file.txt"}), "every upload path must be a string"},
      {Json::array({ok, at("missing")}), "an exact upload path does not exist"},
      {Json::array({at("link-to-file")}),
       "upload paths must name regular files directly, not links or directories"},
      {Json::array({at("dir")}),
       "upload paths must name regular files directly, not links or directories"},
      {Json::array({at("latin/inner.txt")}), "an upload path could not be canonicalized"},
      {Json::array({ok, with_nul(at("file.txt"), "x")}),
       "an upload path could not be canonicalized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::json::write(c.files));
    EXPECT_EQ(refused(canonical_upload_files(Json{{"files", c.files}})), c.answer);
  }

  const auto accepted = canonical_upload_files(
      Json{{"files", Json::array({at("via/inner.txt"), ok, at("via/inner.txt")})}});
  ASSERT_TRUE(accepted) << refused(accepted);
  EXPECT_EQ(*accepted,
            (std::vector<std::string>{at("real/inner.txt"), at("file.txt"), at("real/inner.txt")}));
}

}  // namespace
}  // namespace qor::runtime
