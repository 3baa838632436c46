/*
 * Checks the id files, the task check, the team inbox and the directory removal against real
 * temporary directories and a fake graph command line. The graph tests share a fixture that gives
 * each test its own team directory, and they observe results through the files written and the
 * verbs the fake received. The removal tests build trees with links, nesting and many entries,
 * then look at what is left on disk.
 */
#include "engine/kg/kg_nodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// The two 20-digit cases sit on either side of the 64-bit limit: 18446744073709551615 is read, one
// more is refused. Blanks are trimmed only at the ends, so "4 2" is no number, and a sign is not
// accepted.
TEST(NodeIdFile, ReadsTheTrimmedDecimalOrNone) {
  TempDir dir;
  const struct {
    const char* bytes;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {" 42 \r\n", 42u},
      {"\t7\n", 7u},
      {"18446744073709551615\n", UINT64_MAX},
      {"18446744073709551616\n", std::nullopt},
      {"1234567890123456789012345678901234567890", std::nullopt},  // cut to 31 bytes: too big
      {"", std::nullopt},
      {"abc\n", std::nullopt},
      {"+5\n", std::nullopt},
      {"4 2\n", std::nullopt},
  };
  for (const auto& c : cases) {
    dir.write("kg_inbox", c.bytes);
    // The file's bytes are printed on failure, since the cases have no names.
    EXPECT_EQ(readNodeIdFile(dir.path(), "kg_inbox"), c.id) << '"' << c.bytes << '"';
  }
  EXPECT_EQ(readNodeIdFile(dir.path(), "missing"), std::nullopt);
}

// The first file starts out longer than the new id, so the exact comparison with "17" and LF would
// show any old bytes left behind. UINT64_MAX then proves that the longest id survives the round
// trip through the 31-byte read.
TEST(NodeIdFile, WriteCreatesOrEmptiesAndReadsBack) {
  TempDir dir;
  dir.write("kg_task_anchor", "99999999999 and more text\n");
  writeNodeIdFile(dir.path(), "kg_task_anchor", 17);
  EXPECT_EQ(TempDir::read(dir.file("kg_task_anchor")), "17\n");
  writeNodeIdFile(dir.path(), "kg_inbox", UINT64_MAX);
  EXPECT_EQ(readNodeIdFile(dir.path(), "kg_inbox"), UINT64_MAX);
  // A directory that does not exist: nothing written, nothing reported.
  writeNodeIdFile(dir.file("gone"), "kg_inbox", 3);
  // O_CREAT makes the file but no parent directory, so the open fails and the path stays absent.
  EXPECT_FALSE(fs::exists(dir.file("gone")));
}

class KgNodesTest : public FakeVexlinCliTest {
 protected:
  // Members are initialised before this body runs, so team_ already holds its path, built from the
  // base class's dir_.
  KgNodesTest() { fs::create_directory(team_); }
  using FakeVexlinCliTest::addNode;
  // Declaring this overload hides the base class's addNode, which the using line above brings back
  // for the two-argument call.
  std::uint64_t addNode(std::string_view kind) { return addNode(kind, "n"); }

  std::string team_ = dir_.file("team");
};

TEST_F(KgNodesTest, IsTaskNodeReadsTheKindField) {
  const std::uint64_t task = addNode("task");
  const std::uint64_t note = addNode("observation");
  EXPECT_THAT(kgIsTaskNode(transport_, task), IsOkAndHolds(true));
  EXPECT_THAT(kgIsTaskNode(transport_, note), IsOkAndHolds(false));
  EXPECT_THAT(kgIsTaskNode(transport_, 999), IsOkAndHolds(false));  // unknown node: Data
  // With the store not ready the error is not Data, so it must come back as an error and not as
  // "no task".
  transport_.storeReady = false;
  EXPECT_THAT(kgIsTaskNode(transport_, task), ErrorIs(Error::Degraded));
}

TEST_F(KgNodesTest, TeamInboxIsMadeOnceAndReusedWhileItIsATask) {
  ensureTeamInbox(team_, &transport_);
  const auto inbox = readNodeIdFile(team_, kKgInboxFile);
  const auto anchor = readNodeIdFile(team_, kKgTaskAnchorFile);
  ASSERT_TRUE(inbox.has_value());
  ASSERT_TRUE(anchor.has_value());
  auto got = run({"get", *transport_.storePath, std::to_string(*inbox)}, true);
  ASSERT_TRUE(got.has_value());
  // Comparing the whole line checks id, kind and title in one step.
  EXPECT_EQ(got->standardOutput, std::to_string(*inbox) + "\ttask\t" +
                                     std::string(kTeamInboxTitle) + "\n");
  auto edge = run({"get", *transport_.storePath, std::to_string(*anchor)}, true);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->standardOutput, std::to_string(*anchor) + "\tanchor\t2:task\n");

  // A second call finds the inbox and only asks the graph about it.
  const std::size_t before = verbs().size();
  ensureTeamInbox(team_, &transport_);
  EXPECT_EQ(readNodeIdFile(team_, kKgInboxFile), inbox);
  // Exactly one more verb proves that no second node was added and no anchor was looked up.
  ASSERT_EQ(verbs().size(), before + 1);
  EXPECT_EQ(verbs().back(), "get");
}

