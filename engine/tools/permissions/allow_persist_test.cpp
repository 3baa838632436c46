/*
 * Runs the persisting of standing allows against real files in a temporary folder that holds both
 * a project root and a home, then reads back bytes, mode bits, inode or link to see what the write
 * did. The fixture makes those two folders but no settings, so a test that needs an existing file
 * puts one there first. The warning for a missing home takes two tests: one runs the other,
 * disabled by its name, in a child process and searches its standard error. The notice text is
 * checked by itself, without files.
 */
#include "engine/tools/permissions/allow_persist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::TempDir;

// Follows symbolic links, as stat does. EXPECT_EQ reports a failed call but lets the test go on,
// so the struct starts zeroed and the caller compares against defined values.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// GoogleTest builds a new fixture object for each test, so settings written by one test are not
// seen by the next.
class AllowPersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the mask so that the 0644 expected of a new file does not depend on the shell that
    // started the run: under 077, a creation mode of 0644 would come out as 0600.
    oldMask_ = ::umask(022);
    project_ = dir_.file("project");
    home_ = dir_.file("home");
    // The ".zoziri" folder is left out on purpose: persistAllowRule has to create it.
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(home_);
  }
  // The mask belongs to the whole process, so it is put back for the tests that run after this
  // one.
  void TearDown() override { ::umask(oldMask_); }

  std::string projectSettings() const { return project_ + "/.zoziri/settings.local.json"; }
  // dir_.write gets a path relative to the temporary folder, so its literal must name the same
  // file as projectSettings().
  void writeProjectSettings(std::string_view bytes) const {
    std::filesystem::create_directories(project_ + "/.zoziri");
    (void)dir_.write("project/.zoziri/settings.local.json", bytes);
  }

  TempDir dir_;
  std::string project_;
  std::string home_;
  mode_t oldMask_ = 0;
};

TEST_F(AllowPersistTest, AFreshProjectGetsTheNewFileText) {
  auto path = persistAllowRule(project_, home_, "Bash");
  ASSERT_THAT(path, IsOkAndHolds(projectSettings()));
  EXPECT_EQ(TempDir::read(projectSettings()), "{\"permissions\":{\"allow\":[\"Bash\"]}}\n");
  // st_mode also carries the file type: a regular file with 0644 reads 0100644, and the mask 07777
  // leaves 0644.
  EXPECT_EQ(statOf(projectSettings()).st_mode & 07777, 0644u);
  EXPECT_TRUE(std::filesystem::is_directory(project_ + "/.zoziri"));
  // With a project root given, the home settings are not touched, not even by an empty folder.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.zoziri"));
}

TEST_F(AllowPersistTest, WithoutAProjectRootTheRuleGoesToTheHomeSettings) {
  auto path = persistAllowRule(std::nullopt, home_, "Read");
  ASSERT_THAT(path, IsOkAndHolds(home_ + "/.zoziri/settings.json"));
  EXPECT_EQ(TempDir::read(home_ + "/.zoziri/settings.json"),
            "{\"permissions\":{\"allow\":[\"Read\"]}}\n");
}

