// Texts as Go writes and reads them, for the built-ins that hand Rego what Go's libraries give:
// JSON (encoding/json, with numbers kept as their text), quoted strings and runes in messages, and
// UTF-8 read as Go reads it. Reading and writing pay for their work as they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/core/rego/builtins.h"

namespace qor::core::rego::go_text {

// The code point at `pos` and its length in bytes, as Go's utf8.DecodeRuneInString reads it:
// anything that is not well-formed UTF-8 (a stray byte, a surrogate, an overlong form) is
// U+FFFD of one byte.
char32_t decode_rune(std::string_view text, std::size_t pos, std::size_t& size);
bool is_printable(char32_t c);  // Go's strconv.IsPrint
// Go's strconv.Quote: a double-quoted text with Go's escapes.
std::string quote(std::string_view text);
// A byte as encoding/json names it in a syntax error: 'x', '\n', '"'.
std::string quote_char(unsigned char c);

// Go's base64 Encoding.DecodeString (standard or URL alphabet): line breaks are skipped anywhere;
// the bytes, or the offset of the first byte Go refuses ("illegal base64 data at input byte N").
struct Base64Decoded {
  std::string bytes;
  std::optional<std::size_t> bad;
};
Base64Decoded decode_base64(std::string_view text, bool url_alphabet, bool padded);

// A double as Go's strconv.FormatFloat(value, 'g', -1, 64) writes it (1e+06, 0.5, 1.5e-07), or
// with `single` as FormatFloat(value, 'g', -1, 32) does; and as encoding/json writes a float64
// (1000000, 1e-7, 1e+21). Finite values only.
std::string format_float_g(double value, bool single = false);
std::string format_float_json(double value);

struct JsonLayout {
  bool pretty = false;  // json.MarshalIndent's layout rather than compact text
  std::string prefix;
  std::string indent;
};

// A value as JSON text, as Go's json.Marshal writes what Rego hands it: numbers as the text they
// were written with, sets as arrays, keys that are not strings as their JSON text, <, > and &
// escaped, invalid UTF-8 as \ufffd. Appends to `out`, paying for each byte.
void write_json(const Datum& value, std::string& out, BuiltinContext& ctx,
                const JsonLayout& layout = {});

// A JSON text as Go's json.Unmarshal reads it into Rego values (numbers keep their text, a
// repeated name keeps its last value, invalid UTF-8 and lone surrogates become U+FFFD). Throws
// BuiltinError with Go's words for text that is not JSON or a number Rego refuses; fails the
// evaluation (eval_limit_error) past the levels a value may nest, for a number past the digits a
// decision holds, or when the work cannot be paid for. `name` starts the limit's message.
Datum read_json(std::string_view text, BuiltinContext& ctx, std::string_view name);
// Whether the text is one JSON value (Go's json.Valid), paying for what it reads.
bool valid_json(std::string_view text, BuiltinContext& ctx);

// Levels of arrays and objects a value read from a text may have: the evaluator's bound on a
// value's nesting.
inline constexpr std::size_t kMaxLevels = 256;

}  // namespace qor::core::rego::go_text
