#include "app/oauth/oauth_exchange.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>

#include "app/oauth/bearer.h"
#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/wipe.h"
#include "platform/http/url.h"

namespace app::oauth {
namespace {

namespace http = platform::http;

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool holdsLineBreak(std::string_view s) noexcept { return s.find_first_of("\r\n") != std::string_view::npos; }

// The request's memory as the exchange uses it: every block goes back to the caller's memory
// overwritten with zeros, as the caller's own buffers do, since the request's blocks hold what
// its buffers hold (header lines with credentials, a chunk of an answer carrying tokens).
class WipingMemory final : public std::pmr::memory_resource {
 public:
  explicit WipingMemory(std::pmr::memory_resource* upstream) noexcept : upstream_(upstream) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override { return upstream_->allocate(bytes, alignment); }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    wipe(block, bytes);
    upstream_->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::pmr::memory_resource* upstream_;
};

// The caller's headers in the order they are sent: the Authorization header (its name as
// written here) first, then the others as given. Views into the caller's texts, so that no copy
// of a credential is made before the HTTP client writes its header lines.
struct HeaderOrder {
  std::array<http::HeaderView, kMaxOAuthRequestHeaders> views{};
  std::size_t count = 0;
  std::span<const http::HeaderView> list() const noexcept { return {views.data(), count}; }
};

// The request the client gets, InvalidResponse for one that must not be sent, or OutOfMemory;
// its URL is made in the request's memory, and `order` holds the headers the options point to.
std::expected<http::RequestOptions, Error> buildOptions(const OAuthExchangeRequest& request, HeaderOrder& order,
                                                        std::pmr::memory_resource* memory) {
  const auto refuse = std::unexpected(Error::InvalidResponse);
  const auto valid = checkOAuthUrl(request.url);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid || request.headers.size() > kMaxOAuthRequestHeaders || !hasValidScheme(request.url)) return refuse;
  if (!request.post && !request.body.empty()) return refuse;
  std::optional<std::string_view> authorization;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || holdsLineBreak(name) || name.find(':') != std::string_view::npos || holdsLineBreak(value)) {
      return refuse;
    }
    if (equalsIgnoringCase(name, "authorization")) {
      if (authorization) return refuse;
      authorization = value;
    }
  }
  order.count = 0;
  if (authorization) order.views[order.count++] = {"Authorization", *authorization};
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringCase(name, "authorization")) order.views[order.count++] = {name, value};
  }
  std::expected<http::Url, http::Error> url = std::unexpected(http::Error::OutOfMemory);
  try {
    std::pmr::string lowered(request.url, memory);
    for (std::size_t i = 0; i < 5; ++i) lowered[i] = static_cast<char>(lowered[i] | 0x20);  // "https"
    url = http::parseUrl(lowered, memory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (!url) return url.error() == http::Error::OutOfMemory ? std::unexpected(Error::OutOfMemory) : refuse;
  // Made around the URL, so that its texts stay in the request's memory.
  http::RequestOptions options{.method = request.post ? http::Method::Post : http::Method::Get,
                               .url = std::move(*url),
                               .headerViews = order.list(),
                               .memory = memory,
                               .decodeBody = false,
                               .followRedirects = false};
  if (request.post) options.bodyLength = request.body.size();
  return options;
}

struct Buffers {
  std::span<char> body;
  std::span<char> header;
  std::size_t headerUsed = 0;

  std::expected<std::string_view, Error> copyHeader(std::string_view text) noexcept {
    if (text.size() > header.size() - headerUsed) return std::unexpected(Error::ResponseTooLarge);
    std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(headerUsed));
    const std::string_view copied(header.data() + headerUsed, text.size());
    headerUsed += text.size();
    return copied;
  }
};

// The client and request of one exchange; they outlive the guard, so no cut reaches a request
// that is gone. `opened` is set once the request may have left: from then on a failure is the
// exchange's (Network and the others), never a shortage before sending.
struct Live {
  std::optional<http::Client> client;
  std::unique_ptr<http::Request> request;
  bool opened = false;
};

