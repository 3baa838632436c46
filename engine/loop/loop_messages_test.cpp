/*
 * Checks the transcript append, the path resolution and the descriptor read against real files
 * and, for the log line, a separate logger scenario. The warning test starts the disabled test by
 * name and reads the error output it leaves, so the two must be changed together.
 */
#include "engine/loop/loop_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::loop {
namespace {

using ::testing::HasSubstr;
using testing_support::TempDir;

TEST(AppendTextMessage, AppendsOneTextBlockAndAdvancesTheGeneration) {
  providers::Transcript t;
  ASSERT_THAT(appendUserMessage(t, "hello"), IsOk());
  // An empty text still has to give a message with one empty text block, and it advances the
  // generation like any other.
  ASSERT_THAT(appendTextMessage(t, true, ""), IsOk());
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.generation, 2u);
  EXPECT_FALSE(t.messages[0].assistant);
  EXPECT_FALSE(t.messages[0].flag);
  ASSERT_EQ(t.messages[0].blocks.size(), 1u);
  EXPECT_EQ(t.messages[0].blocks[0].first, "hello");
  EXPECT_TRUE(t.messages[1].assistant);
  ASSERT_EQ(t.messages[1].blocks.size(), 1u);
  EXPECT_EQ(t.messages[1].blocks[0].kind, providers::BlockKind::Text);
  EXPECT_EQ(t.messages[1].blocks[0].first, "");
}

TEST(ResolveStorePath, AbsoluteStaysRelativeJoinsTheStateRoot) {
  EXPECT_THAT(resolveStorePath("/kg/store.kg", "/state"), IsOkAndHolds(std::string("/kg/store.kg")));
  EXPECT_THAT(resolveStorePath("kg/store.kg", "/state"), IsOkAndHolds(std::string("/state/kg/store.kg")));
  EXPECT_THAT(resolveStorePath("kg/store.kg", "/state/"), IsOkAndHolds(std::string("/state/kg/store.kg")));
  EXPECT_THAT(resolveStorePath("kg/store.kg", "state"), ErrorIs(Error::RelativeStorePath));
  EXPECT_THAT(resolveStorePath("kg/store.kg", ""), ErrorIs(Error::RelativeStorePath));
}

// Disabled so that a normal run passes over it; WarnsOnlyForAJoinedPath runs it by this name, and
// the first check fails it when it is started without a scenario.
TEST(ResolveStorePathChild, DISABLED_Run) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  EXPECT_THAT(resolveStorePath("/abs.kg", "/state"), IsOk());
  EXPECT_THAT(resolveStorePath("rel.kg", "/state"), IsOk());
}

TEST(ResolveStorePath, WarnsOnlyForAJoinedPath) {
  const auto child = support::testing_logs::runLoggerScenario("ResolveStorePathChild.DISABLED_Run",
                                                              "resolve", {"QUARNIKS_LOG=warn"});
  EXPECT_THAT(child.err, HasSubstr("relative store path rel.kg resolved against the state root: "
                                   "/state/rel.kg"));
  // The child resolves an absolute and a relative path, so a count of 1 shows that the absolute
  // one logged nothing.
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "relative store path"), 1);
}

TEST(ReadFdToEnd, LimitIsInclusiveAndAnEmptyFileIsEmpty) {
  TempDir dir;
  // 70,000 bytes is more than one chunk of 65,536, so the read needs several passes and the limit
  // is tested on the sum rather than on a single chunk.
  const std::string exact = dir.write("exact", std::string(70000, 'x'));
  support::UniqueFd fd(::open(exact.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_THAT(readFdToEnd(fd.get(), 70000), IsOkAndHolds(std::string(70000, 'x')));
  support::UniqueFd again(::open(exact.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_THAT(readFdToEnd(again.get(), 69999), ErrorIs(Error::FileTooLarge));
  const std::string empty = dir.write("empty", "");
  support::UniqueFd none(::open(empty.c_str(), O_RDONLY | O_CLOEXEC));
  // A limit of 0 accepts an empty file because end of file is noticed before the size is compared.
  EXPECT_THAT(readFdToEnd(none.get(), 0), IsOkAndHolds(std::string()));
  EXPECT_THAT(readFdToEnd(-1, 10), ErrorIs(Error::ReadError));
}

}  // namespace
}  // namespace engine::loop
