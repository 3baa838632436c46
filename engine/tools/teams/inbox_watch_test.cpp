#include "engine/tools/teams/inbox_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/run/run_outcome.h"
#include "engine/support/abort_wake.h"
#include "engine/support/file_io.h"
#include "engine/tools/teams/mailbox.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::teams {
namespace {

using testing_support::TempDir;

// Ten minutes: only the awaited event can end a sleep within the test's time.
constexpr std::uint64_t kTenMinutes = 600000;

MailboxPost post(std::string_view from, std::string_view text) {
  return MailboxPost{.from = from, .text = text, .color = std::nullopt, .summary = std::nullopt,
                     .sessionId = std::nullopt, .leaseId = std::nullopt};
}

class InboxWatchTest : public testing::Test {
 protected:
  InboxWatchTest() { std::filesystem::create_directories(dir_.file("inboxes")); }
  TempDir dir_;
  std::string inbox_ = dir_.file("inboxes/worker.json");
};

TEST_F(InboxWatchTest, AMessageToTheInboxEndsTheSleep) {
  InboxWatch watch(inbox_);
  ASSERT_TRUE(watch.valid());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A real append: lock files beside the inbox, then the inbox replaced.
    EXPECT_TRUE(mailboxAppend(inbox_, post("team-lead", "hello")).has_value());
  });
  EXPECT_EQ(watch.sleep(-1, kTenMinutes), InboxWake::InboxChanged);
  writer.join();
}

TEST_F(InboxWatchTest, TheFoldersOtherFilesDoNotEndTheSleep) {
  InboxWatch watch(inbox_);
  ASSERT_TRUE(watch.valid());
  // Another teammate's mail and the lock files of any reader are not this inbox.
  ASSERT_TRUE(mailboxAppend(dir_.file("inboxes/other.json"), post("a", "x")).has_value());
  dir_.write("inboxes/worker.json.lock", "");
  std::filesystem::remove(dir_.file("inboxes/worker.json.lock"));
  EXPECT_FALSE(watch.drain());
  dir_.write("inboxes/worker.json.lock", "");
  EXPECT_EQ(watch.sleep(-1, 200), InboxWake::TimedOut);
  std::filesystem::remove(dir_.file("inboxes/worker.json.lock"));
  // The inbox itself is seen by drain() as well.
  ASSERT_TRUE(mailboxAppend(inbox_, post("a", "x")).has_value());
  EXPECT_TRUE(watch.drain());
  EXPECT_FALSE(watch.drain());
}

// A teammate's shutdown is an abort signal: raising it wakes the sleep.
TEST_F(InboxWatchTest, ARaisedAbortSignalEndsTheSleep) {
  InboxWatch watch(inbox_);
  support::AbortWakeWatch abort;
  run::AbortSignal shutdown;
  std::thread waker([&shutdown] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown.raise(run::AbortReason::UserInterrupt);
  });
  EXPECT_EQ(watch.sleep(abort.fd(), kTenMinutes), InboxWake::Woken);
  waker.join();
}

TEST_F(InboxWatchTest, ARemovedFolderEndsTheWatch) {
  InboxWatch watch(inbox_);
  ASSERT_TRUE(watch.valid());
  std::filesystem::remove_all(dir_.file("inboxes"));
  EXPECT_EQ(watch.sleep(-1, kTenMinutes), InboxWake::Unwatched);
  EXPECT_FALSE(watch.valid());
  // Without its folder no watch can be made: the caller polls.
  EXPECT_FALSE(InboxWatch(inbox_).valid());
}

}  // namespace
}  // namespace engine::tools::teams
