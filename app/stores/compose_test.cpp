#include "app/stores/compose.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/blob_jobs.h"
#include "app/stores/blob_writer.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/persist.h"
#include "app/stores/store_release.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;

std::size_t entriesOf(const char* path) {
  std::size_t n = 0;
  DIR* d = ::opendir(path);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A joined thread leaves /proc/self/task once the kernel has reaped it, which may trail the
// join by a moment: wait for the count to come back (bounded, so a leak fails).
bool threadsReturnTo(std::size_t baseline) {
  for (int i = 0; i < 2000; ++i) {
    if (entriesOf("/proc/self/task") == baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Forwards to a TestStateAllocator and checks that the 4,096-byte known-secret buffer is all
// zeros when it is freed.
struct SecretWatch {
  TestStateAllocator inner;
  StateAllocator allocator;
  const char* watched = nullptr;
  int zeroedFrees = 0, dirtyFrees = 0;

  SecretWatch() {
    allocator.context = this;
    allocator.allocateFn = [](void* c, std::size_t n, std::size_t a) {
      auto* w = static_cast<SecretWatch*>(c);
      return w->inner.allocator().allocate(n, a);
    };
    allocator.remapFn = [](void* c, void* b, std::size_t o, std::size_t a, std::size_t n) {
      return static_cast<SecretWatch*>(c)->inner.allocator().remap(b, o, a, n);
    };
    allocator.freeFn = [](void* c, void* b, std::size_t n, std::size_t a) {
      auto* w = static_cast<SecretWatch*>(c);
      if (b == w->watched) {
        bool zero = true;
        for (std::size_t i = 0; i < n; ++i) zero = zero && static_cast<const char*>(b)[i] == 0;
        (zero ? w->zeroedFrees : w->dirtyFrees) += 1;
      }
      w->inner.allocator().free(b, n, a);
    };
  }
};

std::vector<std::uint64_t> presentTaskIds(const Workbench& w) {
  std::vector<std::uint64_t> ids;
  for (const TaskSlot& t : w.tasks)
    if (t.present != 0) ids.push_back(t.id);
  return ids;
}

class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"workbench", "checkpoints", "file-change-blobs"})
      ASSERT_EQ(::mkdir(tmp_.file(f).c_str(), 0700), 0);
    workbench_ = openFolder("workbench");
    checkpoints_ = openFolder("checkpoints");
    blobs_ = openFolder("file-change-blobs");
    systemDefault_ = tmp_.file("state/workspaces");
    history_.io = posixStoreIo();
    history_.folder = workbench_;
    scheduled_.io = posixStoreIo();
    scheduled_.folder = workbench_;
    threads_ = entriesOf("/proc/self/task");
    fds_ = entriesOf("/proc/self/fd");
  }
  void TearDown() override {
    for (int fd : {workbench_, checkpoints_, blobs_}) ::close(fd);
    EXPECT_EQ(watch_.inner.liveBlocks(), 0u);
  }
  int openFolder(const char* name) { return ::open(tmp_.file(name).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC); }

  DurableStoreInputs inputs() {
    DurableStoreInputs in;
    in.allocator = &watch_.allocator;
    in.stateDirectory = workbench_;
    in.systemDefaultRoot = systemDefault_;
    in.history = historyFileAccessFor(&history_);
    in.scheduledTasks = scheduledTasksFileAccessFor(&scheduled_, nullptr, false);
    in.checkpointFolder = checkpoints_;
    in.fileChangeBlobFolder = blobs_;
    return in;
  }
  // The inputs with these bytes as the history start-up read; the text outlives the composition.
  DurableStoreInputs inputsWith(const std::string& history) {
    DurableStoreInputs in = inputs();
    in.history.startupBytes = history.data();
    in.history.startupLength = history.size();
    return in;
  }
  std::expected<Workbench*, Error> compose(const DurableStoreInputs& in) {
    return composeDurableStores(posixStoreIo(), nullptr, in);
  }
  // Everything composition made is gone: threads, descriptors, blocks.
  void expectNothingLeft() {
    EXPECT_TRUE(threadsReturnTo(threads_));
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds_);
    EXPECT_EQ(watch_.inner.liveBlocks(), 0u);
  }
  std::string rootStore() const { return TempDir::read(tmp_.file("workbench/automatic-workspace-root.store")); }
  // The bytes of a history the save path wrote from the sample Workbench, task 7 titled "first
  // task" and without its checkpoint (bound to it when keepCheckpoint), its blob still marked
  // available when keepAnchor (empty when the write failed).
  std::string sampleHistory(bool keepAnchor, bool keepCheckpoint = false) {
    {
      auto sample = testing_sample::makeSampleWorkbench(systemStateAllocator());
      sample->task7().title = sample->keep("first task");
      if (!keepCheckpoint) sample->task7().hasCheckpoint = 0;
      EXPECT_EQ(sample->task7().checkpointAnchor, 1);
      if (!keepAnchor) sample->task7().checkpointAnchor = 0;
      if (!createKnownSecretRecord(*sample->wb).has_value()) return {};
      sample->wb->historyFile = historyFileAccessFor(&history_);
      sample->wb->historyHealth = 1;
      const bool saved = persistWorkbench(*sample->wb).has_value();
      releaseKnownSecretRecord(*sample->wb);
      if (!saved) return {};
    }
    auto bytes = readWorkbenchHistoryBytes(history_);
    return bytes ? std::string(bytes->data(), bytes->size()) : std::string();
  }

  TempDir tmp_;
  int workbench_ = -1, checkpoints_ = -1, blobs_ = -1;
  std::string systemDefault_;
  HistoryFileStore history_;
  ScheduledTasksFileStore scheduled_;
  SecretWatch watch_;
  std::size_t threads_ = 0, fds_ = 0;
};