TEST_F(KgNodesTest, AStaleInboxIsReplaced) {
  // This node exists but has the wrong kind, so the test covers the kind check and not the
  // unknown-node path.
  const std::uint64_t note = addNode("observation");
  writeNodeIdFile(team_, kKgInboxFile, note);
  ensureTeamInbox(team_, &transport_);
  const auto inbox = readNodeIdFile(team_, kKgInboxFile);
  ASSERT_TRUE(inbox.has_value());
  EXPECT_NE(*inbox, note);
  EXPECT_THAT(kgIsTaskNode(transport_, *inbox), IsOkAndHolds(true));
}

TEST_F(KgNodesTest, NoInboxWithoutAReadyTransportOrWhenTheNodeCannotBeMade) {
  transport_.storeReady = false;
  ensureTeamInbox(team_, &transport_);
  ensureTeamInbox(team_, nullptr);
  EXPECT_FALSE(fs::exists(team_ + "/kg_inbox"));
  transport_.storeReady = true;
  // The scripted exit makes every add-node fail, which stops the routine after it has deleted the
  // old file and before it writes either new one.
  script(R"({"add-node":{"exit":1,"stderr":"vexlin: error: InvalidKind\n"}})");
  writeNodeIdFile(team_, kKgInboxFile, 999);  // names no node: deleted, then nothing made
  ensureTeamInbox(team_, &transport_);
  EXPECT_FALSE(fs::exists(team_ + "/kg_inbox"));
  EXPECT_FALSE(fs::exists(team_ + "/kg_task_anchor"));
}

TEST(RemoveTeamDirectory, RemovesTheTreeButNeverWhatALinkPointsAt) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  fs::create_directories(outside + "/deep");
  std::ofstream(outside + "/keep.txt") << "keep";
  const std::string team = dir.file("team");
  fs::create_directories(team + "/a/b");
  std::ofstream(team + "/a/b/f.txt") << "x";
  std::ofstream(team + "/tasks.json") << "[]";
  // One link lies a level down and points at a directory, the other lies at the top and points at
  // a file, so both recursion levels meet a link.
  fs::create_directory_symlink(outside, team + "/a/link");
  fs::create_symlink(outside + "/keep.txt", team + "/file-link");
  removeTeamDirectory(team, kTeamDirectoryDepth);
  // symlink_status looks at the name itself; a plain exists follows links and would miss one whose
  // target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(team)));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(outside + "/deep"));

  // The path itself a link: the link goes, its target stays whole.
  const std::string link = dir.file("team-link");
  fs::create_directory_symlink(outside, link);
  removeTeamDirectory(link, kTeamDirectoryDepth);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

  // A file is removed as a file.
  std::ofstream(dir.file("plain")) << "p";
  removeTeamDirectory(dir.file("plain"), kTeamDirectoryDepth);
  EXPECT_FALSE(fs::exists(dir.file("plain")));
}

TEST(RemoveTeamDirectory, TheDepthBudgetStopsTheDescent) {
  TempDir dir;
  const std::string team = dir.file("team");
  fs::create_directories(team + "/1/2");
  std::ofstream(team + "/1/2/deepest") << "x";
  std::ofstream(team + "/1/f") << "x";
  // Budget 3: team's entries at 2, team/1's at 1, team/1/2's at 0, which removes nothing.
  removeTeamDirectory(team, 3);
  EXPECT_TRUE(fs::exists(team + "/1/2/deepest"));
  EXPECT_FALSE(fs::exists(team + "/1/f"));
  removeTeamDirectory(team, 0);
  EXPECT_TRUE(fs::exists(team));
  // One more level than before: the entries of team/1/2 are now handled at 1, so "deepest" goes
  // and the emptied directories follow.
  removeTeamDirectory(team, 4);
  EXPECT_FALSE(fs::exists(team));
}

TEST(RemoveTeamDirectory, OneRemovalTakesAtMost512Entries) {
  TempDir dir;
  const std::string team = dir.file("team");
  fs::create_directory(team);
  for (int i = 0; i < 600; ++i) std::ofstream(team + "/e" + std::to_string(i)) << "";
  removeTeamDirectory(team, kTeamDirectoryDepth);
  // The entries left over make the final rmdir fail, so the directory survives the first pass.
  ASSERT_TRUE(fs::exists(team));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(team)) ++left;
  // 600 entries less the 512 of one listing leaves 88, which the second call clears together with
  // the directory.
  EXPECT_EQ(left, 88u);
  removeTeamDirectory(team, kTeamDirectoryDepth);
  EXPECT_FALSE(fs::exists(team));
}

}  // namespace
}  // namespace engine::tools
