/*
 * Decompresses raw deflate data through zlib, either piece by piece with RawInflater or in one
 * call with inflateRaw, which loops over step. begin must succeed before step does any work. The
 * zlib state behind stream_ lives on between steps, while the caller moves its own pointers on by
 * consumed and produced. Once the stream has ended, finished_ makes later steps answer at once
 * without calling zlib.
 */
#include "platform/codec/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace platform::codec {

namespace {
// zlib counts in uInt, so a longer buffer is cut to this size and takes several steps.
constexpr std::size_t kChunkLimit = std::numeric_limits<uInt>::max();
}

RawInflater::~RawInflater() {
  if (stream_ != nullptr) {
    auto* z = static_cast<z_stream*>(stream_);
    // Must come before the delete, since inflateEnd reads the z_stream to find the memory it
    // frees.
    inflateEnd(z);
    delete z;
  }
}

InflateStatus RawInflater::begin() noexcept {
  // A second call keeps the running stream as it is and does not rewind it, even when it has
  // finished.
  if (stream_ != nullptr) return InflateStatus::ok;
  auto* z = new (std::nothrow) z_stream{};
  if (z == nullptr) return InflateStatus::outOfMemory;
  // -15: raw deflate with the largest window the format allows.
  const int r = inflateInit2(z, -15);
  // z is stored in stream_ only after this check, so the destructor never meets a stream that
  // failed to start.
  if (r != Z_OK) {
    delete z;
    return r == Z_MEM_ERROR ? InflateStatus::outOfMemory : InflateStatus::corrupt;
  }
  stream_ = z;
  finished_ = false;
  return InflateStatus::ok;
}

InflateStep RawInflater::step(const void* input, std::size_t inputLength, void* output,
                              std::size_t outputCapacity) noexcept {
  InflateStep s;
  if (stream_ == nullptr) {
    s.status = InflateStatus::corrupt;
    return s;
  }
  if (finished_) {
    s.finished = true;
    return s;
  }
  auto* z = static_cast<z_stream*>(stream_);
  z->next_in = static_cast<Bytef*>(const_cast<void*>(input));
  z->avail_in = static_cast<uInt>(std::min(inputLength, kChunkLimit));
  z->next_out = static_cast<Bytef*>(output);
  z->avail_out = static_cast<uInt>(std::min(outputCapacity, kChunkLimit));
  const uInt inBefore = z->avail_in;
  const uInt outBefore = z->avail_out;
  const int r = inflate(z, Z_NO_FLUSH);
  // zlib counts avail_in and avail_out down, so the differences are what this step read and wrote.
  s.consumed = inBefore - z->avail_in;
  s.produced = outBefore - z->avail_out;
  if (r == Z_STREAM_END) {
    finished_ = true;
    s.finished = true;
  } else if (r == Z_MEM_ERROR) {
    s.status = InflateStatus::outOfMemory;
  } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
    s.status = InflateStatus::corrupt;
  }
  // Z_BUF_ERROR only says that no progress was possible with what was given.
  return s;
}

// Succeeds only when the stream ends and all its bytes fit. *written is set on success alone and
// may be null; bytes left in the input after the end of the stream are not reported.
InflateStatus inflateRaw(const void* input, std::size_t inputLength, void* output, std::size_t outputCapacity,
                         std::size_t* written) noexcept {
  RawInflater in;
  if (const InflateStatus b = in.begin(); b != InflateStatus::ok) return b;
  const auto* src = static_cast<const unsigned char*>(input);
  auto* dst = static_cast<unsigned char*>(output);
  std::size_t used = 0;
  std::size_t made = 0;
  for (;;) {
    const InflateStep s = in.step(src + used, inputLength - used, dst + made, outputCapacity - made);
    used += s.consumed;
    made += s.produced;
    if (s.status != InflateStatus::ok) return s.status;
    if (s.finished) break;
    // No progress means that either the output is full or the input has run out before the end of
    // the stream.
    if (s.consumed == 0 && s.produced == 0) {
      if (made == outputCapacity) {
        // A full buffer: one more byte would tell whether the stream wanted more room.
        unsigned char probe = 0;
        // The probe byte lies outside the caller's buffer. If it gets filled, the data is larger
        // than the output; if the stream ends without filling it, the data fitted exactly; if
        // nothing moves, the input was cut short.
        const InflateStep p = in.step(src + used, inputLength - used, &probe, 1);
        if (p.status != InflateStatus::ok) return p.status;
        if (p.produced != 0) return InflateStatus::noSpace;
        if (p.finished) break;
        if (p.consumed == 0) return InflateStatus::truncated;
        used += p.consumed;
        continue;
      }
      return InflateStatus::truncated;
    }
  }
  if (written != nullptr) *written = made;
  return InflateStatus::ok;
}

}  // namespace platform::codec
