#include "ui/runtime/png_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ui/image/image_decode.h"

namespace ui {
namespace {

// A writer whose drain appends to a string; a small buffer so that drains happen mid-image.
struct StringSink {
  std::string bytes;
  char buffer[100];
  ByteWriter writer{buffer, sizeof buffer, 0, this, &StringSink::drain};
  static PlatformError drain(void* context, const char* data, std::size_t length) {
    static_cast<StringSink*>(context)->bytes.append(data, length);
    return PlatformError::Success;
  }
  std::string finish() {
    EXPECT_EQ(writer.flush(), PlatformError::Success);
    return bytes;
  }
};

std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;  // opaque: no premultiplying on read
  return pixels;
}

std::string encode(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
  StringSink sink;
  EXPECT_EQ(writePng(sink.writer, width, height, pixels.data(), pixels.size()), PlatformError::Success);
  return sink.finish();
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
}

// Walks the stored blocks of the zlib stream inside IDAT: the (final flag, length) of each.
std::vector<std::pair<int, std::uint32_t>> storedBlocks(const std::string& png) {
  const std::size_t idat = 8 + 25;
  EXPECT_EQ(png.substr(idat + 4, 4), "IDAT");
  std::size_t at = idat + 8;
  EXPECT_EQ(static_cast<std::uint8_t>(png[at]), 0x78);
  EXPECT_EQ(static_cast<std::uint8_t>(png[at + 1]), 0x01);
  at += 2;
  std::vector<std::pair<int, std::uint32_t>> blocks;
  for (;;) {
    const int final = static_cast<std::uint8_t>(png[at]);
    const std::uint32_t len = static_cast<std::uint8_t>(png[at + 1]) | (static_cast<std::uint8_t>(png[at + 2]) << 8);
    const std::uint32_t nlen = static_cast<std::uint8_t>(png[at + 3]) | (static_cast<std::uint8_t>(png[at + 4]) << 8);
    EXPECT_EQ(len ^ nlen, 0xFFFFu);
    blocks.emplace_back(final, len);
    at += 5 + len;
    if (final != 0 || blocks.size() > 10) break;
  }
  return blocks;
}

TEST(WritePng, OnePixelIsSeventyThreeBytesOfValidChunks) {
  const std::vector<std::uint8_t> pixel = {10, 20, 30, 40};
  const std::string png = encode(1, 1, pixel);
  ASSERT_EQ(png.size(), 73u);
  EXPECT_EQ(pngFileLength(1, 1), 73u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bigEndian(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 13), std::string("\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 13));
  // Every chunk's CRC covers its type and data.
  for (std::size_t at = 8; at < png.size();) {
    const std::uint32_t length = bigEndian(png, at);
    const auto* type = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    EXPECT_EQ(bigEndian(png, at + 8 + length), static_cast<std::uint32_t>(::crc32(0, type, 4 + length)));
    at += 12 + length;
  }
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  // The Adler-32 of the raw stream (filter byte then the pixel) ends the zlib stream.
  const std::string raw = std::string(1, '\0') + "\x0a\x14\x1e\x28";
  EXPECT_EQ(bigEndian(png, 73 - 12 - 8), static_cast<std::uint32_t>(
                                             ::adler32(1, reinterpret_cast<const Bytef*>(raw.data()), 5)));
  EXPECT_EQ(storedBlocks(png), (std::vector<std::pair<int, std::uint32_t>>{{1, 5}}));
}

// The raw stream is height (4 width + 1) bytes, so 1 x 13,107 gives exactly 65,535 (one full
// block) and 1 x 13,108 gives 65,540 (a full block and a final one of 5 bytes); the blocks split
// rows where they fall. A raw stream of exactly 65,536 bytes cannot occur: 4 width + 1 is odd.
TEST(WritePng, StoredBlocksSplitTheRawStreamAt65535Bytes) {
  const std::vector<std::uint8_t> pixels = gradient(1, 13'108);
  struct Case {
    std::uint32_t height;
    std::vector<std::pair<int, std::uint32_t>> blocks;
  };
  const Case kCases[] = {{13'107, {{1, 65'535}}}, {13'108, {{0, 65'535}, {1, 5}}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.height);
    const std::string png = encode(1, c.height, pixels);
    EXPECT_EQ(png.size(), pngFileLength(1, c.height));
    EXPECT_EQ(storedBlocks(png), c.blocks);
  }
}

