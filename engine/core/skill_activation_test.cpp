/*
 * Runs activations on a real file system: a Skill folder is written to disk, scanned into a
 * catalog, activated under a fresh temp root and released. SkillActivationTest owns the root, the
 * parent policy and the abort flag that context() hands to an activation, and expectNothingLeft
 * checks that all of it was given back. A test that changes the root's state or capacity or raises
 * the flag restores it afterwards. Two smaller groups check the path rule alone and the context
 * taken from a real Session.
 */
#include "engine/core/skill_activation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_fixture_test.h"
#include "engine/core/runtime.h"
#include "engine/skills/skill_file_system.h"
#include "engine/skills/skill_root_scan_test.h"
#include "engine/skills/skill_scan.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::vector<std::string> activationDirectories(const RuntimeTempRoot& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root.path)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kActivationPrefix)) out.push_back(e.path().string());
  }
  return out;
}

// A file that cannot be opened reads as empty, so a missing file shows up as a mismatch wherever
// text is expected.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat describes a link itself and not its target, so a link standing in for a staged file is not
// judged by the target's mode.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A real skill folder with resources, scanned into a catalog; the Runtime's temp root made under
// a fresh base directory; a Session-like parent policy snapshot.
class SkillActivationTest : public ::testing::Test {
 protected:
  // Makes docs, docs/deep and an empty data, so one directory is staged that no file needs. Write
  // is both allowed and denied, and Bash is allowed and denied by different patterns, which gives
  // the overlay a whole-tool conflict and a narrower one.
  void SetUp() override {
    const std::string skill = dir_.file("skills/tidy");
    fs::create_directories(skill + "/docs/deep");
    fs::create_directories(skill + "/data");
    std::ofstream(skill + "/SKILL.md") << "---\nname: Tidy\ndescription: Tidies.\n"
                                       << "allowed-tools: Read, Bash(git status:*), Write\n"
                                       << "disallowed-tools: Write, Bash(rm:*)\n"
                                       << "arguments: [target]\n---\n"
                                       << "Dir ${ZOZIRI_SKILL_DIR} for $target\n!`echo \"$ZOZIRI_SKILL_DIR\"`\n";
    std::ofstream(skill + "/docs/guide.md") << "guide";
    std::ofstream(skill + "/docs/deep/note.txt") << "deep note";
    catalog_ = skills::testing_folders::scanUserRoot(dir_.file("skills"));
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(catalog_.skills.size(), 1u) << catalog_.document;
    entry_ = catalog_.skills.front();
    skill_.catalog = &catalog_;
    // entry_ is the fixture's own copy: a test can change it in place while catalog_ keeps the
    // entry as scanned.
    skill_.entry = &entry_;
    skill_.arguments = {"src"};

    fs::create_directories(dir_.file("base"));
    const std::vector<std::string> candidates = {dir_.file("base")};
    auto root = createRuntimeTempRoot(candidates);
    ASSERT_TRUE(root.has_value());
    root_ = std::move(*root);
    const std::vector<std::string_view> names = {"Read", "Write", "Bash", "Grep", "mcp__srv__tool"};
    auto parent = createPolicySnapshot(names, 2, 5, nullptr);
    ASSERT_TRUE(parent.has_value());
    parent_ = *parent;
  }
  // Every activation must be over by now; a user still counted means a test leaked one. The null
  // check covers a SetUp that stopped before the root was made.
  void TearDown() override {
    releasePolicySnapshot(parent_);
    if (root_) {
      EXPECT_EQ(root_->users, 0u);
      releaseRuntimeTempRoot(std::move(root_));
    }
  }
  // Borrows the fixture's root, flag and parent. The default mode lets shell blocks run; a test
  // passes 0 to disable them.
  ActivationContext context(std::uint8_t shellMode = 2) {
    return ActivationContext{.tempRoot = root_.get(),
                             .shellMode = shellMode,
                             .abortFlag = &abort_,
                             .parentPolicy = parent_,
                             .model = "zoziri-sonnet-4-5",
                             .projectDirectory = dir_.path(),
                             .sessionId = "0123456789abcdef01234567"};
  }
  // Works the sum out separately from reservationSize, so a change to one formula alone fails the
  // tests. "docs/guide.md" holding "guide" adds 4096 + 13 + 5 = 4114.
  std::uint64_t expectedReservation(const skills::SkillEntry& entry) const {
    std::uint64_t bytes = kActivationBaseBytes;
    for (const std::string& d : entry.subdirectories) bytes += kActivationBaseBytes + d.size();
    for (const skills::SkillFile& f : entry.files) bytes += kActivationBaseBytes + f.relativePath.size() + f.content.size();
    return bytes;
  }
  // Nothing of an activation is left: no directory, no user, no reserved byte.
  void expectNothingLeft() {
    EXPECT_THAT(activationDirectories(*root_), ::testing::IsEmpty());
    EXPECT_EQ(root_->users, 0u);
    EXPECT_EQ(root_->reservedBytes, 0u);
    // The one reference is the fixture's own. An overlay that was not dropped would still hold a
    // second.
    EXPECT_EQ(parent_->references.load(), 1u);
  }

