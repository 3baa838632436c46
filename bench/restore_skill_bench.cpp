// Session restore against export, through the entry table on a real Session whose transcript
// holds about 64 MiB (64 user texts of 1 MiB with a small tool_use and tool_result each):
// restoreSession reading the image from memory (decode, reconcile, build, report, and the
// Session destroyed outside the timing) against exportCheckpoint streaming the same Session to a
// sink that discards. Aim: restore within 2x of export.
//
// Skill activation of a Skill with 200 resource files (directory, staging, overlay, body; the
// release outside the timing) against making a directory and writing the same files with open,
// write and close (aim within 1.5x), and renderSkillBody of a 64 KiB body with 1,000
// placeholders against copying the body (aim within 5x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/image_io.h"
#include "engine/core/abi_status.h"
#include "engine/core/skill_activation.h"
#include "engine/core/temp_root.h"
#include "engine/tools/agents/skill_body.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "tests/support/temp_dir.h"

namespace {

using engine::providers::ContentBlock;
using engine::providers::TranscriptMessage;

constexpr std::uint64_t kTextBytes = std::uint64_t{1} << 20;

// Borrows the characters without copying, so the string behind the view must outlive each use of
// the AbiText.
AbiText textOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Each message carries one 1 MiB text plus 500 bytes of tool payload. The fill letter changes with
// i and wraps after 26, so message 26 is all 'a' again like message 0.
std::vector<TranscriptMessage> largeTranscript() {
  std::vector<TranscriptMessage> messages;
  for (int i = 0; i < 64; ++i) {
    TranscriptMessage m;
    m.blocks.push_back(ContentBlock::text(std::string(kTextBytes, static_cast<char>('a' + i % 26))));
    m.blocks.push_back(ContentBlock::toolUse("tu", "Read", std::string(200, '{')));
    m.blocks.push_back(ContentBlock::toolResult("tu", std::string(300, 'r')));
    messages.push_back(std::move(m));
  }
  return messages;
}

// Used for both export and restore, so an image written within these limits is read back under the
// same ones. They leave ample room: 256 MiB for about 64 MiB of transcript, 2 MiB for a 1 MiB
// text, and 64 blocks where a message has 3.
CheckpointLimitsV1 imageLimits() {
  CheckpointLimitsV1 limits{};
  limits.struct_size = 88;
  limits.total_bytes = std::uint64_t{256} << 20;
  limits.transcript_bytes = std::uint64_t{256} << 20;
  limits.text_bytes = kTextBytes * 2;
  limits.max_items = 100000;
  limits.max_blocks = 64;
  limits.chunk_bytes = 1 << 20;
  return limits;
}

using bench_support::discard;
using bench_support::keep;
using bench_support::Memory;
using bench_support::readMemory;

// A Runtime and the host records of a Session with room for the large transcript.
struct Ground {
  // Declared first, so it is destroyed last: the workspace directory is still there while the
  // destructor body shuts the Runtime down.
  testing_support::TempDir temp;
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  // Stays null until open() creates it, which is how the destructor knows whether there is
  // anything to destroy.
  Runtime* runtime = nullptr;
  std::vector<AbiText> builtin{textOf("Read")};
  // After open(), host points at this string's characters and at budget. Neither the string nor
  // the Ground itself may be changed or moved from then on.
  std::string workspace;
  CheckpointBudgetV1 budget{};
  SessionHostConfig host{};
  SessionCallbacks callbacks{};

  // Must succeed before any other method is used, since it creates the Runtime and fills the host
  // and callback records that Sessions are made from.
  bool open() {
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    config.builtin_tools = builtin.data();
    config.builtin_tool_count = builtin.size();
    AbiBuffer error{};
    if (abi->runtime->createRuntime(&config, nullptr, &runtime, &error) != 0) return false;
    workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    budget.struct_size = 112;
    // The 64 MiB transcript stays below both the 96 MiB threshold and the 128 MiB total, and its 1
    // MiB texts are well under the 8 MiB message limit.
    budget.budget_total = std::uint64_t{128} << 20;
    budget.budget_threshold = std::uint64_t{96} << 20;
    budget.max_message_bytes = std::uint64_t{8} << 20;
    budget.max_turn_bytes = std::uint64_t{16} << 20;
    budget.turn_reserve = std::uint64_t{4} << 20;
    budget.tool_reserve = std::uint64_t{2} << 20;
    budget.engine_tool_reserve = std::uint64_t{2} << 20;
    budget.reservation_overhead = 4096;
    budget.final_reserve = 1024;
    host.struct_size = SESSION_HOST_CONFIG_SIZE;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = 1;
    host.api_key = textOf("sk-bench");
    host.endpoint = textOf("http://127.0.0.1:9/");
    host.workspace_root = textOf(workspace);
    host.checkpoint_budget = &budget;
    callbacks.struct_size = SESSION_CALLBACKS_SIZE;
    // Drops each event and returns 1. The lambda captures nothing, which is what lets it convert
    // to a plain function pointer.
    callbacks.on_event = [](void*, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) -> std::uint8_t {
      return 1;
    };
    return true;
  }