TEST(WritePng, DecodersReadTheSameRgbaBack) {
  struct Case {
    std::uint32_t width, height;
  };
  // 100 x 700 spans five stored blocks; the decoder scales sides past 8,192 down, so none is larger.
  const Case kCases[] = {{1, 1}, {3, 2}, {100, 700}, {300, 220}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::vector<std::uint8_t> pixels = gradient(c.width, c.height);
    const std::string png = encode(c.width, c.height, pixels);
    EXPECT_EQ(png, encode(c.width, c.height, pixels));  // reproducible byte for byte
    std::vector<std::uint8_t> decoded(pixels.size());
    std::uint32_t width = 0, height = 0;
    ASSERT_EQ(image::decodeImagePixbuf(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), decoded.data(),
                                       decoded.size(), image::kMaxSourcePixels, &width, &height),
              1);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(decoded, pixels);
    // zlib itself accepts the stream and its Adler-32.
    const std::uint32_t idatLength = bigEndian(png, 33);
    std::vector<Bytef> inflated(std::size_t{c.height} * (4 * c.width + 1));
    uLongf inflatedLength = static_cast<uLongf>(inflated.size());
    EXPECT_EQ(::uncompress(inflated.data(), &inflatedLength, reinterpret_cast<const Bytef*>(png.data() + 41),
                           idatLength),
              Z_OK);
    EXPECT_EQ(inflatedLength, inflated.size());
  }
}

// Rows that fit the writer's buffer are copied and summed in one pass, rows that do not go
// through write: every buffer size, drained or bounded, gives the bytes of the 100-byte one
// (which the decoders above read back), with drains falling inside and between rows.
TEST(WritePng, EveryWriterBufferGivesTheSameBytes) {
  const std::uint32_t width = 300, height = 220;  // rows of 1,200 bytes over five stored blocks
  const std::vector<std::uint8_t> pixels = gradient(width, height);
  const std::string want = encode(width, height, pixels);
  for (std::size_t capacity : {1'199u, 1'200u, 1'201u, 1'300u, 4'096u, 65'536u}) {
    SCOPED_TRACE(capacity);
    std::string drained;
    std::vector<char> buffer(capacity);
    ByteWriter writer{buffer.data(), buffer.size(), 0, &drained, [](void* context, const char* data, std::size_t n) {
                        static_cast<std::string*>(context)->append(data, n);
                        return PlatformError::Success;
                      }};
    ASSERT_EQ(writePng(writer, width, height, pixels.data(), pixels.size()), PlatformError::Success);
    ASSERT_EQ(writer.flush(), PlatformError::Success);
    EXPECT_TRUE(drained == want);
  }
  std::vector<char> whole(pngFileLength(width, height));
  ByteWriter bounded{whole.data(), whole.size()};
  ASSERT_EQ(writePng(bounded, width, height, pixels.data(), pixels.size()), PlatformError::Success);
  EXPECT_TRUE(std::string(whole.data(), bounded.fill) == want);
}

TEST(WritePng, RefusesBadSizesBeforeWritingAnything) {
  const std::vector<std::uint8_t> pixels = gradient(4, 4);
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t length;
    PlatformError want;
  };
  const Case kCases[] = {
      {"zero width", 0, 4, pixels.size(), PlatformError::InvalidPngDimensions},
      {"zero height", 4, 0, pixels.size(), PlatformError::InvalidPngDimensions},
      {"width past the limit", 1'048'577, 1, pixels.size(), PlatformError::InvalidPngDimensions},
      {"height past the limit", 1, 1'048'577, pixels.size(), PlatformError::InvalidPngDimensions},
      // Both sides within the limit, but the IDAT would pass a chunk's 2^31 - 1 bytes.
      {"chunk past its length field", 1'048'576, 1'048'576, pixels.size(), PlatformError::InvalidPngDimensions},
      {"one byte short", 4, 4, pixels.size() - 1, PlatformError::PngPixelBufferTooSmall},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    EXPECT_EQ(writePng(sink.writer, c.width, c.height, pixels.data(), c.length), c.want);
    EXPECT_EQ(sink.finish(), "");
  }
}

TEST(WritePng, WidestImageIsAccepted) {
  const std::vector<std::uint8_t> pixels(4 * std::size_t{kMaxPngDimension}, 0x7f);
  StringSink sink;
  EXPECT_EQ(writePng(sink.writer, kMaxPngDimension, 1, pixels.data(), pixels.size()), PlatformError::Success);
  EXPECT_EQ(sink.finish().size(), pngFileLength(kMaxPngDimension, 1));
}

TEST(WritePng, WriterErrorIsAnsweredUnchanged) {
  // A bounded writer without a drain: the image does not fit its 64 bytes.
  char buffer[64];
  ByteWriter bounded{buffer, sizeof buffer};
  const std::vector<std::uint8_t> pixels = gradient(4, 4);
  EXPECT_EQ(writePng(bounded, 4, 4, pixels.data(), pixels.size()), PlatformError::NoSpaceLeft);
}

}  // namespace
}  // namespace ui
