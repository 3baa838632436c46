/*
 * Checks writePipeWithDeadline on real pipes: a write that fits, a full pipe with and without a
 * deadline, and descriptors that cannot be written. The cases that wait need a non-blocking write
 * end, which makePipe sets up and fill then stuffs until not even one byte fits.
 */
#include "engine/tools/capture/pipe_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/spawn.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using support::UniqueFd;

// Each end closes with its UniqueFd, and a test can reset the read end early to play a reader that
// has gone.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe(bool nonBlockingWrite) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // The flag goes on the write end alone; the read end keeps blocking.
  if (nonBlockingWrite) {
    EXPECT_EQ(::fcntl(p.write.get(), F_SETFL, ::fcntl(p.write.get(), F_GETFL) | O_NONBLOCK), 0);
  }
  return p;
}

// Fills a non-blocking pipe until it takes nothing more.
void fill(const Pipe& p) {
  const std::string block(65536, 'x');
  while (::write(p.write.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // A pipe that refuses a large block may still have a little room, so single bytes use up the
  // rest.
  while (::write(p.write.get(), "x", 1) > 0) {
  }
}

TEST(WritePipeWithDeadline, WritesWhatOneCallTakes) {
  Pipe p = makePipe(false);
  EXPECT_THAT(writePipeWithDeadline(p.write.get(), "hello"), IsOkAndHolds(5u));
  char buffer[8];
  ASSERT_EQ(::read(p.read.get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // A deadline already passed does not stop a write that fits.
  Pipe q = makePipe(true);
  // The write is tried before the deadline is looked at, and the deadline matters once the pipe is
  // full.
  EXPECT_THAT(writePipeWithDeadline(q.write.get(), "x", support::tickMillis() - 1), IsOkAndHolds(1u));
}

TEST(WritePipeWithDeadline, AFullPipeTimesOutAtTheDeadline) {
  Pipe p = makePipe(true);
  fill(p);
  const std::int64_t deadline = support::tickMillis() + 100;
  EXPECT_THAT(writePipeWithDeadline(p.write.get(), "more", deadline), ErrorIs(Error::Timeout));
  EXPECT_GE(support::tickMillis(), deadline);
}

TEST(WritePipeWithDeadline, AFullPipeWithoutDeadlineWaitsForRoom) {
  Pipe p = makePipe(true);
  fill(p);
  std::atomic<bool> drained{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buffer[65536];
    // One read of up to 65536 bytes makes room, which wakes the writer's poll.
    drained = ::read(p.read.get(), buffer, sizeof buffer) > 0;
  });
  auto wrote = writePipeWithDeadline(p.write.get(), "more");
  reader.join();
  EXPECT_TRUE(drained);
  EXPECT_THAT(wrote, IsOkAndHolds(4u));
}

TEST(WritePipeWithDeadline, AGoneReaderAndABadDescriptorFail) {
  // Without this the write to a pipe with no reader would raise SIGPIPE and end the test process
  // instead of failing with EPIPE.
  support::ignoreSigpipeOnce();
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    Pipe p = makePipe(nonBlocking);
    p.read.reset();
    EXPECT_THAT(writePipeWithDeadline(p.write.get(), "x", support::tickMillis() + 1000),
                ErrorIs(Error::WriteFailed));
  }
  EXPECT_THAT(writePipeWithDeadline(-1, "x"), ErrorIs(Error::WriteFailed));
  Pipe p = makePipe(false);
  EXPECT_THAT(writePipeWithDeadline(p.write.get(), ""), ErrorIs(Error::WriteFailed));
}

}  // namespace
}  // namespace engine::tools
