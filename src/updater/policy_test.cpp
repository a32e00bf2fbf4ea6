// Tests of the updater's trust rules: minisign signatures from the minisign program, the text a
// manifest's signature covers, the manifest and package entry rules, the package check and the
// version order.
#include "src/updater/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "src/updater/minisign.h"
#include "src/updater/update_fixture.h"

namespace veldro::updater::policy {
namespace {

using base::json::Value;
using testing_update::make_release;
using testing_update::Release;
using testing_update::Signer;

// One key pair for the whole file: making one runs the minisign program.
const Signer& signer() {
  // Made on first use and kept until the process ends, so the tests can compare signatures and
  // keys from different calls.
  static const Signer instance;
  return instance;
}
// A second, unrelated pair, for signatures and keys that are well formed but do not belong to
// signer().
const Signer& other_signer() {
  static const Signer instance;
  return instance;
}

std::string b64(std::string_view text) { return base::base64_encode(text); }

// The signature text with line `index` (0 to 3) replaced.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line break, end is npos and the count becomes very large; substr then
    // stops at the end of the text.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  lines.at(index) = line;
  std::string out;
  // Each line gets a "\n" back, so the result ends with a line break even if the input did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The second line of a signature text with its bytes changed by `edit`.
std::string edit_signature_line(const std::string& text, auto edit) {
  // Takes what lies between the first and the second line break. In the decoded bytes, 0 and 1 are
  // the algorithm, 2 to 9 the key id and 10 to 73 the signature; the edits in the tests rely on
  // these offsets.
  const std::size_t first = text.find('\n') + 1;
  const std::string line = text.substr(first, text.find('\n', first) - first);
  auto bytes = *base::base64_decode(line);
  edit(bytes);
  return with_line(text, 1, base::base64_encode(bytes));
}

TEST(Verify, ChecksMinisignSignaturesOfBothKinds) {
  const std::string data = "VeldroBot package bytes\n";
  const std::string prehashed = signer().signature_text(data);
  const std::string legacy = signer().signature_text(data, true);
  std::string tampered = data;
  // One flipped bit keeps the length, so the failure comes from the content alone.
  tampered[3] ^= 0x01;
  const std::string other_key_id = edit_signature_line(prehashed, [](auto& bytes) {
    bytes[2] ^= 0x01;  // the key id; the signature itself still holds for this key
  });
  // The signature is genuine but made over the data itself. Marked 'D', it makes verify check it
  // against the hash of the data, where it does not hold.
  const std::string flipped_kind = edit_signature_line(legacy, [](auto& bytes) { bytes[1] = 'D'; });
  // Byte 20 is the eleventh byte of the signature, past the algorithm and the key id, so the text
  // still parses and the key ids still match.
  const std::string bad_signature =
      edit_signature_line(prehashed, [](auto& bytes) { bytes[20] ^= 0x01; });
  // The signature over the data still holds here. Only the global signature covers the comment, so
  // this case reaches the last step of minisign::verify and fails there.
  const std::string edited_comment =
      with_line(prehashed, 2, "trusted comment: timestamp:1700000001");
  // The replacement decodes to 64 bytes, the length read_signature asks for. The text therefore
  // parses, and the failure comes from the check of the global signature.
  const std::string global_line =
      with_line(prehashed, 3, base::base64_encode(std::string(64, '\0')));
  // read_signature knows 'd' and 'D' as the second byte, so this one is refused while reading,
  // before any signature is checked.
  const std::string other_algorithm =
      edit_signature_line(prehashed, [](auto& bytes) { bytes[1] = 'X'; });

  struct Case {
    const char* what;
    std::string data;
    std::string signature;  // base64 of the signature text
    std::string key;
    // Empty when the check must pass.
    std::optional<Failure> failure;
  };
  // The first three rows must pass; the final line break is optional. For "three lines", the
  // search starts before the final line break and finds the one ahead of the last line, so the cut
  // drops the global signature. The UTF-8 row is valid base64 whose text holds a byte that UTF-8
  // never uses, so it stops in base64_text. The last two rows carry a good signature and fail on
  // the key, which shows that the two failures stay apart.
  const Case cases[] = {
      {"prehashed", data, b64(prehashed), signer().key(), std::nullopt},
      {"legacy", data, b64(legacy), signer().key(), std::nullopt},
      {"without the final line break", data, b64(prehashed.substr(0, prehashed.size() - 1)),
       signer().key(), std::nullopt},
      {"tampered data, prehashed", tampered, b64(prehashed), signer().key(), Failure::kSignature},
      {"tampered data, legacy", tampered, b64(legacy), signer().key(), Failure::kSignature},
      {"one byte more", data + "x", b64(prehashed), signer().key(), Failure::kSignature},
      {"another key", data, other_signer().sign(data), signer().key(), Failure::kSignature},
      {"another key id", data, b64(other_key_id), signer().key(), Failure::kSignature},
      {"legacy read as prehashed", data, b64(flipped_kind), signer().key(), Failure::kSignature},
      {"tampered signature", data, b64(bad_signature), signer().key(), Failure::kSignature},
      {"edited trusted comment", data, b64(edited_comment), signer().key(), Failure::kSignature},
      {"tampered global signature", data, b64(global_line), signer().key(), Failure::kSignature},
      {"unknown algorithm", data, b64(other_algorithm), signer().key(), Failure::kSignature},
      {"three lines", data, b64(prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2))),
       signer().key(), Failure::kSignature},
      {"not base64", data, "not base64!", signer().key(), Failure::kSignature},
      {"the text itself, not its base64", data, prehashed, signer().key(), Failure::kSignature},
      {"not UTF-8", data,
       b64("untrusted comment: \xff\n" + prehashed.substr(prehashed.find('\n') + 1)),
       signer().key(), Failure::kSignature},
      {"unusable key", data, b64(prehashed), "bm90IGEga2V5", Failure::kTrustUnconfigured},
      {"key given as text", data, b64(prehashed), signer().public_key_text(),
       Failure::kTrustUnconfigured},
  };
  for (const Case& c : cases) {
    const auto result = verify(c.data, c.signature, c.key);
    if (c.failure) {
      // ASSERT, because error() may be read only when the result holds no value.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.failure) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what;
    }
  }
}

