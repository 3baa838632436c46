// An OAuth exchange whose guard thread the system cannot start answers OutOfMemory with nothing
// sent, and so do the client's token and registration requests made through it; and an exchange
// whose memory refuses a block as the cancel word is set, while the guard already sleeps on that
// word, keeps its own OutOfMemory where nothing was sent and answers Cancelled otherwise. Against
// a real TLS server on 127.0.0.1.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory_resource>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/default_thread_stack.h"

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_client_fixture_test.h"
#include "app/oauth/oauth_exchange.h"
#include "tests/support/tls_http_server.h"

namespace app::oauth {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
const std::string kRedirect = "http://127.0.0.1:41234/auth/callback";


constexpr std::size_t kUnmappableStack = std::size_t{1} << 46;

void* nothing(void*) { return nullptr; }

// True when a plain thread cannot start now (the test's premise holds).
bool threadsCannotStart() {
  pthread_t handle;
  if (::pthread_create(&handle, nullptr, &nothing, nullptr) != 0) return true;
  (void)::pthread_join(handle, nullptr);
  return false;
}

// An exchanger that runs the guarded exchange with thread starts failing for the requests whose
// URL ends with `target`, and as usual for the others.
struct Starving {
  static inline std::string target;
  static inline int starved = 0;
  static OAuthExchangeResult exchange(const OAuthExchangeContext& context, const OAuthExchangeRequest& request,
                                      std::span<char> body, std::span<char> header) {
    if (!request.url.ends_with(target)) return runGuardedOAuthExchange(context, request, body, header);
    testing_support::DefaultThreadStack huge(kUnmappableStack);
    if (!huge.ok() || !threadsCannotStart()) return std::unexpected(Error::Unexpected);
    ++starved;
    return runGuardedOAuthExchange(context, request, body, header);
  }
};

TEST(OAuthGuardStart, AGuardThreadThatCannotStartIsAShortageWithNothingSent) {
  testing_support::TlsHttpServer tls;
  tls.server.setHandler([](const testing_support::RecordedRequest& r) {
    if (r.target == "/register") {
      return testing_support::ScriptedResponse{
          .status = 201, .headers = {{"Content-Type", "application/json"}}, .body = R"({"client_id":"c"})"};
    }
    return testing_support::ScriptedResponse{.status = 200,
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = R"({"token_type":"bearer","access_token":"a"})"};
  });
  std::vector<char> body(32'768);
  std::vector<char> header(16'384);
  std::atomic<std::uint32_t> word{0};
  const OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &word, &tls.config};
  const std::string url = tls.server.url("/token");

  // The exchange itself.
  ASSERT_TRUE(runGuardedOAuthExchange(context, {url, {}, {}, false, nullptr}, body, header).has_value());
  const std::size_t sent = tls.server.requests().size();
  OAuthExchangeResult starved = std::unexpected(Error::Unexpected);
  {
    testing_support::DefaultThreadStack huge(kUnmappableStack);
    ASSERT_TRUE(huge.ok());
    ASSERT_TRUE(threadsCannotStart()) << "the stack did not keep threads from starting (the test does not work)";
    starved = runGuardedOAuthExchange(context, {url, {}, {}, false, nullptr}, body, header);
  }
  ASSERT_FALSE(starved.has_value());
  EXPECT_EQ(starved.error(), Error::OutOfMemory);
  EXPECT_EQ(tls.server.requests().size(), sent);

  // The client's requests through it: refused before sending, OutOfMemory, and sent once
  // threads start again.
  testing::Exchange x(tls.config.caFile);
  const OAuthExchanger starving{x.exchanger.context, &Starving::exchange};
  const std::string resource = tls.server.url("/mcp");
  for (const TokenEndpointAuthMethod method :
       {TokenEndpointAuthMethod::none, TokenEndpointAuthMethod::client_secret_basic}) {
    SCOPED_TRACE(static_cast<int>(method));
    const AuthorizationServerMetadata m = testing::endpointsOf(tls.server, method);
    TokenClient client{"client", std::nullopt, method, resource};
    if (method != TokenEndpointAuthMethod::none) client.clientSecret = "s3cret";
    Starving::target = "/token";
    Starving::starved = 0;
    const std::size_t before = tls.server.requests().size();
    OAuthCallBuffers fixed;
    const TokenRequestResult refresh = refreshOAuthToken(starving, m, client, "refresh", kNowMs, fixed);
    EXPECT_EQ(Starving::starved, 1);
    EXPECT_EQ(refresh.outcome, TokenRequestOutcome::notSent);
    EXPECT_EQ(refresh.error, Error::OutOfMemory);
    const TokenRequestResult code =
        exchangeAuthorizationCode(starving, m, client, "code", std::string(43, 'v'), kRedirect, kNowMs);
    EXPECT_EQ(Starving::starved, 2);
    EXPECT_EQ(code.outcome, TokenRequestOutcome::notSent);
    EXPECT_EQ(code.error, Error::OutOfMemory);
    Starving::target = "/register";
    const RegistrationResult registration = registerOAuthClient(starving, m, kRedirect, fixed);
    EXPECT_EQ(Starving::starved, 3);
    EXPECT_EQ(registration.outcome, RegistrationOutcome::notSent);
    EXPECT_EQ(registration.error, Error::OutOfMemory);
    EXPECT_EQ(tls.server.requests().size(), before);

    Starving::target = "/none-of-them";
    EXPECT_EQ(refreshOAuthToken(starving, m, client, "refresh", kNowMs, fixed).outcome, TokenRequestOutcome::tokens);
    EXPECT_EQ(tls.server.requests().size(), before + 1);
  }
}

// The guard thread of the running exchange, found by its name; 0 when there is none.
pid_t guardThread() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orv-oauth-guard") found = static_cast<pid_t>(std::stol(e->d_name));
  }
  ::closedir(tasks);
  return found;
}

