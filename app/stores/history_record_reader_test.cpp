// The tool rows and file changes of a run record: every field written under its own key and read
// back into its own field, and the value types their readers take.
#include "app/stores/history_record_reader.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/task_record_text_test.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_sample::replacedOnce;
using testing_sample::writtenTaskRecord;

using testing_support::ErrorIs;

const char* word(std::uint8_t v) { return v != 0 ? "true" : "false"; }

class RunActivityRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = testing_sample::makeSampleWorkbench(alloc_.allocator());
    auto built = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(built.has_value());
    image_ = *built;
    ASSERT_EQ(image_.tasks.count, 2u);
    run_ = &image_.tasks[0].runs[0];
    ASSERT_GE(run_->tools.count, 1u);
    ASSERT_GE(run_->tools[0].fileRefs.count, 1u);
    ASSERT_EQ(run_->tools[0].fileRefs[0].hasRange, 1);
    ASSERT_EQ(run_->hasFileChanges, 1);
    ASSERT_EQ(run_->fileChanges[0].hasArtifact, 1);
  }
  void TearDown() override {
    freeWorkbenchImage(image_);
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }

  TestStateAllocator alloc_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  WorkbenchImage image_;
  RunRecord* run_ = nullptr;
};

// Each flag and number of a tool row, a file reference's range, a file change and its artifact
// takes a value that no other field of the record holds, once with the flags one way and once
// the other way round: a field written under another's key, or read into another's field, shows.
TEST_F(RunActivityRecordsTest, EveryFieldIsWrittenUnderItsKeyAndReadIntoItsField) {
  for (std::uint8_t a : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(a));
    const std::uint8_t b = a ^ 1;
    ToolRowRecord& tool = run_->tools[0];
    tool.order = 101;
    tool.isError = a;
    tool.elapsedMs = 102;
    tool.inputTruncated = b;
    tool.progressTruncated = a;
    tool.contentTruncated = b;
    tool.redacted = a;
    FileRefRecord& ref = tool.fileRefs[0];
    ref.range.start = {11, 12};
    ref.range.end = {13, 14};
    FileChangeRecord& change = run_->fileChanges[0];
    change.order = 201;
    change.beforeBytes = 202;
    change.afterBytes = 203;
    change.artifact.runGeneration = 204;
    change.artifact.changeOrder = 205;
    change.artifact.byteSize = 206;
    change.diffComplete = a;
    change.redacted = b;

    const std::string payload = writtenTaskRecord(image_.tasks[0]);
    const std::string toolFlags = std::string("\"is_error\":") + word(a) + ",\"elapsed_ms\":102,\"input_truncated\":" +
                                  word(b) + ",\"progress_truncated\":" + word(a) + ",\"content_truncated\":" +
                                  word(b) + ",\"redacted\":" + word(a) + ",\"file_refs\":[";
    const std::string range = "\"range\":{\"start\":{\"line\":11,\"column\":12},\"end\":{\"line\":13,\"column\":14}}";
    const std::string changeNumbers = "\"before_bytes\":202,\"after_bytes\":203,\"artifact\":{\"run_generation\":204,"
                                      "\"change_order\":205,\"digest\":\"";
    const std::string changeFlags = std::string(",\"byte_size\":206},\"diff_complete\":") + word(a) +
                                    ",\"redacted\":" + word(b) + "}";
    for (const std::string* fragment : {&toolFlags, &range, &changeNumbers, &changeFlags})
      EXPECT_NE(payload.find(*fragment), std::string::npos) << *fragment << "\n" << payload;
    EXPECT_NE(payload.find("\"order\":101,"), std::string::npos);
    EXPECT_NE(payload.find("\"order\":201,"), std::string::npos);

    HistoryArena arena(alloc_.allocator());
    auto read = readTaskRecord(arena, payload, ReadMode::Strict);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    const ToolRowRecord& t = read->runs[0].tools[0];
    EXPECT_EQ(t.order, 101u);
    EXPECT_EQ(t.isError, a);
    EXPECT_EQ(t.elapsedMs, 102u);
    EXPECT_EQ(t.inputTruncated, b);
    EXPECT_EQ(t.progressTruncated, a);
    EXPECT_EQ(t.contentTruncated, b);
    EXPECT_EQ(t.redacted, a);
    const FileRefRecord& r = t.fileRefs[0];
    EXPECT_EQ(r.hasRange, 1);
    EXPECT_EQ(r.range.start.line, 11u);
    EXPECT_EQ(r.range.start.column, 12u);
    EXPECT_EQ(r.range.end.line, 13u);
    EXPECT_EQ(r.range.end.column, 14u);
    const FileChangeRecord& c = read->runs[0].fileChanges[0];
    EXPECT_EQ(c.order, 201u);
    EXPECT_EQ(c.beforeBytes, 202u);
    EXPECT_EQ(c.afterBytes, 203u);
    EXPECT_EQ(c.hasArtifact, 1);
    EXPECT_EQ(c.artifact.runGeneration, 204u);
    EXPECT_EQ(c.artifact.changeOrder, 205u);
    EXPECT_EQ(c.artifact.byteSize, 206u);
    EXPECT_EQ(c.diffComplete, a);
    EXPECT_EQ(c.redacted, b);
    EXPECT_EQ(writtenTaskRecord(*read), payload);
  }
}

