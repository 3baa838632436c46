// The history's frame cache: after each change a save makes on its way (the roads that change a
// task's stored state), the encode through the cache gives the bytes of a full encode, encodes
// again only the task that changed, and its frames read back whole.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_frames.h"
#include "app/stores/history_image.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_sample_test.h"
#include "platform/crypto/sha256.h"

namespace app {
namespace {

using testing_sample::SampleWorkbench;

class CountingVisitor : public HistoryFrameVisitor {
 public:
  std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t, std::uint64_t, std::string_view) noexcept override {
    if (kind == HistoryFrameKind::task) ++tasks;
    return {};
  }
  std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
    ++damaged;
    return {};
  }
  int tasks = 0;
  int damaged = 0;
};

class HistoryFrameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The comparison is this test's own, so a wrong copy fails here instead of stopping the run.
    checking_ = historyFrameCacheCheck();
    setHistoryFrameCacheCheck(false);
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    // The sample's title is not UTF-8, which the history refuses to write.
    sample_->task7().title = sample_->keep("first task");
  }
  void TearDown() override { setHistoryFrameCacheCheck(checking_); }

  // The history encoded through the cache and in full; both must succeed.
  void encodeBoth(std::string& cached, std::string& full) {
    auto built = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(built.has_value());
    WorkbenchImage image = *built;
    const HistoryLimits limits = buildHistoryLimits(*sample_->wb);
    std::vector<char> a(1 << 20), b(1 << 20);
    auto viaCache = encodeWorkbenchHistory(image, a.data(), a.size(), limits, &cache_);
    auto whole = encodeWorkbenchHistory(image, b.data(), b.size(), limits);
    freeWorkbenchImage(image);
    ASSERT_TRUE(viaCache.has_value());
    ASSERT_TRUE(whole.has_value());
    cached.assign(viaCache->bytes, viaCache->length);
    full.assign(whole->bytes, whole->length);
  }

  std::unique_ptr<SampleWorkbench> sample_;
  HistoryFrameCache cache_;
  bool checking_ = false;
};

// One row: a change on one road and the number of task records it makes the save encode again.
struct Road {
  const char* name;
  std::function<void(SampleWorkbench&)> change;
  std::uint64_t encoded;
};

