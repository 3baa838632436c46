#include "app/skills/skill_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"
#include "tests/support/open_descriptors.h"

namespace app::skills {
namespace {

using testing::SkillTree;
using testing_support::ErrorIs;

TEST(SkillSources, CompatRowsResolveInTableOrder) {
  SkillTree tree;
  tree.mkdir("home/.agents/skills");
  tree.mkdir("home/.zoziri/skills");
  tree.mkdir("home/.codex");
  tree.write("home/.codex/skills", "a file");
  tree.mkdir("ws/.zoziri/skills");
  const IoInterface io = posixStoreIo();
  auto r = discoverCompatSkillRoots(io, tree.file("home"), tree.file("ws"), {1, 1, 1, 1});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statuses, (SkillSourceStatuses{0, 2, 1, 2, 2, 0x103, 1}));
  ASSERT_EQ(r->sources.size(), 2u);
  EXPECT_EQ(r->sources[0].rootPath, tree.file("home/.zoziri/skills"));
  EXPECT_EQ(r->sources[0].sourceId, "compat.zoziri.user");
  EXPECT_EQ(r->sources[1].sourceId, "compat.zoziri.workspace");
  EXPECT_TRUE(r->sources[1].workspace);

  // Flags clear, or no workspace: those rows are not examined.
  auto personal = discoverCompatSkillRoots(io, tree.file("home"), std::nullopt, {0, 1, 1, 1});
  ASSERT_TRUE(personal.has_value());
  EXPECT_EQ(personal->statuses, (SkillSourceStatuses{0, 2, 0, 0, 0, 0x103, 0}));
  EXPECT_TRUE(personal->sources.empty());

  // The workspace root at the home: one zoziri source, the workspace row's.
  auto same = discoverCompatSkillRoots(io, tree.file("home"), tree.file("home"), {1, 1, 0, 0});
  ASSERT_TRUE(same.has_value());
  ASSERT_EQ(same->sources.size(), 1u);
  EXPECT_EQ(same->sources[0].sourceId, "compat.zoziri.workspace");
  EXPECT_TRUE(same->sources[0].workspace);

  EXPECT_THAT(discoverCompatSkillRoots(io, tree.file("home") + "/", std::nullopt, {}), ErrorIs(Error::InvalidBase));
  EXPECT_THAT(discoverCompatSkillRoots(io, tree.file("home"), "relative", {}), ErrorIs(Error::InvalidBase));
  std::filesystem::create_directory_symlink(tree.file("home"), tree.file("link"));
  EXPECT_THAT(discoverCompatSkillRoots(io, tree.file("link"), std::nullopt, {}), ErrorIs(Error::InvalidBase));
  EXPECT_THAT(discoverCompatSkillRoots(io, tree.file("HOME"), std::nullopt, {}), ErrorIs(Error::InvalidBase));
}

TEST(SkillSources, OnlyTheLowBitOfASwitchCounts) {
  SkillTree tree;
  tree.mkdir("home/.zoziri/skills");
  tree.mkdir("home/.codex/skills");
  tree.mkdir("ws/.zoziri/skills");
  tree.mkdir("ws/.codex/skills");
  auto r = discoverCompatSkillRoots(posixStoreIo(), tree.file("home"), tree.file("ws"), {2, 0xfe, 3, 0xff});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->statuses, (SkillSourceStatuses{0, 1, 1, 0, 0, 2, 2}));
  ASSERT_EQ(r->sources.size(), 2u);
  EXPECT_EQ(r->sources[0].rootPath, tree.file("home/.codex/skills"));
  EXPECT_EQ(r->sources[0].sourceId, "compat.codex.user");
  EXPECT_FALSE(r->sources[0].workspace);
  EXPECT_EQ(r->sources[1].rootPath, tree.file("ws/.codex/skills"));
  EXPECT_EQ(r->sources[1].sourceId, "compat.codex.workspace");
  EXPECT_TRUE(r->sources[1].workspace);
}

