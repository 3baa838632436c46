// The task record text helper the reader's tests edit records with: a piece that is not in the
// text, and a record that does not fit, fail the test that asked, instead of handing back a text
// the case never meant.
#include "app/stores/task_record_text_test.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using testing_sample::replacedOnce;
using testing_sample::writtenTaskRecord;

TEST(TaskRecordText, ReplacesTheFirstPieceAndFailsTheTestWithoutIt) {
  EXPECT_EQ(replacedOnce("a-b-b", "b", "c"), "a-c-b");
  std::string unchanged;
  EXPECT_NONFATAL_FAILURE(unchanged = replacedOnce("a-b-b", "x-y", "c"), "x-y");
  EXPECT_EQ(unchanged, "a-b-b");
}

TEST(TaskRecordText, ARecordThatDoesNotFitFailsTheTest) {
  const TaskImage task{};
  EXPECT_NONFATAL_FAILURE((void)writtenTaskRecord(task, 8), "writeTaskRecordJson");
}

}  // namespace
}  // namespace app