  // Creates an ordinary empty Session, then puts the transcript straight into its core, so no
  // model turns have to run to fill it. Returns null on failure; otherwise the caller must pass
  // the Session to destroy() before the Ground goes away.
  Session* createLarge() {
    SessionConfig config{};
    config.struct_size = SESSION_CONFIG_SIZE;
    config.host = &host;
    config.model = textOf("model-x");
    Session* session = nullptr;
    AbiBuffer error{};
    if (abi->session->createSession(runtime, &config, &callbacks, &session, &error) != 0) return nullptr;
    session->core->transcript.messages = largeTranscript();
    return session;
  }

  // Sends the Session's image to write, with user handed along as the sink's user_data. The
  // limits, sink and config live on this stack frame, so their pointers hold only during the call.
  // The error buffer is released whether or not the export succeeded, and its text is not
  // reported.
  bool exportTo(Session* session, CheckpointWriteFn write, void* user) {
    const CheckpointLimitsV1 limits = imageLimits();
    CheckpointSinkV1 sink{};
    sink.struct_size = 56;
    sink.user_data = user;
    sink.write = write;
    CheckpointExportConfigV1 config{};
    config.struct_size = 56;
    config.limits = &limits;
    config.sink = &sink;
    CheckpointExportResultV1 result{};
    AbiBuffer error{};
    const AbiStatus status = abi->settings->exportCheckpoint(session, &config, &result, &error);
    abi->freeAbiBuffer(&error);
    return status == 0;
  }

  void destroy(Session* session) {
    AbiBuffer error{};
    abi->session->destroySession(session, &error);
    abi->freeAbiBuffer(&error);
  }

