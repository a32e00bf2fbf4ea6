// The folder-sharing store: what load accepts and refuses, what save writes and leaves behind,
// grant identifiers and display names.
#include "src/local_folders/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/property_seed.h"
#include "testing/test_certs.h"

namespace veldro::local_folders::store {
namespace {

namespace stdfs = std::filesystem;

// Builds a record whose pairing texts are constant while each grant gets an identifier from
// new_id, so two calls with grants never compare equal and a test must keep the object it saved.
// Paths are absolute and names hold nothing clean_name would alter, so load gives them back
// unchanged. For example, sample(2) holds "Informes 0" at /srv/datos/informes-0 and "Informes 1"
// at /srv/datos/informes-1.
Saved sample(std::size_t grants = 1) {
  Saved saved{"https://empresa.example",    "co-1",
              "wk-" + std::string(32, 'a'), "dc-" + std::string(32, 'b'),
              "dt-" + std::string(48, 'C'), {}};
  for (std::size_t i = 0; i < grants; ++i) {
    saved.folders.push_back(
        {new_id(), "Informes " + std::to_string(i), "/srv/datos/informes-" + std::to_string(i)});
  }
  return saved;
}

// Pastes its arguments into the JSON as they are, without escaping, which lets a test write
// malformed members. `extra` lands just before the closing brace, so it has to bring its own
// leading comma, as in ",\"x\":1".
std::string grant_text(std::string_view id, std::string_view path, std::string_view extra = "") {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"n\",\"path\":\"" + std::string(path) +
         "\"" + std::string(extra) + "}";
}

// `folders` is the inside of the array without its brackets: empty text gives no grants, and
// several grants need commas between them. The short pairing values such as "w" are enough because
// load asks only that they be strings.
std::string record_text(const std::string& folders, std::string_view extra = "") {
  return "{\"origin\":\"https://e.example\",\"company\":\"c\",\"worker\":\"w\",\"device_id\":\"d\","
         "\"device_token\":\"t\",\"folders\":[" +
         folders + "]" + std::string(extra) + "}";
}

// Three prefix characters and 32 digits make 35 bytes, so the refused identifiers of 34 and 36
// bytes sit just either side of it. It has no version digit 4, which load does not ask for.
const std::string kId = "lf-" + std::string(32, '0');

class StoreTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir_;
  // Declared after dir_ because members are initialised in order of declaration and this one calls
  // dir_.path().
  stdfs::path file_ = dir_.path() / "local-folders.json";

  // Goes round save and serialise, so a test can give load text that save would never produce. The
  // name written here must stay the same as the one in file_, or load would look at another path.
  std::optional<Saved> load_text(std::string_view text) {
    dir_.write("local-folders.json", text);
    return load(file_);
  }
};

TEST_F(StoreTest, SavedRecordReadsBackEqualWithModeOwnerOnly) {
  const Saved saved = sample(3);
  ASSERT_TRUE(save(file_, saved).has_value());
  // The defaulted comparison covers every field and the order of the folders. A refused load is
  // nullopt, which equals no record, so it fails here too.
  EXPECT_EQ(load(file_), saved);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, FileIsPrettyPrintedInFieldOrder) {
  Saved saved = sample(0);
  saved.folders.push_back({kId, "Año \"1\"", "/srv/año"});
  ASSERT_TRUE(save(file_, saved).has_value());
  std::ifstream in(file_);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n"
            "  \"origin\": \"https://empresa.example\",\n"
            "  \"company\": \"co-1\",\n"
            "  \"worker\": \"wk-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "  \"device_id\": \"dc-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n"
            "  \"device_token\": \"dt-CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\",\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"id\": \"" +
                kId +
                "\",\n"
                "      \"name\": \"Año \\\"1\\\"\",\n"
                "      \"path\": \"/srv/año\"\n"
                "    }\n"
                "  ]\n"
                "}");
  // An empty list stays on one line as [], even in the indented form.
  EXPECT_TRUE(serialise(sample(0))->ends_with("\n  \"folders\": []\n}"));
}

