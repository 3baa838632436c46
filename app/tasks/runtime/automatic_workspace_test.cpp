// Automatic workspaces over a real root folder in a temp directory; the random source and the
// real path are the calls of the I/O interface the test scripts, and FaultingIo fails chosen ones.
#include "app/tasks/runtime/automatic_workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/base/known_secrets.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/workspace_registry.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

// The real interface with a scripted random source: each draw takes the next 8 bytes of
// `bytes` (the last group repeats once they run out).
struct ScriptedRandom {
  static inline std::vector<std::uint8_t> bytes;
  static inline std::size_t at = 0;
  static inline bool fail = false;
  static inline int draws = 0;
  static PlatformError draw(void*, void* out, std::size_t length) {
    ++draws;
    if (fail) return PlatformError::IoFailed;
    for (std::size_t i = 0; i < length; ++i) {
      if (at >= bytes.size()) at = bytes.size() - length;
      static_cast<std::uint8_t*>(out)[i] = bytes[at++];
    }
    return PlatformError::Success;
  }
  static IoInterface io() {
    static IoOperations ops = [] {
      IoOperations o = *posixStoreIo().operations;
      o.randomBytes = &draw;
      o.realPath = &reportRealPath;
      return o;
    }();
    return IoInterface{nullptr, &ops};
  }
  static PlatformError reportRealPath(void*, int fd, char* out, std::size_t capacity, std::size_t* length);
};

// The real path the interface reports for a descriptor: the kernel's, or the text set here.
struct ScriptedRealPath {
  static inline std::optional<std::string> text;
};

PlatformError ScriptedRandom::reportRealPath(void*, int fd, char* out, std::size_t capacity, std::size_t* length) {
  const IoInterface posix = posixStoreIo();
  if (!ScriptedRealPath::text) return posix.operations->realPath(posix.context, fd, out, capacity, length);
  const std::string& t = *ScriptedRealPath::text;
  if (t.size() > capacity) return PlatformError::IoFailed;
  std::memcpy(out, t.data(), t.size());
  *length = t.size();
  return PlatformError::Success;
}

class AutomaticWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedRandom::bytes = {0, 1, 2, 3, 4, 5, 6, 7};
    ScriptedRandom::at = 0;
    ScriptedRandom::fail = false;
    root_ = std::filesystem::canonical(temp_.path()).string() + "/root";
    std::filesystem::create_directories(root_);
    wb_->stores = stores_.get();
    hold(root_);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      keepCreatedDirectory(wb_->createdFolders[i]);
      WorkspaceRow& row = wb_->workspaces[i];
      if (row.present == 0) continue;
      (void)removeWorkspaceEntryForTest(row.id);
      releaseWorkspaceRowTexts(*wb_, row);
    }
    AutomaticRootState& r = stores_->automaticRoot;
    if (r.hasHeld != 0) {
      ::close(r.held.fd);
      freeOwnedPath(*r.allocator, r.held.path);
    }
    EXPECT_EQ(wb_->budgetUsed, 0u);
  }
  int removeWorkspaceEntryForTest(std::uint64_t id) { return removeWorkspaceEntry(*wb_, id, stateBudgetCallbacks(*wb_)); }

  // The call, checked to leave the new folder's handle closed on every way out: the handle takes
  // the lowest free descriptor, which must be free again afterwards.
  AutomaticWorkspaceResult ensure() {
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(next, 0);
    ::close(next);
    const AutomaticWorkspaceResult r = ensureAutomaticWorkspace(*wb_);
    EXPECT_EQ(::fcntl(next, F_GETFD), -1) << "a folder handle is left open";
    return r;
  }

  void hold(const std::string& path) {
    AutomaticRootState& r = stores_->automaticRoot;
    r.io = ScriptedRandom::io();
    r.held.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(r.held.fd, 0);
    auto copy = copyOwnedPath(*r.allocator, path);
    ASSERT_TRUE(copy.has_value());
    r.held.path = *copy;
    r.hasHeld = 1;
    r.health = kRootReady;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename().string());
    return names;
  }

  testing_support::TempDir temp_;
  std::string root_;
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  std::unique_ptr<ComposedStores> stores_ = std::make_unique<ComposedStores>();
};

