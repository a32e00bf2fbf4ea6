// Screenshot re-encoding: every PNG colour type decoded to opaque RGB without blending, the JPEG
// decoded back within tolerance, the tool result rewritten around it, and bad input refused whole.
#include "src/desktop/capture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace veldro::desktop::capture {
namespace {

using base::json::Value;

// The image make_png writes. The defaults give a 4 by 4 RGB image of 8 bits, but `pixel` starts
// empty and must be filled: from 8 bits up it needs one byte (two at 16 bits) per channel, which
// nothing checks. Tests use designated initializers, so the field order matters to them.
struct PngLayout {
  png_uint_32 width = 4;
  png_uint_32 height = 4;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  std::vector<std::uint8_t> pixel = {};  // one pixel's samples, bytes big-endian for 16 bits
  std::vector<png_color> palette = {};
  // Entry i is the alpha of palette entry i: {255, 0} leaves entry 0 opaque and makes entry 1
  // fully transparent.
  std::vector<png_byte> transparency = {};  // tRNS of a palette
  bool interlaced = false;
};

// The write callback of libpng, which calls it many times for one file. The io pointer is the
// vector given to png_set_write_fn, so it has to outlive the write struct.
void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG whose every pixel is `layout.pixel`; for depths below 8 the pixel is one byte of packed
// samples repeated.
std::vector<std::uint8_t> make_png(const PngLayout& layout) {
  std::vector<std::uint8_t> out;
  // With no error handler and no setjmp, an error in libpng ends the process instead of failing
  // one test, so a layout has to be one that libpng agrees to write, even where png_to_jpeg is to
  // refuse it.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  if (!layout.transparency.empty()) {
    png_set_tRNS(png, info, layout.transparency.data(),
                 static_cast<int>(layout.transparency.size()), nullptr);
  }
  png_write_info(png, info);
  std::vector<std::uint8_t> row;
  if (layout.bit_depth < 8) {
    // Packed rows are rounded up to whole bytes: 17 samples of 2 bits take (34 + 7) / 8 = 5 bytes.
    // The image is solid only if the samples packed in the byte are equal, as in 0xAA, four times
    // index 2.
    row.assign((layout.width * layout.bit_depth + 7) / 8, layout.pixel.at(0));
  } else {
    for (png_uint_32 x = 0; x < layout.width; ++x)
      row.insert(row.end(), layout.pixel.begin(), layout.pixel.end());
  }
  // Every row pointer leads to the same buffer, which works because libpng copies a row before it
  // filters it. A 6,325 by 6,325 image of 1 bit thus needs only 791 bytes of pixels here.
  std::vector<png_bytep> rows(layout.height, row.data());
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// Decodes in two steps, since the header has to give the size before the pixel buffer can be made.
// A pitch of 0 means rows without padding, which expect_solid relies on when it steps by 3 bytes.
Decoded decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0;
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                                &subsampling, &colorspace),
            0);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0,
                          out.height, TJPF_RGB, 0),
            0);
  tjDestroy(handle);
  return out;
}

// Every decoded pixel within 3 of `expected` in each channel.
void expect_solid(const Decoded& image, std::array<int, 3> expected, const std::string& name) {
  // JPEG is lossy, so exact values cannot be asked for; a single colour has no edges to blur,
  // which keeps the error small. The ASSERT leaves only this helper at the first bad channel, and
  // the calling test goes on.
  for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_NEAR(image.rgb[i + c], expected[c], 3)
          << name << " pixel " << i / 3 << " channel " << c;
    }
  }
}

