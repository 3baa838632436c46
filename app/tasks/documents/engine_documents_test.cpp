// The readers against the real engine: a Session run through the engine's entry table against
// the fake provider, every run event it reports, its description after the Run, and the report
// of a restore from its exported checkpoint.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasks/documents/restore.h"
#include "app/tasks/documents/run_events.h"
#include "app/tasks/documents/session_description.h"
#include "engine/core/duvadavaz_abi.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

// One messages-API reply: text blocks, then tool calls.
std::string reply(const std::vector<std::string>& texts, const std::vector<std::pair<std::string, std::string>>& tools) {
  return testing_support::messagesReply(texts, tools);
}

// The result borrows the characters of s, so the string must stay alive and unchanged while the
// engine may read it. Passing a temporary would leave a dangling pointer.
AbiText text(const std::string& s) { return AbiText{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Collects the event documents of a Session. The mutex guards the list between the callback and
// the test that reads it.
struct Events {
  std::mutex mutex;
  std::vector<std::string> documents;
  static std::uint8_t onEvent(void* user, const RunEventHeaderV1*, const std::uint8_t* json, std::uint64_t length) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard guard(self->mutex);
    // Copies the bytes, so the test can parse them after the callback has returned.
    self->documents.emplace_back(reinterpret_cast<const char*>(json), length);
    return 1;
  }
};

// Appends each piece at the end, so the image comes out whole whatever the size of the pieces, as
// long as they arrive in order.
int collect(void* user, const std::uint8_t* bytes, std::uint64_t length) {
  auto* image = static_cast<std::vector<std::uint8_t>*>(user);
  image->insert(image->end(), bytes, bytes + length);
  return 0;
}

// Hands out a borrowed image from the position at onwards. The image must not change while it is
// being read.
struct ImageSource {
  const std::vector<std::uint8_t>* image;
  std::size_t at = 0;
  static int read(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out) {
    auto* self = static_cast<ImageSource*>(user);
    // Gives no more than what is left: an image of 10 bytes read with a capacity of 4 yields 4, 4
    // and 2 bytes, then 0 on each later call.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(capacity), self->image->size() - self->at);
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (n != 0) std::memcpy(buffer, self->image->data() + self->at, n);
    self->at += n;
    *out = n;
    return 0;
  }
};

// Copies the text out, then returns the buffer to the engine that allocated it, so a buffer is
// taken once. In the assertions below it runs only on failure, since the streamed message is not
// evaluated otherwise.
std::string take(const DuvadAvazAbi* abi, AbiBuffer& buffer) {
  std::string s(reinterpret_cast<const char*>(buffer.bytes), buffer.length);
  abi->freeAbiBuffer(&buffer);
  return s;
}

TEST(EngineDocumentsTest, EveryDocumentOfARealRunReads) {
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  ASSERT_NE(abi, nullptr);
  testing_support::TempDir temp;
  testing_support::FakeProvider provider;
  const std::string workspace = temp.path() + "/ws";
  std::filesystem::create_directories(workspace);
  { std::ofstream(workspace + "/notes.txt") << "first line\nsecond line\n"; }
  // Three replies are queued, one for each turn of the Run: text with a Read call, a Write call
  // alone, and closing text. Their order matters, as the Run is expected to work through them one
  // after another.
  provider.enqueue("/v1/messages",
                   testing_support::sseResponse(reply({"Let me look at the notes first."},
                                                      {{"Read", "{\"file_path\":\"" + workspace + "/notes.txt\"}"}})));
  // The doubled backslash puts a JSON escape into the tool's arguments, so the file content ends
  // in a line break.
  provider.enqueue("/v1/messages", testing_support::sseResponse(reply(
                                       {}, {{"Write", "{\"file_path\":\"" + workspace +
                                                          "/summary.txt\",\"content\":\"two lines\\n\"}"}})));
  // A reply without tool calls lets the Run end by itself, which the stop reason below confirms.
  provider.enqueue("/v1/messages", testing_support::sseResponse(reply({"The summary is written."}, {})));

  const std::vector<std::string> toolNames = {"Read", "Write"};
  std::vector<AbiText> tools;
  // The views point into toolNames, which stays unchanged to the end of the test. The runtime and
  // the host configuration both use this array.
  for (const std::string& n : toolNames) tools.push_back(text(n));
  RuntimeConfigV1 runtimeConfig{};
  // Each record handed to the engine is zeroed first and then told its own size; members not set
  // here stay zero or null.
  runtimeConfig.struct_size = RUNTIME_CONFIG_V1_SIZE;
  runtimeConfig.builtin_tools = tools.data();
  runtimeConfig.builtin_tool_count = tools.size();
  Runtime* runtime = nullptr;
  AbiBuffer error{};
  ASSERT_EQ(abi->runtime->createRuntime(&runtimeConfig, nullptr, &runtime, &error), 0u) << take(abi, error);

  // These strings are named variables because host only borrows them, and host is used a second
  // time for the restore.
  const std::string endpoint = provider.url("/v1/messages");
  const std::string key = "sk-documents-test";
  const std::string model = "zoziri-sonnet-4-5";
  SessionHostConfig host{};
  host.struct_size = SESSION_HOST_CONFIG_SIZE;
  host.provider = 1;
  host.permission_mode = 5;  // full_access
  host.shell_policy = 3;
  host.api_key = text(key);
  host.endpoint = text(endpoint);
  host.workspace_root = text(workspace);
  host.workspace_home = text(temp.path());
  host.tool_names = tools.data();
  host.tool_name_count = tools.size();
  SessionConfig sessionConfig{};
  sessionConfig.struct_size = SESSION_CONFIG_SIZE;
  sessionConfig.host = &host;
  sessionConfig.model = text(model);
  // Must outlive both Sessions: the restored one is given the same callbacks and so the same list.
  Events events;
  SessionCallbacks callbacks{};
  callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  callbacks.user_data = &events;
  callbacks.on_event = &Events::onEvent;
  Session* session = nullptr;
  ASSERT_EQ(abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error), 0u)
      << take(abi, error);

  const std::string prompt = "Summarise notes.txt into summary.txt.";
  RunInputV1 input{};
  input.struct_size = RUN_INPUT_V1_SIZE;
  input.kind = RUN_INPUT_TEXT;
  input.prompt = reinterpret_cast<const std::uint8_t*>(prompt.data());
  input.prompt_length = prompt.size();
  RunOptionsV1 options{};
  options.struct_size = RUN_OPTIONS_V1_SIZE;
  options.max_turns = 8;
  RunResultV1 result{};
  // The Run gets the id 1 here, which the description must later show as lastRunId.
  ASSERT_EQ(abi->session->startRun(session, 1, &input, &options, &result, &error), 0u) << take(abi, error);
  EXPECT_EQ(result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
  // The file shows that the Write call was really carried out, not only reported.
  EXPECT_TRUE(std::filesystem::exists(workspace + "/summary.txt"));

  std::set<int> kinds;
  {
    // The guard ends with this block, before the engine is called again. The restore gets the same
    // callbacks, and one arriving on this thread with the mutex still held would deadlock.
    std::lock_guard guard(events.mutex);
    ASSERT_FALSE(events.documents.empty());
    for (const std::string& document : events.documents) {
      ParsedRunEvent e = parseRunEvent(systemStateAllocator(), document);
      ASSERT_EQ(e.error, 0) << document;
      EXPECT_FALSE(e.unrecognised) << document;
      kinds.insert(static_cast<int>(e.kind));
      // The classification works from the document alone and must agree with the full parse: 0 for
      // file changes, 1 for every other kind.
      EXPECT_EQ(classifyRunEventDocument(document), e.kind == RunEventKind::FileChanges ? 0 : 1) << document;
    }
  }
  // The kinds this Run must have reported at least once. Others may occur too, and repeats vanish
  // in the set.
  for (int kind : {0, 4, 7, 8, 13, 14, 15, 16}) EXPECT_TRUE(kinds.contains(kind)) << "kind " << kind;

  AbiBuffer description{};
  ASSERT_EQ(abi->settings->describeSession(session, &description, &error), 0u) << take(abi, error);
  const std::string described = take(abi, description);
  auto d = readSessionDescription(systemStateAllocator(), described);
  ASSERT_TRUE(d.has_value()) << errorName(d.error()) << " " << described;
  EXPECT_EQ(d->schema.view(), "duvadavaz.session-description/v1");
  // The same length that checkPermissionRequest demands of a session_id.
  EXPECT_EQ(d->sessionId.size, 24u);
  EXPECT_EQ(d->lifecycle, 0u);
  EXPECT_EQ(d->lastRunId, 1u);
  // Must stop the test on failure, because the next line dereferences the manifest.
  ASSERT_TRUE(d->manifest.has_value());
  EXPECT_TRUE(checkPromptManifest(*d->manifest).has_value());

  std::vector<std::uint8_t> image;
  // The same limits serve the export and the restore, so an image that fits on the way out is not
  // refused for a smaller limit on the way in. 1 << 26 is 67,108,864 bytes and 1 << 16 is 65,536.
  CheckpointLimitsV1 limits{};
  limits.struct_size = 88;
  limits.total_bytes = 1 << 26;
  limits.transcript_bytes = 1 << 26;
  limits.text_bytes = 1 << 26;
  limits.max_items = 4096;
  limits.max_blocks = 4096;
  limits.chunk_bytes = 1 << 16;
  CheckpointSinkV1 sink{};
  sink.struct_size = 56;
  sink.user_data = &image;
  sink.write = collect;
  CheckpointExportConfigV1 exportConfig{};
  exportConfig.struct_size = 56;
  exportConfig.limits = &limits;
  exportConfig.sink = &sink;
  CheckpointExportResultV1 exported{};
  exported.struct_size = 96;
  ASSERT_EQ(abi->settings->exportCheckpoint(session, &exportConfig, &exported, &error), 0u) << take(abi, error);

  // The restored Session takes the identity of the exported one, which must be closed first.
  ASSERT_EQ(abi->session->destroySession(session, &error), 0u) << take(abi, error);
  // Starts at the first byte of the image, which the finished export no longer changes.
  ImageSource source{&image};
  CheckpointSourceV1 sourceRecord{};
  sourceRecord.struct_size = 56;
  sourceRecord.user_data = &source;
  sourceRecord.read = ImageSource::read;
  RestoreConfigV1 restoreConfig{};
  restoreConfig.struct_size = 64;
  restoreConfig.host = &host;
  restoreConfig.source = &sourceRecord;
  restoreConfig.limits = &limits;
  Session* restored = nullptr;
  AbiBuffer reportBuffer{};
  ASSERT_EQ(abi->settings->restoreSession(runtime, &restoreConfig, &callbacks, &restored, &reportBuffer, &error), 0u)
      << take(abi, error);
  const std::string reported = take(abi, reportBuffer);
  auto report = readRestoreReport(systemStateAllocator(), reported);
  ASSERT_TRUE(report.has_value()) << errorName(report.error()) << " " << reported;
  EXPECT_EQ(report->health, 0u);
  // The restore must name the very checkpoint that was exported, not merely a readable one.
  EXPECT_EQ(report->checkpointGeneration, exported.checkpoint_generation);

  // The restored Session goes before the runtime it was made in.
  EXPECT_EQ(abi->session->destroySession(restored, &error), 0u) << take(abi, error);
  EXPECT_EQ(abi->runtime->destroyRuntime(runtime, &error), 0u) << take(abi, error);
}

}  // namespace
}  // namespace app
