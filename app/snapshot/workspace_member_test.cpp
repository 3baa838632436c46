/*
 * Checks the JSON of the workspaces array and of the automatic root object against literal text. A
 * fixture owns one Workbench per test; the tests fill its rows and tasks directly, run a writer
 * into a buffer of chosen size and compare the result. Covered are which rows are listed and in
 * what order, the masking of secrets, the skill callbacks, the end of the output space, the task
 * counts, and the root shown and actions offered for each health.
 */
#include "app/snapshot/workspace_member.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/known_secret_test.h"
#include "platform/json/parse.h"

namespace app::snapshot {
namespace {

// GoogleTest builds a new fixture for each test, so a row or task that a test does not fill stays
// absent. primary_ is handed to setPrimarySecret together with the workbench and lives as long as
// the fixture.
class WorkspaceMemberTest : public ::testing::Test {
 protected:
  void SetUp() override { workbench_ = std::make_unique<Workbench>(); }

  // Fills a visible manual row. recentOrder repeats the id, so a test that leaves it alone finds
  // the same number under both keys.
  WorkspaceRow& row(std::size_t at, std::uint64_t id, std::string_view root, std::string_view name) {
    WorkspaceRow& r = workbench_->workspaces[at];
    r.present = 1;
    r.id = id;
    r.epoch = 1;
    r.visible = 1;
    r.recentOrder = id;
    r.canonicalRoot = byteText(root);
    r.displayName = byteText(name);
    return r;
  }
  void setSecret(std::string_view secret) { setPrimarySecret(*workbench_, primary_, secret); }
  // Runs the writer into `capacity` bytes and returns the text or the writer's error. The parse
  // check catches broken JSON, such as a stray comma, in tests that search for just a piece of the
  // text.
  std::expected<std::string, Error> workspaces(std::size_t capacity = 1u << 20,
                                               const WorkspaceSnapshotContext& context = {}) {
    std::vector<char> buffer(capacity);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{workbench_.get(), sink};
    auto r = writeWorkspacesSnapshot(t, *workbench_, context);
    if (!r) return std::unexpected(r.error());
    std::string text(buffer.data(), sink.length);
    EXPECT_TRUE(platform::json::parse(text).has_value()) << text;
    return text;
  }
  // Takes a pointer because null is a case of its own. Unlike workspaces(), it expects the write
  // to succeed, so it suits outputs under 65536 bytes.
  std::string root(const AutomaticRootState* state, bool shuttingDown = false) {
    std::vector<char> buffer(1u << 16);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{workbench_.get(), sink};
    auto r = writeAutomaticWorkspaceRootSnapshot(state, shuttingDown, t);
    EXPECT_TRUE(r.has_value());
    return std::string(buffer.data(), sink.length);
  }

