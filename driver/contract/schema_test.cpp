// Tests of the schema builder: the nullable rule, normalisation, the numeric-format transform,
// title stripping and the two document pipelines.
#include "driver/contract/schema.h"

#include <gtest/gtest.h>

#include "driver/contract/test_support.h"

namespace qor::contract {
namespace {

using namespace test;

// The rows fall into two groups. A schema built from plain keywords is widened in place, and every
// keyword that limits the value must gain null: for {"type": "string", "enum": ["a"]} both "type"
// and "enum" change, because JSON Schema applies them together and null in only one would still be
// refused by the other. Combinators and "$ref" are wrapped instead. Rows that already hold null
// show that no second null is added.
TEST(Nullable, FollowsTheRuleForEachSchemaShape) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "string"})", R"({"type": ["string", "null"]})"},
      {R"({"type": ["integer", "boolean"]})", R"({"type": ["integer", "boolean", "null"]})"},
      {R"({"type": ["integer", "null"]})", R"({"type": ["integer", "null"]})"},
      {R"({"const": "desktop"})", R"({"enum": ["desktop", null]})"},
      {R"({"type": "string", "enum": ["a"]})",
       R"({"type": ["string", "null"], "enum": ["a", null]})"},
      {R"({"enum": ["a", null]})", R"({"enum": ["a", null]})"},
      {R"({"oneOf": [{"type": "string"}]})",
       R"({"anyOf": [{"oneOf": [{"type": "string"}]}, {"type": "null"}]})"},
      {R"({"$ref": "#/$defs/A"})", R"({"anyOf": [{"$ref": "#/$defs/A"}, {"type": "null"}]})"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})",
       R"({"anyOf": [{"type": "string"}, {"type": "null"}]})"},
      // "anyOf" beside another member is wrapped even when a branch admits null.
      {R"({"anyOf": [{"type": "null"}], "description": "d"})",
       R"({"anyOf": [{"anyOf": [{"type": "null"}], "description": "d"}, {"type": "null"}]})"},
      {R"({"type": "object", "required": ["a"]})",
       R"({"type": ["object", "null"], "required": ["a"]})"},
  };
  // Both sides are compared as parsed values, so spacing in the literals does not count; the
  // streamed input names the row that failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(nullable(parse(in)), parse(out)) << in;
}

// The match is exact and case-sensitive, so "UINT32" and "Double" stay, as do the near names
// "int32", "int64" and "float". The last row has a number under "format", which must be left alone
// and not be read as a string.
TEST(DropNumericFormat, RemovesOnlyTheThreeNumericNames) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "integer", "format": "uint32", "minimum": 0})",
       R"({"type": "integer", "minimum": 0})"},
      {R"({"type": "integer", "format": "uint64"})", R"({"type": "integer"})"},
      {R"({"type": "number", "format": "double"})", R"({"type": "number"})"},
      {R"({"type": "integer", "format": "int32"})", R"({"type": "integer", "format": "int32"})"},
      {R"({"format": "int64"})", R"({"format": "int64"})"},
      {R"({"format": "float"})", R"({"format": "float"})"},
      {R"({"format": "UINT32"})", R"({"format": "UINT32"})"},
      {R"({"format": "Double"})", R"({"format": "Double"})"},
      {R"({"format": 7})", R"({"format": 7})"},
  };
  for (const auto& [in, out] : cases) {
    // The transform edits its argument, so each row parses a fresh value to work on.
    Json schema = parse(in);
    drop_numeric_format(schema);
    EXPECT_EQ(schema, parse(out)) << in;
  }
}

// "default" and "const" hold instance values, not schemas; taking "format" out of them would
// change the value they stand for. "items" is covered both as one schema and as an array of
// schemas, and a schema whose only keyword was dropped stays behind as {}.
TEST(DropNumericFormat, ReachesEverySubschemaButNotData) {
  Json schema = parse(R"({
    "properties": {"a": {"properties": {"b": {"format": "double"}}}},
    "items": {"format": "uint64"},
    "anyOf": [{"format": "uint32"}, {"items": [{"format": "double"}]}],
    "additionalProperties": {"format": "uint32"},
    "not": {"format": "uint32"},
    "default": {"format": "uint32"},
    "const": {"format": "double"}
  })");
  drop_numeric_formats(schema);
  EXPECT_EQ(schema, parse(R"({
    "properties": {"a": {"properties": {"b": {}}}},
    "items": {},
    "anyOf": [{}, {"items": [{}]}],
    "additionalProperties": {},
    "not": {},
    "default": {"format": "uint32"},
    "const": {"format": "double"}
  })"));
}

