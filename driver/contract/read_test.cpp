// Tests of the record kit: the failure texts, scalar and enumeration readers, and the object
// and array forms of a record with each unknown-member policy.
#include "driver/contract/read.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"

namespace qor::contract {
namespace {

using namespace test;

// Feeds small JSON texts through the readers and compares either the value read or the whole
// failure text, so one changed word or quote mark in a message fails here. The enumeration tests
// share Colour and its EnumTraits. The record tests share Sample, its field list and read_sample,
// which builds the layout for the unknown-member policy under test. Nothing is carried from one
// test to the next, so they may run in any order.
TEST(ReadError, DescribesWhatWasFound) {
  // Each pair is a JSON text and its description. The floating point rows keep a fraction or
  // exponent, so `5.0` stays distinct from the integer `5`, and the escaped string row shows that
  // quotes, backslashes and newlines come out escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"5.0", "floating point `5.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.5", "floating point `-0.5`"},
      {"1920.0", "floating point `1920.0`"},
      {"1e20", "floating point `1e20`"},
      {"1.25e30", "floating point `1.25e30`"},
      {"0.001", "floating point `0.001`"},
      {"1e-7", "floating point `1e-7`"},
      {"1.0000001", "floating point `1.0000001`"},
      {"\"abc\"", "string \"abc\""},
      {R"("a\"b\\c\nd")", R"(string "a\"b\\c\nd")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, found] : cases) {
    EXPECT_EQ(read_error::found(parse(text)), found) << text;
  }
}

