// Tokenizer for Rego source.
#include "driver/core/rego/lexer.h"

#include "base/json.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/utf8.h"

namespace qor::core::rego {
namespace {

// Turns a module's text into a flat list of tokens in one pass from left to right. tokenize runs a
// short-lived Lexer whose loop skips blanks and comments, notes the location, and picks a reader
// by the next byte. The readers share one cursor, start on the first byte of their token and leave
// the cursor just past it. The list ends with an end-of-text token, and the first bad token
// throws, so a caller gets the whole list or none of it.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Plain range checks accept a negative char, such as a byte of a multi-byte character, and do not
// depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  Lexer(std::string_view src, const std::string& file) : src_(src), file_(file) {}

  std::vector<Token> run() {
    if (!base::json::is_valid_utf8(src_)) throw error("module text is not valid UTF-8");
    std::vector<Token> out;
    while (true) {
      skip_blanks();
      Token t;
      // Taken before a reader moves the cursor: a raw string over several lines is located where
      // it opens, and a line break belongs to the line it ends.
      t.loc = {line_, col()};
      if (pos_ >= src_.size()) {
        t.kind = Tok::kEof;
        out.push_back(std::move(t));
        return out;
      }
      const char c = src_[pos_];
      if (c == '\n') {
        t.kind = Tok::kNewline;
        advance_line();
      } else if (is_ident_start(c)) {
        const std::size_t start = pos_;
        while (pos_ < src_.size() && (is_ident_start(src_[pos_]) || is_digit(src_[pos_]))) ++pos_;
        t.kind = Tok::kIdent;
        t.text.assign(src_.substr(start, pos_ - start));
      } else if (is_digit(c)) {
        t.kind = Tok::kNumber;
        t.text = number();
      } else if (c == '"') {
        t.kind = Tok::kString;
        t.text = quoted();
      } else if (c == '`') {
        t.kind = Tok::kString;
        t.text = raw();
      } else {
        t.kind = punct();
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Counts bytes from 1, not characters: just after a two-byte character that starts a line, the
  // column is 3.
  int col() const { return static_cast<int>(pos_ - line_start_) + 1; }

  // Locates the error at the cursor, so where a reader stands when it throws decides the column
  // reported.
  Failure error(const std::string& text) const {
    return failure(code::kParse, text, file_, Location{line_, col()});
  }

  // The cursor must be on a line break. Stepping over one in any other way would leave every later
  // line and column wrong.
  void advance_line() {
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }

  // A comment stops before its line break, which still becomes a token. Carriage returns count as
  // blanks, so a CRLF ending gives one line break token.
  void skip_blanks() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Keeps the digits as written and converts nothing. A leading minus is a token of its own.
  std::string number() {
    const std::size_t start = pos_;
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    // The dot is taken only with a digit after it; in "1." it stays unread and the last check
    // refuses it.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      ++pos_;
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // Looks ahead without moving the cursor: "2e+5" is taken whole, while in "2e+" the cursor
      // stays on the 'e' and the number is refused below.
      std::size_t p = pos_ + 1;
      if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
      if (p < src_.size() && is_digit(src_[p])) {
        pos_ = p;
        while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
      }
    }
    // Without this, "1abc" would split into the number 1 and the name abc.
    if (pos_ < src_.size() && (is_ident_start(src_[pos_]) || src_[pos_] == '.')) {
      throw error("malformed number");
    }
    return std::string(src_.substr(start, pos_ - start));
  }

  // Expects the cursor just past the 'u'. Each digit shifts the value four bits: 00e9 goes 0, 0,
  // 0xe, 0xe9.
  unsigned hex4() {
    if (pos_ + 4 > src_.size()) throw error("malformed \\u escape in string");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = src_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        throw error("malformed \\u escape in string");
      }
    }
    return v;
  }

