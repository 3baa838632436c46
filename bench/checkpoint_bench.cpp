// Checkpoint image throughput on a 64 MiB image: the writer streaming to a sink that discards
// against SHA-256 over 64 MiB (the writer's floor: it hashes every byte once), and the decoder
// reading the image from memory against SHA-256 plus one copy (its floor: one hashed read into
// the final strings). And the Session's size estimate over a 10,000-message transcript against
// a loop that only sums the same block lengths (it visits every block once), and against the
// same sum with each text checked to be UTF-8 (its floor: the layout refuses any other text;
// the texts are ASCII, so the check is the least one that answers for ASCII).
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

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/run_checkpoint.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/session_restore.h"
#include "app/tasks/runtime/task_session.h"

namespace {

using engine::core::CheckpointContent;
using engine::core::CheckpointLimits;
using engine::providers::ContentBlock;
using engine::providers::TranscriptMessage;

// 64 << 20 is 67,108,864 bytes and 1 << 20 is 1,048,576, so 64 texts of kTextBytes make up
// kImageBytes exactly. The hash benchmarks use the same constant, which keeps their data about the
// size of the image.
constexpr std::size_t kImageBytes = std::size_t{64} << 20;
constexpr std::size_t kTextBytes = std::size_t{1} << 20;

// Content comes out slightly over kImageBytes, because its tool blocks are added to 64 MiB of
// text. Both size limits are therefore twice that (128 MiB), and a single text may take 2 MiB
// where the longest here takes 1 MiB. Raising the message count or kTextBytes alone uses up this
// room.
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
    // The record is encoded from the grant set built with 1, and view.policyGeneration below has
    // to name that same generation.
    permission = *engine::core::encodePermissionRecord(0, grants, engine::core::Digest32{});
    for (int i = 0; i < 64; ++i) {
      TranscriptMessage m;
      // The letter cycles through the alphabet: message 0 is all 'a', message 25 all 'z', message
      // 26 'a' again. The three long strings of a message add up to 1,048,576 + 200 + 300 bytes,
      // so the tool blocks bring only about 32,000 bytes to the whole image.
      m.blocks.push_back(ContentBlock::text(std::string(kTextBytes, static_cast<char>('a' + i % 26))));
      m.blocks.push_back(ContentBlock::toolUse("tu", "Read", std::string(200, '{')));
      m.blocks.push_back(ContentBlock::toolResult("tu", std::string(300, 'r')));
      messages.push_back(std::move(m));
    }
    // The view is filled last, once the messages and the permission record have their final
    // contents.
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
  // Built before the loop, so that filling 64 MiB of text is not timed.
  Content c;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = engine::core::writeCheckpointImage(c.view, limits(), {discard, nullptr});
    if (!r) {
      state.SkipWithError("write failed");
      break;
    }
    // The writer reports the image's size, which counts more than the texts. Each pass writes the
    // same content, so the last size times the iterations gives the throughput.
    bytes = r->imageBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteImageToDiscardingSink)->Unit(benchmark::kMillisecond);