TEST_F(AutomaticWorkspaceTest, ANewFolderAndRowFromTheRandomBytes) {
  wb_->nextWorkspaceId = 4;
  const AutomaticWorkspaceResult r = ensure();
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.workspaceId, 4u);
  EXPECT_EQ(wb_->nextWorkspaceId, 5u);
  EXPECT_EQ(folders(), std::vector<std::string>{"0001020304050607"});
  const WorkspaceRow& row = wb_->workspaces[r.rowIndex];
  EXPECT_EQ(row.present, 1);
  EXPECT_EQ(row.automatic, 1);
  EXPECT_EQ(row.epoch, 1u);
  EXPECT_EQ(row.recentOrder, 0u);
  EXPECT_EQ(row.owningTask, 0u);
  EXPECT_EQ(row.displayName.view(), "Automatic workspace");
  EXPECT_EQ(row.canonicalRoot.view(), root_ + "/0001020304050607");
  // The fields only a row made here carries, and the view of them.
  EXPECT_EQ(row.displayRoot.view(), root_ + "/0001020304050607");
  EXPECT_NE(row.displayRoot.data, row.canonicalRoot.data);
  EXPECT_EQ(row.hasSecondRoot, 1);
  EXPECT_EQ(row.secondRoot.view(), root_ + "/0001020304050607");
  EXPECT_NE(row.secondRoot.data, row.canonicalRoot.data);
  EXPECT_EQ(row.redacted, 0);
  EXPECT_EQ(row.removalState, 0);
  EXPECT_EQ(row.usable, 0);
  EXPECT_EQ(row.pendingRemoval, 0);
  const WorkspaceRowView view = viewWorkspaceRow(row);
  EXPECT_EQ(view.present, 1);
  EXPECT_EQ(view.workspaceId, 4u);
  EXPECT_EQ(view.epoch, 1u);
  EXPECT_EQ(view.displayName, "Automatic workspace");
  EXPECT_EQ(view.secondRoot.data(), row.secondRoot.data);
  EXPECT_EQ(view.displayRoot, row.displayRoot.view());
  EXPECT_EQ(viewWorkspaceRow(WorkspaceRow{}).secondRoot.data(), nullptr);
  // Without its present flag the second root is not shown, whatever the row still points at.
  WorkspaceRow flagClear = row;
  flagClear.hasSecondRoot = 0;
  EXPECT_EQ(viewWorkspaceRow(flagClear).secondRoot.data(), nullptr);
  EXPECT_EQ(viewWorkspaceRow(flagClear).hasSecondRoot, 0);
  const CreatedFolderEntry& entry = wb_->createdFolders[r.rowIndex];
  EXPECT_EQ(entry.present, 1);
  EXPECT_EQ(std::string(entry.path, entry.pathLength), root_ + "/0001020304050607");
  EXPECT_EQ(findWorkspaceByRoot(*wb_, root_ + "/0001020304050607"), &row);
  EXPECT_EQ(findWorkspaceByRoot(*wb_, root_ + "/0001020304050607/"), nullptr);
  // A row that is no longer present is not found by its root, even while it still holds it.
  WorkspaceRow& stale = wb_->workspaces[kWorkspaceRows - 1];
  stale.canonicalRoot = ByteText{root_.data(), root_.size()};
  EXPECT_EQ(findWorkspaceByRoot(*wb_, root_), nullptr);
  stale = WorkspaceRow{};
  // The registration holds the root under epoch 1, as an automatic workspace whose catalog is
  // not enabled.
  const WorkspaceSkillSlot* slot = findWorkspaceEntry(*wb_, 4);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->epoch, 1u);
  EXPECT_EQ(slot->text.view(), root_ + "/0001020304050607");
  EXPECT_EQ(slot->enabled, 0);
  EXPECT_EQ(slot->hold, 1);

  // The next call takes new bytes; a rollback removes the folder again.
  ScriptedRandom::bytes = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};
  ScriptedRandom::at = 0;
  const AutomaticWorkspaceResult second = ensure();
  ASSERT_EQ(second.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/abcdef0123456789"));
  removeCreatedDirectory(*wb_, wb_->createdFolders[second.rowIndex]);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/abcdef0123456789"));
  EXPECT_EQ(wb_->createdFolders[second.rowIndex].present, 0);
}