  std::string quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') throw error("unterminated string");
      const char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) throw error("control character in string");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= src_.size()) throw error("unterminated string");
      const char e = src_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          // As JSON reads a string: a surrogate that is not the first of a pair is U+FFFD, and
          // whatever escape follows it is read on its own.
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            const std::size_t after = pos_;
            char32_t low = 0;
            // Only a first half (below 0xDC00) looks for a partner.
            if (cp < 0xDC00 && pos_ + 1 < src_.size() && src_[pos_] == '\\' &&
                src_[pos_ + 1] == 'u') {
              pos_ += 2;
              low = hex4();
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              cp = 0xFFFD;
              pos_ = after;
            }
          }
          utf8::append(out, cp);
          break;
        }
        default:
          throw error(std::string("unknown escape \\") + e + " in string");
      }
    }
  }

  // Backslashes stay as they are, and a backtick always ends the string.
  std::string raw() {
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) throw error("unterminated raw string");
      const char c = src_[pos_];
      if (c == '`') {
        ++pos_;
        return out;
      }
      out.push_back(c);
      if (c == '\n') {
        advance_line();
      } else {
        ++pos_;
      }
    }
  }

  Tok punct() {
    const char c = src_[pos_];
    // The zero byte stands in at the end of the text and matches no two-character token.
    const char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    auto one = [&](Tok t) {
      ++pos_;
      return t;
    };
    auto two = [&](Tok t) {
      pos_ += 2;
      return t;
    };
    switch (c) {
      case '{':
        return one(Tok::kLBrace);
      case '}':
        return one(Tok::kRBrace);
      case '[':
        return one(Tok::kLBracket);
      case ']':
        return one(Tok::kRBracket);
      case '(':
        return one(Tok::kLParen);
      case ')':
        return one(Tok::kRParen);
      case '.':
        return one(Tok::kDot);
      case ',':
        return one(Tok::kComma);
      case ';':
        return one(Tok::kSemicolon);
      case ':':
        return n == '=' ? two(Tok::kAssign) : one(Tok::kColon);
      case '=':
        return n == '=' ? two(Tok::kEq) : one(Tok::kUnify);
      // A lone '!' leaves the switch and is reported as unexpected.
      case '!':
        if (n == '=') return two(Tok::kNeq);
        break;
      case '<':
        return n == '=' ? two(Tok::kLte) : one(Tok::kLt);
      case '>':
        return n == '=' ? two(Tok::kGte) : one(Tok::kGt);
      case '+':
        return one(Tok::kPlus);
      case '-':
        return one(Tok::kMinus);
      case '*':
        return one(Tok::kStar);
      case '/':
        return one(Tok::kSlash);
      case '%':
        return one(Tok::kPercent);
      case '|':
        return one(Tok::kBar);
      case '&':
        return one(Tok::kAmp);
      default:
        break;
    }
    // Has its own failure code and names the construct; a '$' before anything else is an
    // unexpected character.
    if (c == '$' && (n == '"' || n == '`')) {
      Failure f = failure(code::kUnsupported, "template strings are not supported", file_,
                          Location{line_, col()});
      f.construct = "template strings";
      throw f;
    }
    // Decodes through a copy, so the message shows the whole character while the column still
    // points at its start.
    std::size_t p = pos_;
    std::string shown;
    utf8::append(shown, utf8::next(src_, p));
    throw error("unexpected character '" + shown + "'");
  }

  std::string_view src_;
  // A reference, like the view above it: both must outlive the Lexer. Tokens own their text and
  // need neither.
  const std::string& file_;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const std::string& file) {
  return Lexer(source, file).run();
}

const char* describe(Tok kind) {
  switch (kind) {
    case Tok::kEof:
      return "end of text";
    case Tok::kNewline:
      return "line break";
    case Tok::kIdent:
      return "name";
    case Tok::kNumber:
      return "number";
    case Tok::kString:
      return "string";
    case Tok::kLBrace:
      return "'{'";
    case Tok::kRBrace:
      return "'}'";
    case Tok::kLBracket:
      return "'['";
    case Tok::kRBracket:
      return "']'";
    case Tok::kLParen:
      return "'('";
    case Tok::kRParen:
      return "')'";
    case Tok::kDot:
      return "'.'";
    case Tok::kComma:
      return "','";
    case Tok::kSemicolon:
      return "';'";
    case Tok::kColon:
      return "':'";
    case Tok::kAssign:
      return "':='";
    case Tok::kUnify:
      return "'='";
    case Tok::kEq:
      return "'=='";
    case Tok::kNeq:
      return "'!='";
    case Tok::kLt:
      return "'<'";
    case Tok::kLte:
      return "'<='";
    case Tok::kGt:
      return "'>'";
    case Tok::kGte:
      return "'>='";
    case Tok::kPlus:
      return "'+'";
    case Tok::kMinus:
      return "'-'";
    case Tok::kStar:
      return "'*'";
    case Tok::kSlash:
      return "'/'";
    case Tok::kPercent:
      return "'%'";
    case Tok::kBar:
      return "'|'";
    case Tok::kAmp:
      return "'&'";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn
  // about a kind left out above.
  return "token";
}

}  // namespace qor::core::rego
