// The file a replace on the writer thread holds open across its rename: when it is opened, that
// it is closed exactly once on every road (written, failed, outcome unknown, at the stop), after
// the waiter of the write has its outcome and before the writer counts as settled, and that a
// replace made on any other thread holds nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_writer.h"
#include "app/stores/store_folder_test.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using ui::failed;

// An hour: bytes nobody waits for are not written while a test runs, unless it asks.
constexpr std::uint64_t kNeverByItself = 3'600'000'000'000;
// How long a held file's close waits for the test's side of an order before it records that
// side as not reached; it only keeps a wrong order from hanging the test.
constexpr auto kOrderLimit = 10s;
// How long a held file's close stays open for a settle that must not return while it runs.
constexpr auto kSettleWindow = 50ms;

// How one held file went: renamed over while it was held, closed after the test's waiter had the
// outcome, and whether a settle returned while the close was still running.
struct HeldClose {
  bool renamedOver = false;
  bool afterOutcome = false;
  bool settledDuringClose = false;
};

// What the descriptors opened through the store's io went through. The test side sets `awaited`
// (the waits that must have returned before the next held close) and `waitsReturned`, `settled`.
struct Tracker {
  std::mutex m;
  std::condition_variable changed;
  std::map<int, std::uint64_t> open;  // descriptor -> renames over the store name at its open
  std::map<int, bool> held;           // descriptor -> opened as the held file
  int strayCloses = 0;                // closes of a descriptor not open (a second close)
  int heldOpened = 0;
  std::vector<HeldClose> heldClosed;
  std::uint64_t renames = 0;
  std::uint64_t awaited = 0;
  std::uint64_t waitsReturned = 0;
  bool watchSettle = false;
  bool settled = false;
};

Tracker* gTracker = nullptr;
const IoOperations* gInner = nullptr;
IoOperations gOps;

PlatformError trackedOpenAt(void* ctx, int dir, Text name, std::uint32_t flags, int* fd) {
  const PlatformError e = gInner->openAt(ctx, dir, name, flags, fd);
  if (failed(e)) return e;
  Tracker& t = *gTracker;
  std::lock_guard hold(t.m);
  // The held file is the one read-only open of the store name a replace on the writer makes.
  const bool held = onHistoryWriterThread() && name.view() == kHistoryStoreFileName && (flags & ui::kIoWrite) == 0;
  t.open[*fd] = t.renames;
  t.held[*fd] = held;
  if (held) ++t.heldOpened;
  return e;
}

PlatformError trackedRenameAt(void* ctx, int dir, Text from, Text to) {
  const PlatformError e = gInner->renameAt(ctx, dir, from, to);
  if (!failed(e) && to.view() == kHistoryStoreFileName) {
    std::lock_guard hold(gTracker->m);
    ++gTracker->renames;
  }
  return e;
}

PlatformError trackedClose(void* ctx, int fd) {
  Tracker& t = *gTracker;
  std::unique_lock hold(t.m);
  const auto it = t.open.find(fd);
  if (it == t.open.end()) {
    // Not closed again: the number may already belong to another file.
    ++t.strayCloses;
    return PlatformError::Success;
  }
  const std::uint64_t renamesAtOpen = it->second;
  const bool held = t.held[fd];
  t.open.erase(it);
  t.held.erase(fd);
  if (held) {
    HeldClose c;
    c.renamedOver = t.renames > renamesAtOpen;
    c.afterOutcome = t.changed.wait_for(hold, kOrderLimit, [&] { return t.waitsReturned >= t.awaited; });
    if (t.watchSettle) {
      (void)t.changed.wait_for(hold, kSettleWindow, [&] { return t.settled; });
      c.settledDuringClose = t.settled;
    }
    t.heldClosed.push_back(c);
  }
  hold.unlock();
  return gInner->close(ctx, fd);
}

