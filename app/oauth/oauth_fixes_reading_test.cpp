// An exchange whose memory refuses a block just as the cancel word is set (without a wake, so the
// guard sleeps on and the exchange ends on its own): a refusal that left nothing sent still
// answers OutOfMemory, which tells the caller that its request never went, and any other ending
// answers Cancelled. Each allocation of the request's memory is refused in turn, once with the
// word left clear and once with it set at the refusal, against a real TLS server.
#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_exchange.h"
#include "tests/support/tls_http_server.h"

namespace app::oauth {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

// Passes every block to the heap but the one numbered `refuseAt`, which it refuses, setting
// `word` first when one is given.
class RefusingMemory : public std::pmr::memory_resource {
 public:
  RefusingMemory(long refuseAt, std::atomic<std::uint32_t>* word) : refuseAt_(refuseAt), word_(word) {}
  bool refused() const { return refused_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (counted_++ == refuseAt_) {
      refused_ = true;
      if (word_ != nullptr) word_->store(1, std::memory_order_release);  // no wake
      throw std::bad_alloc();
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  long refuseAt_;
  std::atomic<std::uint32_t>* word_;
  long counted_ = 0;
  bool refused_ = false;
};

TEST(OAuthExchangeCancelReading, ARefusalWithTheWordSetIsOutOfMemoryOnlyWhereItWouldBeWithout) {
  testing_support::TlsHttpServer tls;
  tls.server.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"ok":true})"};
  });
  std::vector<char> body(65'536);
  std::vector<char> header(16'384);
  const std::pair<std::string_view, std::string_view> headers[] = {{"Accept", "application/json"}};
  int outOfMemoryWithWord = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    const std::string url = tls.server.url("/token?round=" + std::to_string(1000 + n));
    // The same refusal twice: the word clear, then set as the block is refused.
    std::atomic<std::uint32_t> clear{0};
    RefusingMemory plain(n, nullptr);
    OAuthExchangeContext plainContext{monotonicNowNs() + 30 * kSecond, &clear, &tls.config};
    OAuthExchangeResult without = std::unexpected(Error::Unexpected);
    EXPECT_NO_THROW(without = runGuardedOAuthExchange(plainContext, {url, headers, {}, false, &plain}, body, header));
    if (!plain.refused()) {
      ASSERT_TRUE(without.has_value()) << static_cast<int>(without.error());
      break;
    }
    ASSERT_FALSE(without.has_value());
    std::atomic<std::uint32_t> word{0};
    RefusingMemory setting(n, &word);
    OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &word, &tls.config};
    OAuthExchangeResult with = std::unexpected(Error::Unexpected);
    EXPECT_NO_THROW(with = runGuardedOAuthExchange(context, {url, headers, {}, false, &setting}, body, header));
    ASSERT_TRUE(setting.refused());
    ASSERT_FALSE(with.has_value());
    if (without.error() == Error::OutOfMemory) {
      // The guard thread may see the word before the exchange ends and claim the cancel first
      // (Cancelled); otherwise the exchange's own OutOfMemory stands, never turned into Cancelled.
      // A refusal before the guard starts is OutOfMemory every time.
      EXPECT_TRUE(with.error() == Error::OutOfMemory || with.error() == Error::Cancelled)
          << static_cast<int>(with.error());
      outOfMemoryWithWord += with.error() == Error::OutOfMemory;
    } else {
      EXPECT_EQ(with.error(), Error::Cancelled) << "alone: " << static_cast<int>(without.error());
    }
  }
  EXPECT_GT(outOfMemoryWithWord, 0);
}

}  // namespace
}  // namespace app::oauth
