/*
 * Exercises the life of a runtime state from allocation through initRuntimeState to
 * shutdownRuntime, then the rules for command catalogs. The text measurement generation and the
 * media surface slots live outside a state, so the tests read the generation first and compare
 * differences, and put back a slot that shutdown leaves alone. StateBlock owns the memory only;
 * shutting the runtime down is a separate step that a test calls itself. The budget cases run in a
 * child process, because a refused budget ends the process.
 */
#include "ui/runtime/runtime_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/runtime/log.h"

namespace ui {
namespace {

using testing_support::TempDir;

// An allocator that records what is given back.
struct RecordingAllocator {
  // Kept in release order, since the shutdown test compares the sequence as well as the amounts.
  std::vector<std::pair<void*, std::size_t>> released;
  // Ignores the context; a plain ::operator new here pairs with the ::operator delete in release.
  static void* allocate(void*, std::size_t length, std::size_t, std::uintptr_t) noexcept { return ::operator new(length); }
  static void release(void* c, void* address, std::size_t length, std::size_t alignment, std::uintptr_t) noexcept {
    // Buffers are plain bytes, so shutdown has to hand them back with alignment 1.
    EXPECT_EQ(alignment, 1u);
    static_cast<RecordingAllocator*>(c)->released.emplace_back(address, length);
    ::operator delete(address);
  }
};
// The table holds only static functions; the recorder itself travels beside it as the context
// pointer in Allocator.
constexpr AllocatorOperations kRecordingOps = {RecordingAllocator::allocate, RecordingAllocator::release};

// Options that differ only in the budget. The initial surface belongs to window 1, which is why
// the init test expects 2 as the next window id.
RuntimeOptions optionsWithBudget(std::uint64_t budget) {
  RuntimeOptions o{};
  o.maxImagePixelBytes = budget;
  o.platform.name = Text("null");
  o.platform.initialSurface.windowId = 1;
  o.platform.initialSurface.width = 640;
  o.platform.initialSurface.height = 360;
  o.platform.initialSurface.scaleFactor = 1.0f;
  return o;
}

struct StateBlock {
  // Allocated but not initialised: a test must pass the state to initRuntimeState before reading
  // fields from it.
  RuntimeState* state = allocateRuntimeState();
  ~StateBlock() { freeRuntimeState(state); }
};

TEST(RuntimeState, InitSetsTheValuesThatDoNotStartAtZero) {
  StateBlock block;
  ASSERT_NE(block.state, nullptr);
  // Read before init because other tests in the same process also move this counter; only the
  // difference of one is predictable.
  const std::uint64_t before = textMeasurementGeneration();
  const std::uint64_t clockBefore = wallClockNs();
  initRuntimeState(*block.state, optionsWithBudget(kMinImagePixelBytes));
  const RuntimeState& s = *block.state;
  EXPECT_EQ(textMeasurementGeneration(), before + 1);
  EXPECT_EQ(s.pixelBudget, kMinImagePixelBytes);
  EXPECT_EQ(s.lastSurface.width, 640.0f);
  EXPECT_EQ(s.nextWindowId, 2u);
  EXPECT_EQ(s.windowSequence, 1u);
  EXPECT_EQ(s.pendingFrame.reason, 0);
  EXPECT_EQ(s.pendingFrame.pending, 1);
  EXPECT_EQ(s.applicationActive, 1);
  // The clock was read before init, so the start time may equal that reading but not precede it.
  EXPECT_GE(s.startTimeNs, clockBefore);
  EXPECT_EQ(s.options.platform.name.view(), "null");
  EXPECT_FALSE(s.stopOnDispatchError);
  EXPECT_EQ(s.traceCount, 0u);
}

TEST(RuntimeState, EachRuntimeMovesTheGenerationOn) {
  StateBlock a, b;
  initRuntimeState(*a.state, optionsWithBudget(kMaxImagePixelBytes));
  const std::uint64_t first = textMeasurementGeneration();
  initRuntimeState(*b.state, optionsWithBudget(kMaxImagePixelBytes));
  EXPECT_EQ(textMeasurementGeneration(), first + 1);
  // Init adds one, so a value of at least 2 after the first init means the counter stood at 1 or
  // more beforehand, even when this test runs alone.
  EXPECT_GE(first, 2u);
}

TEST(RuntimeState, WallClockBefore1970IsZeroAndLargeReadingsSaturate) {
  // One second before 1970 plus 999,999,999 ns is still 1 ns before it, so the nanoseconds must
  // not lift the result above zero.
  EXPECT_EQ(wallClockNsFrom(-1, 999'999'999), 0u);
  EXPECT_EQ(wallClockNsFrom(0, 0), 0u);
  EXPECT_EQ(wallClockNsFrom(1, 5), 1'000'000'005u);
  // INT64_MAX seconds times 1,000,000,000 does not fit 64 bits; the result has to stop at the
  // maximum instead of wrapping to a small time.
  EXPECT_EQ(wallClockNsFrom(INT64_MAX, 0), UINT64_MAX);
}

class RuntimeBudgetDeathTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RuntimeBudgetDeathTest, BudgetOutsideTheRangeEndsTheProcessWithItsText) {
  // The fast style forks at EXPECT_DEATH and keeps the parent's variables, folder included. The
  // threadsafe style starts the test binary again and would build another fixture.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write into this test's folder
  const std::string text =
      "max_image_pixel_bytes must be between 1 MiB and 8 MiB; declare .images.max_image_pixel_bytes within that "
      "range in the application's configuration file";
  // The closest values outside the range on either side; the other tests show that both limits
  // themselves are accepted.
  for (std::uint64_t budget : {kMinImagePixelBytes - 1, kMaxImagePixelBytes + 1}) {
    // A folder for each budget keeps the second round from reading the panic file of the first.
    const std::string folder = dir_.file(std::to_string(budget));
    // The block runs in the child alone, so the parent never gets the log sink or the panic
    // configuration installed. The sink must be installed before init, or the panic would have no
    // folder to write to.
    EXPECT_DEATH(
        {
          static FileLogSinkConfig config;
          configureFileLogSink(config, posixIo(), folder, std::nullopt);
          installPanicLogConfig(&config);
          StateBlock block;
          initRuntimeState(*block.state, optionsWithBudget(budget));
        },
        "max_image_pixel_bytes must be between 1 MiB and 8 MiB; declare \\.images\\.max_image_pixel_bytes");
    // The child is gone by now; what it left on disk is the evidence that the panic text was
    // written before the process ended.
    const std::string panic = TempDir::read(folder + "/last-panic.txt");
    // The death pattern above covers only the start of the message; here the whole text must be
    // followed directly by the return address line.
    EXPECT_TRUE(panic.starts_with("panic: " + text + "\nreturn_address: 0x")) << panic;
    EXPECT_TRUE(panic.ends_with("\n"));
  }
  // 8 x 1,048,576 = 8,388,608, the upper limit itself, must pass in the parent process.
  StateBlock ok;
  initRuntimeState(*ok.state, optionsWithBudget(8'388'608));
  EXPECT_EQ(ok.state->pixelBudget, 8'388'608u);
}

// Gives each buffer its own length, 10 to 15, so the list of released lengths tells which buffers
// came back, how often and in what order.
TEST(RuntimeState, ShutdownGivesBackEveryBufferOnceAndLeavesTheStateEmpty) {
  StateBlock block;
  RecordingAllocator alloc;
  RuntimeOptions o = optionsWithBudget(kMinImagePixelBytes);
  // The allocator has to be in the options before init, since shutdown releases through the one
  // the state was initialised with.
  o.allocator = Allocator{&alloc, &kRecordingOps};
  RuntimeState& s = *block.state;
  initRuntimeState(s, o);
  // Allocates directly, not through the recording allocator, but with the same ::operator new that
  // its release function undoes.
  auto take = [&](std::size_t n) { return OwnedBuffer{::operator new(n), n}; };
  s.viewCount = 2;
  // The two views use different history positions, so a shutdown that looked only at position 0
  // would miss the 11-byte buffer.
  s.views[0].history[0] = take(10);
  s.views[0].historyPresent[0] = true;
  s.views[1].history[1] = take(11);
  s.views[1].historyPresent[1] = true;
  s.textInput = take(12);
  // Static because the release callback is a lambda without captures, which may use a static
  // variable but not a local one.
  static int releasedResources = 0;
  // The callback must receive the id 42 and the trailing word 7. It is counted apart from the
  // 13-byte buffer, which goes back through the allocator.
  s.frameResources[0] = FrameResource{42, take(13), [](void*, std::uint64_t id, std::uint64_t word) {
                                        EXPECT_EQ(id, 42u);
                                        EXPECT_EQ(word, 7u);
                                        ++releasedResources;
                                      },
                                      nullptr, 7};
  s.frameResourceCount = 1;
  // Positions past the first in each array, so that clearing only the leading entries would fail
  // the checks below.
  s.scratchBuffers[3] = take(14);
  s.mediaStaging[2] = take(15);
  s.frameCompilerValues[159] = 9;
  // Slots are reached without the state, so ownership is decided by key: 77 matches this state's
  // mediaRegistrationKey, while 78 stands for another runtime whose registration must survive.
  MediaSurfaceSlot& mine = mediaSurfaceSlot(1);
  MediaSurfaceSlot& other = mediaSurfaceSlot(2);
  s.mediaRegistrationKey = 77;
  mine.registered = true;
  mine.registration = {5, 77};
  other.registered = true;
  other.registration = {6, 78};

  shutdownRuntime(s);
  std::vector<std::size_t> lengths;
  for (auto& [address, length] : alloc.released) lengths.push_back(length);
  // The expected order is view histories, text input, frame resource, scratch buffer, media
  // staging; changing the order in shutdown breaks this line.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(releasedResources, 1);
  EXPECT_EQ(s.viewCount, 0u);
  EXPECT_EQ(s.frameResourceCount, 0u);
  EXPECT_EQ(s.textInput.length, 0u);
  EXPECT_FALSE(s.views[0].historyPresent[0]);
  EXPECT_EQ(s.frameCompilerValues[159], 0);
  EXPECT_FALSE(mine.registered);
  EXPECT_EQ(mine.registration.registrationKey, 0u);
  EXPECT_TRUE(other.registered);
  // Shutdown rightly left this slot registered, and it outlives the state, so it is emptied by
  // hand for later tests in the process.
  other.registered = false;
  other.registration = {0, 0};

  // A second shutdown has nothing left to give back.
  shutdownRuntime(s);
  // Still the six releases of the first call; a seventh would mean a buffer was freed twice.
  EXPECT_EQ(alloc.released.size(), 6u);
}

TEST(CommandCatalog, Rules) {
  const std::string id128(128, 'a'), id129(129, 'a'), title129(129, 't');
  struct Case {
    const char* name;
    std::vector<CommandRecord> commands;
    PlatformError want;
  };
  auto cmd = [](std::string_view id, std::string_view title = "T") { return CommandRecord{Text(id), Text(title), 0, true, false}; };
  // An empty id, one over 128 bytes, or one with a tab or line feed gives InvalidCommand; dots,
  // slashes and NUL give InvalidName, as does a bad title. In the last row the duplicate at
  // position 1 is reported before the empty id at position 2, so records are judged in order.
  const std::vector<Case> cases = {
      {"empty catalog", {}, PlatformError::Success},
      {"128-byte id", {cmd(id128)}, PlatformError::Success},
      {"dotted id", {cmd("app.check-for-updates")}, PlatformError::Success},
      {"129-byte id", {cmd(id129)}, PlatformError::InvalidCommand},
      {"empty id", {cmd("")}, PlatformError::InvalidCommand},
      {"dot dot", {cmd("..")}, PlatformError::InvalidName},
      {"dot", {cmd(".")}, PlatformError::InvalidName},
      {"slash", {cmd("a/b")}, PlatformError::InvalidName},
      {"backslash", {cmd("a\\b")}, PlatformError::InvalidName},
      {"nul", {cmd(std::string_view("a\0b", 3))}, PlatformError::InvalidName},
      {"trailing tab", {cmd("a\t")}, PlatformError::InvalidCommand},
      {"line feed", {cmd("a\nb")}, PlatformError::InvalidCommand},
      {"129-byte title", {cmd("a", title129)}, PlatformError::InvalidName},
      {"title with nul", {cmd("a", std::string_view("t\0", 2))}, PlatformError::InvalidName},
      {"duplicate", {cmd("a"), cmd("b"), cmd("a")}, PlatformError::DuplicateCommand},
      {"first failing rule decides", {cmd("a"), cmd("a"), cmd("")}, PlatformError::DuplicateCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateCommandCatalog(c.commands.data(), c.commands.size()), c.want);
  }
  // 257 commands are refused before any is looked at (they are all valid and distinct but one).
  std::vector<std::string> ids;
  for (int i = 0; i < 257; ++i) ids.push_back("c" + std::to_string(i));
  std::vector<CommandRecord> many;
  for (const std::string& id : ids) many.push_back(cmd(id));
  // 256 is the largest count accepted.
  EXPECT_EQ(validateCommandCatalog(many.data(), 256), PlatformError::Success);
  // The first record is now bad with InvalidName, yet 257 records give InvalidCommand: the count
  // is judged before any record.
  many[0] = cmd("..");
  EXPECT_EQ(validateCommandCatalog(many.data(), 257), PlatformError::InvalidCommand);

  HostDescriptor plain{};
  // With a count of 1 only the ".." record is seen, and a zeroed host descriptor does not keep the
  // name rule from applying.
  EXPECT_EQ(checkCommandCatalog(plain, many.data(), 1), PlatformError::InvalidName);
}

}  // namespace
}  // namespace ui