// A store over a temporary folder through a FaultingIo, with the tracking calls in front of it.
struct Rig {
  TempDir tmp;
  int folder = -1;
  FaultingIo faulting{posixStoreIo()};
  Tracker tracker;
  HistoryFileStore store;
  HistoryWriter* writer = nullptr;

  void open() {
    ASSERT_NO_FATAL_FAILURE(openStoreFolder(tmp, faulting, folder, store));
    gInner = store.io.operations;
    gOps = *gInner;
    gOps.openAt = &trackedOpenAt;
    gOps.renameAt = &trackedRenameAt;
    gOps.close = &trackedClose;
    store.io.operations = &gOps;
    gTracker = &tracker;
  }
  void start() {
    HistoryWriterOptions options;
    options.store = &store;
    options.write = &writeWorkbenchHistory;
    options.coalesceNs = kNeverByItself;
    auto w = startHistoryWriter(options);
    ASSERT_TRUE(w.has_value());
    writer = *w;
    store.writer = writer;
  }
  void stop() {
    stopHistoryWriter(writer);
    writer = nullptr;
    store.writer = nullptr;
  }
  // Hands the bytes over as a save that waits for its outcome, then settles the writer, telling
  // the tracker each step as it happens.
  StoreWriteOutcome saveAndSettle(std::string_view bytes) {
    std::uint64_t seq = 0;
    {
      std::lock_guard hold(tracker.m);
      tracker.awaited = tracker.waitsReturned + 1;
      tracker.settled = false;
      tracker.watchSettle = true;
    }
    auto submitted = submitHistoryBytes(*writer, bytes.data(), bytes.size(), true);
    EXPECT_TRUE(submitted.has_value());
    seq = submitted.value_or(0);
    const StoreWriteOutcome outcome = waitForHistoryWrite(*writer, seq);
    {
      std::lock_guard hold(tracker.m);
      ++tracker.waitsReturned;
    }
    tracker.changed.notify_all();
    settleHistoryWriter(writer);
    {
      std::lock_guard hold(tracker.m);
      tracker.settled = true;
    }
    tracker.changed.notify_all();
    return outcome;
  }
  std::string storeFile() const { return TempDir::read(tmp.file(std::string(kHistoryStoreFileName))); }
  ~Rig() {
    stopHistoryWriter(writer);
    if (folder >= 0) ::close(folder);
    gTracker = nullptr;
  }
};

// Every road of a write on the writer thread over an existing file: the held file is opened
// once the temporary is flushed, closed exactly once after the waiter has the write's outcome and
// before a settle returns, renamed over only when the rename succeeded; at the stop the last
// bytes are written and their held file closed too. Nothing opened is left open or closed twice.
TEST(HistoryWriterHeldFile, EachRoadClosesTheHeldFileOnceAfterTheOutcome) {
  struct Road {
    const char* name;
    IoOp op;  // IoOp::count: no fault
    std::uint32_t nth;
    StoreWriteOutcome outcome;
    bool held;
    bool renamed;
  };
  const Road roads[] = {
      {"written", IoOp::count, 0, kStoreWritten, true, true},
      {"temporary not flushed", IoOp::fsync, 1, kStoreWriteFailed, false, false},
      {"rename refused", IoOp::renameAt, 1, kStoreWriteFailed, true, false},
      {"final flush failed", IoOp::fsync, 2, kStoreWriteUnknown, true, true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.open());
    // Written on this thread, with no writer: nothing is held.
    ASSERT_TRUE(replaceWorkbenchHistoryFile(rig.store, "the old history").has_value());
    ASSERT_NO_FATAL_FAILURE(rig.start());
    if (road.op != IoOp::count) rig.faulting.arm(road.op, road.nth);
    EXPECT_EQ(rig.saveAndSettle("the new history"), road.outcome);
    rig.faulting.disarm();
    {
      std::lock_guard hold(rig.tracker.m);
      EXPECT_EQ(rig.tracker.heldOpened, road.held ? 1 : 0);
      ASSERT_EQ(rig.tracker.heldClosed.size(), road.held ? 1u : 0u);
      for (const HeldClose& c : rig.tracker.heldClosed) {
        EXPECT_EQ(c.renamedOver, road.renamed);
        EXPECT_TRUE(c.afterOutcome);
        EXPECT_FALSE(c.settledDuringClose);
      }
      EXPECT_TRUE(rig.tracker.open.empty());
      EXPECT_EQ(rig.tracker.strayCloses, 0);
    }
    EXPECT_EQ(rig.store.replacedFile, -1);
    EXPECT_EQ(rig.storeFile(), road.renamed ? "the new history" : "the old history");

    // Bytes nobody waited for are written by the stop, and their held file closed before the
    // thread ends.
    {
      std::lock_guard hold(rig.tracker.m);
      rig.tracker.awaited = 0;
      rig.tracker.watchSettle = false;
    }
    ASSERT_TRUE(submitHistoryBytes(*rig.writer, "at the stop", 11).has_value());
    rig.stop();
    std::lock_guard hold(rig.tracker.m);
    EXPECT_EQ(rig.tracker.heldOpened, road.held ? 2 : 1);
    EXPECT_EQ(rig.tracker.heldClosed.size(), road.held ? 2u : 1u);
    EXPECT_TRUE(rig.tracker.open.empty());
    EXPECT_EQ(rig.tracker.strayCloses, 0);
    EXPECT_EQ(rig.store.replacedFile, -1);
    EXPECT_EQ(rig.storeFile(), "at the stop");
  }
}

