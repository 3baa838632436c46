// Where the connection summary and its absence proofs live, read from the other side: every
// block the proofs take, refused in turn, answers OutOfMemory (never an empty proof set taken
// for a good one); a released summary gives its lists back while the proofs keep only their own
// blocks and the memory they lie in; and the summary a rebind installs in the coordinator, with
// its proofs, lies in the registry's allocator, not in operator new's, as does the first one the
// management makes when it opens. The secrets a summary resolves lie in its memory too, and are
// zeroed before their blocks go back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "app/base/state_allocator.h"
#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_authorization.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_command_fixture_test.h"
#include "app/mcp/mcp_refresh_fixture_test.h"

namespace app::mcp {
namespace {

using testing::BlockBook;
using testing::Samples;

// Longer than a string's own buffer, so that each copy takes a block.
const std::string kReady = "docs-of-every-project-of-the-workspace";
const std::string kOff = "files-of-the-whole-workspace-folder";

using testing::readHeld;

class McpProofMemoryTest : public ::testing::Test {
 protected:
  std::string registry() {
    McpServerRecord ready = samples_.http(kReady, "docs", "v1/docs-header");
    McpServerRecord off = samples_.stdio(kOff, "files");
    off.enabled = false;
    return testing::textOf(testing::documentOf(5, {ready, off}));
  }
  McpConnectionSummary summarize(const std::string& text) {
    auto summary = summarizeMcpConnections(text, true, false, {&secrets_, &readHeld, true}, book_.allocator());
    EXPECT_TRUE(summary);
    return summary ? std::move(*summary) : McpConnectionSummary{};
  }

  BlockBook book_;
  Samples samples_;
  std::map<std::string, std::string, std::less<>> secrets_{{"v1/docs-header", "Bearer from-the-store"}};
};

TEST_F(McpProofMemoryTest, EveryBlockOfTheProofsRefusedIsOutOfMemoryAndTheSummaryStaysWhole) {
  const std::string text = registry();
  McpConnectionSummary summary = summarize(text);
  ASSERT_TRUE(summary.documentPresent);
  const std::size_t withSummary = book_.live();
  std::size_t taken = 0;
  {
    auto proofs = buildMcpAbsenceProofs(summary);
    ASSERT_TRUE(proofs);
    ASSERT_EQ(proofs->proofs.size(), 2u);
    taken = book_.live() - withSummary;
  }
  ASSERT_EQ(taken, 3u);  // the list's room and the two ids
  ASSERT_EQ(book_.live(), withSummary);
  // Each of those blocks refused: a shortage, not a proof set without the servers.
  for (std::uint64_t n = 1; n <= taken; ++n) {
    book_.refuse(n);
    auto proofs = buildMcpAbsenceProofs(summary);
    ASSERT_FALSE(proofs) << "block " << n << " refused, yet " << proofs->proofs.size() << " proofs";
    EXPECT_EQ(proofs.error(), Error::OutOfMemory) << "block " << n;
    EXPECT_EQ(book_.live(), withSummary) << "block " << n;
  }
  book_.refuse(0);
  // The summary is as it was: proofs built from it now are whole.
  auto proofs = buildMcpAbsenceProofs(summary);
  ASSERT_TRUE(proofs);
  ASSERT_EQ(proofs->proofs.size(), 2u);
  EXPECT_EQ(std::string_view(proofs->proofs[0].server_id), kReady);
  EXPECT_EQ(std::string_view(proofs->proofs[1].server_id), kOff);
  releaseMcpConnectionSummary(summary);
}

TEST_F(McpProofMemoryTest, AReleasedSummaryGivesItsListsBackWhileTheProofsKeepTheirMemory) {
  const std::string text = registry();
  McpConnectionSummary summary = summarize(text);
  ASSERT_TRUE(summary.documentPresent);
  auto proofs = buildMcpAbsenceProofs(summary);
  ASSERT_TRUE(proofs);
  releaseMcpConnectionSummary(summary);
  // Left: the memory the proofs lie in, their list's room and the two ids.
  EXPECT_EQ(book_.live(), 4u);
  EXPECT_TRUE(book_.inside(proofs->proofs[0].server_id));
  EXPECT_EQ(std::string_view(proofs->proofs[1].server_id), kOff);
  // Moved on, as the coordinator takes them, they stay where they were.
  McpProofSet kept;
  kept = std::move(*proofs);
  EXPECT_EQ(book_.live(), 4u);
  EXPECT_TRUE(book_.inside(kept.proofs[1].server_id));
  // The list moved from keeps a reference to the memory until it goes too.
  kept = McpProofSet{};
  *proofs = McpProofSet{};
  EXPECT_EQ(book_.live(), 0u);
}

// A credential the store could not read for want of memory is the summary's shortage.
McpCredentialReadResult readShort(void*, std::string_view) { return {oauth::SecretBytes(), 3}; }

TEST_F(McpProofMemoryTest, ACredentialReadShortOfMemoryIsTheSummarysOutOfMemoryWithNothingLeft) {
  const std::string text = registry();
  auto summary = summarizeMcpConnections(text, true, false, {nullptr, &readShort, true}, book_.allocator());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), Error::OutOfMemory);
  EXPECT_EQ(book_.live(), 0u);
}

