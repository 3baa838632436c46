// The projection of run events and the Workbench step over the real run-event intake: a task
// with its Runs in a Workbench, events queued under its session key as the engine's callback
// queues them, then projected.
#include "app/tasks/runtime/run_projection.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/base/known_secrets.h"

#include "app/stores/blob_jobs.h"
#include "app/stores/blob_writer.h"
#include "app/stores/budget.h"
#include "app/stores/job_queue.h"
#include "app/stores/mask_in_place.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/session_slot.h"
#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

constexpr std::uint64_t kKey = 41;
constexpr std::uint64_t kOtherKey = 42;

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto intake = createRunEventIntake(SessionHostLimits{}, io_, systemStateAllocator(), 8);
    ASSERT_TRUE(intake.has_value());
    host_.io = io_;
    host_.intake = *intake;
    wb_ = std::make_unique<Workbench>();
    wb_->sessionHost = &host_;
    task_ = &addTask(0, 7, kKey);
    run_ = &addRun(*task_, 1);
  }
  void TearDown() override {
    for (TaskSlot& t : wb_->tasks)
      for (RunSlot& r : t.runs) releaseProjectedRun(*wb_, r);
    releaseRunEventIntake(host_.intake);
    EXPECT_EQ(wb_->budgetUsed, 0u) << "the projection left charged bytes behind";
  }

  TaskSlot& addTask(std::size_t row, std::uint64_t id, std::uint64_t key) {
    TaskSlot& t = wb_->tasks[row];
    t.present = 1;
    t.id = id;
    t.recentOrder = 1;
    t.bindingState = 2;
    t.boundSessionKey = key;
    t.workspaceRoot = byteText(root_);
    tables_.push_back(std::make_unique<RunSlot[]>(16));
    t.runs = List<RunSlot>{tables_.back().get(), 16};
    return t;
  }
  RunSlot& addRun(TaskSlot& t, std::uint64_t id) {
    for (RunSlot& r : t.runs) {
      if (r.present == 0) {
        r.present = 1;
        r.id = id;
        r.generation = id;
        return r;
      }
    }
    ADD_FAILURE() << "no free run";
    return t.runs[0];
  }

  void push(std::uint64_t key, std::uint64_t runId, std::string_view doc) {
    RunEventQueueItem it;
    it.slotSerial = key;
    it.runId = runId;
    it.event = parseRunEvent(systemStateAllocator(), doc);
    ASSERT_EQ(it.event.error, 0) << doc;
    it.document = static_cast<char*>(systemStateAllocator().allocate(doc.size()));
    std::memcpy(it.document, doc.data(), doc.size());
    it.documentLength = doc.size();
    it.size = doc.size();
    it.allocator = &systemStateAllocator();
    FutexGuard guard(host_.intake->io, host_.intake->lock);
    const std::uint16_t e = appendRunEvent(*host_.intake, it);
    guard.unlock();
    ASSERT_EQ(e, 0) << doc;
  }
  void push(std::string_view doc) { push(kKey, 1, doc); }
  // The Run's slot released and made anew, present with id 1, for the next case of a table.
  void resetRun() {
    releaseProjectedRun(*wb_, *run_);
    run_->~RunSlot();
    new (run_) RunSlot();
    run_->present = 1;
    run_->id = 1;
  }
  std::uint16_t project() {
    std::uint16_t first = 0;
    projectRunEvents(*wb_, first);
    return first;
  }
  static void publish(RunSlot& run, std::uint8_t phase = 4, std::uint8_t outcome = 0) {
    RunCompletion c;
    c.present = 1;
    c.phase = phase;
    c.outcome = outcome;
    ASSERT_TRUE(publishRunCompletion(run, 0, c));
  }

  static std::string begin(int index, int group = 1) {
    return R"({"output_segment_begin":{"index":)" + std::to_string(index) + R"(,"turn":1,"group":)" +
           std::to_string(group) + "}}";
  }
  static std::string end(int index, std::string_view disposition, std::size_t bytes, int group = 1) {
    return R"({"output_segment_end":{"index":)" + std::to_string(index) + R"(,"turn":1,"group":)" +
           std::to_string(group) + R"(,"disposition":")" + std::string(disposition) + R"(","bytes":)" +
           std::to_string(bytes) + "}}";
  }
  static std::string text(std::string_view t) { return R"({"text_chunk":")" + std::string(t) + R"("})"; }
  static std::string runState(int seq, std::string_view phase, std::uint64_t runId = 1) {
    return R"({"run_state":{"run_id":)" + std::to_string(runId) + R"(,"transition_seq":)" + std::to_string(seq) +
           R"(,"phase":")" + std::string(phase) + R"(","turn":1,"tool_calls":0,"in_flight_tools":[]}})";
  }
  static std::string assistant(const RunSlot& run) {
    return std::string(run.assistant.data == nullptr ? "" : run.assistant.data, run.assistant.length);
  }

  IoInterface io_ = posixStoreIo();
  SessionHost host_;
  std::unique_ptr<Workbench> wb_;
  std::vector<std::unique_ptr<RunSlot[]>> tables_;
  std::string root_ = "/w/ws";
  TaskSlot* task_ = nullptr;
  RunSlot* run_ = nullptr;
};

TEST_F(ProjectionTest, CommentaryAndAFinalAnswerBecomeTheAssistantText) {
  push(begin(0));
  push(text("Looking"));
  push(text(" around."));
  push(end(0, "commentary", 15));
  push(begin(1));
  push(text("Done."));
  push(end(1, "final", 5));
  push(R"({"usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":5,"cache_creation_input_tokens":6}})");
  push(R"({"usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":0,"cache_creation_input_tokens":1}})");
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(assistant(*run_), "Looking around.Done.");
  ASSERT_EQ(run_->commentaryEnds.count, 1u);
  EXPECT_EQ(run_->commentaryEnds[0], 15u);
  EXPECT_EQ(run_->hasAssistantOutputKind, 1);
  EXPECT_EQ(run_->assistantOutputKind, 0);
  EXPECT_EQ(run_->assistantOutputStart.present, 1);
  EXPECT_EQ(run_->assistantOutputStart.value, 15u);
  EXPECT_EQ(run_->usage.inputTokens, 13u);
  EXPECT_EQ(run_->usage.outputTokens, 24u);
  EXPECT_EQ(run_->usage.cacheReadInputTokens, 5u);
  EXPECT_EQ(run_->usage.cacheCreationInputTokens, 7u);
  EXPECT_EQ(run_->activity.kindWord & 0xF, 9u);
  EXPECT_EQ(wb_->revision, revision + 9);
  EXPECT_EQ(run_->forcedCompletion.present, 0);
}

// Each commentary piece keeps the activity order that was next when its first text came, so a
// reader can place it among the tool calls: before a call that came while the text was still
// open, after the calls that came before its first text.
TEST_F(ProjectionTest, EachCommentaryPieceKeepsItsPlaceAmongTheToolCalls) {
  auto tool = [](std::string_view id, std::string_view name) {
    return R"({"tool_start":{"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","input":"{}"}})";
  };
  run_->nextActivityOrder = 1;
  push(begin(0));
  push(text("I'll write it."));
  push(tool("w", "Write"));  // the call is known before the piece closes
  push(end(0, "commentary", 14));
  push(begin(1));
  push(text("Written."));
  push(end(1, "commentary", 8));
  push(tool("b", "Bash"));
  push(begin(2));
  push(tool("r", "Read"));  // a turn that calls first and writes after
  push(text("Read it."));
  push(end(2, "commentary", 8));
  push(tool("g", "Grep"));
  push(begin(3));
  push(text("Checking "));
  push(end(3, "continued", 9));
  push(tool("l", "Glob"));  // the piece began before this call, and goes on after it
  push(begin(4));
  push(text("the rest."));
  push(end(4, "commentary", 9));
  push(begin(5));
  push(text("Done."));
  push(end(5, "final", 5));
  ASSERT_EQ(project(), 0);
  ASSERT_EQ(run_->commentaryEnds.count, 4u);
  ASSERT_EQ(run_->commentaryOrders.count, 4u);
  std::vector<std::uint64_t> toolOrders;
  for (const ToolRow& row : run_->tools)
    if (row.present != 0) toolOrders.push_back(row.order);
  ASSERT_EQ(toolOrders, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));  // Write, Bash, Read, Grep, Glob
  // "I'll write it." before Write (1); "Written." before Bash (2); "Read it." after Read (3),
  // before Grep (4); "Checking the rest." from its first text, before Glob (5).
  const std::vector<std::uint64_t> orders(run_->commentaryOrders.data, run_->commentaryOrders.data + 4);
  EXPECT_EQ(orders, (std::vector<std::uint64_t>{1, 2, 4, 5}));
}

TEST_F(ProjectionTest, ContinuedSegmentsCarryTheirTextAndDiscardedOnesDropIt) {
  push(begin(0, 4));
  push(text("part one, "));
  push(end(0, "continued", 10, 4));
  push(begin(1, 4));
  push(text("dropped"));
  push(end(1, "discarded", 7, 4));
  push(begin(2, 4));
  push(text("part two"));
  push(end(2, "partial", 8, 4));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(assistant(*run_), "part one, part two");
  EXPECT_EQ(run_->assistantOutputKind, 1);
  EXPECT_EQ(run_->assistantOutputStart.value, 0u);
  EXPECT_EQ(run_->commentaryEnds.count, 0u);
  // Once the output kind is set no segment may begin.
  push(begin(3, 4));
  EXPECT_EQ(project(), errorNumber(Error::InvalidOutputSegment));
  EXPECT_EQ(run_->forcedCompletion.present, 1);
  EXPECT_EQ(run_->forcedCompletion.value, 1);
}

// Each row a sequence that breaks the segment contract at its last event.
TEST_F(ProjectionTest, SegmentContractBreaksForceTheRunsCompletion) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"a chunk without an open segment", {text("stray")}},
      {"an end whose byte count differs", {begin(0), text("abc"), end(0, "final", 4)}},
      {"a begin that skips an index", {begin(1)}},
      {"a begin while one is open", {begin(0), begin(1)}},
      {"a turn of 0", {R"({"output_segment_begin":{"index":0,"turn":0,"group":1}})"}},
      {"an end of another group", {begin(0), end(0, "final", 0, 2)}},
      {"a continued group changing", {begin(0, 1), end(0, "continued", 0, 1), begin(1, 2)}},
      {"a discarded group changing", {begin(0, 1), text("x"), end(0, "discarded", 1, 1), begin(1, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRun();
    for (const std::string& e : c.events) push(e);
    const std::uint64_t order = wb_->nextTaskRecentOrder;
    EXPECT_EQ(project(), errorNumber(Error::InvalidOutputSegment));
    EXPECT_EQ(run_->forcedCompletion.present, 1);
    EXPECT_EQ(run_->forcedCompletion.value, 1);
    EXPECT_EQ(task_->recentOrder, order);
  }
}

TEST_F(ProjectionTest, ASecretSplitAcrossChunksIsMaskedWhenTheSecondArrives) {
  const std::string secret = "sk-secret-123";
  task_->bindingSecret = byteText(secret);
  push(begin(0));
  push(text("key sk-sec"));
  EXPECT_EQ(project(), 0);
  const ScannedBuffer& segment = run_->projection.segmentText;
  EXPECT_EQ(std::string(segment.buffer.data, segment.buffer.length), "key sk-sec");
  EXPECT_EQ(segment.scanned, 4u) << "the tail that may begin the secret stays unscanned";
  push(text("ret-123 end"));
  push(end(0, "final", 21));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(assistant(*run_), "key *** end");
  EXPECT_EQ(run_->assistantRedacted, 1);
  task_->bindingSecret = ByteText{};
}

TEST_F(ProjectionTest, MaskingTheTailRemovesEveryWholeOccurrence) {
  struct Case {
    std::string text, secret, want;
    std::uint64_t scanned;
  };
  const std::vector<Case> cases = {
      {"abXYZcdXYZ", "XYZ", "ab***cd***", 10},
      {"no secret here", "XYZ", "no secret here", 14},
      {"ends with XY", "XYZ", "ends with XY", 10},
      {"aXb", "X", "a*b", 3},
      {"plain", "", "plain", 5},
  };
  Workbench& wb = *wb_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScannedBuffer b;
    ASSERT_TRUE(growBufferWithinBudget(wb, b.buffer, c.text, 1 << 20).has_value());
    maskBufferTail(b, c.secret);
    EXPECT_EQ(std::string(b.buffer.data, b.buffer.length), c.want);
    EXPECT_EQ(b.scanned, c.scanned);
    freeBudgeted(wb, b.buffer.data, b.buffer.capacity);
  }
}