TEST_F(ComposeTest, AFirstStartComposesEveryStore) {
  auto wb = compose(inputs());
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  Workbench& w = **wb;
  EXPECT_EQ(rootStore(), R"({"schema_version":1,"mode":"system_default","custom_root":null})");
  struct stat st{};
  EXPECT_EQ(::stat(systemDefault_.c_str(), &st), 0);
  const ComposedStores& s = *w.stores;
  EXPECT_EQ(s.automaticRoot.health, kRootReady);
  EXPECT_EQ(s.automaticRoot.hasHeld, 1);
  EXPECT_EQ(w.historyHealth, 1);
  EXPECT_EQ(w.revision, 0u);
  for (const TaskSlot& t : w.tasks) EXPECT_EQ(t.present, 0);
  EXPECT_EQ(s.scheduledTasks.health, 1);
  // Workers and slots of Q1 to Q5, in creation order.
  constexpr std::uint64_t kShapes[kStoreQueueCount][2] = {{16, 8}, {1, 8}, {2, 8}, {2, 4}, {1, 16}};
  for (std::uint8_t i = kQ1; i < kStoreQueueCount; ++i) {
    SCOPED_TRACE(int(i));
    ASSERT_NE(s.queues[i], nullptr);
    EXPECT_EQ(s.queues[i]->workerCount, kShapes[i][0]);
    EXPECT_EQ(s.queues[i]->capacity, kShapes[i][1]);
  }
  EXPECT_EQ(entriesOf("/proc/self/task"), threads_ + 16 + 1 + 2 + 2 + 1);
  ASSERT_NE(w.fileChangeBlobs, nullptr);
  EXPECT_EQ(w.fileChangeBlobs->folder, blobs_);
  EXPECT_EQ(w.fileChangeBlobs->submitContext, s.queues[kQ5]);
  EXPECT_TRUE(s.archiveCapability.view().empty());
  tearDownStores(*wb);
  expectNothingLeft();
}

