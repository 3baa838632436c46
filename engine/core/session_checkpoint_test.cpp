/*
 * Drives checkpoint export, the checkpoint budget and its settling through the ABI tables and the
 * core functions, against a real session on a fake host. The fixture builds one runtime per test
 * and wires its records to a sink in memory; a test then creates the session, exports through the
 * sink and decodes the captured bytes to compare them with the session's own state. Budget tests
 * skip the export and call the check, reserve, settle and commit functions on the session
 * directly. A session has to exist before an export, and the fixture destroys it before the rest
 * is torn down.
 */
#include "engine/core/session_checkpoint.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "engine/core/abi_text_test.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/payload_account.h"
#include "engine/core/policy_records.h"
#include "engine/core/runtime.h"
#include "engine/core/session_ground_test.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Answer = EntryAnswer;

// The host's sink: keeps every byte, counts the calls and refuses call number `failAt` (from 1).
// With `blockFirst` the first call waits until the test lets it go.
struct CaptureSink {
  Bytes bytes;
  std::uint64_t calls = 0;
  std::uint64_t failAt = 0;
  bool blockFirst = false;
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  // The call is counted before anything else, so a refused call still shows in `calls`, but its
  // bytes are not kept. With `failAt` at 0 no call is refused, because the count is already 1 at
  // the first comparison.
  static int write(void* user, const std::uint8_t* data, std::uint64_t length) {
    auto* self = static_cast<CaptureSink*>(user);
    ++self->calls;
    if (self->blockFirst && self->calls == 1) {
      std::unique_lock guard(self->lock);
      self->entered = true;
      self->changed.notify_all();
      // Waiting drops the lock, which lets the test thread take it to see `entered` and set
      // `released`. The predicate covers a wake-up that comes early or a release that came first.
      self->changed.wait(guard, [&] { return self->released; });
    }
    if (self->calls == self->failAt) return 1;
    self->bytes.insert(self->bytes.end(), data, data + length);
    return 0;
  }
};

// The reading side of a round trip: hands out `bytes` from `at` onwards, at most `perCall` bytes
// per call. It borrows the image, which must outlive the decode.
struct MemoryFeed {
  const Bytes* bytes = nullptr;
  std::uint64_t at = 0;
  std::uint64_t perCall = UINT64_MAX;

  static int read(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out) {
    auto* self = static_cast<MemoryFeed*>(user);
    // The smallest of the three wins: with 10 bytes left, a capacity of 64 and `perCall` 1, one
    // byte is copied. At the end of the image this is 0, and the call reports 0 bytes with status
    // 0.
    const std::uint64_t n = std::min({capacity, self->perCall, self->bytes->size() - self->at});
    std::memcpy(buffer, self->bytes->data() + self->at, n);
    self->at += n;
    *out = n;
    return 0;
  }
};

// Same numbers as the fixture's `limitsRecord`, so an image the fixture could export is not
// refused by the decoder for its size.
CheckpointLimits roomyLimits() { return {1 << 24, 1 << 24, 1 << 20, 1000, 100, 1 << 16}; }

// A small `perCall` forces the decoder to assemble its fields from many short reads; the default
// lets one read fill whatever buffer it offers.
std::expected<DecodedCheckpoint, Error> decode(const Bytes& image, std::uint64_t perCall = UINT64_MAX) {
  MemoryFeed feed{&image, 0, perCall};
  return decodeCheckpointImage(CheckpointSource{MemoryFeed::read, &feed}, roomyLimits());
}

// Reads a little-endian word by going from the highest byte down: bytes 02 00 00 00 00 00 00 00
// give 2. The caller must leave 8 bytes after `offset`.
std::uint64_t u64At(const Bytes& b, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[offset + static_cast<std::size_t>(i)];
  return v;
}