TEST(Verify, TheMinisignProgramAgreesOnTheKeyText) {
  // The public key text the updater reads is the program's own file.
  const auto key = minisign::read_public_key(signer().public_key_text());
  ASSERT_TRUE(key);
  // key() is the base64 form that the updater takes, and public_key_text() is what lies inside it.
  // trusted_key accepts the first alone, while minisign::read_public_key above takes the second.
  EXPECT_TRUE(trusted_key(signer().key()));
  EXPECT_FALSE(trusted_key(signer().public_key_text()));
}

TEST(SignedText, SortsMembersByTheirUtf8BytesAndEscapesOnlyWhatJsonNeeds) {
  // U+FF61 sorts before U+1F600 by UTF-8 bytes, after it by UTF-16 code units.
  const auto manifest = base::json::parse(
      "{\"manifest_signature\":\"sig\",\"z\":[1.5,-2,3e2],\"b\":{\"\xF0\x9F\x98\x80\":1,"
      "\"\xEF\xBD\xA1\":2,\"B\":3},\"a\":\"\\u0001\\n\\t\\\"\\\\/\xC3\xA9\\u001f\\u007f\"}");
  ASSERT_TRUE(manifest);
  // The signature member is gone and the rest is sorted at both levels: "a", "b", "z" outside, and
  // inside "b" the keys starting with bytes 0x42, 0xEF and 0xF0. Control characters below 0x20
  // stay escaped, but 0x7F, the slash and the accented letter are written raw. The number 3e2 is a
  // floating-point value and comes out as 300.0, so a signer has to write numbers in this form
  // too.
  EXPECT_EQ(signed_text(*manifest),
            "{\"a\":\"\\u0001\\n\\t\\\"\\\\/\xC3\xA9\\u001f\x7f\",\"b\":{\"B\":3,"
            "\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1},\"z\":[1.5,-2,300.0]}");
}

