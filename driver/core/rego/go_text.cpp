// Go's texts over Rego values: JSON written and read as encoding/json does, quoting as strconv
// does. Reading keeps a stack of its own, so a text's nesting never reaches the native stack.
#include "driver/core/rego/go_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "driver/core/rego/failure.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego::go_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes JSON, paying a unit for each byte as it goes.
class JsonWriter {
 public:
  JsonWriter(std::string& out, BuiltinContext& ctx, const JsonLayout& layout)
      : out_(out), meter_(ctx), ctx_(ctx), layout_(layout) {}

  // The level is the nesting depth and affects indentation alone. An undefined value is written as
  // null, and a set as an array in the order its items are held.
  void value(const Datum& v, std::size_t level) {
    switch (v.kind()) {
      case Kind::kUndefined:
      case Kind::kNull:
        put("null");
        return;
      case Kind::kBool:
        put(v.bool_value() ? "true" : "false");
        return;
      case Kind::kNumber:
        number(v);
        return;
      case Kind::kString:
        string(v.string_value());
        return;
      case Kind::kArray:
      case Kind::kSet: {
        // Returning early keeps an empty array as [] in the pretty layout too; the code below
        // would put a line break between the brackets.
        if (v.items().empty()) {
          put("[]");
          return;
        }
        put("[");
        bool first = true;
        for (const Datum& item : v.items()) {
          if (!first) put(",");
          first = false;
          newline(level + 1);
          value(item, level + 1);
        }
        newline(level);
        put("]");
        return;
      }
      case Kind::kObject:
        object(v, level);
        return;
    }
  }

 private:
  void put(std::string_view text) {
    meter_.walked(text.size());
    out_ += text;
  }

  void newline(std::size_t level) {
    if (!layout_.pretty) return;
    // The whole indentation is paid for before the loop writes it, so the loop appends straight to
    // out_; going through put would charge for it twice.
    ctx_.pay(price::product(level, layout_.indent.size()));
    put("\n");
    put(layout_.prefix);
    for (std::size_t i = 0; i < level; ++i) out_ += layout_.indent;
  }

  void number(const Datum& v) {
    const std::string_view text = v.number_text();
    if (!text.empty()) {
      put(text);
    } else if (v.is_small_number()) {
      put(std::to_string(v.small_number()));
    } else {
      // Past 64 bits: up to the 500 digits and the zeros a number holds.
      const Number n = v.number_value();
      ctx_.pay(price::adding(n, n));
      put(n.to_string());
    }
  }