TEST_F(HistoryFrameCacheTest, EveryRoadThatChangesATaskWritesItsNewRecord) {
  std::string cached, full;
  ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
  ASSERT_EQ(cached, full);
  ASSERT_EQ(cache_.written, 2u);

  // Rows run in order on one Workbench, each over the state the rows before it left.
  const std::vector<Road> roads = {
      {"nothing changed", [](SampleWorkbench&) {}, 0},
      {"an event projected: the assistant text grows",
       [](SampleWorkbench& s) {
         RunSlot& r = s.run(0);
         const ByteText longer = s.keep(std::string(r.assistant.data, r.assistant.length) + " and more");
         r.assistant.data = const_cast<char*>(longer.data);
         r.assistant.length = r.assistant.capacity = longer.size;
       },
       1},
      {"a secret masked in place: same length, same storage",
       [](SampleWorkbench& s) {
         ToolRow& tool = s.run(0).tools[0];
         char* bytes = const_cast<char*>(tool.content.data);
         for (std::uint64_t i = 0; i < tool.content.size; ++i) bytes[i] = '*';
         tool.redacted = 1;
       },
       1},
      {"one byte of a tool's output changed in place",
       [](SampleWorkbench& s) {
         ToolRow& tool = s.run(0).tools[1];
         const_cast<char*>(tool.content.data)[0] ^= 0x01;
       },
       1},
      {"a rename of the other task",
       [](SampleWorkbench& s) { s.task8().title = s.keep("SECOND"); },
       1},
      {"a model change",
       [](SampleWorkbench& s) {
         s.task7().model = s.keep("model-small");
         ++s.task7().executionGeneration;
         ++s.task7().bindingEpoch;
       },
       1},
      {"a checkpoint fold",
       [](SampleWorkbench& s) {
         s.task7().checkpoint.lastRunId = 12;
         s.task7().checkpoint.blobDigest[5] ^= 0xFF;
       },
       1},
      {"a running Run's completion published (the latch, no field)",
       [](SampleWorkbench& s) {
         testing_sample::publish(s.run(2), 4, 0, 0, false);
         s.run(2).elapsedMs = {5, 1};
         s.run(2).finishedAtUnixMs = {1'700'000'010'005, 1};
         s.task7().activeOperationKind = 0;
         s.task7().activeOperationId = 0;
       },
       1},
      {"a list shorter: a tool row dropped", [](SampleWorkbench& s) { s.run(0).tools[1].present = 0; }, 1},
      {"a list longer: the row back", [](SampleWorkbench& s) { s.run(0).tools[1].present = 1; }, 1},
      {"a UI-history entry answered",
       [](SampleWorkbench& s) {
         UiHistoryEntry& e = s.task7().uiHistory.entries[0];
         e.detail = s.keep("answered later");
       },
       1},
      {"the workspace moved to a new epoch",
       [](SampleWorkbench& s) {
         for (WorkspaceRow& w : s.wb->workspaces)
           if (w.present != 0 && w.id == s.task8().workspaceId) s.task8().workspaceEpoch = ++w.epoch;
       },
       1},
      {"a restore moves the task up: only its recent order", [](SampleWorkbench& s) { s.task8().recentOrder = s.wb->nextTaskRecentOrder++; }, 1},
      {"an unarchive", [](SampleWorkbench& s) { s.task8().archived = 0; }, 1},
      {"a task deleted", [](SampleWorkbench& s) { s.task7().present = 0; }, 0},
      {"the task back with its content", [](SampleWorkbench& s) { s.task7().present = 1; }, 1},
      {"the limits changed: every record checked and written again",
       [](SampleWorkbench& s) { s.wb->limits.titleBytes -= 1; }, 2},
      {"nothing changed again", [](SampleWorkbench&) {}, 0},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    road.change(*sample_);
    const std::uint64_t written = cache_.written;
    ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
    EXPECT_EQ(cached, full);
    EXPECT_EQ(cache_.written - written, road.encoded);
    CountingVisitor seen;
    auto scan = scanHistoryFrames(cached, seen);
    ASSERT_TRUE(scan.has_value());
    EXPECT_FALSE(scan->damaged);
    EXPECT_EQ(seen.damaged, 0);
    std::uint64_t present = 0;
    for (const TaskSlot& t : sample_->wb->tasks) present += t.present;
    EXPECT_EQ(static_cast<std::uint64_t>(seen.tasks), present);
    EXPECT_EQ(cache_.entries.size(), present);  // a deleted task's record is not kept
  }
}

// One row: a change that makes the history unsavable, and the change that undoes it.
struct Refusal {
  const char* name;
  std::function<void(SampleWorkbench&)> breakIt;
  std::function<void(SampleWorkbench&)> mendIt;
};

// A save the history refuses without the cache is refused through it with the same error, also
// when the records of the tasks concerned are unchanged and cached: a rule between records that
// another record's change breaks, and a task's own rule that tighter limits break.
TEST_F(HistoryFrameCacheTest, ASaveRefusedInFullIsRefusedThroughTheCache) {
  std::string cached, full;
  const std::uint64_t nextTaskId = sample_->wb->nextTaskId;
  const std::uint64_t toolsPerRun = sample_->wb->limits.toolsPerRun;
  const std::uint64_t revision = sample_->task8().approvalRevision;
  const std::vector<Refusal> refusals = {
      {"the task counter falls to a cached task's id",
       [](SampleWorkbench& s) { s.wb->nextTaskId = s.task8().id; },
       [nextTaskId](SampleWorkbench& s) { s.wb->nextTaskId = nextTaskId; }},
      {"the limits shrink below a cached task's tool rows",
       [](SampleWorkbench& s) { s.wb->limits.toolsPerRun = 1; },
       [toolsPerRun](SampleWorkbench& s) { s.wb->limits.toolsPerRun = toolsPerRun; }},
      {"a task's own record breaks its rule",
       [](SampleWorkbench& s) { s.task8().approvalRevision = 0; },
       [revision](SampleWorkbench& s) { s.task8().approvalRevision = revision; }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Both tasks' records are cached by a save that went through.
    ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
    ASSERT_EQ(cached, full);
    ASSERT_EQ(cache_.entries.size(), 2u);
    refusal.breakIt(*sample_);
    auto built = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(built.has_value());
    WorkbenchImage image = *built;
    const HistoryLimits limits = buildHistoryLimits(*sample_->wb);
    std::vector<char> a(1 << 20), b(1 << 20);
    auto whole = encodeWorkbenchHistory(image, b.data(), b.size(), limits);
    auto viaCache = encodeWorkbenchHistory(image, a.data(), a.size(), limits, &cache_);
    freeWorkbenchImage(image);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), Error::TaskStoreEncodeFailed);
    ASSERT_FALSE(viaCache.has_value());
    EXPECT_EQ(viaCache.error(), whole.error());
    refusal.mendIt(*sample_);
    ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
    EXPECT_EQ(cached, full);
  }
}

