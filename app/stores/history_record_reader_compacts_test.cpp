// The compactions and the UI history of a task record: the keys each element is written with, in
// their order, and what their reader gives for keys left out and values in their other forms.
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_reader.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/task_record_text_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_sample::replacedOnce;
using testing_sample::writtenTaskRecord;

using testing_support::ErrorIs;
namespace json = platform::json;

// Checks that a task record survives its round trip and that damaged records are refused with the
// right error. The fixture builds a sample workbench, takes its image and writes the first task of
// that image to text. The tests inspect this text, or edit a copy of it and pass it to read(),
// then compare the result with the image, with fixed numbers or with an expected error. Payloads
// and arena live as long as the fixture, so several images read in one test stay usable side by
// side. The teardown ends with a count of live allocator blocks, so each test is a leak check too.
class TaskHistoryListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = testing_sample::makeSampleWorkbench(alloc_.allocator());
    auto built = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(built.has_value());
    image_ = *built;
    // The tests index these elements without checking again, so the counts are fatal here.
    // GoogleTest skips the test body after a fatal failure in SetUp but still runs TearDown.
    ASSERT_EQ(image_.tasks.count, 2u);
    ASSERT_EQ(image_.tasks[0].compacts.count, 1u);
    ASSERT_EQ(image_.tasks[0].uiHistory.count, 8u);
    task7_ = writtenTaskRecord(image_.tasks[0]);
  }
  void TearDown() override {
    // Both releases must come before the block count. Reads that ended in an error are covered as
    // well: whatever they left behind has to be given back by this one release of the arena.
    // sample_ is still alive at the count, so it may hold no counted block of its own.
    arena_.release();
    freeWorkbenchImage(image_);
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }
  // Texts without escapes are views into the payload, which is kept here as long as the arena.
  std::expected<TaskImage, Error> read(std::string payload, ReadMode mode = ReadMode::Strict) {
    // The text is stored first and read from its stored place; a view of the parameter would
    // dangle once this call returns.
    payloads_.push_back(std::move(payload));
    return readTaskRecord(arena_, payloads_.back(), mode);
  }

  // Declared first because arena_ is built from its allocator, and so destroyed last, after the
  // arena and the sample.
  TestStateAllocator alloc_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  WorkbenchImage image_;
  std::string task7_;
  // A deque, because push_back leaves its existing elements where they are. A vector would move
  // the strings when it grows, and the views that earlier images hold into them would dangle.
  std::deque<std::string> payloads_;
  HistoryArena arena_{alloc_.allocator()};
};

// The text with the value of the first `key` after `anchor` (a string without escapes, a literal
// or an object without strings holding braces) replaced by null.
std::string withNullValue(const std::string& text, std::string_view anchor, std::string_view key) {
  const std::size_t from = text.find(anchor);
  EXPECT_NE(from, std::string::npos) << anchor;
  // The expectation above does not stop the function, so the text goes back unchanged instead of
  // being edited at a position that was never found.
  if (from == std::string::npos) return text;
  // The quotes and the colon are part of the search: "request_id" must not match inside
  // "agent_request_id", nor "detail" inside "detail_truncated", nor a string value that equals the
  // key. This relies on the writer putting no space before the colon.
  const std::string quoted = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(quoted, from);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return text;
  const std::size_t start = at + quoted.size();
  std::size_t end = start;
  if (text[start] == '"') {
    // One past the closing quote. For "phase":"compacted" the span is 11 characters, the nine
    // letters and both quotes.
    end = text.find('"', start + 1) + 1;
  } else if (text[start] == '{') {
    // The scan begins on the opening brace, so depth is 1 after the first step. It stops on the
    // brace that brings depth back to 0, and the increment after the loop takes that brace into
    // the span.
    for (int depth = 0; end < text.size(); ++end) {
      if (text[end] == '{') ++depth;
      if (text[end] == '}' && --depth == 0) break;
    }
    ++end;
  } else {
    // A number, true, false or null ends at the next comma, or at the closing brace when it is the
    // last value of its object. A list would be cut at its first comma.
    end = text.find_first_of(",}", start);
  }
  std::string out = text;
  out.replace(start, end - start, "null");
  return out;
}

// Gives the keys as the parsed object holds them. A value that is not an object gives an empty
// list, so the comparison fails instead of a null pointer being followed.
std::vector<std::string> keysOf(const json::Value& object) {
  std::vector<std::string> keys;
  if (object.isObject())
    for (const auto& member : *object.asObject()) keys.push_back(member.key);
  return keys;
}