// The tracked write and a plain write made on the UI thread while the writer runs (a save the
// stopping writer refused) hold nothing: no one would close the file after them, so it would
// stay open until the next save, or for good at the end.
TEST(HistoryWriterHeldFile, AReplaceOffTheWriterThreadHoldsNothing) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  ASSERT_NO_FATAL_FAILURE(rig.start());
  EXPECT_EQ(rig.saveAndSettle("the first history"), kStoreWritten);
  const char second[] = "the second history";
  EXPECT_EQ(writeWorkbenchHistoryTracked(&rig.store, second, sizeof second - 1), kStoreWritten);
  EXPECT_EQ(rig.store.replacedFile, -1);
  const char third[] = "the third history";
  EXPECT_EQ(writeWorkbenchHistory(&rig.store, third, sizeof third - 1), kStoreWritten);
  EXPECT_EQ(rig.store.replacedFile, -1);
  std::lock_guard hold(rig.tracker.m);
  EXPECT_EQ(rig.tracker.heldOpened, 0);
  EXPECT_TRUE(rig.tracker.open.empty());
  EXPECT_EQ(rig.tracker.strayCloses, 0);
  EXPECT_EQ(rig.storeFile(), "the third history");
}

// A FIFO put under the store's name does not stop the writer: the held open does not wait for a
// writer of the FIFO, and the replace takes the name as it would from a file.
TEST(HistoryWriterHeldFile, AFifoUnderTheStoreNameDoesNotStopTheWriter) {
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(rig.open());
  const std::string path = rig.tmp.file(std::string(kHistoryStoreFileName));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(rig.start());
  // Should the open wait for a writer of the FIFO, this opens one, so that the test ends.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool rescued = false;
  std::thread guard([&] {
    std::unique_lock hold(m);
    if (cv.wait_for(hold, kOrderLimit, [&] { return done; })) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    rescued = fd >= 0;
    if (fd >= 0) ::close(fd);
  });
  const StoreWriteOutcome outcome = rig.saveAndSettle("written over the FIFO");
  {
    std::lock_guard hold(m);
    done = true;
  }
  cv.notify_all();
  guard.join();
  EXPECT_FALSE(rescued);
  EXPECT_EQ(outcome, kStoreWritten);
  EXPECT_EQ(rig.storeFile(), "written over the FIFO");
  std::lock_guard hold(rig.tracker.m);
  EXPECT_EQ(rig.tracker.heldClosed.size(), 1u);
  EXPECT_TRUE(rig.tracker.open.empty());
}

}  // namespace
}  // namespace app