  void string(std::string_view s) {
    // Charges for the whole source once, so flush copies without charging, while escapes pay for
    // their own bytes through put.
    meter_.walked(s.size());
    out_.push_back('"');
    std::size_t start = 0;
    auto flush = [&](std::size_t to) { out_.append(s.substr(start, to - start)); };
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        // The characters <, > and & are escaped too, as encoding/json does by default so that its
        // output can sit inside HTML. Byte 0x7F needs no escape in JSON and passes through.
        if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
          ++i;
          continue;
        }
        flush(i);
        switch (b) {
          case '"':
          case '\\':
            put(std::string{'\\', static_cast<char>(b)});
            break;
          case '\b':
            put("\\b");
            break;
          case '\f':
            put("\\f");
            break;
          case '\n':
            put("\\n");
            break;
          case '\r':
            put("\\r");
            break;
          case '\t':
            put("\\t");
            break;
          default:
            put(std::string{'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]});
        }
        start = ++i;
        continue;
      }
      std::size_t size = 0;
      const char32_t c = decode_rune(s, i, size);
      // Size 1 marks a byte that is not valid UTF-8; a U+FFFD properly encoded in the text takes
      // three bytes and is copied as it stands.
      if ((c == 0xFFFD && size == 1) || c == 0x2028 || c == 0x2029) {
        flush(i);
        put(c == 0xFFFD ? "\\ufffd" : (c == 0x2028 ? "\\u2028" : "\\u2029"));
        start = i + size;
      }
      i += size;
    }
    flush(s.size());
    out_.push_back('"');
  }

  // A key that is not a string is named by its JSON text; names sort by their bytes, and of two
  // members a name gives, the later keeps it.
  void object(const Datum& v, std::size_t level) {
    const auto& members = v.members();
    if (members.empty()) {
      put("{}");
      return;
    }
    // When all keys are strings, the members are written in the order they are held, with no copy
    // and no sort here.
    const bool named = std::all_of(members.begin(), members.end(),
                                   [](const auto& m) { return m.first.kind() == Kind::kString; });
    std::vector<std::pair<std::string, const Datum*>> renamed;
    if (!named) {
      ctx_.pay(price::sort(v.weight(), members.size()));
      for (const auto& [key, item] : members) {
        std::string name;
        if (key.kind() == Kind::kString) {
          name = key.string_value();
        } else {
          // The key is written compactly whatever the outer layout, and string() later quotes that
          // text: the key ["a"] comes out as "[\"a\"]".
          JsonWriter(name, ctx_, {}).value(key, 0);
        }
        renamed.emplace_back(std::move(name), &item);
      }
      // Stability matters: members with equal names keep their order, so the loop below can take
      // the last of them as the later member.
      std::stable_sort(renamed.begin(), renamed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<std::string, const Datum*>> unique;
      for (auto& member : renamed) {
        if (!unique.empty() && unique.back().first == member.first) {
          // The number 1 and the string "1" both give the name 1; the slot stays and its value is
          // replaced.
          unique.back().second = member.second;
        } else {
          unique.push_back(std::move(member));
        }
      }
      renamed = std::move(unique);
    }
    put("{");
    const std::size_t count = named ? members.size() : renamed.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) put(",");
      newline(level + 1);
      if (named) {
        string(members[i].first.string_value());
      } else {
        string(renamed[i].first);
      }
      put(layout_.pretty ? ": " : ":");
      value(named ? members[i].second : *renamed[i].second, level + 1);
    }
    newline(level);
    put("}");
  }

  std::string& out_;
  TextMeter meter_;
  BuiltinContext& ctx_;
  const JsonLayout& layout_;
};

// This is the error that valid_json turns into false. Too much nesting or too many digits go
// through failure() with code::kLimit instead.
[[noreturn]] void syntax(std::string text) { throw BuiltinError{code::kBuiltin, std::move(text)}; }

// Reads JSON as Go's scanner does, making values only when `make` is set. Containers being read
// are kept on a stack of our own.
class JsonReader {
 public:
  // The reader holds a view of the text, which must outlive it. The name is used in the limit
  // messages.
  JsonReader(std::string_view text, BuiltinContext& ctx, bool make, std::string_view name)
      : s_(text), ctx_(ctx), meter_(ctx), make_(make), name_(name) {}

  // The outer loop fetches a complete value; the inner one adds it to the innermost frame and
  // climbs while closing brackets follow. For [1,[2]]: 1 is added and the comma leads back out; 2
  // is added to a second frame; the first ] makes [2] the value in hand, which is added to the
  // first frame; the second ] closes that, and no frame is left.
  Datum read() {
    // Every byte is looked at once or twice; the values made are paid for as they are made.
    meter_.searched(s_.size());
    Datum result;
    while (true) {
      Datum v = scalar_or_open();
      // A value closes the containers it completes.
      while (true) {
        if (frames_.empty()) {
          result = std::move(v);
          space();
          if (pos_ < s_.size()) syntax(invalid("after top-level value"));
          return result;
        }
        // The reference holds until close() pops the frame. key() pushes no frame, so it can be
        // given the reference below.
        Frame& f = frames_.back();
        add(f, std::move(v));
        space();
        if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
        const char c = s_[pos_];
        if (c == ',') {
          ++pos_;
          // A name must follow the comma, so {"a":1,} fails inside key(). Likewise [1,] fails in
          // scalar_or_open(), as ] starts no value.
          if (f.object) key(f);
          break;
        }
        if (c == (f.object ? '}' : ']')) {
          ++pos_;
          v = close();
          continue;
        }
        syntax(invalid(f.object ? "after object key:value pair" : "after array element"));
      }
    }
  }

 private:
  // One container being read. Arrays fill items; objects fill members, with name holding the key
  // until its value is added.
  struct Frame {
    bool object = false;
    std::vector<Datum> items;
    Datum::Members members;
    Datum name;  // of the member being read
  };

