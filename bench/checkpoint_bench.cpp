// Checkpoint image throughput on a 64 MiB image: the writer streaming to a sink that discards
// against SHA-256 over 64 MiB (the writer's floor: it hashes every byte once), and the decoder
// reading the image from memory against SHA-256 plus one copy (its floor: one hashed read into
// the final strings).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/checkpoint_image.h"
#include "platform/crypto/sha256.h"

namespace {

using engine::core::CheckpointContent;
using engine::core::CheckpointLimits;
using engine::providers::ContentBlock;
using engine::providers::TranscriptMessage;

constexpr std::size_t kImageBytes = std::size_t{64} << 20;
constexpr std::size_t kTextBytes = std::size_t{1} << 20;

CheckpointLimits limits() {
  return CheckpointLimits{.totalBytes = kImageBytes * 2, .transcriptBytes = kImageBytes * 2,
                          .textBytes = kTextBytes * 2, .maxItems = 100000, .maxBlocks = 64,
                          .chunkBytes = std::size_t{1} << 20};
}

// 64 messages, each a user text of 1 MiB and an assistant tool_use and tool_result of a few
// hundred bytes: about 64 MiB.
struct Content {
  engine::core::SessionGrantSet grants{1};
  engine::core::PolicyRecord permission;
  std::vector<TranscriptMessage> messages;
  CheckpointContent view;

  Content() {
    permission = *engine::core::encodePermissionRecord(0, grants, engine::core::Digest32{});
    for (int i = 0; i < 64; ++i) {
      TranscriptMessage m;
      m.blocks.push_back(ContentBlock::text(std::string(kTextBytes, static_cast<char>('a' + i % 26))));
      m.blocks.push_back(ContentBlock::toolUse("tu", "Read", std::string(200, '{')));
      m.blocks.push_back(ContentBlock::toolResult("tu", std::string(300, 'r')));
      messages.push_back(std::move(m));
    }
    view.checkpointGeneration = 1;
    view.policyGeneration = 1;  // the grant set's
    view.sessionId = "0123456789abcdef01234567";
    view.modelName = "model-x";
    view.messages = messages;
    view.permissionRecord = permission;
  }
};

int discard(void*, const std::uint8_t* bytes, std::uint64_t) {
  benchmark::DoNotOptimize(bytes);
  return 0;
}

int keep(void* user, const std::uint8_t* bytes, std::uint64_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  out->insert(out->end(), bytes, bytes + n);
  return 0;
}

struct Memory {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

int readMemory(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* outRead) {
  auto* m = static_cast<Memory*>(user);
  std::size_t n = std::min<std::size_t>(capacity, m->bytes->size() - m->at);
  std::memcpy(buffer, m->bytes->data() + m->at, n);
  m->at += n;
  *outRead = n;
  return 0;
}

void BM_WriteImageToDiscardingSink(benchmark::State& state) {
  Content c;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = engine::core::writeCheckpointImage(c.view, limits(), {discard, nullptr});
    if (!r) {
      state.SkipWithError("write failed");
      break;
    }
    bytes = r->imageBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteImageToDiscardingSink)->Unit(benchmark::kMillisecond);

void BM_Sha256Over64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> data(kImageBytes, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Over64MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeImageFromMemory(benchmark::State& state) {
  std::vector<std::uint8_t> image;
  {
    Content c;
    image.reserve(kImageBytes + (1 << 20));
    if (!engine::core::writeCheckpointImage(c.view, limits(), {keep, &image})) {
      state.SkipWithError("write failed");
      return;
    }
  }
  for (auto _ : state) {
    Memory m{&image};
    auto d = engine::core::decodeCheckpointImage({readMemory, &m}, limits());
    if (!d) {
      state.SkipWithError(std::string(engine::errorName(d.error())).c_str());
      break;
    }
    benchmark::DoNotOptimize(d->messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_DecodeImageFromMemory)->Unit(benchmark::kMillisecond);

void BM_Sha256PlusOneCopyOver64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> data(kImageBytes, 0x5A);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(data.size());
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(platform::crypto::sha256(copy));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256PlusOneCopyOver64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
