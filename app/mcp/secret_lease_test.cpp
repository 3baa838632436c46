#include "app/mcp/secret_lease.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::mcp {
namespace {

using testing::ElementsAre;
using testing_support::ErrorIs;

// Revision r's secret is 64 bytes of one letter, so a torn read shows as mixed letters.
std::string secretOf(std::uint64_t revision) { return std::string(64, static_cast<char>('a' + revision % 26)); }

TEST(SecretLease, ReadersSeeWholeOldOrNewSecretsWhileRefreshesInstall) {
  const std::uint64_t liveBefore = liveSharedSecretsForTesting();
  McpSecretLease* lease = createSecretLease(posixStoreIo(), "mcp-1", secretOf(0), 1, 0);
  ASSERT_NE(lease, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> torn{0}, reads{0};
  std::atomic<int> readersReading{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    retainSecretLease(*lease);
    readers.emplace_back([&] {
      bool first = true;
      while (!stop.load()) {
        McpSharedSecret* s = takeCurrentSecret(*lease);
        const std::string_view bytes = s->bytes.view();
        if (bytes != secretOf(s->tokenRevision)) torn.fetch_add(1);
        dropSharedSecret(s);
        reads.fetch_add(1);
        if (first) readersReading.fetch_add(1);
        first = false;
      }
      releaseSecretLease(lease);
    });
  }
  // The installs start once every reader is reading, so on a loaded machine the readers
  // cannot all be scheduled only after the last install.
  while (readersReading.load() < 8) std::this_thread::yield();
  for (std::uint64_t r = 1; r <= 1000; ++r) {
    retainSecretLease(*lease);  // the refresh's hold
    McpRefreshCompletion c{lease, makeSharedSecret(secretOf(r), 1, r)};
    ASSERT_NE(c.secret, nullptr);
    installRefreshedSecret(c);
    EXPECT_EQ(c.secret, nullptr);
    discardRefreshedSecret(c);
  }
  // And at least one more read follows the last install before the readers stop.
  const std::uint64_t readsAfterInstalls = reads.load();
  while (reads.load() == readsAfterInstalls) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  McpSharedSecret* last = takeCurrentSecret(*lease);
  EXPECT_EQ(last->tokenRevision, 1000u);
  dropSharedSecret(last);
  EXPECT_EQ(lease->references.load(), 1u);
  releaseSecretLease(lease);
  EXPECT_EQ(liveSharedSecretsForTesting(), liveBefore) << "every secret was freed";
}

TEST(SecretLease, AHolderKeepsTheOldSecretUntilItDropsIt) {
  McpSecretLease* lease = createSecretLease(posixStoreIo(), "mcp-1", "old", 1, 1);
  ASSERT_NE(lease, nullptr);
  McpSharedSecret* held = takeCurrentSecret(*lease);
  retainSecretLease(*lease);
  McpRefreshCompletion c{lease, makeSharedSecret("new", 1, 2)};
  installRefreshedSecret(c);
  EXPECT_EQ(held->bytes.view(), "old");
  EXPECT_EQ(held->references.load(), 1u);
  dropSharedSecret(held);
  McpSharedSecret* now = takeCurrentSecret(*lease);
  EXPECT_EQ(now->bytes.view(), "new");
  dropSharedSecret(now);
  discardRefreshedSecret(c);
  // A refresh that never installs clears replacement-pending and gives its hold back.
  retainSecretLease(*lease);
  lease->replacementPending = 1;
  McpRefreshCompletion unused{lease, makeSharedSecret("unused", 1, 3)};
  discardRefreshedSecret(unused);
  EXPECT_EQ(lease->replacementPending, 0);
  EXPECT_EQ(lease->references.load(), 1u);
  // The last release frees a pending demand as well.
  lease->demand.scopes = {"a long scope past the string's own buffer", "b"};
  lease->demand.listPresent = 1;
  lease->demand.pending = 1;
  releaseSecretLease(lease);
}

// Installing makes the prepared secret current and clears replacement-pending, so that the
// lease takes the next refresh; the discard after it leaves the installed secret to the lease
// and gives back only the refresh's reference.
TEST(SecretLease, AnInstallClearsReplacementPendingAndTheDiscardAfterItKeepsTheSecret) {
  McpSecretLease* lease = createSecretLease(posixStoreIo(), "mcp-1", "old", 1, 1);
  ASSERT_NE(lease, nullptr);
  retainSecretLease(*lease);
  lease->replacementPending = 1;
  McpRefreshCompletion c{lease, makeSharedSecret("new", 1, 2)};
  McpSharedSecret* prepared = c.secret;
  installRefreshedSecret(c);
  EXPECT_EQ(lease->current, prepared);
  EXPECT_EQ(lease->replacementPending, 0);
  EXPECT_EQ(c.secret, nullptr);
  discardRefreshedSecret(c);
  EXPECT_EQ(c.lease, nullptr);
  EXPECT_EQ(lease->references.load(), 1u);
  ASSERT_EQ(lease->current, prepared);
  EXPECT_EQ(prepared->references.load(), 1u);
  EXPECT_EQ(prepared->bytes.view(), "new");
  releaseSecretLease(lease);
}

// A secret made from an allocator goes back to it, its bytes overwritten with zeros before their
// block is freed; a refused block leaves nothing.
struct WipeCheckingAllocator {
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    auto* a = static_cast<WipeCheckingAllocator*>(self);
    if (a->refuseNext) {
      a->refuseNext = false;
      return nullptr;
    }
    ++a->live;
    return a->inner.allocator().allocate(size, alignment);
  }
  static void free(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* a = static_cast<WipeCheckingAllocator*>(self);
    if (size == a->secretSize) a->wipedBeforeFree = std::string(static_cast<const char*>(block), size) == std::string(size, '\0');
    --a->live;
    a->inner.allocator().free(block, size, alignment);
  }
  TestStateAllocator inner;
  std::size_t secretSize = 0;
  bool wipedBeforeFree = false;
  bool refuseNext = false;
  int live = 0;
  StateAllocator table{this, allocate, nullptr, free};
};

TEST(SecretLease, ASharedSecretIsWipedAndGivenBackToItsAllocator) {
  WipeCheckingAllocator a;
  const std::string token = "refreshed-access-token";
  a.secretSize = token.size();
  McpSharedSecret* s = makeSharedSecret(token, 3, 4, a.table);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(a.live, 2);  // the holder and its bytes
  EXPECT_EQ(s->bytes.view(), token);
  s->references.fetch_add(1);
  dropSharedSecret(s);
  EXPECT_EQ(a.live, 2);  // still held once
  dropSharedSecret(s);
  EXPECT_EQ(a.live, 0);
  EXPECT_TRUE(a.wipedBeforeFree);
  EXPECT_EQ(a.inner.liveBlocks(), 0u);

  // No block for no bytes.
  McpSharedSecret* empty = makeSharedSecret("", 1, 1, a.table);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_EQ(a.live, 1);
  dropSharedSecret(empty);

  // The bytes refused; then the holder refused, after the bytes were copied (and are wiped).
  a.refuseNext = true;
  EXPECT_EQ(makeSharedSecret(token, 1, 1, a.table), nullptr);
  const StateAllocator holderRefused{&a,
                                     [](void* self, std::size_t size, std::size_t alignment) -> void* {
                                       if (size == sizeof(McpSharedSecret)) return nullptr;
                                       return WipeCheckingAllocator::allocate(self, size, alignment);
                                     },
                                     nullptr, WipeCheckingAllocator::free};
  a.wipedBeforeFree = false;
  EXPECT_EQ(makeSharedSecret(token, 1, 1, holderRefused), nullptr);
  EXPECT_TRUE(a.wipedBeforeFree);
  EXPECT_EQ(a.live, 0);
  EXPECT_EQ(a.inner.liveBlocks(), 0u);
}

TEST(SortUniqueStrings, MergesSortsAndBoundsAt128) {
  std::pmr::memory_resource* heap = std::pmr::get_default_resource();
  const std::string_view first[] = {"b", "a", "ab"};
  const std::string_view second[] = {"a", "c", "c"};
  EXPECT_THAT(sortUniqueStrings(heap, first, second), IsOkAndHolds(ElementsAre("a", "ab", "b", "c")));
  std::vector<std::string> texts;
  for (int i = 0; i < 129; ++i) texts.push_back("s" + std::to_string(i));
  std::vector<std::string_view> full(texts.begin(), texts.begin() + 128);
  const std::string_view present[] = {"s5"};
  const std::string_view fresh[] = {"new"};
  auto same = sortUniqueStrings(heap, full, present);
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->size(), 128u);
  EXPECT_THAT(sortUniqueStrings(heap, full, fresh), ErrorIs(Error::ScopeCapacity));
  std::vector<std::string_view> over(texts.begin(), texts.end());
  EXPECT_THAT(sortUniqueStrings(heap, over, {}), ErrorIs(Error::ScopeCapacity));
}

// The list and every text longer than a string's own buffer are blocks of the memory given, and
// go back to it; a refused block at any point is OutOfMemory with nothing left behind.
TEST(SortUniqueStrings, MakesTheListInTheMemoryGivenAndLeavesNothingWhenRefused) {
  TestStateAllocator allocator;
  StateMemoryResource memory(allocator.allocator());
  const std::string_view first[] = {"https://example.com/scopes/write"};
  const std::string_view second[] = {"https://example.com/scopes/read", "https://example.com/scopes/write"};
  {
    auto made = sortUniqueStrings(&memory, first, second);
    ASSERT_THAT(made, IsOk());
    ASSERT_THAT(*made, ElementsAre(second[0], second[1]));
    EXPECT_TRUE(allocator.holds(made->data()));
    for (const std::pmr::string& scope : *made) EXPECT_TRUE(allocator.holds(scope.data())) << scope;
  }
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    allocator.resetCounts();
    allocator.refuseRequest(n);
    EXPECT_THAT(sortUniqueStrings(&memory, first, second), ErrorIs(Error::OutOfMemory)) << n;
    EXPECT_EQ(allocator.liveBlocks(), 0u) << n;
  }
}

}  // namespace
}  // namespace app::mcp
