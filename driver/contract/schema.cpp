// The schema builder and the transforms of the contract's published documents.
#include "driver/contract/schema.h"

#include <array>

namespace qor::contract {
namespace {

// Builds JSON Schema fragments and rewrites finished trees into published documents. The small
// factories and ObjectSchema return plain Json values that can be nested in one another. The
// document functions take such a tree by value, run the in-place transforms over it and return it.
// Of those transforms, drop_numeric_formats descends only through the keywords in these tables,
// while the others walk every member.
constexpr std::array<std::string_view, 5> kSchemaMaps = {"properties", "patternProperties", "$defs",
                                                         "definitions", "dependentSchemas"};
// Keywords that hold a single schema. The walk also accepts an array here, the older form of
// `items` with one schema per position.
constexpr std::array<std::string_view, 11> kSchemaValues = {"items",
                                                            "additionalProperties",
                                                            "not",
                                                            "if",
                                                            "then",
                                                            "else",
                                                            "contains",
                                                            "propertyNames",
                                                            "unevaluatedItems",
                                                            "unevaluatedProperties",
                                                            "additionalItems"};
constexpr std::array<std::string_view, 4> kSchemaLists = {"allOf", "anyOf", "oneOf", "prefixItems"};

bool one_of(std::string_view key, std::span<const std::string_view> keys) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Looks only at `type`, as a name or a list of names. A schema that allows null through `enum`,
// `const` or `anyOf` gives false.
bool admits_null(const Json& schema) {
  if (!schema.is_object()) return false;
  auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (type->is_string()) return *type == "null";
  if (type->is_array()) {
    for (const auto& t : *type) {
      if (t == "null") return true;
    }
  }
  return false;
}

}  // namespace

void drop_numeric_format(Json& schema) {
  if (!schema.is_object()) return;
  auto format = schema.find("format");
  if (format == schema.end() || !format->is_string()) return;
  const auto& text = format->get_ref<const std::string&>();
  // `text` refers into the member being erased, so it must not be read after this. Other formats,
  // such as "int32", stay.
  if (text == "uint32" || text == "uint64" || text == "double") schema.erase(format);
}

// Follows only keywords that hold schemas, so a `format` inside a `default`, `const` or `enum`
// value is data and stays. A property that is itself called "format" stays too, because the walk
// enters the values of `properties` without treating that map as a schema.
void drop_numeric_formats(Json& schema) {
  if (!schema.is_object()) return;
  // Runs before the loop, since erasing a member during the iteration could invalidate the
  // iterator.
  drop_numeric_format(schema);
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    Json& value = it.value();
    if (one_of(key, kSchemaMaps) && value.is_object()) {
      for (auto& sub : value) drop_numeric_formats(sub);
    } else if (one_of(key, kSchemaLists) && value.is_array()) {
      for (auto& sub : value) drop_numeric_formats(sub);
    } else if (one_of(key, kSchemaValues)) {
      if (value.is_array()) {
        for (auto& sub : value) drop_numeric_formats(sub);
      } else {
        // A boolean schema, such as `additionalProperties: false`, ends at the object check of the
        // called function.
        drop_numeric_formats(value);
      }
    }
  }
}

void normalize_schema(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) normalize_schema(element);
    return;
  }
  if (!value.is_object()) return;
  value.erase("title");
  auto type = value.find("type");
  // Only the plain name "object" gets the added members; a list such as ["object", "null"] does
  // not. Members already present keep their values.
  if (type != value.end() && type->is_string() && *type == "object") {
    if (!value.contains("properties")) value["properties"] = Json::object();
    if (!value.contains("required")) value["required"] = Json::array();
    if (!value.contains("additionalProperties")) value["additionalProperties"] = true;
  }
  for (auto& member : value) normalize_schema(member);
}

void strip_schema_titles(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) strip_schema_titles(element);
    return;
  }
  if (!value.is_object()) return;
  value.erase("title");
  value.erase("description");
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The keys of these maps are property names, so the map itself is stepped over. A property
    // called "title" survives, while the title inside its own schema is removed.
    if ((it.key() == "properties" || it.key() == "patternProperties") && it.value().is_object()) {
      for (auto& property : it.value()) strip_schema_titles(property);
    } else {
      strip_schema_titles(it.value());
    }
  }
}