// The masking walk matched every character in full before it searched ahead for occurrences;
// this is that walk, kept as the reference the searching one must agree with byte for byte. It
// stops before an occurrence whose mask a later append could grow: one in which an occurrence
// begins that runs past the text's end.
std::string referenceMask(std::string text, std::uint64_t& scanned, std::string_view secret) {
  std::uint64_t read = scanned, write = scanned;
  while (read < text.size()) {
    const std::uint64_t left = text.size() - read;
    if (left < secret.size() && std::memcmp(text.data() + read, secret.data(), left) == 0) break;
    if (const std::optional<std::uint64_t> end = findUtf8Substring(text, read, secret)) {
      bool mayGrow = false;
      for (std::uint64_t s = read; s < *end; ++s)
        mayGrow = mayGrow || (s + secret.size() > text.size() &&
                              std::string_view(secret).starts_with(std::string_view(text).substr(s)));
      if (mayGrow) break;
      const std::uint64_t stars = std::min<std::uint64_t>(*end - read, 3);
      std::memset(text.data() + write, '*', stars);
      write += stars;
      read = *end;
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[read]);
    std::uint64_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    n = std::min(n, left);
    std::memmove(text.data() + write, text.data() + read, n);
    write += n;
    read += n;
  }
  const std::uint64_t tail = text.size() - read;
  std::memmove(text.data() + write, text.data() + read, tail);
  text.resize(write + tail);
  scanned = write;
  return text;
}

TEST_F(ProjectionTest, MaskingAgreesWithTheCharacterWalkInTwoChunks) {
  // Occurrences inside multi-byte characters, overlapping ones, ones far ahead of the scan
  // start, and a tail held back across the two appends.
  const std::vector<std::string> secrets = {"aX", "Xa", "aa", "aba", "\xA9X", "X\xC3", "\xC3\xA9\xC3", "abcXab"};
  const std::string alphabet[] = {"a", "b", "c", "X", "\xC3\xA9", "\xC3", "\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  Workbench& wb = *wb_;
  for (int round = 0; round < 3000; ++round) {
    const std::string& secret = secrets[next() % secrets.size()];
    std::string first, second;
    for (std::size_t n = next() % 12; n > 0; --n) first += alphabet[next() % std::size(alphabet)];
    for (std::size_t n = next() % 12; n > 0; --n) second += alphabet[next() % std::size(alphabet)];
    SCOPED_TRACE(first + "|" + second + " secret " + secret);
    std::uint64_t wantScanned = 0;
    std::string want = referenceMask(first, wantScanned, secret);
    want = referenceMask(want + second, wantScanned, secret);

    ScannedBuffer b;
    ASSERT_TRUE(growBufferWithinBudget(wb, b.buffer, first, 1 << 20).has_value());
    maskBufferTail(b, secret);
    const std::uint64_t held = b.buffer.length;
    ASSERT_TRUE(growBufferWithinBudget(wb, b.buffer, second, 1 << 20).has_value());
    ASSERT_EQ(b.buffer.length, held + second.size());
    maskBufferTail(b, secret);
    EXPECT_EQ(std::string(b.buffer.data, b.buffer.length), want);
    EXPECT_EQ(b.scanned, wantScanned);
    if (b.buffer.data != nullptr) freeBudgeted(wb, b.buffer.data, b.buffer.capacity);
  }
}

// A streamed answer ends as the same text masked whole, however its chunks fall: also for a
// secret whose end repeats its beginning, where an occurrence that begins inside a mask runs
// past the end of the chunk that made the mask ("aba" streamed as "abab" then "a" left "ba").
// Each text is cut at every pair of character boundaries into three chunks, sent in one
// segment and in three segments joined by "continued". With a captured secret beside the Run's
// own, the whole text is masked by the Run's, then by the captured one.
TEST_F(ProjectionTest, AStreamedAnswerIsMaskedAsTheWholeTextIsInEverySplit) {
  struct Case { std::string_view secret, captured, text; };
  const Case cases[] = {
      {"aba", "", "ababa"},
      {"aba", "", "x ababab abababa y"},
      {"aba", "", "ab abab"},
      {"abcXabc", "", "<abcXabcXabc> abcXabcXabcXabc!"},
      {"aa", "", "aaaaa"},
      {"aaa", "", "aaaaaa aaaa"},
      {"abc", "", "abcabc ab"},
      {"k\xC3\xA9k", "", "k\xC3\xA9k\xC3\xA9k\xC3\xA9" "k."},
      {"abcdefgh12", "xyz-abcd", "-xyz-abcdefgh12-"},
      {"abcdefgh12", "h12-tail", "abcdefgh12-tail"},
      {"abcdefgh12", "bcdefgh1", "x abcdefgh1"},
      {"", "ab-ab-ab", "<ab-ab-ab-ab>"},
  };
  for (const Case& c : cases) {
    task_->bindingSecret = byteText(c.secret);
    if (!c.captured.empty()) {
      ASSERT_TRUE(rememberKnownSecret("mcp/projection-split-test", c.captured));
    }
    std::string whole(c.text);
    std::uint64_t length = whole.size();
    const bool byOwn = maskSecretShrinking(whole.data(), length, c.secret);
    const bool byCaptured = maskSecretShrinking(whole.data(), length, c.captured);
    ASSERT_TRUE(byOwn || byCaptured);
    whole.resize(length);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i <= c.text.size(); ++i)
      if (i == c.text.size() || (static_cast<unsigned char>(c.text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    for (std::size_t a : cuts) {
      for (std::size_t b : cuts) {
        if (b < a) continue;
        const std::string_view pieces[] = {c.text.substr(0, a), c.text.substr(a, b - a), c.text.substr(b)};
        for (bool segments : {false, true}) {
          SCOPED_TRACE(std::string(c.text) + " cut at " + std::to_string(a) + "," + std::to_string(b) +
                       (segments ? " in three segments" : " in one segment"));
          resetRun();
          if (segments) {
            for (int i = 0; i < 3; ++i) {
              push(begin(i));
              push(text(pieces[i]));
              push(end(i, i == 2 ? "final" : "continued", pieces[i].size()));
            }
          } else {
            push(begin(0));
            for (std::string_view piece : pieces) push(text(piece));
            push(end(0, "final", c.text.size()));
          }
          ASSERT_EQ(project(), 0);
          EXPECT_EQ(assistant(*run_), whole);
          EXPECT_EQ(run_->assistantRedacted, 1);
        }
      }
    }
    forgetKnownSecret("mcp/projection-split-test");
  }
  task_->bindingSecret = ByteText{};
}

// A commentary piece that ends in what may begin the secret leaves that tail unscanned; the text
// after it, carried through a continued segment or not, is masked with that tail, as the whole
// text would be ("key ababab!" with "aba" is "key ***b!", not "key ab***b!").
TEST_F(ProjectionTest, TextAfterAHeldBackTailIsMaskedWithIt) {
  struct Case { std::string_view name; std::vector<std::string> events; };
  const Case cases[] = {
      {"the next segment", {begin(0), text("key a"), end(0, "commentary", 5), begin(1), text("babab!"), end(1, "final", 6)}},
      {"through a carry", {begin(0), text("key a"), end(0, "commentary", 5), begin(1), text("babab!"),
                           end(1, "continued", 6), begin(2), end(2, "final", 0)}},
  };
  task_->bindingSecret = byteText("aba");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRun();
    for (const std::string& e : c.events) push(e);
    ASSERT_EQ(project(), 0);
    EXPECT_EQ(assistant(*run_), "key ***b!");
    EXPECT_EQ(run_->assistantRedacted, 1);
  }
  task_->bindingSecret = ByteText{};
}

TEST_F(ProjectionTest, EventRules) {
  // Run state: an older sequence is ignored; after completed nothing is accepted.
  push(runState(2, "generating"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->activity.kindWord & 0xF, 2u);
  std::uint64_t revision = wb_->revision;
  push(runState(1, "compacting"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->projection.runState, 1);
  EXPECT_EQ(run_->projection.rejectedEvent, 0);
  EXPECT_EQ(wb_->revision, revision);
  // So is one that repeats the last accepted sequence.
  push(runState(2, "compacting"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->projection.runState, 1);
  EXPECT_EQ(run_->activity.kindWord & 0xF, 2u);
  EXPECT_EQ(wb_->revision, revision);
  push(runState(3, "completed"));
  push(runState(4, "generating"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->projection.runState, 7);
  EXPECT_EQ(run_->projection.runStateSequence, 3u);
  EXPECT_EQ(run_->projection.rejectedEvent, 1);
  EXPECT_EQ(run_->activity.kindWord & 0xF, 9u);

  // Context warnings and automatic compactions are checked before they are shown.
  RunSlot& run2 = addRun(*task_, 2);
  auto rejectedAfter = [&](std::string_view doc) {
    run2.projection.rejectedEvent = 0;
    push(kKey, 2, doc);
    EXPECT_EQ(project(), 0);
    return run2.projection.rejectedEvent;
  };
  EXPECT_EQ(rejectedAfter(R"({"context_warning":{"current_tokens":50,"warning_threshold":40,"auto_compact_threshold":30,"blocking_limit":60,"level":"high"}})"), 1);
  EXPECT_EQ(task_->contextWarning.present, 0);
  EXPECT_EQ(rejectedAfter(R"({"context_warning":{"current_tokens":35,"warning_threshold":20,"auto_compact_threshold":30,"blocking_limit":60,"level":"high"}})"), 0);
  EXPECT_EQ(task_->contextWarning.present, 1);
  EXPECT_EQ(task_->contextWarning.critical, 1);
  EXPECT_EQ(task_->contextWarning.runId, 2u);
  EXPECT_EQ(rejectedAfter(R"({"auto_compact":{"dropped":1,"kept":2,"before_tokens":100,"after_tokens":200}})"), 1);
  EXPECT_EQ(task_->lastAutoCompact.present, 0);
  EXPECT_EQ(task_->contextWarning.present, 1);
  EXPECT_EQ(rejectedAfter(R"({"auto_compact":{"dropped":1,"kept":2,"before_tokens":200,"after_tokens":100}})"), 0);
  EXPECT_EQ(task_->lastAutoCompact.present, 1);
  EXPECT_EQ(task_->lastAutoCompact.dropped, 1u);
  EXPECT_EQ(task_->contextWarning.present, 0);

  // A retry notice with attempt above max still shows the retry, without its values.
  EXPECT_EQ(rejectedAfter(R"({"retry_notice":{"attempt":6,"max":5,"delay_ms":1500}})"), 1);
  EXPECT_EQ(run2.activity.kindWord & 0xF, 6u);
  EXPECT_EQ(run2.activity.data[3], 0u);
  EXPECT_EQ(rejectedAfter(R"({"retry_notice":{"attempt":2,"max":5,"delay_ms":1500}})"), 0);
  EXPECT_EQ(run2.activity.data[0], 1500u);
  EXPECT_EQ(run2.activity.data[1], 2u);
  EXPECT_EQ(run2.activity.data[2], 5u);

  // A thinking chunk while thinking, and a prompt manifest, change nothing.
  push(kKey, 2, R"({"thinking_chunk":"hm"})");
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run2.activity.kindWord & 0xF, 3u);
  revision = wb_->revision;
  push(kKey, 2, R"({"thinking_chunk":"more"})");
  push(kKey, 2, R"({"prompt_manifest":{"sha256":")" + std::string(64, 'a') + R"(","sections":[]}})");
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(wb_->revision, revision);

  // Usage that overflows fails with ProjectionCapacity and forces consumer_rejected.
  run2.usage.outputTokens = std::numeric_limits<std::uint64_t>::max();
  push(kKey, 2, R"({"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})");
  EXPECT_EQ(project(), errorNumber(Error::ProjectionCapacity));
  EXPECT_EQ(run2.usage.inputTokens, 0u);
  EXPECT_EQ(run2.forcedCompletion.present, 1);
  EXPECT_EQ(run2.forcedCompletion.value, 0);

  // Routing: an unknown session key and an unknown Run.
  push(99, 1, text("x"));
  EXPECT_EQ(project(), errorNumber(Error::UnknownTask));
  push(kKey, 77, text("x"));
  EXPECT_EQ(project(), errorNumber(Error::NoSuchRun));
}

// A permission decision is kept with its Run, and reaches the task's history entry of that
// request only: an entry of another Run with the same agent request id, and an entry of this
// Run for another request, stay as they were.
TEST_F(ProjectionTest, APermissionDecisionFillsOnlyItsOwnRequestsHistoryEntry) {
  const std::string hex(64, 'c');
  const std::string other(64, 'd');
  RunSlot& run2 = addRun(*task_, 2);
  const std::string ids[] = {hex, hex, other};
  const std::uint64_t runs[] = {2, 1, 1};
  for (std::uint8_t i = 0; i < 3; ++i) {
    UiHistoryEntry& e = task_->uiHistory.entries[i];
    e.requestId = 10 + i;
    e.runId = runs[i];
    e.order = 1;
    e.agentRequestId = byteText(ids[i]);
  }
  task_->uiHistory.count = 3;
  const auto provenance = [&](std::string_view requestId) {
    return R"({"permission_provenance":{"decision":"deny","source":"callback","matched_rule_id":null,"session_id":"0123456789abcdef01234567","run_id":1,"tool_call_id":"c","request_id":")" +
           std::string(requestId) + R"(","tool":{"namespace":"host","name":"Deploy","binding":")" + other +
           R"("},"canonical_arguments_digest":")" + hex +
           R"(","policy_generation":7,"used_session_rule":true,"callback_outcome":"answered","response":"deny_session"}})";
  };
  const std::uint64_t revision = wb_->revision;
  push(provenance(hex));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(wb_->revision, revision + 1);
  ASSERT_EQ(run_->projection.hasProvenance, 1);
  EXPECT_EQ(run_->projection.provenance.policyGeneration, 7u);
  EXPECT_EQ(run2.projection.hasProvenance, 0);

  const UiHistoryEntry& mine = task_->uiHistory.entries[1];
  ASSERT_EQ(mine.hasPermission, 1);
  EXPECT_EQ(mine.permission.requestId.view(), hex);
  EXPECT_EQ(mine.permission.toolName.view(), "Deploy");
  EXPECT_EQ(mine.permission.toolBinding.view(), other);
  EXPECT_EQ(mine.permission.toolNamespace, 1);
  EXPECT_EQ(mine.permission.decision, 0);
  EXPECT_EQ(mine.permission.source, 9);
  EXPECT_EQ(mine.permission.policyGeneration, 7u);
  EXPECT_EQ(mine.permission.usedSessionRule, 1);
  EXPECT_EQ(mine.permission.hasCallbackOutcome, 1);
  EXPECT_EQ(mine.permission.callbackOutcome, 0);
  EXPECT_EQ(mine.permission.matchedRuleId.data, nullptr);
  EXPECT_EQ(task_->uiHistory.entries[0].hasPermission, 0) << "the entry of another Run";
  EXPECT_EQ(task_->uiHistory.entries[2].hasPermission, 0) << "the entry of another request";

  // A request no entry names is kept with the Run alone.
  push(provenance(std::string(64, 'e')));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(task_->uiHistory.entries[0].hasPermission, 0);
  EXPECT_EQ(task_->uiHistory.entries[2].hasPermission, 0);

  for (UiHistoryEntry& e : task_->uiHistory.entries) {
    PermissionBlock& b = e.permission;
    for (ByteText* t : {&b.requestId, &b.matchedRuleId, &b.toolName, &b.toolBinding, &b.canonicalArgumentsDigest})
      if (t->data != nullptr && t->data != budgetSentinel()) freeBudgeted(*wb_, const_cast<char*>(t->data), t->size);
    e = UiHistoryEntry{};
  }
  task_->uiHistory.count = 0;
}