TEST_F(StoreTest, SizeLimitIsOneMebibyte) {
  std::string text = record_text(grant_text(kId, "/a"));
  // Blanks after the closing brace are still valid JSON, so only the size changes. The record and
  // this padding make exactly 1,048,576 bytes, which is accepted; one more blank is refused.
  const std::size_t padding = kMaxFileBytes - text.size();
  EXPECT_TRUE(load_text(text + std::string(padding, ' ')).has_value());
  EXPECT_FALSE(load_text(text + std::string(padding + 1, ' ')).has_value());
}

TEST_F(StoreTest, GrantCountLimitIs64) {
  auto with = [](std::size_t count) {
    std::string folders;
    for (std::size_t i = 0; i < count; ++i) {
      // Commas go only between grants, since one left at the end would make the text invalid and
      // the refusal of 65 would prove nothing about the limit.
      if (i > 0) folders += ',';
      // All grants share one identifier and one path; load does not compare grants with each
      // other, so only their number counts here.
      folders += grant_text(kId, "/a");
    }
    return record_text(folders);
  };
  EXPECT_EQ(load_text(with(64))->folders.size(), 64u);
  EXPECT_FALSE(load_text(with(65)).has_value());
}

TEST_F(StoreTest, AcceptedForms) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"object form", record_text(grant_text(kId, "/a"))},
      {"no folders", record_text("")},
      {"positional record", "[\"https://e.example\",\"c\",\"w\",\"d\",\"t\",[]]"},
      {"positional grant", record_text("[\"" + kId + "\",\"n\",\"/a\"]")},
      {"names and pairing unchecked, duplicates kept",
       "{\"origin\":\"\",\"company\":\"\",\"worker\":\"x\",\"device_id\":\"\",\"device_token\":"
       "\"\",\"folders\":[" +
           grant_text(kId, "/a") + "," + grant_text(kId, "/a") + "]}"},
  };
  // Each row rewrites the same file, and the label tells which row failed.
  for (const auto& c : cases) EXPECT_TRUE(load_text(c.text).has_value()) << c.what;
}

TEST_F(StoreTest, OneBadPartDiscardsTheWholeRecord) {
  // A valid grant with its trailing comma, placed before a faulty one. A load that merely skipped
  // the faulty grant would still return a record with this one and fail the test.
  const std::string good = grant_text(kId, "/a") + ",";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{"},
      {"trailing text", record_text("") + "x"},
      {"extra key in record", record_text("", ",\"mode\":\"x\"")},
      {"extra key in grant", record_text(good + grant_text(kId, "/b", ",\"x\":1"))},
      {"duplicate key in record", record_text("", ",\"origin\":\"https://e.example\"")},
      {"duplicate key in grant", record_text(grant_text(kId, "/b", ",\"id\":\"" + kId + "\""))},
      {"missing key",
       "{\"origin\":\"o\",\"company\":\"c\",\"worker\":\"w\",\"device_id\":\"d\","
       "\"folders\":[]}"},
      {"null value",
       "{\"origin\":null,\"company\":\"c\",\"worker\":\"w\",\"device_id\":\"d\","
       "\"device_token\":\"t\",\"folders\":[]}"},
      {"folders not an array",
       "{\"origin\":\"o\",\"company\":\"c\",\"worker\":\"w\","
       "\"device_id\":\"d\",\"device_token\":\"t\",\"folders\":{}}"},
      {"number for text", record_text("{\"id\":\"" + kId + "\",\"name\":1,\"path\":\"/a\"}")},
      {"short positional record", "[\"o\",\"c\",\"w\",\"d\",\"t\"]"},
      {"long positional grant", record_text("[\"" + kId + "\",\"n\",\"/a\",\"x\"]")},
      {"uppercase digit in id",
       record_text(good + grant_text("lf-" + std::string(31, '0') + "A", "/b"))},
      {"id of 34 bytes", record_text(good + grant_text("lf-" + std::string(31, '0'), "/b"))},
      {"id of 36 bytes", record_text(good + grant_text("lf-" + std::string(33, '0'), "/b"))},
      {"relative path", record_text(good + grant_text(kId, "srv/b"))},
      {"empty path", record_text(good + grant_text(kId, ""))},
  };
  for (const auto& c : cases) EXPECT_FALSE(load_text(c.text).has_value()) << c.what;
}