// 1 when the thread sleeps in a futex wait on `word`, 0 while it does not yet, -1 once it is gone.
int sleepsOn(pid_t thread, const void* word) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string number, first;
  if (!(in >> number)) return -1;
  in >> first;
  char address[32];
  std::snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(word)));
  return number == "202" && first == address ? 1 : 0;
}

// Passes every block to the heap but the one numbered `refuseAt`, which it refuses, setting
// `word` first when one is given, without a wake, and only once the guard thread (when one runs)
// sleeps on the word: the guard then sleeps on, and the exchange ends on its own.
class RefusingMemory : public std::pmr::memory_resource {
 public:
  RefusingMemory(long refuseAt, std::atomic<std::uint32_t>* word) : refuseAt_(refuseAt), word_(word) {}
  bool refused() const { return refused_; }
  bool guardAsleep() const { return guardAsleep_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (counted_++ == refuseAt_) {
      refused_ = true;
      if (word_ != nullptr) {
        if (const pid_t guard = guardThread(); guard != 0) {
          int asleep = 0;
          while ((asleep = sleepsOn(guard, word_)) == 0) ::sched_yield();
          guardAsleep_ = asleep == 1;
        }
        word_->store(1, std::memory_order_release);  // no wake
      }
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
  bool guardAsleep_ = false;
};

TEST(OAuthGuardStart, ARefusalAsTheWordIsSetUnderASleepingGuardKeepsItsShortage) {
  testing_support::TlsHttpServer tls;
  tls.server.setHandler([](const testing_support::RecordedRequest&) {
    return testing_support::ScriptedResponse{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"ok":true})"};
  });
  std::vector<char> body(65'536);
  std::vector<char> header(16'384);
  const std::pair<std::string_view, std::string_view> headers[] = {{"Accept", "application/json"}};
  int shortagesUnderTheGuard = 0;
  int cancelledUnderTheGuard = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    const std::string url = tls.server.url("/token?round=" + std::to_string(1000 + n));
    std::atomic<std::uint32_t> clear{0};
    RefusingMemory plain(n, nullptr);
    const OAuthExchangeContext plainContext{monotonicNowNs() + 30 * kSecond, &clear, &tls.config};
    const OAuthExchangeResult without =
        runGuardedOAuthExchange(plainContext, {url, headers, {}, false, &plain}, body, header);
    if (!plain.refused()) {
      ASSERT_TRUE(without.has_value()) << static_cast<int>(without.error());
      break;
    }
    ASSERT_FALSE(without.has_value());
    std::atomic<std::uint32_t> word{0};
    RefusingMemory setting(n, &word);
    const OAuthExchangeContext context{monotonicNowNs() + 30 * kSecond, &word, &tls.config};
    const OAuthExchangeResult with = runGuardedOAuthExchange(context, {url, headers, {}, false, &setting}, body, header);
    ASSERT_TRUE(setting.refused());
    ASSERT_FALSE(with.has_value());
    const Error expected = without.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::Cancelled;
    EXPECT_EQ(with.error(), expected) << "alone: " << static_cast<int>(without.error());
    if (setting.guardAsleep()) {
      shortagesUnderTheGuard += with.error() == Error::OutOfMemory;
      cancelledUnderTheGuard += with.error() == Error::Cancelled;
    }
  }
  // Both kinds of refusal were made while the guard ran.
  EXPECT_GT(shortagesUnderTheGuard, 0);
  EXPECT_GT(cancelledUnderTheGuard, 0);
}

}  // namespace
}  // namespace app::oauth