  // Runs before the members are destroyed, so abi, host and the workspace are still usable here.
  ~Ground() {
    AbiBuffer error{};
    if (runtime != nullptr) abi->runtime->destroyRuntime(runtime, &error);
    abi->freeAbiBuffer(&error);
  }
};

void BM_ExportSessionImage64MiB(benchmark::State& state) {
  Ground g;
  // The && matters: createLarge() needs the Runtime that open() makes, so it is skipped when
  // open() fails.
  Session* session = g.open() ? g.createLarge() : nullptr;
  if (session == nullptr) {
    state.SkipWithError("no Session");
    return;
  }
  for (auto _ : state) {
    if (!g.exportTo(session, &discard, nullptr)) {
      state.SkipWithError("export failed");
      break;
    }
  }
  // Reached after a failed export as well, because the loop leaves by break and not by return.
  g.destroy(session);
  // Counts only the 64 large texts, 67,108,864 bytes. The restore benchmark counts the whole image
  // instead, so compare the two by time rather than by byte rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * kTextBytes));
}
BENCHMARK(BM_ExportSessionImage64MiB)->Unit(benchmark::kMillisecond);

void BM_RestoreSessionImage64MiBFromMemory(benchmark::State& state) {
  Ground g;
  Session* source = g.open() ? g.createLarge() : nullptr;
  std::vector<std::uint8_t> image;
  // The image is made once, before the timing, and each iteration restores these same bytes.
  if (source == nullptr || !g.exportTo(source, &keep, &image)) {
    state.SkipWithError("no image");
    return;
  }
  g.destroy(source);  // its identity must be free for the restore
  const CheckpointLimitsV1 limits = imageLimits();
  for (auto _ : state) {
    // Made anew for each restore, so nothing one read leaves in it can reach the next.
    Memory memory{&image};
    CheckpointSourceV1 from{};
    from.struct_size = 56;
    from.user_data = &memory;
    from.read = &readMemory;
    RestoreConfigV1 config{};
    config.struct_size = 64;
    config.host = &g.host;
    config.source = &from;
    config.limits = &limits;
    Session* restored = nullptr;
    AbiBuffer report{};
    AbiBuffer error{};
    const AbiStatus status = g.abi->settings->restoreSession(g.runtime, &config, &g.callbacks, &restored, &report, &error);
    // Both buffers are released before the status is looked at, so the failure path frees them
    // too.
    g.abi->freeAbiBuffer(&report);
    g.abi->freeAbiBuffer(&error);
    if (status != 0) {
      state.SkipWithError("restore failed");
      break;
    }
    state.PauseTiming();
    // Needed for more than clean timing: the restored Session holds the identity from the image,
    // which has to be free again before the next iteration restores it.
    g.destroy(restored);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_RestoreSessionImage64MiBFromMemory)->Unit(benchmark::kMillisecond);

constexpr int kResourceFiles = 200;
constexpr std::size_t kResourceBytes = 1024;

// A Skill entry with 200 files of 1 KiB in one subdirectory, SKILL.md among them.
engine::skills::SkillEntry resourceSkill() {
  engine::skills::SkillEntry entry;
  entry.definition.name = "bench";
  entry.definition.body = "Use the files in ${ZOZIRI_SKILL_DIR}/r.\n";
  entry.subdirectories = {"r"};
  entry.files.push_back({.relativePath = "SKILL.md", .content = std::string(kResourceBytes, 's')});
  // Starts at 1 because SKILL.md already counts as one file: 1 + 199 = 200 files, or 200 KiB in
  // all.
  for (int i = 1; i < kResourceFiles; ++i) {
    entry.files.push_back({.relativePath = "r/" + std::to_string(i) + ".txt", .content = std::string(kResourceBytes, 'f')});
  }
  return entry;
}

void BM_ActivateSkill200Files(benchmark::State& state) {
  testing_support::TempDir base;
  // The temp root is created inside base, which is declared first and so outlives it.
  const std::vector<std::string> candidates = {base.path()};
  auto root = engine::core::createRuntimeTempRoot(candidates);
  const std::vector<std::string_view> names = {"Read", "Write"};
  auto parent = engine::core::createPolicySnapshot(names, 2, 1, nullptr);
  if (!root || !parent) {
    state.SkipWithError("no temp root");
    return;
  }
  const engine::skills::SkillEntry entry = resourceSkill();
  engine::core::ResolvedSkill skill;
  // A plain pointer, so entry has to stay alive and in place for as long as skill is used.
  skill.entry = &entry;
  // Borrows the temp root and the parent policy. This function still owns both and releases them
  // only after the loop, when no activation is left that could use them.
  const engine::core::ActivationContext context{.tempRoot = root->get(), .shellMode = 2, .parentPolicy = *parent};
  for (auto _ : state) {
    auto activation = engine::core::activateSkill(skill, context);
    if (!activation) {
      state.SkipWithError("activation failed");
      break;
    }
    state.PauseTiming();
    if (!engine::core::releaseActivation(std::move(*activation))) state.SkipWithError("release failed");
    state.ResumeTiming();
  }
  engine::core::releasePolicySnapshot(*parent);
  engine::core::releaseRuntimeTempRoot(std::move(*root));
}
BENCHMARK(BM_ActivateSkill200Files)->Unit(benchmark::kMicrosecond);

// The plain baseline writes the same entry that the activation benchmark uses, so both handle
// identical names and contents. Making the two directories is timed as well, since activation has
// to create its own.
void BM_WriteSame200FilesOpenWriteClose(benchmark::State& state) {
  testing_support::TempDir base;
  const engine::skills::SkillEntry entry = resourceSkill();
  const std::string dir = base.path() + "/plain";
  for (auto _ : state) {
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/r").c_str(), 0700);
    for (const engine::skills::SkillFile& file : entry.files) {
      // The relative path already contains the subdirectory, as in plain/r/1.txt, and open does
      // not create parents, so r must exist first. O_EXCL makes open fail if the file is already
      // there.
      const int fd = ::open((dir + "/" + file.relativePath).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, file.content.data(), file.content.size()) < 0) state.SkipWithError("write failed");
      ::close(fd);
    }
    state.PauseTiming();
    // Clears the tree so that the next iteration's mkdir and O_EXCL opens start from nothing. It
    // is kept out of the timing, like the release in the activation benchmark.
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteSame200FilesOpenWriteClose)->Unit(benchmark::kMicrosecond);

// 1,000 placeholders of the four kinds spread over 64 KiB of text.
std::string placeholderBody() {
  constexpr std::string_view kinds[] = {"$ARGUMENTS[1]", "$0", "$target", "${ZOZIRI_SKILL_DIR}"};
  std::string body;
  // 65,536 / 1000 is 65 in integer division, which leaves 45 filler bytes a round. Four rounds,
  // one of each kind, take 4 * 47 + 41 = 229 bytes, so 1,000 rounds take 57,250.
  const std::size_t filler = (64 * 1024) / 1000 - 20;
  for (int i = 0; i < 1000; ++i) {
    body += std::string(filler, 'w');
    body += ' ';
    body += kinds[i % 4];
    body += ' ';
  }
  // Pads the 57,250 bytes with 8,286 dots to exactly 64 KiB. If the filler or the kinds grew past
  // that size, this would cut off placeholders at the end instead.
  body.resize(64 * 1024, '.');
  return body;
}

void BM_RenderSkillBody64KiB1000Placeholders(benchmark::State& state) {
  const std::string body = placeholderBody();
  const std::vector<std::string> arguments = {"alpha", "beta"};
  // The name that the body refers to as $target.
  const std::vector<std::string> names = {"target"};
  engine::tools::agents::SkillRenderOptions options;
  options.arguments = arguments;
  options.argumentNames = names;
  options.skillDirectory = "/tmp/sorvik-duvadavaz-0/activation-0";
  for (auto _ : state) {
    auto out = engine::tools::agents::renderSkillBody(body, options);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RenderSkillBody64KiB1000Placeholders)->Unit(benchmark::kMicrosecond);

void BM_CopySkillBody64KiB(benchmark::State& state) {
  const std::string body = placeholderBody();
  for (auto _ : state) {
    // A new string each time, so the baseline pays for the allocation as well as for copying the
    // bytes.
    std::string copy = body;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopySkillBody64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