// A name from the file goes to the page and the relay: it is cleaned as a chosen folder's name
// is, so a file written by hand or by an older build cannot pass a control or a bidi override on.
TEST_F(StoreTest, LoadedNamesAreCleanedAsDisplayNames) {
  const struct {
    // This text is pasted between JSON quotes, so it must be valid inside them. A doubled
    // backslash reaches the file as an escape that the JSON parser decodes, while a single one is
    // already turned into the character's bytes by the C++ compiler. Both ways lead to the same
    // cleaned name.
    std::string stored;  // as JSON text
    std::string loaded;
  } cases[] = {
      {"Informes", "Informes"},
      {"informe\u202Efdp.exe", "informefdp.exe"},   // the character itself
      {"informe\\u202Efdp.exe", "informefdp.exe"},  // its JSON escape
      {"\u2067Datos\u2069", "Datos"},
      {"L\u00ednea\\nDos",
       "L\u00ednea"
       "Dos"},
      {"\\u200F\\u200E", "Carpeta"},
      {"", "Carpeta"},
      {std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const auto& c : cases) {
    const std::string grant =
        "{\"id\":\"" + kId + "\",\"name\":\"" + c.stored + "\",\"path\":\"/a\"}";
    const auto loaded = load_text(record_text(grant));
    // Stops the test here on a refused load, because the next lines dereference the result.
    ASSERT_TRUE(loaded) << c.stored;
    ASSERT_EQ(loaded->folders.size(), 1u);
    EXPECT_EQ(loaded->folders[0].name, c.loaded) << c.stored;
  }
}

TEST_F(StoreTest, MissingFileOrFolderLoadsNothing) {
  EXPECT_FALSE(load(file_).has_value());
  // The path now exists but is a folder, so this second case reaches a different failure from the
  // missing file above.
  stdfs::create_directory(file_);
  EXPECT_FALSE(load(file_).has_value());
}

TEST_F(StoreTest, EndlessOrBlockingSourcesAreNotReadWhole) {
  stdfs::create_symlink("/dev/zero", file_);
  EXPECT_FALSE(load(file_).has_value());
  // Removes the link and not the device it points to. The name must be free again, since mkfifo
  // fails on one that exists.
  stdfs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);  // no writer: reading it would wait for good
  EXPECT_FALSE(load(file_).has_value());
}

TEST_F(StoreTest, FailedRenameLeavesOldFileAndNoTemporary) {
  // A folder with content at the target makes the rename fail after the temporary was written.
  stdfs::create_directories(file_ / "inside");
  // The record itself serialises, so the error has to be the one for writing and not
  // kSerialiseFailed.
  EXPECT_EQ(save(file_, sample()), std::unexpected(std::string(kSaveFailed)));
  EXPECT_TRUE(stdfs::is_directory(file_ / "inside"));
  // Matches on the prefix alone, which is wider than the test remove_temporaries applies, so a
  // leftover with any ending is caught.
  for (const auto& entry : stdfs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kTemporaryPrefix)) << entry.path();
  }
}

