// Interrupted asset operations: a child process runs an install, a replace or the commit of a
// verified install over FaultingIo, which kills it right after a chosen phase is on disk (just
// before the store folder's flush that ends that write); the parent then resolves what the
// child left with commitSkillAssetChange, as retry and the start-up resume do.
#include "app/skills/skill_recovery.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_commands.h"
#include "app/skills/skill_scan.h"
#include "app/skills/skill_test_support.h"
#include "app/skills/skill_transactions.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;

// Printed as hex these bytes give 0102030405060708090a0b0c0d0e0f10, the suffix of the
// .skill-candidate- and .skill-backup- names the tests look for. Changing a byte means changing
// those literals too.
const InstallId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Must not be zero: an install with installedAt 0 is refused with InvalidAsset, and a commit at
// time 0 with RecoveryUnavailable.
constexpr std::uint64_t kNow = 1'800'000'000;

// Chooses what the child does. commitInstall scans no source: it needs the store document that a
// completed install run left behind.
enum class Step : std::uint8_t { install, replace, commitInstall };

// Parent and child share only the files under tree_. Whatever the child changes in memory ends
// with it, so each test loads the store again from disk after runKilled.
class Interrupted : public ::testing::Test {
 protected:
  SkillTree tree_;

  void SetUp() override {
    tree_.mkdir("store");
    tree_.mkdir("home/.agents/skills");
    // The body says "New." where placeOld writes "Old.", so reading SKILL.md shows which of the
    // two folders a test ended up with.
    tree_.write("source/SKILL.md", "---\nname: pdf-tools\n---\nNew.\n");
    tree_.write("source/scripts/run.sh", "new\n");
  }

  // A state over io with the store in "store" (loaded, ready).
  void bind(SkillManagementState& state, IoInterface io, int storeDir) {
    // The io is set in two places: the state's copy serves the skills folder, the store's copy its
    // own document. AFailedStoreWriteMarksTheHealth later swaps only the second, so that just the
    // store write fails.
    state.io = io;
    state.stores.management.io = io;
    state.stores.management.directory = storeDir;
    // Marks the store loaded although nothing was read, which stands for an empty store. Callers
    // that want the document on disk clear the flag, decode, and set it again.
    state.stores.management.loaded = true;
    state.stores.managementHealth = SkillStoreHealth::ready;
  }

  // A folder "pdf-tools" that no asset manages (the user's own), for the replace.
  void placeOld() { tree_.write("home/.agents/skills/pdf-tools/SKILL.md", "---\nname: pdf-tools\n---\nOld.\n"); }

  // Runs the operation in a child killed at the nth flush; true when it was killed.
  bool runKilled(Step run, std::uint32_t nthFsync) {
    // The child leaves only through _exit or SIGKILL, so no destructor of the copied fixture and
    // no gtest teardown runs in it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      FaultingIo faulting(posixStoreIo());
      // The count starts at 1 in each child and covers every flush through this io. Adding or
      // removing a flush in an operation shifts the numbers the tests pass; their checks of the
      // recorded phase then fail.
      faulting.armKill(IoOp::fsync, nthFsync);
      const int storeDir = tree_.open("store");
      SkillManagementState state;
      bind(state, faulting.io(), storeDir);
      // A plain install starts from the empty store that bind set up. The other two take over the
      // document on disk, and an empty text leaves the store as bind made it.
      if (run == Step::replace || run == Step::commitInstall) {
        std::string text = tree_.read("store/skill-management.json");
        if (!text.empty()) {
          state.stores.management.loaded = false;
          // The child reports through its exit code, since a gtest failure recorded here would be
          // lost with the process. Each failing step has its own code, 3 to 7, which the parent
          // prints.
          if (!decodeSkillManagementDocument(state.stores.management, text)) ::_exit(3);
          state.stores.management.loaded = true;
        }
      }
      auto root = openSkillsDirectory(state.io, tree_.file("home"), SkillScopeKey{});
      if (!root) ::_exit(4);
      // The result is dropped because the run is meant to be cut inside this call. If the call
      // returns, the child exits with 0, runKilled gives false and the test's ASSERT_TRUE fails.
      if (run == Step::commitInstall) {
        (void)commitSkillAssetTransaction(state.stores.management, *root, kId, std::nullopt, kNow);
        ::_exit(0);
      }
      const int source = tree_.open("source");
      auto scan = scanSkillDirectory(state.io, source);
      if (!scan) ::_exit(5);
      // The record must carry the same content hash as the scan, as the install is handed both
      // along with the source folder.
      SkillAssetRecord r;
      r.targetEntry = "pdf-tools";
      r.installedAt = kNow;
      r.installId = kId;
      r.contentHash = scan->contentHash;
      // The last argument allows an existing target to be replaced; only Step::replace passes
      // true, so a plain install over an existing pdf-tools would end with exit code 6.
      auto done = commitSkillInstall(state, *root, source, *scan, r, run == Step::replace);
      if (!done) ::_exit(6);
      // An uninterrupted install run includes this mark, so the document it leaves is the one a
      // later commitInstall run starts from.
      if (!markSkillReconciliationPending(state.stores.management, kId)) ::_exit(7);
      ::_exit(0);
    }
    // Waiting first guarantees that the child has ended before the parent reads or changes the
    // tree.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal or exit code 0 passes here. Exit code 6, for example, fails the test with "child
    // exit 6".
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
    // Only SIGKILL counts as the planned cut. A normal exit or a crash by another signal gives
    // false, which stops the tests that assert the kill.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // What the child left, loaded as start-up loads it.
  void load(SkillManagementState& state, int storeDir) {
    // The parent works over the plain posix io, so the fault armed in the child plays no part in
    // the recovery.
    bind(state, posixStoreIo(), storeDir);
    state.stores.management.loaded = false;
    // ASSERT_TRUE leaves only this helper, not the calling test; the store then stays marked as
    // not loaded.
    ASSERT_TRUE(decodeSkillManagementDocument(state.stores.management, tree_.read("store/skill-management.json")));
    state.stores.management.loaded = true;
  }
};

