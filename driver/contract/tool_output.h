// The interface of every tool output record (its published schema and its check), the
// published-schema builder over a record, and the typed output check of a tool's structured
// result.
#pragma once

#include <concepts>
#include <expected>
#include <string>

#include "driver/contract/read.h"
#include "driver/contract/schema.h"

namespace qor::contract {

// A tool output record: read from JSON (`T::read`), described by its record schema
// (`T::record_schema()`, with the documentation texts) and published as `T::output_schema()`. A
// record with a check of its own has `validate()`, giving nothing or its failure (a text, or an
// error value with a `to_string`); without one, every record that could be read passes.
template <class T>
concept ToolOutput = Record<T> && requires {
  { T::record_schema() } -> std::same_as<Json>;
  { T::output_schema() } -> std::same_as<Json>;
};

template <class T>
concept CheckedOutput = requires(const T& record) {
  record.validate();
};

// The record's published document: the record schema with numeric formats dropped, every
// title and description stripped, the root's "additionalProperties" set to the argument and
// "properties" present. No "$schema".
template <ToolOutput T>
Json output_schema_with_additional_properties(bool additional_properties) {
  return output_schema_document(T::record_schema(), additional_properties);
}

inline std::string failure_text(std::string text) { return text; }
template <class E>
requires requires(E e) { to_string(e); }
std::string failure_text(E error) { return std::string(to_string(error)); }

// The record's own check on a record that was read.
template <ToolOutput T>
std::expected<void, std::string> validate_output(const T& record) {
  if constexpr (CheckedOutput<T>) {
    if (auto checked = record.validate(); !checked) {
      return std::unexpected(failure_text(std::move(checked.error())));
    }
  }
  return {};
}

// Reads a tool's structured result as the record T and runs T's check. A value the reader
// refuses fails with the reader's text, unchanged; a record that fails its check with the
// check's text. Nothing is kept.
template <ToolOutput T>
std::expected<void, std::string> validate_typed_output(const Json& output) {
  auto record = T::read(output);
  if (!record) return std::unexpected(std::move(record.error()));
  return validate_output(*record);
}

}  // namespace qor::contract
