// Recording may never end the application, not even when memory has run out: the recorder's
// messages are written without allocating. This binary's operator new refuses every allocation
// while a test asks it to.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "ui/runtime/io_interface.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/session_recorder.h"

namespace {
thread_local bool gRefuseAllocations = false;
}  // namespace

namespace {
void* allocate(std::size_t size) noexcept { return gRefuseAllocations ? nullptr : std::malloc(size == 0 ? 1 : size); }
void* allocateOrThrow(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every plain form, so that no allocation of this program is the sanitizer's while its release is
// ours; the aligned forms stay the sanitizer's, both ways.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ui {
namespace {

using namespace journal_testing;

SessionRecordingStart recordingTo(const std::string& path, IoInterface io) {
  SessionRecordingStart start{};
  start.io = io;
  start.journalPath = Text(path);
  start.platformName = Text("null");
  start.appName = Text("orvane");
  start.windowWidth = 1180;
  start.windowHeight = 760;
  return start;
}

TEST(RecorderOutOfMemory, ItsMessagesAreWrittenWithoutAllocating) {
  testing_support::TempDir dir;
  FailingIo failing(posixIo());
  const std::string path = dir.file("s.journal");
  const SessionRecordingStart start = recordingTo(path, failing.io());
  testing::internal::CaptureStderr();
  SessionRecorderPtr r = startSessionRecording(start);
  ASSERT_NE(r, nullptr);
  failing.failCall(IoCall::pwrite, PlatformError::NoSpaceLeft, 1, true);

  // A write fails while nothing can be allocated: recording stops with its line, once.
  gRefuseAllocations = true;
  stageJournalEvent(*r, makePlatformEvent(PlatformEventKind::wake));
  commitJournalEvent(*r);
  writeJournalCheckpoint(*r, 1, 2);
  gRefuseAllocations = false;

  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "session recording to " + path +
                "\nsession recording failed and stopped: NoSpaceLeft (the partial journal has no end record; replay "
                "will refuse it)\n");
  EXPECT_TRUE(r->stopped);
}

TEST(RecorderOutOfMemory, TheSealLineIsWrittenWithoutAllocating) {
  testing_support::TempDir dir;
  const std::string path = dir.file("s.journal");
  const SessionRecordingStart start = recordingTo(path, posixIo());
  testing::internal::CaptureStderr();
  SessionRecorderPtr r = startSessionRecording(start);
  ASSERT_NE(r, nullptr);
  stageJournalEvent(*r, makePlatformEvent(PlatformEventKind::wake));
  commitJournalEvent(*r);
  gRefuseAllocations = true;
  finishSessionRecording(r.get(), true);
  gRefuseAllocations = false;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("session journal sealed: 1 events, 0 effect results, "), std::string::npos) << err;
  EXPECT_TRUE(r->sealed);
}

}  // namespace
}  // namespace ui