// What a save cut short leaves (its temporary file, holding the token) is removed; anything else
// beside the store stays, a folder of such a name included, and a link goes without what it names.
TEST_F(StoreTest, TemporariesOfUnfinishedSavesAreRemoved) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string left = std::string(kTemporaryPrefix) + uuid;
  dir_.write(left, "{\"device_token\":\"dt-secret\"}");
  dir_.write("local-folders.json", "{}");
  // Names close to a temporary's, most of them wrong in one respect: uppercase digits, 37
  // characters after the prefix, 35 characters, an underscore at index 23 where a hyphen belongs,
  // and a prefix without its "s". Together they pin down each check in temporary_name.
  const std::string kept[] = {
      std::string(kTemporaryPrefix) + "0F8FAD5B-D9CB-469F-A165-70867728950E",
      std::string(kTemporaryPrefix) + uuid + "x",
      std::string(kTemporaryPrefix) + uuid.substr(1),
      std::string(kTemporaryPrefix) + "0f8fad5b-d9cb-469f-a165_70867728950e",
      ".local-folder-" + uuid,
      "console-url",
  };
  for (const std::string& name : kept) dir_.write(name, "x");
  // This name passes temporary_name in full, so the folder survives only because unlinkat is
  // called without AT_REMOVEDIR.
  const std::string folder = std::string(kTemporaryPrefix) + "11111111-2222-4333-8444-555555555555";
  stdfs::create_directory(dir_.path() / folder);
  const std::string link = std::string(kTemporaryPrefix) + "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // The target is one of the kept names, so the later loop over them also proves that removing the
  // link did not touch it.
  stdfs::create_symlink(dir_.path() / "console-url", dir_.path() / link);

  remove_temporaries(dir_.path());
  EXPECT_FALSE(stdfs::exists(dir_.path() / left));
  // is_symlink looks at the link itself, so the answer does not depend on what became of its
  // target.
  EXPECT_FALSE(stdfs::is_symlink(dir_.path() / link));
  for (const std::string& name : kept) EXPECT_TRUE(stdfs::exists(dir_.path() / name)) << name;
  EXPECT_TRUE(stdfs::exists(dir_.path() / "local-folders.json"));
  EXPECT_TRUE(stdfs::is_directory(dir_.path() / folder));
  remove_temporaries(dir_.path() / "missing");  // nothing to do, and no failure
}

TEST_F(StoreTest, SaveCreatesMissingFoldersAndReportsItsFailures) {
  const stdfs::path nested = dir_.path() / "a" / "b" / "local-folders.json";
  EXPECT_TRUE(save(nested, sample()).has_value());
  EXPECT_TRUE(load(nested).has_value());

  dir_.write("plain", "x");
  // A plain file stands where the parent folder is needed, so no folder can be made there.
  EXPECT_EQ(save(dir_.path() / "plain" / "local-folders.json", sample()),
            std::unexpected(std::string(kSaveFailed)));
  // A bare file name has an empty parent path, which save refuses before it touches the disk, so
  // nothing is written to the working directory.
  EXPECT_EQ(save("local-folders.json", sample()), std::unexpected(std::string(kSaveFailed)));

  Saved bad = sample();
  // The byte 0xFF never occurs in UTF-8. The strict handler throws on it, serialise turns that
  // into nullopt, and save reports kSerialiseFailed.
  bad.folders[0].path = "/srv/\xFF";
  EXPECT_EQ(save(file_, bad), std::unexpected(std::string(kSerialiseFailed)));
  // Holds because save serialises the record before it starts to write.
  EXPECT_FALSE(stdfs::exists(file_));
}

TEST(StoreIds, FreshIdsDifferAndAreValid) {
  const std::string a = new_id();
  const std::string b = new_id();
  EXPECT_NE(a, b);
  EXPECT_TRUE(valid_id(a));
  EXPECT_TRUE(valid_id(b));
  // Skips the 3 characters of "lf-" and the 12 digits that form the first two groups of a UUID (8
  // + 4); the third group opens with the version.
  EXPECT_EQ(a[3 + 12], '4');  // the version digit of the UUID it came from
}

