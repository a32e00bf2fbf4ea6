// The strict YAML reader: one document, plain versus quoted scalars, repeated keys, refusals
// with their positions, and the typed field readers.
#include "driver/core/policy/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qor::core::yaml {
namespace {

using base::json::Value;

// Parses text that is expected to be valid. On failure the test is marked failed but goes on with
// a null Node, since a gtest ASSERT can't be used in a function that returns a value. The streamed
// error() is evaluated only when the expectation fails, so it is never read from a successful
// result.
Node parse(std::string_view text, Duplicates duplicates = Duplicates::kRefuse) {
  auto node = parse_document(text, duplicates);
  EXPECT_TRUE(node) << node.error();
  return node.value_or(Node{});
}

// Returns a reference into `mapping`, so callers must keep the parsed node in a named variable.
// Unknown keys are ignored, which lets the list of known names stay empty. A name that isn't there
// makes value() throw, and gtest reports that as a failure of the test.
const Node& field(const Node& mapping, std::string_view name) {
  auto fields = Fields::read(mapping, "Test", {}, true);
  return fields->required(name).value().get();
}

TEST(YamlReader, RefusesWhatIsNotExactlyOneSupportedDocument) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Positions are those of the offending token: the alias rather than its anchor, the second key
  // rather than the first, and the opening quote of `'b'` at column 11. That case also shows that
  // quoting doesn't make a key different.
  const Case cases[] = {
      {"", "the file holds no YAML document"},
      {"\n", "the file holds no YAML document"},
      {"# only a comment\n", "the file holds no YAML document"},
      {"a: 1\n---\nb: 2\n", "the file holds more than one YAML document at line 2 column 1"},
      {"a: &x [1]\nb: *x\n", "YAML aliases are not supported at line 2 column 4"},
      {"a: !!str 5\n", "YAML tags are not supported at line 1 column 4"},
      {"a: !custom {b: 1}\n", "YAML tags are not supported at line 1 column 4"},
      {"? [1]\n: 2\n", "mapping keys must be strings at line 1 column 3"},
      {"a: 1\nb: [1\n", "end of sequence flow not found"},
      {"a: \xFF\n", "the document is not valid UTF-8"},
      {"a: 1\na: 2\n", "duplicate key `a` at line 2 column 1"},
      {"a: {b: 1, 'b': 2}\n", "duplicate key `b` at line 1 column 11"},
  };
  for (const Case& c : cases) {
    const auto node = parse_document(c.text, Duplicates::kRefuse);
    // This has to be an ASSERT, because the next line reads error(), which must not be touched
    // when the parse succeeded.
    ASSERT_FALSE(node) << c.text;
    // A substring is enough here, because the text for the unclosed sequence comes from yaml-cpp
    // and has a position appended that the table leaves out.
    EXPECT_NE(node.error().find(c.error), std::string::npos) << c.text << " -> " << node.error();
  }
}

TEST(YamlReader, NestingIsBounded) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  // The `1` in the middle sits inside 64 open sequences and adds no level, so this is the deepest
  // input accepted; one more bracket is refused.
  EXPECT_TRUE(parse_document(nested(kMaxDepth), Duplicates::kRefuse));
  const auto refused = parse_document(nested(kMaxDepth + 1), Duplicates::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nesting is deeper than 64 levels"), std::string::npos);
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_FALSE(parse_document(nested(10000), Duplicates::kRefuse));
}

TEST(YamlReader, RepeatedKeysKeepTheLastValueWhenAsked) {
  const Node node = parse("a: 1\nb: 2\na: 3\n", Duplicates::kKeepLast);
  // Two entries, not three: the first `a` is erased when the second one is attached.
  ASSERT_EQ(node.entries.size(), 2u);
  EXPECT_EQ(read_u64(field(node, "a")), 3u);
  EXPECT_EQ(read_json(node).value(), base::json::parse(R"({"a":3,"b":2})").value());
}

TEST(YamlReader, PlainScalarsResolveAndQuotedOnesStayText) {
  // The items are checked by index below. Item 9 is the empty place between two commas, which
  // reads as null.
  const Node node = parse(
      "list: [1, -2, 1.0, '1', \"true\", true, False, ~, null, , 0x1F, 0o17, .inf, -.Inf, 1e3,"
      " +1.5, .5, yes, 1_000, 12abc]\n");
  const auto json = read_json(field(node, "list"));
  ASSERT_TRUE(json) << json.error();
  const Value& v = *json;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1].get<std::int64_t>(), -2);
  // `1.0` stays a float even though its value is whole, while `1` above becomes an unsigned
  // integer.
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_EQ(v[3], "1");
  EXPECT_EQ(v[4], "true");
  EXPECT_EQ(v[5], true);
  EXPECT_EQ(v[6], false);
  EXPECT_TRUE(v[7].is_null());
  EXPECT_TRUE(v[8].is_null());
  EXPECT_TRUE(v[9].is_null());
  // Hex 1F is 1 * 16 + 15 = 31, and octal 17 on the next line is 1 * 8 + 7 = 15.
  EXPECT_EQ(v[10], 31);
  EXPECT_EQ(v[11], 15);
  EXPECT_TRUE(std::isinf(v[12].get<double>()) && v[12].get<double>() > 0);
  EXPECT_TRUE(std::isinf(v[13].get<double>()) && v[13].get<double>() < 0);
  EXPECT_EQ(v[14].get<double>(), 1000.0);
  EXPECT_EQ(v[15].get<double>(), 1.5);
  EXPECT_EQ(v[16].get<double>(), 0.5);
  EXPECT_EQ(v[17], "yes");  // YAML 1.2: only true and false are booleans
  // The digits stop at the underscore, so neither the integer nor the float syntax covers the
  // whole text and it stays a string. `12abc` fails in the same way.
  EXPECT_EQ(v[18], "1_000");
  EXPECT_EQ(v[19], "12abc");
}