TEST_F(ProjectionTest, ToolRowsAreKeyedByCallIdAndCarryTheirFileReferences) {
  push(R"({"tool_start":{"id":"toolu_A","name":"Read","input":"{\"file_path\":\"notes.txt\"}"}})");
  push(R"({"tool_progress":{"id":"toolu_A","text":"half"}})");
  EXPECT_EQ(project(), 0);
  ASSERT_NE(findToolRow(*run_, "toolu_A"), nullptr);
  ToolRow& row = *findToolRow(*run_, "toolu_A");
  EXPECT_EQ(row.id.view(), "tool-0");
  EXPECT_EQ(row.state, 0);
  EXPECT_EQ(row.progress.view(), "half");
  EXPECT_EQ(run_->activity.kindWord & 0xF, 5u);
  EXPECT_EQ(run_->activity.data[0], 1u);
  push(R"({"tool_result":{"id":"toolu_A","name":"Read","input":"{}","content":"hello","is_error":false,"elapsed_ms":7,"file_refs":[)"
       R"({"locator":{"workspace_path":"notes.txt"},"title":"notes","kind":"read","range":null},)"
       R"({"locator":{"absolute_path":"/w/ws/src/a.c"},"title":"a","kind":"definition","range":{"start":{"line":1,"column":2},"end":{"line":3,"column":4}}}]}})");
  // A result for a call that never started makes its row then.
  push(R"({"tool_result":{"id":"toolu_B","name":"Write","input":"{}","content":"no","is_error":true,"elapsed_ms":1,"file_refs":null}})");
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(row.state, 1);
  EXPECT_EQ(row.content.view(), "hello");
  EXPECT_EQ(row.elapsedMs, 7u);
  ASSERT_EQ(row.fileRefs.count, 2u);
  EXPECT_EQ(row.fileRefs[0].id.view(), "file-7-1-0-1");
  EXPECT_EQ(row.fileRefs[0].displayPath.view(), "notes.txt");
  EXPECT_EQ(row.fileRefs[0].kind.view(), "read");
  EXPECT_EQ(row.fileRefs[0].locatorKind, 0);
  EXPECT_EQ(row.fileRefs[1].displayPath.view(), "src/a.c");
  EXPECT_EQ(row.fileRefs[1].locatorKind, 1);
  EXPECT_EQ(row.fileRefs[1].locator.view(), "/w/ws/src/a.c");
  EXPECT_EQ(row.fileRefs[1].hasRange, 1);
  EXPECT_EQ(row.fileRefs[1].range.end.column, 4u);
  ToolRow* second = findToolRow(*run_, "toolu_B");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id.view(), "tool-1");
  EXPECT_EQ(second->state, 2);
  EXPECT_EQ(run_->activity.kindWord & 0xF, 2u);
  // Progress of a call that has finished is kept, but no tool is running for the activity to show.
  push(R"({"tool_progress":{"id":"toolu_A","text":"after"}})");
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(row.progress.view(), "after");
  EXPECT_EQ(run_->activity.kindWord & 0xF, 2u);
  // Progress for a call with no row is a tool capacity error.
  push(R"({"tool_progress":{"id":"toolu_none","text":"?"}})");
  EXPECT_EQ(project(), errorNumber(Error::ToolCapacity));
}

// A new row's name and input are cut at the tool text limit (the input says it was cut), as are
// the progress and the result's texts that replace them later.
TEST_F(ProjectionTest, ToolTextsAreCutAtTheToolTextLimit) {
  wb_->limits.itemTextBytes = 8;
  push(R"({"tool_start":{"id":"toolu_L","name":"ReadManyFiles","input":"0123456789"}})");
  EXPECT_EQ(project(), 0);
  ToolRow* row = findToolRow(*run_, "toolu_L");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name.view(), "ReadMany");
  EXPECT_EQ(row->input.view(), "01234567");
  EXPECT_EQ(row->inputTruncated, 1);
  EXPECT_EQ(row->progress.view(), "");
  EXPECT_EQ(row->content.view(), "");
  push(R"({"tool_progress":{"id":"toolu_L","text":"abcdefghij"}})");
  push(R"({"tool_result":{"id":"toolu_L","name":"ReadManyFiles","input":"01234567","content":"ABCDEFGHIJ","is_error":false,"elapsed_ms":1,"file_refs":null}})");
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(row->progress.view(), "abcdefgh");
  EXPECT_EQ(row->progressTruncated, 1);
  EXPECT_EQ(row->input.view(), "01234567");
  EXPECT_EQ(row->inputTruncated, 0);
  EXPECT_EQ(row->content.view(), "ABCDEFGH");
  EXPECT_EQ(row->contentTruncated, 1);
}

TEST_F(ProjectionTest, AThirtyThirdToolRowIsRefused) {
  for (int i = 0; i < 33; ++i)
    push(R"({"tool_start":{"id":"call)" + std::to_string(i) + R"(","name":"Bash","input":"{}"}})");
  EXPECT_EQ(project(), errorNumber(Error::ToolCapacity));
  EXPECT_NE(findToolRow(*run_, "call31"), nullptr);
  EXPECT_EQ(findToolRow(*run_, "call32"), nullptr);
  EXPECT_EQ(run_->forcedCompletion.present, 1);
  EXPECT_EQ(run_->forcedCompletion.value, 0);
  publish(*run_);
  runWorkbenchStep(*wb_);
  const RunStatusView view = readRunCompletion(*run_);
  EXPECT_EQ(view.completionPhase, 8);
  EXPECT_EQ(view.outcome, 4);
  EXPECT_EQ(view.cause, 4);
}

