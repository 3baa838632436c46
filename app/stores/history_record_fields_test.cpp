// The task record and the run record field by field: every number, flag and text of a task, of
// its binding, active operation and checkpoint, of a run and of the run's input, attachment and
// token counts is written under its own key and read back into its own field.
#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_record_reader.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/task_record_text_test.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

namespace json = platform::json;
using testing_sample::writtenTaskRecord;
using testing_support::ErrorIs;

// One field of the record: where its object is (member names from the task object, digits
// indexing an array), its key, and where the image keeps it (exactly one accessor is set).
struct Field {
  // An empty path stands for the task object itself, since walk() then takes no step and returns
  // its root.
  std::vector<std::string> path;
  // A view, not a copy: the key must outlive the table, which holds because the rows pass string
  // literals.
  std::string_view key;
  std::function<std::uint64_t*(TaskImage&)> number;
  std::function<OptionalU64*(TaskImage&)> optional;
  std::function<std::uint8_t*(TaskImage&)> flag;
  std::function<ByteText*(TaskImage&)> text;
};

// The four makers differ in the accessor they set. The other three stay empty std::function
// objects, which test false, and that is how the test loops learn the kind of a row. A lambda
// whose pointer type does not fit the maker fails to compile.
Field number(std::vector<std::string> path, std::string_view key, std::function<std::uint64_t*(TaskImage&)> at) {
  Field f{std::move(path), key, {}, {}, {}, {}};
  f.number = std::move(at);
  return f;
}
Field optional(std::vector<std::string> path, std::string_view key, std::function<OptionalU64*(TaskImage&)> at) {
  Field f{std::move(path), key, {}, {}, {}, {}};
  f.optional = std::move(at);
  return f;
}
Field flag(std::vector<std::string> path, std::string_view key, std::function<std::uint8_t*(TaskImage&)> at) {
  Field f{std::move(path), key, {}, {}, {}, {}};
  f.flag = std::move(at);
  return f;
}
Field text(std::vector<std::string> path, std::string_view key, std::function<ByteText*(TaskImage&)> at) {
  Field f{std::move(path), key, {}, {}, {}, {}};
  f.text = std::move(at);
  return f;
}