// A skill store that may hold entries it could not read makes a new workspace identity
// untrusted; the other health states let the workspace be made.
TEST_F(AutomaticWorkspaceTest, ADamagedSkillStoreRefusesTheIdentity) {
  using H = skills::SkillStoreHealth;
  struct Case {
    H management;
    H enablement;
    bool refused;
  };
  const Case cases[] = {
      {H::unavailable, H::unavailable, false}, {H::ready, H::writeFailed, false},
      {H::writeFailed, H::ready, false},       {H::readFailed, H::ready, true},
      {H::ready, H::corrupt, true},            {H::outcomeUnknown, H::ready, true},
      {H::ready, H::outcomeUnknown, true},     {H::corrupt, H::unavailable, true},
  };
  wb_->nextWorkspaceId = 1;
  for (const Case& c : cases) {
    stores_->skills.stores.managementHealth = c.management;
    stores_->skills.stores.enablementHealth = c.enablement;
    const std::uint64_t next = wb_->nextWorkspaceId;
    const AutomaticWorkspaceResult r = ensure();
    SCOPED_TRACE(static_cast<int>(c.management) * 10 + static_cast<int>(c.enablement));
    if (c.refused) {
      EXPECT_EQ(r.error, errorNumber(Error::WorkspaceIdentityUntrusted));
      EXPECT_EQ(wb_->nextWorkspaceId, next) << "no identity is taken";
    } else {
      ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
      rollbackCreatedWorkspace(*wb_, r.rowIndex);
    }
    ScriptedRandom::at = 0;
  }
  EXPECT_TRUE(folders().empty());
}

TEST_F(AutomaticWorkspaceTest, ATakenNameDrawsAgainAndEightFailTheRoot) {
  std::filesystem::create_directory(root_ + "/0001020304050607");
  ScriptedRandom::bytes = {0, 1, 2, 3, 4, 5, 6, 7, 1, 1, 1, 1, 1, 1, 1, 1};
  const AutomaticWorkspaceResult r = ensure();
  ASSERT_EQ(r.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/0101010101010101"));
  keepCreatedDirectory(wb_->createdFolders[r.rowIndex]);

  // Every draw names the taken folder: the eighth refusal fails the root.
  ScriptedRandom::bytes = {0, 1, 2, 3, 4, 5, 6, 7};
  ScriptedRandom::at = 0;
  ScriptedRandom::draws = 0;
  const std::uint64_t revision = wb_->revision;
  const AutomaticWorkspaceResult refused = ensure();
  EXPECT_EQ(refused.error, errorNumber(Error::WorkspaceUnavailable));
  EXPECT_EQ(ScriptedRandom::draws, 8) << "eight draws";
  EXPECT_EQ(stores_->automaticRoot.hasHeld, 0);
  EXPECT_EQ(stores_->automaticRoot.health, kRootPathUnavailable);
  EXPECT_EQ(wb_->revision, revision + 1);
  // With the root gone nothing more is made.
  EXPECT_EQ(ensure().error, errorNumber(Error::WorkspaceUnavailable));
  EXPECT_EQ(wb_->revision, revision + 1);
}

TEST_F(AutomaticWorkspaceTest, AFailingRandomSourceFailsTheRoot) {
  ScriptedRandom::fail = true;
  EXPECT_EQ(ensure().error, errorNumber(Error::WorkspaceUnavailable));
  EXPECT_EQ(stores_->automaticRoot.hasHeld, 0);
  EXPECT_TRUE(folders().empty());
}

// A root that fails under the call (its random source, a folder creation refused for a reason
// other than a taken name, the new folder's open or its real path) is closed and marked failed,
// and the folder made for the call goes again. A refused creation is not retried.
TEST_F(AutomaticWorkspaceTest, EachFailureOfTheRootFailsItAndLeavesNoFolder) {
  struct Case {
    const char* name;
    IoOp op;
    int draws;
  };
  const Case cases[] = {
      {"random bytes", IoOp::randomBytes, 0},
      {"folder creation", IoOp::createDirectoryAt, 1},
      {"folder open", IoOp::openDirectoryAt, 1},
      {"real path", IoOp::realPath, 1},
  };
  FaultingIo faulting(ScriptedRandom::io());
  AutomaticRootState& r = stores_->automaticRoot;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (r.hasHeld == 0) hold(root_);
    r.io = faulting.io();
    ScriptedRandom::at = 0;
    ScriptedRandom::draws = 0;
    const std::uint64_t revision = wb_->revision;
    faulting.arm(c.op, 1);
    const AutomaticWorkspaceResult failed = ensure();
    faulting.disarm();
    EXPECT_EQ(failed.error, errorNumber(Error::WorkspaceUnavailable)) << errorName(static_cast<Error>(failed.error));
    EXPECT_EQ(ScriptedRandom::draws, c.draws);
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(r.hasHeld, 0);
    EXPECT_EQ(r.held.fd, -1);
    EXPECT_EQ(r.health, kRootPathUnavailable);
    EXPECT_EQ(wb_->revision, revision + 1);
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      EXPECT_EQ(wb_->workspaces[i].present, 0);
      EXPECT_EQ(wb_->createdFolders[i].present, 0);
    }
  }
  // A revision at its largest value stays there.
  hold(root_);
  r.io = faulting.io();
  wb_->revision = std::numeric_limits<std::uint64_t>::max();
  faulting.arm(IoOp::randomBytes, 1);
  EXPECT_EQ(ensure().error, errorNumber(Error::WorkspaceUnavailable));
  faulting.disarm();
  EXPECT_EQ(wb_->revision, std::numeric_limits<std::uint64_t>::max());
}