// The words the Run's worker published with its outcome become the Run's diagnostic (the text
// the Run record keeps and the snapshot shows), charged to the state budget and given back
// when the Run goes (TearDown checks the budget is back at 0).
TEST_F(ProjectionTest, ThePublishedDiagnosticBecomesTheRunsText) {
  const std::string words = "The provider answered 500: Internal server error";
  char buffer[512] = {};
  std::memcpy(buffer, words.data(), words.size());
  run_->worker.diagnostic = buffer;
  run_->worker.diagnosticCapacity = sizeof buffer;
  RunCompletion c;
  c.present = 1;
  c.phase = 8;
  c.outcome = 4;
  c.cause = 9;
  c.causePresent = 1;
  c.reportFlagA = 1;  // cut to the buffer
  ASSERT_TRUE(publishRunCompletion(*run_, words.size(), c));
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->diagnostic.view(), words);
  EXPECT_EQ(run_->diagnosticTruncated, 1);
  EXPECT_EQ(run_->diagnosticRedacted, 0);
  EXPECT_EQ(wb_->budgetUsed, words.size());
  run_->worker.diagnostic = nullptr;
  run_->worker.diagnosticCapacity = 0;
}

TEST_F(ProjectionTest, DisplayPaths) {
  struct Case {
    std::uint8_t tag;
    std::string locator;
    const char* want;  // null: no path
  };
  const std::string longest(4096, 'a');
  const std::vector<Case> cases = {
      {0, "src/a.c", "src/a.c"},
      {0, "../x", nullptr},
      {0, "a//b", nullptr},
      {0, "a:b", nullptr},
      {0, "/abs", nullptr},
      {0, "a/./b", nullptr},
      {0, "a/", nullptr},
      {0, "", nullptr},
      {0, std::string("a\0b", 3), nullptr},
      {0, "a\\b", "a\\b"},  // a backslash is an ordinary byte of a name
      {0, longest, longest.c_str()},
      {0, std::string(4097, 'a'), nullptr},
      {1, "/w/ws/src/a.c", "src/a.c"},
      {1, "/w/WS/src/a.c", nullptr},
      {1, "/w/ws", nullptr},
      {1, "/w/wsx/a.c", nullptr},
      {1, "/w/wssrc/a.c", nullptr},  // the root must be followed by a separator
      {1, "/w/ws/../a.c", nullptr},
      {1, "w/ws/a.c", nullptr},
      {2, "file:///w/ws/a.c", nullptr},
      {2, "a.c", nullptr},  // a uri gives no path even when its text would pass as one
      {2, "/w/ws/a.c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locator);
    char out[4096];
    const auto path = workspaceRelativePath(c.tag, c.locator, "/w/ws", out);
    if (c.want == nullptr) {
      EXPECT_FALSE(path.has_value());
    } else {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, c.want);
    }
  }
  char out[4096];
  EXPECT_EQ(workspaceRelativePath(1, "/w/ws/a", "/w/ws/", out).value_or("none"), "a");
  EXPECT_EQ(workspaceRelativePath(1, "/a/b", "/", out).value_or("none"), "a/b");
  // An empty root holds no absolute path.
  EXPECT_EQ(workspaceRelativePath(1, "/a/b", "", out).value_or("none"), "none");
  // A path no longer than the root is refused before the byte after the root is read: the
  // locator here ends exactly where its block does.
  const std::string_view rootText = "/w/ws";
  auto exact = std::make_unique<char[]>(rootText.size());
  std::memcpy(exact.get(), rootText.data(), rootText.size());
  EXPECT_EQ(workspaceRelativePath(1, std::string_view(exact.get(), rootText.size()), "/w/ws", out).value_or("none"),
            "none");
}

std::string changeEntry(std::string_view locator, std::string_view status = "applied") {
  return R"({"locator":)" + std::string(locator) + R"(,"kind":"modified","status":")" + std::string(status) +
         R"(","tool":"Write","tool_use_id":"t","agent_depth":0,"before_bytes":1,"after_bytes":2})";
}
std::string changesEvent(const std::vector<std::string>& entries, std::string_view id = "toolu_W") {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"file_changes":{"id":")" + std::string(id) + R"(","name":"Write","changes":[)" + list + "]}}";
}

TEST_F(ProjectionTest, FileChangesAreStoredOnceAndLostOnesMarkTheObservation) {
  const std::string good = changeEntry(R"({"workspace_path":"src/a.c"})");
  push(changesEvent({good, changeEntry(R"({"workspace_path":"x"})", "no_change")}));
  EXPECT_EQ(project(), 0);
  ASSERT_EQ(run_->fileChanges[0].present, 1);
  EXPECT_EQ(run_->fileChanges[0].id.view(), "change-7-1-0");
  EXPECT_EQ(run_->fileChanges[0].displayPath.view(), "src/a.c");
  EXPECT_EQ(run_->fileChanges[1].present, 0);
  EXPECT_EQ(run_->hasFileChangeObservation, 1);
  EXPECT_EQ(run_->fileChangeObservation, 0);
  // The same change at the same list position adds nothing, and the event changes nothing.
  const std::uint64_t revision = wb_->revision;
  push(changesEvent({good}));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->fileChanges[1].present, 0);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(run_->fileChangeLost, 0);
  // Locators that give no display path lose their change.
  for (const char* bad : {R"({"workspace_path":"../x"})", R"({"workspace_path":"a//b"})",
                          R"({"workspace_path":"a:b"})", R"({"workspace_path":"/abs"})"}) {
    SCOPED_TRACE(bad);
    run_->fileChangeLost = 0;
    run_->fileChangeObservation = 0;
    push(changesEvent({changeEntry(bad)}, "toolu_bad"));
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(run_->fileChangeLost, 1);
    EXPECT_EQ(run_->fileChangeObservation, 2);
    EXPECT_EQ(run_->fileChanges[1].present, 0);
  }
}

// A change that is lost for want of a display path, or because the budget cannot hold its
// texts, marks the loss and the entries after it in the same event are still stored.
TEST_F(ProjectionTest, ALostChangeDoesNotStopTheEntriesAfterIt) {
  const std::string longPath(100, 'p');
  struct Case {
    const char* name;
    std::string lost;
    std::uint64_t room;  // budget left for the event; 0: unbounded
  };
  // The kept change takes its id ("change-7-0-0", the order the lost one did not use), its
  // one-byte path and its row.
  const std::uint64_t keptRoom = std::string_view("change-7-0-0").size() + 1 + sizeof(FileChange);
  const Case cases[] = {
      {"no display path", changeEntry(R"({"workspace_path":"a/../b"})"), 0},
      {"a copy the budget refuses", changeEntry(R"({"workspace_path":")" + longPath + R"("})"), keptRoom},
  };
  const std::uint64_t limit = wb_->limits.budgetLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRun();
    if (c.room != 0) wb_->limits.budgetLimit = wb_->budgetUsed + c.room;
    push(changesEvent({c.lost, changeEntry(R"({"workspace_path":"k"})")}));
    EXPECT_EQ(project(), 0);
    wb_->limits.budgetLimit = limit;
    ASSERT_NE(run_->fileChanges.count, 0u);
    EXPECT_EQ(run_->fileChanges[0].present, 1);
    EXPECT_EQ(run_->fileChanges[0].displayPath.view(), "k");
    EXPECT_EQ(run_->fileChanges[0].id.view(), "change-7-0-0");
    EXPECT_EQ(run_->fileChanges[1].present, 0);
    EXPECT_EQ(run_->fileChangeLost, 1);
    EXPECT_EQ(run_->fileChangeObservation, 2);
  }
}

TEST_F(ProjectionTest, AFullChangeTableStopsAtTheFirstEntryWithoutARow) {
  wb_->limits.fileChangesPerRun = 2;
  push(changesEvent({changeEntry(R"({"workspace_path":"a"})"), changeEntry(R"({"workspace_path":"b"})"),
                     changeEntry(R"({"workspace_path":"c"})"), changeEntry(R"({"workspace_path":"d"})")}));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->fileChanges[0].displayPath.view(), "a");
  EXPECT_EQ(run_->fileChanges[1].displayPath.view(), "b");
  EXPECT_EQ(run_->fileChangeLost, 1);
  EXPECT_EQ(run_->fileChangeObservation, 2);
  EXPECT_EQ(run_->nextActivityOrder, 2u) << "entries after the first without a row are not looked at";
}

TEST_F(ProjectionTest, TwoSessionsAreServedAlternatelyInTheirOwnOrder) {
  TaskSlot& other = addTask(1, 8, kOtherKey);
  RunSlot& otherRun = addRun(other, 1);
  push(kKey, 1, begin(0));
  push(kKey, 1, text("a1"));
  push(kKey, 1, text("a2"));
  push(kOtherKey, 1, begin(0));
  push(kOtherKey, 1, text("b1"));
  push(kOtherKey, 1, text("b2"));
  EXPECT_EQ(project(), 0);
  const ScannedBuffer& a = run_->projection.segmentText;
  const ScannedBuffer& b = otherRun.projection.segmentText;
  EXPECT_EQ(std::string(a.buffer.data, a.buffer.length), "a1a2");
  EXPECT_EQ(std::string(b.buffer.data, b.buffer.length), "b1b2");
}

TEST_F(ProjectionTest, TheStepAbsorbsAPublishedRunAfterItsEventsAndMovesTheTaskUp) {
  wb_->nextTaskRecentOrder = 30;
  push(begin(0));
  push(text("answer"));
  push(end(0, "final", 6));
  publish(*run_);
  RunSlot& later = addRun(*task_, 2);
  const std::uint64_t revision = wb_->revision;
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->completionAbsorbed, 1);
  EXPECT_EQ(assistant(*run_), "answer");
  EXPECT_EQ(task_->recentOrder, 30u);
  EXPECT_EQ(wb_->nextTaskRecentOrder, 31u);
  EXPECT_EQ(wb_->revision, revision + 3 + 1) << "three projected events and one absorption";
  EXPECT_EQ(later.completionAbsorbed, 0);
  // An event after absorption only counts as late.
  push(text("late"));
  const std::uint64_t before = wb_->revision;
  runWorkbenchStep(*wb_);
  EXPECT_EQ(wb_->lateRunEvents, 1u);
  EXPECT_EQ(wb_->revision, before);
  EXPECT_EQ(assistant(*run_), "answer");
}

TEST_F(ProjectionTest, ARunEndingWithAnOpenSegmentReadsAsAContractFailure) {
  push(begin(0));
  push(text("cut off"));
  publish(*run_, 4, 0);  // the worker says completed
  runWorkbenchStep(*wb_);
  const RunStatusView view = readRunCompletion(*run_);
  EXPECT_EQ(view.completionPhase, 8);
  EXPECT_EQ(view.outcome, 5);
  EXPECT_EQ(view.cause, 18);
  EXPECT_EQ(run_->projection.segmentText.buffer.data, nullptr) << "the pending text is dropped";
}

TEST_F(ProjectionTest, AbsorptionFillsTheTimesFromTheClocks) {
  struct Clock {
    static WorkbenchClockReading monotonic(void*) noexcept { return {5000, 1}; }
    static WorkbenchClockReading wall(void*) noexcept { return {1'700'000'000'000, 1}; }
    static WorkbenchClockReading zero(void*) noexcept { return {0, 1}; }
  };
  wb_->clocks.monotonicMs = &Clock::monotonic;
  wb_->clocks.wallClockMs = &Clock::wall;
  run_->worker.startedMonotonicMs = OptionalU64{1200, 1};
  publish(*run_);
  RunSlot& second = addRun(*task_, 2);
  second.worker.startedMonotonicMs = OptionalU64{9000, 1};  // after the reading: no elapsed time
  publish(second);
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->elapsedMs.present, 1);
  EXPECT_EQ(run_->elapsedMs.value, 3800u);
  EXPECT_EQ(run_->finishedAtUnixMs.value, 1'700'000'000'000u);
  EXPECT_EQ(second.elapsedMs.present, 0);
  EXPECT_EQ(readWallClockMs(nullptr, &Clock::zero).valid, 0);
  EXPECT_EQ(readWallClockMs(nullptr, nullptr).valid, 0);
}