// The application's releases sit at their places in the teardown: the attachment store's right
// after the task rows and before the workspace rows, the MCP and models states' after the skill
// stores, while the known-secret record and every queue are still there (a job a queue still
// takes then runs or is cancelled). The restored history gives it tasks and workspaces to release.
TEST_F(ComposeTest, TheTeardownReleasesTheServicesAboveAtTheirPlaces) {
  const std::string stored = sampleHistory(false);
  ASSERT_FALSE(stored.empty());
  DurableStoreInputs in = inputsWith(stored);
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  ASSERT_EQ(presentTaskIds(**wb), (std::vector<std::uint64_t>{7, 8}));
  auto workspacesPresent = [](const Workbench& w) {
    std::size_t n = 0;
    for (const WorkspaceRow& r : w.workspaces) n += r.present != 0 ? 1 : 0;
    return n;
  };
  ASSERT_GT(workspacesPresent(**wb), 0u);
  static std::size_t (*workspaces)(const Workbench&) = nullptr;
  workspaces = +workspacesPresent;
  struct Seen {
    Workbench* wb = nullptr;
    std::vector<std::string> order;
    std::atomic<int> jobEnds{0};
  } seen;
  seen.wb = *wb;
  auto queuesOpen = [](Seen& me) {
    bool open = true;
    for (std::uint8_t i = kQ1; i < kStoreQueueCount; ++i) {
      JobQueue* q = me.wb->stores->queues[i];
      const WorkItem job{0, &me, [](void* c) { ++static_cast<Seen*>(c)->jobEnds; },
                         [](void* c) { ++static_cast<Seen*>(c)->jobEnds; }};
      open = open && q != nullptr && submitStoreJob(q, &job) == 0;
    }
    return open;
  };
  StoreTeardownHooks hooks;
  hooks.context = &seen;
  hooks.afterTasks = [](void* c) noexcept {
    auto& me = *static_cast<Seen*>(c);
    const ComposedStores& s = *me.wb->stores;
    bool tasksGone = true;
    for (const TaskSlot& t : me.wb->tasks) tasksGone = tasksGone && t.present == 0;
    me.order.push_back(std::string("afterTasks") + (tasksGone ? " tasks-gone" : "") +
                       (workspaces(*me.wb) != 0 ? " workspaces-kept" : "") +
                       (s.scheduledTasks.health == 1 ? " scheduled-kept" : "") +
                       (me.wb->knownSecrets.primary != nullptr ? " secrets-kept" : ""));
  };
  // Checked inside the second hook: every queue still takes a job.
  static bool (*open)(Seen&) = nullptr;
  open = +queuesOpen;
  hooks.beforeQueues = [](void* c) noexcept {
    auto& me = *static_cast<Seen*>(c);
    const ComposedStores& s = *me.wb->stores;
    me.order.push_back(std::string("beforeQueues") + (workspaces(*me.wb) == 0 ? " workspaces-gone" : "") +
                       (s.scheduledTasks.health == 0 ? " scheduled-gone" : "") +
                       (me.wb->knownSecrets.primary != nullptr ? " secrets-kept" : "") +
                       (open(me) ? " queues-open" : ""));
  };
  tearDownStores(*wb, hooks);
  EXPECT_EQ(seen.order,
            (std::vector<std::string>{"afterTasks tasks-gone workspaces-kept scheduled-kept secrets-kept",
                                      "beforeQueues workspaces-gone scheduled-gone secrets-kept queues-open"}));
  EXPECT_EQ(seen.jobEnds.load(), int(kStoreQueueCount));
  expectNothingLeft();
}

// The known-secret record is wiped and freed before the first queue closes: a job still queued
// on any queue when its queue closes is cancelled with the record already gone. Every worker of
// each queue is held by a job that ends only once its queue is stopping, so the job queued behind
// them is still waiting when the close comes.
TEST_F(ComposeTest, TheKnownSecretRecordGoesBeforeAnyQueueCloses) {
  auto wb = compose(inputs());
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  ASSERT_NE((*wb)->knownSecrets.primary, nullptr);
  struct Hold {
    JobQueue* queue = nullptr;
    std::atomic<std::uint64_t> started{0};
  };
  struct Seen {
    Workbench* wb = nullptr;
    std::vector<std::string> cancels;
    bool queued = true;
    Hold holds[kStoreQueueCount];
  } seen;
  seen.wb = *wb;
  StoreTeardownHooks hooks;
  hooks.context = &seen;
  hooks.beforeQueues = [](void* c) noexcept {
    auto& me = *static_cast<Seen*>(c);
    for (std::uint8_t i = kQ1; i < kStoreQueueCount; ++i) {
      JobQueue* q = me.wb->stores->queues[i];
      Hold& h = me.holds[i];
      h.queue = q;
      const WorkItem hold{0, &h,
                          [](void* context) {
                            auto& held = *static_cast<Hold*>(context);
                            ++held.started;
                            while (jobQueueHasRoom(held.queue))
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          },
                          nullptr};
      for (std::uint64_t w = 0; w < q->workerCount; ++w) {
        std::uint16_t e = 0;
        while ((e = submitStoreJob(q, &hold)) == errorNumber(Error::QueueFull)) std::this_thread::yield();
        me.queued = me.queued && e == 0;
      }
      // Every worker holds one before the job behind them goes in: the ring is empty then, so that
      // job neither finds it full nor fills it (a full ring would let the holders go).
      while (h.started.load() < q->workerCount) std::this_thread::yield();
      const WorkItem behind{i, &me, [](void*) {},
                            [](void* context) {
                              auto& m = *static_cast<Seen*>(context);
                              m.cancels.push_back(m.wb->knownSecrets.primary == nullptr ? "secrets-gone"
                                                                                        : "secrets-kept");
                            }};
      me.queued = me.queued && submitStoreJob(q, &behind) == 0;
    }
  };
  tearDownStores(*wb, hooks);
  EXPECT_TRUE(seen.queued);
  // A worker that sees the stop between two jobs may still run the job behind its holder rather
  // than leave it to the close, so not every queue need cancel one; each one cancelled must find
  // the record already gone.
  EXPECT_FALSE(seen.cancels.empty());
  for (const std::string& cancel : seen.cancels) EXPECT_EQ(cancel, "secrets-gone");
  expectNothingLeft();
}