// Looks up kId afresh on each call and folds three situations into one word: "removed" when no
// record has that id, "settled" when the record has no recovery part, otherwise the word of the
// recorded phase.
std::string phaseOf(SkillManagementStore& store) {
  const SkillAssetRecord* a = findSkillAsset(store, kId);
  if (a == nullptr) return "removed";
  if (!a->recovery) return "settled";
  return std::string(skillRecoveryPhaseWord(a->recovery->phase));
}

TEST_F(Interrupted, EachRecordedPhaseOfAnInstallResolvesByItsPhase) {
  // A cut at prepared is undone: record and target are gone. From candidate_published on the
  // install is kept and moves up to reconciliation_pending, but no further, so the third case
  // succeeds without changing its phase.
  struct Case {
    std::uint32_t fsync;
    std::string recorded;
    std::string after;
    bool targetAfter;
  };
  // Install: prepared (3rd flush), candidate_published (6th), reconciliation_pending (9th).
  const Case cases[] = {
      {3, "prepared", "removed", false},
      {6, "candidate_published", "reconciliation_pending", true},
      {9, "reconciliation_pending", "reconciliation_pending", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    // SetUp runs once per test, not per case. Without this reset the target and record of the
    // previous case would make the next install refuse. Removing a document that is not there yet
    // is no error, so the first pass works too.
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    std::filesystem::remove(tree_.file("store/skill-management.json"));
    ASSERT_TRUE(runKilled(Step::install, c.fsync));
    ScopedFd storeDir(tree_.open("store"));
    SkillManagementState state;
    load(state, storeDir.fd);
    // Confirms that the flush number really hit the intended phase before anything is resolved;
    // otherwise the result below would prove nothing about that phase.
    ASSERT_EQ(phaseOf(state.stores.management), c.recorded);
    auto root = openSkillsDirectory(state.io, tree_.file("home"), SkillScopeKey{});
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(commitSkillAssetChange(state, *root, kId, kNow).has_value());
    closeSkillRoot(*root);
    EXPECT_EQ(phaseOf(state.stores.management), c.after);
    EXPECT_EQ(tree_.exists("home/.agents/skills/pdf-tools"), c.targetAfter);
    // Holds for all three cases: whether the install is undone or kept, no candidate folder may
    // remain beside the target.
    EXPECT_FALSE(tree_.exists("home/.agents/skills/.skill-candidate-0102030405060708090a0b0c0d0e0f10"));
  }
}

// Resuming a scope resolves the unfinished operations recorded in that scope only, and only when
// the target resolves, no skill operation runs and the scope's catalog is idle, for a workspace
// at the epoch the target names; when it resolved something the Workbench revision moves once.
TEST_F(Interrupted, AScopeResumeResolvesOnlyItsOwnUnfinishedAssetsWhenTheScopeIsIdle) {
  // A resolved case ends with the record removed and the revision at 6; an unresolved one keeps
  // "prepared" and revision 5.
  struct Case {
    const char* name;
    bool projectAsset;
    SkillScopeKey target;
    std::function<void(SkillManagementState&)> arrange;
    bool resolved;
  };
  const auto none = [](SkillManagementState&) {};
  const SkillScopeKey personal{};
  // Workspace id 1 at epoch 2, matching the catalog entry built below. {1, 1, true} misses by its
  // epoch and {2, 2, true} by its id.
  const SkillScopeKey workspace{1, 2, true};
  // The first two rows resolve. Every other row departs from one of them in a single respect, so a
  // failure points at the one condition that was not honoured.
  const Case cases[] = {
      {"personal", false, personal, none, true},
      {"workspace", true, workspace, none, true},
      {"a personal resume leaves a project asset", true, personal, none, false},
      {"a workspace resume leaves a personal asset", false, workspace, none, false},
      {"another epoch of the workspace", true, SkillScopeKey{1, 1, true}, none, false},
      {"another workspace", true, SkillScopeKey{2, 2, true}, none, false},
      {"an unresolved target", false, personal, [](SkillManagementState& s) { s.commands.context = &s; }, false},
      {"a skill operation running", false, personal, [](SkillManagementState& s) { s.skillOperationBusy = true; },
       false},
      {"the personal catalog due", false, personal, [](SkillManagementState& s) { s.catalogs.personal.refreshDue = true; },
       false},
      {"no personal root", false, personal, [](SkillManagementState& s) { s.catalogs.home.reset(); }, false},
      {"the workspace catalog due", true, workspace,
       [](SkillManagementState& s) { s.catalogs.workspaces[0].scope.refreshDue = true; }, false},
      {"a workspace without catalogs", true, workspace,
       [](SkillManagementState& s) { s.catalogs.workspaces[0].catalogReady = 0; }, false},
      {"the store not ready", false, personal,
       [](SkillManagementState& s) { s.stores.managementHealth = SkillStoreHealth::writeFailed; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    std::filesystem::remove(tree_.file("store/skill-management.json"));
    // Cut in its prepared phase: resolving it removes the record.
    ASSERT_TRUE(runKilled(Step::install, 3));
    ScopedFd storeDir(tree_.open("store"));
    SkillManagementState state;
    load(state, storeDir.fd);
    ASSERT_EQ(phaseOf(state.stores.management), "prepared");
    // Cleared so that the last check sees only what the resume does. A removal must already be
    // written out when the resume returns, and a resume that declines must not mark the store
    // changed.
    state.stores.management.dirty = false;
    SkillAssetRecord* asset = findSkillAsset(state.stores.management, kId);
    ASSERT_NE(asset, nullptr);
    // The child always installs a personal asset. Only the loaded copy is turned into a project
    // asset of workspace 1; the document on disk stays as it was.
    if (c.projectAsset) {
      asset->isProject = true;
      asset->workspaceId = 1;
    }
    std::uint64_t revision = 5;
    state.commands.workbenchRevision = &revision;
    // The target resolves unless the context is pointed at the state itself.
    state.commands.resolveTarget = [](void* context, const SkillScopeKey&) -> std::uint16_t {
      // Zero means the target resolves, any other value is the error number. The "unresolved
      // target" row uses the state's address merely as a non-null context.
      return context == nullptr ? 0 : errorNumber(Error::UnknownWorkspace);
    };
    state.catalogs.home = tree_.file("home");
    SkillCatalogWorkspace w;
    w.id = 1;
    w.epoch = 2;
    // The workspace root is the same folder as the personal home, so the changed record still
    // finds the files the child left there.
    w.root = tree_.file("home");
    w.catalogReady = 1;
    w.present = true;
    state.catalogs.workspaces.push_back(w);
    // Runs last because the rows override values set above and some index workspaces[0], which
    // must exist by then.
    c.arrange(state);
    resumeScopeSkillOperations(state, c.target);
    EXPECT_EQ(phaseOf(state.stores.management), c.resolved ? "removed" : "prepared");
    EXPECT_EQ(revision, c.resolved ? 6u : 5u);
    EXPECT_FALSE(state.stores.management.dirty);
  }
}

// A resume stops at the first unfinished operation it cannot resolve: the ones after it wait for
// the next resume, as they would after an interruption.
TEST_F(Interrupted, AScopeResumeStopsAtTheFirstOperationItCannotResolve) {
  ASSERT_TRUE(runKilled(Step::install, 3));  // prepared on disk
  ScopedFd storeDir(tree_.open("store"));
  SkillManagementState state;
  load(state, storeDir.fd);
  ASSERT_EQ(phaseOf(state.stores.management), "prepared");
  // Before it, a replace whose folder and backup are both gone: its undo cannot tell which to keep.
  SkillAssetRecord stuck = *findSkillAsset(state.stores.management, kId);
  // Turns the first byte from 0x01 into 0x5b, so the copy has its own id and phaseOf, which
  // searches for kId, still reports the original record.
  stuck.installId[0] ^= 0x5a;
  stuck.targetEntry = "other-tools";
  stuck.recovery->backupEntry = "other-tools.backup";
  // Placed in front because the resume takes the records in order; behind the original it would
  // not hold anything up.
  state.stores.management.assets.insert(state.stores.management.assets.begin(), stuck);
  state.commands.resolveTarget = [](void*, const SkillScopeKey&) -> std::uint16_t { return 0; };
  state.catalogs.home = tree_.file("home");
  resumeScopeSkillOperations(state, SkillScopeKey{});
  // An undo that cannot decide is not a failed store write, so the health stays ready. Otherwise
  // the second resume below would be turned away as well.
  EXPECT_EQ(state.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(phaseOf(state.stores.management), "prepared");
  ASSERT_EQ(state.stores.management.assets.size(), 2u);
  // Once the stuck one is settled, the next resume resolves the rest.
  state.stores.management.assets.front().recovery.reset();
  resumeScopeSkillOperations(state, SkillScopeKey{});
  EXPECT_EQ(phaseOf(state.stores.management), "removed");
}

TEST_F(Interrupted, AReplaceCutAfterTheBackupRenameIsRolledBack) {
  placeOld();
  // Persists: prepared (3), backup_renamed (6).
  ASSERT_TRUE(runKilled(Step::replace, 6));
  ScopedFd storeDir(tree_.open("store"));
  SkillManagementState state;
  load(state, storeDir.fd);
  EXPECT_EQ(phaseOf(state.stores.management), "backup_renamed");
  // The cut falls between the two renames: the old folder already has its backup name and the new
  // one is not yet in place, so the target is missing.
  EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf-tools"));
  auto root = openSkillsDirectory(state.io, tree_.file("home"), SkillScopeKey{});
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(commitSkillAssetChange(state, *root, kId, kNow).has_value());
  closeSkillRoot(*root);
  // The old folder is back; the replacing asset was removed (it asked for that on rollback).
  EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/SKILL.md"), "---\nname: pdf-tools\n---\nOld.\n");
  EXPECT_EQ(phaseOf(state.stores.management), "removed");
  EXPECT_TRUE(state.stores.management.assets.empty());
  // The backup must be gone as well, so the old folder was not left behind under both names.
  EXPECT_FALSE(tree_.exists("home/.agents/skills/.skill-backup-0102030405060708090a0b0c0d0e0f10"));
}

TEST_F(Interrupted, AReconciledInstallCommitsOnlyWithATime) {
  // Leaves a complete install on disk. The next child arms a fresh counter, so its flush 3 belongs
  // to the commit and not to this install.
  EXPECT_FALSE(runKilled(Step::install, 1000));  // never reached: the install completes
  // The commit of the verified install, cut right after "reconciled" is on disk.
  ASSERT_TRUE(runKilled(Step::commitInstall, 3));
  ScopedFd storeDir(tree_.open("store"));
  SkillManagementState state;
  load(state, storeDir.fd);
  ASSERT_EQ(phaseOf(state.stores.management), "reconciled");
  auto root = openSkillsDirectory(state.io, tree_.file("home"), SkillScopeKey{});
  ASSERT_TRUE(root.has_value());
  // A missing time and a zero time are refused alike, and neither refusal uses up the operation:
  // the same call with kNow then settles it.
  EXPECT_THAT(commitSkillAssetChange(state, *root, kId, std::nullopt), ErrorIs(Error::RecoveryUnavailable));
  EXPECT_THAT(commitSkillAssetChange(state, *root, kId, 0), ErrorIs(Error::RecoveryUnavailable));
  EXPECT_TRUE(commitSkillAssetChange(state, *root, kId, kNow).has_value());
  EXPECT_EQ(phaseOf(state.stores.management), "settled");
  closeSkillRoot(*root);
  // Nothing left to resolve: success without a change.
  auto again = openSkillsDirectory(state.io, tree_.file("home"), SkillScopeKey{});
  state.stores.management.dirty = false;
  EXPECT_TRUE(commitSkillAssetChange(state, *again, kId, kNow).has_value());
  EXPECT_FALSE(state.stores.management.dirty);
  closeSkillRoot(*again);
}

TEST_F(Interrupted, AFailedStoreWriteMarksTheHealth) {
  ASSERT_TRUE(runKilled(Step::install, 6));  // candidate_published on disk
  ScopedFd storeDir(tree_.open("store"));
  SkillManagementState state;
  load(state, storeDir.fd);
  FaultingIo faulting(posixStoreIo());
  // Fails the first openAt made through the store's io with a full disk. The root below is opened
  // with the posix io, so it does not consume the armed fault.
  faulting.arm(IoOp::openAt, 1, PlatformError::NoSpaceLeft);
  state.stores.management.io = faulting.io();
  auto root = openSkillsDirectory(posixStoreIo(), tree_.file("home"), SkillScopeKey{});
  ASSERT_TRUE(root.has_value());
  EXPECT_THAT(commitSkillAssetChange(state, *root, kId, kNow), ErrorIs(Error::PersistenceFailed));
  // One failed write changes the health for the whole state, which is what makes the repeated call
  // fail too.
  EXPECT_EQ(state.stores.managementHealth, SkillStoreHealth::writeFailed);
  // While the health is not ready nothing is resolved.
  EXPECT_THAT(commitSkillAssetChange(state, *root, kId, kNow), ErrorIs(Error::PersistenceFailed));
  closeSkillRoot(*root);
}

TEST(SkillCatalogRefresh, CarriesThePendingVerificationOnItsGeneration) {
  SkillManagementState state;
  // The test never sets this flag back, so each different error below is one that takes precedence
  // over CatalogUnavailable.
  state.catalogs.catalogAvailable = false;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), Error::CatalogUnavailable);
  state.catalogs.closing = true;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), Error::ExecutorShuttingDown);
  state.catalogs.closing = false;
  state.catalogs.pendingVerification = makePendingSkillVerification({}, "pdf-tools", kId, SkillOperationKind::install);
  // The next generation after UINT64_MAX would wrap to 0, so the request is refused instead of
  // reusing numbers.
  state.catalogs.personal.generation = UINT64_MAX;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), Error::CatalogRequestGenerationExhausted);
  // A refused request must not tie the waiting verification to a generation that no refresh will
  // carry, nor discard it: its target is still there at the end.
  EXPECT_FALSE(state.catalogs.pendingVerification.generationPresent);
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 1, true}), Error::UnknownWorkspace);
  EXPECT_EQ(state.catalogs.pendingVerification.target(), "pdf-tools");
}


