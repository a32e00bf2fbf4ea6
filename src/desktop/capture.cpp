// PNG decoding with libpng's low-level transforms (the simplified interface would blend alpha
// against a background) and JPEG encoding with libturbojpeg. libpng reports errors by longjmp, so
// every libpng call runs inside a function whose frame holds nothing with a destructor.
#include "src/desktop/capture.h"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/json.h"

namespace veldro::desktop::capture {
namespace {

// JPEG cannot hold a side longer than this.
constexpr png_uint_32 kMaxSide = 65'535;

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

void read_source(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->size - source->at) png_error(png, "truncated");
  std::memcpy(out, source->data + source->at, length);
  source->at += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// The program writes no log; a warning changes nothing about the result.
void on_warning(png_structp, png_const_charp) {}

struct Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Source source{};

  ~Decoder() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

struct Layout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::size_t row_bytes = 0;
};

// Reads the header and sets the transforms that give 8-bit RGB rows; false on any error, on an
// image past the limits, or when the transforms do not give exactly three 8-bit channels.
bool read_header(Decoder& decoder, Layout& layout) {
  png_structp png = decoder.png;
  png_infop info = decoder.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (static_cast<std::uint64_t>(width) * height > kMaxPixels) return false;
  const png_byte color_type = png_get_color_type(png, info);
  const png_byte bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (bit_depth == 16) png_set_scale_16(png);
  // Grey of 1, 2 or 4 bits is widened to 8 bits on the way.
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // Palette expansion turns a transparency chunk into an alpha channel; stripping comes after
  // every expansion, so no alpha of any origin survives, and none is blended.
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8) return false;
  layout.width = width;
  layout.height = height;
  layout.row_bytes = png_get_rowbytes(png, info);
  return layout.row_bytes == static_cast<std::size_t>(width) * 3;
}

bool read_rows(Decoder& decoder, png_bytepp rows) {
  png_structp png = decoder.png;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

struct Rgb {
  std::vector<std::uint8_t> pixels;
  Layout layout;
};

std::optional<Rgb> decode_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  Decoder decoder;
  decoder.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (decoder.png == nullptr) return std::nullopt;
  decoder.info = png_create_info_struct(decoder.png);
  if (decoder.info == nullptr) return std::nullopt;
  decoder.source = {bytes.data(), bytes.size(), 0};
  png_set_read_fn(decoder.png, &decoder.source, read_source);

  Rgb image;
  if (!read_header(decoder, image.layout)) return std::nullopt;
  image.pixels.resize(image.layout.row_bytes * image.layout.height);
  std::vector<png_bytep> rows(image.layout.height);
  for (png_uint_32 y = 0; y < image.layout.height; ++y) {
    rows[y] = image.pixels.data() + y * image.layout.row_bytes;
  }
  if (!read_rows(decoder, rows.data())) return std::nullopt;
  return image;
}

struct CompressorFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

std::optional<std::vector<std::uint8_t>> encode_jpeg(const Rgb& image) {
  std::unique_ptr<void, CompressorFree> compressor(tjInitCompress());
  if (!compressor) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(compressor.get(), image.pixels.data(), static_cast<int>(image.layout.width),
                  static_cast<int>(image.layout.row_bytes), static_cast<int>(image.layout.height),
                  TJPF_RGB, &out, &size, TJSAMP_420, kJpegQuality, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, JpegFree> owned(out);
  if (failed != 0 || out == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(out, out + size);
}

bool is_text(const base::json::Value& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Refused> png_to_jpeg(std::span<const std::uint8_t> png) {
  const auto image = decode_png(png);
  if (!image) return std::unexpected(Refused{});
  auto jpeg = encode_jpeg(*image);
  if (!jpeg) return std::unexpected(Refused{});
  return std::move(*jpeg);
}

std::expected<std::string, Refused> jpeg_captures(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(Refused{});
  bool converted = false;
  if (value->is_object()) {
    const auto content = value->find("content");
    if (content != value->end() && content->is_array()) {
      for (auto& item : *content) {
        if (!item.is_object() || !is_text(item, "type", "image") ||
            !is_text(item, "mimeType", "image/png")) {
          continue;
        }
        const auto data = item.find("data");
        if (data == item.end() || !data->is_string()) return std::unexpected(Refused{});
        const auto png = base::base64_decode(data->get_ref<const std::string&>());
        if (!png) return std::unexpected(Refused{});
        const auto jpeg = png_to_jpeg(*png);
        if (!jpeg) return std::unexpected(Refused{});
        item["data"] = base::base64_encode(*jpeg);
        item["mimeType"] = "image/jpeg";
        converted = true;
      }
    }
    const auto structured = value->find("structuredContent");
    if (converted && structured != value->end() && structured->is_object() &&
        structured->contains("screenshot_mime_type")) {
      (*structured)["screenshot_mime_type"] = "image/jpeg";
    }
  }
  auto written = base::json::write_checked(*value);
  if (!written) return std::unexpected(Refused{});
  return std::move(*written);
}

}  // namespace veldro::desktop::capture
