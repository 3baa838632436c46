/*
 * Tests the framing at three levels: the header text, the scan of fixed byte strings, and the
 * reader on real pipes. The scan and reader tests walk tables of cases, with SCOPED_TRACE naming
 * the case that failed. Pipe cases run twice, in one write and byte by byte, because the split of
 * the input must not change the bodies or the reason for the end. The last test keeps its pipe
 * open, so that the end can come only from the stop check.
 */
#include "engine/lsp/lsp_framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "engine/support/spawn.h"

namespace engine::lsp {
namespace {

using Kind = LspFrameScan::Kind;
using support::UniqueFd;

TEST(FormatLspHeader, WritesTheLengthLine) {
  EXPECT_EQ(formatLspHeader(0), "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(formatLspHeader(123), "Content-Length: 123\r\n\r\n");
}

TEST(ScanLspFrame, ReadsTheLengthFromAnyHeaderLine) {
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::size_t header, body;
  };
  // The header column counts the blank line: "content-length: 5" is 17 bytes plus 4, so 21. With
  // the content type first it is 55 + 2 + 17 + 4 = 78. The pairs at 67108864 and 67108865, and at
  // 8192 and 8193 bytes, pin both limits as inclusive.
  const Case cases[] = {
      {"lower case name", "content-length: 5\r\n\r\nhello", Kind::Message, 21, 5},
      {"content type first",
       "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}",
       Kind::Message, 78, 2},
      {"blanks and tabs", "  Content-Length \t:\t 3 \r\n\r\nabcdef", Kind::Message, 27, 3},
      {"the first length line wins", "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", Kind::Message, 40, 1},
      {"empty body", "Content-Length: 0\r\n\r\n", Kind::Message, 21, 0},
      {"body incomplete", "Content-Length: 5\r\n\r\nhell", Kind::NeedMore, 21, 5},
      {"header incomplete", "Content-Length: 5\r\n", Kind::NeedMore, 0, 0},
      {"only a content type", "Content-Type: x\r\n\r\nContent-Length: 1\r\n\r\nz", Kind::SkipHeader, 19, 0},
      {"length not a number", "Content-Length: five\r\n\r\n", Kind::SkipHeader, 24, 0},
      {"length signed", "Content-Length: +5\r\n\r\nhello", Kind::SkipHeader, 22, 0},
      {"largest body", "Content-Length: 67108864\r\n\r\n", Kind::NeedMore, 28, 67108864},
      {"one past the largest body", "Content-Length: 67108865\r\n\r\n", Kind::BodyTooLarge, 28, 0},
      {"8192 bytes without an end", std::string(8192, 'x'), Kind::NeedMore, 0, 0},
      {"8193 bytes without an end", std::string(8193, 'x'), Kind::HeaderTooLong, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LspFrameScan scan = scanLspFrame(c.bytes);
    EXPECT_EQ(scan.kind, c.kind);
    EXPECT_EQ(scan.headerBytes, c.header);
    // For the other kinds bodyBytes has no meaning, so the table's 0 is not compared.
    if (c.kind == Kind::Message || c.kind == Kind::NeedMore) {
      EXPECT_EQ(scan.bodyBytes, c.body);
    }
  }
}

// The bodies a reader hands out for bytes written into a pipe (in one write, or one byte at a
// time), and how it ended once the writer closed.
struct Reading {
  std::vector<std::string> bodies;
  LspReaderEnd end = LspReaderEnd::None;
};

Reading readThroughPipe(const std::string& bytes, bool byteAtATime) {
  int fds[2];
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
  // Reading cannot do.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Writes from a second thread because a pipe holds a bounded amount: a single thread could block
  // in write with nobody reading.
  std::thread writer([&] {
    // Cases that end on a limit close the read end while bytes may remain. The write then raises
    // SIGPIPE, which by default kills the process; ignored, it becomes an error that ends the
    // loop.
    support::ignoreSigpipeOnce();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const std::size_t n = byteAtATime ? 1 : rest.size();
      const ssize_t w = ::write(writeEnd.get(), rest.data(), n);
      if (w <= 0) break;  // the reader gave up
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    // Closing the write end is what gives the reader its end of stream; without it the blocking
    // read would wait forever.
    writeEnd.reset();
  });
  // Each body is copied into the result, since the view dies at the following next().
  Reading r;
  LspFrameReader reader(readEnd.get());
  while (auto body = reader.next()) r.bodies.emplace_back(*body);
  r.end = reader.end();
  // Must come before the join: a writer blocked on a full pipe is released only when the read end
  // closes.
  readEnd.reset();
  writer.join();
  return r;
}

TEST(LspFrameReader, AssemblesFramesHoweverTheyArrive) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> bodies;
    LspReaderEnd end;
  };
  // With its 25-byte header this makes 20025 bytes, so at least three reads of 8192 are needed and
  // the buffer has to grow on the way.
  const std::string big(20000, 'b');
  // In the 9000-byte case the frame in front is still delivered; the limit counts only the bytes
  // after it.
  const Case cases[] = {
      {"two frames", "Content-Length: 2\r\n\r\n{}content-length: 5\r\n\r\nhello", {"{}", "hello"},
       LspReaderEnd::EndOfStream},
      {"a body over many reads", "Content-Length: 20000\r\n\r\n" + big, {big}, LspReaderEnd::EndOfStream},
      {"a skipped header block", "Content-Type: x\r\n\r\nContent-Length: 1\r\n\r\nz", {"z"},
       LspReaderEnd::EndOfStream},
      {"9000 bytes without a blank line", "Content-Length: 1\r\n\r\na" + std::string(9000, 'x'), {"a"},
       LspReaderEnd::HeaderTooLong},
      {"a length above 64 MiB", "Content-Length: 67108865\r\n\r\nxyz", {}, LspReaderEnd::BodyTooLarge},
      {"the end inside a body", "Content-Length: 10\r\n\r\nabc", {}, LspReaderEnd::EndOfStream},
  };
  for (const bool byteAtATime : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (byteAtATime ? ", byte at a time" : ", one write"));
      const Reading r = readThroughPipe(c.bytes, byteAtATime);
      EXPECT_EQ(r.bodies, c.bodies);
      EXPECT_EQ(r.end, c.end);
    }
  }
}

TEST(LspFrameReader, EndsAnIdleReadWhenTheStopCheckSaysSo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  ASSERT_EQ(::write(writeEnd.get(), "Content-Length: 1\r\n\r\nx", 23), 23);
  // Atomic because the check runs on the test's thread while the stopper thread reads the count
  // and sets the flag.
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  LspFrameReader reader(readEnd.get(), [&] {
    ++asked;
    return stop.load();
  });
  const auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "x");
  // Three questions prove an idle wait: one before the first read, one on entering the second
  // wait, and one after about 100 ms without data. Setting the flag sooner could end the reader
  // before it had waited at all.
  std::thread stopper([&] {
    // The reader is idle on an open pipe: only the stop check can end it.
    while (asked.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  EXPECT_FALSE(reader.next().has_value());
  stopper.join();
  EXPECT_EQ(reader.end(), LspReaderEnd::Stopped);
  EXPECT_FALSE(reader.next().has_value());  // and stays ended
}

}  // namespace
}  // namespace engine::lsp
