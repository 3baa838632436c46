// The secret of "orvane.mcp.captureSecret" leaves no copy behind in the memory its handler gives
// back: on the roads that answer before the secret is handed on (a busy server, a slot refused,
// no authorization commands) as on the others, every block that held it goes back zeroed. The
// handler runs on a thread of its own, so that the memory the thread keeps for itself is given
// back too when it ends. A program of its own, since it replaces the global operator delete to
// look into every block given back.
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/mcp/mcp_command_fixture_test.h"

namespace {

constexpr std::string_view kMarker = "residue-Zq8XkP2vLw7Hn4Rt6Yb1Mc9Jd3Fg5Ss0Ua";

thread_local bool tLooking = false;
std::atomic<int> gBlocksWithMarker{0};

void* allocateBlock(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto a = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

void releaseBlock(void* p) noexcept {
  if (p == nullptr) return;
  if (tLooking) {
    const std::size_t n = malloc_usable_size(p);
    if (memmem(p, n, kMarker.data(), kMarker.size()) != nullptr) ++gBlocksWithMarker;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocateBlock(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocateBlock(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateBlock(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateBlock(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = allocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* p = allocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { releaseBlock(p); }
void operator delete[](void* p) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete(void* p, std::align_val_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::align_val_t) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { releaseBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { releaseBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { releaseBlock(p); }
#pragma GCC diagnostic pop

namespace app::mcp {
namespace {

using testing::McpCommandTest;
using testing::Samples;

TEST_F(McpCommandTest, ACapturedSecretLeavesNoCopyInTheMemoryGivenBack) {
  Samples samples;
  seed(testing::documentOf(2, {samples.http("docs", "docs", testing::locator('d')), samples.stdio("files", "files")}));
  openManagement();
  ASSERT_TRUE(management_->registry.loaded);
  const ui::bridge::BridgeHandlerEntry* entry = nullptr;
  for (const auto& e : handlers_) {
    if (e.name == "orvane.mcp.captureSecret") entry = &e;
  }
  ASSERT_NE(entry, nullptr);
  const auto payload = [](std::string_view id, std::string_view slot) {
    return R"({"serverId":")" + std::string(id) + R"(","expectedDesiredGeneration":"2","slot":)" + std::string(slot) +
           R"(,"secret":")" + std::string(kMarker) + "\"}";
  };
  // Runs the handler on a thread of its own with every block it gives back looked into.
  const auto run = [&](const std::string& text) {
    std::string reply;
    std::thread worker([&] {
      tLooking = true;
      {
        char buffer[512];
        const ui::bridge::BridgeCall call{"1", entry->name, text, "orbel://app", 1, "main"};
        const auto answer = entry->handler(entry->context, call, buffer, sizeof buffer);
        reply = answer ? std::string(*answer) : "error:" + std::string(answer.error());
      }
      // What the thread keeps for itself goes when it ends; that is looked into as well.
    });
    worker.join();
    return reply;
  };
  const std::string header = R"({"kind":"http_header","name":"Authorization"})";
  struct Case {
    std::string_view name;
    std::string text, want;
  };
  const Case cases[] = {
      {"no authorization commands", payload("docs", header),
       R"({"outcome":"capability_unavailable","desiredGeneration":"2"})"},
      {"a slot of an unknown kind", payload("docs", R"({"kind":"cookie","name":"a"})"), "error:InvalidBridgePayload"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gBlocksWithMarker = 0;
    EXPECT_EQ(run(k.text), k.want);
    EXPECT_EQ(gBlocksWithMarker.load(), 0);
  }
  // A server under a connection test is busy.
  management_->connectionTest.present = true;
  management_->connectionTest.state = 0;
  management_->connectionTest.serverId = "docs";
  gBlocksWithMarker = 0;
  EXPECT_EQ(run(payload("docs", header)), R"({"outcome":"busy","desiredGeneration":null})");
  EXPECT_EQ(gBlocksWithMarker.load(), 0);
  management_->connectionTest.present = false;
  // A server the registry does not hold, with the commands composed: the secret is handed on
  // and refused there.
  composeRuntime(false);
  gBlocksWithMarker = 0;
  EXPECT_EQ(run(payload("nobody", header)), R"({"outcome":"rejected","desiredGeneration":"2"})");
  EXPECT_EQ(gBlocksWithMarker.load(), 0);
  // A secret past its limit is refused once the commands are there.
  std::string longer;
  while (longer.size() <= 16'384) longer += kMarker;
  std::string text = payload("docs", header);
  text.replace(text.find(kMarker), kMarker.size(), longer);
  gBlocksWithMarker = 0;
  EXPECT_EQ(run(text), "error:InvalidBridgePayload");
  EXPECT_EQ(gBlocksWithMarker.load(), 0);
}

}  // namespace
}  // namespace app::mcp
