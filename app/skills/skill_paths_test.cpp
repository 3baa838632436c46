/*
 * Tests the path rules, source classification, folder opening, entry probes and staging names,
 * using real folders and links in a scratch tree. Where a failure or an odd answer is needed, a
 * copied operation table or FaultingIo stands between the code and the file system. FaultingIo
 * also counts calls, which shows that refused text reaches no operation and that a failed open is
 * followed by one close. Each test builds its own tree, but replaced tables and the reported path
 * are static.
 */
#include "app/skills/skill_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

// Pairs near misses with refusals, so a rule that grows too wide fails as clearly as one that is
// too narrow: "com0" and "lpt10" pass beside "Com1" and "lpt9.md".
TEST(SkillPaths, RelativePathRules) {
  struct Case {
    std::string_view path;
    bool ok;
  };
  const std::string long129(129, 'a');
  const std::string long128(128, 'a');
  // The NUL case gives its length explicitly, since a view made from the bare literal would end
  // after "a" and pass as valid.
  const Case cases[] = {
      {"a/b.c", true},       {"com0", true},        {"lpt10", true},     {"SKILL.md", true},
      {"x/.hidden", true},   {"", false},           {"/abs", false},     {"a//b", false},
      {"a/", false},         {"./a", false},        {"a/../b", false},   {"con.txt", false},
      {"Com1", false},       {"lpt9.md", false},    {"aux", false},      {"dir/NUL.x", false},
      {"a.", false},         {"a ", false},         {"C:", false},       {"x/c:y", false},
      {"a\\b", false},       {std::string_view("a\0b", 3), false},      {"\xff", false},
      {long128, true},       {long129, false},
      // The device name is the part before the first dot, not the last; a digit before a colon
      // is no drive prefix.
      {"nul.tar.gz", false}, {"x/Aux.a.b", false}, {"1:x", true},         {"a/9:b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.ok) EXPECT_THAT(validateRelativeSkillPath(c.path), IsOk());
    else EXPECT_THAT(validateRelativeSkillPath(c.path), ErrorIs(Error::InvalidPath));
  }
  // 512 bytes pass the path rule, 513 fail; the stored-path rule stops at 511.
  std::string p512;
  while (p512.size() < 512) p512 += p512.empty() ? "a" : "/a";
  // The loop grows by two from 1, so it goes from 511 to 513 bytes. Cutting back to 511 leaves a
  // path ending in "a", and the added "b" makes the last component "ab" at exactly 512 bytes, with
  // no component near its own limit.
  p512.resize(511);
  p512 += "b";
  ASSERT_EQ(p512.size(), 512u);
  EXPECT_THAT(validateRelativeSkillPath(p512), IsOk());
  EXPECT_THAT(checkPortablePath(p512), ErrorIs(Error::InvalidPath));
  EXPECT_THAT(validateRelativeSkillPath(p512 + "c"), ErrorIs(Error::InvalidPath));
}

TEST(SkillPaths, SourceIdsClassifyByCatalogAndScope) {
  struct Case {
    std::string_view id;
    bool workspaceCatalog, workspaceScope;
    bool found;
    std::uint8_t tool;
    bool project;
  };
  // Columns are id, workspaceCatalog, workspaceScope, then the expected found, tool and project. A
  // user row of the table is found only when the two flags differ, a workspace row only when both
  // are set, and "Compat.Zoziri.User" shows that ids are compared with case.
  const Case cases[] = {
      {"agents.user.default", true, false, true, 0, false},
      {"agents.user.default", false, false, false, 0, false},
      {"agents.user.default", true, true, false, 0, false},
      {"agents.workspace.default", true, true, true, 0, true},
      {"agents.workspace.default", false, true, true, 0, false},
      {"agents.workspace.default", true, false, false, 0, false},
      {"compat.zoziri.user", true, false, true, 1, false},
      {"compat.codex.user", false, true, true, 2, false},
      {"compat.zoziri.user", true, true, false, 0, false},
      {"compat.zoziri.user", false, false, false, 0, false},
      {"compat.codex.workspace", true, true, true, 2, true},
      {"compat.codex.workspace", false, true, false, 0, false},
      {"compat.zoziri.workspace", true, false, false, 0, false},
      {"compat.zoziri.workspace", false, false, false, 0, false},
      {"agents.user.default", false, true, false, 0, false},
      {"orvane.builtin", false, false, false, 0, false},
      {"agents.directory", true, true, false, 0, false},
      {"Compat.Zoziri.User", true, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.workspaceCatalog ? " ws-catalog" : " personal") +
                 (c.workspaceScope ? " ws-scope" : ""));
    const SkillSourceMatch m = findSkillSourceById(c.workspaceCatalog, c.id, c.workspaceScope);
    EXPECT_EQ(m.found, c.found);
    // Tool and project carry meaning only for a match, so they are not compared for the other
    // cases.
    if (c.found) {
      EXPECT_EQ(m.tool, c.tool);
      EXPECT_EQ(m.project, c.project);
    }
  }
  // Flags 1 and 3 belong to the workspace rows, and clearing them must leave the user rows 0 and 2
  // as they were.
  EXPECT_EQ(maskCompatSourceFlags({1, 1, 1, 1}, false), (CompatSourceFlags{1, 0, 1, 0}));
  EXPECT_EQ(maskCompatSourceFlags({1, 1, 1, 1}, true), (CompatSourceFlags{1, 1, 1, 1}));
}