TEST_F(AllowPersistTest, RewritesExistingSettingsKeepingEveryMemberInItsPlace) {
  struct Case {
    const char* name;
    std::string_view before;
    std::string_view after;
  };
  const Case cases[] = {
      {"empty file", "", "{\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
      {"no permissions: appended last",
       "{\n  \"model\": \"x\",\n  \"theme\": {\"a\": [1, 2.50, -0, 1e3, true, null]}\n}\n",
       "{\"model\":\"x\",\"theme\":{\"a\":[1,2.50,-0,1e3,true,null]},"
       "\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
      {"permissions without allow: allow appended last in it",
       "{\"a\":1,\"permissions\":{\"deny\":[\"Read\"]},\"z\":2}",
       "{\"a\":1,\"permissions\":{\"deny\":[\"Read\"],\"allow\":[\"Bash\"]},\"z\":2}\n"},
      {"already allowed: held once, compact",
       "{ \"permissions\" : { \"allow\" : [ \"Bash\" , \"Read\" ] } }",
       "{\"permissions\":{\"allow\":[\"Bash\",\"Read\"]}}\n"},
      {"other allows: added after them", "{\"permissions\":{\"allow\":[\"Read\",7],\"ask\":[]}}",
       "{\"permissions\":{\"allow\":[\"Read\",7,\"Bash\"],\"ask\":[]}}\n"},
      {"empty allow", "{\"permissions\":{\"allow\":[]}}", "{\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
      {"allow is a string", "{\"permissions\":{\"allow\":\"Bash(ls)\"}}",
       "{\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
      {"permissions is not an object", "{\"permissions\":true,\"b\":\"\\u00e9\\t\\/\"}",
       "{\"permissions\":{\"allow\":[\"Bash\"]},\"b\":\"\xC3\xA9\\t/\"}\n"},
      {"empty object", "{}", "{\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the previous case left behind, so the cases do not depend on their order.
    writeProjectSettings(c.before);
    ASSERT_THAT(persistAllowRule(project_, home_, "Bash"), IsOk());
    const std::string after = TempDir::read(projectSettings());
    EXPECT_EQ(after, c.after);
    // Guards the table itself: a slip in an expected text could match the output and still not be
    // JSON.
    EXPECT_TRUE(platform::json::parse(after).has_value());
  }
}

// The second call reads what the first one wrote, so this also shows that the function accepts its
// own output.
TEST_F(AllowPersistTest, PersistingTwiceLeavesTheArrayUnchanged) {
  ASSERT_THAT(persistAllowRule(project_, home_, "Bash"), IsOk());
  ASSERT_THAT(persistAllowRule(project_, home_, "Bash"), IsOk());
  EXPECT_EQ(TempDir::read(projectSettings()), "{\"permissions\":{\"allow\":[\"Bash\"]}}\n");
}

// Unescaped, the quote would end the string after Bash, and the next call would find a file it
// cannot parse.
TEST_F(AllowPersistTest, AToolNameWithAQuoteIsEscaped) {
  ASSERT_THAT(persistAllowRule(project_, home_, "Bash\"x"), IsOk());
  EXPECT_EQ(TempDir::read(projectSettings()), "{\"permissions\":{\"allow\":[\"Bash\\\"x\"]}}\n");
}

TEST_F(AllowPersistTest, AnythingButAnObjectIsLeftUntouched) {
  // A single blank is not an empty file, so it is refused instead of being filled in. A repeated
  // member name is refused too, although each member alone is well formed.
  const std::string_view bad[] = {"[]", "\"s\"", "42", "{bad", " ", "{\"a\":1,\"a\":2}", "null"};
  for (const std::string_view before : bad) {
    SCOPED_TRACE(before);
    writeProjectSettings(before);
    // A file swapped for another with the same bytes would pass the comparison of contents but
    // show another inode. It is taken after the write above, which may change it.
    const ino_t inode = statOf(projectSettings()).st_ino;
    EXPECT_THAT(persistAllowRule(project_, home_, "Bash"), ErrorIs(Error::MalformedSettings));
    EXPECT_EQ(TempDir::read(projectSettings()), before);
    EXPECT_EQ(statOf(projectSettings()).st_ino, inode);
  }
}

TEST_F(AllowPersistTest, ASettingsFileReachedThroughALinkKeepsTheLink) {
  std::filesystem::create_directories(dir_.file("shared"));
  const std::string target = dir_.write("shared/settings.json", "{\"model\":\"m\"}\n");
  std::filesystem::create_directories(project_ + "/.zoziri");
  ASSERT_EQ(::symlink(target.c_str(), projectSettings().c_str()), 0);
  ASSERT_THAT(persistAllowRule(project_, home_, "Bash"), IsOk());
  // is_symlink looks at the link itself. Renaming a new file over the link's path would leave a
  // regular file here and the old text in the target.
  EXPECT_TRUE(std::filesystem::is_symlink(projectSettings()));
  EXPECT_EQ(TempDir::read(target), "{\"model\":\"m\",\"permissions\":{\"allow\":[\"Bash\"]}}\n");
}

TEST_F(AllowPersistTest, AnExistingFileKeepsItsMode) {
  writeProjectSettings("{}");
  // 0600 differs from the 0644 of a new file, so a rewrite that fell back to the default mode
  // would show.
  ASSERT_EQ(::chmod(projectSettings().c_str(), 0600), 0);
  ASSERT_THAT(persistAllowRule(project_, home_, "Bash"), IsOk());
  EXPECT_EQ(statOf(projectSettings()).st_mode & 07777, 0600u);
}

TEST_F(AllowPersistTest, ASettingsFileThatCannotBeReadIsNotReplaced) {
  // A folder where the file should be: it opens, but reading it fails.
  std::filesystem::create_directories(projectSettings());
  EXPECT_THAT(persistAllowRule(project_, home_, "Bash"), ErrorIs(Error::ReadFailed));
  EXPECT_TRUE(std::filesystem::is_directory(projectSettings()));
}

TEST_F(AllowPersistTest, PathLimits) {
  // The root alone already has the 98302 bytes allowed; the 28 bytes of
  // "/.zoziri/settings.local.json" take the path over the limit.
  EXPECT_THAT(persistAllowRule(std::string(kMaxSettingsPathBytes, 'a'), home_, "Bash"),
              ErrorIs(Error::NoTargetPath));
  // 40001 bytes of root and 28 of suffix make 40029, well under kMaxSettingsPathBytes, so this
  // error comes from the file helpers' own limit.
  EXPECT_THAT(persistAllowRule("/" + std::string(40000, 'a'), home_, "Bash"),
              ErrorIs(Error::PathTooLong));
  // A project root that does not exist: its ".zoziri" cannot be made, so the write fails.
  EXPECT_THAT(persistAllowRule(dir_.file("gone/deeper"), home_, "Bash"), ErrorIs(Error::WriteFailed));
}

TEST_F(AllowPersistTest, StandingAllowFollowsTheMatchContext) {
  MatchContext noHome;
  noHome.projectRoot = project_;
  // A project root is not enough: without a home nothing is written, not even to the project.
  EXPECT_EQ(persistStandingAllow(noHome, "Bash"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(projectSettings()));

  MatchContext noProject;
  noProject.home = home_;
  EXPECT_EQ(persistStandingAllow(noProject, "Bash"), home_ + "/.zoziri/settings.json");

  MatchContext both = noProject;
  both.projectRoot = project_;
  EXPECT_EQ(persistStandingAllow(both, "Edit"), projectSettings());
  // Only "Edit" is listed, so the "Bash" persisted above went to the home file alone.
  EXPECT_EQ(TempDir::read(projectSettings()), "{\"permissions\":{\"allow\":[\"Edit\"]}}\n");
}

// A standing allow in a child process whose logger writes to standard error: scenario
// "no-home" has no home directory to persist to, "home" has one.
TEST(AllowPersistLogChild, DISABLED_Run) {
  // The DISABLED_ prefix keeps this test out of ordinary runs. Without a scenario it must stop
  // here, since a string_view cannot be built from a null pointer.
  const char* scenario = support::testing_logs::loggerScenario();
  ASSERT_NE(scenario, nullptr);
  TempDir dir;
  MatchContext context;
  context.projectRoot = dir.path();
  // The project root is set in both scenarios, so the home is the only difference between them.
  if (std::string_view(scenario) == "home") context.home = dir.path();
  (void)persistStandingAllow(context, "Bash");
}

TEST(AllowPersistLog, ASkippedPersistIsOneWarning) {
  using support::LogLevel;
  const std::string line = support::testing_logs::linePrefix(LogLevel::Warn, "permission") +
                           "allow_always persist skipped: match_ctx.home empty (only session-scoped)\n";
  const auto skipped = support::testing_logs::runLoggerScenario("AllowPersistLogChild.DISABLED_Run",
                                                                "no-home", {"QUARNIKS_LOG=permission:warn"});
  EXPECT_EQ(support::testing_logs::countOccurrences(skipped.err, line), 1) << skipped.err;
  // Uses the same log setting as the first run, so a missing warning cannot be put down to the
  // level.
  const auto persisted = support::testing_logs::runLoggerScenario("AllowPersistLogChild.DISABLED_Run",
                                                                  "home", {"QUARNIKS_LOG=permission:warn"});
  EXPECT_EQ(persisted.err.find("allow_always persist skipped"), std::string::npos) << persisted.err;
  // Proves that the child got as far as persisting; a child that did nothing would also lack the
  // warning.
  EXPECT_NE(persisted.err.find("(persisted to "), std::string::npos) << persisted.err;
}

// The reset comes before the line feed, so the dimming does not run into the next line of the
// terminal.
TEST(PersistedNotice, IsDimmedAndEndsWithALineFeed) {
  EXPECT_EQ(persistedNoticeText("/p/.zoziri/settings.local.json"),
            "\x1b[2m(persisted to /p/.zoziri/settings.local.json)\x1b[0m\n");
}

}  // namespace
}  // namespace engine::tools
