#include "ui/runtime/png_writer.h"

#include <algorithm>

#include "platform/codec/adler32.h"
#include "platform/codec/checksum_copy.h"
#include "platform/codec/crc32.h"

namespace ui {
namespace {

constexpr std::uint64_t kStoredBlockBytes = 65'535;
constexpr std::uint64_t kMaxChunkLength = 0x7FFF'FFFF;  // PNG caps a chunk's length at 2^31 - 1
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void putBigEndian(std::uint8_t* at, std::uint32_t value) noexcept {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

std::uint64_t rawStreamLength(std::uint32_t width, std::uint32_t height) noexcept {
  return std::uint64_t{height} * (4 * std::uint64_t{width} + 1);
}

std::uint64_t idatLength(std::uint64_t raw) noexcept {
  const std::uint64_t blocks = (raw + kStoredBlockBytes - 1) / kStoredBlockBytes;
  return 2 + raw + 5 * blocks + 4;
}

// A chunk whose data is shorter than 256 bytes (IHDR, IEND): length, type, data, CRC.
PlatformError writeSmallChunk(ByteWriter& out, const char (&type)[5], const std::uint8_t* data,
                              std::uint32_t length) noexcept {
  std::uint8_t bytes[12 + 255];
  putBigEndian(bytes, length);
  std::copy(type, type + 4, bytes + 4);
  std::copy(data, data + length, bytes + 8);
  putBigEndian(bytes + 8 + length, platform::codec::crc32(bytes + 4, 4 + std::size_t{length}));
  return out.write(bytes, 12 + std::size_t{length});
}

// The IDAT data after its type, streamed: every byte goes through put, which keeps the chunk's
// CRC running. The Adler-32 covers only the raw stream.
class IdatStream {
 public:
  explicit IdatStream(ByteWriter& out) noexcept : out_(out) {}

  PlatformError put(const void* bytes, std::size_t length) noexcept {
    crc_ = platform::codec::crc32(bytes, length, crc_);
    return out_.write(bytes, length);
  }
  // Raw-stream bytes go into the writer's buffer in the same pass that sums them, where they fit
  // there (after a drain, as ByteWriter::write would make room); otherwise through write.
  PlatformError putRaw(const void* bytes, std::size_t length) noexcept {
    if (length > out_.capacity - out_.fill && out_.drain != nullptr && length < out_.capacity)
      if (PlatformError e = out_.flush(); e != PlatformError::Success) return e;
    if (length <= out_.capacity - out_.fill) {
      const platform::codec::CopyChecksums sums =
          platform::codec::copyWithChecksums(out_.buffer + out_.fill, bytes, length, {crc_, adler_});
      out_.fill += length;
      crc_ = sums.crc;
      adler_ = sums.adler;
      return PlatformError::Success;
    }
    adler_ = platform::codec::adler32(bytes, length, adler_);
    return put(bytes, length);
  }
  void startCrc(const std::uint8_t* type) noexcept { crc_ = platform::codec::crc32(type, 4); }
  std::uint32_t crc() const noexcept { return crc_; }
  std::uint32_t adler() const noexcept { return adler_; }

 private:
  ByteWriter& out_;
  std::uint32_t crc_ = 0;
  std::uint32_t adler_ = platform::codec::kAdler32Initial;
};

// Emits raw-stream bytes [offset, offset + length) of the image: the filter byte 0 at the start
// of every row, the caller's pixel bytes for the rest.
PlatformError emitRawRange(IdatStream& idat, const std::uint8_t* pixels, std::uint64_t rowBytes, std::uint64_t offset,
                           std::uint64_t length) noexcept {
  const std::uint64_t stride = rowBytes + 1;
  while (length > 0) {
    const std::uint64_t row = offset / stride;
    const std::uint64_t column = offset % stride;
    std::uint64_t taken;
    PlatformError e;
    if (column == 0) {
      const std::uint8_t filter = 0;
      e = idat.putRaw(&filter, 1);
      taken = 1;
    } else {
      taken = std::min(length, stride - column);
      e = idat.putRaw(pixels + row * rowBytes + (column - 1), static_cast<std::size_t>(taken));
    }
    if (e != PlatformError::Success) return e;
    offset += taken;
    length -= taken;
  }
  return PlatformError::Success;
}

}  // namespace

std::uint64_t pngFileLength(std::uint32_t width, std::uint32_t height) noexcept {
  return 8 + 25 + (12 + idatLength(rawStreamLength(width, height))) + 12;
}

PlatformError writePng(ByteWriter& out, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                       std::size_t pixelLength) noexcept {
  if (width == 0 || height == 0 || width > kMaxPngDimension || height > kMaxPngDimension)
    return PlatformError::InvalidPngDimensions;
  const std::uint64_t raw = rawStreamLength(width, height);
  // The IDAT length field cannot say more; writing it anyway would give a file no reader takes.
  if (idatLength(raw) > kMaxChunkLength) return PlatformError::InvalidPngDimensions;
  const std::uint64_t rowBytes = 4 * std::uint64_t{width};
  if (pixels == nullptr || pixelLength < rowBytes * height) return PlatformError::PngPixelBufferTooSmall;

  if (PlatformError e = out.write(kSignature, sizeof kSignature); e != PlatformError::Success) return e;
  std::uint8_t ihdr[13];
  putBigEndian(ihdr, width);
  putBigEndian(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // truecolour with alpha
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering (every row says 0)
  ihdr[12] = 0;  // no interlace
  if (PlatformError e = writeSmallChunk(out, "IHDR", ihdr, sizeof ihdr); e != PlatformError::Success) return e;

  std::uint8_t head[8];
  putBigEndian(head, static_cast<std::uint32_t>(idatLength(raw)));
  std::copy("IDAT", "IDAT" + 4, head + 4);
  if (PlatformError e = out.write(head, sizeof head); e != PlatformError::Success) return e;
  IdatStream idat(out);
  idat.startCrc(head + 4);
  const std::uint8_t zlibHeader[2] = {0x78, 0x01};
  if (PlatformError e = idat.put(zlibHeader, 2); e != PlatformError::Success) return e;
  for (std::uint64_t offset = 0; offset < raw; offset += kStoredBlockBytes) {
    const std::uint64_t length = std::min(kStoredBlockBytes, raw - offset);
    const auto len = static_cast<std::uint16_t>(length);
    const auto nlen = static_cast<std::uint16_t>(~len);
    const std::uint8_t block[5] = {static_cast<std::uint8_t>(offset + length == raw ? 1 : 0),
                                   static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                   static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)};
    if (PlatformError e = idat.put(block, 5); e != PlatformError::Success) return e;
    if (PlatformError e = emitRawRange(idat, pixels, rowBytes, offset, length); e != PlatformError::Success) return e;
  }
  std::uint8_t adler[4];
  putBigEndian(adler, idat.adler());
  if (PlatformError e = idat.put(adler, 4); e != PlatformError::Success) return e;
  std::uint8_t crc[4];
  putBigEndian(crc, idat.crc());
  if (PlatformError e = out.write(crc, 4); e != PlatformError::Success) return e;
  return writeSmallChunk(out, "IEND", nullptr, 0);
}

}  // namespace ui