// A known secret (here a captured connection token) in the folder's path is masked in the path
// as shown, and the row says so; the root itself and its second copy keep the real path, which
// is the folder's identity.
TEST_F(AutomaticWorkspaceTest, AKnownSecretInThePathIsMaskedWhereItIsShown) {
  struct Forget {
    ~Forget() { forgetKnownSecret("test:automatic-workspace"); }
  } forget;
  ASSERT_TRUE(rememberKnownSecret("test:automatic-workspace", "0001020304050607"));
  const AutomaticWorkspaceResult r = ensure();
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  const WorkspaceRow& row = wb_->workspaces[r.rowIndex];
  EXPECT_EQ(row.displayRoot.view(), root_ + "/***");
  EXPECT_EQ(row.canonicalRoot.view(), root_ + "/0001020304050607");
  EXPECT_EQ(row.secondRoot.view(), root_ + "/0001020304050607");
  EXPECT_EQ(row.displayName.view(), "Automatic workspace");
  EXPECT_EQ(row.redacted, 1);
  EXPECT_EQ(viewWorkspaceRow(row).redacted, 1);
  rollbackCreatedWorkspace(*wb_, r.rowIndex);
}

// The application's secret text (the installed execution configuration's credential) is masked
// out of the path as shown and out of a display name the same way.
TEST_F(AutomaticWorkspaceTest, TheApplicationsSecretIsMaskedWhereThePathAndNameAreShown) {
  char secret[] = "0001020304050607";
  wb_->knownSecrets.primary = secret;
  wb_->knownSecrets.primaryCapacity = sizeof secret - 1;
  wb_->knownSecrets.primaryLength = sizeof secret - 1;
  const AutomaticWorkspaceResult r = ensure();
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  const WorkspaceRow& row = wb_->workspaces[r.rowIndex];
  EXPECT_EQ(row.displayRoot.view(), root_ + "/***");
  EXPECT_EQ(row.canonicalRoot.view(), root_ + "/0001020304050607");
  EXPECT_EQ(row.secondRoot.view(), root_ + "/0001020304050607");
  EXPECT_EQ(row.redacted, 1);
  rollbackCreatedWorkspace(*wb_, r.rowIndex);

  ScriptedRandom::bytes = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};
  ScriptedRandom::at = 0;
  const AutomaticWorkspaceResult named = ensureAutomaticWorkspace(*wb_, "Report 0001020304050607");
  ASSERT_EQ(named.error, 0) << errorName(static_cast<Error>(named.error));
  EXPECT_EQ(wb_->workspaces[named.rowIndex].displayName.view(), "Report ***");
  EXPECT_EQ(wb_->workspaces[named.rowIndex].redacted, 1);
  rollbackCreatedWorkspace(*wb_, named.rowIndex);
  wb_->knownSecrets = KnownSecretRecord{};
}

// A row text the state budget cannot hold fails the call with the copy's own error, in the order
// the texts are made (the root, the root as shown, the name, the second root); the copies made
// before it are refunded, the folder goes and no identity is taken.
TEST_F(AutomaticWorkspaceTest, ARowTextPastTheBudgetFailsWithItsOwnError) {
  const std::uint64_t path = (root_ + "/0001020304050607").size();
  const std::uint64_t name = std::string_view("Automatic workspace").size();
  const std::uint64_t next = wb_->nextWorkspaceId;
  for (const std::uint64_t room : {std::uint64_t{0}, path, 2 * path, 2 * path + name}) {
    SCOPED_TRACE(room);
    wb_->limits.budgetLimit = room;
    ScriptedRandom::at = 0;
    const AutomaticWorkspaceResult r = ensure();
    EXPECT_EQ(r.error, errorNumber(Error::ProjectionCapacity)) << errorName(static_cast<Error>(r.error));
    EXPECT_EQ(r.created, 0);
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(wb_->nextWorkspaceId, next);
    EXPECT_TRUE(folders().empty());
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      EXPECT_EQ(wb_->workspaces[i].present, 0);
      EXPECT_EQ(wb_->createdFolders[i].present, 0);
    }
  }
  wb_->limits.budgetLimit = 3 * path + name;
  ScriptedRandom::at = 0;
  const AutomaticWorkspaceResult made = ensure();
  ASSERT_EQ(made.error, 0) << errorName(static_cast<Error>(made.error));
  EXPECT_EQ(wb_->budgetUsed, 3 * path + name);
  rollbackCreatedWorkspace(*wb_, made.rowIndex);
}

