// The host's side of a checkpoint image in the facade tests: the bytes an export writes, a source
// that gives them back to a restore or decode, and the limits both sides use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/duvadavaz_abi.h"

namespace engine::core::testing_image {

using Bytes = std::vector<std::uint8_t>;

// A sink write callback that appends every chunk to the Bytes in `user`.
inline int captureWrite(void* user, const std::uint8_t* data, std::uint64_t length) {
  auto* bytes = static_cast<Bytes*>(user);
  bytes->insert(bytes->end(), data, data + length);
  return 0;
}

// Gives the image `perRead` bytes at a time (0: as much as asked); fails every read when `fail`.
struct Feed {
  const Bytes* bytes = nullptr;
  std::uint64_t perRead = 0;
  bool fail = false;
  std::uint64_t at = 0;
  std::uint64_t reads = 0;
  static int read(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out) {
    auto* self = static_cast<Feed*>(user);
    ++self->reads;
    if (self->fail) return 5;
    std::uint64_t n = std::min(capacity, self->bytes->size() - self->at);
    if (self->perRead != 0) n = std::min(n, self->perRead);
    std::memcpy(buffer, self->bytes->data() + self->at, n);
    self->at += n;
    *out = n;
    return 0;
  }
};

// Limits roomy enough for every image the tests make.
inline CheckpointLimitsV1 imageLimits() {
  CheckpointLimitsV1 limits{};
  limits.struct_size = 88;
  limits.total_bytes = 1 << 24;
  limits.transcript_bytes = 1 << 24;
  limits.text_bytes = 1 << 20;
  limits.max_items = 1000;
  limits.max_blocks = 100;
  limits.chunk_bytes = 1 << 16;
  return limits;
}

// The same limits as the decoder takes them.
inline CheckpointLimits decodeLimits() { return CheckpointLimits{1 << 24, 1 << 24, 1 << 20, 1000, 100, 1 << 16}; }

// The Session's next checkpoint image, exported through the table under imageLimits().
inline Bytes exportImage(const DuvadAvazAbi& abi, Session* from) {
  Bytes bytes;
  const CheckpointLimitsV1 limits = imageLimits();
  CheckpointSinkV1 sink{};
  sink.struct_size = 56;
  sink.user_data = &bytes;
  sink.write = &captureWrite;
  CheckpointExportConfigV1 config{};
  config.struct_size = 56;
  config.limits = &limits;
  config.sink = &sink;
  CheckpointExportResultV1 result{};
  AbiBuffer error{};
  EXPECT_EQ(abi.settings->exportCheckpoint(from, &config, &result, &error), 0u) << takeText(error);
  return bytes;
}

}  // namespace engine::core::testing_image