// The wording depends on how many names are accepted: none, one alone, two joined by "or", or "one
// of" a list from three on. The empty case is reached here through a record without fields.
TEST(ReadError, ListsExpectedNamesLikeTheReaderDoes) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(read_error::unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(read_error::unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(read_error::unknown_variant("x", three),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(read_error::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(read_error::unknown_field("x", three),
            "unknown field `x`, expected one of `a`, `b`, `c`");
}

TEST(ReadScalar, UnsignedIntegersAcceptOnlyIntegersInRange) {
  // 4294967295 is the largest 32-bit value. One more is still an integer, so it fails as an
  // invalid value, while a wrong kind of JSON value fails as an invalid type.
  EXPECT_EQ(*read_u32(parse("4294967295")), 4294967295u);
  EXPECT_EQ(error_of(read_u32(parse("4294967296"))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of(read_u32(parse("-1"))), "invalid value: integer `-1`, expected u32");
  // A floating point number is refused even when its fraction is zero; nothing is rounded or
  // converted.
  EXPECT_EQ(error_of(read_u64(parse("5.0"))), "invalid type: floating point `5.0`, expected u64");
  EXPECT_EQ(error_of(read_u64(parse("\"5\""))), "invalid type: string \"5\", expected u64");
  EXPECT_EQ(*read_u64(parse("18446744073709551615")), 18446744073709551615u);
  // A value built in code holds a signed integer; a non-negative one is still unsigned.
  EXPECT_EQ(*read_u32(Json(7)), 7u);
}

TEST(ReadScalar, SignedIntegersAndNumbers) {
  // Both ends of the 32-bit range are read, and the first integer beyond each end is refused.
  EXPECT_EQ(*read_i32(parse("-2147483648")), -2147483648);
  EXPECT_EQ(error_of(read_i32(parse("-2147483649"))),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(*read_i32(parse("2147483647")), 2147483647);
  // A value built in code holds a signed integer, positive ones too.
  EXPECT_EQ(*read_i32(Json(2147483647)), 2147483647);
  EXPECT_EQ(error_of(read_i32(parse("2147483648"))),
            "invalid value: integer `2147483648`, expected i32");
  // This is 2^63, one above the signed 64-bit maximum. It still fits an unsigned 64-bit integer,
  // so the range has to be checked before any conversion to signed.
  EXPECT_EQ(error_of(read_i64(parse("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(error_of(read_i64(parse("1.5"))), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(*read_f64(parse("2")), 2.0);
  EXPECT_EQ(*read_f64(parse("-3")), -3.0);
  EXPECT_EQ(error_of(read_f64(parse("\"0.5\""))), "invalid type: string \"0.5\", expected f64");
  EXPECT_EQ(error_of(read_bool(parse("null"))), "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(read_string(parse("1"))), "invalid type: integer `1`, expected a string");
  // The list codec checks for an array before it reads any element, so the text names the sequence
  // and not the element type.
  EXPECT_EQ(error_of(Codec<std::vector<bool>>::read(parse("{}"))),
            "invalid type: map, expected a sequence");
}

// The ordinals 0, 1 and 2 must match the order of kNames: read_enum casts a table index to the
// enumeration, and to_string indexes the table with the value.
enum class Colour : std::uint8_t { kRed, kGreen, kBlue };

}  // namespace

// A specialisation must stand in a namespace that encloses the template, so the unnamed namespace
// is closed before this and reopened after it. It must also come before the first use of read_enum
// with Colour.
template <>
struct EnumTraits<Colour> {
  static constexpr std::array<std::string_view, 3> kNames = {"red", "green", "blue"};
  // Index 1 makes this spelling read as kGreen. It is accepted on input only, since to_string
  // looks in kNames alone.
  static constexpr std::array<EnumAlias, 1> kAliases = {{{"grün", 1}}};
  // Used only in failure texts, where it replaces kNames. It has four entries for three values, so
  // its positions are not ordinals.
  static constexpr std::array<std::string_view, 4> kExpected = {"red", "green", "grün", "blue"};
};

namespace {

TEST(ReadEnum, StringOrSingleKeyObject) {
  EXPECT_EQ(*read_enum<Colour>(parse("\"blue\"")), Colour::kBlue);
  EXPECT_EQ(*read_enum<Colour>(parse(R"({"red": null})")), Colour::kRed);
  EXPECT_EQ(*read_enum<Colour>(parse("\"grün\"")), Colour::kGreen);
  // Names are matched with their case. An object must have exactly one member, so the empty and
  // the two-member object fail alike, and that member must hold null. A bare integer is refused
  // because read_enum leaves positions off by default.
  const std::pair<const char*, const char*> refused[] = {
      {"\"Blue\"", "unknown variant `Blue`, expected one of `red`, `green`, `grün`, `blue`"},
      {R"({"red": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"red": null, "blue": null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"pink": null})",
       "unknown variant `pink`, expected one of `red`, `green`, `grün`, `blue`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(error_of(read_enum<Colour>(parse(text))), error) << text;
  }
}

TEST(ReadEnum, PositionOnlyWhereAllowed) {
  EXPECT_EQ(*read_enum_or_position<Colour>(parse("2")), Colour::kBlue);
  // The bound comes from the three entries of kNames, not from the four accepted spellings.
  EXPECT_EQ(error_of(read_enum_or_position<Colour>(parse("3"))),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // A negative integer is not taken as a position at all, so it gets the type text and not the
  // range text.
  EXPECT_EQ(error_of(read_enum_or_position<Colour>(parse("-1"))),
            "invalid type: integer `-1`, expected string or map");
  EXPECT_EQ(error_of(read_enum<Colour>(parse("2"))),
            "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(to_string(Colour::kGreen), "green");
}

TEST(ReadError, LongValuesAreCutAfter64Bytes) {
  // A hostile value must not make the text as long as itself.
  const std::string a64(64, 'a');
  // Holds 64 quotes, each with its backslash, so 128 bytes of output for 64 bytes of value.
  std::string escaped_quotes;
  for (int i = 0; i < 64; ++i) escaped_quotes += "\\\"";
  const std::string_view one[] = {"a"};
  // A value of exactly 64 bytes is shown whole; from 65 on, three dots follow the closing quote or
  // backtick. In the "é" row 63 letters and a two-byte character make 65 bytes, and a cut at 64
  // would fall inside the character, so 63 bytes remain.
  const std::pair<std::string, std::string> cases[] = {
      {read_error::found(Json(a64)), "string \"" + a64 + "\""},
      {read_error::found(Json(a64 + "b")), "string \"" + a64 + "\"..."},
      // A cut never splits a character: the "é" that would straddle it goes whole.
      {read_error::found(Json(a64.substr(1) + "\u00e9")), "string \"" + a64.substr(1) + "\"..."},
      // What is cut is the value, before its escapes.
      {read_error::found(Json(std::string(65, '"'))), "string \"" + escaped_quotes + "\"..."},
      {read_error::unknown_variant(a64 + "b", one),
       "unknown variant `" + a64 + "`..., expected `a`"},
      {read_error::unknown_field(a64 + "b", one), "unknown field `" + a64 + "`..., expected `a`"},
      {read_error::unknown_field(a64, {}), "unknown field `" + a64 + "`, there are no fields"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
  const std::string huge(1'000'000, 'x');
  // The limit leaves room for the excerpt of at most 64 bytes, the fixed words and the list of
  // accepted names.
  EXPECT_LT(error_of(read_enum<Colour>(Json(huge))).size(), 200u);
  EXPECT_LT(error_of(read_u32(Json(huge))).size(), 200u);
}

// A record with one member of each presence, read under each unknown-member policy.
struct Sample {
  std::uint32_t id = 0;
  std::optional<std::string> note;
  // Starts as true so that a member left out can be told from one read as false.
  bool flag = true;
  Extra extra;
};

// The order gives the positions of the array form and the order in which missing members are
// looked for. The presence of `id` and `note` follows from their types; `flag` has to be marked as
// defaulted, or it would be required.
constexpr std::array kSampleFields = {
    field<&Sample::id>("id"),
    field<&Sample::note>("note"),
    field<&Sample::flag>("flag", Presence::kDefaulted),
};

Read<Sample> read_sample(const Json& value, Unknown unknown) {
  RecordLayout<Sample> layout{"Sample", kSampleFields, unknown};
  if (unknown == Unknown::kKeep) {
    // The object form uses this pointer without testing it for null, so a layout that keeps
    // unknown members must set it.
    layout.extra = &Sample::extra;
    // With the array form off, an array is refused as a wrong type before any element is read.
    layout.array_form = false;
  }
  return read_record(layout, value);
}

TEST(ReadRecord, ARecordHoldsAtMostAsManyMembersAsTheObjectFormTracks) {
  // The object form keeps one flag per member: a longer member list must not compile.
  static_assert(std::is_constructible_v<FieldList<Sample>,
                                        const std::array<Field<Sample>, kMaxRecordMembers>&>);
  // The constructor's constraint removes it from overload resolution for 65 fields, so the trait
  // yields false and the test itself still compiles.
  static_assert(!std::is_constructible_v<FieldList<Sample>,
                                         const std::array<Field<Sample>, kMaxRecordMembers + 1>&>);
  EXPECT_EQ(kMaxRecordMembers, 64u);
}

TEST(ReadRecord, ObjectFormAppliesEachPresence) {
  auto sample = read_sample(parse(R"({"id": 3})"), Unknown::kSkip);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->id, 3u);
  EXPECT_FALSE(sample->note);
  // The default member initialiser stands because no reader ran for `flag`.
  EXPECT_TRUE(sample->flag);
  EXPECT_FALSE(read_sample(parse(R"({"id": 3, "note": null})"), Unknown::kSkip)->note);
  EXPECT_EQ(error_of(read_sample(parse(R"({"note": "n"})"), Unknown::kSkip)), "missing field `id`");
  // Null does not count as left out: a defaulted member that is present goes to its reader, and
  // the boolean reader refuses null. Only an optional type turns null into absence.
  EXPECT_EQ(error_of(read_sample(parse(R"({"id": 1, "flag": null})"), Unknown::kSkip)),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(read_sample(parse("7"), Unknown::kSkip)),
            "invalid type: integer `7`, expected struct Sample");
}

TEST(ReadRecord, FaultsAreMetInKeyOrderThenMissingMembers) {
  // "flag" sorts before "id": its fault is reported although "id" is bad too.
  EXPECT_EQ(error_of(read_sample(parse(R"({"id": -1, "flag": 1})"), Unknown::kSkip)),
            "invalid type: integer `1`, expected a boolean");
  // A bad value is reported before a missing member.
  EXPECT_EQ(error_of(read_sample(parse(R"({"note": 5})"), Unknown::kSkip)),
            "invalid type: integer `5`, expected a string");
  // An unknown member sorting first is reported first when refused.
  EXPECT_EQ(error_of(read_sample(parse(R"({"aa": 1, "flag": 1})"), Unknown::kRefuse)),
            "unknown field `aa`, expected one of `id`, `note`, `flag`");
}

TEST(ReadRecord, UnknownMembersAreSkippedRefusedOrKept) {
  const Json value = parse(R"({"id": 1, "other": {"x": [1]}})");
  EXPECT_TRUE(read_sample(value, Unknown::kSkip));
  EXPECT_EQ(error_of(read_sample(value, Unknown::kRefuse)),
            "unknown field `other`, expected one of `id`, `note`, `flag`");
  auto kept = read_sample(value, Unknown::kKeep);
  ASSERT_TRUE(kept) << kept.error();
  // Only the unmatched member lands in the map; `id` matched a field and is not copied there.
  EXPECT_EQ(kept->extra.size(), 1u);
  EXPECT_EQ(kept->extra.at("other"), parse(R"({"x": [1]})"));
  EXPECT_EQ(error_of(read_sample(parse("[1]"), Unknown::kKeep)),
            "invalid type: sequence, expected struct Sample");
}

TEST(ReadRecord, ArrayFormTakesPositionsInDeclarationOrder) {
  auto sample = read_sample(parse(R"([4, "n", false])"), Unknown::kSkip);
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->id, 4u);
  EXPECT_EQ(sample->note, "n");
  EXPECT_FALSE(sample->flag);
  // The optional member needs its position (null written out); the defaulted one does not.
  EXPECT_TRUE(read_sample(parse("[4, null]"), Unknown::kSkip));
  // The loop reads `id` at position 0, then finds no element for `note` at position 1. It reports
  // that position, which equals the array's length.
  EXPECT_EQ(error_of(read_sample(parse("[4]"), Unknown::kSkip)),
            "invalid length 1, expected struct Sample with 3 elements");
  EXPECT_EQ(error_of(read_sample(parse("[]"), Unknown::kSkip)),
            "invalid length 0, expected struct Sample with 3 elements");
  // All three fields are read first; only then is the surplus element noticed and the full length
  // of 4 reported.
  EXPECT_EQ(error_of(read_sample(parse(R"([4, null, true, 1])"), Unknown::kSkip)),
            "invalid length 4, expected fewer elements in array");
  // A bad element is reported before the array's length.
  EXPECT_EQ(error_of(read_sample(parse(R"(["4", null, true, 1])"), Unknown::kSkip)),
            "invalid type: string \"4\", expected u32");
}

}  // namespace
}  // namespace qor::contract