TEST_F(AutomaticWorkspaceTest, ARootReachedThroughALinkIsRefusedAndLeavesNoFolder) {
  AutomaticRootState& r = stores_->automaticRoot;
  ::close(r.held.fd);
  freeOwnedPath(*r.allocator, r.held.path);
  r.hasHeld = 0;
  const std::string link = std::filesystem::canonical(temp_.path()).string() + "/link";
  std::filesystem::create_directory_symlink(root_, link);
  hold(link);
  EXPECT_EQ(ensure().error, errorNumber(Error::InvalidWorkspace));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(r.hasHeld, 1) << "an unsuitable folder does not fail the root";
  for (const WorkspaceRow& row : wb_->workspaces) EXPECT_EQ(row.present, 0);
}

TEST_F(AutomaticWorkspaceTest, CapacityAndExhaustedIdentities) {
  wb_->automaticWorkspaceLimit = 1;
  WorkspaceRow& other = wb_->workspaces[0];
  other.present = 1;
  other.automatic = 1;
  EXPECT_FALSE(hasAutomaticWorkspaceRoom(*wb_));
  EXPECT_EQ(ensure().error, errorNumber(Error::WorkspaceCapacity));
  other.automatic = 0;  // manual rows do not count
  EXPECT_TRUE(hasAutomaticWorkspaceRoom(*wb_));
  other = WorkspaceRow{};
  for (std::uint64_t id : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}}) {
    wb_->nextWorkspaceId = id;
    EXPECT_EQ(ensure().error, errorNumber(Error::WorkspaceIdentityExhausted));
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(wb_->nextWorkspaceId, id);
  }
  // No room at all without a configured root.
  wb_->stores = nullptr;
  wb_->nextWorkspaceId = 1;
  EXPECT_EQ(ensure().error, errorNumber(Error::WorkspaceUnavailable));
  wb_->stores = stores_.get();
}