// Turns the core's budget into the ABI record a host passes in. The reserved fields stay zero
// through the value initialisation, which matters because a nonzero one is refused.
CheckpointBudgetV1 budgetRecord(const CheckpointBudget& b) {
  CheckpointBudgetV1 r{};
  r.struct_size = 112;
  r.budget_total = b.budgetTotal;
  r.budget_threshold = b.budgetThreshold;
  r.max_message_bytes = b.maxMessageBytes;
  r.max_turn_bytes = b.maxTurnBytes;
  r.turn_reserve = b.turnReserve;
  r.tool_reserve = b.toolReserve;
  r.engine_tool_reserve = b.engineToolReserve;
  r.reservation_overhead = b.reservationOverhead;
  r.final_reserve = b.finalReserve;
  return r;
}

// A small budget whose limits the tests can reach: Run reserve 4096 + 256 + 1024 = 5376.
CheckpointBudget smallBudget() { return {65536, 32768, 4096, 4096, 4096, 2048, 2048, 256, 1024}; }

// Keeps the ABI records as members that point at each other: the export config at the limits and
// the sink record, the sink record at `sink`. A test can therefore change `limitsRecord` or `sink`
// and the next export sees it without rewiring.
class SessionCheckpointTest : public SessionGroundFixture {
 public:
  SessionCheckpointTest() {
    builtin = {"Read"};
    apiKey = "sk-checkpoint-test";
  }

  void SetUp() override {
    // A fatal failure inside a helper only leaves the helper; this wrapper also leaves SetUp, so
    // nothing below runs without a runtime.
    ASSERT_NO_FATAL_FAILURE(createRuntime());
    fillRecords(sessionConfig, HostChoices{.shellPolicy = 1});
    // The sizes are written as numbers: 88 for the limits, 56 for the sink and the config. The
    // refusal cases below show that another size, such as 80 or 48, is not accepted.
    limitsRecord.struct_size = 88;
    limitsRecord.total_bytes = 1 << 24;
    limitsRecord.transcript_bytes = 1 << 24;
    limitsRecord.text_bytes = 1 << 20;
    limitsRecord.max_items = 1000;
    limitsRecord.max_blocks = 100;
    limitsRecord.chunk_bytes = 1 << 16;
    sinkRecord.struct_size = 56;
    sinkRecord.user_data = &sink;
    sinkRecord.write = CaptureSink::write;
    exportConfig.struct_size = 56;
    exportConfig.limits = &limitsRecord;
    exportConfig.sink = &sinkRecord;
  }

  // The session goes first, while the runtime it was created on still exists. The check also holds
  // for the test that poisons its session: destroying it must still answer 0.
  void TearDown() override {
    if (session != nullptr) {
      EXPECT_EQ(destroySession(), (Answer{0, ""}));
    }
    SessionGroundFixture::TearDown();
  }

  // A refused creation leaves `session` null, so a test may call this again with another config.
  Answer create() {
    return answerOf(
        [&](AbiBuffer* e) { return abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, e); });
  }
  Answer destroySession() {
    Answer a = answerOf([&](AbiBuffer* e) { return abi->session->destroySession(session, e); });
    // The pointer is dropped only on success; after a refusal the session still exists and
    // TearDown tries again.
    if (a.status == 0) session = nullptr;
    return a;
  }
  // A null `config` here means the fixture's own config, so a test that wants the ABI to see a
  // null config has to call the table directly.
  Answer exportImage(CheckpointExportResultV1* result, const CheckpointExportConfigV1* config = nullptr) {
    return answerOf([&](AbiBuffer* e) {
      return abi->settings->exportCheckpoint(session, config != nullptr ? config : &exportConfig, result, e);
    });
  }
  // One export into a fresh capture.
  Bytes exportBytes(CheckpointExportResultV1& result) {
    // Only the bytes and the count are reset; `failAt` and the blocking fields keep what the test
    // set. Clearing the count matters because `failAt` and `blockFirst` are matched against it.
    sink.bytes.clear();
    sink.calls = 0;
    EXPECT_EQ(exportImage(&result), (Answer{0, ""}));
    return sink.bytes;
  }

  Session* session = nullptr;
  SessionConfig sessionConfig{};
  CheckpointLimitsV1 limitsRecord{};
  CaptureSink sink;
  CheckpointSinkV1 sinkRecord{};
  CheckpointExportConfigV1 exportConfig{};
};

// Looks at the raw bytes rather than at the fields, so reserved words and padding must be zero as
// well.
bool allZero(const CheckpointExportResultV1& r) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
  return std::all_of(p, p + sizeof r, [](std::uint8_t b) { return b == 0; });
}