  TempDir dir_;
  skills::SkillCatalog catalog_;
  skills::SkillEntry entry_;
  ResolvedSkill skill_;
  std::unique_ptr<RuntimeTempRoot> root_;
  PolicySnapshot* parent_ = nullptr;
  // Activations made through context() point at this flag, so a test that raises it must store 0
  // before it activates again.
  support::AbortFlag abort_{0};
};

TEST_F(SkillActivationTest, StagesTheFolderInAPrivateDirectoryAndGivesEverythingBack) {
  auto activation = activateSkill(skill_, context());
  ASSERT_THAT(activation, IsOk());
  const Activation& a = **activation;
  ASSERT_THAT(activationDirectories(*root_), ::testing::ElementsAre(a.directory));
  EXPECT_THAT(fs::path(a.directory).filename().string(), ::testing::MatchesRegex("activation-[0-9a-f]{32}"));
  EXPECT_EQ(fs::path(a.directory).parent_path().string(), root_->path);
  EXPECT_EQ(modeOf(a.directory), 0700u);
  EXPECT_EQ(modeOf(a.directory + "/docs/deep"), 0700u);
  EXPECT_EQ(modeOf(a.directory + "/data"), 0700u);
  EXPECT_EQ(modeOf(a.directory + "/docs/guide.md"), 0600u);
  EXPECT_EQ(readFile(a.directory + "/docs/guide.md"), "guide");
  EXPECT_EQ(readFile(a.directory + "/docs/deep/note.txt"), "deep note");
  // SKILL.md is staged as the catalog holds it; rendering changes only the body.
  EXPECT_EQ(readFile(a.directory + "/SKILL.md"), entry_.files[0].content);
  EXPECT_EQ(root_->users, 1u);
  EXPECT_EQ(root_->reservedBytes, expectedReservation(entry_));
  EXPECT_EQ(a.reservedBytes, expectedReservation(entry_));

  // The body is rendered against the activation directory, shell blocks included.
  EXPECT_EQ(a.body, "Dir " + a.directory + " for src\n" + a.directory + "\nARGUMENTS: src\n");

  // The overlay: allowed Read, Bash and Write, Write then denied as a whole tool; the narrower
  // Bash denial leaves Bash listed.
  ASSERT_NE(a.overlay, nullptr);
  EXPECT_EQ(a.overlay->parent, parent_);
  // The overlay holds on to its parent, which raises the count from 1 to 2 until the release.
  EXPECT_EQ(parent_->references.load(), 2u);
  EXPECT_THAT(a.overlay->visibleToolNames, ::testing::ElementsAre("Read", "Bash"));
  // The rule texts are kept whole and in order, so Write is still listed as allowed although the
  // denial took it off the tool names.
  EXPECT_THAT(a.overlay->allowRuleTexts, ::testing::ElementsAre("Read", "Bash(git status:*)", "Write"));
  EXPECT_THAT(a.overlay->denyRuleTexts, ::testing::ElementsAre("Write", "Bash(rm:*)"));
  ASSERT_EQ(a.overlay->denyRules.size(), 2u);
  EXPECT_EQ(a.overlay->denyRules[1].kind, tools::PermissionRuleKind::BashPattern);
  EXPECT_EQ(a.overlay->layoutMode, 2);
  EXPECT_EQ(a.overlay->permissionMode, 5);

  // Copied out because the release destroys the Activation that `a` refers to.
  const std::string directory = a.directory;
  EXPECT_THAT(releaseActivation(std::move(*activation)), IsOk());
  EXPECT_FALSE(fs::exists(directory));
  expectNothingLeft();
}