// Each case needs its own mix of the transforms read_header sets, and the colour expected is
// worked out by hand rather than by another decoder.
TEST(PngToJpeg, EveryColourTypeBecomesOpaqueRgbWithoutBlending) {
  struct Case {
    std::string name;
    PngLayout layout;
    std::array<int, 3> rgb;
  };
  // Grey of 4 bits widens by 17, so sample 5 becomes 85, or 0x55. A 16-bit sample scales by 1/257,
  // so 0x8080 becomes 128. The palette with transparency uses entry 1, whose alpha is 0, and still
  // has to give that entry's blue.
  const Case cases[] = {
      {"grey", {.color_type = PNG_COLOR_TYPE_GRAY, .pixel = {0x80}}, {0x80, 0x80, 0x80}},
      {"grey of 1 bit",
       {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1, .pixel = {0xFF}},
       {255, 255, 255}},
      {"grey of 4 bits",
       {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 4, .pixel = {0x55}},
       {0x55, 0x55, 0x55}},
      // Fully transparent: blending would give black (or a background), not the grey.
      {"grey and alpha",
       {.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .pixel = {200, 0}},
       {200, 200, 200}},
      {"RGB", {.pixel = {10, 120, 240}}, {10, 120, 240}},
      {"RGBA", {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .pixel = {255, 0, 0, 0}}, {255, 0, 0}},
      {"RGB of 16 bits",
       {.bit_depth = 16, .pixel = {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x80}},
       {255, 0, 128}},
      {"RGBA of 16 bits",
       {.color_type = PNG_COLOR_TYPE_RGB_ALPHA,
        .bit_depth = 16,
        .pixel = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
       {0, 255, 0}},
      {"palette with transparency",
       {.color_type = PNG_COLOR_TYPE_PALETTE,
        .pixel = {1},
        .palette = {{9, 9, 9}, {0, 0, 255}},
        .transparency = {255, 0}},
       {0, 0, 255}},
      {"palette of 2 bits",
       {.color_type = PNG_COLOR_TYPE_PALETTE,
        .bit_depth = 2,
        .pixel = {0xAA},
        .palette = {{0, 0, 0}, {1, 1, 1}, {250, 200, 50}}},
       {250, 200, 50}},
      {"interlaced", {.pixel = {60, 70, 80}, .interlaced = true}, {60, 70, 80}},
  };
  for (const auto& c : cases) {
    PngLayout layout = c.layout;
    layout.width = 17;  // not a multiple of the JPEG block or the sample packing
    layout.height = 9;
    const auto jpeg = png_to_jpeg(make_png(layout));
    ASSERT_TRUE(jpeg) << c.name;
    const auto decoded = decode_jpeg(*jpeg);
    EXPECT_EQ(decoded.width, 17) << c.name;
    EXPECT_EQ(decoded.height, 9) << c.name;
    expect_solid(decoded, c.rgb, c.name);
  }
}

// The values of the JPEG's luminance quantisation table (table 0), in the order written.
std::vector<int> luminance_table(const std::vector<std::uint8_t>& jpeg) {
  // Walks the marker segments. Each has two marker bytes, then a big-endian length that counts
  // itself but not the marker, so a segment at 2 with length 16 is followed by one at 2 + 2 + 16 =
  // 20.
  std::size_t at = 2;  // past SOI
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
    if (marker == 0xDB) {
      // One DQT segment may hold several tables. Each starts with a byte whose high half tells
      // 8-bit from 16-bit values and whose low half is the table's id, then come 64 values, so the
      // step is 65 or 129 bytes.
      for (std::size_t table = at + 4; table < at + 2 + length;) {
        const bool wide = (jpeg[table] >> 4) != 0;
        const int id = jpeg[table] & 0x0F;
        std::vector<int> values;
        for (std::size_t i = 0; i < 64; ++i) {
          values.push_back(wide ? (jpeg[table + 1 + 2 * i] << 8) | jpeg[table + 2 + 2 * i]
                                : jpeg[table + 1 + i]);
        }
        if (id == 0) return values;
        table += 1 + (wide ? 128 : 64);
      }
    }
    at += 2 + length;
  }
  // Without a table 0 the result is empty, which cannot equal the 64 values the test expects.
  return {};
}