// Releasing the scheduled-task store disarms its tick timer when one is armed, before the store
// goes, in the teardown and in the release of an aborted composition alike.
TEST_F(ComposeTest, ReleasingTheScheduledTaskStoreDisarmsAnArmedTimerFirst) {
  struct Case {
    const char* name;
    std::uint8_t armed;
    void (*release)(Workbench*);
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"teardown, armed", 1, [](Workbench* w) { tearDownStores(w); }, {"disarm store-kept"}},
      {"teardown, not armed", 0, [](Workbench* w) { tearDownStores(w); }, {}},
      {"aborted composition, armed", 1, &releaseFailedComposition, {"disarm store-kept"}},
      {"aborted composition, not armed", 0, &releaseFailedComposition, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wb = compose(inputs());
    ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
    struct Seen {
      ScheduledTaskStore* store = nullptr;
      std::vector<std::string> calls;
    } seen;
    ScheduledTaskStore& store = (*wb)->stores->scheduledTasks;
    seen.store = &store;
    store.timer.context = &seen;
    store.timer.disarm = [](void* context) {
      auto& me = *static_cast<Seen*>(context);
      me.calls.push_back(std::string("disarm") + (me.store->health == 1 ? " store-kept" : ""));
    };
    store.timer.armed = c.armed;
    c.release(*wb);
    EXPECT_EQ(seen.calls, c.want);
    expectNothingLeft();
  }
}

TEST_F(ComposeTest, TheSkillStoresComeFromTheFilesStartUpRead) {
  const std::string management =
      R"({"schema_version":1,"assets":[{"install_id":"000102030405060708090a0b0c0d0e0f","source_kind":"local_package",)"
      R"("scope":{"kind":"personal","workspace_id":null},"target_entry":"pdf","content_hash":")" +
      std::string(64, '1') +
      R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"ready","recovery":null}]})";
  tmp_.write("workbench/skill-management.json", management);
  skills::SkillStartupFiles files = skills::readSkillStartupFiles(posixStoreIo(), tmp_.file("workbench"));
  DurableStoreInputs in = inputs();
  in.skillFiles = &files;
  // The skill stores are composed before the history, so that a skill composition that fails
  // ends start-up before any history, checkpoint or blob file is touched: the automatic root's
  // re-check, which follows the history, already finds them.
  struct Seen {
    int calls = 0;
    bool skillsComposed = false;
  } seen;
  in.validateAutomaticRoot.context = &seen;
  in.validateAutomaticRoot.fn = [](void* c, const Workbench& w, std::string_view) -> std::expected<void, Error> {
    auto& s = *static_cast<Seen*>(c);
    ++s.calls;
    s.skillsComposed = w.stores->skills.stores.sourceSettingsHealth == skills::SourceSettingsHealth::ready &&
                       w.stores->skills.stores.management.assets.size() == 1;
    return {};
  };
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.skillsComposed);
  const skills::SkillStores& stores = (*wb)->stores->skills.stores;
  EXPECT_EQ(stores.managementHealth, skills::SkillStoreHealth::ready);
  EXPECT_EQ(stores.enablementHealth, skills::SkillStoreHealth::ready);
  EXPECT_EQ(stores.sourceSettingsHealth, skills::SourceSettingsHealth::ready);
  ASSERT_EQ(stores.management.assets.size(), 1u);
  EXPECT_EQ(stores.management.assets[0].targetEntry, "pdf");
  EXPECT_EQ(TempDir::read(tmp_.file("workbench/skill-sources.json")),
            "{\"schema\":1,\"revision\":1,\"sources\":{\"compat.zoziri.user\":false,\"compat.zoziri.workspace\":false,"
            "\"compat.codex.user\":false,\"compat.codex.workspace\":false}}\n");
  tearDownStores(*wb);
  ::close(files.storeDirectory);
  expectNothingLeft();
}

