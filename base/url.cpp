// Implementation of base/url.h: the basic URL parser's state machine, the serializer and origins.
// Host parsing (IPv4, IPv6, opaque hosts, IDNA) lives in url_host.cpp.
#include "base/url.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/url_internal.h"

namespace base {

using url_internal::EncodeSet;
using url_internal::is_ascii_alpha;
using url_internal::is_ascii_digit;
using url_internal::percent_encode_byte;

namespace {

// Kept outside 0 to 255, the range of the unsigned bytes the parser reads, so a NUL byte inside
// the input is not mistaken for the end.
constexpr int kEof = -1;

// States of the loop in UrlParser::run, which looks at one byte per turn and then moves on. A
// state that wants its successor to see the same byte steps the pointer back first. The end of
// input is handed to a state as kEof, so each one has to cope with it.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Folds ASCII letters only and independently of the locale; bytes of multi-byte UTF-8 sequences
// pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Path segments are not percent-decoded, so the encoded spelling of the dot has to be matched as
// well, in either letter case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Accepts the old "C|" spelling next to "C:". kPath rewrites the bar to a colon when such a
// segment comes first in a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// For segments already stored in a path, where a leading drive letter has its colon form.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Whether `s` starts with a drive letter followed by nothing or by one of "/\?#".
bool starts_with_windows_drive_letter(std::string_view s) {
  // "C:/x" and "C|" pass; "C:x" does not, since the third character belongs to an ordinary name.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Serves both to drop a redundant port while parsing and to fill one in for port_or_default().
// "file" is special but has no default, so it gets nothing here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat a backslash like a slash, get a path of at least "/", and, "file" aside,
// must have a non-empty host.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Removes leading and trailing C0 controls and spaces and every tab and newline, and replaces
// ill-formed UTF-8 so the state machine only ever sees scalar values.
std::string preprocess(std::string_view input) {
  // The casts to unsigned char below matter: where char is signed, bytes from 0x80 up would be
  // negative and be stripped as if they were controls. Input made of nothing but spaces ends with
  // begin == end and yields an empty string.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string stripped;
  stripped.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') stripped += c;
  }
  // Checked after the removal, not before: taking out a tab can join two bytes that form a valid
  // sequence only when adjacent.
  if (url_internal::is_valid_utf8(stripped)) return stripped;
  std::string out;
  url_internal::append_valid_utf8(stripped, out);
  return out;
}

}  // namespace

// The URL record while it is being built: the path as a list of segments, as the standard has it.
struct UrlRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  // Empty when no port was given and also when the given one is the scheme's default.
  std::optional<std::uint16_t> port;
  // Segments are stored percent-encoded and without slashes. An empty last segment stands for a
  // trailing slash: "/a/" is {"a", ""}.
  std::vector<std::string> path;
  bool opaque_path = false;
  std::string opaque;  // the path when it is opaque
  // Null means no "?" at all; an empty string means a bare "?", which the href keeps. The fragment
  // works the same way with "#".
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// Url names this class as a friend so that it can fill the private fields. It therefore has to
// stay in namespace base: inside the unnamed namespace it would be a different class without that
// access.
class UrlParser {
 public:
  static std::expected<Url, UrlError> run(std::string_view raw, const Url* base_url);

