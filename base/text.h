// Unicode character rules on UTF-8 text (white space, controls), shared by the access rules and
// the driver's option checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C0 and C1 controls and DEL: U+0000 to U+001F, U+007F to U+009F.
bool is_control(char32_t c);
// The Unicode Bidi_Control property: the marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) that reorder the text around them without
// being seen, so a name holding one can read as another.
bool is_bidi_control(char32_t c);
// What a name from outside may not hold, shown or passed on: a control or a bidi control.
bool is_hidden_control(char32_t c);
// What the pages write out as hidden where they show outside text, as they flag it: the format
// characters (general category Cf: the bidi controls, zero-width ones, the byte order mark, tags),
// the variation selectors U+FE00 to U+FE0F, and the characters that draw nothing (U+034F, U+115F,
// U+1160, U+17B4, U+17B5, U+180B to U+180F, U+3164, U+FFA0). Not Default_Ignorable_Code_Point,
// which the pages do not follow: it leaves out visible format characters such as U+0600 and
// takes in unassigned code points and the supplementary variation selectors.
bool is_hidden(char32_t c);
// The Unicode Alphabetic property, or the general category Nd, Nl or No.
bool is_alphabetic_or_number(char32_t c);

// Decodes one strict UTF-8 sequence at `at`, advancing past it; nothing (and `at` unchanged) for
// an ill-formed one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);

// True when `text` is well-formed UTF-8 holding no white space.
bool utf8_without_white_space(std::string_view text);
// True when `text` is well-formed UTF-8 holding no white space and no control character.
bool utf8_without_white_space_or_controls(std::string_view text);
// True when nothing is left of `text` once leading and trailing white space is removed. Text that
// is not well-formed UTF-8 is never blank.
bool is_blank(std::string_view text);
// `text` without the white space at either end. Trimming stops at a byte that does not begin a
// well-formed UTF-8 sequence.
std::string_view trim(std::string_view text);

}  // namespace base::text