TEST_F(ComposeTest, WithoutTheBlobFolderThereIsNoFifthQueue) {
  DurableStoreInputs in = inputs();
  in.fileChangeBlobFolder = -1;
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ((*wb)->stores->queues[kQ5], nullptr);
  EXPECT_EQ((*wb)->fileChangeBlobs, nullptr);
  tearDownStores(*wb);
  expectNothingLeft();
}

TEST_F(ComposeTest, HistoryBytesAndTheirOutcomes) {
  const std::string garbage = "not a history";
  tmp_.write("workbench/workbench-history.store", garbage);
  DurableStoreInputs in = inputsWith(garbage);

  in.history.startupReadFailed = 1;
  auto unread = compose(in);
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ((*unread)->historyHealth, 3) << "read_failed: nothing decoded";
  tearDownStores(*unread);

  in.history.startupReadFailed = 0;
  auto corrupt = compose(in);
  ASSERT_TRUE(corrupt.has_value());
  EXPECT_EQ((*corrupt)->historyHealth, 4);
  for (const TaskSlot& t : (*corrupt)->tasks) EXPECT_EQ(t.present, 0);
  EXPECT_EQ((*corrupt)->nextTaskId, 1u);
  tearDownStores(*corrupt);
  EXPECT_EQ(TempDir::read(tmp_.file("workbench/workbench-history.store")), garbage);

  in.history = historyFileAccessFor(nullptr);
  auto none = compose(in);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->historyHealth, 3) << "no store: the read counts as failed";
  tearDownStores(*none);
  expectNothingLeft();
}

TEST_F(ComposeTest, AutomaticRootOutcomesBecomeItsHealth) {
  struct Case {
    const char* name;
    std::string leftover;
    std::string record;
    std::uint8_t health;
  };
  const std::string custom = tmp_.file("chosen");
  const Case kCases[] = {
      {"recovery backup", ".automatic-workspace-root.recovery.0123456789abcdef.bak", "", kRootReadFailed},
      {"15 digits: ignored", ".automatic-workspace-root.recovery.0123456789abcde.bak", "", kRootReady},
      {"schema 2", "", R"({"schema_version":2,"mode":"system_default","custom_root":null})", kRootCorrupt},
      {"unknown key", "", R"({"schema_version":1,"mode":"system_default","custom_root":null,"k":0})", kRootCorrupt},
      {"empty custom root", "", R"({"schema_version":1,"mode":"system_default","custom_root":""})", kRootCorrupt},
      {"missing custom root", "", R"({"schema_version":1,"mode":"custom","custom_root":")" + custom + R"("})",
       kRootPathUnavailable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlinkat(workbench_, "automatic-workspace-root.store", 0);
    if (!c.leftover.empty()) tmp_.write("workbench/" + c.leftover, "");
    if (!c.record.empty()) tmp_.write("workbench/automatic-workspace-root.store", c.record);
    auto wb = compose(inputs());
    ASSERT_TRUE(wb.has_value());
    EXPECT_EQ((*wb)->stores->automaticRoot.health, c.health);
    tearDownStores(*wb);
    if (!c.record.empty()) {
      EXPECT_EQ(rootStore(), c.record) << "a damaged record is left as it is";
    }
    if (!c.leftover.empty()) ::unlinkat(workbench_, c.leftover.c_str(), 0);
  }
  DurableStoreInputs in = inputs();
  in.stateDirectory = -1;
  auto none = compose(in);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->stores->automaticRoot.health, kRootPersistenceUnavailable);
  tearDownStores(*none);
  expectNothingLeft();
}