TEST_F(ProjectionTest, TheRecentOrderSaturates) {
  wb_->nextTaskRecentOrder = std::numeric_limits<std::uint64_t>::max();
  publish(*run_);
  runWorkbenchStep(*wb_);
  EXPECT_EQ(task_->recentOrder, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(wb_->nextTaskRecentOrder, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ProjectionTest, WithAFailedStoreAnAbsorbedRunStillRaisesTheRevisionOnce) {
  wb_->historyHealth = 3;
  publish(*run_);
  const std::uint64_t revision = wb_->revision;
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->completionAbsorbed, 1);
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(wb_->historyHealth, 3);
}

// What one step projects and absorbs is saved once: three tool results (each asks for a save)
// and the Run's end cost one save, not four; a direct drain saves once at its end. (This task
// is not one the history accepts, so each save is refused by the invariant check with one log
// line: the lines count the saves.)
TEST_F(ProjectionTest, AStepSavesWhatItProjectedAndAbsorbedOnce) {
  struct Store {
    static StoreWriteOutcome write(HistoryFileStore*, const char*, std::size_t) { return kStoreWritten; }
  };
  static int store = 0;
  wb_->historyFile.store = reinterpret_cast<HistoryFileStore*>(&store);
  wb_->historyFile.write = &Store::write;
  wb_->historyFile.available = 1;
  wb_->historyHealth = 1;
  AppLogCapture log;
  auto saves = [&] {
    std::size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find("invariant rejected") != std::string::npos ? 1 : 0;
    return n;
  };
  auto result = [](std::string_view id, std::string_view content) {
    return R"({"tool_result":{"id":")" + std::string(id) + R"(","name":"Read","input":"{}","content":")" +
           std::string(content) + R"(","is_error":false,"elapsed_ms":1,"file_refs":null}})";
  };
  push(result("toolu_A", "first"));
  push(result("toolu_B", "second"));
  push(result("toolu_C", "third"));
  publish(*run_);
  const std::uint64_t revision = wb_->revision;
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->completionAbsorbed, 1);
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(wb_->historyHealth, 5) << "the refused save marks the store";
  // Three projected events, the absorption and the failed save's mark.
  EXPECT_EQ(wb_->revision, revision + 3 + 1 + 1);

  (void)addRun(*task_, 2);
  push(kKey, 2, result("toolu_D", "fourth"));
  push(kKey, 2, result("toolu_E", "fifth"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(saves(), 2u);
  wb_->historyFile = HistoryFileAccess{};
  wb_->historyHealth = 0;
}

TEST_F(ProjectionTest, TheStepEndsWithTheApplicationPump) {
  struct Pump {
    static void run(void* context, Workbench&) { ++*static_cast<int*>(context); }
  };
  int calls = 0;
  wb_->applicationPump = ApplicationPumpSlot{&Pump::run, &calls};
  runWorkbenchStep(*wb_);
  EXPECT_EQ(calls, 1);
}

// Each row: the states a Run reported, then one more; whether that one is taken. A Run that
// ended takes nothing, finalizing takes only itself and the ends, and only starting may follow
// starting.
TEST_F(ProjectionTest, RunStateTransitionsFollowTheRunsCurrentState) {
  struct Case {
    const char* name;
    std::vector<std::string_view> before;
    std::string_view next;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a first state", {}, "completed", true},
      {"starting after starting", {"starting"}, "starting", true},
      {"starting after generating", {"generating"}, "starting", false},
      {"compacting after generating", {"generating"}, "compacting", true},
      {"generating after retrying", {"retrying"}, "generating", true},
      {"finalizing after finalizing", {"finalizing"}, "finalizing", true},
      {"aborted after finalizing", {"finalizing"}, "aborted", true},
      {"compacting after finalizing", {"finalizing"}, "compacting", false},
      {"generating after finalizing", {"finalizing"}, "generating", false},
      {"failed after failed", {"failed"}, "failed", false},
      {"generating after poisoned", {"poisoned"}, "generating", false},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSlot& run = addRun(*task_, ++id);
    int seq = 0;
    for (std::string_view state : c.before) push(kKey, id, runState(++seq, state, id));
    EXPECT_EQ(project(), 0);
    ASSERT_EQ(run.projection.rejectedEvent, 0);
    const std::uint8_t held = run.projection.runState;
    const std::uint64_t revision = wb_->revision;
    push(kKey, id, runState(++seq, c.next, id));
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(run.projection.rejectedEvent, c.taken ? 0 : 1);
    EXPECT_EQ(run.projection.runStateSequence, static_cast<std::uint64_t>(c.taken ? seq : seq - 1));
    if (!c.taken) {
      EXPECT_EQ(run.projection.runState, held);
      EXPECT_EQ(wb_->revision, revision);
    }
    releaseProjectedRun(*wb_, run);
    run.~RunSlot();
    new (&run) RunSlot();
  }
  // A state reported under another Run's id is refused.
  push(runState(1, "generating", 2));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->projection.rejectedEvent, 1);
  EXPECT_EQ(run_->projection.hasRunState, 0);
}

// Each row a context warning; it is shown only when 1 <= warning <= auto-compact <= blocking and
// the warning is reached, and is critical once the auto-compact threshold is.
TEST_F(ProjectionTest, AContextWarningIsShownOnlyWithOrderedThresholdsItHasReached) {
  struct Case {
    const char* name;
    std::uint64_t current, warning, autoCompact, blocking;
    bool shown;
    std::uint8_t critical;
  };
  const Case cases[] = {
      {"every value equal", 30, 30, 30, 30, true, 1},
      {"below the auto-compact threshold", 25, 20, 30, 40, true, 0},
      {"below the warning", 19, 20, 30, 40, false, 0},
      {"a warning of 0", 10, 0, 30, 40, false, 0},
      {"auto-compact below the warning", 25, 20, 19, 40, false, 0},
      {"blocking below auto-compact", 35, 20, 30, 29, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task_->contextWarning = {};
    run_->projection.rejectedEvent = 0;
    push("{\"context_warning\":{\"current_tokens\":" + std::to_string(c.current) +
         ",\"warning_threshold\":" + std::to_string(c.warning) + ",\"auto_compact_threshold\":" +
         std::to_string(c.autoCompact) + ",\"blocking_limit\":" + std::to_string(c.blocking) + ",\"level\":\"high\"}}");
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(task_->contextWarning.present, c.shown ? 1 : 0);
    EXPECT_EQ(run_->projection.rejectedEvent, c.shown ? 0 : 1);
    if (c.shown) {
      EXPECT_EQ(task_->contextWarning.critical, c.critical);
      EXPECT_EQ(task_->contextWarning.currentTokens, c.current);
    }
  }
}

// A commentary piece with text needs room in the Run's list of ends; an empty one takes none.
TEST_F(ProjectionTest, CommentaryWithTextStopsAtTheCommentaryLimit) {
  wb_->limits.commentaryPerRun = 2;
  push(begin(0));
  push(text("a"));
  push(end(0, "commentary", 1));
  push(begin(1));
  push(text("b"));
  push(end(1, "commentary", 1));
  push(begin(2));
  push(end(2, "commentary", 0));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->commentaryEnds.count, 2u);
  EXPECT_EQ(run_->projection.nextSegmentIndex, 3u);
  push(begin(3));
  push(text("c"));
  push(end(3, "commentary", 1));
  EXPECT_EQ(project(), errorNumber(Error::ProjectionCapacity));
  EXPECT_EQ(run_->commentaryEnds.count, 2u);
  EXPECT_EQ(assistant(*run_), "ab");
  EXPECT_EQ(run_->forcedCompletion.present, 1);
  EXPECT_EQ(run_->forcedCompletion.value, 0);
}

// At absorption a collecting observation is settled only when none of the Run's diffs is still
// being stored: complete for a completed Run, incomplete otherwise.
TEST_F(ProjectionTest, AbsorptionSettlesTheFileChangeObservationOnlyWithNoDiffPending) {
  const auto collecting = [](RunSlot& run, std::uint32_t pending) {
    run.hasFileChangeObservation = 1;
    run.fileChangeObservation = 0;
    run.fileChangeDiffsPending = pending;
  };
  collecting(*run_, 1);
  publish(*run_);
  RunSlot& completed = addRun(*task_, 2);
  collecting(completed, 0);
  publish(completed);
  RunSlot& failed = addRun(*task_, 3);
  collecting(failed, 0);
  publish(failed, 8, 4);
  // Its worker ended it as completed, but its event projection failed and its later events
  // were dropped: it reads as failed and its changes are not all known.
  RunSlot& forced = addRun(*task_, 4);
  collecting(forced, 0);
  forced.forcedCompletion = ForcedCompletion{0, 1};
  publish(forced);
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->completionAbsorbed, 1);
  EXPECT_EQ(run_->fileChangeObservation, 0) << "a diff is still being stored";
  EXPECT_EQ(completed.fileChangeObservation, 1);
  EXPECT_EQ(failed.fileChangeObservation, 2);
  EXPECT_EQ(forced.fileChangeObservation, 2);
}

// A retry notice is refused once the Run's worker has published its end, or once the Run is
// finalizing: the activity stays as it was.
TEST_F(ProjectionTest, ARetryNoticeAfterTheRunsEndIsRefused) {
  const std::string notice = R"({"retry_notice":{"attempt":2,"max":5,"delay_ms":1500}})";
  push(runState(1, "generating"));
  EXPECT_EQ(project(), 0);
  publish(*run_);
  push(notice);
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->projection.rejectedEvent, 1);
  EXPECT_EQ(run_->activity.kindWord & 0xF, 2u);
  RunSlot& finalizing = addRun(*task_, 2);
  push(kKey, 2, R"({"stream_done":{}})");
  push(kKey, 2, notice);
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(finalizing.projection.rejectedEvent, 1);
  EXPECT_EQ(finalizing.activity.kindWord & 0xF, 9u);
}