// A real path the interface reports in place of the folder's own: each must lie in the root and
// end in the folder's name, or the folder goes again and the call fails with InvalidWorkspace.
TEST_F(AutomaticWorkspaceTest, ARealPathOutsideTheRootOrNamedOtherwiseIsRefused) {
  struct Case {
    const char* name;
    std::string real;
    bool accepted;
  };
  const std::string folder = "0001020304050607";
  const std::vector<Case> cases = {
      {"the folder under the root", root_ + "/" + folder, true},
      {"with a trailing separator", root_ + "/" + folder + "/", true},
      {"the root itself", root_, false},
      {"the root and a separator", root_ + "/", false},
      {"the name run on to the root", root_ + folder, false},
      {"a sibling that begins with the root", root_ + "x/" + folder, false},
      {"another last component", root_ + "/" + folder.substr(1) + "8", false},
      {"the name with more after it", root_ + "/" + folder + "x", false},
      {"not UTF-8", root_ + "/\xFF/" + folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRealPath::text = c.real;
    ScriptedRandom::at = 0;
    const AutomaticWorkspaceResult r = ensure();
    if (c.accepted) {
      ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
      EXPECT_EQ(wb_->workspaces[r.rowIndex].canonicalRoot.view(), c.real);
      ScriptedRealPath::text.reset();
      rollbackCreatedWorkspace(*wb_, r.rowIndex);
    } else {
      EXPECT_EQ(r.error, errorNumber(Error::InvalidWorkspace));
      EXPECT_EQ(stores_->automaticRoot.hasHeld, 1) << "a path refused does not fail the root";
    }
    EXPECT_TRUE(folders().empty());
    for (const WorkspaceRow& row : wb_->workspaces) EXPECT_EQ(row.present, 0);
  }
  ScriptedRealPath::text.reset();
}

// A root text that ends with a separator takes the folder's path that continues with its name.
TEST_F(AutomaticWorkspaceTest, ARootTextEndingWithASeparatorTakesTheNameThatFollows) {
  AutomaticRootState& r = stores_->automaticRoot;
  ::close(r.held.fd);
  freeOwnedPath(*r.allocator, r.held.path);
  r.hasHeld = 0;
  hold(root_ + "/");
  const AutomaticWorkspaceResult made = ensure();
  ASSERT_EQ(made.error, 0) << errorName(static_cast<Error>(made.error));
  EXPECT_EQ(wb_->workspaces[made.rowIndex].canonicalRoot.view(), root_ + "/0001020304050607");
  rollbackCreatedWorkspace(*wb_, made.rowIndex);
}

// The path must fit the row's text limit, and its root may not be a workspace already.
TEST_F(AutomaticWorkspaceTest, APathPastTheTextLimitOrOfAnExistingWorkspaceIsRefused) {
  const std::string path = root_ + "/0001020304050607";
  wb_->limits.pathBytes = path.size() - 1;
  EXPECT_EQ(ensure().error, errorNumber(Error::InvalidWorkspace));
  EXPECT_TRUE(folders().empty());
  wb_->limits.pathBytes = path.size();
  ScriptedRandom::at = 0;
  AutomaticWorkspaceResult r = ensure();
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  rollbackCreatedWorkspace(*wb_, r.rowIndex);

  WorkspaceRow& manual = wb_->workspaces[3];
  manual.present = 1;
  manual.id = 40;
  manual.canonicalRoot = ByteText{path.data(), path.size()};
  ScriptedRandom::at = 0;
  const std::uint64_t next = wb_->nextWorkspaceId;
  EXPECT_EQ(ensure().error, errorNumber(Error::InvalidWorkspace));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(wb_->nextWorkspaceId, next);
  manual = WorkspaceRow{};
}

// A row that is no longer present takes no room, and is the row a new workspace takes.
TEST_F(AutomaticWorkspaceTest, ARemovedAutomaticRowTakesNoRoom) {
  wb_->automaticWorkspaceLimit = 1;
  WorkspaceRow& removed = wb_->workspaces[0];
  removed.present = 0;
  removed.automatic = 1;
  removed.id = 9;
  wb_->workspaces[1].present = 1;  // a manual row
  EXPECT_TRUE(hasAutomaticWorkspaceRoom(*wb_));
  const AutomaticWorkspaceResult r = ensure();
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  EXPECT_EQ(r.rowIndex, 0u);
  EXPECT_FALSE(hasAutomaticWorkspaceRoom(*wb_));
  rollbackCreatedWorkspace(*wb_, r.rowIndex);
  wb_->workspaces[1] = WorkspaceRow{};
}

// Every allocation the call makes may be refused: each refusal fails it with OutOfMemory and
// leaves no row, no folder, no created-folder entry and nothing charged or held; only the
// registration's copy, made after the id was taken, leaves the id used.
TEST_F(AutomaticWorkspaceTest, EveryRefusedAllocationLeavesNoRowAndNoFolder) {
  TestStateAllocator alloc;
  AutomaticRootState& root = stores_->automaticRoot;
  const StateAllocator* rootAllocator = root.allocator;
  root.allocator = &alloc.allocator();
  wb_->allocator = &alloc.allocator();
  wb_->nextWorkspaceId = 1;
  int idsTaken = 0;
  std::uint64_t n = 1;
  for (; n < 64; ++n) {
    SCOPED_TRACE(n);
    alloc.resetCounts();
    alloc.refuseRequest(n);
    ScriptedRandom::at = 0;
    const std::uint64_t next = wb_->nextWorkspaceId;
    const AutomaticWorkspaceResult r = ensure();
    alloc.refuseRequest(0);
    if (r.error == 0) {
      rollbackCreatedWorkspace(*wb_, r.rowIndex);
      break;
    }
    ASSERT_EQ(r.error, errorNumber(Error::OutOfMemory)) << errorName(static_cast<Error>(r.error));
    EXPECT_TRUE(folders().empty());
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      EXPECT_EQ(wb_->workspaces[i].present, 0);
      EXPECT_EQ(wb_->createdFolders[i].present, 0);
    }
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    if (wb_->nextWorkspaceId != next) ++idsTaken;
  }
  ASSERT_LT(n, 64u) << "never made";
  EXPECT_GE(n, 6u) << "the path, the four row texts and the registration";
  EXPECT_EQ(idsTaken, 1);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  root.allocator = rootAllocator;
  wb_->allocator = &systemStateAllocator();
}

}  // namespace
}  // namespace app