// Every refusal of the install before its first persist leaves the store and the skills folder
// as they were: no record, no candidate, the target untouched.
TEST_F(Interrupted, InstallRefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    Error expected;
    // Everything the install receives is passed by reference, so a row can spoil the store, the
    // record, the scan, the replace permission or the root's scope before the call.
    std::function<void(SkillManagementState&, SkillAssetRecord&, SkillDirectoryScan&, bool& allowReplace,
                       SkillScopeKey& rootScope)> arrange;
  };
  const Case cases[] = {
      {"project record, personal root", Error::RootUnavailable,
       [](auto&, SkillAssetRecord& r, auto&, bool&, SkillScopeKey&) {
         r.isProject = true;
         r.workspaceId = 3;
       }},
      {"project record, another workspace's root", Error::RootUnavailable,
       [](auto&, SkillAssetRecord& r, auto&, bool&, SkillScopeKey& rootScope) {
         r.isProject = true;
         r.workspaceId = 3;
         // Record and root are both of the project kind here; only the ids 3 and 4 differ, and
         // that alone must refuse.
         rootScope = SkillScopeKey{4, 1, true};
       }},
      {"personal record, project root", Error::RootUnavailable,
       [](auto&, auto&, auto&, bool&, SkillScopeKey& rootScope) { rootScope = SkillScopeKey{3, 1, true}; }},
      {"target exists, no replace", Error::TargetAlreadyExists,
       [this](auto&, auto&, auto&, bool& allowReplace, SkillScopeKey&) {
         placeOld();
         allowReplace = false;
       }},
      {"no install time", Error::InvalidAsset, [](auto&, SkillAssetRecord& r, auto&, bool&, SkillScopeKey&) { r.installedAt = 0; }},
      {"same install id", Error::DuplicateInstallId,
       [](SkillManagementState& st, SkillAssetRecord& r, auto&, bool&, SkillScopeKey&) {
         // Copies the id but names another target, so only the id collides. The next row does the
         // reverse, with a changed first id byte and the same target.
         SkillAssetRecord other = r;
         other.targetEntry = "other-skill";
         st.stores.management.assets.push_back(other);
       }},
      {"same target", Error::DuplicateTarget,
       [](SkillManagementState& st, SkillAssetRecord& r, auto&, bool&, SkillScopeKey&) {
         SkillAssetRecord other = r;
         other.installId[0] = 99;
         st.stores.management.assets.push_back(other);
       }},
      {"another asset's folder, named in other letter case, replace allowed", Error::DuplicateTarget,
       [this](SkillManagementState& st, SkillAssetRecord& r, auto&, bool&, SkillScopeKey&) {
         placeOld();
         SkillAssetRecord other = r;
         other.installId[0] = 99;
         // The folder on disk is pdf-tools while the other record says PDF-Tools. Permission to
         // replace covers only a folder no asset manages, so the match must ignore letter case or
         // the other asset's files would be overwritten.
         other.targetEntry = "PDF-Tools";
         st.stores.management.assets.push_back(other);
       }},
      {"candidate name taken", Error::FileTransactionFailed,
       [this](auto&, auto&, auto&, bool&, SkillScopeKey&) {
         // Occupies the exact name the install derives from kId for its candidate. The folder
         // belongs to the test, so the refusal must leave it in place.
         tree_.mkdir("home/.agents/skills/.skill-candidate-0102030405060708090a0b0c0d0e0f10");
       }},
      {"copy differs from the source", Error::CandidateUnavailable,
       [](auto&, auto&, SkillDirectoryScan& scan, bool&, SkillScopeKey&) { scan.contentHash[0] ^= 1; }},
      {"store cannot be written", Error::PersistenceFailed,
       [](SkillManagementState& st, auto&, auto&, bool&, SkillScopeKey&) { st.stores.management.directory = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    std::filesystem::remove(tree_.file("store/skill-management.json"));
    ScopedFd storeDir(tree_.open("store"));
    SkillManagementState state;
    bind(state, posixStoreIo(), storeDir.fd);
    ScopedFd source(tree_.open("source"));
    auto scan = scanSkillDirectory(state.io, source.fd);
    ASSERT_TRUE(scan.has_value());
    SkillAssetRecord r;
    r.targetEntry = "pdf-tools";
    r.installedAt = kNow;
    r.installId = kId;
    r.contentHash = scan->contentHash;
    bool allowReplace = true;
    SkillScopeKey rootScope{};
    c.arrange(state, r, *scan, allowReplace, rootScope);
    // The snapshot is taken after arrange, so records and folders a row adds count as the starting
    // state and not as leftovers.
    const std::vector<SkillAssetRecord> before = state.stores.management.assets;
    const bool dirtyBefore = state.stores.management.dirty;
    const bool oldTarget = tree_.exists("home/.agents/skills/pdf-tools");
    // The scope only labels the root; the folder opened is the same home in every row.
    auto root = openSkillsDirectory(state.io, tree_.file("home"), rootScope);
    ASSERT_TRUE(root.has_value());
    auto done = commitSkillInstall(state, *root, source.fd, *scan, r, allowReplace);
    EXPECT_THAT(done, ErrorIs(c.expected));
    EXPECT_EQ(state.stores.management.assets.size(), before.size());
    EXPECT_EQ(state.stores.management.dirty, dirtyBefore);
    EXPECT_FALSE(tree_.exists("store/skill-management.json"));
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(tree_.file("home/.agents/skills")))
      entries.push_back(e.path().filename().string());
    const bool candidateCase = c.expected == Error::FileTransactionFailed;
    // Expects exactly what arrange placed: 1 for an old target, 1 for the taken candidate name, 0
    // otherwise. A candidate left behind when the store cannot be written would give 1 instead of
    // 0.
    EXPECT_EQ(entries.size(), (oldTarget ? 1u : 0u) + (candidateCase ? 1u : 0u)) << c.name;
    if (oldTarget) {
      EXPECT_EQ(tree_.read("home/.agents/skills/pdf-tools/SKILL.md"), "---\nname: pdf-tools\n---\nOld.\n");
    }
  }
}

}  // namespace
}  // namespace app::skills