 private:
  static UrlRecord from_url(const Url& url);
  static Url to_url(UrlRecord&& record);
};

// Turns a finished base URL back into the segmented form, so that resolving a relative reference
// can drop or add single segments.
UrlRecord UrlParser::from_url(const Url& url) {
  UrlRecord r;
  r.scheme = url.scheme_;
  r.username = url.username_;
  r.password = url.password_;
  r.host = url.host_;
  r.port = url.port_;
  r.opaque_path = url.opaque_path_;
  if (url.opaque_path_) {
    r.opaque = url.path_;
  } else if (!url.path_.empty()) {
    // path_ is "/" followed by the segments joined with "/".
    std::string_view rest = std::string_view(url.path_).substr(1);
    // The segment is stored before the test for the end, so a trailing slash survives: "/a/" gives
    // "a" and then "", and "/" gives one empty segment.
    for (;;) {
      std::size_t slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  r.query = url.query_;
  r.fragment = url.fragment_;
  return r;
}

// Assembles the href first and moves the fields into the Url afterwards, because the href is built
// from those same fields.
Url UrlParser::to_url(UrlRecord&& r) {
  Url url;
  std::string path;
  if (r.opaque_path) {
    path = std::move(r.opaque);
  } else {
    std::size_t total = 0;
    for (const auto& segment : r.path) total += segment.size() + 1;
    path.reserve(total);
    for (const auto& segment : r.path) {
      path += '/';
      path += segment;
    }
  }
  std::string& href = url.href_;
  href = r.scheme;
  href += ':';
  // Tests for presence, not content, so an empty host still writes "//".
  if (r.host) {
    href += "//";
    // A password without a user name is written as ":pw@"; a user name alone gets no colon.
    if (!r.username.empty() || !r.password.empty()) {
      href += r.username;
      if (!r.password.empty()) {
        href += ':';
        href += r.password;
      }
      href += '@';
    }
    href += *r.host;
    if (r.port) {
      href += ':';
      href += std::to_string(*r.port);
    }
  } else if (!r.opaque_path && r.path.size() > 1 && r.path[0].empty()) {
    // Without this, a path starting with "//" would read back as an authority.
    href += "/.";
  }
  // The "/." above goes into the href only, so pathname() does not show it.
  href += path;
  if (r.query) {
    href += '?';
    href += *r.query;
  }
  if (r.fragment) {
    href += '#';
    href += *r.fragment;
  }
  url.scheme_ = std::move(r.scheme);
  url.username_ = std::move(r.username);
  url.password_ = std::move(r.password);
  url.host_ = std::move(r.host);
  url.port_ = r.port;
  url.path_ = std::move(path);
  url.opaque_path_ = r.opaque_path;
  url.query_ = std::move(r.query);
  url.fragment_ = std::move(r.fragment);
  return url;
}

// Runs the state machine over the cleaned input, filling a UrlRecord that to_url() serialises at
// the end. Components are collected in buffer until a delimiter shows where they stop; the first
// error returns at once and no partial URL comes out.
std::expected<Url, UrlError> UrlParser::run(std::string_view raw, const Url* base_url) {
  const std::string input = preprocess(raw);
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  std::optional<UrlRecord> base_storage;
  if (base_url != nullptr) base_storage = from_url(*base_url);
  const UrlRecord* base = base_storage ? &*base_storage : nullptr;

  UrlRecord url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  // Set between "[" and "]" so that the colons of an IPv6 address are not read as the start of a
  // port.
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;
  // Signed, because stepping back from the first byte, or restarting, leaves it at -1 until the
  // increment at the bottom of the loop.
  std::ptrdiff_t pointer = 0;

  auto fail = [](std::string message) { return std::unexpected(UrlError{std::move(message)}); };
  // The code points after the current one.
  auto remaining = [&]() -> std::string_view {
    if (pointer + 1 >= size) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(pointer + 1));
  };
  auto from_pointer = [&]() -> std::string_view {
    if (pointer >= size) return {};
    return std::string_view(input).substr(static_cast<std::size_t>(pointer));
  };

  // The end of input does not stop the loop by itself. If a state steps back at kEof, the next
  // state gets its own turn with kEof.
  for (;;) {
    const int c = pointer < size
                      ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                      : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (c != kEof &&
            (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
             c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before the next
          // component is collected.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++pointer;
          } else {
            // No slash after the colon, as in "mailto:a@b": the rest is one opaque string rather
            // than a list of segments.
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // What looked like a scheme was not one, as in "foo/bar" or plain "foo". The letters
          // already taken belong to a relative reference and are read again.
          buffer.clear();
          state = State::kNoScheme;
          pointer = -1;  // start over from the first code point
        }
        break;

      case State::kNoScheme:
        if (base == nullptr) return fail("relative URL without a base");
        // An opaque path has no segments to resolve against, so nothing but a fragment can be
        // applied to such a base.
        if (base->opaque_path && c != '#') {
          return fail("relative URL against a base URL with an opaque path");
        }
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = std::string();
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --pointer;
        } else {
          state = State::kFile;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kRelative:
        // base is not null here or in kRelativeSlash: kNoScheme has rejected a missing base, and
        // kSpecialRelativeOrAuthority is entered only with one.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // Start from the base and replace what the reference gives. "#f" keeps the path and
          // query, "?q" keeps the path, and an empty reference keeps both but not the fragment.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // The base's last segment is its file name: "c" against "/a/b" becomes "/a/c".
            url.shorten_path();
            state = State::kPath;
            --pointer;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // Missing slashes are tolerated for special schemes, so "http:example" still reads
        // "example" as the host.
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Skips a run of slashes and backslashes of any length, then lets kAuthority see the first
        // other byte.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Appending "%40" to the current component is the same as prepending it to the buffer.
          if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
          at_sign_seen = true;
          // The first colon separates user name from password and is dropped; later ones are part
          // of the password.
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(b, EncodeSet::kUserinfo,
                                password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("missing host before the port");
          auto host = url_internal::parse_host(buffer, !url.special());
          if (!host) return std::unexpected(std::move(host.error()));
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --pointer;
          if (url.special() && buffer.empty()) return fail("missing host");
          auto host = url_internal::parse_host(buffer, !url.special());
          if (!host) return std::unexpected(std::move(host.error()));
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        // Capping at 100000 keeps the value above 65535, so it still fails the range check, and
        // the next step reaches at most 1000009, far from overflowing 32 bits.
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          // Leading zeros are allowed, so only the value is kept; it saturates past the range.
          port_value = std::min<std::uint32_t>(
              port_value * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
          port_digits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (port_digits) {
            if (port_value > 65535) return fail("invalid port: out of range");
            const auto port = static_cast<std::uint16_t>(port_value);
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = port;
            }
          }
          state = State::kPathStart;
          --pointer;
        } else {
          return fail("invalid port: unexpected code point " +
                      url_internal::describe_code_point(from_pointer()));
        }
        break;

      case State::kFile:
        url.scheme = "file";
        // Set to empty rather than null so that the href gets its "//"; a base or kFileHost may
        // replace it.
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              url.shorten_path();
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // Done before the cases split, since the state that follows has to see the delimiter
          // too.
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" is a path with a drive letter, not a host; the buffer becomes the
            // first path segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::kPathStart;
          } else {
            auto host = url_internal::parse_host(buffer, false);
            if (!host) return std::unexpected(std::move(host.error()));
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (url.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // When ".." or "." ends the path, an empty segment is added to keep the trailing slash:
          // "/a/b/.." and "/a/." both give "/a/". Before a slash nothing is added, as the next
          // segment follows. Empty segments are kept, so "/a//b" stays as it is.
          if (is_double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment can be a drive letter; storing it with a colon is what the
            // later normalized checks rely on.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          percent_encode_byte(static_cast<char>(c), EncodeSet::kPath, buffer);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so that removing those
          // later cannot leave a trailing space that would be stripped on the next parse.
          const std::string_view rest = remaining();
          url.opaque += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode_byte(static_cast<char>(c), EncodeSet::kC0Control, url.opaque);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          // Dereferencing is fine because each switch to this state first assigns an empty query;
          // the fragment is prepared the same way.
          percent_encode_byte(static_cast<char>(c),
                              url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery,
                              *url.query);
        }
        break;

      case State::kFragment:
        if (c != kEof)
          percent_encode_byte(static_cast<char>(c), EncodeSet::kFragment, *url.fragment);
        break;
    }
    // Tested after the switch, so the current state has handled kEof before the loop ends.
    if (pointer >= size) break;
    ++pointer;
  }
  return to_url(std::move(url));
}

// Callers get failures as values: exceptions thrown while parsing become a UrlError. bad_alloc is
// caught first because it also derives from std::exception.
std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  try {
    return UrlParser::run(input, base);
  } catch (const std::bad_alloc&) {
    return std::unexpected(UrlError{"URL too large to parse"});
  } catch (const std::exception& e) {
    return std::unexpected(UrlError{std::string("URL parse failed: ") + e.what()});
  }
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  // The parser has already dropped default ports, so a port found here differs from the scheme's
  // own.
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const { return path_; }

std::string Url::search() const {
  // A bare "?" also returns "", although href() still shows it; query() tells the two cases apart.
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL's origin is that of the URL in its path, when that is an http(s) URL.
    auto inner = Url::parse(path_);
    // Recursion ends after one level, since the inner scheme must be http or https; a blob URL
    // inside a blob URL gives "null".
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  // "file" is special yet missing from this list, so its origin is "null". Credentials do not
  // appear in the result.
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

}  // namespace base