TEST_F(ComposeTest, BadPathsEndStartUp) {
  ASSERT_EQ(::mkdir(tmp_.file("skills").c_str(), 0700), 0);
  DurableStoreInputs in = inputs();
  const std::string trailing = tmp_.file("skills") + "/";
  in.localSkillRoot = trailing;
  EXPECT_THAT(compose(in), ErrorIs(Error::InvalidWorkspace));
  in.localSkillRoot.reset();
  in.systemDefaultRoot = "relative/workspaces";
  EXPECT_THAT(compose(in), ErrorIs(Error::InvalidWorkspace));
  in.systemDefaultRoot = systemDefault_;
  in.localArchiveEnabled = true;
  in.pythonPath = "python3";
  EXPECT_THAT(compose(in), ErrorIs(Error::InvalidArchiveTool));
  in.pythonPath = "/usr/bin/python3";
  in.helperPath = "tools/archive_helper.py";
  EXPECT_THAT(compose(in), ErrorIs(Error::InvalidArchiveTool)) << "the helper is checked as the interpreter is";
  in.helperPath.reset();
  expectNothingLeft();

  in.pythonPath.reset();
  const std::string skills = tmp_.file("skills");
  in.localSkillRoot = skills;
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ((*wb)->stores->localSkillRoot.view(), skills);
  EXPECT_NE((*wb)->stores->archiveCapability.view().find("python_path=null, helper_path=null."),
            std::string_view::npos);
  tearDownStores(*wb);
  expectNothingLeft();
}

TEST_F(ComposeTest, EachRefusedAllocationEndsWithOutOfMemoryAndNothingLeft) {
  DurableStoreInputs in = inputs();
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    ::unlinkat(workbench_, "automatic-workspace-root.store", 0);
    watch_.inner.resetCounts();
    watch_.inner.refuseRequest(n);
    auto wb = compose(in);
    watch_.inner.refuseRequest(0);
    if (wb) {
      tearDownStores(*wb);
      break;
    }
    EXPECT_THAT(wb, ErrorIs(Error::OutOfMemory));
    EXPECT_TRUE(threadsReturnTo(threads_));
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds_);
    EXPECT_EQ(watch_.inner.liveBlocks(), 0u);
    ASSERT_LT(n, 200u);
  }
  EXPECT_GT(n, 10u);
  expectNothingLeft();
}

// Running out of memory while the history decodes ends start-up like any other refusal: it is
// never taken for a damaged history that start-up goes on without.
TEST_F(ComposeTest, ARefusedAllocationWhileTheHistoryDecodesEndsStartUp) {
  const std::string stored = sampleHistory(false);
  ASSERT_FALSE(stored.empty());
  DurableStoreInputs in = inputsWith(stored);
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    ::unlinkat(workbench_, "automatic-workspace-root.store", 0);
    watch_.inner.resetCounts();
    watch_.inner.refuseRequest(n);
    auto wb = compose(in);
    watch_.inner.refuseRequest(0);
    if (wb) {
      EXPECT_EQ((*wb)->historyHealth, 1);
      EXPECT_EQ(presentTaskIds(**wb), (std::vector<std::uint64_t>{7, 8}));
      tearDownStores(*wb);
      break;
    }
    EXPECT_THAT(wb, ErrorIs(Error::OutOfMemory));
    EXPECT_EQ(watch_.inner.liveBlocks(), 0u);
    ASSERT_LT(n, 2000u);
  }
  EXPECT_EQ(TempDir::read(tmp_.file("workbench/workbench-history.store")), stored);
  expectNothingLeft();
}