// A failed event asks the Task Session that produced it to stop the Run only while that session
// runs this Run and no stop was asked yet: a starting session is woken instead of aborted, and
// the session's reference is given back in every case.
TEST_F(ProjectionTest, AFailedEventAsksOnlyItsLiveSessionRunningTheRunToStop) {
  struct Case {
    const char* name;
    std::uint8_t state;
    std::uint64_t currentRun;
    bool alreadyAsked;
    bool causeSet;
    bool asked;  // the projection asks for the stop
    int wakes;
    bool inEngine = false;  // the Run was handed to the engine
    bool returned = false;  // and came back
  };
  const Case cases[] = {
      {"a starting session", 1, 1, false, false, true, 1},
      {"a running session outside the engine", 2, 1, false, false, true, 0},
      {"a running session with its own end cause", 2, 1, false, true, true, 0},
      {"an idle session", 0, 1, false, false, false, 0},
      {"a session running another Run", 2, 2, false, false, false, 0},
      {"a session already asked", 2, 1, true, false, false, 0},
      {"a session in state 7", 7, 1, false, false, false, 0},
      {"a closing session", 8, 1, false, false, false, 0},
      {"a closed session", 9, 1, false, false, false, 0},
      // Asked, but with the Run back from the engine there is nothing to abort.
      {"a running session whose Run came back from the engine", 2, 1, false, false, true, 0, true, true},
  };
  int wakes = 0;
  host_.wakeContext = &wakes;
  host_.wakeFn = [](void* context) noexcept -> std::uint8_t {
    ++*static_cast<int*>(context);
    return 1;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSessionSlot slot;
    slot.host = &host_;
    slot.serial = kKey;
    slot.state = c.state;
    slot.currentRunId = c.currentRun;
    slot.references = 1;
    slot.abortRequested = c.alreadyAsked;
    slot.waitingAbortNotify = true;
    slot.engineCallActive = c.inEngine;
    slot.runDone = c.returned;
    if (c.causeSet) {
      slot.endCause = EndCause{1, 2};
      slot.endCauseSet = true;
    }
    TaskSessionSlot* slots[] = {&slot};
    host_.slots = slots;
    host_.slotCount = 1;
    wakes = 0;
    push(text("stray"));
    EXPECT_EQ(project(), errorNumber(Error::InvalidOutputSegment));
    host_.slots = nullptr;
    host_.slotCount = 0;
    EXPECT_EQ(slot.references, 1u);
    EXPECT_EQ(wakes, c.wakes);
    EXPECT_EQ(slot.abortsInFlight, 0u);
    EXPECT_EQ(slot.abortRequested, c.asked || c.alreadyAsked);
    EXPECT_EQ(slot.waitingAbortNotify, !c.asked);
    EXPECT_EQ(slot.endCauseSet, c.asked || c.causeSet);
    if (c.asked) {
      EXPECT_EQ(slot.endCause.kind, c.causeSet ? 1 : 3);
      EXPECT_EQ(slot.endCause.reason, c.causeSet ? 2 : 4);
    }
  }
}

std::string fileChange(std::string_view locator, std::string_view kind, std::string_view status,
                       std::string_view from = "") {
  return R"({"locator":)" + std::string(locator) + (from.empty() ? "" : R"(,"from_locator":)" + std::string(from)) +
         R"(,"kind":")" + std::string(kind) + R"(","status":")" + std::string(status) +
         R"(","tool":"Edit","tool_use_id":"t","agent_depth":0,"before_bytes":3,"after_bytes":5,"diff_complete":true})";
}

std::array<std::uint8_t, 32> changeKey(std::string_view callId, std::uint64_t position) {
  platform::crypto::Sha256 hasher;
  hasher.update(callId);
  const std::uint8_t zero = 0;
  hasher.update(std::span<const std::uint8_t>(&zero, 1));
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(position >> (56 - 8 * i));
  hasher.update(std::span<const std::uint8_t>(be, 8));
  const platform::crypto::Sha256Digest d = hasher.digest();
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), d.data(), 32);
  return out;
}

// Only applied and partial entries are kept, each under the key of the reporting call and its
// place in the event's list (the skipped entries count), with its kind, status and counts.
TEST_F(ProjectionTest, OnlyAppliedAndPartialChangesAreKeptUnderTheirListPositions) {
  push(changesEvent({fileChange(R"({"workspace_path":"a"})", "modified", "no_change"),
                     fileChange(R"({"workspace_path":"b"})", "created", "applied"),
                     fileChange(R"({"workspace_path":"c"})", "deleted", "failed"),
                     fileChange(R"({"workspace_path":"d"})", "modified", "rejected"),
                     fileChange(R"({"workspace_path":"e"})", "moved", "partial", R"({"absolute_path":"/w/ws/old/e"})"),
                     fileChange(R"({"workspace_path":"f"})", "deleted", "applied")},
                    "toolu_K"));
  EXPECT_EQ(project(), 0);
  struct Want {
    const char* path;
    const char* from;
    std::uint8_t kind, status;
    std::uint64_t position;
  };
  const Want wants[] = {{"b", "", 0, 0, 1}, {"e", "old/e", 3, 1, 4}, {"f", "", 2, 0, 5}};
  std::uint64_t order = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    const FileChange& f = run_->fileChanges[order];
    ASSERT_EQ(f.present, 1);
    EXPECT_EQ(f.displayPath.view(), w.path);
    EXPECT_EQ(f.fromDisplayPath.view(), w.from);
    EXPECT_EQ(f.kind, w.kind);
    EXPECT_EQ(f.status, w.status);
    EXPECT_EQ(f.order, order);
    EXPECT_EQ(f.id.view(), "change-7-1-" + std::to_string(order));
    EXPECT_EQ(f.beforeBytes, 3u);
    EXPECT_EQ(f.afterBytes, 5u);
    EXPECT_EQ(f.diffComplete, 1);
    EXPECT_EQ(f.hasArtifact, 0);
    EXPECT_EQ(f.redacted, 0);
    const auto key = changeKey("toolu_K", w.position);
    EXPECT_EQ(std::memcmp(f.key, key.data(), 32), 0);
    ++order;
  }
  EXPECT_EQ(run_->fileChanges[3].present, 0);
  EXPECT_EQ(run_->nextActivityOrder, 3u);
  EXPECT_EQ(run_->fileChangeLost, 0);
  // The same place in a later event of the same call is the same change; another call's is not.
  push(changesEvent({fileChange(R"({"workspace_path":"x"})", "created", "applied"),
                     fileChange(R"({"workspace_path":"y"})", "created", "applied")},
                    "toolu_K"));
  push(changesEvent({fileChange(R"({"workspace_path":"b"})", "created", "applied")}, "toolu_L"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->fileChanges[3].displayPath.view(), "x");
  EXPECT_EQ(run_->fileChanges[4].displayPath.view(), "b");
  EXPECT_EQ(run_->fileChanges[5].present, 0);
  // A moved change whose old place gives no path is lost.
  push(changesEvent({fileChange(R"({"workspace_path":"g"})", "moved", "applied", R"({"workspace_path":"../g"})")},
                    "toolu_M"));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->fileChanges[5].present, 0);
  EXPECT_EQ(run_->fileChangeLost, 1);
  EXPECT_EQ(run_->fileChangeObservation, 2);
}

// An event that says its call's changes overflowed the list or were lost marks the loss even
// with nothing listed; once the observation is incomplete, the same report changes nothing.
TEST_F(ProjectionTest, AnOverflowedOrLostListMarksTheLossOnce) {
  struct Case {
    const char* name;
    const char* flags;
    std::uint8_t lost;
  };
  const Case cases[] = {
      {"nothing reported", "", 0},
      {"overflow", R"(,"overflow":true)", 1},
      {"lost", R"(,"lost":true)", 1},
      {"both", R"(,"overflow":true,"lost":true)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetRun();
    const std::uint64_t revision = wb_->revision;
    const std::string doc = R"({"file_changes":{"id":"toolu_O","name":"Write","changes":[])" + std::string(c.flags) + "}}";
    push(doc);
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(run_->fileChangeLost, c.lost);
    EXPECT_EQ(run_->fileChangeObservation, c.lost != 0 ? 2 : 0);
    EXPECT_EQ(wb_->revision, revision + c.lost);
    push(doc);
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(wb_->revision, revision + c.lost) << "a loss that moves nothing is no change";
  }
}

// A change whose id and paths the budget left cannot hold is lost as a change without a row
// is: the event does not fail, and none of its copies stays charged. With room for its texts
// and its row it is kept.
TEST_F(ProjectionTest, AChangeTheBudgetCannotHoldIsLostAndChargesNothing) {
  const std::string moved = fileChange(R"({"workspace_path":"e"})", "moved", "applied", R"({"workspace_path":"old"})");
  const std::uint64_t limit = wb_->limits.budgetLimit;
  const std::uint64_t texts = std::string_view("change-7-0-0").size() + 1 + 3;
  const std::uint64_t rooms[] = {0, 12, 13, texts, texts + sizeof(FileChange) - 1, texts + sizeof(FileChange)};
  for (const std::uint64_t room : rooms) {
    SCOPED_TRACE(room);
    resetRun();
    const std::uint64_t used = wb_->budgetUsed;
    wb_->limits.budgetLimit = used + room;
    push(changesEvent({moved}));
    EXPECT_EQ(project(), 0);
    const bool kept = room == texts + sizeof(FileChange);
    ASSERT_NE(run_->fileChanges.count, 0u);
    EXPECT_EQ(run_->fileChanges[0].present, kept ? 1 : 0);
    EXPECT_EQ(run_->fileChangeLost, kept ? 0 : 1);
    EXPECT_EQ(run_->fileChangeObservation, kept ? 0 : 2);
    EXPECT_EQ(run_->forcedCompletion.present, 0);
    EXPECT_EQ(run_->nextActivityOrder, kept ? 1u : 0u);
    EXPECT_EQ(wb_->budgetUsed, kept ? used + room : used);
    EXPECT_EQ(run_->fileChanges[0].fromDisplayPath.view(), kept ? "old" : "");
  }
  wb_->limits.budgetLimit = limit;
}

// A tool row whose table, id, name or input is refused its memory fails the event with
// OutOfMemory and leaves no row and nothing charged; a result whose file references are refused
// theirs fails it too and leaves the row without references, none of them half made. Past
// those requests the row is made, and then keeps both references.
TEST_F(ProjectionTest, AToolRowOrItsReferencesRefusedTheirMemoryLeaveNothingHalfMade) {
  TestStateAllocator refusing;
  wb_->allocator = &refusing.allocator();
  const auto refusingFrom = [&](std::uint64_t request, std::string_view doc) {
    push(doc);
    refusing.resetCounts();
    refusing.refuseRequest(request);
    const std::uint16_t error = project();
    refusing.refuseRequest(0);
    return error;
  };
  const std::string start = R"({"tool_start":{"id":"toolu_M","name":"Read","input":"{\"file_path\":\"a\"}"}})";
  std::uint64_t request = 1;
  for (;; ++request) {
    SCOPED_TRACE(request);
    ASSERT_LT(request, 16u) << "the row was never made";
    resetRun();
    const std::uint64_t used = wb_->budgetUsed;
    const std::uint16_t error = refusingFrom(request, start);
    if (error == 0) break;
    EXPECT_EQ(error, errorNumber(Error::OutOfMemory));
    EXPECT_EQ(findToolRow(*run_, "toolu_M"), nullptr);
    EXPECT_EQ(wb_->budgetUsed, used);
  }
  EXPECT_GE(request, 4u) << "the table, the id, the name and the input each ask for memory";
  const std::string result =
      R"({"tool_result":{"id":"toolu_M","name":"Read","input":"{}","content":"x","is_error":false,"elapsed_ms":1,"file_refs":[)"
      R"({"locator":{"workspace_path":"a"},"title":"a","kind":"read","range":null},)"
      R"({"locator":{"workspace_path":"b"},"title":"b","kind":"read","range":null}]}})";
  for (request = 1;; ++request) {
    SCOPED_TRACE(request);
    ASSERT_LT(request, 40u) << "the references were never made";
    resetRun();
    push(start);
    ASSERT_EQ(project(), 0);
    const std::uint16_t error = refusingFrom(request, result);
    const ToolRow* row = findToolRow(*run_, "toolu_M");
    ASSERT_NE(row, nullptr);
    if (error == 0) break;
    EXPECT_EQ(error, errorNumber(Error::OutOfMemory));
    EXPECT_EQ(row->fileRefs.count, 0u);
  }
  EXPECT_EQ(findToolRow(*run_, "toolu_M")->fileRefs.count, 2u);
  EXPECT_GE(request, 4u) << "the input, the content and the references' list each ask for memory";
  resetRun();
  wb_->allocator = &systemStateAllocator();
  EXPECT_EQ(refusing.liveBlocks(), 0u);
}