TEST(SkillPaths, RootMustBeExactlyItsOwnFinalPath) {
  testing::SkillTree tree;
  tree.mkdir("root/sub");
  tree.write("file", "x");
  // The link leads to a folder that would itself be accepted, so its refusal below can come only
  // from the link.
  ASSERT_EQ(::symlink(tree.file("root").c_str(), tree.file("link").c_str()), 0);
  const IoInterface io = posixStoreIo();
  auto ok = openSkillRoot(io, tree.file("root"));
  ASSERT_TRUE(ok.has_value());
  ::close(*ok);
  // "root/", "link" and "root/sub/.." all lead to the good folder but are spelled differently from
  // its final path. The others fail earlier: a plain file, a missing entry, and two texts that are
  // not absolute.
  for (const std::string& bad : {tree.file("root/"), tree.file("link"), tree.file("root/sub/.."), tree.file("file"),
                                 tree.file("missing"), std::string("relative/root"), std::string("")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(openSkillRoot(io, bad), ErrorIs(Error::InvalidBase));
  }
  // A path that is not absolute UTF-8 is refused before the file system is asked anything.
  FaultingIo counted(io);
  // The NUL is added with an explicit length of 3, because a string built from that literal alone
  // would be empty and leave the harmless path ending in "ro".
  for (const std::string& bad : {std::string("relative/root"), std::string("C:relative"), std::string(""),
                                 tree.file("ro") + std::string("\0ot", 3), tree.file("\xff")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(openSkillRoot(counted.io(), bad), ErrorIs(Error::InvalidBase));
  }
  // One total over all five paths: a single open for any of them would make it non-zero.
  EXPECT_EQ(counted.totalCount(), 0u);
}

// A root whose final path cannot be read is refused with nothing left open.
TEST(SkillPaths, AFailedRootCheckClosesTheFolder) {
  testing::SkillTree tree;
  tree.mkdir("home/.agents/skills");
  FaultingIo faulting(posixStoreIo());
  // The open succeeds and the later realPath fails, so there is a descriptor to give back. One
  // open and one close show that it was.
  faulting.arm(IoOp::realPath, 1);
  EXPECT_THAT(openSkillRoot(faulting.io(), tree.file("home")), ErrorIs(Error::InvalidBase));
  EXPECT_EQ(faulting.count(IoOp::openDirectoryAt), 1u);
  EXPECT_EQ(faulting.count(IoOp::close), 1u);
  // Starts the counts again, so the numbers below belong to openSkillsDirectory alone.
  faulting.resetCounts();
  faulting.arm(IoOp::realPath, 1);
  EXPECT_THAT(openSkillsDirectory(faulting.io(), tree.file("home"), {}), ErrorIs(Error::RootUnavailable));
  EXPECT_EQ(faulting.count(IoOp::openDirectoryAt), 1u);
  EXPECT_EQ(faulting.count(IoOp::close), 1u);
  // A final path that does not fit the buffer fails the same way.
  faulting.resetCounts();
  faulting.arm(IoOp::realPath, 1, PlatformError::NoSpaceLeft);
  EXPECT_THAT(openSkillsDirectory(faulting.io(), tree.file("home"), {}), ErrorIs(Error::RootUnavailable));
  EXPECT_EQ(faulting.count(IoOp::close), 1u);
}

// A file interface whose final path of a descriptor is whatever a test sets.
struct OddFinalPath {
  // realPath is a plain function without captures and ignores its context, so a static member is
  // how a test hands it the answer. Set it before each open.
  static inline std::string answer;
  static PlatformError realPath(void*, int, char* out, std::size_t capacity, std::size_t* length) {
    if (answer.size() > capacity) return PlatformError::NoSpaceLeft;
    // copy adds no NUL, so the reader has to rely on length, as the code under test does.
    answer.copy(out, answer.size());
    *length = answer.size();
    return PlatformError::Success;
  }
};

// The final path a file system reports for the opened skills folder must itself be an absolute
// UTF-8 path; one that is not makes the folder unavailable, and it is closed again.
TEST(SkillPaths, ASkillsFolderWhoseFinalPathIsNoAbsolutePathIsUnavailable) {
  testing::SkillTree tree;
  tree.mkdir("home/.agents/skills");
  // A copy of the POSIX table with one entry replaced, so opening and closing stay real. It is
  // static because the interface below keeps a pointer to it.
  static const IoOperations odd = [] {
    IoOperations t = *posixStoreIo().operations;
    t.realPath = OddFinalPath::realPath;
    return t;
  }();
  FaultingIo counted(IoInterface{nullptr, &odd});
  // The four answers are a relative path, an empty one, one with a byte that is not UTF-8 and one
  // with a NUL inside. The folder itself opens each time, so only the reported text can cause the
  // refusal.
  for (const std::string& reported : {std::string("home/.agents/skills"), std::string(""),
                                      tree.file("home/.agents/sk\xffills"),
                                      tree.file("home/.agents/sk") + std::string("\0ills", 5)}) {
    SCOPED_TRACE(reported);
    OddFinalPath::answer = reported;
    counted.resetCounts();
    EXPECT_THAT(openSkillsDirectory(counted.io(), tree.file("home"), {}), ErrorIs(Error::RootUnavailable));
    EXPECT_EQ(counted.count(IoOp::openDirectoryAt), 1u);
    EXPECT_EQ(counted.count(IoOp::close), 1u);
  }
  // The path it reports is the root's path, as it reported it.
  OddFinalPath::answer = tree.file("home/.agents/skills");
  auto root = openSkillsDirectory(counted.io(), tree.file("home"), {});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->canonicalPath, tree.file("home/.agents/skills"));
  closeSkillRoot(*root);
}

// The handle's own kind decides, not the open call: a file system whose folder open also opens
// a file (here one that opens any entry) still has a file refused as a root, and closed again.
TEST(SkillPaths, ARootOpenedOnAFileIsRefusedByItsKind) {
  testing::SkillTree tree;
  tree.write("file", "x");
  static const IoOperations lenient = [] {
    IoOperations t = *posixStoreIo().operations;
    // Opens without O_DIRECTORY, so a plain file gives a descriptor too. The lambda captures
    // nothing, which lets it convert to the function pointer in the table.
    t.openDirectoryAt = [](void*, int dir, Text name, int* fd) {
      // openat needs a terminated string, and the copy supplies the NUL.
      const std::string n(name.view());
      const int got = ::openat(dir, n.c_str(), O_RDONLY | O_CLOEXEC);
      if (got < 0) return PlatformError::FileNotFound;
      *fd = got;
      return PlatformError::Success;
    };
    return t;
  }();
  FaultingIo counted(IoInterface{nullptr, &lenient});
  // The file's final path equals the path it was opened by, so the comparison would let it through
  // and the kind check alone refuses it.
  EXPECT_THAT(openSkillRoot(counted.io(), tree.file("file")), ErrorIs(Error::InvalidBase));
  EXPECT_EQ(counted.count(IoOp::openDirectoryAt), 1u);
  EXPECT_EQ(counted.count(IoOp::close), 1u);
  tree.mkdir("root");
  // The same lenient table still opens a real folder, so the refusal above is not caused by the
  // table.
  auto ok = openSkillRoot(counted.io(), tree.file("root"));
  ASSERT_TRUE(ok.has_value());
  ::close(*ok);
}

TEST(SkillPaths, SkillsDirectoryAndEntryProbe) {
  testing::SkillTree tree;
  tree.mkdir("home/.agents/skills/one");
  tree.write("home/.agents/skills/plain", "x");
  const IoInterface io = posixStoreIo();
  // Here the open fails because the folder is missing; the next line fails earlier, on the joined
  // text "relative/.agents/skills".
  EXPECT_THAT(openSkillsDirectory(io, tree.file("nohome"), {}), ErrorIs(Error::RootUnavailable));
  EXPECT_THAT(openSkillsDirectory(io, "relative", {}), ErrorIs(Error::RootUnavailable));
  auto root = openSkillsDirectory(io, tree.file("home"), {7, 3, true});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->canonicalPath, tree.file("home/.agents/skills"));
  EXPECT_TRUE(root->scope.isWorkspace);
  // The link sits in the root and leads to the folder "one", so a probe that followed links would
  // report it as an existing folder.
  ASSERT_EQ(::symlinkat("one", root->directory, "alias"), 0);

  auto one = probeSkillTargetEntry(*root, "one");
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->exists);
  auto none = probeSkillTargetEntry(*root, "none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->exists);
  EXPECT_THAT(probeSkillTargetEntry(*root, "plain"), ErrorIs(Error::UnsupportedEntry));
  EXPECT_THAT(probeSkillTargetEntry(*root, "alias"), ErrorIs(Error::UnsupportedEntry));
  FaultingIo faulting(io);
  {
    // A look the file system refuses is an error, not a missing entry.
    SkillRoot failing = *root;
    // The copy keeps the descriptor of root and swaps only the operations, so the failure strikes
    // the same folder.
    failing.io = faulting.io();
    faulting.arm(IoOp::statAt, 1, PlatformError::AccessDenied);
    EXPECT_THAT(probeSkillTargetEntry(failing, "one"), ErrorIs(Error::IoFailed));
    // Clears the failed look from the counts, because the total checked at the end must cover only
    // the two refused names.
    faulting.resetCounts();
  }
  SkillRoot counted = *root;
  counted.io = faulting.io();
  // One byte over the 128 allowed for an entry name.
  EXPECT_THAT(probeSkillTargetEntry(counted, std::string(129, 'a')), ErrorIs(Error::InvalidAsset));
  EXPECT_THAT(probeSkillTargetEntry(counted, "a/b"), ErrorIs(Error::InvalidAsset));
  EXPECT_EQ(faulting.totalCount(), 0u);
  // The copies above share this descriptor, so it is closed once, through the original.
  closeSkillRoot(*root);
}

