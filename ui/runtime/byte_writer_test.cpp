/*
 * Drives the writer with buffers of two to four bytes, so that a few characters reach each edge:
 * exactly full, too large to buffer, a failing drain and no drain at all. Sink records each drain
 * call as a separate string, which shows where the pieces were cut as well as their content.
 */
#include "ui/runtime/byte_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

struct Sink {
  std::vector<std::string> drains;
  PlatformError fail = PlatformError::Success;
  static PlatformError drain(void* context, const char* bytes, std::size_t length) {
    auto* self = static_cast<Sink*>(context);
    // A failing sink records nothing, as if no byte had been consumed.
    if (self->fail != PlatformError::Success) return self->fail;
    self->drains.emplace_back(bytes, length);
    return PlatformError::Success;
  }
};

TEST(ByteWriter, BuffersUntilFullThenDrainsLargePiecesDirectly) {
  Sink sink;
  char buffer[4];
  ByteWriter out{buffer, sizeof buffer, 0, &sink, &Sink::drain};
  EXPECT_EQ(out.write(Text("ab")), PlatformError::Success);
  EXPECT_EQ(out.write(Text("cd")), PlatformError::Success);  // exactly full: nothing drained yet
  EXPECT_TRUE(sink.drains.empty());
  EXPECT_EQ(out.write(Text("e")), PlatformError::Success);
  EXPECT_EQ(out.write(Text("fghij")), PlatformError::Success);  // larger than the buffer: straight through
  EXPECT_EQ(out.writeUnsigned(18446744073709551615u), PlatformError::Success);
  EXPECT_EQ(out.flush(), PlatformError::Success);
  std::string all;
  for (const std::string& d : sink.drains) all += d;
  EXPECT_EQ(all, "abcdefghij18446744073709551615");
  // "e" pushes out the full "abcd"; "fghij" first pushes out "e", then bypasses the buffer, as do
  // the 20 digits. The final flush finds nothing left.
  EXPECT_EQ((std::vector<std::string>{"abcd", "e", "fghij", "18446744073709551615"}), sink.drains);
}

TEST(ByteWriter, DrainErrorIsAnsweredAndTheBufferKept) {
  Sink sink;
  sink.fail = PlatformError::WriteFailed;
  char buffer[2];
  ByteWriter out{buffer, sizeof buffer, 0, &sink, &Sink::drain};
  EXPECT_EQ(out.write(Text("ab")), PlatformError::Success);
  EXPECT_EQ(out.write(Text("c")), PlatformError::WriteFailed);
  EXPECT_EQ(out.buffered().view(), "ab");
  EXPECT_EQ(out.flush(), PlatformError::WriteFailed);
}

TEST(ByteWriter, WithoutDrainIsABoundedBuffer) {
  char buffer[3];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_EQ(out.write(Text("ab")), PlatformError::Success);
  // Two bytes do not fit in the one left, and none is stored, so the single 'c' still fits
  // afterwards.
  EXPECT_EQ(out.write(Text("cd")), PlatformError::NoSpaceLeft);
  EXPECT_EQ(out.writeByte('c'), PlatformError::Success);
  EXPECT_EQ(out.buffered().view(), "abc");
  EXPECT_EQ(out.flush(), PlatformError::Success);
}

}  // namespace
}  // namespace ui