TEST(SkillSources, AProbeTellsMissingPresentAndUnusableApart) {
  SkillTree tree;
  tree.mkdir("a/.zoziri");                 // no skills folder
  tree.mkdir("b/.codex");                  // skills is a link to a folder
  tree.mkdir("b/target");
  std::filesystem::create_directory_symlink(tree.file("b/target"), tree.file("b/.codex/skills"));
  tree.write("c/.codex", "a file");        // the ecosystem entry is a file
  tree.mkdir("d/.agents/skills");
  tree.mkdir("e");
  std::filesystem::create_directory_symlink(tree.file("d/.agents"), tree.file("e/.agents"));  // link to a folder
  struct Case {
    const char* base;
    const char* ecosystem;
    SkillRootStatus want;
  };
  const Case cases[] = {
      {"a", ".zoziri", kRootMissing}, {"a", ".codex", kRootMissing},   {"b", ".codex", unusableRoot(1)},
      {"c", ".codex", unusableRoot(1)}, {"d", ".agents", kRootPresent}, {"e", ".agents", unusableRoot(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + "/" + c.ecosystem);
    testing::ScopedFd base(tree.open(c.base));
    EXPECT_EQ(probeSkillRoot(posixStoreIo(), base.fd, c.ecosystem), c.want);
  }
  // A look the file system refuses (here the base is a file, not a folder) is unusable with
  // reason 0, not missing.
  testing::ScopedFd notAFolder(::open(tree.file("c/.codex").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(notAFolder.fd, 0);
  EXPECT_EQ(probeSkillRoot(posixStoreIo(), notAFolder.fd, ".codex"), unusableRoot(0));
}

// Every folder a discovery opens is closed again, whatever it found and whether it failed.
TEST(SkillSources, ADiscoveryLeavesNoFolderOpen) {
  SkillTree tree;
  tree.mkdir("home/.agents/skills");
  tree.mkdir("home/.zoziri/skills");
  tree.mkdir("home/.codex");
  tree.mkdir("ws/.agents");
  tree.mkdir("ws/.codex/skills");
  const IoInterface io = posixStoreIo();
  const std::size_t before = testing_support::openDescriptorCount();
  ASSERT_TRUE(discoverCompatSkillRoots(io, tree.file("home"), tree.file("ws"), {1, 1, 1, 1}).has_value());
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
  EXPECT_THAT(discoverCompatSkillRoots(io, tree.file("home"), tree.file("absent"), {1, 1, 1, 1}),
              ErrorIs(Error::InvalidBase));
  EXPECT_EQ(testing_support::openDescriptorCount(), before) << "the home folder is closed when the workspace is refused";
  // The base folders and every folder a probe opens are opened and closed through the file
  // interface it is given: the two bases, then home .agents, .agents/skills, .zoziri,
  // .zoziri/skills and .codex, and ws .agents, .codex and .codex/skills.
  FaultingIo counted(io);
  ASSERT_TRUE(discoverCompatSkillRoots(counted.io(), tree.file("home"), tree.file("ws"), {1, 1, 1, 1}).has_value());
  EXPECT_EQ(counted.count(IoOp::openDirectoryAt), 2u);
  EXPECT_EQ(counted.count(IoOp::openDirectoryNoFollowAt), 8u);
  EXPECT_EQ(counted.count(IoOp::close), 10u);
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
}

// A file interface whose no-follow folder open first runs a test's change of the tree, and then
// can fail, or open whatever the name is (so a folder open that yields a file is seen); its
// look at an open folder can report another device (a file system mounted in the folder's place).
struct HookedOpen {
  static inline std::function<void()> before;
  static inline bool anyEntry = false;
  static inline bool failOpen = false;
  static inline bool otherDevice = false;
  static PlatformError open(void* ctx, int dir, Text name, int* fd) {
    if (before) std::exchange(before, nullptr)();
    if (failOpen) return PlatformError::IoFailed;
    if (!anyEntry) return posixStoreIo().operations->openDirectoryNoFollowAt(ctx, dir, name, fd);
    const std::string n(name.view());
    const int got = ::openat(dir, n.c_str(), O_RDONLY | O_CLOEXEC);
    if (got < 0) return PlatformError::FileNotFound;
    *fd = got;
    return PlatformError::Success;
  }
  static IoInterface io() {
    static const IoOperations table = [] {
      IoOperations t = *posixStoreIo().operations;
      t.openDirectoryNoFollowAt = open;
      t.statHandle = [](void* ctx, int fd, EntryMetadata* out) {
        const PlatformError e = posixStoreIo().operations->statHandle(ctx, fd, out);
        if (otherDevice) out->device += 1;
        return e;
      };
      return t;
    }();
    return {nullptr, &table};
  }
};

// The roads of one probe that a plain tree cannot show: the file system refusing a look, an open
// or the opened folder's look (reason 0), and the entry changed between the look and the open
// (reason 2: gone, turned into a link or a file, or another folder in its place), or a folder
// open that yields a file (reason 1). The probe leaves no folder open on any of them.
TEST(SkillSources, AProbeTellsAFailingFileSystemFromAChangedEntry) {
  struct Case {
    const char* name;
    IoOp fault = IoOp::count;  // IoOp::count: none
    PlatformError error = PlatformError::IoFailed;
    int change = 0;  // 1 removed, 2 a link, 3 a file, 4 another folder
    bool anyEntry = false;
    SkillRootStatus want = kRootPresent;
    bool failOpen = false;
    bool otherDevice = false;
    std::uint32_t nth = 1;  // the use of `fault` that fails
  };
  const Case cases[] = {
      {"unchanged", IoOp::count, PlatformError::IoFailed, 0, false, kRootPresent},
      {"the look refused", IoOp::statEntryAt, PlatformError::AccessDenied, 0, false, unusableRoot(0)},
      {"the look finds nothing", IoOp::statEntryAt, PlatformError::FileNotFound, 0, false, kRootMissing},
      {"the open fails", IoOp::openDirectoryNoFollowAt, PlatformError::IoFailed, 0, false, unusableRoot(0)},
      {"the open finds nothing", IoOp::openDirectoryNoFollowAt, PlatformError::FileNotFound, 0, false,
       unusableRoot(2)},
      {"the opened folder's look fails", IoOp::statHandle, PlatformError::IoFailed, 0, false, unusableRoot(0)},
      {"removed before the open", IoOp::count, PlatformError::IoFailed, 1, false, unusableRoot(2)},
      {"a link before the open", IoOp::count, PlatformError::IoFailed, 2, false, unusableRoot(2)},
      {"a file before the open", IoOp::count, PlatformError::IoFailed, 3, false, unusableRoot(2)},
      {"another folder before the open", IoOp::count, PlatformError::IoFailed, 4, false, unusableRoot(2)},
      {"a file opened as the folder", IoOp::count, PlatformError::IoFailed, 3, true, unusableRoot(1)},
      {"removed while the open fails", IoOp::count, PlatformError::IoFailed, 1, false, unusableRoot(2), true},
      {"a folder of another file system", IoOp::count, PlatformError::IoFailed, 0, false, unusableRoot(2), false,
       true},
      // The second look, after a failed open, fails too: nothing says the entry changed.
      {"the open and the second look fail", IoOp::statEntryAt, PlatformError::IoFailed, 0, false, unusableRoot(0),
       true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillTree tree;
    tree.mkdir("base/.zoziri/skills");
    tree.mkdir("elsewhere");
    const std::string entry = tree.file("base/.zoziri");
    HookedOpen::anyEntry = c.anyEntry;
    HookedOpen::failOpen = c.failOpen;
    HookedOpen::otherDevice = c.otherDevice;
    HookedOpen::before = [&] {
      if (c.change == 0) return;
      std::filesystem::rename(entry, tree.file("moved"));
      if (c.change == 2) std::filesystem::create_directory_symlink(tree.file("moved"), entry);
      if (c.change == 3) tree.write("base/.zoziri", "a file");
      if (c.change == 4) std::filesystem::create_directory(entry);
    };
    FaultingIo faulting(HookedOpen::io());
    if (c.fault != IoOp::count) faulting.arm(c.fault, c.nth, c.error);
    testing::ScopedFd base(tree.open("base"));
    const std::size_t before = testing_support::openDescriptorCount();
    const ProbedDirectory probed = probeDirectory(faulting.io(), base.fd, ".zoziri");
    HookedOpen::before = nullptr;
    HookedOpen::anyEntry = HookedOpen::failOpen = HookedOpen::otherDevice = false;
    EXPECT_EQ(probed.status, c.want);
    if (probed.fd >= 0) {
      EXPECT_EQ(c.want, kRootPresent);
      EXPECT_EQ(testing_support::openDescriptorCount(), before + 1);
      const IoInterface io = faulting.io();
      (void)io.operations->close(io.context, probed.fd);
    }
    EXPECT_EQ(testing_support::openDescriptorCount(), before);
  }
}

TEST(SkillSources, EntriesAndIssuesAgainstATarget) {
  const SkillEntrySource workspaceEntry{"pdf", "agents.directory", "c1", "agents.workspace.default", true};
  EXPECT_EQ(matchSkillEntryTarget(true, "pdf", workspaceEntry), 0);
  EXPECT_EQ(matchSkillEntryTarget(true, "", workspaceEntry), 2);
  EXPECT_EQ(matchSkillEntryTarget(true, "doc", workspaceEntry), 1);
  SkillEntrySource other = workspaceEntry;
  other.providerId = "plugins";
  EXPECT_EQ(matchSkillEntryTarget(true, "pdf", other), 2);
  other = workspaceEntry;
  other.contributionId = "";
  EXPECT_EQ(matchSkillEntryTarget(true, "pdf", other), 2);
  other = workspaceEntry;
  other.sourceInstanceId = "agents.user.default";
  other.workspaceScope = false;
  EXPECT_EQ(matchSkillEntryTarget(true, "pdf", other), 1);
  other.sourceInstanceId = "orvane.builtin";
  EXPECT_EQ(matchSkillEntryTarget(true, "pdf", other), 2);
  // A skill of the target's name in another project folder is a directory skill, not the target.
  other = workspaceEntry;
  other.sourceInstanceId = "compat.zoziri.workspace";
  EXPECT_EQ(matchSkillEntryTarget(true, "pdf", other), 1);

  const SkillEntrySource issue{"", "agents.directory", "pdf", "agents.workspace.default", true};
  EXPECT_TRUE(matchSkillIssueTarget(true, "pdf", issue));
  EXPECT_FALSE(matchSkillIssueTarget(true, "doc", issue));
  SkillEntrySource userIssue = issue;
  userIssue.sourceInstanceId = "compat.zoziri.user";
  userIssue.workspaceScope = false;
  EXPECT_FALSE(matchSkillIssueTarget(true, "pdf", userIssue));
  SkillEntrySource compatIssue = issue;
  compatIssue.sourceInstanceId = "compat.codex.workspace";
  EXPECT_FALSE(matchSkillIssueTarget(true, "pdf", compatIssue));
  SkillEntrySource pluginIssue = issue;
  pluginIssue.providerId = "plugins";
  EXPECT_FALSE(matchSkillIssueTarget(true, "pdf", pluginIssue));
  // An empty target concerns no issue, not even one without a contribution id.
  SkillEntrySource anonymous = issue;
  anonymous.contributionId = "";
  EXPECT_FALSE(matchSkillIssueTarget(true, "", anonymous));
}

TEST(SkillSources, PersonalOnlyKeepsPersonalSources) {
  RestrictableSkillEntry entries[] = {
      {{"a", "agents.directory", "c", "orvane.builtin", false}, true},
      {{"b", "agents.directory", "c", "agents.user.default", false}, true},
      {{"c", "agents.directory", "c", "compat.codex.user", false}, true},
      {{"d", "agents.directory", "c", "compat.codex.workspace", true}, true},
      {{"e", "agents.directory", "c", "agents.workspace.default", true}, true},
      {{"f", "plugins", "c", "agents.user.default", false}, true},
      {{"g", "agents.directory", "c", "agents.user.default", false}, false},
      // A personal source that the engine reports in workspace scope is not personal here.
      {{"h", "agents.directory", "c", "compat.zoziri.user", true}, true},
      {{"i", "agents.directory", "c", "orvane.builtin", true}, true},
      // A workspace row's id is not personal even where the engine reports it in user scope.
      {{"j", "agents.directory", "c", "compat.zoziri.workspace", false}, true},
  };
  restrictToPersonalSkills(entries);
  std::vector<bool> enabled;
  for (const auto& e : entries) enabled.push_back(e.enabled);
  EXPECT_THAT(enabled, ::testing::ElementsAre(true, true, true, false, false, false, false, false, false, false));
}

}  // namespace
}  // namespace app::skills
