/*
 * Turns an encoded image into a size-limited PNG by decoding, encoding, measuring the result and
 * trying again with fewer pixels. pngEncoder checks its context, takes one pixel buffer that every
 * attempt decodes into, and checks each decoded picture before encodePicture reads it.
 * encodePicture filters and compresses the rows, then builds the file through writePngChunk, which
 * may move the growing list. Scratch memory is released by scope-bound structs, while the list and
 * a rejected PNG are released by hand.
 */
#include "app/stores/png_encoder.h"

#include <cstring>

#include "app/stores/png_deflate.h"
#include "platform/codec/crc32.h"

namespace app {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Must hold at least the 8 signature bytes, which are copied in without a growth check. Signature
// and IHDR take 33 bytes, so the list first grows at IDAT, once its data passes 95 bytes.
constexpr std::size_t kFirstListCapacity = 140;

// Most significant byte first, as PNG stores its integers: 100 becomes 00 00 00 64.
void putU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// Zeroes a buffer in a way the compiler may not drop as a dead store before the free.
void wipe(void* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return;
  std::memset(bytes, 0, length);
  // The empty asm takes the pointer and claims to touch memory, so the compiler must assume the
  // zeros are read.
  asm volatile("" : : "r"(bytes) : "memory");
}

// The pixel buffer, zeroed and freed on every way out.
struct PixelBuffer {
  const StateAllocator& allocator;
  std::uint8_t* bytes;
  ~PixelBuffer() {
    // Also runs after a failed allocation, when bytes is null and wipe returns early.
    wipe(bytes, kPngPixelBufferBytes);
    allocator.free(bytes, kPngPixelBufferBytes);
  }
};

// A block of the caller's allocator, freed when it leaves scope.
struct Block {
  const StateAllocator& allocator;
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  ~Block() { allocator.free(bytes, size); }
};

// Filter Up on every row: type byte 2, then each byte minus the one above it (zeros above the
// first row).
void filterRows(const std::uint8_t* pixels, std::uint64_t width, std::uint64_t height, std::uint8_t* out) {
  // Rows are taken as tightly packed, 4 bytes per pixel. The output needs height * (row + 1)
  // bytes.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t* current = pixels + y * row;
    std::uint8_t* target = out + y * (row + 1);
    target[0] = 2;
    if (y == 0) {
      std::memcpy(target + 1, current, row);
    } else {
      const std::uint8_t* above = current - row;
      // The difference wraps modulo 256: 5 under 10 gives 251, and a reader adding 10 gets 5 back.
      // The row above is read from the unfiltered pixels.
      for (std::size_t i = 0; i < row; ++i) target[1 + i] = static_cast<std::uint8_t>(current[i] - above[i]);
    }
  }
}