TEST(SignedText, NeedsAnObjectWithAStringSignatureAndBoundsTheText) {
  // One case for each way to miss the rule: not an object, no signature member, and a member that
  // is null or a number.
  for (const char* text :
       {"[]", "{\"a\":1}", "{\"manifest_signature\":null}", "{\"manifest_signature\":5}"}) {
    EXPECT_EQ(signed_text(*base::json::parse(text)), std::unexpected(Failure::kInvalidRelease))
        << text;
  }
  // {"n":"..."} is 8 bytes around the string.
  Value at_limit = {{"manifest_signature", ""}, {"n", std::string(16'384 - 8, 'x')}};
  // 16,376 letters and the 8 bytes around them make exactly 16,384. The signature member is
  // removed before the text is measured, so it does not count towards the limit.
  ASSERT_TRUE(signed_text(at_limit));
  EXPECT_EQ(signed_text(at_limit)->size(), 16'384u);
  Value over = {{"manifest_signature", ""}, {"n", std::string(16'385 - 8, 'x')}};
  EXPECT_EQ(signed_text(over), std::unexpected(Failure::kInvalidRelease));
}

TEST(Manifest, IsSignedOverItsCanonicalText) {
  Release release = make_release(signer(), "0.1.22", "package");
  EXPECT_TRUE(manifest(release.manifest, signer().key()));

  // Member order in the text does not matter; the values do.
  const auto reordered = base::json::parse(
      "{\"platforms\":" + base::json::write(release.manifest["platforms"]) +
      ",\"manifest_signature\":" + base::json::write(release.manifest["manifest_signature"]) +
      ",\"version\":\"0.1.22\",\"pub_date\":\"2025-03-01T10:00:00Z\",\"notes\":\"" +
      std::string(testing_update::kNotes) +
      "\",\"source_revision\":\"0123456789abcdef0123456789abcdef01234567\",\"format\":1}");
  ASSERT_TRUE(reordered);
  // signed_text sorts the members again, so this order gives the same bytes that were signed.
  EXPECT_TRUE(manifest(*reordered, signer().key()));

  Value edited = release.manifest;
  // One added space changes the signed text, which is enough to break the signature.
  edited["notes"] = std::string(testing_update::kNotes) + " ";
  EXPECT_EQ(manifest(edited, signer().key()), std::unexpected(Failure::kSignature));
  // Each edit starts again from the signed release, so a failure belongs to that edit alone.
  edited = release.manifest;
  // The member is still a string, so signed_text succeeds and the failure is kSignature. Erasing
  // the member, as done below, fails earlier with kInvalidRelease.
  edited["manifest_signature"] = "AAAA";
  EXPECT_EQ(manifest(edited, signer().key()), std::unexpected(Failure::kSignature));
  EXPECT_EQ(manifest(release.manifest, other_signer().key()), std::unexpected(Failure::kSignature));
  EXPECT_EQ(manifest(release.manifest, "bm90IGEga2V5"),
            std::unexpected(Failure::kTrustUnconfigured));
  edited = release.manifest;
  edited.erase("manifest_signature");
  EXPECT_EQ(manifest(edited, signer().key()), std::unexpected(Failure::kInvalidRelease));
}

TEST(Manifest, ARewrittenTextOf16384BytesIsVerifiedAndOneMoreIsNot) {
  Release release = make_release(signer(), "0.1.22", "package");
  for (std::size_t size : {16'384u, 16'385u}) {
    Value manifest_value = release.manifest;
    // Measured with the notes as they are. Each 'n' added below needs no escape and adds one byte,
    // so the padding brings the text to exactly `size`.
    const std::size_t base_size = signed_text(manifest_value)->size();
    manifest_value["notes"] =
        std::string(testing_update::kNotes) + std::string(size - base_size, 'n');
    if (size == 16'384u) {
      // The notes are part of the signed text, so the padded manifest needs a new signature before
      // it can pass.
      testing_update::sign_manifest(manifest_value, signer());
      ASSERT_EQ(signed_text(manifest_value)->size(), 16'384u);
      EXPECT_TRUE(manifest(manifest_value, signer().key()));
    } else {
      // This one is not signed again and does not need to be: the length is refused before the
      // signature is looked at, hence kInvalidRelease and not kSignature.
      EXPECT_EQ(manifest(manifest_value, signer().key()),
                std::unexpected(Failure::kInvalidRelease));
    }
  }
}

// The artifact check of `release` as its manifest request offers it.
std::expected<Artifact, Failure> check(const Value& manifest_value, const Release& release,
                                       const std::string& url, const std::string& signature,
                                       const std::string& version) {
  // The address is dereferenced unchecked, so callers must pass one that parses. Only the target
  // is taken from `release`; the other offered values are given apart, so that a test can make
  // offer and manifest disagree.
  return artifact(manifest_value, release.target, version, *base::Url::parse(url), signature);
}

TEST(Artifact, PassesAWellFormedEntryAndYieldsItsRecord) {
  const Release release = make_release(signer(), "0.1.22", "package");
  const Value& entry = release.manifest["platforms"][release.target];
  const auto record = check(release.manifest, release, release.url, entry["signature"], "0.1.22");
  ASSERT_TRUE(record);
  // The text "package" is 7 bytes long, and that is the length the record must carry.
  EXPECT_EQ(*record, (Artifact{base::sha256_hex("package"), 7}));
}

TEST(Artifact, EveryMemberRuleFailsAsAnInvalidRelease) {
  const Release release = make_release(signer(), "0.1.22", "package");
  const std::string target(release.target);
  // Taken before any edit. When a case changes the entry's signature, this stays as the one
  // offered, and the two then differ.
  const std::string signature = release.manifest["platforms"][target]["signature"];
  using Edit = std::function<void(Value&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool passes;
    // Set where the offered signature must change along with the entry, or by itself.
    std::optional<std::string> offered_signature = {};  // the entry's own when absent
  };
  // Key and value are captured by copy, because the edit runs later, when the parameters are gone.
  // Assigning adds a member that is not there yet, which is how the row with an eighth member
  // works.
  auto set = [](std::string key, Value value) -> Edit {
    return [key, value](Value& m) { m[key] = value; };
  };
  // The same for a member of the target's entry. The target is copied too, so that the edit
  // depends on no local variable.
  auto set_entry = [target](std::string key, Value value) -> Edit {
    return [key, value, target](Value& m) { m["platforms"][target][key] = value; };
  };
  std::string thousand;
  for (int i = 0; i < 500; ++i) thousand += "\xC3\xA9";  // 1000 bytes, 500 characters
  // Exactly the largest signature allowed; the rows that append one more "s" are over the limit.
  const std::string long_signature(2048, 's');
  // artifact() checks no signature, so the edited manifests are not signed again and a failure
  // comes from the member rules alone. Most limits are tried on both sides, such as 40 and 41
  // bytes of pub_date. "format 1.0" fails because a fraction type is not an integer, even with the
  // value 1. Length 2^28 passes although the package has 7 bytes: the length is held against real
  // bytes only in payload().
  const Case cases[] = {
      {"an eighth member", set("extra", 1), false},
      {"six members", [](Value& m) { m.erase("pub_date"); }, false},
      {"format 1.0", set("format", 1.0), false},
      {"format \"1\"", set("format", "1"), false},
      {"format -1", set("format", -1), false},
      {"format 2", set("format", 2), false},
      {"another version", set("version", "0.1.23"), false},
      {"source revision with an uppercase digit",
       set("source_revision", "0123456789ABCDEF0123456789abcdef01234567"), false},
      {"source revision of 39", set("source_revision", std::string(39, 'a')), false},
      {"notes of 1000 bytes", set("notes", thousand), true},
      {"notes of 1001 bytes", set("notes", thousand + "x"), false},
      {"notes not a string", set("notes", nullptr), false},
      {"pub_date of 40 bytes", set("pub_date", std::string(40, 'd')), true},
      {"pub_date of 41 bytes", set("pub_date", std::string(41, 'd')), false},
      {"manifest signature of 2048", set("manifest_signature", std::string(2048, 's')), true},
      {"manifest signature of 2049", set("manifest_signature", std::string(2049, 's')), false},
      {"four platforms",
       [](Value& m) {
         // Empty objects are enough, since only the target's entry is looked into. Together with
         // it they make four platforms, the most allowed.
         for (const char* key : {"darwin-aarch64", "darwin-x86_64", "windows-x86_64-nsis"})
           m["platforms"][key] = Value::object();
       },
       true},
      {"a fifth platform",
       [](Value& m) {
         // Five entries with the target's own, and one key that is not a known platform.
         for (const char* key :
              {"darwin-aarch64", "darwin-x86_64", "windows-x86_64-nsis", "linux-aarch64-appimage"})
           m["platforms"][key] = Value::object();
       },
       false},
      {"an unknown platform key", [](Value& m) { m["platforms"]["linux-aarch64"] = 1; }, false},
      {"no entry for the target",
       [target](Value& m) {
         // The entry moves to a known platform key, so the platform rules still hold and only the
         // lookup of the target fails.
         m["platforms"]["darwin-aarch64"] = m["platforms"][target];
         m["platforms"].erase(target);
       },
       false},
      {"a fifth entry member", set_entry("size", 7), false},
      {"another url in the entry",
       set_entry("url",
                 "https://updates.veldro.example/downloads/updates/0.1.22/"
                 "linux-x86_64-appimage/Other.AppImage"),
       false},
      {"another signature in the entry", set_entry("signature", "AAAA"), false},
      {"an offered signature of 2048 bytes, the entry's", set_entry("signature", long_signature),
       true, long_signature},
      {"an offered signature of 2049 bytes, the entry's",
       set_entry("signature", long_signature + "s"), false, long_signature + "s"},
      {"an offered signature of 2049 bytes, not the entry's", [](Value&) {}, false,
       long_signature + "s"},
      {"length 0", set_entry("length", 0), false},
      {"length 2^28", set_entry("length", 268'435'456), true},
      {"length 2^28 + 1", set_entry("length", 268'435'457), false},
      {"length as text", set_entry("length", "7"), false},
      {"length negative", set_entry("length", -7), false},
      {"sha256 with an uppercase digit",
       set_entry("sha256", "A" + base::sha256_hex("package").substr(1)), false},
      {"sha256 of 63", set_entry("sha256", base::sha256_hex("package").substr(1)), false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from reaching the next.
    Value manifest_value = release.manifest;
    c.edit(manifest_value);
    const auto result = check(manifest_value, release, release.url,
                              c.offered_signature.value_or(signature), "0.1.22");
    if (c.passes) {
      EXPECT_TRUE(result) << c.what;
    } else {
      EXPECT_EQ(result, std::unexpected(Failure::kInvalidRelease)) << c.what;
    }
  }
}

TEST(Artifact, ThePackageAddressStaysOnTheUpdateHostUnderItsVersionAndTarget) {
  struct Case {
    std::string target;
    std::string url;
    bool passes;
  };
  const std::string host = "https://updates.veldro.example";
  const std::string linux_dir = host + "/downloads/updates/0.1.22/linux-x86_64-appimage/";
  const std::string mac_dir = host + "/downloads/updates/0.1.22/darwin-aarch64/";
  const std::string lin = "linux-x86_64-appimage";
  // A name of 151 letters plus the 9 bytes of ".AppImage" is 160, the longest allowed; one letter
  // more fails. ".AppImage" alone passes, since it is not empty and has the right ending, while
  // the bare folder leaves an empty name. The row with a space fails like the one with "%25",
  // because a space in a path is written as "%20" and '%' is no file name byte. "sub/a.AppImage"
  // fails on its slash.
  const Case cases[] = {
      {lin, linux_dir + "VeldroBot_0.1.22_amd64.AppImage", true},
      {lin,
       "https://updates.veldro.example:443/downloads/updates/0.1.22/linux-x86_64-appimage/"
       "a.AppImage",
       true},
      {lin,
       "https://updates.veldro.example:8443/downloads/updates/0.1.22/linux-x86_64-appimage/"
       "a.AppImage",
       false},
      {lin,
       "http://updates.veldro.example/downloads/updates/0.1.22/linux-x86_64-appimage/"
       "a.AppImage",
       false},
      {lin, linux_dir + "a.AppImage?x=1", false},
      {lin, linux_dir + "a.AppImage?", false},
      {lin, linux_dir + "a.AppImage#f", false},
      {lin,
       "https://user@updates.veldro.example/downloads/updates/0.1.22/"
       "linux-x86_64-appimage/a.AppImage",
       false},
      {lin, "https://other.example/downloads/updates/0.1.22/linux-x86_64-appimage/a.AppImage",
       false},
      {lin, host + "/downloads/updates/0.1.21/linux-x86_64-appimage/a.AppImage", false},
      {lin, mac_dir + "a.AppImage", false},
      {lin, linux_dir + "a.app.tar.gz", false},
      {lin, linux_dir + "a%25b.AppImage", false},
      {lin, linux_dir + "a b.AppImage", false},
      {lin, linux_dir + "sub/a.AppImage", false},
      {lin, linux_dir + ".AppImage", true},
      {lin, linux_dir, false},
      {lin, linux_dir + std::string(160 - 9, 'a') + ".AppImage", true},
      {lin, linux_dir + std::string(161 - 9, 'a') + ".AppImage", false},
      {"darwin-aarch64", mac_dir + "VeldroBot.app.tar.gz", true},
      {"darwin-aarch64", mac_dir + "VeldroBot.tar.gz", false},
      {"windows-x86_64-nsis",
       host + "/downloads/updates/0.1.22/windows-x86_64-nsis/VeldroBot-setup.exe", true},
  };
  for (const Case& c : cases) {
    // Made for the target of the case, so that the manifest has an entry under it.
    Release release = make_release(signer(), "0.1.22", "package", c.target);
    const auto offered = base::Url::parse(c.url);
    ASSERT_TRUE(offered) << c.url;
    // The manifest carries the address as the offer normalises it.
    release.manifest["platforms"][c.target]["url"] = offered->href();
    // Read back from the entry, so that offer and manifest agree on the signature as well.
    const std::string signature = release.manifest["platforms"][c.target]["signature"];
    // Version, address and signature now all match the manifest, so a refusal can come only from
    // the address rules.
    const auto result = check(release.manifest, release, c.url, signature, "0.1.22");
    EXPECT_EQ(result.has_value(), c.passes) << c.url;
    if (!c.passes) {
      EXPECT_EQ(result, std::unexpected(Failure::kInvalidRelease)) << c.url;
    }
  }
}

TEST(Payload, ChecksLengthThenDigestThenSignature) {
  const std::string package = "the new AppImage";
  const Artifact record{base::sha256_hex(package), package.size()};
  const std::string signature = signer().sign(package);
  std::string other = package;
  // One letter changes case, so the length stays equal and the bytes get past the length check to
  // the digest.
  other[0] = 'T';
  struct Case {
    const char* what;
    std::string bytes;
    Artifact record;
    std::string signature;
    std::string key;
    std::optional<Failure> failure;
  };
  // Each row gets a little further through payload(). A byte too few or too many stops at the
  // length, and `other` with the record of the package stops at the digest. "the digest of other
  // bytes, signed" has a record that fits `other`, so length and digest pass and only the
  // signature, made over the package, fails. In the last row the bytes fit their record, and the
  // key is what fails.
  const Case cases[] = {
      {"the package", package, record, signature, signer().key(), std::nullopt},
      {"one byte short", package.substr(1), record, signature, signer().key(),
       Failure::kInvalidRelease},
      {"one byte more", package + "!", record, signature, signer().key(), Failure::kInvalidRelease},
      {"same length, other digest", other, record, signature, signer().key(),
       Failure::kInvalidRelease},
      {"signed by another key", package, record, other_signer().sign(package), signer().key(),
       Failure::kSignature},
      {"the digest of other bytes, signed", other, Artifact{base::sha256_hex(other), other.size()},
       signature, signer().key(), Failure::kSignature},
      {"unusable key", package, record, signature, "", Failure::kTrustUnconfigured},
  };
  for (const Case& c : cases) {
    const auto result = payload(c.bytes, c.record, c.signature, c.key);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure)) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what;
    }
  }
}

TEST(Newer, OrdersSemanticVersions) {
  struct Case {
    const char* current;
    const char* offered;
    bool newer;
  };
  // Numeric pre-release parts compare by value, so beta.11 is newer than beta.2, and a numeric
  // part ranks below a word, so alpha.1 comes before alpha.beta. A version with a build part is
  // newer than the same one without it, and build.10 is newer than build.2. Equal versions are not
  // newer. 18446744073709551615 is the largest 64-bit number, so the rows around it cross that
  // border. The rows from the leading zero in "1.0.018446744073709551616" onwards hold texts that
  // are not semantic versions, and the last one has the bad text on the current side.
  const Case cases[] = {
      {"0.1.21", "0.1.22-beta.1", true},
      {"0.1.21", "0.1.21", false},
      {"0.1.21", "0.1.21-rc.1", false},
      {"0.1.21", "0.1.22", true},
      {"0.1.21", "0.2.0", true},
      {"0.1.21", "1.0.0", true},
      {"0.1.21", "0.1.3", false},
      {"0.1.21", "0.1.20", false},
      // A number of fewer digits is the smaller, whatever follows it.
      {"10.0.0", "9.1.0", false},
      {"1.0.0-rc.10", "1.0.0-rc.9.1", false},
      {"0.1.21-rc.1", "0.1.21", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", "1.0.0-beta", true},
      {"1.0.0-beta", "1.0.0-beta.2", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0-rc.1", "1.0.0-rc.1", false},
      {"0.1.21", "0.1.21+build.2", true},
      {"0.1.21+build.2", "0.1.21+build.10", true},
      {"0.1.21+build.2", "0.1.21", false},
      {"0.1.21", "18446744073709551615.0.0", true},
      // Numbers have no bound: past 64 bits they still compare by value.
      {"1.0.0", "18446744073709551616.0.0", true},
      {"0.0.0", "99999999999999999999999.999999999999999999.99999999999999999", true},
      {"18446744073709551616.0.0", "18446744073709551617.0.0", true},
      {"18446744073709551617.0.0", "18446744073709551616.0.0", false},
      {"99999999999999999999999.0.0", "100000000000000000000000.0.0", true},
      {"1.18446744073709551616.0", "1.18446744073709551616.0", false},
      {"1.0.18446744073709551616", "1.0.18446744073709551615", false},
      {"1.0.0", "1.0.018446744073709551616", false},
      {"0.1.21", "v0.1.22", false},
      {"0.1.21", "0.1.22.0", false},
      {"0.1.21", "0.1", false},
      {"0.1.21", "0.01.22", false},
      {"0.1.21", "0.1.22-01", false},
      {"0.1.21", "0.1.22-", false},
      {"0.1.21", "0.1.22-a..b", false},
      {"0.1.21", "0.1.22+", false},
      {"0.1.21", "0.1.22-be_ta", false},
      {"0.1.21", " 0.1.22", false},
      {"0.1.21", "", false},
      {"not a version", "0.1.22", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newer(c.current, c.offered), c.newer) << c.current << " -> " << c.offered;
  }
}

// The versions offered are those the notch shows: the page's form of three numbers.
TEST(ShownRelease, IsThreeNumbersOfOneToEightDigits) {
  struct Case {
    const char* version;
    bool shown;
  };
  const Case cases[] = {
      {"0.1.22", true},
      {"12345678.0.99999999", true},
      {"123456789.0.0", false},
      {"0.1.123456789", false},
      {"0.1.22-beta.1", false},
      {"0.1.22+build.7", false},
      {"0.1", false},
      {"0.1.22.0", false},
      {"0.1.", false},
      {".1.22", false},
      {"0..22", false},
      {"v0.1.22", false},
      {"0.1.2a", false},
      {" 0.1.22", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_release(c.version), c.shown) << c.version;
}

}  // namespace
}  // namespace veldro::updater::policy
