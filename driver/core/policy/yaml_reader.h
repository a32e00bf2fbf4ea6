// A strict reader for the driver's YAML files (permission policies, capability manifests) over
// yaml-cpp: exactly one document of valid UTF-8, no aliases or tags, bounded nesting, and typed
// field readers whose errors name what was found and where ("... at line 3 column 5").
//
// Scalars: a quoted or block scalar is always a string; a plain scalar is resolved by the YAML
// 1.2 core schema (null, true/false, integers, floats, else a string). Fields that hold text read
// any scalar as its text. An optional field given as null counts as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qor::core::yaml {

struct Mark {
  std::size_t line = 1;  // 1-based
  std::size_t column = 1;
};
// " at line L column C"
std::string where(const Mark& mark);

enum class Duplicates {
  kRefuse,    // a key given twice in one mapping is an error
  kKeepLast,  // a key given twice keeps its last value
};

struct Entry;

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text;            // a scalar's text
  bool plain = false;          // a scalar written plain, whose type is resolved from its text
  std::vector<Node> items;     // a sequence's items
  std::vector<Entry> entries;  // a mapping's entries, in file order
  Mark mark;
};

struct Entry {
  std::string key;
  Mark key_mark;
  Node value;
};

inline constexpr std::size_t kMaxDepth = 64;

// Parses exactly one YAML document. No document (an empty file, only a comment or a newline) and
// a second document are errors.
std::expected<Node, std::string> parse_document(std::string_view text, Duplicates duplicates);

// "invalid type: <what the node is>, expected <expected><where>"
std::string type_error(const Node& node, std::string_view expected);

std::expected<std::string, std::string> read_text(const Node& node);
std::expected<bool, std::string> read_bool(const Node& node);
std::expected<std::int64_t, std::string> read_i64(const Node& node);
std::expected<std::uint64_t, std::string> read_u64(const Node& node);
std::expected<std::uint32_t, std::string> read_u32(const Node& node);
// Any integer or float, as a 64-bit float.
std::expected<double, std::string> read_number(const Node& node);
// Any value as JSON: integers stay integers and floats floats; mappings become objects.
std::expected<base::json::Value, std::string> read_json(const Node& node);

// Reads a sequence item by item; the first failing item ends the read.
template <class T>
std::expected<std::vector<T>, std::string> read_list(
    const Node& node, const std::function<std::expected<T, std::string>(const Node&)>& read_item) {
  if (node.kind != Node::Kind::kSequence) return std::unexpected(type_error(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto value = read_item(item);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// The fields of one mapping read as a record: keys outside `known` are refused (unless
// `ignore_unknown`) with "unknown field `x`, expected one of `a`, `b`".
class Fields {
 public:
  static std::expected<Fields, std::string> read(const Node& node, std::string_view record,
                                                 std::initializer_list<std::string_view> known,
                                                 bool ignore_unknown = false);
  // The field's value; nullptr when it is absent or null.
  const Node* optional(std::string_view name) const;
  // The field's value, present and possibly null; "missing field `x`" when absent.
  std::expected<std::reference_wrapper<const Node>, std::string> required(
      std::string_view name) const;
  // Whether the key is written at all (even with a null value).
  bool has(std::string_view name) const;

 private:
  const Node* node_ = nullptr;
  const Node* find(std::string_view name) const;
};

// A reader for a list of items, each read by `read_item`.
template <class T>
auto list_of(std::expected<T, std::string> (*read_item)(const Node&)) {
  return [read_item](const Node& node) { return read_list<T>(node, read_item); };
}

// Reads a record's fields one after another into their destinations, keeping the first error.
class FieldReader {
 public:
  explicit FieldReader(const Fields& fields) : fields_(fields) {}

  // Absent or null leaves `out` as it is.
  template <class T, class Read>
  FieldReader& optional(std::string_view name, Read read, T& out) {
    if (!error_.empty()) return *this;
    if (const Node* node = fields_.optional(name)) store(read(*node), out);
    return *this;
  }
  // Absent is "missing field"; a null value is handed to `read`.
  template <class T, class Read>
  FieldReader& required(std::string_view name, Read read, T& out) {
    if (!error_.empty()) return *this;
    auto node = fields_.required(name);
    if (!node) {
      error_ = std::move(node.error());
      return *this;
    }
    store(read(node->get()), out);
    return *this;
  }
  std::expected<void, std::string> result() const {
    if (error_.empty()) return {};
    return std::unexpected(error_);
  }

 private:
  template <class V, class T>
  void store(std::expected<V, std::string>&& value, T& out) {
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }
  const Fields& fields_;
  std::string error_;
};

// Reads a mapping as a record of type T: `fill(reader, out)` names the fields to read into it.
template <class T, class Fill>
std::expected<T, std::string> read_record(const Node& node, std::string_view record,
                                          std::initializer_list<std::string_view> known,
                                          Fill fill) {
  auto fields = Fields::read(node, record, known);
  if (!fields) return std::unexpected(std::move(fields.error()));
  T out{};
  FieldReader reader(*fields);
  fill(reader, out);
  if (auto read = reader.result(); !read) return std::unexpected(read.error());
  return out;
}

}  // namespace qor::core::yaml