  // Reads s_[pos_], so callers first check that the text has not ended and leave pos_ on the
  // offending byte. That byte is quoted alone, even when it begins a longer character.
  std::string invalid(std::string_view where) const {
    return "invalid character " + quote_char(static_cast<unsigned char>(s_[pos_])) + " " +
           std::string(where);
  }

  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // When values are not being made, nothing is kept. Otherwise the name stored by key() is moved
  // out here, so key() must run again before the next member's value.
  void add(Frame& f, Datum v) {
    if (!make_) return;
    // Read, then held in its container (whose growth moves it again).
    ctx_.pay(2 * price::kPart + price::kElement);
    if (f.object) {
      f.members.emplace_back(std::move(f.name), std::move(v));
    } else {
      f.items.push_back(std::move(v));
    }
  }

  // The next value: a scalar, or the opening of a container (then undefined, with its frame
  // pushed, or the empty container itself).
  Datum scalar_or_open() {
    while (true) {
      space();
      if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
      const char c = s_[pos_];
      if (c == '[' || c == '{') {
        // Tested before the push, so at most kMaxLevels containers are open at once, whether or
        // not values are made.
        if (frames_.size() >= kMaxLevels) {
          throw failure(code::kLimit, std::string(name_) + ": text nested more than " +
                                          std::to_string(kMaxLevels) + " levels deep");
        }
        ++pos_;
        frames_.emplace_back();
        Frame& f = frames_.back();
        f.object = c == '{';
        space();
        // An empty container has to be caught here: the next step asks for a first element or a
        // name, and a closing bracket is neither.
        if (pos_ < s_.size() && s_[pos_] == (f.object ? '}' : ']')) {
          ++pos_;
          return close();
        }
        if (f.object) {
          key(f);
        }
        continue;  // the first element
      }
      if (c == '"') return string_value();
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      if (c == 't') return literal("true", Datum::boolean(true));
      if (c == 'f') return literal("false", Datum::boolean(false));
      if (c == 'n') return literal("null", Datum::null());
      syntax(invalid("looking for beginning of value"));
    }
  }

  // A member's name and the colon after it.
  void key(Frame& f) {
    space();
    if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
    if (s_[pos_] != '"') syntax(invalid("looking for beginning of object key string"));
    f.name = string_value(true);
    space();
    if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
    if (s_[pos_] != ':') syntax(invalid("after object key"));
    ++pos_;
  }

