// Checkpoint image throughput on a 64 MiB image: the writer streaming to a sink that discards
// against SHA-256 over 64 MiB (the writer's floor: it hashes every byte once), and the decoder
// reading the image from memory against SHA-256 plus one copy (its floor: one hashed read into
// the final strings). And the Session's size estimate over a 10,000-message transcript against
// a loop that only sums the same block lengths (its floor: it visits every block once).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "bench/image_io.h"
#include "engine/core/abi_status.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/core/session_checkpoint.h"
#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"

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

using bench_support::discard;
using bench_support::keep;
using bench_support::Memory;
using bench_support::readMemory;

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

// 10,000 messages in turn: a user text, an assistant text and tool_use, a user tool_result.
std::vector<TranscriptMessage> estimateTranscript() {
  std::vector<TranscriptMessage> messages;
  messages.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    TranscriptMessage m;
    switch (i % 3) {
      case 0: m.blocks.push_back(ContentBlock::text(std::string(120, 'q'))); break;
      case 1:
        m.assistant = true;
        m.blocks.push_back(ContentBlock::text(std::string(60, 'a')));
        m.blocks.push_back(ContentBlock::toolUse("toolu_1", "Read", R"({"file_path":"/w/src/main.cpp"})"));
        break;
      default: m.blocks.push_back(ContentBlock::toolResult("toolu_1", std::string(400, 'r'))); break;
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

AbiText textOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A real Session over a temp workspace, its transcript filled with `messages`.
struct EstimatedSession {
  testing_support::TempDir temp;
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  Runtime* runtime = nullptr;
  Session* session = nullptr;

  bool open(std::vector<TranscriptMessage> messages) {
    const std::vector<AbiText> builtin{textOf("Read")};
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    config.builtin_tools = builtin.data();
    config.builtin_tool_count = builtin.size();
    AbiBuffer error{};
    if (abi->runtime->createRuntime(&config, nullptr, &runtime, &error) != 0) return false;
    const std::string workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    SessionHostConfig host{};
    host.struct_size = SESSION_HOST_CONFIG_SIZE;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = 1;
    host.api_key = textOf("sk-bench");
    host.endpoint = textOf("http://127.0.0.1:9/");
    host.workspace_root = textOf(workspace);
    SessionConfig sessionConfig{};
    sessionConfig.struct_size = SESSION_CONFIG_SIZE;
    sessionConfig.host = &host;
    sessionConfig.model = textOf("model-x");
    SessionCallbacks callbacks{};
    callbacks.struct_size = SESSION_CALLBACKS_SIZE;
    callbacks.on_event = [](void*, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) -> std::uint8_t {
      return 1;
    };
    if (abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error) != 0) return false;
    session->core->transcript.messages = std::move(messages);
    return true;
  }
  ~EstimatedSession() {
    AbiBuffer error{};
    if (session != nullptr) abi->session->destroySession(session, &error);
    if (runtime != nullptr) abi->runtime->destroyRuntime(runtime, &error);
    engine::core::freeAbiBuffer(&error);
  }
};

void BM_EstimateCheckpointBytes10000Messages(benchmark::State& state) {
  EstimatedSession s;
  if (!s.open(estimateTranscript())) {
    state.SkipWithError("no Session");
    return;
  }
  for (auto _ : state) {
    auto e = engine::core::estimateCheckpointBytes(*s.session);
    if (!e) {
      state.SkipWithError(std::string(engine::errorName(e.error())).c_str());
      break;
    }
    benchmark::DoNotOptimize(e->imageBytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_EstimateCheckpointBytes10000Messages)->Unit(benchmark::kMicrosecond);

void BM_SumBlockLengths10000Messages(benchmark::State& state) {
  const std::vector<TranscriptMessage> messages = estimateTranscript();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const TranscriptMessage& m : messages) {
      total += 5;
      for (const ContentBlock& b : m.blocks) total += 1 + b.first.size() + b.second.size() + b.third.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_SumBlockLengths10000Messages)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
