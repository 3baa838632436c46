/*
 * Checks the ids that formatTimeOrderedId, issueTimeOrderedIdForTesting and makeTimeOrderedId
 * produce, and the parser that accepts them. The first test fixes the text layout for given
 * readings, and the second feeds pairs of readings through one atomic state to pin down what
 * happens when the clock stalls or steps back. The third runs the real generator on several
 * threads at once, and the last checks what parseLeaseId takes and refuses.
 */
#include "engine/support/time_ordered_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace engine::support {
namespace {

// An empty string passes, so callers check the length separately.
bool isLowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(TimeOrderedId, FormatsWallMillisAndWrappedTail) {
  struct Case { Int128 ms, ns; std::uint32_t counter; const char* want; };
  // The first 16 digits are the milliseconds, a negative value giving 0. The last 8 are the low 32
  // bits of ns plus counter: 0x100000010 + 5 = 0x100000015 leaves 00000015. A carry out of the
  // tail is dropped here and does not reach the milliseconds, as 0xFFFFFFFF + 2 with ms 1 shows.
  const Case cases[] = {
      {0, 0, 0, "000000000000000000000000"},
      {-5, 0, 1, "000000000000000000000001"},
      {0x18f2a3b4c5dLL, 0x1'0000'0010LL, 5, "0000018f2a3b4c5d00000015"},
      {1, 0xFFFFFFFFLL, 2, "000000000000000100000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTimeOrderedId(c.ms, c.ns, c.counter), c.want);
}

TEST(TimeOrderedId, AnIdThatWouldNotSortAfterTheLastIsTheLastPlusOne) {
  // Each case issues `first`, then `second`, against one fresh state.
  struct Reading { Int128 ms, ns; std::uint32_t counter; };
  struct Case {
    const char* name;
    Reading first, second;
    const char* wantSecond;
  };
  // When the second reading is not later, the whole first id goes up by one, and the second
  // reading's own values are not used. After a step back from 0x18f00001388 the id keeps that
  // millisecond and its tail goes from 20 to 21. In the wrap cases the low 32 bits of the
  // milliseconds fall from FFFFFFFF to 0 although time moved on, and the order must still hold.
  const Case cases[] = {
      {"a later millisecond", {0x18f00000000LL, 0x50, 0}, {0x18f00000001LL, 0x10, 0},
       "0000018f0000000100000010"},
      {"same millisecond, larger tail", {0x18f00000000LL, 0x10, 0}, {0x18f00000000LL, 0x20, 0},
       "0000018f0000000000000020"},
      {"same millisecond, smaller tail", {0x18f00000000LL, 0x20, 0}, {0x18f00000000LL, 0x10, 0},
       "0000018f0000000000000021"},
      {"the same readings", {0x18f00000000LL, 0x20, 3}, {0x18f00000000LL, 0x20, 3},
       "0000018f0000000000000024"},
      {"clock stepped back five seconds", {0x18f00001388LL, 0x20, 0}, {0x18f00000000LL, 0x90, 0},
       "0000018f0000138800000021"},
      {"the tail carries into the next millisecond", {0x18f00000000LL, 0xFFFFFFFFLL, 0},
       {0x18f00000000LL, 0x10, 0}, "0000018f0000000100000000"},
      {"low 32 bits of the milliseconds wrap", {0x18fFFFFFFFFLL, 0x50, 0}, {0x19000000000LL, 0x10, 0},
       "0000019000000000" "00000010"},
      {"clock stepped back across the wrap", {0x19000000001LL, 0x50, 0}, {0x18fFFFFFFFFLL, 0x10, 0},
       "0000019000000001" "00000051"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so no earlier case can push its first id upwards.
    std::atomic<std::uint64_t> last{0};
    const std::string first = issueTimeOrderedIdForTesting(last, c.first.ms, c.first.ns, c.first.counter);
    EXPECT_EQ(first, formatTimeOrderedId(c.first.ms, c.first.ns, c.first.counter));
    const std::string second = issueTimeOrderedIdForTesting(last, c.second.ms, c.second.ns, c.second.counter);
    EXPECT_EQ(second, c.wantSecond);
    // Comparing as text is enough: the ids have equal length, and in ASCII the digits sort before
    // a to f.
    EXPECT_LT(first, second);
  }
}

TEST(TimeOrderedId, IdsAreDistinctAndIncreasingAcrossThreadsAndCarryTheWallClock) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  // Sized before any thread starts, so the references the lambdas hold stay valid. Each thread
  // appends to its own vector, hence no lock.
  std::vector<std::vector<std::string>> perThread(kThreads);
  std::vector<std::thread> threads;
  for (auto& out : perThread) {
    out.reserve(kPerThread);
    threads.emplace_back([&out] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(makeTimeOrderedId());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  all.reserve(std::size_t{kThreads} * kPerThread);
  for (std::size_t t = 0; t < perThread.size(); ++t) {
    const auto& out = perThread[t];
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].size(), kTimeOrderedIdLength) << out[i];
      ASSERT_TRUE(isLowerHex(out[i])) << out[i];
      if (i > 0) {
        ASSERT_LT(out[i - 1], out[i]) << "thread " << t << " call " << i;
      }
      all.push_back(out[i]);
    }
  }
  // Sorting brings equal ids together, so a duplicate issued by two different threads shows up as
  // an adjacent pair.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kPerThread);
  const auto ms = std::stoull(makeTimeOrderedId().substr(0, 16), nullptr, 16);
  const auto now = static_cast<unsigned long long>(time(nullptr)) * 1000ULL;
  // time() counts whole seconds, so the two values can differ by nearly a second even when both
  // clocks agree; the tolerance of 5000 ms covers that.
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(now), 5000.0);
}

TEST(ParseLeaseId, AcceptsExactlyTwentyFourLowerCaseHexDigits) {
  const auto id = parseLeaseId("0123456789abcdef01234567");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(std::string(id->data(), id->size()), "0123456789abcdef01234567");
  EXPECT_TRUE(parseLeaseId(makeTimeOrderedId()).has_value());
  const char* const refused[] = {
      "0123456789Abcdef01234567",   // upper case
      "0123456789abcdef0123456",    // 23
      "0123456789abcdef012345678",  // 25
      "0123456789abcdeg01234567",   // not hex
      "",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseLeaseId(text).has_value());
  }
  // The explicit length keeps the NUL as the 24th byte. The length is therefore right, and the
  // refusal has to come from the character itself.
  EXPECT_FALSE(parseLeaseId(std::string_view("0123456789abcdef0123456\0", 24)).has_value());
}

}  // namespace
}  // namespace engine::support