// The table that drives the round trip. A row's position is part of its test value (row i holds
// 1000 + i or a text naming i), and flag rows are numbered by their order among the flags. Rows
// may be added or moved freely, because writing and checking walk the same table in the same
// order.
std::vector<Field> taskAndRunFields() {
  using T = TaskImage;
  // The attachment path goes through run 2, the run whose two attachments SetUp() checks; the
  // other run paths use run 0. The accessors below must index the same runs as these paths, or the
  // JSON value and the image field compared would belong to different objects.
  const std::vector<std::string> task, binding = {"binding"}, operation = {"active_operation"},
                                       blob = {"checkpoint", "blob"}, session = {"checkpoint", "session"},
                                       anchor = {"checkpoint", "anchor"},
                                       terminal = {"checkpoint", "anchor", "terminal"}, run = {"runs", "0"},
                                       input = {"runs", "0", "input"}, usage = {"runs", "0", "usage"},
                                       attachment = {"runs", "2", "input", "attachments", "0"};
  // The accessors index runs[0], runs[2] and attachments[0] without a bounds check, so they may be
  // used only on an image with the shape that SetUp() asserts.
  return {
      number(task, "id", [](T& t) { return &t.id; }),
      number(task, "recent_order", [](T& t) { return &t.recentOrder; }),
      optional(task, "completion_seen_run_id", [](T& t) { return &t.completionSeenRunId; }),
      number(task, "workspace_id", [](T& t) { return &t.workspaceId; }),
      number(task, "workspace_epoch", [](T& t) { return &t.workspaceEpoch; }),
      text(task, "workspace_root", [](T& t) { return &t.workspaceRoot; }),
      text(task, "title", [](T& t) { return &t.title; }),
      flag(task, "title_redacted", [](T& t) { return &t.titleRedacted; }),
      flag(task, "archived", [](T& t) { return &t.archived; }),
      text(task, "permission_profile", [](T& t) { return &t.permissionProfile; }),
      text(task, "permission_interaction", [](T& t) { return &t.permissionInteraction; }),
      flag(task, "permission_review_delegated", [](T& t) { return &t.permissionReviewDelegated; }),
      number(task, "approval_revision", [](T& t) { return &t.approvalRevision; }),
      number(task, "next_run_generation", [](T& t) { return &t.nextRunGeneration; }),
      text(task, "checkpoint_anchor", [](T& t) { return &t.checkpointAnchor; }),
      text(task, "checkpoint_attempt", [](T& t) { return &t.checkpointAttempt; }),
      number(binding, "epoch", [](T& t) { return &t.binding.epoch; }),
      number(binding, "execution_generation", [](T& t) { return &t.binding.executionGeneration; }),
      text(binding, "protocol", [](T& t) { return &t.binding.protocol; }),
      text(binding, "model", [](T& t) { return &t.binding.model; }),
      text(operation, "kind", [](T& t) { return &t.activeOperation.kind; }),
      number(operation, "id", [](T& t) { return &t.activeOperation.id; }),
      number(blob, "generation", [](T& t) { return &t.checkpoint.blobGeneration; }),
      number(blob, "byte_size", [](T& t) { return &t.checkpoint.blobByteSize; }),
      text(session, "logical_session_id", [](T& t) { return &t.checkpoint.logicalSessionId; }),
      number(session, "last_run_id", [](T& t) { return &t.checkpoint.lastRunId; }),
      number(session, "last_compact_id", [](T& t) { return &t.checkpoint.lastCompactId; }),
      text(session, "model", [](T& t) { return &t.checkpoint.model; }),
      number(anchor, "binding_epoch", [](T& t) { return &t.checkpoint.bindingEpoch; }),
      text(terminal, "kind", [](T& t) { return &t.checkpoint.terminalKind; }),
      number(terminal, "id", [](T& t) { return &t.checkpoint.terminalId; }),
      number(run, "id", [](T& t) { return &t.runs[0].id; }),
      text(run, "coverage", [](T& t) { return &t.runs[0].coverage; }),
      number(run, "generation", [](T& t) { return &t.runs[0].generation; }),
      number(run, "execution_generation", [](T& t) { return &t.runs[0].executionGeneration; }),
      text(run, "execution_protocol", [](T& t) { return &t.runs[0].executionProtocol; }),
      text(run, "execution_model", [](T& t) { return &t.runs[0].executionModel; }),
      text(run, "permission_profile", [](T& t) { return &t.runs[0].permissionProfile; }),
      text(run, "permission_interaction", [](T& t) { return &t.runs[0].permissionInteraction; }),
      text(run, "assistant", [](T& t) { return &t.runs[0].assistant; }),
      flag(run, "assistant_redacted", [](T& t) { return &t.runs[0].assistantRedacted; }),
      text(run, "assistant_output_kind", [](T& t) { return &t.runs[0].assistantOutputKind; }),
      optional(run, "assistant_output_start", [](T& t) { return &t.runs[0].assistantOutputStart; }),
      optional(run, "elapsed_ms", [](T& t) { return &t.runs[0].elapsedMs; }),
      optional(run, "submitted_at_unix_ms", [](T& t) { return &t.runs[0].submittedAtUnixMs; }),
      optional(run, "finished_at_unix_ms", [](T& t) { return &t.runs[0].finishedAtUnixMs; }),
      text(run, "phase", [](T& t) { return &t.runs[0].phase; }),
      text(run, "outcome", [](T& t) { return &t.runs[0].outcome; }),
      text(run, "cause", [](T& t) { return &t.runs[0].cause; }),
      text(run, "file_change_observation", [](T& t) { return &t.runs[0].fileChangeObservation; }),
      text(run, "diagnostic", [](T& t) { return &t.runs[0].diagnostic; }),
      flag(run, "diagnostic_truncated", [](T& t) { return &t.runs[0].diagnosticTruncated; }),
      flag(run, "diagnostic_redacted", [](T& t) { return &t.runs[0].diagnosticRedacted; }),
      text(run, "event_projection_failure", [](T& t) { return &t.runs[0].eventProjectionFailure; }),
      number(run, "next_activity_order", [](T& t) { return &t.runs[0].nextActivityOrder; }),
      text(input, "kind", [](T& t) { return &t.runs[0].input.kind; }),
      text(input, "text", [](T& t) { return &t.runs[0].input.text; }),
      text(input, "skill_id", [](T& t) { return &t.runs[0].input.skillId; }),
      text(input, "catalog_revision", [](T& t) { return &t.runs[0].input.catalogRevision; }),
      text(input, "invocation_name", [](T& t) { return &t.runs[0].input.invocationName; }),
      text(input, "display_name", [](T& t) { return &t.runs[0].input.displayName; }),
      flag(input, "redacted", [](T& t) { return &t.runs[0].input.redacted; }),
      number(usage, "input_tokens", [](T& t) { return &t.runs[0].usage.inputTokens; }),
      number(usage, "output_tokens", [](T& t) { return &t.runs[0].usage.outputTokens; }),
      number(usage, "cache_read_input_tokens", [](T& t) { return &t.runs[0].usage.cacheReadInputTokens; }),
      number(usage, "cache_creation_input_tokens", [](T& t) { return &t.runs[0].usage.cacheCreationInputTokens; }),
      text(attachment, "kind", [](T& t) { return &t.runs[2].input.attachments[0].kind; }),
      text(attachment, "format", [](T& t) { return &t.runs[2].input.attachments[0].format; }),
      text(attachment, "display_name", [](T& t) { return &t.runs[2].input.attachments[0].displayName; }),
      number(attachment, "size_bytes", [](T& t) { return &t.runs[2].input.attachments[0].sizeBytes; }),
      flag(attachment, "redacted", [](T& t) { return &t.runs[2].input.attachments[0].redacted; }),
  };
}

