/*
 * Checks the name rule on literal cases, then runs both sweeps through posixStoreIo on real
 * folders built in a SkillTree. Each sweep test opens the folder itself, compares the returned
 * count with the leftovers it planted, and then looks at the tree to see what went and what
 * stayed.
 */
#include "app/skills/skill_staging_sweep.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"

namespace app::skills {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";

TEST(SkillStagingSweep, TheNamesOfCutImportsAndNothingElse) {
  struct Case {
    std::string name;
    bool staging, swept;
  };
  // The near misses each break one condition: 31 digits, 33 digits, upper-case digits, no digits.
  // In the name without the leading dot the added x keeps the length at the 47 of a valid preview
  // name, so it is the prefix comparison that has to refuse it.
  const Case cases[] = {
      {".skill-preview-" + kHex, true, true},
      {".skill-import-" + kHex, true, true},
      {".skill-reimport-" + kHex, true, true},
      {".skill-candidate-" + kHex, false, true},
      {".skill-candidate-" + kHex, true, false},   // not a staging name
      {".skill-preview-" + kHex, false, false},    // not a candidate name
      {".skill-backup-" + kHex, false, false},     // a replaced skill's backup stays
      {".skill-preview-" + kHex.substr(1), true, false},
      {".skill-preview-" + kHex + "0", true, false},
      {".skill-preview-0123456789ABCDEF0123456789abcdef", true, false},
      {".skill-preview-", true, false},
      {"skill-preview-" + kHex + "x", true, false},
      {"notes", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSweptSkillTemporaryName(c.name, c.staging), c.swept);
  }
}

// Unpacks a killed import left (a folder with files, an empty one, a stray file, a link) go; a
// user's folder and a link's target stay.
TEST(SkillStagingSweep, TheStagingFolderLosesItsUnpacksOnly) {
  testing::SkillTree tree;
  tree.write("staging/.skill-preview-" + kHex + "/foo/SKILL.md", "Foo.\n");
  tree.write("staging/.skill-preview-" + kHex + "/foo/scripts/run.sh", "echo\n");
  tree.mkdir("staging/.skill-import-" + kHex);
  tree.write("staging/.skill-reimport-" + kHex, "half");
  tree.write("kept/SKILL.md", "Kept.\n");
  // The suffix of 32 f digits is valid hex too, and keeps the link apart from the preview folder
  // made above.
  ASSERT_EQ(::symlink(tree.file("kept").c_str(), tree.file("staging/.skill-preview-ffffffffffffffffffffffffffffffff").c_str()), 0);
  tree.write("staging/mine/SKILL.md", "Mine.\n");
  const int staging = tree.open("staging");
  ASSERT_GE(staging, 0);
  // The four are the preview folder, the empty import folder, the reimport file and the link; a
  // tree counts once however many files it holds.
  EXPECT_EQ(sweepSkillStaging(posixStoreIo(), staging), 4u);
  ::close(staging);
  EXPECT_FALSE(tree.exists("staging/.skill-preview-" + kHex));
  EXPECT_FALSE(tree.exists("staging/.skill-import-" + kHex));
  EXPECT_FALSE(tree.exists("staging/.skill-reimport-" + kHex));
  EXPECT_FALSE(tree.exists("staging/.skill-preview-ffffffffffffffffffffffffffffffff"));
  // Read by its own path, so this fails if deleting the link had reached through to the folder
  // behind it.
  EXPECT_EQ(tree.read("kept/SKILL.md"), "Kept.\n");
  EXPECT_EQ(tree.read("staging/mine/SKILL.md"), "Mine.\n");
}

// A candidate no record names goes; one a recovery names stays for the recovery, as do the
// installed skills and a backup.
TEST(SkillStagingSweep, OnlyTheCandidatesNoRecoveryNamesGo) {
  testing::SkillTree tree;
  const std::string orphan = ".skill-candidate-" + kHex;
  const std::string named = ".skill-candidate-ffffffffffffffffffffffffffffffff";
  const std::string backup = ".skill-backup-" + kHex;
  tree.write("skills/" + orphan + "/SKILL.md", "Half.\n");
  tree.write("skills/" + named + "/SKILL.md", "Pending.\n");
  tree.write("skills/" + backup + "/SKILL.md", "Old.\n");
  tree.write("skills/foo/SKILL.md", "Foo.\n");
  SkillManagementStore store;
  SkillAssetRecord pending;
  pending.targetEntry = "bar";
  pending.recovery = SkillAssetRecovery{};
  // This string is all that ties the folder to the record; the sweep compares it with the whole
  // entry name.
  pending.recovery->candidateEntry = named;
  store.assets.push_back(pending);
  // A record without a recovery, so the search for the orphan's name also meets one with no
  // candidate to compare.
  SkillAssetRecord plain;
  plain.targetEntry = "foo";
  store.assets.push_back(plain);
  const int skills = tree.open("skills");
  ASSERT_GE(skills, 0);
  EXPECT_EQ(sweepOrphanSkillCandidates(posixStoreIo(), skills, store), 1u);
  ::close(skills);
  EXPECT_FALSE(tree.exists("skills/" + orphan));
  EXPECT_EQ(tree.read("skills/" + named + "/SKILL.md"), "Pending.\n");
  EXPECT_EQ(tree.read("skills/" + backup + "/SKILL.md"), "Old.\n");
  EXPECT_EQ(tree.read("skills/foo/SKILL.md"), "Foo.\n");
}

}  // namespace
}  // namespace app::skills