void BM_Sha256Over64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> data(kImageBytes, 0x5A);
  // DoNotOptimize keeps the digest in use; without it the compiler could drop a hash whose result
  // nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Over64MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeImageFromMemory(benchmark::State& state) {
  std::vector<std::uint8_t> image;
  {
    // The inner block destroys the source content before the loop, so that only the finished image
    // stays in memory while decoding is timed. The reserve adds 1 MiB to the 64 MiB of text for
    // the tool blocks and the format's own bytes.
    Content c;
    image.reserve(kImageBytes + (1 << 20));
    if (!engine::core::writeCheckpointImage(c.view, limits(), {keep, &image})) {
      state.SkipWithError("write failed");
      return;
    }
  }
  for (auto _ : state) {
    // A new Memory for each pass, so that nothing the previous decode left in it carries over.
    Memory m{&image};
    auto d = engine::core::decodeCheckpointImage({readMemory, &m}, limits());
    if (!d) {
      state.SkipWithError(std::string(engine::errorName(d.error())).c_str());
      break;
    }
    // The decoded content is destroyed at the end of each pass, still inside the timed loop, so
    // the figure includes freeing its strings.
    benchmark::DoNotOptimize(d->messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_DecodeImageFromMemory)->Unit(benchmark::kMillisecond);

void BM_Sha256PlusOneCopyOver64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> data(kImageBytes, 0x5A);
  for (auto _ : state) {
    // The vector is allocated and zero-filled in each pass before memcpy overwrites it. This pair
    // therefore times an allocation, a fill, a copy and a hash.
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
    // For i from 0 to 9999 the first case is taken 3,334 times and the other two 3,333 times each.
    // The middle case adds two blocks, so the transcript holds 3,334 + 6,666 + 3,333 = 13,333
    // blocks.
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

// The result only points at the characters and owns nothing, so the string behind it must outlive
// every use of the AbiText. A temporary std::string passed here would leave it dangling.
AbiText textOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A real Session over a temp workspace, its transcript filled with `messages`.
struct EstimatedSession {
  testing_support::TempDir temp;
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  // Both handles start null and the destructor tests each one by itself, so an open that stops
  // halfway still has the part it made torn down.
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
    // A named local, because host.workspace_root points into it until createSession has returned.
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
    // The messages are moved straight into the session's core, which gives a session of 10,000
    // messages without starting a Run and without copying the texts.
    session->core->transcript.messages = std::move(messages);
    return true;
  }
  // The session goes before the runtime it was created from. This body runs before any member is
  // destroyed, so the temporary folder's object still exists while both are closed.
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
  // Items are messages, not blocks. The two summing benchmarks below count the same 10,000 per
  // pass, so the three rates can be compared directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_EstimateCheckpointBytes10000Messages)->Unit(benchmark::kMicrosecond);

void BM_SumBlockLengths10000Messages(benchmark::State& state) {
  const std::vector<TranscriptMessage> messages = estimateTranscript();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const TranscriptMessage& m : messages) {
      // Each message adds 5 and each block 1 on top of its string lengths. A user text of 120
      // bytes whose other two strings are empty thus adds 5 + 1 + 120 = 126.
      total += 5;
      for (const ContentBlock& b : m.blocks) total += 1 + b.first.size() + b.second.size() + b.third.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_SumBlockLengths10000Messages)->Unit(benchmark::kMicrosecond);

// The estimate's fair pair: the same sum with what the layout cannot skip for each text it
// counts, a check that the text is UTF-8, since an image holding a text that is not is refused.
// Every text here is ASCII, so the least check that answers for them is used: the bytes of each
// text OR-ed eight at a time and tested for a high bit.
bool asciiOnly(const std::string& t) {
  // All bytes are gathered into one word and tested once at the end, so a text is read to its end
  // whatever it holds. A 60-byte text takes seven 8-byte steps and four single bytes, a 120-byte
  // text fifteen steps and no tail. An empty text runs neither loop and counts as ASCII.
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (std::uint64_t w; i + 8 <= t.size(); i += 8) {
    // memcpy reads the eight bytes without requiring the address to be aligned for a 64-bit
    // integer.
    std::memcpy(&w, t.data() + i, 8);
    any |= w;
  }
  for (; i < t.size(); ++i) any |= static_cast<unsigned char>(t[i]);
  // The mask has the top bit of each of the eight bytes, so byte order does not matter. A tail
  // byte lands in the lowest byte: 0xC3 leaves 0x80 set there and the answer is false, while 0x7F
  // passes.
  return (any & 0x8080808080808080ull) == 0;
}

void BM_SumBlockLengthsAndValidateTexts10000Messages(benchmark::State& state) {
  const std::vector<TranscriptMessage> messages = estimateTranscript();
  for (auto _ : state) {
    std::uint64_t total = 0;
    bool valid = true;
    for (const TranscriptMessage& m : messages) {
      total += 5;
      for (const ContentBlock& b : m.blocks) {
        total += 1 + b.first.size() + b.second.size() + b.third.size();
        // The && stops within a block at the first text that fails, but &= never ends the loops.
        // With the ASCII texts used here all three strings of each block are read in full.
        valid &= asciiOnly(b.first) && asciiOnly(b.second) && asciiOnly(b.third);
      }
    }
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_SumBlockLengthsAndValidateTexts10000Messages)->Unit(benchmark::kMicrosecond);

}  // namespace
// The benchmarks further down still run: BENCHMARK registers them while static objects are
// initialised, before main starts. The macro defines main, so it must stay outside both namespaces
// and appear once.
BENCHMARK_MAIN();

// --- The task runtime's checkpoint after a Run and its restore, over a real 32 MiB session ---
//
// takeWorkerLease (temporary file created exclusively, the image streamed through SHA-256 in
// 256 KiB chunks, description read back, sync, rename without replacing, folder sync) against
// writing the same bytes to one file with write, fsync and rename in the same folder; and
// runRestoreJob of that file (verified by SHA-256, then read back into restoreSession, judged
// and installed) against restoreSession from the same bytes in memory.
namespace app_checkpoint {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::string_view kModel = "bench-model";

// The 16 texts of World hold 2 MiB - 4,096 bytes each, 33,488,896 in all, which fits both size
// limits. Fields not set here keep their defaults, and BM_RestoreSessionFromMemory passes those on
// as well.
app::CheckpointExportLimits benchLimits() {
  app::CheckpointExportLimits l;
  l.totalBytes = 64 * kMiB;
  l.transcriptBytes = 48 * kMiB;
  l.textBytes = 2 * kMiB;
  return l;
}

// The constructor returns at the first step that fails and leaves ok false, so a benchmark has to
// test ok before it uses the slot. The destructor looks at host and root separately, as either may
// be missing.
struct World {
  testing_support::TempDir temp;
  std::string workspace;
  app::IoInterface io = app::posixStoreIo();
  int root = -1;
  app::SessionHost* host = nullptr;
  app::TaskSessionSlot* slot = nullptr;
  // parameters() hands out the address of this member, so a World must stay where it is while an
  // export uses them.
  std::atomic<std::uint8_t> outcome{0};
  app::SessionRequest request;
  bool ok = false;

  World() {
    workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(temp.path() + "/checkpoints");
    // The descriptor is kept open for the World's whole life: every export and every restore job
    // is given it as the root, and the destructor closes it after the host is gone.
    if (io.operations->openDirectoryAt(io.context, app::kIoCurrentDirectory, app::Text(temp.path() + "/checkpoints"),
                                       &root) != app::PlatformError::Success) {
      return;
    }
    app::RuntimeOpenConfig config;
    config.io = io;
    auto opened = app::openDuvadAvazRuntime(config);
    if (!opened) return;
    host = *opened;
    request.providerId = "bench";
    request.baseUrl = "http://127.0.0.1:9/v1/messages";  // never called: no Run is started
    request.credential = "bench-key";
    request.modelId = kModel;
    request.workspaceRoot = workspace;
    auto session = app::openSessionSlot(*host, request);
    if (!session) return;
    slot = session->slot;
    // 16 messages of 2 MiB of text each, alternating user and assistant.
    auto& transcript = reinterpret_cast<::Session*>(slot->sessionHandle)->core->transcript;
    for (int i = 0; i < 16; ++i) {
      TranscriptMessage m;
      m.assistant = (i % 2) == 1;
      // The 4,096 bytes taken off keep each text below the 2 MiB textBytes of benchLimits. The
      // letters run from 'a' to 'p', so no two messages are alike.
      m.blocks.push_back(ContentBlock::text(std::string(2 * kMiB - 4096, static_cast<char>('a' + i))));
      transcript.messages.push_back(std::move(m));
    }
    // The messages were pushed in by hand, so the transcript's generation is advanced by hand too,
    // once for the whole batch.
    ++transcript.generation;
    ok = true;
  }
  ~World() {
    if (host != nullptr) {
      (void)app::drainSessionHost(*host);
      app::destroySessionHost(host);
    }
    if (root >= 0) ::close(root);
  }

  app::CheckpointParameters parameters() {
    app::CheckpointParameters p;
    p.io = io;
    p.root = root;
    p.outcome = &outcome;
    p.limits = benchLimits();
    // fileOf and BM_WriteFsyncRenameSameBytes look in the folder named 1, and the restore jobs use
    // task id 1. Change all of them together with this key.
    p.key = 1;
    return p;
  }

  // One export into the store: the record filled (state 3), or false.
  bool exportOnce(app::RunFollowUp& record) {
    // The counter, the pointer to it and the flag live in this frame only. The export is taken to
    // be over when takeWorkerLease returns, and the state is read once, without waiting.
    std::uint64_t counter = 1;
    std::uint64_t* reference = &counter;
    bool held = true;
    app::CheckpointFacts facts;
    facts.model = kModel;
    app::takeWorkerLease(parameters(), *slot, record, facts, {&reference, &held}, host->allocator);
    return record.state.load() == 3;
  }
  std::string fileOf(const app::CheckpointRecord& c) const {
    // Exactly 64 hex digits and no terminator, which is why the string below is built with an
    // explicit length. A record of generation 2 gives "2-", the digits, then ".ckpt".
    char hex[64];
    app::hexEncodeDigest(hex, c.digest);
    return temp.path() + "/checkpoints/1/" + std::to_string(c.generation) + "-" + std::string(hex, 64) + ".ckpt";
  }
};

void BM_TakeWorkerLease32MiB(benchmark::State& state) {
  World w;
  if (!w.ok) {
    state.SkipWithError("no session");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    app::RunFollowUp record;
    if (!w.exportOnce(record)) {
      state.SkipWithError("export failed");
      break;
    }
    // Removing the file and freeing the record's texts are not timed. The export's rename does not
    // replace an existing file, so each pass starts without the previous one's, and the disk holds
    // one image at a time.
    state.PauseTiming();
    bytes = record.checkpoint.byteSize;
    std::filesystem::remove(w.fileOf(record.checkpoint));
    app::freeCheckpointTexts(w.host->allocator, record.checkpoint);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Wall time is used because much of an export can be spent waiting for the disk, which CPU time
// would not show.
BENCHMARK(BM_TakeWorkerLease32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteFsyncRenameSameBytes(benchmark::State& state) {
  World w;
  app::RunFollowUp record;
  // The test of ok comes first, so exportOnce is never called on a World without a slot.
  if (!w.ok || !w.exportOnce(record)) {
    state.SkipWithError("no image");
    return;
  }
  const std::string image = testing_support::TempDir::read(w.fileOf(record.checkpoint));
  app::freeCheckpointTexts(w.host->allocator, record.checkpoint);
  const std::string folder = w.temp.path() + "/checkpoints/1";
  for (auto _ : state) {
    const std::string temp = folder + "/plain.tmp";
    // O_EXCL demands that the name is free. It is, because the rename below moves the file away in
    // every pass.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write only advances by what was written, and the next turn goes on from there. The
    // texts alone fill 127 chunks of 256 KiB and 196,608 bytes of another.
    for (std::size_t at = 0; at < image.size();) {
      const std::size_t n = std::min<std::size_t>(256 * 1024, image.size() - at);
      const ssize_t written = ::write(fd, image.data() + at, n);
      if (written <= 0) break;
      at += static_cast<std::size_t>(written);
    }
    ::fsync(fd);
    ::close(fd);
    const std::string final = folder + "/plain.ckpt";
    ::rename(temp.c_str(), final.c_str());
    // The file is synced before the rename, so its name never stands for unwritten data; syncing
    // the folder then makes the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    state.PauseTiming();
    std::filesystem::remove(final);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_WriteFsyncRenameSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exported file, and the session it came from destroyed (a restore of a session whose
// identity is still open is a conflict).
struct RestoreWorld : World {
  app::CheckpointRecord record;
  std::string image;
  std::uint64_t lease = 0;
  bool ready = false;

  RestoreWorld() {
    app::RunFollowUp exported;
    if (!ok || !exportOnce(exported)) return;
    // The record takes over the exported texts, and the destructor frees them once, through the
    // host's allocator. The file stays on disk, since every restore job reads it again.
    record = exported.checkpoint;
    image = testing_support::TempDir::read(fileOf(record));
    app::TaskSessionAttachment attachment{host, slot, slot->sessionId, 0, 1};
    app::releaseTaskSessionAttachment(attachment);
    // The slot is cleared because its session has been released; from here on only the file, the
    // record and the image are used.
    slot = nullptr;
    ready = true;
  }
  ~RestoreWorld() { app::freeCheckpointTexts(host->allocator, record); }

  // Copies text into memory from the job's allocator. No terminator is added, so the length
  // written through the reference must travel with the pointer.
  static char* copy(const app::StateAllocator& a, std::string_view text, std::uint64_t& length) {
    length = text.size();
    char* out = static_cast<char*>(a.allocate(text.size(), 1));
    std::memcpy(out, text.data(), text.size());
    return out;
  }
  app::RestoreJob* newJob() {
    const app::StateAllocator& a = host->allocator;
    // The job is constructed in memory from the host's allocator, the one it also carries in its
    // allocator field, and finish hands it back through releaseRestoreJob. A plain new would not
    // match that.
    auto* job = new (a.allocate(sizeof(app::RestoreJob), alignof(app::RestoreJob))) app::RestoreJob();
    job->allocator = a;
    job->host = host;
    job->io = io;
    job->checkpointRoot = root;
    job->limits = benchLimits();
    job->taskId = 1;
    job->attemptId = 1;
    job->bindingEpoch = 1;
    // This assignment also copies the record's text pointers, so the next two lines replace them
    // with the job's own copies. Otherwise the job and the record would both own the same bytes.
    job->checkpoint = record;
    job->checkpoint.sessionId = copy(a, {record.sessionId, record.sessionIdLength}, job->checkpoint.sessionIdLength);
    job->checkpoint.modelName = copy(a, {record.modelName, record.modelNameLength}, job->checkpoint.modelNameLength);
    job->hasCheckpoint = 1;
    job->workspaceRoot = copy(a, workspace, job->workspaceRootLength);
    job->providerId = copy(a, request.providerId, job->providerIdLength);
    job->baseUrl = copy(a, request.baseUrl, job->baseUrlLength);
    job->credential = copy(a, request.credential, job->credentialLength);
    job->modelName = copy(a, kModel, job->modelNameLength);
    // Each job gets the address of the one shared counter, raised just before: the first job sees
    // 1, the second 2. Making another job changes the value the earlier one points to, so finish
    // one before calling newJob again.
    job->lease = &++lease;
    return job;
  }
  // The restored session of a finished job closed and taken out of the host, the job freed.
  void finish(app::RestoreJob* job) {
    // A failed restore may leave no slot, and then only the job is released. Otherwise the session
    // must be closed here, as the next job restores the same identity and would meet a conflict.
    if (job->slot != nullptr) {
      app::releaseTaskSessionSlot(*job->slot);
      app::TaskSessionAttachment attachment{host, job->slot, job->slot->sessionId, 0, 1};
      app::releaseTaskSessionAttachment(attachment);
      // Cleared before the job is released, so that the job no longer refers to a slot already
      // given back.
      job->slot = nullptr;
    }
    app::releaseRestoreJob(job);
  }
};

void BM_RunRestoreJobOfTheFile(benchmark::State& state) {
  RestoreWorld w;
  if (!w.ready) {
    state.SkipWithError("no checkpoint");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    app::RestoreJob* job = w.newJob();
    state.ResumeTiming();
    app::runRestoreJob(job);
    state.PauseTiming();
    // The tag is read before finish, which frees the job. Only tag 2 counts as restored.
    const bool restored = job->tag == 2;
    w.finish(job);
    state.ResumeTiming();
    if (!restored) {
      state.SkipWithError("restore failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.image.size()));
}
BENCHMARK(BM_RunRestoreJobOfTheFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreSessionFromMemory(benchmark::State& state) {
  RestoreWorld w;
  if (!w.ready) {
    state.SkipWithError("no checkpoint");
    return;
  }
  // The same bytes as the file, copied once into the byte vector that Memory reads from, so the
  // loop does no file reading of its own.
  const std::vector<std::uint8_t> bytes(w.image.begin(), w.image.end());
  AbiText tools[std::size(app::kBuiltinToolNames)];
  for (std::size_t i = 0; i < std::size(tools); ++i) {
    tools[i] = AbiText{reinterpret_cast<const std::uint8_t*>(app::kBuiltinToolNames[i].data()),
                       app::kBuiltinToolNames[i].size()};
  }
  SessionHostConfig hostConfig{};
  // The configuration is built from the same request the World opened its session with. The texts
  // passed in point into w.request and tools, which both live until the function returns.
  app::fillTaskSessionHostConfig(hostConfig, w.request,
                                 AbiText{reinterpret_cast<const std::uint8_t*>(w.request.credential.data()),
                                         w.request.credential.size()},
                                 tools, std::size(tools));
  // The limits are copied field by field from benchLimits, so both restores work under the same
  // bounds. Only chunk_bytes is narrowed, to 32 bits.
  const app::CheckpointExportLimits l = benchLimits();
  CheckpointLimitsV1 limitsV1{};
  limitsV1.struct_size = sizeof(CheckpointLimitsV1);
  limitsV1.total_bytes = l.totalBytes;
  limitsV1.transcript_bytes = l.transcriptBytes;
  limitsV1.text_bytes = l.textBytes;
  limitsV1.max_items = l.maxItems;
  limitsV1.max_blocks = l.maxBlocks;
  limitsV1.chunk_bytes = static_cast<std::uint32_t>(l.chunkBytes);
  const DuvadAvazAbi* abi = w.host->abi;
  SessionCallbacks callbacks{};
  callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  callbacks.on_event = [](void*, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) -> std::uint8_t {
    return 0;
  };
  for (auto _ : state) {
    // The source, the configuration and the output handles are made anew in each pass. The
    // configuration holds addresses of locals, all of which are alive during the call.
    Memory m{&bytes};
    CheckpointSourceV1 source{};
    source.struct_size = sizeof(CheckpointSourceV1);
    source.user_data = &m;
    source.read = &readMemory;
    RestoreConfigV1 config{};
    config.struct_size = sizeof(RestoreConfigV1);
    config.host = &hostConfig;
    config.source = &source;
    config.limits = &limitsV1;
    Session* session = nullptr;
    AbiBuffer report{};
    AbiBuffer error{};
    const AbiStatus status = abi->settings->restoreSession(w.host->runtime, &config, &callbacks, &session, &report, &error);
    // Cleanup is not timed, but it must happen in every pass: the next restore of the same
    // identity needs this session destroyed. It also comes before the status check, so a failed
    // pass frees its buffers too.
    state.PauseTiming();
    if (report.bytes != nullptr) abi->freeAbiBuffer(&report);
    if (error.bytes != nullptr) abi->freeAbiBuffer(&error);
    AbiBuffer destroyError{};
    if (session != nullptr) (void)abi->session->destroySession(session, &destroyError);
    if (destroyError.bytes != nullptr) abi->freeAbiBuffer(&destroyError);
    state.ResumeTiming();
    if (status != 0) {
      state.SkipWithError(("restoreSession " + std::to_string(status)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RestoreSessionFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace app_checkpoint