// Follows a path one step at a time and returns null as soon as a step leads nowhere. For {"runs",
// "2", "input"} it finds the member "runs", takes element 2 of that array, then finds "input" in
// that element.
const json::Value* walk(const json::Value& root, const std::vector<std::string>& path) {
  const json::Value* at = &root;
  for (const std::string& step : path) {
    // The first character alone decides between index and member name, so a key that starts with a
    // digit could not be reached. The cast is needed because std::isdigit is undefined for a
    // negative char.
    if (std::isdigit(static_cast<unsigned char>(step[0])) != 0) {
      const json::Value::Array* items = at->asArray();
      // Both a value that is no array and an index past its end give null here, before the element
      // is touched.
      if (items == nullptr || std::stoul(step) >= items->size()) return nullptr;
      at = &(*items)[std::stoul(step)];
    } else {
      at = at->find(step);
    }
    // Checked after each step, because the next step dereferences the pointer.
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The static_cast selects the const overload; without it this function would call itself forever.
// Casting const away again is allowed because the root came in as non-const.
json::Value* walk(json::Value& root, const std::vector<std::string>& path) {
  return const_cast<json::Value*>(walk(static_cast<const json::Value&>(root), path));
}

// Each test starts from its own image of the sample workbench and may change it at will. Task 0 is
// the one under test: it has an active operation, a checkpoint and three runs.
class TaskRecordFieldsTest : public ::testing::Test {
 protected:
  // The assertions pin the parts of the sample that the tests index directly. When one fails, the
  // test body is not run, so no accessor reaches past the end of a list; TearDown() still runs.
  void SetUp() override {
    sample_ = testing_sample::makeSampleWorkbench(alloc_.allocator());
    auto built = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(built.has_value());
    image_ = *built;
    ASSERT_EQ(image_.tasks.count, 2u);
    TaskImage& t = image_.tasks[0];
    ASSERT_EQ(t.hasActiveOperation, 1);
    ASSERT_EQ(t.hasCheckpoint, 1);
    ASSERT_EQ(t.runs.count, 3u);
    ASSERT_EQ(t.runs[2].input.attachments.count, 2u);
  }
  // Arenas made in a test body are gone by now, so after the image is freed any block still live
  // was leaked by building the image, reading a record or an error path of the reader.
  void TearDown() override {
    freeWorkbenchImage(image_);
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }

  // Declared first, so it is destroyed last, after the sample that was made with its allocator.
  TestStateAllocator alloc_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  WorkbenchImage image_;
  // Owns the texts that the image's fields point to during the round trip. A deque keeps its
  // elements in place on push_back; in a vector, growth would move short strings and leave earlier
  // fields pointing at freed storage.
  std::deque<std::string> texts_;
};

// Each number and text takes a value no other field holds, and the flags are set one at a time:
// a field written under another's key or read into another's field shows in the pass that sets it.
TEST_F(TaskRecordFieldsTest, EveryFieldIsWrittenUnderItsKeyAndReadIntoItsField) {
  // Eight rows are flags, so the body runs eight times, and in each pass exactly one flag is set.
  // Were all flags set together, two swapped flags would go unnoticed.
  const std::vector<Field> fields = taskAndRunFields();
  std::size_t flags = 0;
  for (const Field& f : fields) flags += f.flag ? 1 : 0;
  // With no flag row the pass loop would not run at all and the test would succeed without
  // checking a thing.
  ASSERT_GT(flags, 0u);
  TaskImage& task = image_.tasks[0];
  for (std::size_t pass = 0; pass < flags; ++pass) {
    SCOPED_TRACE("flag set: " + std::to_string(pass));
    std::size_t flagAt = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      // Row 0 ("id") gets 1000, row 1 ("recent_order") 1001 and so on. No number equals the 1 that
      // the reader presets for the approval revision, so a default cannot pass for a value that
      // was read.
      if (f.number) *f.number(task) = 1000 + i;
      if (f.optional) *f.optional(task) = OptionalU64{1000 + i, 1};
      // The counter moves on at flag rows only. In pass 1 "title_redacted" sees 0 and stays clear,
      // "archived" sees 1 and is set, and the rest stay clear.
      if (f.flag) *f.flag(task) = flagAt++ == pass ? 1 : 0;
      if (f.text) {
        // The row number keeps texts apart when several objects use the same key, as "kind" does;
        // row 6 gets "text 6 of title".
        texts_.push_back("text " + std::to_string(i) + " of " + std::string(f.key));
        *f.text(task) = byteText(texts_.back());
      }
    }

    // Must stay alive as long as the record read from it, because texts without escapes are views
    // into it.
    const std::string payload = writtenTaskRecord(task);
    auto parsed = json::parse(payload);
    ASSERT_TRUE(parsed.has_value()) << payload;
    HistoryArena arena(alloc_.allocator());
    // Strict mode makes a key that the writer emits and the reader does not know fail here.
    auto read = readTaskRecord(arena, payload, ReadMode::Strict);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    TaskImage& got = *read;

    // Starts over so that the n-th flag row is the same row in the checking loop as in the writing
    // loop.
    flagAt = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      SCOPED_TRACE(std::string(f.key) + " in /" + testing::PrintToString(f.path));
      // The JSON is checked apart from the image that was read. If the writer and the reader both
      // used the same wrong key, the round trip alone would still agree.
      const json::Value* object = walk(*parsed, f.path);
      ASSERT_NE(object, nullptr);
      const json::Value* value = object->find(f.key);
      ASSERT_NE(value, nullptr);
      if (f.number || f.optional) {
        EXPECT_EQ(value->asUint64(), std::optional<std::uint64_t>(1000 + i));
        if (f.number) {
          EXPECT_EQ(*f.number(got), 1000 + i);
        }
        if (f.optional) {
          EXPECT_EQ(f.optional(got)->present, 1);
          EXPECT_EQ(f.optional(got)->value, 1000 + i);
        }
      }
      if (f.flag) {
        // Evaluated once and kept, since a second increment for the second expectation would shift
        // all later flags.
        const bool set = flagAt++ == pass;
        EXPECT_EQ(value->asBool(), std::optional<bool>(set));
        EXPECT_EQ(*f.flag(got), set ? 1 : 0);
      }
      if (f.text) {
        // Taken from the source image, so the expected text is the one actually handed to the
        // writer.
        const std::string want(f.text(task)->view());
        EXPECT_EQ(value->asString(), std::optional<std::string_view>(want));
        EXPECT_EQ(f.text(got)->view(), want);
      }
    }
    // Writing the record that was read must give the same bytes. This also covers what the table
    // leaves out, such as the digest of the checkpoint blob, the tool rows and the lists.
    EXPECT_EQ(writtenTaskRecord(got), payload);
  }
}