TEST(StoreDisplayName, Table) {
  // Paths without a usable last component, such as / and /srv/.., are shown whole. A byte that is
  // not UTF-8 becomes U+FFFD before cleaning and is kept. Dropped characters do not use up the
  // limit: 10 letters, 120 controls and "yz" give 12 characters. The literal after \x85 is split
  // because a hex escape would otherwise take the following b as another digit.
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"/Volumes/Datos/Informes", "Informes"},
      {"/", "/"},
      {"/srv/Informes/", "Informes"},
      {"/srv/Informes/.", "Informes"},
      {"/srv/..", "/srv/.."},
      {"/srv/   ", "Carpeta"},
      {"/srv/\t", "Carpeta"},
      {"/srv/ a ", " a "},
      {"/srv/Línea\nDos", "LíneaDos"},
      {"/srv/a\xC2\x85"
       "b\x7F",
       "ab"},
      {"/srv/\xFF", "\xEF\xBF\xBD"},
      // A right-to-left override makes "informe<RLO>fdp.exe" read as "informeexe.pdf".
      {"/srv/informe\u202E"
       "fdp.exe",
       "informefdp.exe"},
      {"/srv/\u200F\u2066\u2069", "Carpeta"},
      // Every character the notch would flag as hidden goes, a joiner between two emoji too.
      {"/srv/\U0001F469\u200D\U0001F4BB", "\U0001F469\U0001F4BB"},
      {"/srv/\u3164", "Carpeta"},
      {"/srv/ \u3164 \u200B", "Carpeta"},
      {"/srv/Fotos\uFE0F\u200B", "Fotos"},
      {"/srv/" + std::string(130, 'x'), std::string(120, 'x')},
      {"/srv/" + std::string(10, 'x') + std::string(120, '\x01') + "yz",
       std::string(10, 'x') + "yz"},
      {"/srv/" +
           [] {
             // Each ñ takes two bytes, so this name has 250. The expected 120 letters take 240,
             // which shows that the cut counts characters; a cut at 120 bytes would leave 60.
             std::string s;
             for (int i = 0; i < 125; ++i) s += "ñ";
             return s;
           }(),
       [] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "ñ";
         return s;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.path), c.name) << c.path;
}

// Every character of the Bidi_Control property is dropped, wherever it stands.
TEST(StoreDisplayName, EveryBidiControlIsDropped) {
  const std::string controls[] = {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C",
                                  "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"};
  for (const std::string& control : controls) {
    // The control stands once between the letters and once at the end, so a rule that only trimmed
    // the ends would fail.
    EXPECT_EQ(display_name("/srv/a" + control + "b" + control), "ab") << control;
  }
}

// Letters, marks, digits and signs of many scripts, none of them hidden: ranges of code points.
constexpr std::pair<char32_t, char32_t> kOrdinary[] = {
    {U'A', U'Z'},     {U'a', U'z'},     {U'0', U'9'},       {0x00C0, 0x00FF},   {0x0100, 0x017F},
    {0x0391, 0x03A1}, {0x03B1, 0x03C9}, {0x0410, 0x044F},   {0x0531, 0x0556},   {0x05D0, 0x05EA},
    {0x0627, 0x064A}, {0x0660, 0x0669}, {0x0905, 0x0939},   {0x093E, 0x094C},   {0x0985, 0x098C},
    {0x0E01, 0x0E2E}, {0x10D0, 0x10FA}, {0x1200, 0x1248},   {0x3041, 0x3096},   {0x30A1, 0x30FA},
    {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x1F300, 0x1F5FF}, {0x1F600, 0x1F64F},
};
// There is no slash, which would split the name into two path components and leave only the last
// part to be shown.
constexpr char32_t kSigns[] = {U' ', U'-', U'_', U'.', U',', U'(', U')', U'&', U'+', U'\''};

