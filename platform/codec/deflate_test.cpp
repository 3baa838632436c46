/*
 * Compresses small, repetitive and random inputs with deflateZlib and checks the result by
 * inflating it and by comparing it with zlib's compress2 at level 6. Further tests cover an output
 * buffer that is too small and the memory hooks, where each allocation in turn is refused and
 * every block must still be returned.
 */
#include "platform/codec/deflate.h"

#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

// Leaves one byte of room beyond the expected size, so a stream that holds one byte too many still
// inflates and then fails the caller's comparison. The result is cut to the length that uncompress
// reports.
std::vector<std::uint8_t> inflateAll(const std::uint8_t* bytes, std::size_t n, std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 1);
  uLongf length = out.size();
  EXPECT_EQ(uncompress(out.data(), &length, bytes, n), Z_OK);
  out.resize(length);
  return out;
}

TEST(Deflate, StreamsAreStandardZlibAtTheDefaultLevel) {
  std::mt19937 random(7);
  struct Case { std::string name; std::vector<std::uint8_t> input; };
  std::vector<Case> cases = {{"empty", {}}, {"one byte", {42}}, {"repeats", std::vector<std::uint8_t>(100000, 'a')}};
  std::vector<std::uint8_t> noise(300000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  cases.push_back({"noise", noise});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Random bytes don't shrink and the stream adds its own framing, so the buffer is larger than
    // the input: 300,000 bytes get 338,524.
    std::vector<std::uint8_t> out(c.input.size() + c.input.size() / 8 + 1024);
    std::size_t n = 0;
    ASSERT_EQ(deflateZlib(c.input.data(), c.input.size(), out.data(), out.size(), &n), DeflateStatus::ok);
    // The 2-byte header and the 4-byte Adler-32 alone make 6 bytes.
    ASSERT_GE(n, 6u);
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x9C);
    EXPECT_EQ(inflateAll(out.data(), n, c.input.size()), c.input);
    // Byte for byte what zlib's own default compress gives.
    std::vector<std::uint8_t> reference(compressBound(c.input.size()));
    uLongf referenceLength = reference.size();
    ASSERT_EQ(compress2(reference.data(), &referenceLength, c.input.data(), c.input.size(), 6), Z_OK);
    reference.resize(referenceLength);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), reference);
  }
}

TEST(Deflate, AStreamLargerThanTheBufferIsRefused) {
  // 10,000 random bytes can't be squeezed into the 5,000 offered, which forces the refusal.
  std::vector<std::uint8_t> noise(10000);
  std::mt19937 random(3);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> out(5000);
  // A value other than 0, to show that a failed call resets the count.
  std::size_t n = 99;
  EXPECT_EQ(deflateZlib(noise.data(), noise.size(), out.data(), out.size(), &n), DeflateStatus::noSpace);
  EXPECT_EQ(n, 0u);
  // With no capacity at all the loop in deflateZlib stops before its first call of deflate.
  EXPECT_EQ(deflateZlib(noise.data(), noise.size(), out.data(), 0, &n), DeflateStatus::noSpace);
}

struct Books {
  // Blocks handed out and not yet released; it must be back at 0 after every call, failed or not.
  int live = 0;
  int refuseAt = 0;  // refuse the nth allocation (1-based); 0 none
  int calls = 0;
};

TEST(Deflate, WorkingMemoryComesFromTheHooks) {
  Books books;
  // The hooks are plain function pointers, so the lambdas capture nothing and reach their books
  // through the context.
  DeflateMemory memory{&books,
                       [](void* ctx, std::size_t size) -> void* {
                         auto* b = static_cast<Books*>(ctx);
                         // Counts before comparing, so the first allocation is number 1 and a
                         // refuseAt of 0 never matches.
                         if (++b->calls == b->refuseAt) return nullptr;
                         ++b->live;
                         return std::malloc(size);
                       },
                       [](void* ctx, void* block) {
                         --static_cast<Books*>(ctx)->live;
                         std::free(block);
                       }};
  const std::string text(5000, 'x');
  std::vector<std::uint8_t> out(6000);
  std::size_t n = 0;
  ASSERT_EQ(deflateZlib(text.data(), text.size(), out.data(), out.size(), &n, &memory), DeflateStatus::ok);
  EXPECT_GT(books.calls, 0);
  EXPECT_EQ(books.live, 0);
  // The successful run above tells how many allocations there are. Each round refuses the kth with
  // fresh books, so books.calls stays fixed as the bound; the k - 1 blocks granted before it must
  // all be released.
  for (int k = 1; k <= books.calls; ++k) {
    SCOPED_TRACE(k);
    Books refused{0, k, 0};
    memory.context = &refused;
    EXPECT_EQ(deflateZlib(text.data(), text.size(), out.data(), out.size(), &n, &memory), DeflateStatus::outOfMemory);
    EXPECT_EQ(refused.live, 0);
  }
}

}  // namespace
}  // namespace platform::codec
