// The one HTTP exchange of the MCP authorization client: the probe of an MCP server, metadata
// documents, client registration, the code exchange and the refresh all go through
// runGuardedOAuthExchange, under the attempt's deadline and cancel word.
//
// Rules it applies to every request, before anything is sent (refusal: InvalidResponse): an
// https URL that passes isValidOAuthUrl; at most 8 headers, names that are HTTP tokens (so
// without CR, LF or ':'), values without CR, LF or NUL; at most one Authorization header (any
// case), which is sent first; no body on a GET. Each exchange builds its own HTTP client from
// the application's ClientConfig (its own connection, verified TLS), does not follow redirects,
// and asks for and accepts only the identity coding. Texts of the answer live in the caller's
// buffers: the Content-Type and the Bearer challenge in the header buffer, the body in the body
// buffer; a copy that does not fit is ResponseTooLarge.
//
// Errors: CancelledBeforeSend (the word was set before the call; nothing opened), OutOfMemory (a
// refused allocation before anything of the request was sent; one later is the failure of that
// step), Cancelled (also for an exchange that ended, well or not, with the word set by then),
// DeadlineExceeded, Network (connect, send or head failed), ResponseTooLarge, InvalidResponse.
// No exception leaves the exchange.
// Memory: the request's options (its URL, the header lines written for the HTTP client) and the
// HTTP client's request and client records are made in the request's `memory`, or the
// context's when the request names none, while the exchange runs, and every block is given back, overwritten with zeros, before it returns.
// Header texts are not copied anywhere else (curl's own header list, which is wiped before it
// is freed, aside).
// The exchange never retries. It blocks the calling thread; the guard thread it starts is
// joined before it returns. Whoever sets the cancel word wakes its futex waiters, as the
// guard sleeps on the word itself (a word set without a wake is seen at the deadline, or by
// the check after the exchange). Callers whose requests carry credentials zero their buffers after.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/base/errors.h"
#include "platform/http/client.h"

namespace app::oauth {

inline constexpr std::size_t kMaxOAuthRequestHeaders = 8;

struct OAuthExchangeRequest {
  std::string_view url;
  std::span<const std::pair<std::string_view, std::string_view>> headers;
  std::string_view body;  // empty for GET
  bool post = false;
  // Where the exchange makes its HTTP request (see above); it must outlive the call. A refusal
  // before anything was sent is OutOfMemory; one later is the failure of that step. Not given:
  // the context's memory.
  std::pmr::memory_resource* memory = nullptr;
};

struct OAuthExchangeResponse {
  std::uint16_t status = 0;  // the low 10 bits of the status code
  std::optional<std::string_view> contentType;
  std::optional<std::string_view> bearerChallenge;
  std::string_view body;
};

struct OAuthExchangeContext {
  std::uint64_t deadlineNs = 0;                               // absolute, CLOCK_MONOTONIC
  const std::atomic<std::uint32_t>* cancelWord = nullptr;     // non-zero: cancel
  const platform::http::ClientConfig* clientConfig = nullptr;  // the application's one config
  // Where each exchange of this context whose request names no memory makes its HTTP request
  // (the probe and the metadata documents); it must outlive the exchanges. Not given: the heap.
  std::pmr::memory_resource* memory = nullptr;
};

using OAuthExchangeResult = std::expected<OAuthExchangeResponse, Error>;

// The exchanger pair that discovery, registration and token requests receive.
struct OAuthExchanger {
  const OAuthExchangeContext* context = nullptr;
  OAuthExchangeResult (*exchange)(const OAuthExchangeContext& context, const OAuthExchangeRequest& request,
                                  std::span<char> body, std::span<char> header) = nullptr;
};

[[nodiscard]] OAuthExchangeResult runGuardedOAuthExchange(const OAuthExchangeContext& context,
                                                          const OAuthExchangeRequest& request,
                                                          std::span<char> bodyBuffer, std::span<char> headerBuffer);

// Any thread: sets the cancel word to 1 and wakes every waiter on it (the guard of an exchange
// sleeps on the word itself).
void raiseOAuthCancelWord(std::atomic<std::uint32_t>& word) noexcept;

// The exchanger over runGuardedOAuthExchange.
[[nodiscard]] OAuthExchanger guardedOAuthExchanger(const OAuthExchangeContext& context) noexcept;

}  // namespace app::oauth