TEST_F(TaskHistoryListsTest, EveryElementIsWrittenWithAllItsKeysInTheirOrder) {
  // Parsed with the general JSON parser, not with readTaskRecord, so a mistake shared by writer
  // and reader cannot hide here.
  auto parsed = json::parse(task7_);
  ASSERT_TRUE(parsed.has_value());
  const std::vector<std::string> compact = {"id",
                                            "coverage",
                                            "after_run_id",
                                            "phase",
                                            "cause",
                                            "before_context_tokens",
                                            "after_context_tokens",
                                            "usage",
                                            "diagnostic",
                                            "diagnostic_truncated",
                                            "diagnostic_redacted"};
  const std::vector<std::string> entry = {"request_id", "run_id",           "order",      "kind",     "state",
                                          "detail",     "item_count",       "detail_truncated", "redacted",
                                          "agent_request_id", "permission", "answered_by", "review_reason"};
  const std::vector<std::string> permission = {"request_id",   "matched_rule_id",   "tool_namespace",
                                               "tool_name",    "tool_binding",      "canonical_arguments_digest",
                                               "decision",     "source",            "policy_generation",
                                               "used_session_rule", "callback_outcome"};
  const json::Value::Array& compacts = *parsed->find("compacts")->asArray();
  ASSERT_EQ(compacts.size(), 1u);
  EXPECT_EQ(keysOf(compacts[0]), compact);
  const json::Value::Array& entries = *parsed->find("ui_history")->asArray();
  ASSERT_EQ(entries.size(), 8u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keysOf(entries[i]), entry);
    const json::Value* p = entries[i].find("permission");
    ASSERT_NE(p, nullptr);
    // Every other entry of the sample has a permission block; the others write null.
    EXPECT_EQ(p->isNull(), i % 2 != 0);
    if (!p->isNull()) {
      EXPECT_EQ(keysOf(*p), permission);
    }
  }
  // Absent values are written as null under their keys; the count as bare digits.
  EXPECT_NE(task7_.find(R"("phase":"compacted","cause":null,"before_context_tokens":90000,)"
                        R"("after_context_tokens":12000,"usage":{"input_tokens":5,"output_tokens":6,)"
                        R"("cache_read_input_tokens":7,"cache_creation_input_tokens":8},)"
                        R"("diagnostic":"compacted 40 turns")"),
            std::string::npos)
      << task7_;
  // The third entry's count, 31 + 2. The raw text is searched because it shows whether the number
  // was written with quotes.
  EXPECT_NE(task7_.find(R"("item_count":33,)"), std::string::npos);
  // The closing brace in the pattern also shows that callback_outcome is the last key of the
  // block. Entries 0 and 6 have this form; entry 2 has the flag set and entry 4 has an outcome.
  EXPECT_NE(task7_.find(R"("used_session_rule":false,"callback_outcome":null})"), std::string::npos);
  EXPECT_NE(task7_.find(R"("answered_by":null,"review_reason":null})"), std::string::npos);
}

TEST_F(TaskHistoryListsTest, ElementsReadBackInFileOrderIntoTheirFields) {
  // Read in strict mode, so a key that the writer emits and the reader does not know would fail
  // here.
  auto got = read(task7_);
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  ASSERT_EQ(got->uiHistory.count, 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const UiHistoryRecord& e = got->uiHistory[i];
    const UiHistoryRecord& want = image_.tasks[0].uiHistory[i];
    // Compared with a fixed number as well as with the image, so a value already wrong in the
    // image is caught too.
    EXPECT_EQ(e.requestId, 100 + i);
    EXPECT_EQ(e.requestId, want.requestId);
    EXPECT_EQ(e.runId, want.runId);
    EXPECT_EQ(e.order, want.order);
    EXPECT_EQ(e.itemCount, 31 + i);
    EXPECT_EQ(e.agentRequestId.view(), "agent-req-" + std::to_string(i));
    EXPECT_EQ(e.hasPermission, i % 2 == 0 ? 1 : 0);
    if (e.hasPermission != 0) {
      EXPECT_EQ(e.permission.requestId.view(), e.agentRequestId.view());
      EXPECT_EQ(e.permission.canonicalArgumentsDigest.view(), "sha256:00ff");
      EXPECT_EQ(e.permission.policyGeneration, 17u);
      // Of the entries with a permission block (0, 2, 4, 6), one has the flag and another has the
      // outcome, so a value that lands in the wrong entry shows up.
      EXPECT_EQ(e.permission.usedSessionRule, i == 2 ? 1 : 0);
      EXPECT_EQ(e.permission.callbackOutcome.present(), i == 4);
    }
  }
  const CompactRecord& k = got->compacts[0];
  EXPECT_EQ(k.id, 1u);
  EXPECT_EQ(k.afterRunId, 11u);
  EXPECT_EQ(k.beforeContextTokens, 90000u);
  EXPECT_EQ(k.afterContextTokens, 12000u);
  // The four usage numbers in the text are 5, 6, 7 and 8, all different, so swapping either
  // checked field with another would be noticed.
  EXPECT_EQ(k.usage.inputTokens, 5u);
  EXPECT_EQ(k.usage.cacheCreationInputTokens, 8u);
  EXPECT_FALSE(k.cause.present());
  EXPECT_EQ(k.diagnostic.view(), "compacted 40 turns");
}