// A diff the blob store takes counts as being stored on its Run, and when the copy handed to the
// store had the task's secret masked the change says so at once, before the store's job comes
// back, so a save in between already keeps the change marked.
TEST_F(ProjectionTest, AnAcceptedDiffIsCountedAndItsMaskingMarksTheChange) {
  testing_support::TempDir temp;
  const int folder = ::open(temp.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto queue = createJobQueue(io_, systemStateAllocator(), 1, 16);
  ASSERT_TRUE(queue.has_value());
  FileChangeBlobStore blobs;
  blobs.io = io_;
  blobs.allocator = systemStateAllocator();
  blobs.folder = folder;
  blobs.wake = [](void*) {};
  blobs.submitContext = *queue;
  blobs.open = true;
  wb_->fileChangeBlobs = &blobs;
  const std::string secret = "sk-proj-SECRET42";
  task_->bindingSecret = byteText(secret);
  const auto withDiff = [](std::string_view path, std::string_view diff) {
    return R"({"locator":{"workspace_path":")" + std::string(path) +
           R"("},"kind":"modified","status":"applied","tool":"Edit","tool_use_id":"t","agent_depth":0,)"
           R"("before_bytes":2,"after_bytes":2,"unified_diff":")" + std::string(diff) + R"(","diff_complete":true})";
  };
  push(changesEvent({withDiff("a.txt", "@@ -1 +1 @@\\n-a\\n+" + secret + "\\n"), withDiff("b.txt", "@@ -1 +1 @@\\n-a\\n+b\\n")}));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->fileChangeDiffsPending, 2u);
  EXPECT_EQ(run_->fileChangeLost, 0);
  ASSERT_EQ(run_->fileChanges[0].present, 1);
  ASSERT_EQ(run_->fileChanges[1].present, 1);
  EXPECT_EQ(run_->fileChanges[0].redacted, 1);
  EXPECT_EQ(run_->fileChanges[1].redacted, 0);
  shutDownFileChangeBlobStore(*wb_, *queue);
  destroyJobQueue(*queue);
  wb_->fileChangeBlobs = nullptr;
  ::close(folder);
  task_->bindingSecret = ByteText{};
}

// A diff the blob store refuses (here there is none) loses the diff, not the change: the change
// is kept without an artifact, nothing is counted as being stored, and the observation says
// that changes were lost.
TEST_F(ProjectionTest, ARefusedDiffKeepsItsChangeAndMarksTheLoss) {
  const std::string withDiff =
      R"({"locator":{"workspace_path":"a.txt"},"kind":"modified","status":"applied","tool":"Edit","tool_use_id":"t",)"
      R"("agent_depth":0,"before_bytes":2,"after_bytes":2,"unified_diff":"@@ -1 +1 @@\n-a\n+b\n","diff_complete":true})";
  push(changesEvent({withDiff}));
  EXPECT_EQ(project(), 0);
  ASSERT_EQ(run_->fileChanges[0].present, 1);
  EXPECT_EQ(run_->fileChanges[0].displayPath.view(), "a.txt");
  EXPECT_EQ(run_->fileChanges[0].hasArtifact, 0);
  EXPECT_EQ(run_->fileChangeDiffsPending, 0u);
  EXPECT_EQ(run_->fileChangeLost, 1);
  EXPECT_EQ(run_->fileChangeObservation, 2);
  EXPECT_EQ(run_->forcedCompletion.present, 0);
}

// The change table is made with the Run's first file change; when it cannot be, the change is
// lost as in a full table, and the event (and so the Run) does not fail.
TEST_F(ProjectionTest, ARefusedChangeTableLosesTheChangeAndFailsNothing) {
  TestStateAllocator refusing;
  const StateAllocator* before = wb_->allocator;
  wb_->allocator = &refusing.allocator();
  refusing.refuseRequest(1);
  push(changesEvent({changeEntry(R"({"workspace_path":"a"})")}));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(run_->fileChanges.count, 0u);
  EXPECT_EQ(run_->fileChangeLost, 1);
  EXPECT_EQ(run_->fileChangeObservation, 2);
  EXPECT_EQ(run_->forcedCompletion.present, 0);
  EXPECT_EQ(run_->nextActivityOrder, 0u);
  // The next event makes the table and keeps its change.
  push(changesEvent({changeEntry(R"({"workspace_path":"b"})")}, "toolu_X"));
  EXPECT_EQ(project(), 0);
  ASSERT_NE(run_->fileChanges.count, 0u);
  EXPECT_EQ(run_->fileChanges[0].displayPath.view(), "b");
  releaseProjectedRun(*wb_, *run_);
  EXPECT_EQ(refusing.liveBlocks(), 0u);
  wb_->allocator = before;
}

// Every text a tool row, its file references and a file change take from the engine is masked
// with the Run's secret, and the row or change says so; the ids the projection makes are not.
TEST_F(ProjectionTest, ToolAndChangeTextsAreMaskedWithTheRunsSecret) {
  const std::string secret = "sk-proj-SECRET42";
  task_->bindingSecret = byteText(secret);
  push(R"({"tool_start":{"id":"toolu_S","name":"Bash)" + secret + R"(","input":"echo )" + secret + R"("}})");
  push(R"({"tool_start":{"id":"toolu_P","name":"Bash","input":"ls"}})");
  push(R"({"tool_result":{"id":"toolu_P","name":"Bash","input":"ls","content":"ok","is_error":false,"elapsed_ms":1,"file_refs":[)"
       R"({"locator":{"workspace_path":"a"},"title":"t)" + secret + R"(","kind":"read","range":null},)"
       R"({"locator":{"workspace_path":"b)" + secret + R"("},"title":"b","kind":"k)" + secret + R"(","range":null}]}})");
  push(changesEvent({changeEntry(R"({"workspace_path":"dir/)" + secret + R"(.txt"})"),
                     changeEntry(R"({"workspace_path":"plain.txt"})")}));
  EXPECT_EQ(project(), 0);
  const ToolRow* masked = findToolRow(*run_, "toolu_S");
  ASSERT_NE(masked, nullptr);
  EXPECT_EQ(masked->name.view(), "Bash***");
  EXPECT_EQ(masked->input.view(), "echo ***");
  EXPECT_EQ(masked->redacted, 1);
  const ToolRow* refs = findToolRow(*run_, "toolu_P");
  ASSERT_NE(refs, nullptr);
  ASSERT_EQ(refs->fileRefs.count, 2u);
  EXPECT_EQ(refs->fileRefs[0].title.view(), "t***");
  EXPECT_EQ(refs->fileRefs[1].displayPath.view(), "b***");
  EXPECT_EQ(refs->fileRefs[1].locator.view(), "b***");
  EXPECT_EQ(refs->fileRefs[1].kind.view(), "k***");
  EXPECT_EQ(refs->fileRefs[1].id.view(), "file-7-1-1-2");
  EXPECT_EQ(refs->redacted, 1);
  EXPECT_EQ(run_->fileChanges[0].displayPath.view(), "dir/***.txt");
  EXPECT_EQ(run_->fileChanges[0].redacted, 1);
  EXPECT_EQ(run_->fileChanges[1].displayPath.view(), "plain.txt");
  EXPECT_EQ(run_->fileChanges[1].redacted, 0);
  task_->bindingSecret = ByteText{};
}

// A tool result whose references pass the row's count or a text limit clears the row's
// references and fails with ToolCapacity; at the limits they are kept.
TEST_F(ProjectionTest, FileReferencesPastTheirLimitsClearTheRow) {
  wb_->limits.fileRefsPerTool = 2;
  wb_->limits.fileRefTextBytes = 8;
  const auto ref = [](std::string_view path, std::string_view title, std::string_view kind) {
    return R"({"locator":{"workspace_path":")" + std::string(path) + R"("},"title":")" + std::string(title) +
           R"(","kind":")" + std::string(kind) + R"(","range":null})";
  };
  const auto result = [](const std::vector<std::string>& refs) {
    std::string list;
    for (const std::string& r : refs) list += (list.empty() ? "" : ",") + r;
    return R"({"tool_result":{"id":"toolu_R","name":"Read","input":"{}","content":"x","is_error":false,"elapsed_ms":1,"file_refs":[)" +
           list + "]}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::uint16_t error;
  };
  const std::string eight(8, 'p'), nine(9, 'p');
  const Case cases[] = {
      {"two references of eight bytes", {ref(eight, eight, eight), ref("b", "t", "k")}, 0},
      {"three references", {ref("a", "t", "k"), ref("b", "t", "k"), ref("c", "t", "k")}, 611},
      {"a locator of nine bytes", {ref(nine, "t", "k")}, 611},
      {"a title of nine bytes", {ref("a", nine, "k")}, 611},
      {"a kind of nine bytes", {ref("a", "t", nine)}, 611},
  };
  std::uint64_t runId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSlot& run = runId == 1 ? *run_ : addRun(*task_, runId);
    push(kKey, runId, result({ref("first", "t", "k")}));
    EXPECT_EQ(project(), 0);
    ToolRow* row = findToolRow(run, "toolu_R");
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->fileRefs.count, 1u);
    push(kKey, runId, result(c.refs));
    EXPECT_EQ(project(), c.error);
    EXPECT_EQ(row->fileRefs.count, c.error == 0 ? c.refs.size() : 0u);
    EXPECT_EQ(run.forcedCompletion.present, c.error == 0 ? 0 : 1);
    ++runId;
  }
}

// Each row what a Run's events leave pending when its worker publishes a completed end: an
// open segment, text carried from a continued segment, or a continued segment still expecting
// its rest make the Run a contract failure whatever the worker said; closed output does not.
// Either way the pending output and both expectations are gone after the step.
TEST_F(ProjectionTest, OutputStillPendingAtTheRunsEndReadsAsAContractFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool contractFailure;
  };
  const std::vector<Case> cases = {
      {"an open segment", {begin(0), text("cut off")}, true},
      {"text carried from a continued segment", {begin(0), text("part"), end(0, "continued", 4)}, true},
      {"a continued segment without text", {begin(0), end(0, "continued", 0)}, true},
      {"a final answer", {begin(0), text("ok"), end(0, "final", 2)}, false},
      {"a discarded segment", {begin(0), text("x"), end(0, "discarded", 1)}, false},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSlot& run = id == 1 ? *run_ : addRun(*task_, id);
    for (const std::string& e : c.events) push(kKey, id, e);
    EXPECT_EQ(project(), 0);
    publish(run, 4, 0);
    runWorkbenchStep(*wb_);
    EXPECT_EQ(run.completionAbsorbed, 1);
    const RunStatusView view = readRunCompletion(run);
    EXPECT_EQ(view.completionPhase, c.contractFailure ? 8 : 4);
    EXPECT_EQ(view.outcome, c.contractFailure ? 5 : 0);
    const RunProjectionState& p = run.projection;
    EXPECT_EQ(p.segmentOpen, 0);
    EXPECT_EQ(p.segmentText.buffer.length, 0u);
    EXPECT_EQ(p.carryText.buffer.length, 0u);
    EXPECT_EQ(p.hasContinuedGroup, 0);
    EXPECT_EQ(p.hasDiscardedGroup, 0);
    ++id;
  }
}

