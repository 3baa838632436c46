#include "platform/codec/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace platform::codec {
namespace {

voidpf allocateHook(voidpf opaque, uInt items, uInt size) {
  const auto* memory = static_cast<const DeflateMemory*>(opaque);
  return memory->allocate(memory->context, static_cast<std::size_t>(items) * size);
}

void releaseHook(voidpf opaque, voidpf block) {
  const auto* memory = static_cast<const DeflateMemory*>(opaque);
  memory->release(memory->context, block);
}

}  // namespace

DeflateStatus deflateZlib(const void* input, std::size_t inputLength, void* output, std::size_t outputCapacity,
                          std::size_t* written, const DeflateMemory* memory) noexcept {
  *written = 0;
  z_stream z{};
  if (memory != nullptr) {
    z.zalloc = allocateHook;
    z.zfree = releaseHook;
    z.opaque = const_cast<DeflateMemory*>(memory);
  }
  // Level 6, window bits 15 and memory level 8 are zlib's defaults: header 78 9C.
  const int init = deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  // deflateInit2 allocates all the working memory; with fixed valid arguments it fails only so.
  if (init != Z_OK) return DeflateStatus::outOfMemory;

  // zlib counts in uInt: feed both sides in pieces it can count.
  constexpr std::size_t kPiece = std::numeric_limits<uInt>::max();
  const auto* in = static_cast<const Bytef*>(input);
  auto* out = static_cast<Bytef*>(output);
  std::size_t inLeft = inputLength, outLeft = outputCapacity;
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.avail_in == 0 && inLeft > 0) {
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(std::min(inLeft, kPiece));
      in += z.avail_in;
      inLeft -= z.avail_in;
    }
    if (z.avail_out == 0) {
      if (outLeft == 0) break;
      z.next_out = out;
      z.avail_out = static_cast<uInt>(std::min(outLeft, kPiece));
      out += z.avail_out;
      outLeft -= z.avail_out;
    }
    status = deflate(&z, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_BUF_ERROR) status = Z_OK;  // no progress possible this round: refill
  }
  const std::size_t total = static_cast<std::size_t>(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return DeflateStatus::noSpace;
  *written = total;
  return DeflateStatus::ok;
}

}  // namespace platform::codec
