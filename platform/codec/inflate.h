// Raw deflate decompression (RFC 1951, no zlib header or checksum), as ZIP entries of method 8
// carry it. RawInflater decodes one stream incrementally: the caller feeds compressed bytes as
// it reads them and drains the output in pieces of at most kInflateWindowBytes, so an entry of
// any size streams through fixed buffers. inflateRaw is the one-shot form over whole buffers.
// Any thread; one inflater per stream.
//
//   RawInflater in;
//   if (in.begin() != InflateStatus::ok) ...
//   InflateStep s = in.step(chunk, chunkLength, out, sizeof out);   // s.consumed, s.produced, s.finished
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::codec {

// The output window a caller drains through: deflate's largest back reference is 32 KiB, so a
// 64 KiB window holds any match the stream can make.
inline constexpr std::size_t kInflateWindowBytes = 65'536;

enum class InflateStatus : std::uint8_t {
  ok = 0,
  corrupt = 1,      // the stream is not valid deflate
  outOfMemory = 2,
  noSpace = 3,      // one-shot: the output does not fit
  truncated = 4,    // one-shot: the input ended before the stream did
};

struct InflateStep {
  InflateStatus status = InflateStatus::ok;
  std::size_t consumed = 0;  // input bytes taken
  std::size_t produced = 0;  // output bytes written
  bool finished = false;     // the stream's final block ended
};

class RawInflater {
 public:
  RawInflater() noexcept = default;
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
  ~RawInflater();

  [[nodiscard]] InflateStatus begin() noexcept;
  // Decodes from the input into the output until one of them is used up or the stream ends.
  // Once finished, further calls produce nothing and consume nothing.
  [[nodiscard]] InflateStep step(const void* input, std::size_t inputLength, void* output,
                                 std::size_t outputCapacity) noexcept;

 private:
  void* stream_ = nullptr;
  bool finished_ = false;
};

// The whole stream of input into output: ok with *written, corrupt, truncated (the input ended
// first), noSpace (more output than the capacity), outOfMemory.
[[nodiscard]] InflateStatus inflateRaw(const void* input, std::size_t inputLength, void* output,
                                       std::size_t outputCapacity, std::size_t* written) noexcept;

}  // namespace platform::codec