  std::unique_ptr<Workbench> workbench_;
  std::string primary_;
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// What a row carries when both skill writers are null.
constexpr std::string_view kNoSkills =
    R"("skillCatalog":{"availability":"unavailable","redacted":false,"revision":null,"selectionRevision":null,)"
    R"("skills":[],"issues":[]},"skillSourceDiscovery":null)";

// The rows are filled at indexes 0, 3, 1, 2, 4 and 5, and the expected ids are 2, 4, 5, 6: index
// order decides, not the order of filling or recentOrder.
TEST_F(WorkspaceMemberTest, ListsPresentRowsThatAreAutomaticOrVisibleInArrayOrder) {
  EXPECT_EQ(workspaces().value(), "[]");
  WorkspaceRow& hidden = row(0, 1, "/srv/hidden", "hidden");
  hidden.visible = 0;
  EXPECT_EQ(workspaces().value(), "[]");

  WorkspaceRow& manual = row(3, 4, "/srv/Proj", "Proj");
  manual.epoch = 2;
  manual.recentOrder = 9;
  WorkspaceRow& automatic = row(1, 2, "/state/workspaces/a1", "a1");
  // An automatic row is listed even with visible at 0, which would hide a manual one.
  automatic.automatic = 1;
  automatic.visible = 0;
  WorkspaceRow& gone = row(2, 3, "/srv/gone", "gone");
  // visible is still 1 here, so `present` alone keeps this row out.
  gone.present = 0;
  // A manual row being removed, and one whose removal failed and needs authorization again.
  WorkspaceRow& removing = row(4, 5, "/srv/r", "r");
  removing.availability = 1;
  WorkspaceRow& failed = row(5, 6, "/srv/f", "f");
  failed.availability = 3;
  failed.removalFailed = 1;

  // Task signals count the workspace's own present, not archived tasks.
  TaskSlot& compacting = workbench_->tasks[0];
  // Kind 2 counts as running. Of the three tasks this one alone reaches a count: the next is
  // archived, and the last has no operation, so workspace 2 keeps three zeros.
  compacting.present = 1;
  compacting.workspaceId = 4;
  compacting.activeOperationKind = 2;
  TaskSlot& archived = workbench_->tasks[1];
  archived.present = 1;
  archived.workspaceId = 4;
  archived.activeOperationKind = 2;
  archived.archived = 1;
  TaskSlot& elsewhere = workbench_->tasks[2];
  elsewhere.present = 1;
  elsewhere.workspaceId = 2;

  const std::string expected =
      std::string(R"([{"id":"2","epoch":"1","kind":"automatic","displayName":"a1",)"
                  R"("canonicalRoot":"/state/workspaces/a1","redacted":false,"authorization":"available",)"
                  R"("lastRemovalFailure":null,)") +
      std::string(kNoSkills) +
      R"(,"recentOrder":"2","signals":{"running":0,"attention":0,"failedOrInterrupted":0}},)"
      R"({"id":"4","epoch":"2","kind":"manual","displayName":"Proj","canonicalRoot":"/srv/Proj",)"
      R"("redacted":false,"authorization":"available","lastRemovalFailure":null,)" +
      std::string(kNoSkills) +
      R"(,"recentOrder":"9","signals":{"running":1,"attention":0,"failedOrInterrupted":0}},)"
      R"({"id":"5","epoch":"1","kind":"manual","displayName":"r","canonicalRoot":"/srv/r",)"
      R"("redacted":false,"authorization":"removing","lastRemovalFailure":null,)" +
      std::string(kNoSkills) +
      R"(,"recentOrder":"5","signals":{"running":0,"attention":0,"failedOrInterrupted":0}},)"
      R"({"id":"6","epoch":"1","kind":"manual","displayName":"f","canonicalRoot":"/srv/f",)"
      R"("redacted":false,"authorization":"reauthorization_required","lastRemovalFailure":"task_close_failed",)" +
      std::string(kNoSkills) + R"(,"recentOrder":"6","signals":{"running":0,"attention":0,"failedOrInterrupted":0}}])";
  // Compares the whole text, so a new, renamed or moved key fails here.
  EXPECT_EQ(workspaces().value(), expected);
}

TEST_F(WorkspaceMemberTest, ShowsTheMaskedRootAndMasksKnownSecrets) {
  // A row made at run time shows its masked copy; the root itself is never written.
  WorkspaceRow& made = row(0, 1, "/srv/sk-SECRET/x", "x");
  made.displayRoot = byteText(std::string_view("/srv/********/x"));
  // The masked copy no longer holds the secret, so this flag is what makes the row come out as
  // redacted.
  made.redacted = 1;
  // A row read from the history carries only the root: the writer masks it.
  row(1, 2, "/home/sk-SECRET", "sk-SECRET");
  row(2, 3, "/home/plain", "plain");
  setSecret("sk-SECRET");
  const std::string text = workspaces().value();
  EXPECT_EQ(text.find("sk-SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("canonicalRoot":"/srv/********/x","redacted":true)"), std::string::npos) << text;
  // One hit comes from the stored flag of the first row, the other from the search in the second;
  // the plain row adds none.
  EXPECT_EQ(count(text, R"("redacted":true)"), 2u) << text;
  EXPECT_NE(text.find(R"("displayName":"plain","canonicalRoot":"/home/plain","redacted":false)"), std::string::npos);
  // The root alone mentioning the secret is enough.
  workbench_->workspaces[1].displayName = byteText(std::string_view("home"));
  const std::string again = workspaces().value();
  EXPECT_NE(again.find(R"("displayName":"home","canonicalRoot":)"), std::string::npos) << again;
  EXPECT_EQ(count(again, R"("redacted":true)"), 2u) << again;
  EXPECT_EQ(again.find("sk-SECRET"), std::string::npos) << again;
  // And so is the name alone.
  workbench_->workspaces[2].displayName = byteText(std::string_view("my sk-SECRET"));
  const std::string third = workspaces().value();
  EXPECT_NE(third.find(R"("canonicalRoot":"/home/plain","redacted":true)"), std::string::npos) << third;
  EXPECT_EQ(third.find("sk-SECRET"), std::string::npos) << third;
}

// OutOfMemory differs from the SnapshotTooLarge of a full output, so the test can tell whose error
// came back.
std::expected<void, Error> failingCatalog(void*, SnapshotText&, std::uint64_t) noexcept {
  return std::unexpected(Error::OutOfMemory);
}
// Logs id and epoch as one number: id 2 with epoch 7 becomes 207.
std::expected<void, Error> discovery(void* context, SnapshotText& t, std::uint64_t id, std::uint64_t epoch) noexcept {
  static_cast<std::vector<std::uint64_t>*>(context)->push_back(id * 100 + epoch);
  t.raw("{\"found\":true}");
  return t.result();
}
std::expected<void, Error> catalog(void* context, SnapshotText& t, std::uint64_t id) noexcept {
  static_cast<std::vector<std::uint64_t>*>(context)->push_back(id);
  t.raw("{}");
  return t.result();
}

TEST_F(WorkspaceMemberTest, SkillWritersAreAskedPerRowAndTheirErrorsAndAFullOutputEndTheMember) {
  row(0, 1, "/srv/a", "a");
  WorkspaceRow& b = row(1, 2, "/srv/b", "b");
  b.epoch = 7;
  std::vector<std::uint64_t> asked;
  // Both callbacks log into the same vector, which therefore records their order across rows as
  // well as their arguments.
  WorkspaceSnapshotContext context{catalog, discovery, &asked, {}};
  const std::string text = workspaces(1u << 20, context).value();
  EXPECT_NE(text.find(R"("skillCatalog":{},"skillSourceDiscovery":{"found":true},"recentOrder":"2")"),
            std::string::npos)
      << text;
  // Catalog before discovery, row by row.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 101, 2, 207}));

  WorkspaceSnapshotContext failing{failingCatalog, nullptr, nullptr, {}};
  EXPECT_EQ(workspaces(1u << 20, failing).error(), Error::OutOfMemory);
  // The exact length of the text. One byte less leaves no room for the closing bracket, and
  // exactly this size must do, which shows that no terminator is written.
  const std::size_t whole = workspaces().value().size();
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{40}, whole - 1})
    EXPECT_EQ(workspaces(capacity).error(), Error::SnapshotTooLarge) << capacity;
  EXPECT_TRUE(workspaces(whole).has_value());
}

// Each of a workspace's three task counts goes under its own key: one task compacting (running),
// two waiting for the user (attention) and three whose latest Run failed.
TEST_F(WorkspaceMemberTest, EachTaskSignalIsWrittenUnderItsOwnKey) {
  row(0, 1, "/srv/a", "a");
  // One run slot serves both waiting tasks; its id 3 is what their activeOperationId names.
  auto waiting = std::make_unique<RunSlot[]>(1);
  waiting[0].present = 1;
  waiting[0].id = 3;
  waiting[0].phase = 2;
  auto failed = std::make_unique<RunSlot[]>(1);
  // A run that has ended with outcome 3 and whose completion was taken over; the three failed
  // tasks share it.
  RunSlot& run = failed[0];
  run.present = 1;
  run.id = 1;
  run.completion.present = 1;
  run.completion.phase = 8;
  run.completion.outcome = 3;
  run.completionLatch.store(2);
  run.completionAbsorbed = 1;
  run.worker.finished = 1;
  // Index 0 runs, 1 and 2 wait, 3 to 5 failed. The counts 1, 2 and 3 differ, so swapped keys would
  // show.
  for (std::size_t i = 0; i < 6; ++i) {
    TaskSlot& task = workbench_->tasks[i];
    task.present = 1;
    task.id = i + 1;
    task.workspaceId = 1;
    if (i == 0) {
      task.activeOperationKind = 2;
    } else if (i < 3) {
      task.runs = {waiting.get(), 1};
      task.activeOperationKind = 1;
      task.activeOperationId = 3;
    } else {
      task.runs = {failed.get(), 1};
    }
  }
  const std::string text = workspaces().value();
  EXPECT_NE(text.find(R"("signals":{"running":1,"attention":2,"failedOrInterrupted":3}})"), std::string::npos) << text;
  // The workbench outlives the local run arrays, so its tasks must let go of them before they are
  // destroyed.
  for (std::size_t i = 0; i < 6; ++i) workbench_->tasks[i] = TaskSlot{};
}

TEST_F(WorkspaceMemberTest, AutomaticRootFollowsItsHealthAndActions) {
  EXPECT_EQ(root(nullptr),
            R"({"generation":"0","mode":null,"canonicalRoot":null,"health":"persistence_unavailable",)"
            R"("redacted":false,"canChoose":false,"canReset":false,"canRetry":false})");

  std::string held = "/state/workspaces";
  std::string systemDefault = "/state/workspaces";
  std::string custom = "/data/mine";
  struct Case {
    const char* name;
    std::uint8_t health;
    bool recordPresent;
    bool custom;
    bool hasHeld;
    bool shuttingDown;
    const char* expected;
  };
  // The held path differs from the custom one, so the expected root tells which was used: a ready
  // custom root shows /state/workspaces, and after a failed write the configured /data/mine
  // appears although a root is held.
  const Case cases[] = {
      {"ready default", kRootReady, true, false, true, false,
       R"({"generation":"3","mode":"system_default","canonicalRoot":"/state/workspaces","health":"ready",)"
       R"("redacted":false,"canChoose":true,"canReset":false,"canRetry":false})"},
      {"ready custom", kRootReady, true, true, true, false,
       R"({"generation":"3","mode":"custom","canonicalRoot":"/state/workspaces","health":"ready",)"
       R"("redacted":false,"canChoose":true,"canReset":true,"canRetry":false})"},
      {"shutting down", kRootReady, true, true, true, true,
       R"({"generation":"3","mode":"custom","canonicalRoot":"/state/workspaces","health":"ready",)"
       R"("redacted":false,"canChoose":false,"canReset":false,"canRetry":false})"},
      {"path unavailable default", kRootPathUnavailable, true, false, false, false,
       R"({"generation":"3","mode":"system_default","canonicalRoot":"/state/workspaces",)"
       R"("health":"path_unavailable","redacted":false,"canChoose":true,"canReset":true,"canRetry":true})"},
      {"path unavailable custom", kRootPathUnavailable, true, true, false, false,
       R"({"generation":"3","mode":"custom","canonicalRoot":"/data/mine","health":"path_unavailable",)"
       R"("redacted":false,"canChoose":true,"canReset":true,"canRetry":true})"},
      {"path unavailable without a record", kRootPathUnavailable, false, false, false, false,
       R"({"generation":"3","mode":null,"canonicalRoot":null,"health":"path_unavailable","redacted":false,)"
       R"("canChoose":true,"canReset":true,"canRetry":false})"},
      {"write failed custom", kRootWriteFailed, true, true, true, false,
       R"({"generation":"3","mode":"custom","canonicalRoot":"/data/mine","health":"write_failed",)"
       R"("redacted":false,"canChoose":true,"canReset":true,"canRetry":false})"},
      {"corrupt", kRootCorrupt, false, false, false, false,
       R"({"generation":"3","mode":null,"canonicalRoot":null,"health":"corrupt","redacted":false,)"
       R"("canChoose":true,"canReset":true,"canRetry":false})"},
      {"read failed", kRootReadFailed, false, false, false, false,
       R"({"generation":"3","mode":null,"canonicalRoot":null,"health":"read_failed","redacted":false,)"
       R"("canChoose":true,"canReset":true,"canRetry":false})"},
      {"outcome unknown", kRootOutcomeUnknown, true, true, true, false,
       R"({"generation":"3","mode":null,"canonicalRoot":null,"health":"outcome_unknown","redacted":false,)"
       R"("canChoose":true,"canReset":true,"canRetry":false})"},
      {"the unused value 7 reads as an unknown outcome but shows the held root", 7, true, false, true, false,
       R"({"generation":"3","mode":"system_default","canonicalRoot":"/state/workspaces","health":"outcome_unknown",)"
       R"("redacted":false,"canChoose":true,"canReset":true,"canRetry":false})"},
      {"ready without a held root", kRootReady, true, false, false, false,
       R"({"generation":"3","mode":null,"canonicalRoot":null,"health":"ready","redacted":false,)"
       R"("canChoose":true,"canReset":false,"canRetry":false})"},
  };
  for (const Case& c : cases) {
    AutomaticRootState s;
    s.generation = 3;
    s.health = c.health;
    s.recordPresent = c.recordPresent ? 1 : 0;
    s.record.mode = c.custom ? AutomaticRootMode::custom : AutomaticRootMode::systemDefault;
    // These OwnedPath values borrow the strings declared above, which must outlive the state.
    if (c.custom) s.record.customRoot = OwnedPath{custom.data(), custom.size()};
    s.systemDefaultRoot = OwnedPath{systemDefault.data(), systemDefault.size()};
    if (c.hasHeld) {
      s.hasHeld = 1;
      s.held.path = OwnedPath{held.data(), held.size()};
    }
    // The writer tests just the sign, so any number from 0 up stands for an open store directory.
    s.storeDirectory = 5;
    EXPECT_EQ(root(&s, c.shuttingDown), c.expected) << c.name;
  }

  // Without the store directory nothing can be chosen or reset; an unknown default blocks reset.
  AutomaticRootState s;
  // storeDirectory keeps its default here, which counts as not open.
  s.generation = 1;
  s.health = kRootCorrupt;
  EXPECT_EQ(root(&s), R"({"generation":"1","mode":null,"canonicalRoot":null,"health":"corrupt","redacted":false,)"
                      R"("canChoose":false,"canReset":false,"canRetry":false})");
  // This one change allows choosing; reset still needs a known default root.
  s.storeDirectory = 5;
  EXPECT_EQ(root(&s), R"({"generation":"1","mode":null,"canonicalRoot":null,"health":"corrupt","redacted":false,)"
                      R"("canChoose":true,"canReset":false,"canRetry":false})");
  // A system default record whose default root is not known has no root to show or retry.
  s.health = kRootPathUnavailable;
  s.recordPresent = 1;
  EXPECT_EQ(root(&s), R"({"generation":"1","mode":null,"canonicalRoot":null,"health":"path_unavailable",)"
                      R"("redacted":false,"canChoose":true,"canReset":false,"canRetry":false})");

  // A shown root with a known secret is masked and marked.
  std::string secretRoot = "/data/sk-SECRET";
  // `s` carries over from the cases above; the mode, the held root and the health are set anew so
  // that the secret path is the one shown.
  s.health = kRootReady;
  s.recordPresent = 1;
  s.record.mode = AutomaticRootMode::custom;
  s.hasHeld = 1;
  s.held.path = OwnedPath{secretRoot.data(), secretRoot.size()};
  setSecret("sk-SECRET");
  const std::string text = root(&s);
  EXPECT_EQ(text.find("sk-SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("redacted":true)"), std::string::npos) << text;
}

}  // namespace
}  // namespace app::snapshot
