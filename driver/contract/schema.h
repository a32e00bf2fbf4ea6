// JSON Schema (draft 2020-12) documents of the contract: the builder of record schemas, the
// nullable rule, the transforms every document passes through, and the helper schemas that
// fields name instead of their type's schema.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "driver/contract/read.h"

namespace qor::contract {

inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// Removes "format" from one schema object when it is exactly "uint32", "uint64" or "double";
// every other "format" stays.
void drop_numeric_format(Json& schema);
// Applies drop_numeric_format to a schema and every subschema below it (properties, items,
// combinators, conditionals), never to data such as "default", "const" or "enum".
void drop_numeric_formats(Json& schema);
// In place: removes "title" from every object at every depth, and gives every object whose
// "type" is exactly "object" "properties" {}, "required" [] and "additionalProperties" true
// where it has none.
void normalize_schema(Json& value);
// In place: removes every "title" and "description" keyword at every depth. Inside
// "properties" and "patternProperties" the property names are kept (a property may be named
// "title") and each property's schema is cleaned.
void strip_schema_titles(Json& value);

// The nullable form of an optional value's schema: a lone "anyOf" that already admits null
// stays; a schema with "if", "allOf", "anyOf", "oneOf" or "$ref" becomes {"anyOf": [schema,
// {"type": "null"}]}; otherwise "const" c becomes "enum" [c, null], an "enum" gains null, and
// "type" gains "null".
Json nullable(Json schema);

// A tool input document: the root gets "$schema" (draft 2020-12), numeric formats are dropped
// and the value is normalised.
Json input_schema_document(Json root);
// The same without "$schema", for the documents that carry no meta-schema identifier.
Json input_schema_document_without_meta(Json root);
// A tool output or error document: numeric formats dropped, every title and description
// stripped, then the root's "additionalProperties" set to `additional_properties` and an empty
// "properties" added where the root has none. Never a "$schema".
Json output_schema_document(Json root, bool additional_properties);

// Assembles {"type": "object", "properties": ..., "required": [...]} member by member;
// "required" lists the required members in the order they were added and is left out when
// empty (unless kept), "additionalProperties" only when set.
class ObjectSchema {
 public:
  ObjectSchema();
  // An object that admits no member beyond those it names.
  static ObjectSchema closed();
  ObjectSchema& description(std::string_view text);
  ObjectSchema& additional_properties(bool allowed);
  ObjectSchema& required(std::string_view name, Json schema);
  ObjectSchema& optional(std::string_view name, Json schema);
  ObjectSchema& keep_empty_required();
  Json build() const;

 private:
  Json schema_;
  std::vector<std::string> required_;
  bool keep_empty_required_ = false;
};

// Adds "description" (or "default") to a schema.
Json described(Json schema, std::string_view text);
Json with_default(Json schema, Json value);

// What the generator writes for a member of each type, before numeric formats are dropped.
Json uint32_schema();  // {"type": "integer", "format": "uint32", "minimum": 0}
Json uint64_schema();  // {"type": "integer", "format": "uint64", "minimum": 0}
Json int32_schema();   // {"type": "integer", "format": "int32"}
Json double_schema();  // {"type": "number", "format": "double"}
Json array_schema(Json items);
Json const_schema(Json value);                                      // {"const": value}
Json string_enum_schema(std::span<const std::string_view> values);  // type string, enum

template <Enumeration E>
Json enum_schema() {
  return string_enum_schema(EnumTraits<E>::kNames);
}

// Helper schemas named by fields.
Json number_schema();               // {"type": "number"}
Json string_schema();               // {"type": "string"}
Json integer_schema();              // {"type": "integer"}
Json boolean_schema();              // {"type": "boolean"}
Json positive_integer_schema();     // {"type": "integer", "minimum": 1}
Json nonnegative_integer_schema();  // {"type": "integer", "minimum": 0}
Json nonempty_string_schema();      // {"type": "string", "minLength": 1}
Json string_list_schema();          // {"type": "array", "items": {"type": "string"}}
Json nullable_string_schema();      // {"anyOf": [{"type": "string"}, {"type": "null"}]}
Json png_mime_schema();             // {"const": "image/png"}

}  // namespace qor::contract