TEST_F(TaskHistoryListsTest, LeftOutKeysTakeTheirDefaultsAndCountsReadInTheirOtherForms) {
  // A permission block without its digest reads with an empty one (present, not absent).
  auto noDigest = read(replacedOnce(task7_, R"(,"canonical_arguments_digest":"sha256:00ff")", ""));
  ASSERT_TRUE(noDigest.has_value()) << errorName(noDigest.error());
  const PermissionRequestRecord& p = noDigest->uiHistory[0].permission;
  ASSERT_EQ(noDigest->uiHistory[0].hasPermission, 1);
  EXPECT_TRUE(p.canonicalArgumentsDigest.present());
  EXPECT_EQ(p.canonicalArgumentsDigest.size, 0u);
  // The key after the removed one still reaches its own field.
  EXPECT_EQ(p.toolName.view(), "Bash");
  // Written again, the default is an empty text, never a null the reader would refuse.
  EXPECT_NE(writtenTaskRecord(*noDigest).find(R"("canonical_arguments_digest":"",)"), std::string::npos);

  struct Case {
    const char* name;
    std::string_view from, to;
    std::uint32_t itemCount;
  };
  // Each case rewrites the count of entry 0, which is 31 in the sample. 4294967295 is 2^32 - 1,
  // the last value that fits; the refusal of the next one is tested below.
  const Case counts[] = {
      {"a quoted count", R"("item_count":31,)", R"("item_count":"12",)", 12},
      {"the largest count", R"("item_count":31,)", R"("item_count":4294967295,)", 4294967295u},
      {"a whole real count", R"("item_count":31,)", R"("item_count":1.2e1,)", 12},
  };
  for (const Case& c : counts) {
    SCOPED_TRACE(c.name);
    auto got = read(replacedOnce(task7_, c.from, c.to));
    ASSERT_TRUE(got.has_value()) << errorName(got.error());
    EXPECT_EQ(got->uiHistory[0].itemCount, c.itemCount);
  }
}

