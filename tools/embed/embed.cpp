// veldro-embed: build-time generator of the application context. Reads the context settings
// (app.json) and the front-end folder, Brotli-compresses every file, hashes the scripts, draws
// the default window icon with its smaller copies for window managers, and writes the C++ source
// of veldro::context::build().
//
//   veldro-embed --config app.json --front ui/dist --out build/generated/context
//
// Writes context_data.cpp, assets.bin (the compressed files back to back) and icon.rgba (the
// icon, then its window icons, back to back).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/webview/assets.h"

namespace fs = std::filesystem;
using base::json::Value;

namespace {

// Upper limit, 64 MiB, that read() applies to each input file, the settings included.
constexpr std::size_t kMaxFile = 64u * 1024 * 1024;

// Carries the one message that main prints. Functions return it inside std::unexpected, so the
// same type passes unchanged through results with different value types.
struct Failure {
  std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

Failure fail(std::string message) { return Failure{std::move(message)}; }

// ---- C++ text

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      // Octal escapes stop after three digits, so a following digit cannot join them.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out.append(buf);
    }
  }
  out.push_back('"');
  return out;
}

// Escapes only quotes and backslashes, leaving other bytes as they are. One pass protects the text
// within one level of quotes; generate() applies it twice to paths that sit inside two.
std::string asm_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The value as a C++ expression of base::json::Value; strings naming a placeholder become the
// constant they stand for.
std::string value_expression(const Value& value) {
  // Scalars become a single expression. Only a string that equals the placeholder as a whole is
  // replaced, and by the constant's name rather than its value, so the constant must be visible to
  // the generated source.
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "{updater-public-key}") return "base::json::Value(std::string(kUpdaterPublicKey))";
    return "base::json::Value(std::string(" + cpp_string(text) + "))";
  }
  if (value.is_boolean())
    return value.get<bool>() ? "base::json::Value(true)" : "base::json::Value(false)";
  if (value.is_null()) return "base::json::Value(nullptr)";
  // Numbers are emitted as JSON text and parsed again when the program runs, so integers and
  // fractions keep the form they had in the settings.
  if (value.is_number()) return "base::json::Value::parse(" + cpp_string(value.dump()) + ")";
  // Objects and arrays become a lambda that is called at once, with the members filled in
  // recursively. {"a": true} yields a lambda that creates an object `v`, assigns `v["a"]` the
  // value true and returns `v`. Each nested lambda declares its own `v`, which is why an empty
  // capture list is enough.
  std::string out = "[] {\n    base::json::Value v = base::json::Value::";
  out += value.is_object() ? "object();\n" : "array();\n";
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out += "    v[" + cpp_string(key) + "] = " + value_expression(member) + ";\n";
    }
  } else {
    for (const Value& item : value) out += "    v.push_back(" + value_expression(item) + ");\n";
  }
  out += "    return v;\n  }()";
  return out;
}

// The two placeholders become references to platform constants, so the generated policy uses the
// same values as the web view code. Anything else, including a placeholder with text around it, is
// emitted as a literal.
std::string csp_source(const std::string& source) {
  if (source == "{ipc-scheme}") return "std::string(platform::webview::kIpcScheme)";
  if (source == "{ipc-endpoint}") return "std::string(platform::webview::kIpcEndpoint)";
  return cpp_string(source);
}

// ---- reading the settings

Result<std::string> text_of(const Value& object, std::string_view key) {
  // This reader and the two after it turn the JSON helper's plain error text into a Failure, so
  // callers can pass it up unchanged.
  auto text = base::json::get_string(object, key);
  if (!text) return std::unexpected(fail(text.error()));
  return *text;
}

Result<bool> flag_of(const Value& object, std::string_view key) {
  auto flag = base::json::get_bool(object, key);
  if (!flag) return std::unexpected(fail(flag.error()));
  return *flag;
}

Result<double> number_of(const Value& object, std::string_view key) {
  auto number = base::json::get_f64(object, key);
  if (!number) return std::unexpected(fail(number.error()));
  return *number;
}