// A commentary piece ending in what may begin the Run's secret takes its end where masking
// stopped; when the Run ends without a final answer the held-back tail becomes final text and
// the last commentary end moves to the end of the text.
TEST_F(ProjectionTest, AtTheRunsEndTheLastCommentaryEndTakesInTheHeldBackTail) {
  const std::string secret = "XYZW";
  task_->bindingSecret = byteText(secret);
  push(begin(0));
  push(text("hello XY"));
  push(end(0, "commentary", 8));
  EXPECT_EQ(project(), 0);
  ASSERT_EQ(run_->commentaryEnds.count, 1u);
  EXPECT_EQ(run_->commentaryEnds[0], 6u);
  EXPECT_EQ(run_->projection.assistantScanned, 6u);
  publish(*run_);
  runWorkbenchStep(*wb_);
  EXPECT_EQ(assistant(*run_), "hello XY");
  EXPECT_EQ(run_->projection.assistantScanned, 8u);
  EXPECT_EQ(run_->commentaryEnds[0], 8u);
  task_->bindingSecret = ByteText{};
}

// The wall clock counts from 1 to 8,640,000,000,000,000 ms and only with a valid reading; the
// elapsed time needs a valid monotonic reading not earlier than the Run's start.
TEST_F(ProjectionTest, ClockReadingsCountOnlyWithinTheirBounds) {
  struct Clock {
    static WorkbenchClockReading read(void* context) noexcept { return *static_cast<WorkbenchClockReading*>(context); }
  };
  constexpr std::uint64_t kMax = 8'640'000'000'000'000;
  struct WallCase {
    WorkbenchClockReading reading;
    std::uint8_t valid;
  };
  const WallCase walls[] = {
      {{0, 1}, 0}, {{1, 1}, 1}, {{kMax, 1}, 1}, {{kMax + 1, 1}, 0}, {{5, 0}, 0},
  };
  for (WallCase c : walls) {
    SCOPED_TRACE(c.reading.value);
    const WorkbenchClockReading r = readWallClockMs(&c.reading, &Clock::read);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.value, c.valid != 0 ? c.reading.value : 0u);
  }

  struct StepCase {
    const char* name;
    WorkbenchClockReading monotonic, wall;
    std::uint64_t started;
    OptionalU64 elapsed, finished;
  };
  const StepCase steps[] = {
      {"a reading equal to the start", {700, 1}, {kMax, 1}, 700, {0, 1}, {kMax, 1}},
      {"no valid monotonic reading", {900, 0}, {1, 1}, 700, {}, {1, 1}},
      {"a wall reading past the bound", {900, 1}, {kMax + 1, 1}, 700, {200, 1}, {}},
      {"a wall reading of 0", {900, 1}, {0, 1}, 700, {200, 1}, {}},
  };
  std::uint64_t id = 1;
  for (const StepCase& c : steps) {
    SCOPED_TRACE(c.name);
    // One context serves both clock functions.
    struct Both {
      WorkbenchClockReading monotonic, wall;
      static WorkbenchClockReading readMonotonic(void* x) noexcept { return static_cast<Both*>(x)->monotonic; }
      static WorkbenchClockReading readWall(void* x) noexcept { return static_cast<Both*>(x)->wall; }
    } both{c.monotonic, c.wall};
    wb_->clocks.context = &both;
    wb_->clocks.monotonicMs = &Both::readMonotonic;
    wb_->clocks.wallClockMs = &Both::readWall;
    RunSlot& run = id == 1 ? *run_ : addRun(*task_, id);
    run.worker.startedMonotonicMs = OptionalU64{c.started, 1};
    publish(run);
    runWorkbenchStep(*wb_);
    EXPECT_EQ(run.elapsedMs.present, c.elapsed.present);
    EXPECT_EQ(run.elapsedMs.value, c.elapsed.value);
    EXPECT_EQ(run.finishedAtUnixMs.present, c.finished.present);
    EXPECT_EQ(run.finishedAtUnixMs.value, c.finished.value);
    ++id;
  }
  // Times a Run already holds when it is taken in stay as they are.
  struct Fixed {
    static WorkbenchClockReading read(void*) noexcept { return {1000, 1}; }
  };
  wb_->clocks = WorkbenchClocks{};
  wb_->clocks.monotonicMs = &Fixed::read;
  wb_->clocks.wallClockMs = &Fixed::read;
  RunSlot& timed = addRun(*task_, id);
  timed.worker.startedMonotonicMs = OptionalU64{100, 1};
  timed.elapsedMs = OptionalU64{5, 1};
  timed.finishedAtUnixMs = OptionalU64{42, 1};
  publish(timed);
  runWorkbenchStep(*wb_);
  EXPECT_EQ(timed.completionAbsorbed, 1);
  EXPECT_EQ(timed.elapsedMs.value, 5u);
  EXPECT_EQ(timed.finishedAtUnixMs.value, 42u);
  wb_->clocks = WorkbenchClocks{};
}

// A finished Run with no checkpoint on its way needs no checkpoint coverage: a pending coverage
// becomes excluded when its completion is taken in.
TEST_F(ProjectionTest, AFinishedRunsPendingCoverageBecomesExcluded) {
  ASSERT_EQ(run_->coverage, 0);
  publish(*run_);
  // A latch published without a completion record leaves the coverage to whoever decides it.
  RunSlot& bare = addRun(*task_, 2);
  ASSERT_TRUE(publishRunCompletion(bare, 0, RunCompletion{}));
  runWorkbenchStep(*wb_);
  EXPECT_EQ(run_->completionAbsorbed, 1);
  EXPECT_EQ(run_->coverage, 2);
  EXPECT_EQ(bare.completionAbsorbed, 1);
  EXPECT_EQ(bare.coverage, 0);
}

// Each row an automatic compaction or a retry notice at the edge of what is accepted: equal
// token counts (or both 0) are a compaction, an attempt equal to its maximum is a retry with its
// values.
TEST_F(ProjectionTest, CompactionsAndRetriesAtTheEdgesOfTheirRules) {
  struct Case {
    const char* name;
    std::string event;
    std::uint8_t rejected;
  };
  const auto compact = [](int before, int after) {
    return R"({"auto_compact":{"dropped":1,"kept":2,"before_tokens":)" + std::to_string(before) +
           R"(,"after_tokens":)" + std::to_string(after) + "}}";
  };
  const auto retry = [](int attempt, int max) {
    return R"({"retry_notice":{"attempt":)" + std::to_string(attempt) + R"(,"max":)" + std::to_string(max) +
           R"(,"delay_ms":250}})";
  };
  const std::vector<Case> cases = {
      {"a compaction keeping every token", compact(70, 70), 0},
      {"a compaction of nothing", compact(0, 0), 0},
      {"a compaction from 0 tokens", compact(0, 3), 1},
      {"a compaction that grew", compact(4, 5), 1},
      {"the last attempt", retry(5, 5), 0},
      {"attempt 0", retry(0, 5), 1},
      {"a maximum of 0", retry(1, 0), 1},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSlot& run = id == 1 ? *run_ : addRun(*task_, id);
    task_->lastAutoCompact = {};
    push(kKey, id, c.event);
    EXPECT_EQ(project(), 0);
    EXPECT_EQ(run.projection.rejectedEvent, c.rejected);
    if (c.event.find("auto_compact") != std::string::npos) {
      EXPECT_EQ(task_->lastAutoCompact.present, c.rejected == 0 ? 1 : 0);
    } else {
      EXPECT_EQ(run.activity.kindWord & 0xF, 6u);
      EXPECT_EQ(run.activity.data[3] & 7, c.rejected == 0 ? 7u : 0u);
      EXPECT_EQ(run.activity.data[1], c.rejected == 0 ? 5u : 0u);
    }
    ++id;
  }
  // An accepted compaction ends the Run's compacting activity; a refused one leaves it.
  RunSlot& compacting = addRun(*task_, id);
  push(kKey, id, runState(1, "compacting", id));
  push(kKey, id, compact(5, 6));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(compacting.activity.kindWord & 0xF, 8u);
  push(kKey, id, compact(6, 5));
  EXPECT_EQ(project(), 0);
  EXPECT_EQ(compacting.activity.kindWord & 0xF, 2u);
}

// Text whose buffer cannot get its memory fails its event with OutOfMemory and leaves the
// budget as it was: the growth charged for the buffer is given back.
TEST_F(ProjectionTest, TextRefusedItsMemoryGivesItsChargeBack) {
  push(begin(0));
  EXPECT_EQ(project(), 0);
  const std::uint64_t used = wb_->budgetUsed;
  TestStateAllocator refusing;
  refusing.refuseAllFrom(1);
  wb_->allocator = &refusing.allocator();
  push(text("words"));
  const std::uint16_t error = project();
  wb_->allocator = &systemStateAllocator();
  EXPECT_EQ(error, errorNumber(Error::OutOfMemory));
  EXPECT_EQ(wb_->budgetUsed, used);
  EXPECT_EQ(run_->projection.segmentText.buffer.length, 0u);
  EXPECT_EQ(run_->forcedCompletion.present, 1);
  EXPECT_EQ(run_->forcedCompletion.value, 0);
}

// A permission decision's texts are kept inline in 128 bytes each: a tool name of 128 bytes
// fits.
TEST_F(ProjectionTest, APermissionDecisionKeepsATextOfTheFullInlineRoom) {
  const std::string name(128, 'n');
  push(R"({"permission_provenance":{"decision":"allow","source":"explicit_allow","matched_rule_id":null,)"
       R"("session_id":"0123456789abcdef01234567","run_id":1,"tool_call_id":"c","request_id":null,)"
       R"("tool":{"namespace":"host","name":")" + name + R"(","binding":")" + std::string(64, 'd') +
       R"("},"canonical_arguments_digest":")" + std::string(64, 'c') +
       R"(","policy_generation":3,"used_session_rule":false,"callback_outcome":null,"response":null}})");
  EXPECT_EQ(project(), 0);
  ASSERT_EQ(run_->projection.hasProvenance, 1);
  EXPECT_EQ(run_->projection.provenance.lengths[2], 128u);
  EXPECT_EQ(std::string(run_->projection.provenance.texts[2], 128), name);
  // The small fields of the Run's record, as the event gave them.
  EXPECT_EQ(run_->projection.provenance.decision, 2);
  EXPECT_EQ(run_->projection.provenance.toolNamespace, 1);
  EXPECT_EQ(run_->projection.provenance.policyGeneration, 3u);
  EXPECT_EQ(run_->projection.provenance.hasCallbackOutcome, 0);
  EXPECT_EQ(run_->projection.provenance.lengths[0], 0u) << "no request id";
  EXPECT_EQ(run_->forcedCompletion.present, 0);
}

// A segment's byte count that would pass 2^64-1 breaks the segment contract; the failure moves
// the task to the top of the recent list and raises the revision once.
TEST_F(ProjectionTest, ASegmentWhoseByteCountWouldOverflowBreaksTheContract) {
  push(begin(0));
  EXPECT_EQ(project(), 0);
  run_->projection.segmentBytes = std::numeric_limits<std::uint64_t>::max() - 1;
  wb_->nextTaskRecentOrder = 40;
  const std::uint64_t revision = wb_->revision;
  push(text("abc"));
  EXPECT_EQ(project(), errorNumber(Error::InvalidOutputSegment));
  EXPECT_EQ(run_->forcedCompletion.present, 1);
  EXPECT_EQ(run_->forcedCompletion.value, 1);
  EXPECT_EQ(run_->projection.segmentText.buffer.length, 0u);
  EXPECT_EQ(task_->recentOrder, 40u);
  EXPECT_EQ(wb_->nextTaskRecentOrder, 41u);
  EXPECT_EQ(wb_->revision, revision + 1);
}

}  // namespace
}  // namespace app