// The scheduled-task store's first health: "read_failed" when its start-up read failed, else
// "ready" when it has a file store, else "unavailable".
TEST_F(ComposeTest, TheScheduledStoreStartsWithTheHealthOfItsRead) {
  struct Case {
    const char* name;
    ScheduledTasksFileAccess access;
    std::uint8_t health;
  };
  const Case kCases[] = {
      {"read failed", scheduledTasksFileAccessFor(&scheduled_, nullptr, true), 2},
      {"read", scheduledTasksFileAccessFor(&scheduled_, nullptr, false), 1},
      {"no state folder", ScheduledTasksFileAccess{}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DurableStoreInputs in = inputs();
    in.scheduledTasks = c.access;
    auto wb = compose(in);
    ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
    EXPECT_EQ((*wb)->stores->scheduledTasks.health, c.health);
    tearDownStores(*wb);
  }
  expectNothingLeft();
}

TEST_F(ComposeTest, AThreadRefusedAtStartUpEndsItWithUnexpected) {
  FaultingIo faulting(posixStoreIo());
  faulting.arm(IoOp::threadStart, 18);  // the first worker of Q3
  auto wb = composeDurableStores(faulting.io(), nullptr, inputs());
  EXPECT_THAT(wb, ErrorIs(Error::Unexpected));
  expectNothingLeft();
}

TEST_F(ComposeTest, ARestoredHistoryIsReleasedInFullAtShutdown) {
  // Task 7 goes without its checkpoint here (its blob is not in this store's folder), so nothing
  // is anchored on one.
  const std::string stored = sampleHistory(false);
  ASSERT_FALSE(stored.empty());
  DurableStoreInputs in = inputsWith(stored);
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  Workbench& w = **wb;
  // Every stored task comes back, and a workspace root missing from this machine is only marked
  // unavailable on its row: the store stays ready.
  EXPECT_EQ(w.historyHealth, 1);
  EXPECT_EQ(presentTaskIds(w), (std::vector<std::uint64_t>{7, 8}));
  EXPECT_TRUE(w.keptFrames.empty());
  EXPECT_GT(w.budgetUsed, 0u) << "restored texts are charged and must be given back";
  const std::string secret = "sk-live-0123456789abcdefghijklmnopqrstu";
  std::memcpy(w.knownSecrets.primary, secret.data(), secret.size());
  w.knownSecrets.primaryLength = secret.size();
  watch_.watched = w.knownSecrets.primary;

  tearDownStores(*wb);
  EXPECT_EQ(watch_.zeroedFrees, 1);
  EXPECT_EQ(watch_.dirtyFrees, 0);
  expectNothingLeft();
}

// Start-up checks the checkpoints the restored history binds: task 7's file is not in the store,
// so the task comes back unbound as "blob_missing", written so, and the store's leftovers go.
TEST_F(ComposeTest, AStartUpUnbindsACheckpointWhoseFileIsGoneAndSweepsTheStore) {
  const std::string stored = sampleHistory(true, true);
  ASSERT_FALSE(stored.empty());
  ASSERT_EQ(::mkdir(tmp_.file("checkpoints/12").c_str(), 0700), 0);
  tmp_.write("checkpoints/12/.checkpoint.0123456789abcdef.tmp", "x");
  DurableStoreInputs in = inputsWith(stored);
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  Workbench& w = **wb;
  EXPECT_EQ(w.historyHealth, 1);
  EXPECT_EQ(w.checkpointHealth.load(), 0);
  const TaskSlot* task = nullptr;
  for (const TaskSlot& t : w.tasks)
    if (t.present != 0 && t.id == 7) task = &t;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->hasCheckpoint, 0);
  EXPECT_EQ(task->checkpointAnchor, 2);
  EXPECT_NE(TempDir::read(tmp_.file("workbench/workbench-history.store")).find(R"("checkpoint_anchor":"blob_missing")"),
            std::string::npos);
  struct stat st{};
  EXPECT_NE(::stat(tmp_.file("checkpoints/12").c_str(), &st), 0) << "the leftover and its folder are gone";
  tearDownStores(*wb);
  expectNothingLeft();
}

// A stored task the load refuses (here: its blob is marked available but it names no checkpoint)
// is held back, not lost: the other task comes back, the store reads degraded, and the next save
// writes the refused task's record back byte for byte.
TEST_F(ComposeTest, AStoredTaskTheLoadRefusesIsHeldBackAndWrittenBackUnchanged) {
  const std::string stored = sampleHistory(true);
  ASSERT_FALSE(stored.empty());
  DurableStoreInputs in = inputsWith(stored);
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  Workbench& w = **wb;
  EXPECT_EQ(w.historyHealth, 2);
  EXPECT_EQ(presentTaskIds(w), (std::vector<std::uint64_t>{8}));
  ASSERT_EQ(w.keptFrames.count, 1u);
  const KeptHistoryFrame& held = w.keptFrames[0];
  EXPECT_EQ(held.entityId, 7u);
  EXPECT_EQ(held.isWorkspace, 0);
  const std::string payload(held.payload.view());
  EXPECT_NE(payload.find("\"title\":\"first task\""), std::string::npos);
  EXPECT_NE(stored.find(payload), std::string::npos) << "held as it was stored";

  ASSERT_TRUE(persistWorkbench(w).has_value());
  const std::string saved = TempDir::read(tmp_.file("workbench/workbench-history.store"));
  EXPECT_NE(saved, stored) << "the file was written again";
  EXPECT_NE(saved.find(payload), std::string::npos) << "the held task is written back unchanged";
  tearDownStores(*wb);
  expectNothingLeft();
}