// Only absent keywords are filled in, so "a" keeps its own "additionalProperties" false. "b" is
// not completed because its "type" is a list and not exactly "object", and the branch under "d" is
// left alone because it has no "type" at all.
TEST(NormalizeSchema, RemovesTitlesAndCompletesObjectSchemas) {
  Json schema = parse(R"({
    "title": "Root", "type": "object",
    "properties": {
      "a": {"type": "object", "title": "A", "additionalProperties": false},
      "b": {"type": ["object", "null"]},
      "c": {"const": "desktop"},
      "d": {"oneOf": [{"required": ["x"]}]}
    }
  })");
  normalize_schema(schema);
  EXPECT_EQ(schema, parse(R"({
    "type": "object", "required": [], "additionalProperties": true,
    "properties": {
      "a": {"type": "object", "properties": {}, "required": [], "additionalProperties": false},
      "b": {"type": ["object", "null"]},
      "c": {"const": "desktop"},
      "d": {"oneOf": [{"required": ["x"]}]}
    }
  })"));
}

// The same word is a keyword on a schema and a name directly below "properties" or
// "patternProperties". The property "title" therefore survives while the "description" inside its
// schema goes.
TEST(StripSchemaTitles, KeepsPropertiesNamedTitleOrDescription) {
  Json schema = parse(R"({
    "title": "T", "description": "D",
    "properties": {
      "title": {"type": "string", "description": "the window title"},
      "description": {"type": "string", "title": "x"},
      "nested": {"items": [{"title": "deep"}], "patternProperties": {"title": {"description": "p"}}}
    }
  })");
  strip_schema_titles(schema);
  EXPECT_EQ(schema, parse(R"({
    "properties": {
      "title": {"type": "string"},
      "description": {"type": "string"},
      "nested": {"items": [{}], "patternProperties": {"title": {}}}
    }
  })"));
}

TEST(OutputDocument, SetsOnlyTheRootsAdditionalProperties) {
  Json root = parse(R"({
    "type": "object", "additionalProperties": false, "description": "d",
    "properties": {"n": {"type": "object", "additionalProperties": false,
                         "properties": {"x": {"type": "integer", "format": "uint32"}}}}
  })");
  // The root turns from false to true while "n" one level down keeps false. The format of "x" is
  // dropped at depth all the same.
  EXPECT_EQ(output_schema_document(root, true), parse(R"({
    "type": "object", "additionalProperties": true,
    "properties": {"n": {"type": "object", "additionalProperties": false,
                         "properties": {"x": {"type": "integer"}}}}
  })"));
  // The root gains an empty "properties" but no "required", unlike an input document.
  EXPECT_EQ(output_schema_document(parse(R"({"type": "object"})"), false),
            parse(R"({"type": "object", "properties": {}, "additionalProperties": false})"));
  // A boolean schema has no members to set, so it passes through unchanged.
  EXPECT_EQ(output_schema_document(parse("true"), false), parse("true"));
}

// The bare builder writes neither "required" when it is empty nor "additionalProperties" when it
// is unset, so both of these members in the expected document come from normalisation.
TEST(InputDocument, CarriesTheMetaSchemaAndIsNormalised) {
  Json document = input_schema_document(ObjectSchema().build());
  EXPECT_EQ(document, parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object", "properties": {}, "required": [], "additionalProperties": true
  })"));
  EXPECT_FALSE(input_schema_document_without_meta(ObjectSchema().build()).contains("$schema"));
}

TEST(ObjectSchemaBuilder, ListsRequiredMembersInTheOrderAdded) {
  Json schema = ObjectSchema()
                    .required("z", string_schema())
                    .optional("m", number_schema())
                    .required("a", boolean_schema())
                    .additional_properties(false)
                    .build();
  // "z" before "a" shows that the list is not sorted, and "m", added between them as optional, is
  // not in it.
  EXPECT_EQ(schema["required"], parse(R"(["z", "a"])"));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_FALSE(ObjectSchema().optional("a", string_schema()).build().contains("required"));
  EXPECT_EQ(ObjectSchema().keep_empty_required().build()["required"], Json::array());
}

}  // namespace
}  // namespace qor::contract
