// A record thread's body may keep request buffers of a few hundred KiB on its stack, as the
// sign-in and refresh workers do, even when the user's stack limit makes the default far smaller.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/thread/record_thread.h"
#include "tests/support/default_thread_stack.h"

namespace platform {
namespace {

// More than the workers' fixed buffers together, with room for the calls made over them.
constexpr std::size_t kBufferBytes = std::size_t{480} << 10;

struct Filled {
  std::size_t sum = 0;
};

// Writes every byte of a stack buffer of kBufferBytes, then reads them back.
void* fillStack(void* record) {
  volatile unsigned char buffer[kBufferBytes];
  for (std::size_t i = 0; i < kBufferBytes; ++i) buffer[i] = static_cast<unsigned char>(i);
  std::size_t sum = 0;
  for (std::size_t i = 0; i < kBufferBytes; i += 4096) sum += buffer[i];
  static_cast<Filled*>(record)->sum = sum + 1;
  return nullptr;
}

TEST(RecordThreadStack, ABodyWithLargeStackBuffersRunsUnderASmallStackLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child of its own: a stack too small ends that process with a fault, not this one.
  EXPECT_EXIT(
      {
        testing_support::DefaultThreadStack small(std::size_t{128} << 10);
        if (!small.ok()) std::_Exit(2);
        Filled filled;
        RecordThread thread;
        if (!thread.start(&fillStack, &filled)) std::_Exit(3);
        thread.join();
        std::_Exit(filled.sum != 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