// One PNG of the decoded picture, in an exactly sized allocation.
std::expected<EncodedPng, Error> encodePicture(const StateAllocator& allocator, const ui::DecodedImage& picture) {
  const std::uint64_t width = picture.width, height = picture.height;
  // A 100 x 100 picture gives 100 * 401 = 40,100 bytes. The caller has already bounded both sides
  // and the pixel count, so this stays small.
  const std::size_t filteredLength = static_cast<std::size_t>(height * (1 + 4 * width));
  Block filtered{allocator, static_cast<std::uint8_t*>(allocator.allocate(filteredLength)), filteredLength};
  if (filtered.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  filterRows(picture.pixels, width, height, filtered.bytes);

  const std::size_t compressedCapacity = filteredLength + filteredLength / 8 + 1024;
  Block compressed{allocator, static_cast<std::uint8_t*>(allocator.allocate(compressedCapacity)),
                   compressedCapacity};
  if (compressed.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  std::size_t compressedLength = 0;
  switch (deflatePng(allocator, filtered.bytes, filteredLength, compressed.bytes, compressedCapacity,
                     &compressedLength)) {
    case PngDeflateStatus::ok: break;
    case PngDeflateStatus::noSpace: return std::unexpected(Error::UnsupportedImage);
    case PngDeflateStatus::outOfMemory: return std::unexpected(Error::OutOfMemory);
  }

  // From here on, each early return has to release the list itself, because its pointer and
  // capacity can change with every chunk.
  PngByteList list;
  list.bytes = static_cast<std::uint8_t*>(allocator.allocate(kFirstListCapacity));
  if (list.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  list.capacity = kFirstListCapacity;
  std::memcpy(list.bytes, kSignature, sizeof kSignature);
  list.length = sizeof kSignature;
  std::uint8_t header[13];
  putU32(header, static_cast<std::uint32_t>(width));
  putU32(header + 4, static_cast<std::uint32_t>(height));
  header[8] = 8;   // bit depth
  header[9] = 6;   // colour type: RGBA
  header[10] = 0;  // compression
  header[11] = 0;  // filter method
  header[12] = 0;  // no interlace
  // A later chunk is written only if the one before succeeded, so written keeps the first error.
  auto written = writePngChunk(&list, allocator, "IHDR", header, sizeof header);
  if (written) written = writePngChunk(&list, allocator, "IDAT", compressed.bytes, compressedLength);
  if (written) written = writePngChunk(&list, allocator, "IEND", nullptr, 0);
  if (!written) {
    wipe(list.bytes, list.length);
    allocator.free(list.bytes, list.capacity);
    return std::unexpected(written.error());
  }
  // EncodedPng carries no capacity and is freed by its length, so the block must be exactly that
  // size.
  if (list.capacity != list.length) {
    auto* exact = static_cast<std::uint8_t*>(allocator.remap(list.bytes, list.capacity, 0, list.length));
    if (exact == nullptr) {
      exact = static_cast<std::uint8_t*>(allocator.allocate(list.length));
      if (exact == nullptr) {
        wipe(list.bytes, list.length);
        allocator.free(list.bytes, list.capacity);
        return std::unexpected(Error::OutOfMemory);
      }
      std::memcpy(exact, list.bytes, list.length);
      wipe(list.bytes, list.length);
      allocator.free(list.bytes, list.capacity);
    }
    list.bytes = exact;
  }
  return EncodedPng{list.bytes, list.length};
}

}  // namespace

// On failure the list is left as it was and still belongs to the caller.
std::expected<void, Error> writePngChunk(PngByteList* list, const StateAllocator& allocator, const char type[4],
                                         const std::uint8_t* data, std::size_t length) {
  // The largest length PNG allows for a chunk, which also makes the 32-bit cast below lossless.
  if (length > 0x7fffffffu) return std::unexpected(Error::OutOfMemory);
  // The 12 bytes are length, type and CRC, 4 each; 3 data bytes in an empty list need 15.
  const std::size_t need = list->length + 12 + length;
  if (need > list->capacity) {
    // Doubles until the chunk fits: from 140, a need of 1,000 gives 280, 560, then 1,120.
    std::size_t capacity = list->capacity == 0 ? kFirstListCapacity : list->capacity;
    while (capacity < need) capacity *= 2;
    auto* grown = static_cast<std::uint8_t*>(
        list->bytes == nullptr ? allocator.allocate(capacity) : allocator.remap(list->bytes, list->capacity, 0, capacity));
    if (grown == nullptr && list->bytes != nullptr) {
      grown = static_cast<std::uint8_t*>(allocator.allocate(capacity));
      if (grown != nullptr) {
        // The block left behind holds the PNG so far: it goes back zeroed, as a PNG given up does.
        std::memcpy(grown, list->bytes, list->length);
        wipe(list->bytes, list->length);
        allocator.free(list->bytes, list->capacity);
      }
    }
    if (grown == nullptr) return std::unexpected(Error::OutOfMemory);
    list->bytes = grown;
    list->capacity = capacity;
  }
  std::uint8_t* out = list->bytes + list->length;
  putU32(out, static_cast<std::uint32_t>(length));
  std::memcpy(out + 4, type, 4);
  // IEND passes null data, which memcpy must not be given even for zero bytes.
  if (length > 0) std::memcpy(out + 8, data, length);
  // Type and data lie side by side from out + 4, so one call covers both and leaves out the length
  // field.
  putU32(out + 8 + length, platform::codec::crc32(out + 4, 4 + length));
  list->length = need;
  return {};
}

std::expected<EncodedPng, Error> pngEncoder(const PngEncoderContext* context, const StateAllocator& allocator,
                                            const std::uint8_t* bytes, std::size_t length) {
  if (context == nullptr || context->platform == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  // Checked before available is read and before anything is allocated.
  if (std::this_thread::get_id() != context->owner) return std::unexpected(Error::WrongThread);
  if (!context->available) return std::unexpected(Error::RuntimeUnavailable);

  PixelBuffer pixels{allocator, static_cast<std::uint8_t*>(allocator.allocate(kPngPixelBufferBytes))};
  if (pixels.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  if (length == 0) return std::unexpected(Error::ImageDecodeFailed);
  const ui::PlatformSlots& slots = context->platform->slots;
  if (slots.decodeImage == nullptr) return std::unexpected(Error::UnsupportedService);

  std::uint64_t budget = kPngFirstPixelBudget;
  for (;;) {
    ui::DecodedImage picture{};
    const ui::PlatformError decoded = slots.decodeImage(slots.servicesContext, bytes, length, budget, pixels.bytes,
                                                        kPngPixelBufferBytes, &picture);
    if (decoded == ui::PlatformError::ImageTooLarge) return std::unexpected(Error::ImageTooLarge);
    if (decoded != ui::PlatformError::Success) return std::unexpected(Error::ImageDecodeFailed);

    // 32-bit sides: the product cannot overflow 64 bits.
    const std::uint64_t width = picture.width, height = picture.height;
    if (width > kPngMaxSide || height > kPngMaxSide || width * height > budget)
      return std::unexpected(Error::ImageTooLarge);
    // encodePicture reads 4 * width * height bytes without further checks, so this test keeps it
    // inside the picture.
    if (width == 0 || height == 0 || picture.pixels == nullptr || picture.byteCount < 4 * width * height)
      return std::unexpected(Error::UnsupportedImage);

    auto png = encodePicture(allocator, picture);
    if (!png) return std::unexpected(png.error());
    if (png->length <= kPngMaxBytes) return *png;

    // Saved first, as the PNG is released before the next budget is worked out.
    const std::uint64_t reached = png->length;
    wipe(png->bytes, png->length);
    allocator.free(png->bytes, png->length);
    if (budget == 1) return std::unexpected(Error::ImageTooLarge);
    // Multiplying first keeps precision, and the product fits easily in 64 bits. At 2,100,000
    // pixels and 2,800,000 bytes reached, the ratio gives 1,050,000 and the margin 945,000.
    std::uint64_t next = (budget * kPngMaxBytes / reached) * 9 / 10;
    // The budget must fall every round, or the loop might not end.
    if (next > budget - 1) next = budget - 1;
    // From a budget of 2 the integer division reaches 0; raising it to 1 allows a last attempt.
    if (next < 1) next = 1;
    budget = next;
  }
}

}  // namespace app
