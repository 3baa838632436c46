// Line reading and writing of stdio sessions over real pipes the test holds the other ends of.
#include "engine/mcp/mcp_stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/clock.h"
#include "engine/support/spawn.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::mcp {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// A session over two pipes: the test writes what the server would print into `serverOut` and
// reads what the client sent from `serverIn`.
class McpStdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    serverIn_ = in[0];
    serverOut_ = out[1];
    auto made = makeMcpStdioSession(in[1], out[0]);
    ASSERT_TRUE(made.has_value());
    session_ = std::move(*made);
  }
  void TearDown() override {
    session_.reset();
    if (serverIn_ >= 0) ::close(serverIn_);
    closeServerOutput();
  }
  void print(std::string_view bytes) const {
    ASSERT_EQ(::write(serverOut_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeServerOutput() {
    if (serverOut_ >= 0) ::close(serverOut_);
    serverOut_ = -1;
  }
  std::expected<std::string, Error> readSpooled() {
    auto spool = tools::openToolCaptureSpool(tmp_.path(), tools::kCaptureLimitMcpBytes);
    if (!spool) return std::unexpected(spool.error());
    if (auto read = readMcpStdioMessage(*session_, *spool); !read) return std::unexpected(read.error());
    if (spool->captured == 0) return std::string();
    if (auto sealed = tools::finishToolCaptureSpool(*spool); !sealed) return std::unexpected(sealed.error());
    return tools::readCaptureSpoolRange(*spool, 0, spool->captured);
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<McpSession> session_;
  int serverIn_ = -1;
  int serverOut_ = -1;
};

TEST_F(McpStdioTest, TwoMessagesInOneReadAreReturnedOneAfterTheOther) {
  print("{\"a\":1}\n{\"b\":2}\n\n{\"c\":3}");
  closeServerOutput();
  EXPECT_THAT(readSpooled(), IsOkAndHolds(std::string(R"({"a":1})")));
  // The rest was read with the first message: it stays pending.
  EXPECT_EQ(session_->pending.substr(session_->scan), "{\"b\":2}\n\n{\"c\":3}");
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(std::string(R"({"b":2})")));
  EXPECT_THAT(readSpooled(), IsOkAndHolds(std::string()));  // an empty line
  // The last line has no line feed: it is still a message, then the output has ended.
  EXPECT_THAT(readSpooled(), IsOkAndHolds(std::string(R"({"c":3})")));
  EXPECT_THAT(readSpooled(), ErrorIs(Error::EndOfStream));
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), ErrorIs(Error::EndOfStream));
}

TEST_F(McpStdioTest, ALineSplitAcrossReadsIsAssembledInOrderOutsideThePendingBuffer) {
  std::thread server([this] {
    for (std::string_view piece : std::array<std::string_view, 3>{"{\"long\":\"", "x", "\"}\n{\"next\":1}\n"}) {
      print(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_THAT(readSpooled(), IsOkAndHolds(std::string(R"({"long":"x"})")));
  server.join();
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(std::string(R"({"next":1})")));
  EXPECT_TRUE(session_->pending.empty());
  EXPECT_EQ(session_->scan, 0u);
}

TEST_F(McpStdioTest, ConsumedBytesAreMovedDownOnlyPast4096) {
  const std::string small(100, 's');
  const std::string large(5000, 'l');
  print(small + "\n" + large + "\nrest");
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(small));
  EXPECT_EQ(session_->scan, 101u);  // left where it was
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(large));
  EXPECT_EQ(session_->scan, 0u);  // more than 4096 consumed: moved down
  EXPECT_EQ(session_->pending, "rest");
}

TEST_F(McpStdioTest, ALongLineReadInGrowingPiecesComesBackWhole) {
  const std::string first(3 << 20, 'a');
  const std::string second(1 << 20, 'b');
  std::thread server([&] {
    // The first line alone in the pipe's bytes so far, then the second with the start of a
    // third behind it.
    print(first + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    print(second + "\n{\"third\":3}\n");
  });
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(first));
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(second));
  server.join();
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), IsOkAndHolds(std::string(R"({"third":3})")));
  EXPECT_EQ(session_->pending.substr(session_->scan), "");
}

TEST_F(McpStdioTest, ADeadlineOrAnAbortEndsASilentWait) {
  session_->deadlineMs = support::tickMillis() + 150;
  EXPECT_THAT(readSpooled(), ErrorIs(Error::Timeout));
  session_->deadlineMs.reset();
  support::AbortFlag abort{support::kAbortBit};
  session_->abortFlag = &abort;
  EXPECT_THAT(readSpooled(), ErrorIs(Error::Aborted));
  session_->abortFlag = nullptr;
  EXPECT_FALSE(waitMcpPipeReadable(*session_));
  print("x");
  EXPECT_TRUE(waitMcpPipeReadable(*session_));
}

TEST_F(McpStdioTest, AClosedOutputCountsAsReadable) {
  closeServerOutput();
  EXPECT_TRUE(waitMcpPipeReadable(*session_));
}

TEST_F(McpStdioTest, AWriteIntoAFullPipePastItsDeadlineIsTimeout) {
  EXPECT_TRUE(session_->nonBlockingInput);
  EXPECT_THAT(sendMcpStdioMessage(*session_, "{\"ping\":1}"), IsOk());
  char got[32] = {};
  ASSERT_EQ(::read(serverIn_, got, sizeof got), 11);
  EXPECT_EQ(std::string_view(got, 11), "{\"ping\":1}\n");
  // Nobody reads: a message larger than the pipe blocks until the deadline.
  session_->deadlineMs = support::tickMillis() + 100;
  EXPECT_THAT(sendMcpStdioMessage(*session_, std::string(4 << 20, 'w')), ErrorIs(Error::Timeout));
  session_->deadlineMs = support::tickMillis() - 1;
  EXPECT_THAT(sendMcpStdioMessage(*session_, "{}"), ErrorIs(Error::Timeout));
}

TEST_F(McpStdioTest, AWriteToAServerThatWentAwayIsWriteFailed) {
  ::close(serverIn_);
  serverIn_ = -1;
  EXPECT_THAT(sendMcpStdioMessage(*session_, "{}"), ErrorIs(Error::WriteFailed));
}

TEST_F(McpStdioTest, TheInMemoryReaderRefusesALineOfMoreThan64MiB) {
  std::thread server([this] {
    const std::string block(1 << 20, 'z');
    for (int i = 0; i <= 64; ++i) {
      if (::write(serverOut_, block.data(), block.size()) < 0) return;  // the reader gave up
    }
  });
  EXPECT_THAT(readMcpStdioMessageInMemory(*session_), ErrorIs(Error::ResponseTooLarge));
  support::ignoreSigpipeOnce();
  session_.reset();  // the writer's next write fails
  server.join();
}

}  // namespace
}  // namespace engine::mcp