// Widens a schema to accept null as well. An empty schema comes back unchanged, as it already
// accepts everything.
Json nullable(Json schema) {
  if (!schema.is_object()) return schema;
  // A bare `anyOf` with a null branch is returned as it is, so applying this twice to a reference
  // adds no second layer.
  if (schema.size() == 1 && schema.contains("anyOf") && schema["anyOf"].is_array()) {
    for (const auto& member : schema["anyOf"]) {
      if (admits_null(member)) return schema;
    }
  }
  // These keywords constrain a value beside `type`, so widening `type` would not let null through.
  // The whole schema becomes one branch: {"$ref": R} turns into {"anyOf": [{"$ref": R}, {"type":
  // "null"}]}.
  for (auto key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (schema.contains(key)) {
      return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}};
    }
  }
  // `const` can name only one value, so {"const": "a"} becomes {"enum": ["a", null]}. The value is
  // copied out before the erase, which invalidates the iterator.
  if (auto c = schema.find("const"); c != schema.end()) {
    Json values = Json::array({*c, nullptr});
    schema.erase(c);
    schema["enum"] = std::move(values);
  } else if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool has_null = false;
    for (const auto& v : *e) has_null = has_null || v.is_null();
    if (!has_null) e->push_back(nullptr);
  }
  // Not an alternative to the step above: a value must satisfy both `type` and `enum`, so both are
  // widened. {"type": "string", "enum": ["a"]} ends as type ["string", "null"] with enum ["a",
  // null].
  if (auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string()) {
      *type = Json::array({*type, "null"});
    } else if (type->is_array() && !admits_null(schema)) {
      type->push_back("null");
    }
  }
  return schema;
}

Json input_schema_document(Json root) {
  root["$schema"] = kDraft202012;
  return input_schema_document_without_meta(std::move(root));
}

Json input_schema_document_without_meta(Json root) {
  drop_numeric_formats(root);
  normalize_schema(root);
  return root;
}

Json output_schema_document(Json root, bool additional_properties) {
  drop_numeric_formats(root);
  strip_schema_titles(root);
  if (root.is_object()) {
    // Replaces whatever the root said before; nested objects keep their own setting. The input
    // form, by contrast, only fills in a missing one, at every level.
    root["additionalProperties"] = additional_properties;
    if (!root.contains("properties")) root["properties"] = Json::object();
  }
  return root;
}

ObjectSchema::ObjectSchema() : schema_{{"type", "object"}, {"properties", Json::object()}} {}

ObjectSchema ObjectSchema::closed() {
  ObjectSchema schema;
  schema.additional_properties(false);
  return schema;
}

ObjectSchema& ObjectSchema::description(std::string_view text) {
  schema_["description"] = text;
  return *this;
}

ObjectSchema& ObjectSchema::additional_properties(bool allowed) {
  schema_["additionalProperties"] = allowed;
  return *this;
}

ObjectSchema& ObjectSchema::required(std::string_view name, Json schema) {
  schema_["properties"][std::string(name)] = std::move(schema);
  required_.emplace_back(name);
  return *this;
}

// Leaves the name out of `required` and nothing more; a member that may also be null needs a
// schema that says so.
ObjectSchema& ObjectSchema::optional(std::string_view name, Json schema) {
  schema_["properties"][std::string(name)] = std::move(schema);
  return *this;
}

ObjectSchema& ObjectSchema::keep_empty_required() {
  keep_empty_required_ = true;
  return *this;
}

// Works on a copy, so the builder can be extended and built again. Without required names there is
// no `required` member, unless keep_empty_required asked for an empty list.
Json ObjectSchema::build() const {
  Json schema = schema_;
  if (!required_.empty() || keep_empty_required_) schema["required"] = required_;
  return schema;
}

Json described(Json schema, std::string_view text) {
  schema["description"] = text;
  return schema;
}

Json with_default(Json schema, Json value) {
  schema["default"] = std::move(value);
  return schema;
}

// The document functions remove this format but keep the minimum, so a published schema still
// refuses negative numbers but no longer names the width.
Json uint32_schema() { return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}; }
Json uint64_schema() { return {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}; }
Json int32_schema() { return {{"type", "integer"}, {"format", "int32"}}; }
Json double_schema() { return {{"type", "number"}, {"format", "double"}}; }
Json array_schema(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
Json const_schema(Json value) { return {{"const", std::move(value)}}; }

Json string_enum_schema(std::span<const std::string_view> values) {
  Json list = Json::array();
  for (auto v : values) list.push_back(v);
  return {{"type", "string"}, {"enum", std::move(list)}};
}

Json number_schema() { return {{"type", "number"}}; }
Json string_schema() { return {{"type", "string"}}; }
Json integer_schema() { return {{"type", "integer"}}; }
Json boolean_schema() { return {{"type", "boolean"}}; }
Json positive_integer_schema() { return {{"type", "integer"}, {"minimum", 1}}; }
Json nonnegative_integer_schema() { return {{"type", "integer"}, {"minimum", 0}}; }
Json nonempty_string_schema() { return {{"type", "string"}, {"minLength", 1}}; }
Json string_list_schema() { return array_schema(string_schema()); }
// Written as a bare `anyOf`, which nullable recognises and returns unchanged.
Json nullable_string_schema() {
  return {{"anyOf", Json::array({string_schema(), Json{{"type", "null"}}})}};
}
Json png_mime_schema() { return const_schema("image/png"); }

}  // namespace qor::contract