  Datum close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    // Null stands in for the container, and add() drops it.
    if (!make_) return Datum::null();
    if (f.object) {
      // Sorted, a repeated name keeping its last value, as Go's map keeps it.
      std::uint64_t weight = 0;
      for (const auto& m : f.members) weight = price::sum(weight, m.first.weight());
      ctx_.pay(price::sort(weight, f.members.size()));
      return Datum::object(std::move(f.members));
    }
    return Datum::array(std::move(f.items));
  }

  Datum literal(std::string_view word, Datum value) {
    // pos_ moves along with the word, so an error names the byte that differs: trux fails at the
    // x, expecting 'e'. What follows the word is left to read(), which rejects the x of truex.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
      if (s_[pos_] != word[i]) {
        syntax(invalid("in literal " + std::string(word) + " (expecting " +
                       quote_char(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    return value;
  }

  // Walks the JSON grammar first, then converts the text it covered. It starts with pos_ on the
  // minus sign or the first digit.
  Datum number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto need_digit = [&](std::string_view where) {
      if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
      if (!digit()) syntax(invalid(where));
    };
    if (s_[pos_] == '-') {
      ++pos_;
      need_digit("in numeric literal");
    }
    // A leading zero ends the integer part: for 012 the number is 0, and read() rejects the 1 that
    // follows.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      need_digit("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      need_digit("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    // Checking ends with the grammar, so 1e999999999 passes without any attempt to convert it.
    if (!make_) return Datum::null();
    const std::string_view text = s_.substr(start, pos_ - start);
    // Most numbers are integers of a few digits: read them without the general reader.
    if (text.size() <= 18 && text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
      // Eighteen characters hold at most 999999999999999999, below the 64-bit limit of about
      // 9.2e18, so this cannot overflow. The text -0 is left to the general reader because an
      // integer would lose its sign.
      std::int64_t v = 0;
      for (char c : text) {
        if (c != '-') v = v * 10 + (c - '0');
      }
      return Datum::integer(text[0] == '-' ? -v : v);
    }
    Number::Read n = Number::read(text, Number::Grammar::kJson);
    switch (n.reading) {
      case Number::Reading::kExact: {
        // Held inline unless it keeps its text or has more digits than 64 bits hold.
        Datum d = Datum::number(n.number, !Number::integer_text(text), text);
        if (!d.is_small_number() || !d.number_text().empty()) ctx_.pay(price::text(text.size()));
        return d;
      }
      case Number::Reading::kRounded:
        // Rego holds every digit; a double near the number could decide otherwise.
        throw failure(code::kLimit, std::string(name_) +
                                        ": number has more digits than a decision holds: " +
                                        std::string(text.substr(0, 64)));
      default:
        // Rego too refuses an exponent this far out.
        syntax("number out of range: " + std::string(text.substr(0, 64)));
    }
  }

  // A member's name is made once for the text: records of one shape share their names.
  Datum string_value(bool name = false) {
    ++pos_;  // the opening quote
    std::string out;
    // The first byte not yet copied. For ab\ncd, "ab" is appended at the backslash, escape() adds
    // the line feed, and the last append adds "cd".
    std::size_t start = pos_;
    while (true) {
      if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      // JSON wants control characters escaped, so a raw tab or line break inside a string is an
      // error.
      if (c < 0x20) syntax(invalid("in string literal"));
      if (c == '\\') {
        if (make_) out.append(s_.substr(start, pos_ - start));
        escape(out);
        start = pos_;
        continue;
      }
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      std::size_t size = 0;
      const char32_t r = decode_rune(s_, pos_, size);
      // An invalid byte does not fail the text: it becomes the three bytes of U+FFFD, as in Go,
      // and start moves past it. A U+FFFD already encoded in the text has size 3 and stays in its
      // run.
      if (r == 0xFFFD && size == 1) {
        if (make_) {
          out.append(s_.substr(start, pos_ - start));
          out += "\xEF\xBF\xBD";
        }
        start = pos_ + 1;
      }
      pos_ += size;
    }
    if (make_) out.append(s_.substr(start, pos_ - start));
    ++pos_;  // the closing quote
    if (!make_) return Datum::null();
    if (name && out.size() <= kSharedName) {
      ctx_.pay(price::sum(out.size(), price::kPart));  // hashed and compared once
      if (const auto it = names_.find(out); it != names_.end()) return it->second;
    }
    ctx_.pay(price::text(out.size()));
    // Must be made before out is moved into the cache as its key.
    Datum made = Datum::string(out);
    // Once the cache is full, new names are still made but no longer shared, which bounds its
    // size.
    if (name && out.size() <= kSharedName && names_.size() < kSharedNames) {
      names_.emplace(std::move(out), made);
    }
    return made;
  }

  // The longest name, in bytes, that is looked up or shared; longer ones skip the hashing.
  static constexpr std::size_t kSharedName = 64;
  static constexpr std::size_t kSharedNames = 4096;

  int hex_at(std::size_t at) {
    if (at >= s_.size()) syntax("unexpected end of JSON input");
    const char c = s_[at];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Moves to the bad digit so that invalid() quotes that byte and not the u.
    pos_ = at;
    syntax(invalid("in \\u hexadecimal character escape"));
  }

  // The four hex digits after \u at `at`, or -1 when they are not there (the escape that
  // follows a surrogate is then read on its own).
  long four_hex(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = s_[i];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Starts with pos_ on the backslash and leaves it just past the escape. The caller must already
  // have copied the text before it, or the output would be out of order.
  void escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= s_.size()) syntax("unexpected end of JSON input");
    const char e = s_[pos_];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t cp = 0;
        for (std::size_t i = 1; i <= 4; ++i) cp = cp * 16 + hex_at(pos_ + i);
        pos_ += 5;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A pair makes one code point; anything else is U+FFFD, and what follows is read
          // on its own.
          long low = -1;
          // A high surrogate, D800 to DBFF, can start a pair; a low one standing first becomes
          // U+FFFD.
          if (cp < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            low = four_hex(pos_ + 2);
          }
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        if (make_) utf8::append(out, cp);
        return;
      }
      default:
        syntax(invalid("in string escape code"));
    }
    if (make_) out.push_back(plain);
    ++pos_;
  }

  std::string_view s_;
  BuiltinContext& ctx_;
  TextMeter meter_;
  bool make_;
  std::string_view name_;
  std::size_t pos_ = 0;
  // The containers still open, innermost last; when empty, the value in hand is the top-level one.
  std::vector<Frame> frames_;
  std::unordered_map<std::string, Datum> names_;
};

}  // namespace

