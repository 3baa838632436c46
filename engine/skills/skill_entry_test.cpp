/*
 * Checks the digests of buildSkillEntry in two ways. One test builds an entry in memory and
 * compares its digests with hashes over input bytes spelled out by hand, which pins item order and
 * encoding. The fixture writes a real skill folder, reads and parses it again after each change,
 * and checks which digests move and which stay. A further test covers the scope words.
 */
#include "engine/skills/skill_entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/digest.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::skills {
namespace {

// A text item of a digest input: its length as 8 big-endian bytes, then its bytes.
std::string field(std::string_view text) {
  std::string out(8, '\0');
  // Byte 0 takes the top eight bits (shift 56) and byte 7 the lowest (shift 0), so "lint" becomes
  // seven zero bytes, a 4 and then the four letters.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * (7 - i))) & 0xFF);
  return out + std::string(text);
}
std::string flag(bool b) { return std::string(7, '\0') + (b ? '\1' : '\0'); }

// Invocation name and folder name are both "lint", which is why the policy key digest and the
// contribution id come out equal in the tests below.
SkillCandidate candidate(SkillScope scope = SkillScope::Workspace,
                         std::string instance = "agents.workspace.default") {
  SkillCandidate c;
  c.invocationName = "lint";
  c.providerId = "agents.directory";
  c.sourceInstanceId = std::move(instance);
  c.folderName = "lint";
  c.sourceRoot = "/work/.agents/skills";
  c.scope = scope;
  return c;
}

// The digests written out from their definitions over an entry held in memory.
TEST(SkillEntry, DigestsHashTheirItemsByteForByte) {
  SkillDefinition d;
  d.name = "Lint";
  d.description = "Checks.";
  // Left out of the expected bytes below. In a real folder this text still counts, because the
  // bytes of SKILL.md are hashed as a file.
  d.whenToUse = "not an item of its own";
  d.body = "Run it.\n";
  d.agent = "reviewer";
  d.model = "small";
  d.shell = "powershell";
  d.disableModelInvocation = true;
  d.requiredFirst = true;
  d.fork = true;
  d.argumentNames = {"target", "mode"};
  d.allowedTools = {"Read", "Bash(git *)"};
  d.disallowedTools = {"Write"};
  SkillFolderContents folder;
  folder.subdirectories = {"docs"};
  folder.files = {SkillFile{"SKILL.md", "skill bytes", false}, SkillFile{"docs/a.md", "a", false}};

  const SkillEntry e = buildSkillEntry(candidate(), d, folder);
  EXPECT_EQ(e.skillPolicyKey, "lint");
  EXPECT_EQ(e.skillPolicyKeyDigest, support::sha256Hex("lint"));
  EXPECT_EQ(e.contributionId, support::sha256Hex("lint"));
  // The order is part of the format: name, description, body, context word, agent, model, shell,
  // the model invocation flag and the activation word, then arguments, allowed and disallowed
  // tools, subdirectories and files. For a file the path comes first, then a flag, then the bytes.
  const std::string content = field("Lint") + field("Checks.") + field("Run it.\n") + field("fork") +
                              field("reviewer") + field("small") + field("powershell") + flag(true) +
                              field("required_first") + field("target") + field("mode") + field("Read") +
                              field("Bash(git *)") + field("Write") + field("docs") + field("SKILL.md") +
                              flag(false) + field("skill bytes") + field("docs/a.md") + flag(false) + field("a");
  EXPECT_EQ(e.contentRevision, support::sha256Hex(content));
  // The two digests enter as their hex text, 64 bytes each with a length in front, and not as raw
  // hash bytes.
  EXPECT_EQ(e.skillId, support::sha256Hex(field("duvadavaz-skill-execution/v1") + field("agents.directory") +
                                          field("workspace") + field("agents.workspace.default") +
                                          field(e.contributionId) + field(e.contentRevision)));

  // The defaults write their own words; empty lists add nothing.
  SkillDefinition p;
  p.name = "p";
  const SkillEntry plain = buildSkillEntry(candidate(), p, SkillFolderContents{});
  // An empty text still writes its eight length bytes, unlike an empty list. A skill that does not
  // fork writes "inline_ctx" here, not the front matter word "inline".
  EXPECT_EQ(plain.contentRevision, support::sha256Hex(field("p") + field("") + field("") + field("inline_ctx") +
                                                      field("") + field("") + field("bash") + flag(false) +
                                                      field("advisory")));
}

TEST(SkillEntry, ScopeTexts) {
  EXPECT_EQ(sourceScopeText(SkillScope::Enterprise), "enterprise");
  EXPECT_EQ(sourceScopeText(SkillScope::User), "user");
  EXPECT_EQ(sourceScopeText(SkillScope::Workspace), "workspace");
  EXPECT_EQ(sourceScopeText(SkillScope::Plugin), "plugin");
  // User and Workspace are the two scopes whose ordering name differs from the source text.
  EXPECT_EQ(scopeOrderingName(SkillScope::User), "personal");
  EXPECT_EQ(scopeOrderingName(SkillScope::Workspace), "project");
}

// A real skill folder, read and parsed the way the scan does it.
class SkillEntryFolderTest : public ::testing::Test {
 protected:
  // `temp_` is initialized before this body runs, so root() is usable here. Both directories must
  // exist before the files are written into them.
  SkillEntryFolderTest() {
    ::mkdir(root().c_str(), 0755);
    ::mkdir((root() + "/docs").c_str(), 0755);
    write("SKILL.md", "---\nname: lint\ndescription: Lints.\n---\nRun the linter.\n");
    write("docs/guide.md", "The guide.\n");
  }
  std::string root() const { return temp_.file("lint"); }
  void write(const std::string& rel, std::string_view bytes) const {
    // The stream is a temporary that flushes and closes at the end of the statement, so the next
    // entry() reads the new bytes.
    std::ofstream(root() + "/" + rel, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Reads the folder from disk anew on each call. The candidate supplies only the names and the
  // source, while the path read is root() whatever its sourceRoot says.
  SkillEntry entry(const SkillCandidate& c = candidate()) const {
    auto fd = defaultSkillFileSystem().openRoot(root());
    EXPECT_THAT(fd, IsOk());
    std::uint64_t queryEntries = 0;
    auto folder = readSkillFolder(defaultSkillFileSystem(), fd->get(), queryEntries);
    EXPECT_THAT(folder, IsOk());
    auto md = std::find_if(folder->files.begin(), folder->files.end(),
                           [](const SkillFile& f) { return f.relativePath == "SKILL.md"; });
    EXPECT_NE(md, folder->files.end());
    // Parsed before the folder is moved on the last line, because `md` points into its file list.
    // The definition holds its own copies of the texts.
    auto def = parseSkillDefinition(md->content, c.folderName);
    EXPECT_THAT(def, IsOk());
    return buildSkillEntry(c, std::move(*def), std::move(*folder));
  }

  testing_support::TempDir temp_;
};

TEST_F(SkillEntryFolderTest, DigestsFollowTheContentAndTheSource) {
  const SkillEntry first = entry();
  const SkillEntry again = entry();
  EXPECT_EQ(again.skillPolicyKeyDigest, first.skillPolicyKeyDigest);
  EXPECT_EQ(again.contributionId, first.contributionId);
  EXPECT_EQ(again.contentRevision, first.contentRevision);
  EXPECT_EQ(again.skillId, first.skillId);

  // One byte of a resource file.
  write("docs/guide.md", "The guidE.\n");
  // The new text is as long as the old one, so the revision must follow the bytes and not just
  // their length.
  const SkillEntry changed = entry();
  EXPECT_NE(changed.contentRevision, first.contentRevision);
  EXPECT_NE(changed.skillId, first.skillId);
  EXPECT_EQ(changed.contributionId, first.contributionId);
  EXPECT_EQ(changed.skillPolicyKeyDigest, first.skillPolicyKeyDigest);

  // An empty subdirectory, and the same one renamed.
  ::mkdir((root() + "/empty").c_str(), 0755);
  const SkillEntry withEmpty = entry();
  EXPECT_NE(withEmpty.contentRevision, changed.contentRevision);
  ::rename((root() + "/empty").c_str(), (root() + "/other").c_str());
  // "empty" and "other" both have five bytes, so only the name's content can make the difference.
  EXPECT_NE(entry().contentRevision, withEmpty.contentRevision);

  // Another source instance, or the same folder under the user source: only skill_id moves.
  const SkillEntry base = entry();
  // `base` was read after the rename, so the folder is the same for all three entries. The first
  // candidate changes only the instance, the second both scope and instance.
  for (const SkillCandidate& moved : {candidate(SkillScope::Workspace, "team.skills"),
                                      candidate(SkillScope::User, "agents.user.default")}) {
    const SkillEntry e = entry(moved);
    EXPECT_EQ(e.contentRevision, base.contentRevision);
    EXPECT_EQ(e.contributionId, base.contributionId);
    EXPECT_NE(e.skillId, base.skillId);
  }
}

}  // namespace
}  // namespace engine::skills