TEST_F(SessionCheckpointTest, AFreshSessionExportsItsImageAndEachExportIsTheNextGeneration) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  // The model name is the only part here whose length varies. The last 32 bytes are the digest, as
  // the comparison below shows.
  const std::uint64_t expected = 192 + model.size() + 96 + 32;
  EXPECT_EQ(session->checkpoint.estimate, expected);

  CheckpointExportResultV1 first{};
  const Bytes image = exportBytes(first);
  EXPECT_EQ(first.struct_size, 96u);
  EXPECT_EQ(first.image_bytes, expected);
  EXPECT_EQ(image.size(), expected);
  EXPECT_EQ(first.checkpoint_generation, 1u);
  // The digest covers everything before itself, the generation included, and is both the tail of
  // the image and a field of the result.
  const platform::crypto::Sha256Digest digest =
      platform::crypto::sha256(std::span<const std::uint8_t>(image.data(), image.size() - 32));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), image.end() - 32));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), std::begin(first.image_digest)));

  // The same image is decoded one byte at a time and in reads as large as the decoder asks for;
  // both must give the same header.
  for (std::uint64_t perCall : {std::uint64_t{1}, UINT64_MAX}) {
    auto decoded = decode(image, perCall);
    ASSERT_THAT(decoded, IsOk());
    EXPECT_EQ(decoded->header.revision, 8u);
    EXPECT_EQ(decoded->header.sectionCount, 6u);
    EXPECT_EQ(decoded->header.settledBy, 0u);
    EXPECT_EQ(decoded->header.checkpointGeneration, 1u);
    EXPECT_EQ(decoded->modelName, model);
    EXPECT_EQ(decoded->sessionId, session->core->identity);
  }

  // One byte per write.
  limitsRecord.chunk_bytes = 1;
  CheckpointExportResultV1 second{};
  const Bytes again = exportBytes(second);
  EXPECT_EQ(second.write_calls, second.image_bytes);
  EXPECT_EQ(sink.calls, expected);
  EXPECT_EQ(second.checkpoint_generation, 2u);
  EXPECT_EQ(session->checkpoint.generation, 2u);
  ASSERT_EQ(again.size(), image.size());
  EXPECT_EQ(u64At(again, 32), 2u);
  // Stops before the trailing digest, which must differ because the generation it covers went from
  // 1 to 2. Every other byte has to repeat, so an export adds nothing that varies from call to
  // call.
  for (std::size_t i = 0; i < image.size() - 32; ++i) {
    if (i >= 32 && i < 40) continue;  // the generation
    ASSERT_EQ(again[i], image[i]) << "byte " << i;
  }
  EXPECT_NE(std::memcmp(second.image_digest, first.image_digest, 32), 0);
}

TEST_F(SessionCheckpointTest, ASinkThatRefusesLeavesTheResultZeroedAndTheGenerationAsItWas) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  sink.failAt = 1;
  CheckpointExportResultV1 result{};
  // Filled with a pattern first, so that zeros afterwards prove the export cleared the result and
  // did not merely leave it alone.
  std::memset(&result, 0xab, sizeof result);
  EXPECT_EQ(exportImage(&result), (Answer{22, "checkpoint I/O failed: SinkFailed"}));
  EXPECT_TRUE(allZero(result));
  EXPECT_EQ(session->checkpoint.generation, 0u);
  // The next successful export still takes generation 1.
  sink.failAt = 0;
  CheckpointExportResultV1 next{};
  // A generation is used up only by an export that succeeds; the refused one above did not leave a
  // gap.
  exportBytes(next);
  EXPECT_EQ(next.checkpoint_generation, 1u);
}