TEST(SkillPaths, AnInstalledSkillIsLookedAtAsItIsNow) {
  testing::SkillTree tree;
  tree.write("home/.agents/skills/whole/SKILL.md", "---\nname: whole\n---\n");
  tree.mkdir("home/.agents/skills/emptied");
  tree.write("home/.agents/skills/filed", "x");
  // A folder named "SKILL.md" exists under the right name but is not a regular file, so it must
  // count as a missing definition.
  tree.mkdir("home/.agents/skills/dir-def/SKILL.md");
  tree.write("elsewhere/SKILL.md", "x");
  // The target holds a "SKILL.md" of its own, so following this link would wrongly give present.
  ASSERT_EQ(::symlink(tree.file("elsewhere").c_str(), tree.file("home/.agents/skills/linked").c_str()), 0);
  // The same trap one level down: the folder is real, and only its "SKILL.md" is a link to a
  // regular file.
  tree.mkdir("home/.agents/skills/deflink");
  ASSERT_EQ(
      ::symlink(tree.file("elsewhere/SKILL.md").c_str(), tree.file("home/.agents/skills/deflink/SKILL.md").c_str()), 0);
  const IoInterface io = posixStoreIo();
  const std::string home = tree.file("home");
  struct Case {
    std::string_view entry;
    InstalledSkillPresence want;
  };
  const Case cases[] = {
      {"whole", InstalledSkillPresence::present},
      {"gone", InstalledSkillPresence::folderMissing},
      {"filed", InstalledSkillPresence::notAFolder},
      {"linked", InstalledSkillPresence::notAFolder},
      {"emptied", InstalledSkillPresence::definitionMissing},
      {"dir-def", InstalledSkillPresence::definitionMissing},
      {"deflink", InstalledSkillPresence::definitionMissing},
      {"a/b", InstalledSkillPresence::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(checkInstalledSkill(io, home, c.entry), c.want);
  }
  // The joined path is not absolute, so the answer is unknown, not folderMissing.
  EXPECT_EQ(checkInstalledSkill(io, "relative", "whole"), InstalledSkillPresence::unknown);
  EXPECT_EQ(checkInstalledSkill(IoInterface{}, home, "whole"), InstalledSkillPresence::unknown);
}

TEST(SkillPaths, StagingNamesFollowTheInstallId) {
  InstallId id{};
  // Bytes 0 to 15 are all different and below 16, so a swapped order, a lost leading zero or an
  // upper-case digit would show: byte 10 must appear as "0a".
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  const StagingEntryNames names = stagingEntryName(id);
  EXPECT_EQ(names.candidate, ".skill-candidate-000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(names.backup, ".skill-backup-000102030405060708090a0b0c0d0e0f");
  // The prefix has 17 characters and the id adds 32; for the backup name it is 14 and 32. Both
  // stay well under the 128-byte limit of an entry name.
  EXPECT_EQ(names.candidate.size(), 49u);
  EXPECT_EQ(names.backup.size(), 46u);
}

}  // namespace
}  // namespace app::skills
