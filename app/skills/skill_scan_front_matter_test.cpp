// Reading a folder's "SKILL.md" after its scan: the file layer's failures on the definition's own
// open and read, a definition that shrinks between the scan and the read, and the front matter
// rules on quoted values and line ends.
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_scan.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;

TEST(SkillFrontMatterRead, TheDefinitionsOwnOpenAndReadFailuresAreReported) {
  SkillTree tree;
  tree.write("s/SKILL.md", "---\nname: s\n---\n");
  tree.write("s/notes.md", "x");
  ScopedFd fd(tree.open("s"));
  FaultingIo faulting(posixStoreIo());
  ASSERT_TRUE(scanSkillDirectory(faulting.io(), fd.fd).has_value());
  // The read of the definition comes after every call the scan makes.
  const auto opens = static_cast<std::uint32_t>(faulting.count(IoOp::openAt));
  const auto reads = static_cast<std::uint32_t>(faulting.count(IoOp::pread));
  struct Case {
    IoOp op;
    std::uint32_t nth;
    Error want;
  };
  const Case cases[] = {
      {IoOp::openAt, opens + 1, Error::SourceUnavailable},
      {IoOp::pread, reads + 1, Error::ReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    faulting.arm(c.op, c.nth);
    EXPECT_THAT(readSkillFrontMatter(faulting.io(), fd.fd), ErrorIs(c.want));
    faulting.disarm();
  }
  auto fm = readSkillFrontMatter(faulting.io(), fd.fd);
  ASSERT_TRUE(fm.has_value());
  EXPECT_EQ(fm->fileCount, 2u);
  EXPECT_EQ(fm->totalBytes, 17u);
  EXPECT_EQ(fm->text, "---\nname: s\n---\n");
}

// Opens through the POSIX layer, but cuts "SKILL.md" short on the open that reads the definition
// (the third: the scan's walk and its hash open it first).
std::string gShrinkPath;
int gDefinitionOpens = 0;
PlatformError shrinkingOpenAt(void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
  if (name.view() == "SKILL.md" && ++gDefinitionOpens == 3) {
    EXPECT_EQ(::truncate(gShrinkPath.c_str(), 8), 0);
  }
  return posixStoreIo().operations->openAt(ctx, dir, name, flags, fd);
}

TEST(SkillFrontMatterRead, ADefinitionThatShrankSinceTheScanIsInvalid) {
  SkillTree tree;
  gShrinkPath = tree.write("s/SKILL.md", "---\nname: s\n---\nbody\n");
  gDefinitionOpens = 0;
  static IoOperations ops = *posixStoreIo().operations;
  ops.openAt = &shrinkingOpenAt;
  ScopedFd fd(tree.open("s"));
  EXPECT_THAT(readSkillFrontMatter(IoInterface{nullptr, &ops}, fd.fd), ErrorIs(Error::InvalidDefinition));
  EXPECT_EQ(gDefinitionOpens, 3);
}

std::expected<SkillFrontMatter, Error> parsed(std::string text) {
  SkillFrontMatter fm;
  fm.text = std::move(text);
  auto r = parseSkillFrontMatter(fm);
  if (!r) return std::unexpected(r.error());
  return fm;
}

TEST(SkillFrontMatterRead, QuotesLineEndsAndKeys) {
  struct Good {
    std::string text, name, description;
  };
  const Good good[] = {
      // One pair of quotes goes, of either kind, on the description too; no escapes are read.
      {"---\nname: x\ndescription: \"say 'hi'\"\n---\n", "x", "say 'hi'"},
      {"---\nname: x\ndescription: '\\n'\n---\n", "x", "\\n"},
      {"---\nname: x\ndescription: \"\"\n---\n", "x", ""},
      {"---\nname: x\ndescription: \"'\n---\n", "x", "\"'"},
      // Blanks around the key and the value are not part of them; every trailing CR goes.
      {"---\r\r\n \tname: x\n---\r\n", "", ""},
      {"---\r\r\nname \t:  x \t\r\r\n---\r\r\n", "x", ""},
      // A line indented by a tab is skipped like one indented by a space.
      {"---\nname: x\n\tname: Bad_Name\n\tdescription: folded\n---\n", "x", ""},
      {"---\nname: x\ndescription: " + std::string(4096, 'd') + "\n---\n", "x", std::string(4096, 'd')},
      {"---\nname: x\ndescription: \"" + std::string(4096, 'd') + "\"\n---\n", "x", std::string(4096, 'd')},
      // Keys are case-sensitive: only "name" and "description" count.
      {"---\nName: Upper\nDESCRIPTION: d\nname: x\n---\n", "x", ""},
      // The lines after the front matter are not read.
      {"---\nname: x\n---\nname: y\nname: Bad\n---\n", "x", ""},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.text.substr(0, 60));
    auto fm = parsed(g.text);
    if (g.name.empty()) {
      EXPECT_THAT(fm, ErrorIs(Error::InvalidDefinition));  // an indented "name" does not count
      continue;
    }
    ASSERT_TRUE(fm.has_value()) << errorName(fm.error());
    EXPECT_EQ(fm->invocationName, g.name);
    EXPECT_EQ(fm->displayName, g.name);
    EXPECT_EQ(fm->description, g.description);
  }
  const std::string bad[] = {
      "", "---", "---\n", "--- \nname: x\n---\n", "----\nname: x\n---\n", "---\nname: x\n--- \n",
      "---\nname: \"x'\n---\n", "---\nname: ''\n---\n", "---\nname:\n---\n", "---\nname: a b\n---\n",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parsed(text), ErrorIs(Error::InvalidDefinition));
  }
}

}  // namespace
}  // namespace app::skills
