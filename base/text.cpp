// Unicode character rules on UTF-8 text.
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace base::text {

// Sorts code points into classes by fixed ranges or ICU properties and applies some of those
// classes to UTF-8 text. next_code_point decodes one sequence at a time, and both all_code_points
// and trim advance through it. The whole-text checks give false on malformed UTF-8 and true on
// empty text, while trim stops at malformed bytes and keeps them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL) != 0;
}

bool is_hidden_control(char32_t c) { return is_control(c) || is_bidi_control(c); }

bool is_hidden(char32_t c) {
  if (u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) return true;
  // These are listed by value because the format category leaves out characters such as U+034F and
  // the variation selectors U+FE00 to U+FE0F, which are marks.
  return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFFA0;
}

// Needs `at` below text.size(), and moves it only on success. For E2 82 AC, c goes from 0x2 to
// 0x82 to 0x20AC and `at` advances by 3.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length;
  char32_t c;
  char32_t min;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes, C0 and C1 (always overlong) and anything above F4 cannot start a
    // sequence.
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  // `min` catches overlong forms the lead byte lets through: E0 9F BF gives 0x7FF, below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  at += length;
  return c;
}

namespace {

template <class Refuse>
bool all_code_points(std::string_view text, Refuse refuse) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = next_code_point(text, at);
    if (!c || refuse(*c)) return false;
  }
  return true;
}

}  // namespace

bool utf8_without_white_space(std::string_view text) {
  return all_code_points(text, is_white_space);
}

bool utf8_without_white_space_or_controls(std::string_view text) {
  return all_code_points(text, [](char32_t c) { return is_white_space(c) || is_control(c); });
}

bool is_blank(std::string_view text) {
  // Blank text is white space throughout, so trimming both ends leaves nothing exactly when
  // every code point is white space.
  return all_code_points(text, [](char32_t c) { return !is_white_space(c); });
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t at = start;
    const auto c = next_code_point(text, at);
    if (!c || !is_white_space(*c)) break;
    start = at;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the lead byte of the last sequence (at most four bytes long).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t at = begin;
    const auto c = next_code_point(text, at);
    // The decoded sequence must end exactly at `end`. With a space followed by a stray 0x80, the
    // step back lands on the space, which decodes to one byte and stops short, so both bytes stay.
    if (!c || at != end || !is_white_space(*c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_alphabetic_or_number(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  // Decimal digits and signs such as U+00B2 are not alphabetic, hence the category test below.
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(code);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace base::text