// Null stands only where the record allows an absent value: each key of the task, its binding,
// active operation and checkpoint, and of each run with its input, attachments and token counts
// is given null in turn, and so is the first element of each array of records, texts or numbers.
TEST_F(TaskRecordFieldsTest, NullIsReadOnlyWhereTheRecordAllowsIt) {
  auto parsed = json::parse(writtenTaskRecord(image_.tasks[0]));
  ASSERT_TRUE(parsed.has_value());
  // May be null is not the same as may be absent: the reader accepts null for "text" but still
  // demands the key. The two input keys not listed here, "kind" and "redacted", must reject null.
  const std::vector<std::string_view> input = {"text",          "skill_id",     "catalog_revision", "invocation_name",
                                               "display_name", "argument_values", "attachments"};
  // These eleven of a run's thirty keys accept null. They match the fields that the reader takes
  // through its nullable readers or its own null check.
  const std::vector<std::string_view> run = {"assistant_output_kind", "assistant_output_start",
                                             "elapsed_ms",            "submitted_at_unix_ms",
                                             "finished_at_unix_ms",   "outcome",
                                             "cause",                 "file_change_observation",
                                             "file_changes",          "event_projection_failure",
                                             "commentary_orders"};
  struct Object {
    std::vector<std::string> path;
    std::vector<std::string_view> nullable;
  };
  // The nullable keys belong to the object that holds them. "checkpoint" may be null in the task,
  // yet once it is an object, nothing inside it may be.
  const Object objects[] = {
      {{}, {"completion_seen_run_id", "active_operation", "checkpoint"}},
      {{"binding"}, {}},
      {{"active_operation"}, {}},
      {{"checkpoint"}, {}},
      {{"checkpoint", "blob"}, {}},
      {{"checkpoint", "session"}, {}},
      {{"checkpoint", "anchor"}, {}},
      {{"checkpoint", "anchor", "terminal"}, {}},
      {{"runs", "0"}, run},
      {{"runs", "1"}, run},
      {{"runs", "2"}, run},
      {{"runs", "0", "input"}, input},
      {{"runs", "1", "input"}, input},
      {{"runs", "2", "input"}, input},
      {{"runs", "0", "usage"}, {}},
      {{"runs", "2", "input", "attachments", "0"}, {"format"}},
      {{"runs", "2", "input", "attachments", "1"}, {"format"}},
  };
  std::size_t keys = 0;
  for (const Object& object : objects) {
    const json::Value* at = walk(*parsed, object.path);
    ASSERT_NE(at, nullptr) << testing::PrintToString(object.path);
    ASSERT_TRUE(at->isObject());
    for (std::size_t i = 0; i < at->size(); ++i) {
      // A fresh copy for each key, so that one null at a time is tested and a refusal can come
      // from that key alone.
      json::Value copy = *parsed;
      // The copy has the same members in the same order as the parsed record, so index i, bounded
      // by the size of the original object, is valid in it too.
      json::Member& member = (*walk(copy, object.path)->asObject())[i];
      SCOPED_TRACE(member.key + " in /" + testing::PrintToString(object.path));
      member.value = json::Value();
      const bool nullable = std::find(object.nullable.begin(), object.nullable.end(), member.key) != object.nullable.end();
      // The mode matters for unknown keys only, so both modes must judge a null alike.
      for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
        HistoryArena arena(alloc_.allocator());
        // The written text is a temporary that ends with this statement, and the record may hold
        // views into it. Below, only success or the error code may be looked at, not the texts.
        auto read = readTaskRecord(arena, json::write(copy), mode);
        if (nullable) {
          EXPECT_TRUE(read.has_value()) << errorName(read.error());
        } else {
          EXPECT_THAT(read, ErrorIs(Error::UnexpectedToken));
        }
      }
      ++keys;
    }
  }
  // The terms follow the order of the objects above: 22 keys of the task, 4 of the binding, 2 of
  // the operation and so on, 173 in all. A key added to a record fails here until it is counted,
  // which forces a decision on whether it may be null.
  EXPECT_EQ(keys, 22u + 4 + 2 + 3 + 3 + 4 + 2 + 2 + 3 * 30 + 3 * 9 + 4 + 2 * 5);

  // An array that may itself be null, such as "commentary_orders", still takes no null as an
  // element. The paths cover records, numbers and texts.
  const std::vector<std::string> arrays[] = {{"runs"},
                                             {"runs", "0", "commentary_ends"},
                                             {"runs", "0", "commentary_orders"},
                                             {"runs", "1", "input", "argument_values"},
                                             {"runs", "2", "input", "attachments"}};
  for (const std::vector<std::string>& path : arrays) {
    SCOPED_TRACE("an element of /" + testing::PrintToString(path));
    json::Value copy = *parsed;
    json::Value* array = walk(copy, path);
    ASSERT_NE(array, nullptr);
    ASSERT_TRUE(array->isArray());
    // Element 0 is replaced next, so an empty array in the sample has to stop the test here.
    ASSERT_GE(array->size(), 1u);
    (*array->asArray())[0] = json::Value();
    for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
      HistoryArena arena(alloc_.allocator());
      EXPECT_THAT(readTaskRecord(arena, json::write(copy), mode), ErrorIs(Error::UnexpectedToken));
    }
  }
}

}  // namespace
}  // namespace app