TEST_F(ComposeTest, ARootTheRestoredWorkspacesRefuseIsReleased) {
  DurableStoreInputs in = inputs();
  int calls = 0;
  in.validateAutomaticRoot.context = &calls;
  in.validateAutomaticRoot.fn = [](void* c, const Workbench&, std::string_view) -> std::expected<void, Error> {
    ++*static_cast<int*>(c);
    return std::unexpected(Error::InvalidWorkspace);
  };
  auto wb = compose(in);
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*wb)->stores->automaticRoot.health, kRootPathUnavailable);
  EXPECT_EQ((*wb)->stores->automaticRoot.hasHeld, 0);
  tearDownStores(*wb);
  expectNothingLeft();
}

// Teardown without the shutdown's drain first: writes still queued on Q5 get their cancel while
// the blob store exists, and every job is wiped and freed before the store is.
TEST_F(ComposeTest, TeardownWithBlobWritesStillQueuedLeavesNothing) {
  auto wb = compose(inputs());
  ASSERT_TRUE(wb.has_value());
  Workbench& w = **wb;
  struct Gate {
    std::atomic<int> state{0};  // 0 waiting to start, 1 running, 2 released
  } gate;
  JobQueue* q5 = w.stores->queues[kQ5];
  ASSERT_TRUE(enqueueWorkItem(q5, {0, &gate,
                                   [](void* c) {
                                     auto& g = *static_cast<Gate*>(c);
                                     g.state.store(1);
                                     while (g.state.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   },
                                   nullptr})
                  .has_value());
  while (gate.state.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (std::uint64_t order = 1; order <= 3; ++order) {
    auto* copy = static_cast<std::uint8_t*>(watch_.allocator.allocate(4));
    std::memcpy(copy, "diff", 4);
    ASSERT_TRUE(submitFileChangeBlobWrite(w.fileChangeBlobs, {1, 1, order, copy, 4, 262'144, false}).has_value());
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.state.store(2);
  });
  tearDownStores(*wb);
  release.join();
  expectNothingLeft();
}

// The application's shutdown of the store: the queued write lands not stored, later writes are
// refused, and teardown afterwards finds nothing left to cancel.
TEST_F(ComposeTest, ShutdownOfTheBlobStoreUsesTheComposedQueue) {
  auto wb = compose(inputs());
  ASSERT_TRUE(wb.has_value());
  Workbench& w = **wb;
  auto* copy = static_cast<std::uint8_t*>(watch_.allocator.allocate(4));
  std::memcpy(copy, "diff", 4);
  ASSERT_TRUE(submitFileChangeBlobWrite(w.fileChangeBlobs, {1, 1, 1, copy, 4, 262'144, false}).has_value());
  shutDownFileChangeBlobStore(w, nullptr);
  EXPECT_TRUE(w.stores->queues[kQ5]->closed);
  EXPECT_EQ(w.fileChangeBlobs->usedSlots, 0u) << "the drain released the job";
  EXPECT_EQ(w.blobStoreClosed, 1);
  tearDownStores(*wb);
  expectNothingLeft();
}

TEST(CallOnOwnerThread, OnlyTheOwnerReachesTheOperation) {
  struct Seen {
    int calls = 0;
    std::uint8_t first = 0;
  } seen;
  OwnerThreadCall call;
  call.owner = std::this_thread::get_id();
  call.context = &seen;
  call.operation = [](void* c, const std::array<std::uint8_t, 16>& v) {
    auto& s = *static_cast<Seen*>(c);
    ++s.calls;
    s.first = v[0];
    return v[0] == 7 ? 0 : 1;
  };
  std::array<std::uint8_t, 16> value{};
  value[0] = 7;
  EXPECT_TRUE(callOnOwnerThread(&call, value));
  value[0] = 8;
  EXPECT_FALSE(callOnOwnerThread(&call, value)) << "the operation's non-zero answer";
  EXPECT_FALSE(callOnOwnerThread(nullptr, value));
  bool elsewhere = true;
  std::thread other([&] { elsewhere = callOnOwnerThread(&call, value); });
  other.join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.first, 8);
}

}  // namespace
}  // namespace app