TEST(PngToJpeg, EncodesAtQuality80) {
  // The baseline luminance table scaled the way JPEG encoders scale it for quality 80 (factor
  // 200 - 2 * 80 percent); compared as a multiset, so the order written does not matter.
  const int baseline[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  std::vector<int> expected;
  // The factor is 40 percent, rounded: 16 gives (640 + 50) / 100 = 6 and 121 gives 48. The results
  // run from 4 to 48, so the clamp changes none of them.
  for (const int value : baseline) expected.push_back(std::clamp((value * 40 + 50) / 100, 1, 255));
  auto jpeg = png_to_jpeg(make_png({.pixel = {10, 200, 30}}));
  ASSERT_TRUE(jpeg);
  auto written = luminance_table(*jpeg);
  std::sort(expected.begin(), expected.end());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, expected);
}

TEST(PngToJpeg, RefusesWhatIsNotAWholePng) {
  const auto good = make_png({.pixel = {1, 2, 3}});
  // The last 12 bytes of a PNG are its IEND chunk. Cutting 20 also takes the checksum of the image
  // data and 4 bytes of that data; cutting 12 leaves every pixel readable, so only the
  // png_read_end call in read_rows refuses it.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 20);
  std::vector<std::uint8_t> without_end(good.begin(), good.end() - 12);
  std::vector<std::uint8_t> bad_crc = good;
  // The signature takes bytes 0 to 7, IHDR's length and type 8 to 15, its 13 bytes of data 16 to
  // 28 and its stored checksum 29 to 32.
  bad_crc[30] ^= 0xFF;  // inside IHDR's data, so its checksum no longer matches
  // Five bytes are fewer than the signature's 8, so decode_png refuses this, like the empty input,
  // before libpng sees it.
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(png_to_jpeg(truncated));
  EXPECT_FALSE(png_to_jpeg(without_end));
  EXPECT_FALSE(png_to_jpeg(bad_crc));
  EXPECT_FALSE(png_to_jpeg(text));
  EXPECT_FALSE(png_to_jpeg({}));
  // The undamaged file has to convert, which ties the refusals above to the damage done to it.
  const auto jpeg = png_to_jpeg(good);
  ASSERT_TRUE(jpeg);
  EXPECT_FALSE(png_to_jpeg(*jpeg)) << "the format is not guessed";
}