// What a name never keeps: the controls, and the hidden characters as Unicode 15 lists the format
// characters, with the variation selectors and the fillers the pages add. Written out here rather
// than taken from the rule under test.
constexpr std::pair<char32_t, char32_t> kHidden[] = {
    {0x0001, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Encodes by hand, independently of the code under test. It does not check its input, so callers
// must pass code points up to 0x10FFFF that are not surrogates, as the range tables here do. For
// ñ, U+00F1, the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x31 = 0xB1.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // For U+1F300 the shifts give 0, 0x1F, 0x0C and 0, so the bytes are F0 9F 8C 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Picks a range first and then a character inside it, so a range of one character comes up as
// often as one of thousands. Without this the small hidden ranges would hardly be tried.
template <std::size_t N>
char32_t pick(std::mt19937_64& random, const std::pair<char32_t, char32_t> (&ranges)[N]) {
  const auto& [first, last] = ranges[random() % N];
  // Both ends are included. The + 1 also keeps the divisor at 1, not 0, for a range whose ends are
  // equal.
  return first + static_cast<char32_t>(random() % (last - first + 1));
}

// A folder name as people write them: a letter first, then letters of one to three scripts,
// digits, spaces and signs.
std::vector<char32_t> ordinary_name(std::mt19937_64& random) {
  // Starting from kOrdinary, which has no space or dot, means the name can never be blank, "." or
  // "..", each of which display_name treats differently.
  std::vector<char32_t> name = {pick(random, kOrdinary)};
  // At most 39 more characters follow, so a name has 40 at most and never meets the 120-character
  // cut, which would change it.
  const std::size_t length = random() % 40;
  for (std::size_t i = 0; i < length; ++i) {
    // About one character in five is a sign. A space may come last, and it is expected back
    // because clean_name does not trim.
    name.push_back(random() % 5 == 0 ? kSigns[random() % std::size(kSigns)]
                                     : pick(random, kOrdinary));
  }
  return name;
}

std::string utf8(const std::vector<char32_t>& name) {
  std::string out;
  for (const char32_t c : name) append_utf8(out, c);
  return out;
}

// Hidden characters anywhere in a name are dropped and nothing else is: an ordinary name comes
// back as it was, with or without them; one of hidden characters and spaces only is "Carpeta".
TEST(StoreDisplayName, HiddenCharactersGoAndOrdinaryNamesStay) {
  // One generator serves all rounds, so the names of a round depend on every draw before it;
  // adding or removing a draw changes all later cases.
  std::mt19937_64 random(fixtures::property_seed("display names"));
  for (int round = 0; round < 300; ++round) {
    const std::vector<char32_t> name = ordinary_name(random);
    const std::string plain = utf8(name);
    // Checks the name before anything is added, so a failure below can be put down to the inserted
    // characters.
    EXPECT_EQ(display_name("/srv/" + plain), plain) << "round " << round;

    std::vector<char32_t> laced = name;
    for (std::size_t n = 1 + random() % 5; n > 0; --n) {
      // The + 1 allows a position after the last character as well as before the first, and the
      // size is read afresh as the name grows.
      laced.insert(laced.begin() + static_cast<std::ptrdiff_t>(random() % (laced.size() + 1)),
                   pick(random, kHidden));
    }
    EXPECT_EQ(display_name("/srv/" + utf8(laced)), plain) << "round " << round << ": " << plain;

    std::vector<char32_t> blank;
    for (std::size_t n = 1 + random() % 6; n > 0; --n) {
      // One to six characters, about a third of them spaces. The spaces survive the dropping, so
      // this exercises the only_space flag as well as the case where nothing is left.
      blank.push_back(random() % 3 == 0 ? U' ' : pick(random, kHidden));
    }
    EXPECT_EQ(display_name("/srv/" + utf8(blank)), "Carpeta") << "round " << round;
  }
}

}  // namespace
}  // namespace veldro::local_folders::store