// The shell block is not run, so the marker stands where the echoed directory would be. Only the
// ending is compared, as the first line holds a random name.
TEST_F(SkillActivationTest, ShellModeZeroRendersTheDisabledMarker) {
  auto activation = activateSkill(skill_, context(0));
  ASSERT_THAT(activation, IsOk());
  EXPECT_THAT((*activation)->body, ::testing::EndsWith("\n[shell command execution disabled by policy]\nARGUMENTS: src\n"));
  EXPECT_THAT(releaseActivation(std::move(*activation)), IsOk());
}

// With both rule lists empty nothing is narrowed, so all five parent tools remain in the parent's
// order. The reservation falls to the 4096 bytes of the activation directory alone.
TEST_F(SkillActivationTest, ASkillWithoutResourcesStillGetsItsDirectory) {
  entry_.files.clear();
  entry_.subdirectories.clear();
  entry_.definition.allowedTools.clear();
  entry_.definition.disallowedTools.clear();
  auto activation = activateSkill(skill_, context());
  ASSERT_THAT(activation, IsOk());
  EXPECT_TRUE(fs::is_directory((*activation)->directory));
  EXPECT_EQ(root_->reservedBytes, kActivationBaseBytes);
  EXPECT_THAT((*activation)->overlay->visibleToolNames,
              ::testing::ElementsAre("Read", "Write", "Bash", "Grep", "mcp__srv__tool"));
  EXPECT_THAT(releaseActivation(std::move(*activation)), IsOk());
  expectNothingLeft();
}

// Each bad path is appended after the scanned entries of its kind, so good ones are staged before
// the refusal and the clean-up has something to remove. "docs/../../x" shows that a path starting
// in a staged directory is refused as well.
TEST_F(SkillActivationTest, PathsThatCouldLeaveTheDirectoryAreRefusedAndNothingIsWritten) {
  const std::string outsideMarker = fs::path(root_->path).parent_path().string() + "/x";
  struct Case {
    std::string_view name;
    bool asDirectory;
    std::string path;
  };
  const Case cases[] = {
      {"parent", false, "../x"},
      {"parent inside", false, "docs/../../x"},
      {"absolute", false, outsideMarker},
      {"empty", false, ""},
      {"dot", false, "./x"},
      {"empty component", false, "docs//x"},
      {"directory parent", true, "../x"},
      {"directory absolute", true, outsideMarker},
      {"directory dot", true, "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skills::SkillEntry bad = catalog_.skills.front();
    if (c.asDirectory) {
      bad.subdirectories.push_back(c.path);
    } else {
      bad.files.push_back(skills::SkillFile{.relativePath = c.path, .content = "escaped"});
    }
    ResolvedSkill resolved = skill_;
    resolved.entry = &bad;
    EXPECT_THAT(activateSkill(resolved, context()), ErrorIs(Error::CoreError));
    EXPECT_FALSE(fs::exists(outsideMarker));
    expectNothingLeft();
  }
}

// These paths all pass isStageableResourcePath; the open flags stop them. With docs a link to an
// outside directory, docs/a.md and docs/sub fail when docs is opened as their parent with
// O_NOFOLLOW, and the file docs fails because O_EXCL does not accept an existing name.
TEST_F(SkillActivationTest, StagingNeverFollowsALink) {
  TempDir staging;
  TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), staging.file("docs").c_str()), 0);
  const support::UniqueFd fd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<std::string> noDirectories;
  const std::vector<std::string> deepDirectory = {"docs/sub"};
  const std::vector<skills::SkillFile> throughLink = {{.relativePath = "docs/a.md", .content = "x"}};
  const std::vector<skills::SkillFile> onLink = {{.relativePath = "docs", .content = "x"}};
  EXPECT_THAT(stageSkillResources(fd.get(), {.directories = noDirectories, .files = throughLink}, nullptr),
              ErrorIs(Error::CoreError));
  EXPECT_THAT(stageSkillResources(fd.get(), {.directories = noDirectories, .files = onLink}, nullptr),
              ErrorIs(Error::CoreError));
  EXPECT_THAT(stageSkillResources(fd.get(), {.directories = deepDirectory, .files = {}}, nullptr),
              ErrorIs(Error::CoreError));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(staging.file("docs")));
}