TEST(YamlReader, TypedReadersNameWhatTheyFoundAndWhere) {
  // Each key has its own line, so the line in an error tells which field was read, and the column
  // is where the value starts: 4 after a one-letter key, 6 after `neg`. `big` is 2^32, one more
  // than a u32 holds, and `huge` is 2^64, one more than a u64 holds.
  const Node node = parse(
      "n: 5\nq: \"5\"\nf: 1.0\nneg: -1\nbig: 4294967296\nhuge: 18446744073709551616\n"
      "t: true\ns: [a]\nm: {a: 1}\nz: ~\n");
  EXPECT_EQ(read_u64(field(node, "n")), 5u);
  EXPECT_EQ(read_u32(field(node, "n")), 5u);
  EXPECT_EQ(read_i64(field(node, "neg")), -1);
  EXPECT_EQ(read_number(field(node, "n")), 5.0);
  EXPECT_EQ(read_text(field(node, "n")), "5");  // texts read any scalar as written
  EXPECT_EQ(read_text(field(node, "t")), "true");
  EXPECT_EQ(read_bool(field(node, "t")), true);
  EXPECT_EQ(
      read_u64(field(node, "q")),
      std::unexpected(std::string("invalid type: string \"5\", expected u64 at line 2 column 4")));
  // A float is refused as an integer by its type, even when its value is whole.
  EXPECT_EQ(read_u32(field(node, "f")),
            std::unexpected(std::string(
                "invalid type: floating point `1.0`, expected u32 at line 3 column 4")));
  // `-1` is an integer, so the complaint is about its value and not its type, unlike the quoted
  // "5" above.
  EXPECT_EQ(
      read_u64(field(node, "neg")),
      std::unexpected(std::string("invalid value: integer `-1`, expected u64 at line 4 column 6")));
  EXPECT_EQ(read_u32(field(node, "big")),
            std::unexpected(std::string(
                "invalid value: integer `4294967296`, expected u32 at line 5 column 6")));
  EXPECT_EQ(read_u64(field(node, "big")), 4294967296u);
  EXPECT_FALSE(read_u64(field(node, "huge")));
  EXPECT_FALSE(read_i64(field(node, "huge")));
  EXPECT_FALSE(read_json(field(node, "huge")));
  EXPECT_EQ(read_bool(field(node, "q")),
            std::unexpected(
                std::string("invalid type: string \"5\", expected a boolean at line 2 column 4")));
  EXPECT_EQ(
      read_text(field(node, "s")),
      std::unexpected(std::string("invalid type: sequence, expected a string at line 8 column 4")));
  EXPECT_EQ(
      read_text(field(node, "m")),
      std::unexpected(std::string("invalid type: map, expected a string at line 9 column 4")));
  EXPECT_EQ(
      read_text(field(node, "z")),
      std::unexpected(std::string("invalid type: null, expected a string at line 10 column 4")));
}

TEST(YamlReader, FieldsRefuseUnknownKeysAndNameMissingOnes) {
  const Node node = parse("tool: click\nextra: 1\n");
  // `tool` is known and passes, so the error names `extra` at its key. Two known names are joined
  // by "or"; the three in the next check give the "one of" form.
  EXPECT_EQ(Fields::read(node, "RawYamlRule", {"tool", "constraints"}).error(),
            "unknown field `extra`, expected `tool` or `constraints` at line 2 column 1");
  EXPECT_EQ(Fields::read(node, "R", {"a", "b", "tool"}).error(),
            "unknown field `extra`, expected one of `a`, `b`, `tool` at line 2 column 1");
  const auto ignoring = Fields::read(node, "R", {"tool"}, true);
  ASSERT_TRUE(ignoring);
  // The position is that of the mapping itself, as an absent field has none.
  EXPECT_EQ(ignoring->required("constraints").error(),
            "missing field `constraints` at line 1 column 1");
  EXPECT_EQ(Fields::read(parse("[1]"), "RawManifest", {}).error(),
            "invalid type: sequence, expected struct RawManifest at line 1 column 1");
  // An optional field written as null counts as absent; required hands the null on.
  const Node nulls = parse("a: ~\nb:\n");
  const auto fields = Fields::read(nulls, "R", {"a", "b"});
  EXPECT_EQ(fields->optional("a"), nullptr);
  EXPECT_EQ(fields->optional("b"), nullptr);
  // has() asks only whether the key is written, so it is true for the same `b` that optional()
  // reports as absent.
  EXPECT_TRUE(fields->has("b"));
  EXPECT_TRUE(fields->required("b"));
}

}  // namespace
}  // namespace qor::core::yaml
