// Canonical origins and manifest paths, the validation of files.read / files.write, and path
// coverage, over real folders with symbolic links.
#include "driver/core/policy/manifest_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_certs.h"

namespace qor::core::session_manifest {
namespace {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

// Checks the canonical forms, the validation of manifest entries and the coverage rule, mostly
// through tables that pair an input with its expected value or exact error message. The origin
// test needs no file system; the others share a fixture that builds a small real tree with one
// working link and one dangling link. Expected paths are built from the resolved location of that
// tree, so they can be compared as plain text with what the code returns.
TEST(CanonicalOrigin, ReducesToSchemeHostAndANonDefaultPort) {
  struct Case {
    std::string_view text;
    std::expected<std::string, std::string> origin;
  };
  // The error rows also fix the order of the checks: "about:blank/" is not the special text, yet
  // parses as a URL, so it fails on its scheme, while "not a url" fails in parsing. The literal
  // with \xC3\xBC is split because a hex escape takes every hex digit after it and would swallow
  // the "c" of "cher".
  const Case cases[] = {
      {" about:blank ", "about:blank"},
      {"https://user:pw@Example.COM:443/path?q=1#f", "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"http://example.com:80/", "http://example.com"},
      {"HTTP://[::1]:8080/", "http://[::1]:8080"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example"},
      {" https://a.example ", "https://a.example"},
      {"about:blank/", Err("browser URL or origin 'about:blank/' must use http or https")},
      {"ftp://files.example/",
       Err("browser URL or origin 'ftp://files.example/' must use http or https")},
      {"file:///tmp/x", Err("browser URL or origin 'file:///tmp/x' must use http or https")},
      {"not a url", Err("invalid browser URL or origin 'not a url'")},
      {" /relative ", Err("invalid browser URL or origin ' /relative '")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_origin(c.text), c.origin) << c.text;
  }
}

// GoogleTest creates a new fixture object and runs SetUp for each TEST_F, so the tree is rebuilt
// and no test depends on what another did.
class ManifestPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Without resolving it here, the
    // paths from at() would differ from the results of realpath.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "r" / "sub");
    dir_.write("r/file.txt", "x");
    fs::create_symlink(root_ / "r", root_ / "link-to-r");
    // The target "gone" is never created, which makes this link a broken one: lstat finds it and
    // stat does not.
    fs::create_symlink(root_ / "gone", root_ / "dangling");
  }
  // Joins text without normalizing it, so "..", "." and doubled separators reach the code under
  // test as written.
  std::string at(std::string_view relative) const { return (root_ / relative).string(); }

  fixtures::TempDir dir_;
  fs::path root_;
};

TEST_F(ManifestPathsTest, CanonicalPathsResolveWhatExistsAndAppendTheRest) {
  EXPECT_EQ(canonical_manifest_path(at("link-to-r/file.txt")), at("r/file.txt"));
  EXPECT_EQ(canonical_manifest_path(at("link-to-r/./sub/../file.txt")), at("r/file.txt"));
  // Neither "new" nor "deeper" exists, so the climb stops at the link, which resolves to r, and
  // both names are appended.
  EXPECT_EQ(canonical_manifest_path(at("link-to-r/new/deeper")), at("r/new/deeper"));
  EXPECT_EQ(canonical_manifest_path(at("link-to-r//new/./x")), at("r/new/x"));
  EXPECT_EQ(canonical_manifest_path(at("dangling")), Err("path contains a broken symbolic link"));
  // The climb passes y and x as missing names and must stop at the link itself rather than step
  // over it.
  EXPECT_EQ(canonical_manifest_path(at("dangling/x/y")),
            Err("path contains a broken symbolic link"));
  // A regular file in the way: resolving the entry fails because a part is not a directory.
  EXPECT_EQ(canonical_manifest_path(at("r/file.txt/x/y")),
            Err("an ancestor of the path is not a directory"));
  // Dropping both names leaves an empty candidate, which stat cannot find; a relative path has no
  // root to end the climb.
  EXPECT_EQ(canonical_manifest_path("relative/missing"), Err("path has no existing ancestor"));
  EXPECT_EQ(canonical_manifest_path(at("r/missing/..")), Err("path has no existing ancestor"));
}

TEST_F(ManifestPathsTest, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  // Only the folder is created, so the next check covers both sources of the result: "caf\xE9"
  // comes back from realpath and "new\xFF" is appended. The conversion runs on the joined text and
  // replaces the bad byte in each.
  fs::create_directories(root_ / "caf\xE9");
  EXPECT_EQ(canonical_manifest_path(at("caf\xE9/new\xFF")), at("caf\xEF\xBF\xBD/new\xEF\xBF\xBD"));
}

TEST_F(ManifestPathsTest, WrittenPathsAreCheckedBeforeTheyAreResolved) {
  struct Case {
    std::string written;
    std::expected<std::string, std::string> result;
  };
  const std::string file_in_the_way = at("r/file.txt/x");
  // Rows such as "/a//b/./c" need no such folder on the machine, because the spelling is refused
  // before any lookup. The rows with a NUL pass the spelling checks and are stopped at the start
  // of canonicalization; std::string(1, '\0') puts the byte in, since a plain literal would end
  // there.
  const Case cases[] = {
      {" " + at("link-to-r/sub") + " ", at("r/sub")},
      {at("r/not-yet"), at("r/not-yet")},
      {"relative/path",
       Err("files.read path 'relative/path' must be absolute and contain no '..' components")},
      {"/a/../b", Err("files.read path '/a/../b' must be absolute and contain no '..' components")},
      {"/", Err("files.read path '/' must not name a filesystem root")},
      {"//", Err("files.read path '//' must not name a filesystem root")},
      {"/a/b/", Err("files.read path '/a/b/' must not end with a directory separator")},
      {"/a/b\\", Err("files.read path '/a/b\\' must not end with a directory separator")},
      // Stricter than canonicalising them away: the manifest must say what it means.
      {"/a//b/./c", Err("files.read path '/a//b/./c' must use its normalized spelling")},
      {"/a/.", Err("files.read path '/a/.' must use its normalized spelling")},
      {file_in_the_way, Err("files.read path '" + file_in_the_way +
                            "' could not be resolved safely: an ancestor of the path is not a "
                            "directory")},
      // The system would read these only up to the NUL: a file, or a whole folder.
      {at("r/file.txt") + std::string(1, '\0') + ".png",
       Err("files.read path '" + at("r/file.txt") +
           "\\0.png' could not be resolved safely: path contains an unsafe component")},
      {at("r") + std::string(1, '\0') + "/x",
       Err("files.read path '" + at("r") +
           "\\0/x' could not be resolved safely: path contains an unsafe component")},
  };
  for (const Case& c : cases) {
    // Each path is validated in a list of its own, so no row can fail as a repeat of another. The
    // version plays no part here, as it is consulted for directory roots only.
    const std::vector<RawPathResource> resources = {c.written};
    const auto validated = validate_manifest_path_resources("files.read", resources, 3);
    if (c.result) {
      ASSERT_TRUE(validated) << c.written << ": " << validated.error();
      EXPECT_EQ(validated->exact, std::set<std::string>{*c.result});
    } else {
      EXPECT_EQ(validated.error(), c.result.error()) << c.written;
    }
  }
}

TEST_F(ManifestPathsTest, RepeatsAndDirectoryRoots) {
  auto validate = [&](std::vector<RawPathResource> resources, std::uint32_t version = 3) {
    return validate_manifest_path_resources("files.write", resources, version);
  };
  // Two spellings of one path repeat it.
  EXPECT_EQ(validate({at("r/file.txt"), at("link-to-r/file.txt")}).error(),
            "files.write repeats path '" + at("r/file.txt") + "'");
  // The root itself is valid, so version 1 is the sole reason for the refusal; the version is
  // tested before the path is looked at.
  EXPECT_EQ(validate({RawDirectoryRoot{at("r"), false}}, 1).error(),
            "files.write directory roots require capability manifest version 2 or later");
  EXPECT_EQ(validate({RawDirectoryRoot{at("r/file.txt"), true}}).error(),
            "files.write directory root must name a directory");
  EXPECT_EQ(
      validate({RawDirectoryRoot{at("r"), true}, RawDirectoryRoot{at("link-to-r"), true}}).error(),
      "files.write repeats directory root '" + at("r") + "'");
  // Three things that must be accepted: one folder with both values of the recursive flag, and a
  // root that does not exist yet. The comparison of vectors also fixes that the grants keep their
  // written order.
  const auto both = validate({RawDirectoryRoot{at("r"), true}, RawDirectoryRoot{at("r"), false},
                              RawDirectoryRoot{at("missing-yet"), false}});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->directories, (std::vector<PathGrant>{
                                   {at("r"), true}, {at("r"), false}, {at("missing-yet"), false}}));
}

TEST_F(ManifestPathsTest, CoverageComparesComponentsOfCanonicalPaths) {
  // A root declared through a link is stored canonical; attested paths are compared as given.
  const auto validated = validate_manifest_path_resources(
      "files.read", std::vector<RawPathResource>{RawDirectoryRoot{at("link-to-r"), false}}, 2);
  ASSERT_TRUE(validated) << validated.error();
  const std::vector<PathGrant> flat = validated->directories;
  // Written by hand instead of validated, which works because root_ is already resolved and
  // at("r") is therefore canonical.
  const std::vector<PathGrant> deep = {{at("r"), true}};
  const std::set<std::string> exact = {at("e")};
  struct Case {
    std::string path;
    bool flat;
    bool deep;
  };
  // Each path is tried against a flat and a deep root on the same folder, so the columns differ
  // only for "r/x/y", two levels down. "rx" shares the root's text but not its component, and
  // "link-to-r/x" is refused because path_allowed follows no links. "e/" fails where "r/" passes,
  // as exact paths match by text.
  const Case cases[] = {
      {at("r"), true, true},
      {at("r") + "/", true, true},
      {at("r/x"), true, true},
      {at("r") + "//x", true, true},
      {at("r/x/y"), false, true},
      {at("rx"), false, false},
      {at("link-to-r/x"), false, false},
      {at("e"), true, true},
      {at("e") + "/", false, false},
      {at("e/x"), false, false},
      // Whatever is not absolute and free of "..", canonical or not, is covered by nothing.
      {at("r/.."), false, false},
      // Nor is a path holding a NUL, which the system reads as a shorter one.
      {at("r/x") + std::string(1, '\0') + "y", false, false},
      {at("e") + std::string(1, '\0') + ".png", false, false},
      {at("r/../x"), false, false},
      {at("r/x/../../e"), false, false},
      {at("r/x").substr(1), false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_allowed(c.path, exact, flat), c.flat) << c.path;
    EXPECT_EQ(path_allowed(c.path, exact, deep), c.deep) << c.path;
  }
}

}  // namespace
}  // namespace qor::core::session_manifest