// A StateAllocator that keeps its live blocks and looks, as each comes back, for a text left in
// it: a secret must be zeroed before its block is given back.
class SecretWatch {
 public:
  explicit SecretWatch(std::string needle) : needle_(std::move(needle)) {
    allocator_.context = this;
    allocator_.allocateFn = [](void* self, std::size_t size, std::size_t alignment) -> void* {
      auto* w = static_cast<SecretWatch*>(self);
      const std::size_t align = alignment < 16 ? 16 : alignment;
      void* block = std::aligned_alloc(align, (size + align - 1) / align * align);
      w->blocks_[static_cast<const char*>(block)] = size;
      return block;
    };
    allocator_.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
    allocator_.freeFn = [](void* self, void* block, std::size_t size, std::size_t) {
      auto* w = static_cast<SecretWatch*>(self);
      if (std::string_view(static_cast<const char*>(block), size).find(w->needle_) != std::string_view::npos) {
        ++w->freedWithSecret_;
      }
      w->blocks_.erase(static_cast<const char*>(block));
      std::free(block);
    };
  }
  SecretWatch(const SecretWatch&) = delete;
  SecretWatch& operator=(const SecretWatch&) = delete;

  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }
  [[nodiscard]] bool inside(std::string_view t) const {
    auto at = blocks_.upper_bound(t.data());
    if (at == blocks_.begin()) return false;
    --at;
    return t.data() >= at->first && t.data() + t.size() <= at->first + at->second;
  }
  [[nodiscard]] std::size_t live() const { return blocks_.size(); }
  [[nodiscard]] int freedWithSecret() const { return freedWithSecret_; }

 private:
  std::string needle_;
  StateAllocator allocator_{};
  std::map<const char*, std::size_t> blocks_;
  int freedWithSecret_ = 0;
};

McpCredentialReadResult readHeldIn(void* context, std::string_view reference, std::pmr::memory_resource* memory) {
  const auto& held = *static_cast<const std::map<std::string, std::string, std::less<>>*>(context);
  const auto at = held.find(reference);
  if (at == held.end()) return {oauth::SecretBytes(memory), 1};
  return {oauth::SecretBytes(at->second, memory), 0};
}

TEST_F(McpProofMemoryTest, TheResolvedSecretsAreBlocksOfTheSummarysAllocatorAndComeBackZeroed) {
  const std::string text = registry();
  const std::string secret = "Bearer from-the-store-of-this-machine";
  secrets_["v1/docs-header"] = secret;
  // A reader that makes the secret where it is asked to, and one that makes it in its own memory.
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "made in the summary's memory" : "copied into it");
    SecretWatch watch(secret);
    McpCredentialReader reader{&secrets_, &readHeld, true};
    if (inPlace) reader.readIn = &readHeldIn;
    auto summary = summarizeMcpConnections(text, true, false, reader, watch.allocator());
    ASSERT_TRUE(summary);
    ASSERT_EQ(summary->resolved.size(), 1u);
    EXPECT_EQ(summary->resolved[0].secret.view(), secret);
    EXPECT_TRUE(watch.inside(summary->resolved[0].secret.view()));
    EXPECT_EQ(summary->states[0].state, 0);
    releaseMcpConnectionSummary(*summary);
    EXPECT_EQ(watch.live(), 0u);
    EXPECT_EQ(watch.freedWithSecret(), 0);
  }
}

// The allocator of the registry; outlives every fixture and every record made from it.
TestStateAllocator& registryAllocator() {
  static TestStateAllocator allocator;
  return allocator;
}

class McpInstalledSummaryMemoryTest : public testing::McpRefreshSchedulerTest {
 protected:
  void SetUp() override {
    McpRefreshSchedulerTest::SetUp();
    management_->registry.allocator = registryAllocator().allocator();
    runtime().allocator = &management_->registry.allocator;
  }
  bool held(const void* block) const { return block != nullptr && registryAllocator().holds(block); }
};

TEST_F(McpInstalledSummaryMemoryTest, ARebindInstallsASummaryAndProofsOfTheRegistrysAllocator) {
  createOAuthServer();
  settle();
  ASSERT_EQ(rebindMcpAuthorization(runtime()).code, 0);
  settle();
  ASSERT_EQ(runtime().rebindJob, nullptr);
  const McpConnectionSummary& s = management_->summary;
  ASSERT_TRUE(s.documentPresent);
  ASSERT_EQ(s.states.size(), 1u);
  EXPECT_TRUE(held(s.document.memory()));
  EXPECT_TRUE(held(s.document.servers.data()));
  EXPECT_TRUE(held(s.states.data()));
  ASSERT_TRUE(management_->proofs.present);
  ASSERT_EQ(management_->proofs.proofs.size(), 1u);
  EXPECT_TRUE(held(management_->proofs.proofs.data()));
  EXPECT_EQ(management_->proofs.proofs.get_allocator().memory(), s.document.memory());
}

class McpStartSummaryMemoryTest : public testing::McpCommandTest {};

TEST_F(McpStartSummaryMemoryTest, TheFirstSummaryAndProofsLieInTheAllocatorTheManagementOpensWith) {
  Samples samples;
  seed(testing::documentOf(3, {samples.stdio(kOff, "files")}));
  management_ = std::make_unique<McpManagementState>();
  ASSERT_TRUE(openMcpManagementAtStartup(*management_, posixStoreIo(), root_, store_, registryAllocator().allocator()));
  const McpConnectionSummary& s = management_->summary;
  ASSERT_TRUE(s.documentPresent);
  ASSERT_EQ(s.states.size(), 1u);
  const auto held = [](const void* block) { return block != nullptr && registryAllocator().holds(block); };
  EXPECT_TRUE(held(s.document.memory()));
  EXPECT_TRUE(held(s.states.data()));
  ASSERT_EQ(management_->proofs.proofs.size(), 1u);
  EXPECT_TRUE(held(management_->proofs.proofs.data()));
  EXPECT_TRUE(held(management_->proofs.proofs[0].server_id.data()));
}

}  // namespace
}  // namespace app::mcp