// A few kilobytes that declare 40,005,625 pixels are refused before anything that size exists.
TEST(PngToJpeg, ImagesPastThePixelCapAreRefused) {
  // 6,325 is the smallest square side past the cap of 40,000,000, as 6,324 squared is 39,992,976.
  const auto huge = make_png({.width = 6'325,
                              .height = 6'325,
                              .color_type = PNG_COLOR_TYPE_GRAY,
                              .bit_depth = 1,
                              .pixel = {0}});
  ASSERT_LT(huge.size(), 100'000u);
  EXPECT_FALSE(png_to_jpeg(huge));
  // Only 70,000 pixels, far below the cap, so it is the side limit of 65,535 that refuses this
  // one.
  const auto too_wide = make_png({.width = 70'000,
                                  .height = 1,
                                  .color_type = PNG_COLOR_TYPE_GRAY,
                                  .bit_depth = 1,
                                  .pixel = {0}});
  EXPECT_FALSE(png_to_jpeg(too_wide)) << "wider than a JPEG can be";
}

std::string png_base64() { return base::base64_encode(make_png({.pixel = {10, 120, 240}})); }

// A failed parse is recorded and gives a default Value, so the caller's comparisons still run.
Value parse(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Value();
}

TEST(JpegCaptures, RewritesPngItemsAndTheDeclaredType) {
  const Value input = {
      {"content",
       {{{"type", "text"}, {"text", "window state"}},
        {{"type", "image"}, {"mimeType", "image/png"}, {"data", png_base64()}, {"label", "w1"}}}},
      {"isError", false},
      {"structuredContent", {{"screenshot_mime_type", "image/png"}, {"window_id", 7}}},
  };
  const auto output = jpeg_captures(base::json::write(input));
  ASSERT_TRUE(output);
  const Value out = parse(*output);
  // Items that are not PNG images, and the other keys of those that are, must come through
  // unchanged.
  EXPECT_EQ(out["content"][0], input["content"][0]);
  const Value& image = out["content"][1];
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/jpeg");
  EXPECT_EQ(image["label"], "w1");
  const auto jpeg = base::base64_decode(image["data"].get<std::string>());
  ASSERT_TRUE(jpeg);
  expect_solid(decode_jpeg(*jpeg), {10, 120, 240}, "the item's image");
  EXPECT_EQ(out["structuredContent"],
            (Value{{"screenshot_mime_type", "image/jpeg"}, {"window_id", 7}}));
  EXPECT_EQ(out["isError"], false);
}

TEST(JpegCaptures, ResultsWithNothingToConvertComeBackEquivalent) {
  // These hold near misses: "Image" in the wrong case, items that are not objects, a `content`
  // that is not an array. Some carry `data` of 0, which would refuse the result if the item were
  // taken for a PNG. With nothing converted, a declared "image/png" has to stay.
  const std::string cases[] = {
      R"({"content":[{"type":"image","mimeType":"image/jpeg","data":"AAAA"}],)"
      R"("structuredContent":{"screenshot_mime_type":"image/png"}})",
      R"({"isError":false,"structuredContent":{"screenshot_mime_type":"image/png"}})",
      R"({"content":[],"structuredContent":{"screenshot_mime_type":"image/png"}})",
      R"({"content":[7,"image",{"type":"image"},{"mimeType":"image/png"},)"
      R"({"type":"Image","mimeType":"image/png","data":0},{"type":"image","mimeType":1}]})",
      R"({"content":{"type":"image","mimeType":"image/png","data":0}})",
      R"([1, 2.5, "three"])",
  };
  for (const auto& text : cases) {
    const auto output = jpeg_captures(text);
    ASSERT_TRUE(output) << text;
    // Compared as parsed values, because jpeg_captures writes the JSON anew and spacing may
    // differ.
    EXPECT_EQ(parse(*output), parse(text)) << text;
  }
}

// Assigning through the key without looking for it first would add it, so this holds jpeg_captures
// to its `contains` check.
TEST(JpegCaptures, AnAbsentDeclaredTypeIsNotAdded) {
  const Value input = {
      {"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", png_base64()}}}},
      {"structuredContent", {{"window_id", 7}}},
  };
  const auto output = jpeg_captures(base::json::write(input));
  ASSERT_TRUE(output);
  EXPECT_EQ(parse(*output)["structuredContent"], (Value{{"window_id", 7}}));
}

TEST(JpegCaptures, RefusesTheWholeResult) {
  // The good image comes first and is already converted when the second item fails, so these cases
  // show that no half-converted result is given.
  auto with_data = [](Value data) {
    return base::json::write(
        Value{{"content",
               {{{"type", "image"}, {"mimeType", "image/png"}, {"data", png_base64()}},
                {{"type", "image"}, {"mimeType", "image/png"}, {"data", std::move(data)}}}}});
  };
  // The case without padding needs this text to end in '='. If it did not, find would give npos,
  // substr would keep the whole valid text and the case would fail.
  const std::string png = png_base64();
  const std::pair<std::string, std::string> cases[] = {
      {"not JSON", "{\"content\":"},
      {"data not a string", with_data(42)},
      {"data missing", R"({"content":[{"type":"image","mimeType":"image/png"}]})"},
      {"data not Base64", with_data("not base64!")},
      {"data without its padding", with_data(png.substr(0, png.find('=')))},
      {"data URL-safe Base64", with_data(base::base64_encode(make_png({.pixel = {250, 251, 252}}),
                                                             base::Base64Alphabet::kUrlSafe))},
      {"bytes that are not a PNG", with_data(base::base64_encode(std::string_view("GIF89a")))},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(jpeg_captures(text)) << name;
}

}  // namespace
}  // namespace veldro::desktop::capture
