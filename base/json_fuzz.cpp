// Fuzz target: the strict JSON reader must never crash, leak or hang, and whatever it accepts must
// be written back as text it reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void round_trip(const base::json::Value& value) {
  const std::string text = base::json::write(value);
  const auto checked = base::json::write_checked(value);  // parsed strings are valid UTF-8
  check(checked.has_value() && *checked == text);
  const auto again = base::json::parse(text);
  check(again.has_value() && *again == value);
  check(base::json::write(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto strict = base::json::parse(input);
  base::json::ParseOptions keep_last;
  keep_last.duplicates = base::json::Duplicates::kKeepLast;
  const auto lenient = base::json::parse(input, keep_last);

  // Keeping the last value only relaxes duplicate names.
  if (strict) check(lenient.has_value() && *lenient == *strict);
  if (!strict) check(!strict.error().message.empty() && strict.error().offset <= size);
  if (!lenient) check(!lenient.error().message.empty() && lenient.error().offset <= size);

  if (strict) round_trip(*strict);
  if (lenient) round_trip(*lenient);

  // The same bytes as a string and a member name: write replaces what is not UTF-8 and still
  // gives text the reader accepts; write_checked refuses exactly that.
  const base::json::Value raw = {{std::string(input), std::string(input)}};
  const std::string written = base::json::write(raw);
  check(base::json::is_valid_utf8(written) && base::json::parse(written).has_value());
  check(base::json::write_checked(raw).has_value() == base::json::is_valid_utf8(input));
  return 0;
}