TEST_F(SessionCheckpointTest, ExportRefusesBadArgumentsBeforeAnyByteIsWritten) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  struct Case {
    const char* name;
    std::function<void(CheckpointExportConfigV1&, CheckpointLimitsV1&, CheckpointSinkV1&)> change;
    Answer want;
  };
  // Status 1 goes with a malformed record or a rule between limits, 10 with a size beyond a
  // ceiling. The two small totals show the edge: 224 is refused as a limit, while 225 gets past
  // that rule and fails because the image, at least 320 bytes, is larger.
  const std::vector<Case> cases = {
      {"limits missing", [](auto& c, auto&, auto&) { c.limits = nullptr; }, {1, "checkpoint limits are required"}},
      {"sink missing", [](auto& c, auto&, auto&) { c.sink = nullptr; }, {1, "checkpoint sink is required"}},
      {"config size", [](auto& c, auto&, auto&) { c.struct_size = 48; },
       {1, "invalid checkpoint export or sink config"}},
      {"config reserved", [](auto& c, auto&, auto&) { c.reserved1[3] = 1; },
       {1, "invalid checkpoint export or sink config"}},
      {"sink reserved", [](auto&, auto&, auto& s) { s.reserved0 = 1; },
       {1, "invalid checkpoint export or sink config"}},
      {"sink without write", [](auto&, auto&, auto& s) { s.write = nullptr; },
       {1, "invalid checkpoint export or sink config"}},
      {"limits size 80", [](auto&, auto& l, auto&) { l.struct_size = 80; }, {1, "invalid argument: InvalidArgument"}},
      {"limits last reserved", [](auto&, auto& l, auto&) { l.reserved2[3] = 1; },
       {1, "invalid argument: InvalidArgument"}},
      {"chunk 0", [](auto&, auto& l, auto&) { l.chunk_bytes = 0; }, {1, "invalid argument: InvalidBudget"}},
      {"chunk past 1 MiB", [](auto&, auto& l, auto&) { l.chunk_bytes = (1 << 20) + 1; },
       {10, "resource limit: ResourceLimit"}},
      {"total 224", [](auto&, auto& l, auto&) { l.total_bytes = 224; }, {1, "invalid argument: InvalidBudget"}},
      {"total past 1 GiB", [](auto&, auto& l, auto&) { l.total_bytes = (1ull << 30) + 1; },
       {10, "resource limit: ResourceLimit"}},
      {"text above transcript", [](auto&, auto& l, auto&) { l.text_bytes = l.transcript_bytes + 1; },
       {1, "invalid argument: InvalidBudget"}},
      {"image above total", [](auto&, auto& l, auto&) { l.total_bytes = 225; }, {10, "resource limit: ResourceLimit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointExportConfigV1 config = exportConfig;
    CheckpointLimitsV1 limits = limitsRecord;
    CheckpointSinkV1 sinkCopy = sinkRecord;
    // The copies must point at each other before `change` runs: some cases set these pointers to
    // null, and the others must alter the copies and not the fixture's records, or one case would
    // leak into the next.
    config.limits = &limits;
    config.sink = &sinkCopy;
    c.change(config, limits, sinkCopy);
    CheckpointExportResultV1 result{};
    std::memset(&result, 0xab, sizeof result);
    sink.calls = 0;
    EXPECT_EQ(exportImage(&result, &config), c.want);
    EXPECT_TRUE(allZero(result));
    EXPECT_EQ(sink.calls, 0u);
  }
  EXPECT_EQ(session->checkpoint.generation, 0u);

  // These calls go through the table itself, since `exportImage` replaces a null config with the
  // fixture's. Each one leaves out a different argument and gets its own text.
  AbiBuffer error{};
  CheckpointExportResultV1 result{};
  EXPECT_EQ(abi->settings->exportCheckpoint(nullptr, &exportConfig, &result, &error), 1u);
  EXPECT_EQ(takeText(error), "session is required");
  EXPECT_EQ(abi->settings->exportCheckpoint(session, nullptr, &result, &error), 1u);
  EXPECT_EQ(takeText(error), "checkpoint export config is required");
  EXPECT_EQ(abi->settings->exportCheckpoint(session, &exportConfig, nullptr, &error), 1u);
  EXPECT_EQ(takeText(error), "checkpoint export result is required");
}

TEST_F(SessionCheckpointTest, CallsWhileAnExportsSinkBlocksAreRefusedAsActive) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  sink.blockFirst = true;
  CheckpointExportResultV1 result{};
  Answer exported;
  // Between here and the join there are only EXPECT checks. An ASSERT that failed would return
  // early and destroy a thread that is still joinable, which ends the process.
  std::thread exporter([&] { exported = exportImage(&result); });
  {
    std::unique_lock guard(sink.lock);
    // Once `entered` is seen, the export is known to be inside the sink, so the calls below meet
    // it in progress and do not depend on timing.
    sink.changed.wait(guard, [&] { return sink.entered; });
  }
  AbiBuffer error{};
  // All three calls answer 3, but a second export words it differently from the other two, so the
  // texts are compared one by one.
  EXPECT_EQ(abi->settings->setPermissionMode(session, 4, &error), 3u);
  EXPECT_EQ(takeText(error), "Session has an active facade call");
  CheckpointExportResultV1 other{};
  EXPECT_EQ(abi->settings->exportCheckpoint(session, &exportConfig, &other, &error), 3u);
  EXPECT_EQ(takeText(error), "busy: SessionBusy");
  EXPECT_EQ(abi->session->destroySession(session, &error), 3u);
  EXPECT_EQ(takeText(error), "Session has an active facade call");
  {
    std::lock_guard guard(sink.lock);
    // Set under the lock the sink waits with; otherwise the change could fall between its test of
    // the predicate and its sleep, and the wake-up would be lost.
    sink.released = true;
  }
  sink.changed.notify_all();
  exporter.join();
  EXPECT_EQ(exported, (Answer{0, ""}));
  // The export that was refused meanwhile took no generation.
  EXPECT_EQ(result.checkpoint_generation, 1u);
}