// A task loaded from bytes only the lenient reading took keeps those bytes while it still
// encodes to the record it was loaded as. Once it changes, the save through the cache writes its
// new record, also when the record it replaces in the cache was the one compared with the loaded
// bytes before; changed back, the stored bytes are written again.
TEST_F(HistoryFrameCacheTest, ARetainedTaskIsWrittenAsStoredOnlyWhileUnchanged) {
  TaskSlot& task = sample_->task8();
  const std::string stored = R"({"stored":"as the lenient reading took it"})";
  {
    // The digest a load records: the SHA-256 of the record the task encodes to now.
    auto built = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(built.has_value());
    WorkbenchImage image = *built;
    std::vector<char> scratch(1 << 20);
    HistoryJsonWriter w(scratch.data(), scratch.size());
    bool found = false;
    for (const TaskImage& t : image.tasks) {
      if (t.id != task.id) continue;
      found = writeTaskRecordJson(w, t).has_value();
    }
    freeWorkbenchImage(image);
    ASSERT_TRUE(found);
    const platform::crypto::Sha256Digest digest = platform::crypto::sha256(std::string_view(scratch.data(), w.size()));
    std::memcpy(task.retained.recordDigest, digest.data(), 32);
  }
  task.retained.payload = sample_->keep(stored);
  task.retained.recentOrder = task.recentOrder;
  task.retained.hasRecordDigest = 1;
  task.hasRetained = 1;
  const ByteText title = task.title;
  struct Step {
    const char* name;
    std::function<void()> change;
    bool asStored;
  };
  const std::vector<Step> steps = {
      {"unchanged", [] {}, true},
      {"unchanged, its record now cached", [] {}, true},
      {"renamed", [&] { task.title = sample_->keep("RENAMED"); }, false},
      {"renamed, unchanged since", [] {}, false},
      {"renamed back", [&] { task.title = title; }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    std::string cached, full;
    ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
    EXPECT_EQ(cached, full);
    EXPECT_EQ(full.find(stored) != std::string::npos, step.asStored);
    EXPECT_EQ(full.find("RENAMED") != std::string::npos, !step.asStored);
  }
}

// A cached record that does not fit the room left is written through the JSON writer, which
// gives the same refusal as an encode without the cache.
TEST_F(HistoryFrameCacheTest, ARecordThatDoesNotFitFailsAsWithoutTheCache) {
  std::string cached, full;
  ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
  auto built = buildTaskHistoryImage(*sample_->wb);
  ASSERT_TRUE(built.has_value());
  WorkbenchImage image = *built;
  const HistoryLimits limits = buildHistoryLimits(*sample_->wb);
  for (std::size_t capacity : {full.size() - 1, full.size() / 2, full.size()}) {
    SCOPED_TRACE(capacity);
    std::vector<char> a(capacity), b(capacity);
    auto viaCache = encodeWorkbenchHistory(image, a.data(), capacity, limits, &cache_);
    auto whole = encodeWorkbenchHistory(image, b.data(), capacity, limits);
    ASSERT_EQ(viaCache.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(std::string_view(viaCache->bytes, viaCache->length), std::string_view(whole->bytes, whole->length));
    } else {
      EXPECT_EQ(viaCache.error(), whole.error());
    }
  }
  freeWorkbenchImage(image);
}

// The check the test build runs on every save through the cache stops the program when a copied
// record is not what the full encode writes.
TEST_F(HistoryFrameCacheTest, TheTestBuildsCheckStopsAStaleCopy) {
  std::string cached, full;
  ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
  ASSERT_FALSE(cache_.entries.empty());
  // A record that no longer matches its tokens: what a wrong change marker would leave.
  cache_.entries[0].payload[1] = cache_.entries[0].payload[1] == 'x' ? 'y' : 'x';
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto checkedSave = [this] {
    setHistoryFrameCacheCheck(true);
    std::string c;
    std::string f;
    encodeBoth(c, f);
  };
  EXPECT_DEATH(checkedSave(), "");
  // Without the stale copy the same checked save goes through.
  cache_.entries.clear();
  setHistoryFrameCacheCheck(true);
  ASSERT_NO_FATAL_FAILURE(encodeBoth(cached, full));
  EXPECT_EQ(cached, full);
}

// The comparison that decides whether a task's cached record still stands: one byte changed
// anywhere in a text of any length, a text one byte longer or shorter, a number changed, or
// tokens cut short or run on, each makes the task differ from its recorded tokens; the same
// task matches again once the change is undone.
TEST(HistoryTokenMatchTest, AnyOneByteChangeOfARecordIsSeen) {
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 31, 32, 33, 40, 64, 4'096};
  for (const std::size_t n : lengths) {
    SCOPED_TRACE("a text of " + std::to_string(n) + " bytes");
    std::string title(n, 'a');
    for (std::size_t i = 0; i < n; ++i) title[i] = static_cast<char>('a' + i % 23);
    std::string assistant = "before " + title + " after";
    RunRecord run;
    run.id = 100;
    run.assistant = ByteText{assistant.data(), assistant.size()};
    TaskImage task;
    task.id = 7;
    task.recentOrder = 3;
    task.title = ByteText{title.data(), title.size()};
    task.runs = {&run, 1};
    std::string tokens;
    ASSERT_TRUE(recordTaskTokens(task, tokens));
    ASSERT_TRUE(taskMatchesTokens(task, tokens));

    // Every position of the shorter texts, the ends and the middle of the long one; in the
    // title (its own token) and inside the Run's text.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < n; ++i)
      if (n <= 64 || i < 40 || i + 40 >= n || i == n / 2) positions.push_back(i);
    for (const std::size_t i : positions) {
      title[i] ^= 0x20;
      EXPECT_FALSE(taskMatchesTokens(task, tokens)) << "title byte " << i;
      title[i] ^= 0x20;
      assistant[7 + i] ^= 0x01;
      EXPECT_FALSE(taskMatchesTokens(task, tokens)) << "Run text byte " << 7 + i;
      assistant[7 + i] ^= 0x01;
      ASSERT_TRUE(taskMatchesTokens(task, tokens));
    }
    if (n > 0) {
      task.title.size = n - 1;
      EXPECT_FALSE(taskMatchesTokens(task, tokens)) << "one byte shorter";
      task.title.size = n;
    }
    std::string longer = title + "x";
    task.title = ByteText{longer.data(), longer.size()};
    EXPECT_FALSE(taskMatchesTokens(task, tokens)) << "one byte longer";
    task.title = ByteText{title.data(), title.size()};
    task.recentOrder = 4;
    EXPECT_FALSE(taskMatchesTokens(task, tokens)) << "a number";
    task.recentOrder = 3;
    EXPECT_FALSE(taskMatchesTokens(task, std::string_view(tokens).substr(0, tokens.size() - 1))) << "tokens cut";
    EXPECT_FALSE(taskMatchesTokens(task, tokens + "O")) << "tokens run on";
    if (n >= 2) {
      // Tokens that end inside the title's bytes, in a block of exactly their size: the
      // comparison must not read past them.
      const std::size_t cut = tokens.find(title) + n / 2;
      std::unique_ptr<char[]> block(new char[cut]);
      std::memcpy(block.get(), tokens.data(), cut);
      EXPECT_FALSE(taskMatchesTokens(task, std::string_view(block.get(), cut))) << "tokens cut inside a text";
    }
    EXPECT_TRUE(taskMatchesTokens(task, tokens));
  }
}

}  // namespace
}  // namespace app