// The value types of the activity records: texts are strings (or byte arrays) where the record
// says string, null only where it allows null; numbers of a line or column in any integral form.
TEST_F(RunActivityRecordsTest, ValuesOfTheirTypesOnlyAndNullWhereAllowed) {
  const std::string base = writtenTaskRecord(image_.tasks[0]);
  struct Case {
    const char* name;
    std::string_view from, to;
    std::optional<Error> want;  // nullopt: read
  };
  const Case kCases[] = {
      {"a digest of null", "\"digest\":\"", "\"digest\":null,\"x\":\"", Error::UnexpectedToken},
      {"a digest as a number", "\"digest\":\"", "\"digest\":7,\"x\":\"", Error::UnexpectedToken},
      {"an artifact as text", "\"artifact\":{", "\"artifact\":\"a\",\"x\":{", Error::UnexpectedToken},
      {"file references as an object", "\"file_refs\":null", "\"file_refs\":{}", Error::UnexpectedToken},
      {"file changes as an object", "\"file_changes\":[", "\"file_changes\":{},\"x\":[", Error::UnexpectedToken},
      {"a range as an array", "\"range\":{", "\"range\":[],\"x\":{", Error::UnexpectedToken},
      {"a locator of null", "\"locator\":\"", "\"locator\":null,\"x\":\"", Error::UnexpectedToken},
      {"a tool state of null", "\"state\":\"", "\"state\":null,\"x\":\"", Error::UnexpectedToken},
      {"is_error as a number", "\"is_error\":", "\"is_error\":1,\"x\":", Error::UnexpectedToken},
      {"a line as a digit string", "\"line\":12,", "\"line\":\"12\",", std::nullopt},
      {"a line as 12.0", "\"line\":12,", "\"line\":12.0,", std::nullopt},
      {"a column of 4294967295", "\"column\":1}", "\"column\":4294967295}", std::nullopt},
      {"a column of 4294967296", "\"column\":1}", "\"column\":4294967296}", Error::Overflow},
      {"a range of null", "\"range\":{\"start\":{\"line\":12,\"column\":1},\"end\":{\"line\":14,\"column\":7}}",
       "\"range\":null", std::nullopt},
      // The readers check no relation between keys: a move without its former path reads.
      {"a move without its former path", "\"from_display_path\":\"docs/old.md\"", "\"from_display_path\":null",
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HistoryArena arena(alloc_.allocator());
    auto read = readTaskRecord(arena, replacedOnce(base, c.from, c.to), ReadMode::Strict);
    if (c.want) {
      EXPECT_THAT(read, ErrorIs(*c.want));
    } else {
      EXPECT_TRUE(read.has_value()) << errorName(read.error());
    }
  }
}

// A refused block while a tool row's references or a run's lists grow is OutOfMemory, at every
// request in turn, until the read has all it needs: a row with enough references that its list
// needs blocks of its own.
TEST_F(RunActivityRecordsTest, EachRefusedBlockWhileTheListsGrowIsOutOfMemory) {
  std::string refs;
  for (int i = 0; i < 1500; ++i) {
    refs += R"({"id":"r","title":"t","display_path":"a.txt","kind":"file","locator_kind":"workspace_path",)"
            R"("locator":"a.txt","range":null},)";
  }
  const std::string payload = replacedOnce(writtenTaskRecord(image_.tasks[0]), "\"file_refs\":[", "\"file_refs\":[" + refs);
  bool read = false;
  for (std::uint64_t n = 1; n <= 64 && !read; ++n) {
    SCOPED_TRACE(n);
    alloc_.resetCounts();
    alloc_.refuseRequest(n);
    HistoryArena arena(alloc_.allocator());
    auto got = readTaskRecord(arena, payload, ReadMode::Strict);
    if (got.has_value()) {
      read = true;
      EXPECT_EQ(got->runs[0].tools[0].fileRefs.count, run_->tools[0].fileRefs.count + 1500);
    } else {
      EXPECT_THAT(got, ErrorIs(Error::OutOfMemory));
    }
  }
  alloc_.refuseRequest(0);
  EXPECT_TRUE(read);
}

// One line and column: the widest values in full, and a writer one byte short of the object
// fails with NoSpaceLeft.
TEST(LineColumnWriter, WritesTheObjectOrFailsWhenOutOfRoom) {
  const std::string want = "{\"line\":4294967295,\"column\":1}";
  char buf[64];
  HistoryJsonWriter w(buf, want.size());
  ASSERT_TRUE(writeLineColumnJson(w, 4294967295u, 1).has_value());
  ASSERT_EQ(w.finish(), want.size());
  EXPECT_EQ(std::string(buf, want.size()), want);
  HistoryJsonWriter shortWriter(buf, want.size() - 1);
  EXPECT_THAT(writeLineColumnJson(shortWriter, 4294967295u, 1), ErrorIs(Error::NoSpaceLeft));
}

}  // namespace
}  // namespace app