TEST_F(TaskHistoryListsTest, WrongFormsAreRefusedInBothReadings) {
  struct Case {
    const char* name;
    std::string_view from, to;
    Error error;
  };
  // The replacements are chosen so that the expected fault is the first one met. In
  // "ui_history":null,"x":[ the old list becomes the value of an unknown key, but the null is
  // refused before strict mode can report x. The cases that open {"a":[ or [{ even leave brackets
  // unbalanced, which does not matter because the read ends at the opening token. Removing
  // diagnostic_redacted, the last key of its object, takes the comma before it and puts the brace
  // back.
  const Case cases[] = {
      {"ui_history null", R"("ui_history":[)", R"("ui_history":null,"x":[)", Error::UnexpectedToken},
      {"ui_history a string", R"("ui_history":[)", R"("ui_history":"[]","x":[)", Error::UnexpectedToken},
      {"compacts an object", R"("compacts":[)", R"("compacts":{"a":[)", Error::UnexpectedToken},
      {"an element not an object", R"("ui_history":[)", R"("ui_history":[1,)", Error::UnexpectedToken},
      {"a count past 32 bits", R"("item_count":31,)", R"("item_count":4294967296,)", Error::Overflow},
      {"a negative count", R"("item_count":31,)", R"("item_count":-1,)", Error::Overflow},
      {"usage null in a compact", R"("after_context_tokens":12000,"usage":{)",
       R"("after_context_tokens":12000,"usage":null,"u":{)", Error::UnexpectedToken},
      {"a permission that is a list", R"("permission":{"request_id":"agent-req-0")",
       R"("permission":[{"request_id":"agent-req-0")", Error::UnexpectedToken},
      {"a number where a word was", R"("kind":"permission","state":)", R"("kind":"permission","state":7,"s":)",
       Error::UnexpectedToken},
      {"a flag as text", R"("detail_truncated":false)", R"("detail_truncated":"false")", Error::UnexpectedToken},
      {"no kind", R"("kind":"permission",)", "", Error::MissingField},
      {"no detail", R"("detail":"Run command #0",)", "", Error::MissingField},
      {"no used_session_rule", R"("used_session_rule":false,)", "", Error::MissingField},
      {"no diagnostic_redacted in a compact", R"(,"diagnostic_redacted":false})", "}", Error::MissingField},
      {"answered_by twice", R"("answered_by":"reviewer")", R"("answered_by":"reviewer","answered_by":"user")",
       Error::DuplicateField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = replacedOnce(task7_, c.from, c.to);
    for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
      SCOPED_TRACE(mode == ReadMode::Strict ? "strict" : "lenient");
      EXPECT_THAT(read(payload, mode), ErrorIs(c.error));
    }
  }
}

TEST_F(TaskHistoryListsTest, OnlyTheKeysThatMayBeNullTakeNull) {
  // The first compact, the first UI-history entry (answered by the reviewer, with a permission
  // block) and that entry's permission block.
  constexpr std::string_view kCompact = R"("compacts":[)";
  // Each anchor is the start of a list or block, so the first match of a key after it belongs to
  // the first element. The brace in the permission anchor passes over entries that write null
  // there.
  constexpr std::string_view kEntry = R"("ui_history":[)";
  constexpr std::string_view kPermission = R"("permission":{)";
  struct Case {
    std::string_view anchor, key;
  };
  // canonical_arguments_digest is listed although it may be left out: a missing key gives an empty
  // text, a null is still refused.
  const Case refused[] = {
      {kCompact, "coverage"},         {kCompact, "phase"},          {kCompact, "diagnostic"},
      {kCompact, "usage"},            {kEntry, "kind"},             {kEntry, "state"},
      {kEntry, "detail"},             {kEntry, "agent_request_id"}, {kPermission, "request_id"},
      {kPermission, "matched_rule_id"}, {kPermission, "tool_namespace"}, {kPermission, "tool_name"},
      {kPermission, "tool_binding"},  {kPermission, "canonical_arguments_digest"}, {kPermission, "decision"},
      {kPermission, "source"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key);
    const std::string payload = withNullValue(task7_, c.anchor, c.key);
    // Stops the test when the key was not found or its value was null already; the read would then
    // be of the untouched record.
    ASSERT_NE(payload, task7_);
    for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
      EXPECT_THAT(read(payload, mode), ErrorIs(Error::UnexpectedToken));
    }
  }

  // The nullable keys read null as absent.
  auto got = read(withNullValue(task7_, R"("request_id":100,)", "review_reason"));
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_TRUE(got->uiHistory[0].answeredBy.present());
  EXPECT_FALSE(got->uiHistory[0].reviewReason.present());
  // The reverse of the case before: each of the two keys becomes absent without touching its
  // neighbour.
  got = read(withNullValue(task7_, R"("request_id":100,)", "answered_by"));
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_FALSE(got->uiHistory[0].answeredBy.present());
  EXPECT_TRUE(got->uiHistory[0].reviewReason.present());
  got = read(withNullValue(task7_, R"("request_id":100,)", "permission"));
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ(got->uiHistory[0].hasPermission, 0);
  // The null affects its own entry; the next block, in entry 2, is still read.
  EXPECT_EQ(got->uiHistory[2].hasPermission, 1);
  // The anchor matches the block's own request_id, as agent_request_id has no quote before
  // "request_id". Entry 4 is used because it is the one whose outcome is present in the sample.
  got = read(withNullValue(task7_, R"("request_id":"agent-req-4")", "callback_outcome"));
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_FALSE(got->uiHistory[4].permission.callbackOutcome.present());
}

}  // namespace
}  // namespace app