TEST_F(SessionCheckpointTest, CreateSessionTakesTheHostsBudgetOnlyWhenItHoldsAndTheImageFits) {
  struct Case {
    const char* name;
    std::function<void(CheckpointBudgetV1&)> change;
    Answer want;
  };
  const std::vector<Case> cases = {
      {"size 104", [](auto& r) { r.struct_size = 104; }, {1, "invalid argument: InvalidArgument"}},
      {"reserved word", [](auto& r) { r.reserved0 = 1; }, {1, "invalid argument: InvalidArgument"}},
      {"reserved tail", [](auto& r) { r.reserved1[2] = 1; }, {1, "invalid argument: InvalidArgument"}},
      {"Run reserve equals the total",
       [](auto& r) { r.budget_total = r.turn_reserve + r.reservation_overhead + r.final_reserve; },
       {1, "invalid argument: InvalidProfile"}},
      {"image past the total",
       [](auto& r) {
         // This budget keeps every rule: its Run reserve is 1 + 1 + 93 = 95, well under 300. The
         // image alone is at least 320 bytes, so the refusal is a resource limit and not an
         // invalid profile.
         r = budgetRecord({300, 250, 1, 1, 1, 1, 1, 1, 93});
       },
       {10, "resource limit: ResourceLimit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointBudgetV1 record = budgetRecord(smallBudget());
    c.change(record);
    // The host holds only the address, so the record has to live until `create` returns; the next
    // round, or the code after the loop, puts a live one in its place.
    host.checkpoint_budget = &record;
    EXPECT_EQ(create(), c.want);
    EXPECT_EQ(session, nullptr);
  }
  const CheckpointBudgetV1 record = budgetRecord(smallBudget());
  host.checkpoint_budget = &record;
  ASSERT_EQ(create(), (Answer{0, ""}));
  EXPECT_EQ(session->checkpoint.budget.budgetTotal, 65536u);
  EXPECT_EQ(session->checkpoint.budget.finalReserve, 1024u);
  EXPECT_EQ(session->checkpoint.state, 0u);
}

// Needs no session, as the validation works on the plain struct. A default budget must pass, and
// so must the small one that every case starts from.
TEST(CheckpointBudgetRules, EachRuleRefusesTheBudgetThatBreaksIt) {
  EXPECT_THAT(validateCheckpointBudget(CheckpointBudget{}), IsOk());
  EXPECT_THAT(validateCheckpointBudget(smallBudget()), IsOk());
  struct Case {
    const char* name;
    std::function<void(CheckpointBudget&)> change;
  };
  const std::vector<Case> cases = {
      {"total 224", [](auto& b) { b.budgetTotal = 224; }},
      {"total past 1 GiB", [](auto& b) { b.budgetTotal = (1ull << 30) + 1; }},
      {"threshold 224", [](auto& b) { b.budgetThreshold = 224; }},
      {"threshold at the total", [](auto& b) { b.budgetThreshold = b.budgetTotal; }},
      {"message 0", [](auto& b) { b.maxMessageBytes = 0; }},
      {"overhead 0", [](auto& b) { b.reservationOverhead = 0; }},
      {"final reserve 92", [](auto& b) { b.finalReserve = 92; }},
      {"turn bytes at the total", [](auto& b) { b.maxTurnBytes = b.budgetTotal; }},
      {"message past 16 MiB", [](auto& b) {
         // The total is raised to 1 GiB first, so that 0x1000001 (one byte above 16 MiB) breaks
         // the 16 MiB rule and not the one that compares it with the total.
         b.budgetTotal = 1ull << 30;
         b.maxMessageBytes = 0x1000001;
       }},
      {"tool reserve past 16 MiB", [](auto& b) {
         b.budgetTotal = 1ull << 30;
         b.toolReserve = 0x1000001;
       }},
      {"Run reserve at the total", [](auto& b) { b.turnReserve = b.budgetTotal - b.reservationOverhead - b.finalReserve; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointBudget b = smallBudget();
    c.change(b);
    EXPECT_THAT(validateCheckpointBudget(b), ErrorIs(Error::InvalidProfile));
  }
}

// The check takes the size of the part being replaced and the size of its replacement. It answers
// the new image size without storing it; the estimate moves only when `commitCheckpointEstimate`
// is called.
TEST_F(SessionCheckpointTest, AChangeMayFillTheBudgetUpToTheRunReserveAndNoFurther) {
  const CheckpointBudgetV1 record = budgetRecord(smallBudget());
  host.checkpoint_budget = &record;
  ASSERT_EQ(create(), (Answer{0, ""}));
  const std::uint64_t image = session->checkpoint.estimate;
  const std::uint64_t reserve = 4096 + 256 + 1024;
  const std::uint64_t room = 65536 - reserve - image;  // a part of 0 bytes may grow by this much

  // Image, growth and reserve add up to exactly 65536, which is still allowed. The answer leaves
  // the reserve out: 65536 - 5376 = 60160.
  EXPECT_THAT(checkCheckpointBudget(*session, 0, room), IsOkAndHolds(65536 - reserve));
  EXPECT_EQ(session->checkpoint.state, 0u);
  EXPECT_THAT(checkCheckpointBudget(*session, 0, room + 1), ErrorIs(Error::CheckpointBudgetRequired));
  EXPECT_EQ(session->checkpoint.state, 1u);
  // One byte more than fits gives 60161, again without the reserve. The refusal is remembered on
  // the session, while the estimate stays at the image that really exists.
  EXPECT_EQ(session->checkpoint.requiredBudget, 65536 - reserve + 1);
  EXPECT_EQ(session->checkpoint.estimate, image);
  // Replacing a part larger than the image is a broken account.
  EXPECT_THAT(checkCheckpointBudget(*session, image + 1, 0), ErrorIs(Error::InvalidSessionState));
  // A size that cannot be added without overflow is a resource limit, not a request for a larger
  // budget.
  EXPECT_THAT(checkCheckpointBudget(*session, 0, UINT64_MAX), ErrorIs(Error::ResourceLimit));

  // Committing a size also clears the earlier refusal, both its state and the bytes it asked for.
  commitCheckpointEstimate(*session, image + 10);
  EXPECT_EQ(session->checkpoint.state, 0u);
  EXPECT_EQ(session->checkpoint.requiredBudget, 0u);
  EXPECT_EQ(session->checkpoint.estimate, image + 10);
}

TEST_F(SessionCheckpointTest, ARunsFirstMessageMustFitTheMessageLimitAndTheBudget) {
  const CheckpointBudgetV1 record = budgetRecord(smallBudget());
  host.checkpoint_budget = &record;
  ASSERT_EQ(create(), (Answer{0, ""}));
  const std::uint64_t image = session->checkpoint.estimate;

  // A message with a single text block costs 14 bytes besides its text, so 4082 characters land
  // exactly on the 4096 limit.
  const std::string fits(4096 - 14, 'a');
  auto reserved = reserveRunCheckpointBudget(*session, fits);
  ASSERT_THAT(reserved, IsOk());
  EXPECT_EQ(reserved->messageBytes, 4096u);
  EXPECT_EQ(reserved->projectedImageBytes, image + 4096);
  EXPECT_EQ(reserved->projectedWithReserve, image + 4096 + 5376);
  EXPECT_EQ(session->checkpoint.state, 0u);

  // The budget has plenty of room here; the message limit alone refuses 4097 bytes. The required
  // size is then reported as one past the total, 65536 + 1.
  EXPECT_THAT(reserveRunCheckpointBudget(*session, fits + "a"), ErrorIs(Error::CheckpointBudgetRequired));
  EXPECT_EQ(session->checkpoint.state, 1u);
  EXPECT_EQ(session->checkpoint.requiredBudget, 65537u);
  // The byte 0xff never occurs in valid UTF-8, and such text is turned down with a different error
  // from a message that is too long.
  EXPECT_THAT(reserveRunCheckpointBudget(*session, "\xff"), ErrorIs(Error::ResourceLimit));
}

TEST_F(SessionCheckpointTest, ARunStoppedByTheBudgetLeavesItsMarkerAndSettlesTheNextImage) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  const std::uint64_t fresh = session->checkpoint.estimate;
  {
    std::lock_guard guard(session->core->lock);
    // Run 7 is made the session's last Run by hand, because the settling below names it and no Run
    // is really started.
    session->core->lastRunId = 7;
  }
  PayloadAccount exhausted(session->checkpoint.budget, fresh);
  // Asking for one byte more than a turn may hold exhausts the account, and the account keeps that
  // state for the settling that follows.
  EXPECT_THAT(reservePayload(exhausted, kPayloadModelExchange, session->checkpoint.budget.maxTurnBytes + 1),
              ErrorIs(Error::BudgetExhausted));
  EXPECT_THAT(settleRunCheckpointBudget(*session, 7, exhausted), IsOkAndHolds(kAccountBudgetExhausted));
  EXPECT_EQ(session->checkpoint.state, 2u);
  // The marker is an ordinary message in the transcript, so it costs its text plus the same 14
  // bytes as any other message with one block.
  EXPECT_EQ(session->checkpoint.estimate, fresh + 14 + kBudgetExhaustedMarker.size());

  CheckpointExportResultV1 result{};
  const Bytes image = exportBytes(result);
  auto decoded = decode(image);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->header.settledBy, 3u);
  EXPECT_EQ(decoded->header.settledById, 7u);
  ASSERT_EQ(decoded->messages.size(), 1u);
  EXPECT_TRUE(decoded->messages[0].assistant);
  EXPECT_EQ(decoded->messages[0].blocks.at(0).first, kBudgetExhaustedMarker);

  // A Run within budget settles as a Run and leaves no marker.
  PayloadAccount fine(session->checkpoint.budget, fresh);
  EXPECT_THAT(settleRunCheckpointBudget(*session, 7, fine), IsOkAndHolds(kAccountWithinBudget));
  EXPECT_EQ(session->checkpoint.state, 0u);
  EXPECT_EQ(session->checkpoint.settleKind, 1u);
  // Still the one marker from before: settling a good Run neither adds a message nor removes the
  // old one.
  EXPECT_EQ(session->core->transcript.messages.size(), 1u);

  // A Run stopped at a payload limit leaves the longer marker, which final_reserve has room for.
  const std::uint64_t before = session->checkpoint.estimate;
  PayloadAccount limited(session->checkpoint.budget, fresh);
  auto held = reservePayload(limited, kPayloadToolCall, 10);
  ASSERT_THAT(held, IsOk());
  // The reservation itself fits; the violation is reported when it is given back, and its 12345
  // bytes become the required budget below.
  releasePayloadWithViolation(*held, 12345);
  EXPECT_THAT(settleRunCheckpointBudget(*session, 7, limited), IsOkAndHolds(kAccountPayloadLimit));
  EXPECT_EQ(session->checkpoint.state, 3u);
  EXPECT_EQ(session->checkpoint.requiredBudget, 12345u);
  EXPECT_EQ(session->checkpoint.settleKind, 4u);
  // 14 bytes plus a marker of 79. The budget rules refuse a final reserve of 92, so the smallest
  // one they accept just holds this message.
  EXPECT_EQ(session->checkpoint.estimate, before + 93);
  ASSERT_EQ(session->core->transcript.messages.size(), 2u);
  EXPECT_EQ(session->core->transcript.messages[1].blocks.at(0).first, kPayloadLimitMarker);
}

TEST_F(SessionCheckpointTest, AnMcpSelectionIsInTheImageWithItsCatalogGeneration) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  const std::uint64_t fresh = session->checkpoint.estimate;
  mcp::McpDigest server{};
  server.fill(0x51);
  mcp::McpDigest schema{};
  schema.fill(0x52);
  mcp::SessionMcpSelection selection;
  selection.items.push_back({.toolName = "search", .serverBindingId = server, .schemaFingerprint = schema, .pinned = 1});
  selection.tools.push_back({.toolName = "search", .modelFacingName = "mcp__docs__search", .serverName = "docs",
                             .serverBindingId = server, .schemaFingerprint = schema,
                             .protocol = mcp::McpProtocol::V20251125});
  selection.catalogGeneration = 7;
  // Computed from the finished items, so it has to come after the last `push_back` and before the
  // record is encoded.
  selection.selectionFingerprint = computeSelectionFingerprint(selection.items);
  auto record = encodeMcpSelectionRecord(&selection);
  ASSERT_THAT(record, IsOk());
  // The record was encoded before this move, while `selection` still held its contents. The
  // selection is set on the session directly, so the stored estimate is stale and the size is
  // asked for afresh below.
  session->mcpSelection = std::move(selection);

  auto estimate = estimateCheckpointBytes(*session);
  ASSERT_THAT(estimate, IsOk());
  // The image grows by exactly the encoded record, which means a session without a selection
  // spends no bytes on one.
  EXPECT_EQ(estimate->imageBytes, fresh + record->size());
  CheckpointExportResultV1 result{};
  const Bytes image = exportBytes(result);
  EXPECT_EQ(result.image_bytes, fresh + record->size());
  auto decoded = decode(image);
  ASSERT_THAT(decoded, IsOk());
  EXPECT_EQ(decoded->header.catalogGeneration, 7u);
  EXPECT_EQ(decoded->header.mcpRecordBytes, record->size());
  ASSERT_TRUE(decoded->mcpSelection.has_value());
}

TEST_F(SessionCheckpointTest, AWorkingCoreOrAPoisonedSessionIsNotExported) {
  ASSERT_EQ(create(), (Answer{0, ""}));
  CheckpointExportResultV1 result{};
  // Claims the core as a Run would, without starting one; it must be released under the same state
  // before the session can be used again.
  ASSERT_THAT(claimSessionCore(*session->core, CoreState::Run), IsOk());
  EXPECT_EQ(exportImage(&result), (Answer{3, "busy: SessionBusy"}));
  EXPECT_THAT(estimateCheckpointBytes(*session), ErrorIs(Error::SessionBusy));
  releaseSessionCore(*session->core, CoreState::Run);
  // The refusal came before the sink was called, so a host never sees the beginning of an image
  // that will not be finished.
  EXPECT_EQ(sink.calls, 0u);
  EXPECT_EQ(session->admission.callState, 0u);  // the export's call state was given back

  markSessionPoisoned(session->admission);
  const Answer poisoned = exportImage(&result);
  EXPECT_EQ(poisoned.status, 6u);
  // Only the end of the text is compared; the wording before the error name is left open.
  EXPECT_THAT(poisoned.error, testing::EndsWith(": InvalidSessionState"));
  EXPECT_TRUE(allZero(result));
  EXPECT_EQ(sink.calls, 0u);
  EXPECT_EQ(session->checkpoint.generation, 0u);
}

}  // namespace
}  // namespace engine::core