// One entry of another type fails the whole list. An empty array is accepted and gives an empty
// vector; a caller that needs a first entry checks for it. `what` names the setting in the
// message.
Result<std::vector<std::string>> strings_of(const Value& array, std::string_view what) {
  if (!array.is_array()) return std::unexpected(fail(std::string(what) + ": expected an array"));
  std::vector<std::string> out;
  for (const Value& item : array) {
    if (!item.is_string()) {
      return std::unexpected(fail(std::string(what) + ": expected strings"));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

// Reads exactly three dot-separated numbers. "1.20.3" gives 1, 20 and 3; "1..3" fails at the
// second dot because no digit came before it, and "1.2" fails at the end because only one dot was
// seen. Leading zeros are accepted and have no effect.
Result<Version> parse_version(std::string_view text) {
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t part = 0;
  bool digit_seen = false;
  for (char c : text) {
    if (c == '.') {
      // The increment is tested before the next digit uses `part` as an index, so the index stays
      // within the three entries of `parts`.
      if (!digit_seen || ++part > 2) return std::unexpected(fail("version: expected x.y.z"));
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      // Checked before multiplying: a value that passes is at most 1,000,000,000, so the next step
      // gives at most 10,000,000,009, far below the 64-bit limit.
      if (*parts[part] > 1'000'000'000) return std::unexpected(fail("version: number too large"));
      *parts[part] = *parts[part] * 10 + static_cast<std::uint64_t>(c - '0');
      digit_seen = true;
    } else {
      return std::unexpected(fail("version: expected x.y.z"));
    }
  }
  // Also rejects an empty text and a trailing dot, as in "1.2.", where the third number has no
  // digits.
  if (part != 2 || !digit_seen) return std::unexpected(fail("version: expected x.y.z"));
  return v;
}

// ---- the front end

struct File {
  std::string key;  // "/assets/x.js"
  // Position and length of the compressed bytes within the blob, not the size of the file in the
  // front-end folder.
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Gives a Content-Security-Policy hash source, including the single quotes that the policy syntax
// requires. Pass the uncompressed bytes, since a browser hashes the script text it will run.
std::string script_hash(std::string_view bytes) {
  return "'sha256-" + base::sha256_base64(bytes) + "'";
}

// Changes letter case byte by byte, so the result has the same length as the input. The lambda
// takes an unsigned char because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Hashes of a page's inline scripts: every <script> element without a src attribute.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  // Tags are searched in the lower-case copy so that <SCRIPT> is found too. Both texts have the
  // same length, so the offsets also fit `html`, from which the hashed bytes are taken with their
  // case intact. For "<script>a()</script>" the tag ends at 7 and the body ends at 11, so three
  // bytes from offset 8, "a()", are hashed.
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(folded).substr(at, tag_end - at);
    const std::size_t body_end = folded.find("</script", tag_end + 1);
    // An element that is never closed ends the scan; hashes found before it are kept.
    if (body_end == std::string::npos) break;
    // The white space in front of the name keeps attributes such as data-src= from counting as
    // src.
    const bool external = tag.find(" src=") != std::string_view::npos ||
                          tag.find("\tsrc=") != std::string_view::npos ||
                          tag.find("\nsrc=") != std::string_view::npos;
    if (!external) hashes.push_back(script_hash(html.substr(tag_end + 1, body_end - tag_end - 1)));
    // Resuming at the closing tag skips any "<script" text inside the body; the closing tag itself
    // does not match because of its slash.
    at = body_end;
  }
  return hashes;
}

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// ---- the icon

// The default window icon: a dark rounded square holding a light notch pill, 8-bit RGBA.
std::string draw_icon(std::uint32_t width, std::uint32_t height) {
  std::string pixels(static_cast<std::size_t>(width) * height * 4, '\0');
  const double w = width, h = height;
  const double radius = w * 0.22, inset = w * 0.06;
  auto inside_rounded = [](double x, double y, double x0, double y0, double x1, double y1,
                           double r) {
    // Outside the rectangle is a plain no. Inside, the point is clamped to the rectangle shrunk by
    // `r` on each side, and must lie within `r` of the clamped point. Away from the corners this
    // changes nothing; near one it measures the distance to the corner circle's centre.
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Tests the pixel's centre. In a 100 x 100 icon the inset is 6 and the radius 22, so pixel
      // (6, 6) has its centre at (6.5, 6.5), about 30.4 from the corner centre at (28, 28), and
      // stays clear.
      const double px = x + 0.5, py = y + 0.5;
      std::uint8_t rgba[4] = {0, 0, 0, 0};
      if (inside_rounded(px, py, inset, inset, w - inset, h - inset, radius)) {
        rgba[0] = 0x12, rgba[1] = 0x14, rgba[2] = 0x1a, rgba[3] = 0xff;
        // The pill is 0.16 of the height tall with a radius of 0.08, so its ends are half circles.
        // Only the colour changes here; the alpha set for the square stays opaque.
        if (inside_rounded(px, py, w * 0.28, h * 0.18, w * 0.72, h * 0.34, h * 0.08)) {
          rgba[0] = 0x6e, rgba[1] = 0xe7, rgba[2] = 0xd3;
        }
      }
      std::copy(rgba, rgba + 4, pixels.begin() + (static_cast<std::size_t>(y) * width + x) * 4);
    }
  }
  return pixels;
}

// The sizes, largest first, in which the window managers are given an icon larger than the
// first: they show a few hundred pixels at most.
constexpr std::uint32_t kWindowIconSizes[] = {256, 128, 64, 48, 32, 16};

// One reduced copy of the icon; `rgba` holds width * height * 4 bytes, row by row from the top.
struct ScaledIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

// `rgba` (width x height) reduced to `to_width` x `to_height` by area: each pixel is the mean of
// the source area it covers, weighted by coverage and alpha, so edges stay smooth and clear
// pixels lend no colour.
std::string downscale(const std::string& rgba, std::uint32_t width, std::uint32_t height,
                      std::uint32_t to_width, std::uint32_t to_height) {
  std::string out(static_cast<std::size_t>(to_width) * to_height * 4, '\0');
  // Source pixels per output pixel on each axis. Going from 300 to 256 columns gives 1.171875, so
  // output column 0 takes all of source column 0 and 0.171875 of column 1.
  const double sx = static_cast<double>(width) / to_width;
  const double sy = static_cast<double>(height) / to_height;
  for (std::uint32_t y = 0; y < to_height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (std::uint32_t x = 0; x < to_width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double sum[4] = {0, 0, 0, 0};
      double area = 0;
      // Starts at the source row that contains `y0` and runs while a row begins before `y1`. The
      // test against `height` keeps rounding in `y1` from reaching past the last row; the column
      // loop does the same.
      for (auto row = static_cast<std::uint32_t>(y0); row < height && row < y1; ++row) {
        const double wy = std::min<double>(row + 1, y1) - std::max<double>(row, y0);
        for (auto col = static_cast<std::uint32_t>(x0); col < width && col < x1; ++col) {
          const double weight = wy * (std::min<double>(col + 1, x1) - std::max<double>(col, x0));
          const auto* p = reinterpret_cast<const std::uint8_t*>(rgba.data()) +
                          (static_cast<std::size_t>(row) * width + col) * 4;
          // Colour is summed in proportion to alpha, then divided by the summed alpha. An opaque
          // red pixel and a clear one of equal coverage give full red at alpha 128, not a darker
          // red.
          const double alpha = weight * p[3];
          for (int c = 0; c < 3; ++c) sum[c] += alpha * p[c];
          sum[3] += alpha;
          area += weight;
        }
      }
      auto* q = reinterpret_cast<std::uint8_t*>(out.data()) +
                (static_cast<std::size_t>(y) * to_width + x) * 4;
      // A fully clear result keeps the zeros it was created with, which also avoids a division by
      // zero.
      if (area <= 0 || sum[3] <= 0) continue;
      for (int c = 0; c < 3; ++c) {
        // Adding 0.5 rounds to the nearest value, because the cast alone drops the fraction.
        q[c] = static_cast<std::uint8_t>(std::clamp(sum[c] / sum[3] + 0.5, 0.0, 255.0));
      }
      q[3] = static_cast<std::uint8_t>(std::clamp(sum[3] / area + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

// The window icons of a `width` x `height` icon: its copies in kWindowIconSizes (the larger side
// that size), or none when no side is larger than the first size (the icon serves as it is).
std::vector<ScaledIcon> window_icons(const std::string& rgba, std::uint32_t width,
                                     std::uint32_t height) {
  std::vector<ScaledIcon> icons;
  const std::uint32_t side = std::max(width, height);
  // The empty result is a signal to generate(), which then lists the icon itself as the one window
  // icon.
  if (side <= kWindowIconSizes[0]) return icons;
  for (const std::uint32_t size : kWindowIconSizes) {
    // Integer scaling keeps the proportions: 512 x 128 gives 256 x 64 at size 256 and 16 x 4 at
    // size 16. The minimum of 1 keeps a very narrow icon from losing a side. The product fits 32
    // bits because generate() allows sides up to 4096. Each copy is reduced from the full image,
    // so losses do not add up from one size to the next.
    const std::uint32_t w = std::max<std::uint32_t>(1, width * size / side);
    const std::uint32_t h = std::max<std::uint32_t>(1, height * size / side);
    icons.push_back({w, h, downscale(rgba, width, height, w, h)});
  }
  return icons;
}

// ---- generation

struct Options {
  fs::path config;
  fs::path front;
  fs::path out;
};

// Every option takes a value, so an argument in last place fails for lack of one before its name
// is looked at. A repeated option keeps its last value, and all three must end up non-empty.
Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::unexpected(fail("missing value after " + std::string(arg)));
    if (arg == "--config") {
      options.config = argv[++i];
    } else if (arg == "--front") {
      options.front = argv[++i];
    } else if (arg == "--out") {
      options.out = argv[++i];
    } else {
      return std::unexpected(fail("unknown option " + std::string(arg)));
    }
  }
  if (options.config.empty() || options.front.empty() || options.out.empty()) {
    return std::unexpected(fail("usage: veldro-embed --config FILE --front DIR --out DIR"));
  }
  return options;
}

// Reads a whole file within the size limit and puts the path in front of any error, so the message
// says which input failed.
Result<std::string> read(const fs::path& path) {
  auto bytes = base::read_bounded(path, kMaxFile);
  if (!bytes) return std::unexpected(fail(path.string() + ": " + bytes.error().message));
  return *bytes;
}

Result<void> write(const fs::path& path, std::string_view bytes) {
  if (auto written = base::write_atomic(path, bytes, 0644); !written) {
    return std::unexpected(fail(path.string() + ": " + written.error()));
  }
  return {};
}

// Produces one braced block of generated code, so that each window has its own `w`. The block uses
// `c` and `private_api`, which generate() must have declared earlier in the same function.
Result<std::string> window_code(const Value& window) {
  if (!window.is_object()) return std::unexpected(fail("windows: expected objects"));
  std::string code = "  {\n    platform::webview::WindowSettings w;\n";
  auto label = text_of(window, "label");
  auto url = text_of(window, "url");
  auto title = text_of(window, "title");
  auto width = number_of(window, "width");
  auto height = number_of(window, "height");
  // These five settings are required; a missing one and one of the wrong type give the same
  // message.
  if (!label || !url || !title || !width || !height) {
    return std::unexpected(fail("window: label, url, title, width and height are required"));
  }
  code += "    w.label = " + cpp_string(*label) + ";\n";
  code += "    w.title = " + cpp_string(*title) + ";\n";
  // std::to_string writes a double with six decimals, so a width of 800 appears as 800.000000.
  code += "    w.inner_size = {" + std::to_string(*width) + ", " + std::to_string(*height) + "};\n";
  code += "    w.webview.label = w.label;\n";
  code += "    w.webview.url = " + cpp_string(*url) + ";\n";
  code += "    w.private_api = private_api;\n";
  // Pairs a settings key with the field it sets in the generated code. A new optional flag that
  // maps to a single field needs only a new row.
  struct Flag {
    const char* key;
    const char* field;
  };
  static constexpr Flag kFlags[] = {
      {"resizable", "w.resizable"},
      {"maximizable", "w.maximizable"},
      {"minimizable", "w.minimizable"},
      {"closable", "w.closable"},
      {"focus", "w.focus"},
      {"focusable", "w.focusable"},
      {"visible", "w.visible"},
      {"decorations", "w.decorations"},
      {"alwaysOnTop", "w.always_on_top"},
      {"skipTaskbar", "w.skip_taskbar"},
      {"shadow", "w.shadow"},
      {"center", "w.center"},
      {"acceptFirstMouse", "w.webview.accept_first_mouse"},
      {"devtools", "w.webview.devtools"},
      {"dragDropEnabled", "w.webview.drag_drop_handler"},
  };
  for (const Flag& flag : kFlags) {
    // The result has two layers: the outer one fails on a bad value, the inner one is empty when
    // the key is absent. An absent key emits nothing, so the default in WindowSettings stands;
    // "resizable": false emits w.resizable = false.
    auto value = base::json::get_optional_bool(window, flag.key);
    if (!value) return std::unexpected(fail(value.error()));
    if (*value)
      code += std::string("    ") + flag.field + " = " + (**value ? "true" : "false") + ";\n";
  }
  // Kept out of the table because one setting drives two fields, the window's and the web view's.
  auto transparent = base::json::get_optional_bool(window, "transparent");
  if (!transparent) return std::unexpected(fail(transparent.error()));
  if (*transparent) {
    const char* value = **transparent ? "true" : "false";
    code += std::string("    w.transparent = ") + value + ";\n";
    code += std::string("    w.webview.transparent = ") + value + ";\n";
  }
  // The web view takes focus only when its window does.
  code += "    w.webview.focus = w.focus;\n";
  code += "    c.windows.push_back(std::move(w));\n  }\n";
  return code;
}

// Returns the C++ source and fills `blob` and `icon` with the bytes it refers to. The two paths
// are only written into the source; main stores the bytes there. The offsets in the source are
// valid only for the `blob` and `icon` of the same call.
Result<std::string> generate(const Options& options, const fs::path& blob_path,
                             const fs::path& icon_path, std::string& blob, std::string& icon) {
  auto config_text = read(options.config);
  if (!config_text) return std::unexpected(config_text.error());
  auto parsed = base::json::parse(*config_text);
  if (!parsed) return std::unexpected(fail(options.config.string() + ": " + parsed.error().text()));
  const Value& config = *parsed;
  if (!config.is_object()) return std::unexpected(fail("the settings must be an object"));

  std::string code;
  code +=
      "// Generated by veldro-embed from the application settings and the front end; do not "
      "edit.\n"
      "#include <cstdint>\n#include <span>\n#include <string>\n\n"
      "#include \"platform/webview/context.h\"\n#include \"platform/webview/origin.h\"\n"
      "#include \"src/context/context.h\"\n\n";
  // The compressed files and the raw icon are linked in as they are.
  code += "__asm__(\".section .rodata.veldro_context,\\\"a\\\",@progbits\\n\"\n";
  code +=
      "        \".balign 16\\n.globl veldro_context_assets\\n.hidden veldro_context_assets\\n\"\n";
  // The path sits in an assembler string inside a C++ string literal, hence two rounds of
  // escaping. A quote in the path becomes \" after the first round and \\\" after the second; the
  // compiler undoes one and the assembler the other. The zero byte after the data is not counted
  // in any emitted size.
  code += "        \"veldro_context_assets:\\n.incbin \\\"" +
          asm_string(asm_string(blob_path.string())) + "\\\"\\n.byte 0\\n\"\n";
  code += "        \".balign 16\\n.globl veldro_context_icon\\n.hidden veldro_context_icon\\n\"\n";
  // The closing .previous returns the assembler to the section it was in, so code that follows
  // does not land in this read-only one.
  code += "        \"veldro_context_icon:\\n.incbin \\\"" +
          asm_string(asm_string(icon_path.string())) + "\\\"\\n.byte 0\\n.previous\\n\");\n";
  code +=
      "extern \"C\" const std::uint8_t veldro_context_assets[];\n"
      "extern \"C\" const std::uint8_t veldro_context_icon[];\n\n"
      "namespace veldro::context {\n\n"
      "platform::webview::AppContext build() {\n"
      "  using platform::webview::GrantTarget;\n"
      "  platform::webview::AppContext c;\n";

  // Identity.
  auto product = text_of(config, "productName");
  auto version = text_of(config, "version");
  auto identifier = text_of(config, "identifier");
  auto package = text_of(config, "packageName");
  auto description = text_of(config, "description");
  auto authors = text_of(config, "authors");
  auto private_api = flag_of(config, "privateApi");
  // All six texts are read first, then the first failure in this order is reported.
  for (const auto* failed : {&product, &version, &identifier, &package, &description, &authors}) {
    if (!*failed) return std::unexpected(failed->error());
  }
  if (!private_api) return std::unexpected(private_api.error());
  // The version is emitted both as written and as three numbers, so a text that is not x.y.z stops
  // the build here.
  auto numbers = parse_version(*version);
  if (!numbers) return std::unexpected(numbers.error());
  code += "  c.package.product_name = " + cpp_string(*product) + ";\n";
  code += "  c.package.version = " + cpp_string(*version) + ";\n";
  code += "  c.package.version_major = " + std::to_string(numbers->major) + ";\n";
  code += "  c.package.version_minor = " + std::to_string(numbers->minor) + ";\n";
  code += "  c.package.version_patch = " + std::to_string(numbers->patch) + ";\n";
  code += "  c.package.identifier = " + cpp_string(*identifier) + ";\n";
  code += "  c.package.package_name = " + cpp_string(*package) + ";\n";
  code += "  c.package.description = " + cpp_string(*description) + ";\n";
  code += "  c.package.authors = " + cpp_string(*authors) + ";\n";
  // Emitted before the windows because each window block reads this constant.
  code += std::string("  const bool private_api = ") + (*private_api ? "true" : "false") + ";\n";

  // Windows.
  auto windows = config.find("windows");
  if (windows == config.end() || !windows->is_array()) {
    return std::unexpected(fail("windows: expected an array"));
  }
  for (const Value& window : *windows) {
    auto window_text = window_code(window);
    if (!window_text) return std::unexpected(window_text.error());
    code += *window_text;
  }

  // Policy.
  auto csp = config.find("csp");
  if (csp == config.end() || !csp->is_array())
    return std::unexpected(fail("csp: expected an array"));
  for (const Value& directive : *csp) {
    auto parts = strings_of(directive, "csp");
    if (!parts) return std::unexpected(parts.error());
    // The first entry is the directive's name, so it must exist. A directive with a name and no
    // sources is allowed and gets an empty list.
    if (parts->empty()) return std::unexpected(fail("csp: a directive needs a name"));
    code += "  c.csp.push_back({" + cpp_string(parts->front()) + ", {";
    // Sources start at index 1. ["script-src", "'self'", "{ipc-scheme}"] emits the name, then a
    // list holding the literal 'self' and the scheme constant.
    for (std::size_t i = 1; i < parts->size(); ++i) {
      code += (i > 1 ? ", " : "") + csp_source((*parts)[i]);
    }
    code += "}});\n";
  }

  // Access table and the application's permission manifest, in command-name order.
  auto grants = config.find("grants");
  if (grants == config.end() || !grants->is_array()) {
    return std::unexpected(fail("grants: expected an array"));
  }
  // The map serves two ends: it finds commands that are granted twice, and its ordering makes the
  // output independent of the order of the grants in the settings.
  std::map<std::string, std::pair<std::string, std::string>> access;  // command -> target, label
  for (const Value& grant : *grants) {
    if (!grant.is_object()) return std::unexpected(fail("grants: expected objects"));
    auto window = base::json::get_optional_string(grant, "window");
    auto webview = base::json::get_optional_string(grant, "webview");
    // The comparison is true when both names are present or both are missing, so exactly one
    // passes. The errors are tested first, since the optionals can be read only when both lookups
    // succeeded.
    if (!window || !webview || (window->has_value() == webview->has_value())) {
      return std::unexpected(fail("grants: each grant names one window or one web view"));
    }
    auto only = base::json::only_members(grant, {"window", "webview", "commands"});
    if (!only) return std::unexpected(fail(only.error()));
    auto commands = grant.find("commands");
    if (commands == grant.end()) return std::unexpected(fail("grants: commands missing"));
    auto names = strings_of(*commands, "grants");
    if (!names) return std::unexpected(names.error());
    const std::string target =
        window->has_value() ? "GrantTarget::kWindow" : "GrantTarget::kWebView";
    const std::string label = window->has_value() ? **window : **webview;
    for (const std::string& name : *names) {
      // emplace leaves an existing entry alone and returns false, so a command may appear once
      // across all grants, and also once within a single list.
      if (!access.emplace(name, std::make_pair(target, label)).second) {
        return std::unexpected(fail("grants: command " + name + " granted twice"));
      }
    }
  }
  code += "  platform::webview::PermissionManifest app;\n  app.name = \"__app__\";\n";
  for (const auto& [name, grant] : access) {
    code += "  c.access.push_back({" + cpp_string(name) + ", " + grant.first + ", " +
            cpp_string(grant.second) + ", true});\n";
    // Permission names use dashes while commands keep their underscores: open_file yields
    // allow-open-file and deny-open-file, both of which list the command open_file.
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    code += "  app.permissions.push_back({" + cpp_string("allow-" + dashed) + ", {" +
            cpp_string(name) + "}, {}});\n";
    code += "  app.permissions.push_back({" + cpp_string("deny-" + dashed) + ", {}, {" +
            cpp_string(name) + "}});\n";
  }
  code += "  c.permissions.push_back(std::move(app));\n";

  // Plug-in settings.
  auto plugins = config.find("plugins");
  if (plugins == config.end() || !plugins->is_object()) {
    return std::unexpected(fail("plugins: expected an object"));
  }
  for (const auto& [name, value] : plugins->items()) {
    // Plug-in settings are not interpreted here; whatever JSON value each name holds is rebuilt by
    // the emitted expression.
    code += "  c.plugins.emplace(" + cpp_string(name) + ", " + value_expression(value) + ");\n";
  }

  // Icon.
  auto icon_settings = config.find("icon");
  if (icon_settings == config.end() || !icon_settings->is_object()) {
    return std::unexpected(fail("icon: expected an object"));
  }
  auto icon_width = base::json::get_u32(*icon_settings, "width");
  auto icon_height = base::json::get_u32(*icon_settings, "height");
  // The lookups are tested before their values are used. The upper bound limits the full image to
  // 4096 * 4096 * 4 bytes, which is 64 MiB, and keeps the 32-bit products in window_icons() from
  // overflowing.
  if (!icon_width || !icon_height || *icon_width == 0 || *icon_height == 0 || *icon_width > 4096 ||
      *icon_height > 4096) {
    return std::unexpected(fail("icon: width and height from 1 to 4096 are required"));
  }
  icon = draw_icon(*icon_width, *icon_height);
  // The emitted length is that of the full image alone, so this must come before any smaller copy
  // is appended to `icon`.
  code += "  c.default_window_icon = {" + std::to_string(*icon_width) + ", " +
          std::to_string(*icon_height) + ", std::span<const std::uint8_t>(veldro_context_icon, " +
          std::to_string(icon.size()) + ")};\n";
  // The window icons follow the icon in the same file, so that the program never reads the
  // full image to make them.
  const std::vector<ScaledIcon> scaled = window_icons(icon, *icon_width, *icon_height);
  if (scaled.empty()) code += "  c.window_icons.push_back(c.default_window_icon);\n";
  for (const ScaledIcon& each : scaled) {
    // The current size of `icon` is the offset of the next copy, so the line is emitted before the
    // bytes are appended. For a 512 x 512 icon the 256 copy starts at 1048576 and takes 262144
    // bytes, and the 128 copy starts at 1310720.
    code += "  c.window_icons.push_back({" + std::to_string(each.width) + ", " +
            std::to_string(each.height) + ", std::span<const std::uint8_t>(veldro_context_icon + " +
            std::to_string(icon.size()) + ", " + std::to_string(each.rgba.size()) + ")});\n";
    icon += each.rgba;
  }

  // Front end.
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(options.front, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) paths.push_back(it->path());
  }
  if (error) return std::unexpected(fail(options.front.string() + ": " + error.message()));
  std::vector<File> files;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const fs::path& path : paths) {
    // The key is the path below the front-end folder with forward slashes: with --front ui/dist,
    // the file ui/dist/assets/x.js becomes /assets/x.js.
    const std::string key = "/" + path.lexically_relative(options.front).generic_string();
    auto bytes = read(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto packed = platform::webview::brotli_compress(*bytes);
    if (!packed) return std::unexpected(fail(packed.error().text()));
    // The size of the blob before appending is this file's offset, so the entry must be recorded
    // first.
    files.push_back({key, blob.size(), packed->size()});
    blob.append(packed->begin(), packed->end());
    // Hashes are taken from the original bytes, not the packed ones. Script files go into one list
    // for all pages, while inline scripts are kept per page.
    if (is_script(key)) script_hashes.push_back(script_hash(*bytes));
    // A page without inline scripts still gets an entry, with an empty list.
    if (key.ends_with(".html")) page_hashes[key] = inline_script_hashes(*bytes);
  }
  // The directory walk has no defined order, so the table is sorted by key. The blob stays in walk
  // order, which is fine because each entry carries its own offset.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  std::sort(script_hashes.begin(), script_hashes.end());
  // An empty front-end folder is an error, so a wrong or unbuilt folder is noticed at build time.
  if (files.empty()) return std::unexpected(fail(options.front.string() + ": no files"));
  for (const File& file : files) {
    code += "  c.assets.files.push_back({" + cpp_string(file.key) +
            ", std::span<const std::uint8_t>(veldro_context_assets + " +
            std::to_string(file.offset) + ", " + std::to_string(file.size) + ")});\n";
  }
  for (const std::string& hash : script_hashes) {
    code += "  c.assets.global_script_hashes.push_back(" + cpp_string(hash) + ");\n";
  }
  for (const auto& [page, hashes] : page_hashes) {
    code += "  c.assets.page_hashes[" + cpp_string(page) + "] = {";
    // `i` is zero for the first hash, so the comma goes only between entries.
    for (std::size_t i = 0; i < hashes.size(); ++i) code += (i ? ", " : "") + cpp_string(hashes[i]);
    code += "};\n";
  }
  code += "  return c;\n}\n\n}  // namespace veldro::context\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  // Bad arguments exit with 2; later failures, from the folder, the inputs or the writes, exit
  // with 1.
  if (!options) {
    std::fprintf(stderr, "veldro-embed: %s\n", options.error().message.c_str());
    return 2;
  }
  std::error_code error;
  // A folder that already exists is not an error, so repeated builds can use the same one.
  fs::create_directories(options->out, error);
  if (error) {
    std::fprintf(stderr, "veldro-embed: %s: %s\n", options->out.c_str(), error.message().c_str());
    return 1;
  }
  // The paths are made absolute because they end up in .incbin lines, where a relative one would
  // depend on the directory the compiler runs in.
  const fs::path blob_path = fs::absolute(options->out / "assets.bin");
  const fs::path icon_path = fs::absolute(options->out / "icon.rgba");
  std::string blob, icon;
  auto code = generate(*options, blob_path, icon_path, blob, icon);
  // Each write runs only if everything before it succeeded, and the first error is the one
  // printed. The source goes last, so it is not replaced unless both binary files it names have
  // been written.
  Result<void> written = code ? write(blob_path, blob) : std::unexpected(code.error());
  if (written) written = write(icon_path, icon);
  if (written) written = write(options->out / "context_data.cpp", *code);
  if (!written) {
    std::fprintf(stderr, "veldro-embed: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