// Decodes the code point at pos, which must lie inside s. Failure gives U+FFFD with size 1, so
// callers step over a single byte and go on; a real U+FFFD has size 3, which tells the two apart.
char32_t decode_rune(std::string_view s, std::size_t pos, std::size_t& size) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(pos);
  size = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t least = 0;
  // C0 and C1 could begin nothing but overlong forms, and 80 to BF are continuation bytes, so none
  // of them is accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
    least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    least = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The last byte needed is at pos + need: E2 82 at the end of the text needs pos + 2, which is
  // past the end.
  if (pos + need >= s.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = at(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, E0 80 80 gives 0, below 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80
  // gives 0x110000.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  size = need + 1;
  return cp;
}

// Follows strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Other spaces such as U+00A0 are not printable, nor are control, format, private-use and
// unassigned code points.
bool is_printable(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7F || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

namespace {

// strconv's escape of one code point, `quote` being the quote around the text.
void quote_rune(std::string& out, char32_t c, bool invalid_byte, unsigned char byte, char quote) {
  // Must come first: c is U+FFFD for such a byte, and that is printable, so the byte's own value
  // would be lost further down.
  if (invalid_byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
    return;
  }
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (is_printable(c)) {
    utf8::append(out, c);
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < ' ' || c == 0x7F) {
    out += "\\x";
    out.push_back(kHex[(c >> 4) & 0xF]);
    out.push_back(kHex[c & 0xF]);
  } else if (c < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t size = 0;
    const char32_t c = decode_rune(text, pos, size);
    quote_rune(out, c, c == 0xFFFD && size == 1, static_cast<unsigned char>(text[pos]), '"');
    pos += size;
  }
  return out + "\"";
}

// Takes the byte as the code point of the same number. Both quotes are settled first, because
// quote_rune is told that the quote is the double one: it would escape that and leave the single
// one bare.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  quote_rune(out, c, false, c, '"');
  return out + "'";
}

void write_json(const Datum& value, std::string& out, BuiltinContext& ctx,
                const JsonLayout& layout) {
  // The walk over the value is paid for before any writing; the writer then pays for its bytes.
  // The JSON is appended to whatever out already holds.
  ctx.pay(price::walk(value));
  JsonWriter(out, ctx, layout).value(value, 0);
}

Datum read_json(std::string_view text, BuiltinContext& ctx, std::string_view name) {
  return JsonReader(text, ctx, true, name).read();
}

// Runs the same reader without making values. A BuiltinError means false; any other exception
// passes on to the caller.
bool valid_json(std::string_view text, BuiltinContext& ctx) {
  try {
    JsonReader(text, ctx, false, "json.is_valid").read();
    return true;
  } catch (const BuiltinError&) {
    return false;
  }
}

namespace {
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

// On bad input, bad gets an offset into src, and bytes keeps what was decoded up to then.
Base64Decoded decode_base64(std::string_view src, bool url, bool padded) {
  const char* alphabet = url ? kUrlAlphabet : kStdAlphabet;
  int map[256];
  // Marks bytes outside the alphabet, the padding sign and line breaks among them.
  std::fill(std::begin(map), std::end(map), -1);
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
  Base64Decoded out;
  out.bytes.reserve(src.size() / 4 * 3 + 3);
  auto newline = [&](std::size_t at) { return src[at] == '\n' || src[at] == '\r'; };
  std::size_t si = 0;
  // Whole quanta of the alphabet, the common case, without the checks for breaks and padding.
  while (si + 4 < src.size()) {
    const int a = map[static_cast<unsigned char>(src[si])];
    const int b = map[static_cast<unsigned char>(src[si + 1])];
    const int c = map[static_cast<unsigned char>(src[si + 2])];
    const int d = map[static_cast<unsigned char>(src[si + 3])];
    // -1 has its sign bit set, so one test covers the four lookups. si has not moved yet, so the
    // loop below reads the same quantum again with the full checks.
    if ((a | b | c | d) < 0) break;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.bytes += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    si += 4;
  }
  while (si < src.size()) {
    int quantum[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A lone character carries 6 bits, less than a byte, and padded text must fill its last
        // quantum, so both are errors.
        if (j == 1 || padded) {
          out.bad = si - j;
          return out;
        }
        // Unpadded text may end on 2 or 3 characters, which give 1 or 2 bytes.
        dlen = j;
        break;
      }
      const auto in = static_cast<unsigned char>(src[si++]);
      if (map[in] >= 0) {
        quantum[j] = map[in];
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Takes the step back so that a line break fills no place in the quantum. At j = 0 the
        // unsigned value wraps, and the loop's ++j brings it back to 0.
        --j;
        continue;
      }
      // Padding can stand in the third or fourth place of a quantum. si is already past the byte,
      // hence si - 1.
      if (!padded || in != '=' || j < 2) {
        out.bad = si - 1;
        return out;
      }
      if (j == 2) {
        // "==": the second is due, line breaks aside.
        while (si < src.size() && newline(si)) ++si;
        if (si == src.size()) {
          out.bad = src.size();
          return out;
        }
        if (src[si] != '=') {
          out.bad = si - 1;
          return out;
        }
        ++si;
      }
      while (si < src.size() && newline(si)) ++si;
      // This does not return yet: the last quantum is still decoded below, and the check after it
      // ends the call.
      if (si < src.size()) out.bad = si;  // something after the padding
      dlen = j;
      break;
    }
    // "TWE=" gives 19, 22, 4 and 0, so v is 0x4D6100; dlen is 3 and the bytes are "Ma". "TQ==" has
    // dlen 2 and gives "M".
    const std::uint32_t v =
        (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out.bytes.push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) out.bytes.push_back(static_cast<char>(v >> 8));
    if (dlen == 4) out.bytes.push_back(static_cast<char>(v));
    if (out.bad || dlen < 4) return out;
  }
  return out;
}

namespace {

// The shortest digits that read back as `value` (no sign), and the exponent of the first.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;  // the value is d1.d2d3... * 10^exponent
};

// 125.0 prints as 1.25e+02, giving digits 125 and exponent 2. The type matters: 0.1 as a float
// needs one digit, but the same value widened to double needs many more. The value must be finite,
// as the parsing relies on an exponent being there.
template <class Float>
ShortestDigits shortest(Float value) {
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end.ptr - buffer));
  ShortestDigits out;
  if (!text.empty() && text[0] == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.exponent = std::stoi(std::string(text.substr(e + 1)));
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// With digits 125, exponent -3 gives 0.00125, exponent 1 gives 12.5 and exponent 4 gives 12500.
std::string fixed(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int point = d.exponent + 1;  // digits before the point
  const int n = static_cast<int>(d.digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + d.digits;
  } else if (point >= n) {
    out += d.digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(point)) + "." +
           d.digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Digits 125 with exponent -7 give 1.25e-07, or 1.25e-7 without the two-digit form. A single digit
// gets no point, as in 1e+21.
std::string scientific(const ShortestDigits& d, bool two_digit_exponent) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exponent < 0 ? "e-" : "e+";
  const std::string e = std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  if (two_digit_exponent && e.size() < 2) out += "0";
  return out + e;
}

}  // namespace

std::string format_float_g(double value, bool single) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const ShortestDigits d = single ? shortest(static_cast<float>(value)) : shortest(value);
  // Exponents from -4 to 5 are written plainly: 100000 stays as it is, 1000000 becomes 1e+06 and
  // 0.00001 becomes 1e-05.
  if (d.exponent < -4 || d.exponent >= 6) return scientific(d, true);
  return fixed(d);
}

std::string format_float_json(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const ShortestDigits d = shortest(value);
  const double magnitude = std::fabs(value);
  // The bounds are those of encoding/json: 1e20 is written out in full, and 1e21 becomes 1e+21.
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // Go writes e-07 as e-7, and keeps e+21.
    std::string out = scientific(d, true);
    const auto e = out.find("e-0");
    // Removes the zero after the minus sign, turning 1e-07 into 1e-7. In 1e-10 there is no e-0 to
    // find, so it stays.
    if (e != std::string::npos && e + 3 < out.size()) out.erase(e + 2, 1);
    return out;
  }
  return fixed(d);
}

}  // namespace qor::core::rego::go_text