// Calls the staging directly in three fresh directories: a full run, one where a name is taken,
// and one with abort raised from the start.
TEST_F(SkillActivationTest, StagingCountsAndStopsAtTheAbortFlag) {
  TempDir staging;
  const support::UniqueFd fd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const SkillResources resources = skillResourcesOf(entry_);
  auto counts = stageSkillResources(fd.get(), resources, nullptr);
  ASSERT_THAT(counts, IsOk());
  EXPECT_EQ(counts->directories, entry_.subdirectories.size());
  EXPECT_EQ(counts->files, entry_.files.size());
  // The same files again: each is created exclusively.
  TempDir again;
  const support::UniqueFd againFd(::open(again.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  again.write("SKILL.md", "already here");
  // SKILL.md is the first file, so the run ends at the taken name. Without O_EXCL the open would
  // succeed and write over the text already there.
  EXPECT_THAT(stageSkillResources(againFd.get(), {.directories = {}, .files = resources.files}, nullptr),
              ErrorIs(Error::CoreError));
  EXPECT_EQ(readFile(again.file("SKILL.md")), "already here");
  support::AbortFlag aborted{support::kAbortBit};
  TempDir third;
  const support::UniqueFd thirdFd(::open(third.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_THAT(stageSkillResources(thirdFd.get(), resources, &aborted), ErrorIs(Error::Aborted));
  // The flag is read before the first directory, so not even that one is made.
  EXPECT_TRUE(fs::is_empty(third.path()));
}

TEST_F(SkillActivationTest, RefusalsBeforeAndAfterTheDirectoryLeaveNothing) {
  {
    SCOPED_TRACE("capacity nearly used");
    // One byte short: with nothing reserved yet, the request exceeds the free capacity by 1 and
    // reserve refuses before a directory is made.
    root_->capacityBytes = expectedReservation(entry_) - 1;
    EXPECT_THAT(activateSkill(skill_, context()), ErrorIs(Error::ResourceLimit));
    root_->capacityBytes = kRuntimeTempCapacityBytes;
    expectNothingLeft();
  }
  {
    SCOPED_TRACE("abort already raised");
    // The flag is first read after the reservation is taken, so this also shows that the bytes and
    // the user are returned.
    abort_.store(support::kAbortBit);
    EXPECT_THAT(activateSkill(skill_, context()), ErrorIs(Error::Aborted));
    abort_.store(0);
    expectNothingLeft();
  }
  {
    SCOPED_TRACE("unparsable allowed rule");
    skills::SkillEntry bad = entry_;
    // The overlay is built after staging, so this failure comes when the directory and its files
    // are already on disk.
    bad.definition.allowedTools.push_back("Bash(git");
    ResolvedSkill resolved = skill_;
    resolved.entry = &bad;
    EXPECT_THAT(activateSkill(resolved, context()), ErrorIs(Error::InvalidPolicy));
    expectNothingLeft();
  }
  {
    SCOPED_TRACE("a file below a directory that is not staged");
    skills::SkillEntry bad = entry_;
    ResolvedSkill resolved = skill_;
    resolved.entry = &bad;
    // The path obeys the rule, but staging makes just the listed directories, so opening missing
    // as the parent fails. `resolved` holds a pointer to `bad`, so the activation sees this later
    // change.
    bad.files.push_back(skills::SkillFile{.relativePath = "missing/a.md", .content = "x"});
    EXPECT_THAT(activateSkill(resolved, context()), ErrorIs(Error::CoreError));
    expectNothingLeft();
  }
  {
    SCOPED_TRACE("no temp root");
    ActivationContext none = context();
    none.tempRoot = nullptr;
    EXPECT_THAT(activateSkill(skill_, none), ErrorIs(Error::UnsupportedFilesystem));
  }
  {
    SCOPED_TRACE("failed temp root");
    root_->state = TempRootState::Failed;
    EXPECT_THAT(activateSkill(skill_, context()), ErrorIs(Error::Unavailable));
    root_->state = TempRootState::Open;
    expectNothingLeft();
  }
}

TEST_F(SkillActivationTest, AnAbortDuringTheBodyRemovesTheDirectory) {
  // The flag is raised once the directory exists, while the body's command runs: the command
  // ends as aborted and the activation, reading the flag again, gives everything back.
  entry_.definition.body = "!`sleep 30`\n";
  // The directory's appearance shows that mkdirat has passed. A flag raised while files are still
  // being staged ends in the same Aborted, so the result does not depend on exact timing.
  std::thread raiser([this] {
    while (activationDirectories(*root_).empty()) std::this_thread::yield();
    abort_.store(support::kAbortBit);
  });
  EXPECT_THAT(activateSkill(skill_, context()), ErrorIs(Error::Aborted));
  // Joined before the flag is cleared, so the thread cannot raise it again afterwards.
  raiser.join();
  abort_.store(0);
  expectNothingLeft();
}

// Leaving the inner block destroys the Activation without releaseActivation, so its destructor has
// to give everything back.
TEST_F(SkillActivationTest, DroppingAnUnreleasedActivationReleasesIt) {
  {
    auto activation = activateSkill(skill_, context());
    ASSERT_THAT(activation, IsOk());
    EXPECT_EQ(root_->users, 1u);
  }
  expectNothingLeft();
}

// Two live activations of the same Skill add up, and each gives back just its own bytes and user,
// here in the reverse order of their making.
TEST_F(SkillActivationTest, ActivationsOfOneRootCountTogether) {
  auto first = activateSkill(skill_, context());
  auto second = activateSkill(skill_, context());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE((*first)->directory, (*second)->directory);
  EXPECT_EQ(root_->users, 2u);
  EXPECT_EQ(root_->reservedBytes, 2 * expectedReservation(entry_));
  EXPECT_THAT(releaseActivation(std::move(*second)), IsOk());
  EXPECT_EQ(root_->users, 1u);
  EXPECT_EQ(root_->reservedBytes, expectedReservation(entry_));
  EXPECT_THAT(releaseActivation(std::move(*first)), IsOk());
  expectNothingLeft();
}

// Swaps in a path outside the root, which fails the prefix test in removeActivationDirectory. The
// user and the bytes come back all the same, while the real directory stays behind.
TEST_F(SkillActivationTest, ARemovalThatFailsMarksTheRootFailed) {
  auto activation = activateSkill(skill_, context());
  ASSERT_THAT(activation, IsOk());
  // A path that is no child of the root is never removed through it; the removal fails.
  const std::string directory = (*activation)->directory;
  (*activation)->directory = dir_.file("elsewhere");
  EXPECT_THAT(releaseActivation(std::move(*activation)), ErrorIs(Error::CoreError));
  EXPECT_EQ(root_->state, TempRootState::Failed);
  EXPECT_EQ(root_->users, 0u);
  EXPECT_EQ(root_->reservedBytes, 0u);
  EXPECT_THAT(activateSkill(skill_, context()), ErrorIs(Error::Unavailable));
  // Put back by hand, as nothing in the release path reopens a failed root. The last check then
  // shows that a successful removal leaves the state alone.
  root_->state = TempRootState::Open;
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(removeActivationDirectory(*root_, directory));
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_EQ(root_->state, TempRootState::Open);
}

// Dots within a longer name are fine, as in "a..b" and "..."; a component that is exactly "." or
// ".." is not.
TEST(SkillResourcePathTest, OnlyPlainRelativePathsMayBeStaged) {
  for (const std::string_view good : {"a", "a/b", "docs/deep/note.txt", ".hidden", "a..b", "...", "a/.b"}) {
    EXPECT_TRUE(isStageableResourcePath(good)) << good;
  }
  // The explicit length 3 keeps the NUL and the b in the view; built from the literal alone, it
  // would end after the a.
  const std::string_view bads[] = {"", "/a", "..", ".", "../a", "a/..", "a/./b", "a//b", "a/", std::string_view("a\0b", 3)};
  for (const std::string_view bad : bads) {
    EXPECT_FALSE(isStageableResourcePath(bad)) << bad;
  }
}

// The context a real Session gives: its Runtime's temp root, its core's shell policy, abort
// flag, model, workspace and identity.
class SessionActivationTest : public testing_run::RunFixture {};

TEST_F(SessionActivationTest, SessionContextNamesTheSessionsOwnValues) {
  ASSERT_NO_FATAL_FAILURE(openSession());
  const ActivationContext context = sessionActivationContext(*session, *session->policySnapshot);
  EXPECT_EQ(context.tempRoot, runtime->tempRoot.get());
  EXPECT_EQ(context.parentPolicy, session->policySnapshot);
  EXPECT_EQ(context.shellMode, session->core->shellPolicy);
  // Compares addresses and not values: an activation must watch the Session's own flag, since a
  // copy would miss an abort raised later.
  EXPECT_EQ(context.abortFlag, &session->core->abortFlag);
  EXPECT_EQ(context.model, model);
  EXPECT_EQ(context.projectDirectory, session->core->layout.workspaceRoot);
  EXPECT_EQ(context.sessionId, session->core->identity);
  EXPECT_EQ(context.sessionId.size(), 24u);
}

}  // namespace
}  // namespace engine::core
