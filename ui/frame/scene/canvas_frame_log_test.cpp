#include "ui/frame/scene/canvas_frame_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace ui::frame {
namespace {

std::string readBack(std::FILE* f) {
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
  return out;
}

// A stream whose write calls fail from a given call on (0: never), keeping what it took.
struct Sink {
  int failFrom;
  int calls = 0;
  std::string taken;
};

ssize_t sinkWrite(void* cookie, const char* data, size_t size) {
  Sink& s = *static_cast<Sink*>(cookie);
  if (s.failFrom != 0 && ++s.calls >= s.failFrom) {
    errno = ENOSPC;
    return 0;  // a cookie stream's write reports an error as 0 bytes taken
  }
  s.taken.append(data, size);
  return static_cast<ssize_t>(size);
}

std::FILE* openSink(Sink& s) {
  cookie_io_functions_t io{};
  io.write = sinkWrite;
  std::FILE* f = fopencookie(&s, "w", io);
  if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

TEST(CanvasFrameLog, AWarningIsOneLineWithTheScopeInParentheses) {
  const std::string longMessage(300, 'm');
  for (const std::string& message : {std::string("text layout plan capacity exceeded"), longMessage}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(writeCanvasFrameWarning(f, message), 0);
    EXPECT_EQ(readBack(f), "warning(orbel_canvas_frame): " + message + "\n");
    std::fclose(f);
  }
  // The scope alone, plain and coloured.
  for (const bool colour : {false, true}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    CanvasLogWriter w{f, colour, {}};
    EXPECT_EQ(writeCanvasFrameLogScope(w, "orbel_canvas_frame"), 0);
    EXPECT_EQ(flushCanvasLog(w), 0);
    EXPECT_EQ(readBack(f), colour ? "(\x1b[2morbel_canvas_frame\x1b[0m)" : "(orbel_canvas_frame)");
    std::fclose(f);
  }
}

// A write that fails ends the line there: nothing after it reaches the stream, and the error is
// answered.
TEST(CanvasFrameLog, AWriteErrorAbandonsTheRestOfTheLine) {
  const std::string message(300, 'm');
  const std::string line = "warning(orbel_canvas_frame): " + message + "\n";
  const struct {
    int failFrom;
    std::size_t kept;  // bytes the stream took before the failure
  } cases[] = {{1, 0}, {2, 128}, {3, 256}, {0, line.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failFrom);
    Sink sink{c.failFrom, 0, {}};
    std::FILE* f = openSink(sink);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(writeCanvasFrameWarning(f, message), c.failFrom == 0 ? 0 : ENOSPC);
    EXPECT_EQ(sink.taken, line.substr(0, c.kept));
    std::fclose(f);
  }
  // The scope's own error comes back to its caller.
  Sink full{1, 0, {}};
  std::FILE* f = openSink(full);
  ASSERT_NE(f, nullptr);
  CanvasLogWriter w{f, false, {}};
  ASSERT_EQ(appendCanvasLog(w, std::string(128, 'x')), 0);
  EXPECT_EQ(writeCanvasFrameLogScope(w, "orbel_canvas_frame"), ENOSPC);
  EXPECT_EQ(appendCanvasLog(w, "more"), ENOSPC);
  EXPECT_EQ(full.taken, "");
  std::fclose(f);
}

}  // namespace
}  // namespace ui::frame