// Connect, send, receive and read: the exchange itself, without its guard.
OAuthExchangeResult performOAuthHttpExchange(const OAuthExchangeContext& context, http::RequestOptions& options,
                                             std::string_view body, Buffers& buffers, ExchangeGuard& guard, Live& live) {
  auto client = http::Client::create(*context.clientConfig, options.memory);
  if (!client) {
    return std::unexpected(client.error() == http::Error::OutOfMemory ? Error::OutOfMemory : Error::Network);
  }
  live.client.emplace(std::move(*client));
  options.openAbort = guard.openAbort();
  auto opened = live.client->open(options);
  // The client's OutOfMemory from open means that nothing was sent. So does its InvalidHeader:
  // the client takes only token names and values without NUL, a narrower rule than the checks
  // above, and a header it refuses makes a request that must not be sent, like theirs.
  if (!opened) {
    if (opened.error() == http::Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(opened.error() == http::Error::InvalidHeader ? Error::InvalidResponse : Error::Network);
  }
  live.opened = true;
  live.request = std::move(*opened);
  auto* request = &live.request;
  if (!guard.arm(request->get())) return std::unexpected(Error::Network);
  if (options.bodyLength && !(*request)->sendBody(body)) return std::unexpected(Error::Network);
  auto head = (*request)->receiveHead();
  if (!head) return std::unexpected(Error::Network);
  OAuthExchangeResponse response;
  for (const http::ResponseHeader& h : (*head)->headers) {
    if (equalsIgnoringCase(h.name, "content-encoding") && !equalsIgnoringCase(h.value, "identity")) {
      return std::unexpected(Error::InvalidResponse);
    }
  }
  for (const http::ResponseHeader& h : (*head)->headers) {
    if (equalsIgnoringCase(h.name, "content-type")) {
      if (response.contentType) return std::unexpected(Error::InvalidResponse);
      auto copied = buffers.copyHeader(h.value);
      if (!copied) return std::unexpected(copied.error());
      response.contentType = *copied;
    } else if (equalsIgnoringCase(h.name, "www-authenticate") && !response.bearerChallenge) {
      if (auto challenge = scanBearerChallenge(h.value)) {
        auto copied = buffers.copyHeader(*challenge);
        if (!copied) return std::unexpected(copied.error());
        response.bearerChallenge = *copied;
      }
    }
  }
  char chunk[4096];
  WipeOnExit wipeChunk(chunk);
  std::size_t used = 0;
  for (;;) {
    auto n = (*request)->read(chunk);
    if (!n) return std::unexpected(Error::ResponseTooLarge);
    if (*n == 0) break;
    if (*n > buffers.body.size() - used) return std::unexpected(Error::ResponseTooLarge);
    std::copy_n(chunk, *n, buffers.body.begin() + static_cast<std::ptrdiff_t>(used));
    used += *n;
  }
  response.status = static_cast<std::uint16_t>((*head)->status & 0x3FF);
  response.body = std::string_view(buffers.body.data(), used);
  return response;
}

}  // namespace

OAuthExchangeResult runGuardedOAuthExchange(const OAuthExchangeContext& context, const OAuthExchangeRequest& request,
                                            std::span<char> bodyBuffer, std::span<char> headerBuffer) {
  if (context.cancelWord != nullptr && context.cancelWord->load(std::memory_order_acquire) != 0) {
    return std::unexpected(Error::CancelledBeforeSend);
  }
  if (context.clientConfig == nullptr) return std::unexpected(Error::InvalidResponse);
  // Outlives the options and the client and request of the exchange, all made in it.
  WipingMemory memory(request.memory != nullptr   ? request.memory
                      : context.memory != nullptr ? context.memory
                                                  : std::pmr::new_delete_resource());
  HeaderOrder order;
  auto options = buildOptions(request, order, &memory);
  if (!options) return std::unexpected(options.error());
  if (monotonicNowNs() >= context.deadlineNs) return std::unexpected(Error::DeadlineExceeded);
  Buffers buffers{bodyBuffer, headerBuffer};
  OAuthExchangeResult result;
  GuardEvent first;
  Live live;
  try {
    ExchangeGuard guard(context.cancelWord, context.deadlineNs);
    result = performOAuthHttpExchange(context, *options, request.body, buffers, guard, live);
    first = guard.finish();
  } catch (const std::bad_alloc&) {
    // The guard thread could not be started: nothing was sent unless the request was open.
    return std::unexpected(live.opened ? Error::Network : Error::OutOfMemory);
  } catch (...) {
    return std::unexpected(Error::Network);
  }
  if (first == GuardEvent::Deadline) result = std::unexpected(Error::DeadlineExceeded);
  if (first == GuardEvent::Cancelled) result = std::unexpected(Error::Cancelled);
  // The exchange ended first: a word set by then makes it Cancelled, a failure too (a cut seen
  // as a network fault, or one the word came before). OutOfMemory stays: it says that nothing
  // was sent.
  if (first == GuardEvent::Finished && context.cancelWord != nullptr &&
      context.cancelWord->load(std::memory_order_acquire) != 0 && (result || result.error() != Error::OutOfMemory)) {
    result = std::unexpected(Error::Cancelled);
  }
  if (!result) {
    wipe(bodyBuffer.data(), bodyBuffer.size());
    wipe(headerBuffer.data(), buffers.headerUsed);
  }
  return result;
}

void raiseOAuthCancelWord(std::atomic<std::uint32_t>& word) noexcept {
  word.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

OAuthExchanger guardedOAuthExchanger(const OAuthExchangeContext& context) noexcept {
  return OAuthExchanger{&context, &runGuardedOAuthExchange};
}

}  // namespace app::oauth
