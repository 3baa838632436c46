/*
 * Runs a loopback HTTP server that waits for an OAuth redirect, judges what arrives and keeps the
 * authorization code. prepareMcpCallbackListener makes the record with the PKCE values, socket and
 * redirect URI; callbackStateFor derives the judging state from it, and mcpCallbackHandler wraps
 * that state for serveMcpOAuthCallback. The serve loop handles one connection at a time until an
 * answer is marked done, the deadline passes, a stop is requested or something fails. Unreadable
 * heads and invalid requests draw on one shared budget. The record must outlive the state, which
 * only views its bytes.
 */
#include "app/oauth/callback_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/oauth/exchange_guard.h"
#include "app/oauth/oauth_urls.h"
#include "app/oauth/wipe.h"
#include "platform/http/request_head.h"

namespace app::oauth {
namespace {

namespace http = platform::http;

// Folds ASCII letters only. The size test comes first because std::equal reads as many bytes from
// b as a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Whether any Transfer-Encoding field names the chunked coding; coding names are
// case-insensitive and a head may carry the field more than once.
bool namesChunkedCoding(const http::RequestHead& head) noexcept {
  for (const http::HeaderView& h : head.headers) {
    if (!equalsIgnoringCase(h.name, "transfer-encoding")) continue;
    // Looks for the word at every offset, so "gzip, chunked" matches. Writing the bound as i + 7
    // <= size avoids the unsigned wrap that size - 7 would give for a shorter value.
    for (std::size_t i = 0; i + 7 <= h.value.size(); ++i) {
      if (equalsIgnoringCase(h.value.substr(i, 7), "chunked")) return true;
    }
  }
  return false;
}

// ---- the serve loop ----

enum class Wake { Ready, Deadline, Stopped, HeadLimit, Failed };

// Waits until one of the fds is readable, the stop event fires, the deadline or the head limit
// passes. *which is the index of a readable fd.
Wake waitFor(McpLoopbackListener& listener, std::span<const int> fds, std::uint64_t deadlineNs, std::uint64_t limitNs,
             std::size_t* which) {
  for (;;) {
    // Checked on every turn, before the clock, so a stop wins over a deadline that has passed as
    // well.
    if (listener.stopWord.load(std::memory_order_acquire) != 0) return Wake::Stopped;
    const std::uint64_t now = monotonicNowNs();
    if (now >= deadlineNs) return Wake::Deadline;
    if (now >= limitNs) return Wake::HeadLimit;
    const std::uint64_t until = std::min(deadlineNs, limitNs);
    // Rounded up to whole milliseconds: with 1 ns left, poll waits 1 ms. Rounding down would give
    // 0 and make the loop spin until the time had passed.
    const std::uint64_t leftMs = (until - now + 999'999) / 1'000'000;
    // Room for the stop event and three more descriptors; the callers here pass at most two.
    pollfd p[4];
    nfds_t n = 0;
    p[n++] = {listener.stopEvent, POLLIN, 0};
    for (int fd : fds) p[n++] = {fd, POLLIN, 0};
    // The wait is capped at a minute, which keeps the cast to int in range. A timeout returns 0,
    // falls through both checks below and goes round to read the clock again.
    const int r = ::poll(p, n, static_cast<int>(std::min<std::uint64_t>(leftMs, 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wake::Failed;
    }
    if (p[0].revents != 0) return Wake::Stopped;
    for (nfds_t i = 1; i < n; ++i) {
      // Any event counts, errors and hang-ups too; the accept or recv that follows then reports
      // what happened.
      if (p[i].revents != 0) {
        *which = i - 1;
        return Wake::Ready;
      }
    }
  }
}

bool sendAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the head and, unless the request was HEAD, the page. Content-Length gives the page's size
// in both cases, and the connection closes after this one answer.
bool writeAnswer(int fd, const CallbackAnswer& answer, bool head) {
  char text[512];
  const int n = std::snprintf(text, sizeof text,
                              "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
                              "Pragma: no-cache\r\nX-Content-Type-Options: nosniff\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              answer.bad ? "400 Bad Request" : "200 OK", answer.page.size());
  // snprintf returns the length it wanted, so a value of 512 or more means the head was cut; it is
  // not sent.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
  return sendAll(fd, std::string_view(text, static_cast<std::size_t>(n))) && (head || sendAll(fd, answer.page));
}

// One accepted connection; closed and its buffer zeroed when it goes.
struct Connection {
  int fd = -1;
  char buffer[http::kMaxRequestHeadBytes];
  std::size_t used = 0;
  ~Connection() {
    // Only the first used bytes were ever received into the buffer, so only they need zeroing.
    wipe(buffer, used);
    if (fd >= 0) ::close(fd);
  }
};

// Silent costs the peer nothing, while Bad is charged to the invalid-request budget; Deadline and
// Stopped end the whole serve loop.
enum class HeadOutcome { Parsed, Bad, Silent, Deadline, Stopped };

HeadOutcome readHead(McpLoopbackListener& listener, Connection& c, std::uint64_t deadlineNs,
                     std::expected<http::RequestHead, http::RequestHeadError>& head) {
  // Set once per connection and not moved by later reads, so bytes that trickle in can't extend
  // the time for a head.
  const std::uint64_t limit = monotonicNowNs() + kCallbackHeadLimitNs;
  for (;;) {
    std::size_t which = 0;
    const int fds[] = {c.fd};
    switch (waitFor(listener, fds, deadlineNs, limit, &which)) {
      case Wake::Ready: break;
      case Wake::Deadline: return HeadOutcome::Deadline;
      case Wake::Stopped: return HeadOutcome::Stopped;
      // Silent only when nothing came: a head begun and not finished could not be read.
      case Wake::HeadLimit: return c.used == 0 ? HeadOutcome::Silent : HeadOutcome::Bad;
      case Wake::Failed: return HeadOutcome::Bad;
    }
    const ssize_t n = ::recv(c.fd, c.buffer + c.used, sizeof c.buffer - c.used, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0 && c.used == 0) return HeadOutcome::Silent;  // a connection that never spoke
    // Covers a peer that closed part way through its head, and a full buffer whose head is still
    // unfinished, since recv is then asked for zero bytes.
    if (n <= 0) return HeadOutcome::Bad;
    c.used += static_cast<std::size_t>(n);
    try {
      // Parsed from the first byte again after each read, because a line may be split between two
      // reads.
      head = http::parseRequestHead(std::string_view(c.buffer, c.used));
    } catch (const std::bad_alloc&) {
      return HeadOutcome::Bad;  // its header list could not be made: a head that cannot be parsed
    }
    if (head) return HeadOutcome::Parsed;
    // Incomplete is the only parse error that leads to another read.
    if (head.error() != http::RequestHeadError::Incomplete) return HeadOutcome::Bad;
  }
}

}  // namespace

// Every way out closes the listener first, on success as well as on failure, so a listener can be
// served only once.
std::expected<void, Error> serveMcpOAuthCallback(McpLoopbackListener& listener, CallbackHandler handler,
                                                 std::uint64_t deadlineNs) {
  const auto fail = [&listener](Error e) -> std::expected<void, Error> {
    closeMcpCallbackListener(listener);
    return std::unexpected(e);
  };
  while (listener.stopWord.load(std::memory_order_acquire) == 0) {
    int sockets[2];
    std::size_t count = 0;
    sockets[count++] = listener.socket;
    // The second socket is optional and negative when absent, so which indexes only the sockets
    // actually placed in the array.
    if (listener.socket6 >= 0) sockets[count++] = listener.socket6;
    std::size_t which = 0;
    switch (waitFor(listener, std::span<const int>(sockets, count), deadlineNs, UINT64_MAX, &which)) {
      case Wake::Ready: break;
      case Wake::Deadline: return fail(Error::DeadlineExceeded);
      case Wake::Stopped: return fail(Error::Cancelled);
      // With the limit at UINT64_MAX a head limit isn't expected here; the case is listed with
      // Failed so the switch covers every value.
      case Wake::HeadLimit:
      case Wake::Failed: return fail(Error::IoFailed);
    }
    // Lives for one turn of the loop, so each continue and return below closes the socket and
    // zeroes the buffer.
    Connection c;
    c.fd = ::accept4(sockets[which], nullptr, nullptr, SOCK_CLOEXEC);
    if (c.fd < 0) {
      // These errors concern one connection attempt or an interrupted call, not the listening
      // socket, so waiting goes on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return fail(Error::IoFailed);
    }
    // Starts out as an error. Only Parsed leads past the switch, so head holds a value wherever it
    // is dereferenced below.
    std::expected<http::RequestHead, http::RequestHeadError> head = std::unexpected(http::RequestHeadError::Incomplete);
    switch (readHead(listener, c, deadlineNs, head)) {
      case HeadOutcome::Parsed: break;
      case HeadOutcome::Silent: continue;
      case HeadOutcome::Deadline: return fail(Error::DeadlineExceeded);
      case HeadOutcome::Stopped: return fail(Error::Cancelled);
      case HeadOutcome::Bad:
        // An unreadable head gets no answer, but it counts like a judged invalid request, so
        // broken connections can't keep the loop busy until the deadline.
        if (auto b = handler.budget(handler.context); !b) return fail(b.error());
        continue;
    }
    CallbackRequestView view;
    view.target = head->target;
    view.notGet = head->method != "GET";
    // The mere presence of Content-Length counts as a body, even with the value 0.
    view.hasBody = head->count("content-length") != 0 || namesChunkedCoding(*head);
    view.notHttp11 = head->version != "HTTP/1.1";
    auto answer = handler.handle(handler.context, view);
    // An invalid request normally still yields an answer, with done false; an error here means
    // that the handler wants the whole wait to end.
    if (!answer) return fail(answer.error());
    if (const auto expect = head->find("expect")) {
      if (!equalsIgnoringCase(*expect, "100-continue")) return fail(Error::IoFailed);
      if (!sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return fail(Error::IoFailed);
    }
    if (!writeAnswer(c.fd, *answer, head->method == "HEAD")) return fail(Error::IoFailed);
    // The listener closes only after the page was sent, so the browser gets its answer before the
    // port goes away.
    if (answer->done) {
      closeMcpCallbackListener(listener);
      return {};
    }
  }
  return fail(Error::Cancelled);
}

// ---- judgement ----

std::expected<std::string_view, Error> percentDecodeQueryComponent(std::string_view text, std::span<char> buffer) noexcept {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A bare '+' is a space, while a literal plus arrives as "%2B" and is decoded in the branch
    // below.
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: in "%4" i + 2 is 2, the size is 2, and the escape is
      // refused.
      if (i + 2 >= text.size()) return std::unexpected(Error::InvalidEncoding);
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(Error::InvalidEncoding);
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (o == buffer.size()) return std::unexpected(Error::FieldTooLarge);
    buffer[o++] = c;
  }
  const std::string_view out(buffer.data(), o);
  // Checked on the whole decoded text, because one character may be spread over several escapes,
  // as in "%C3%A9".
  if (!isValidUtf8(out)) return std::unexpected(Error::InvalidEncoding);
  return out;
}

// The two size limits equal the code and errorDescription buffers of QueryFields, and both flags
// are on: HTTP/1.1 is required, and an "iss" is refused when no issuer is expected.
const CallbackRules kMcpCallbackRules{"/auth/callback", kCallbackSuccessPage, kCallbackErrorPage, kCallbackInvalidPage,
                                      16'384, 16'384, true, true};

std::expected<SecretBytes, Error> copyAuthorizationCode(std::string_view text, std::size_t maxBytes,
                                                        std::pmr::memory_resource* memory) {
  // An empty code gets the same error as one that is too long; judge treats any failure of this
  // copy as an invalid request.
  if (text.empty() || text.size() > maxBytes) return std::unexpected(Error::FieldTooLarge);
  try {
    return SecretBytes(text, memory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> callbackRequestBudget(McpCallbackHandlerState& state) noexcept {
  // Compares the count before this request: 0, 1 and 2 pass, so three invalid requests are
  // tolerated and the fourth ends the wait.
  const std::uint64_t before = state.invalidRequests++;
  if (before >= 3) return std::unexpected(Error::TooManyInvalidRequests);
  return {};
}

namespace {

// The decode buffers of one request; zeroed when it has been judged.
struct QueryFields {
  char name[8192];
  char state[43];
  char code[16'384];
  char iss[4096];
  char error[256];
  char errorDescription[16'384];
  char errorUri[8192];
  std::optional<std::string_view> stateValue, codeValue, issValue;
  bool hasError = false, hasDescription = false, hasUri = false, hasIss = false;
  ~QueryFields() { wipe(this, sizeof *this); }
};

// False for an invalid query.
bool readQuery(std::string_view query, const McpCallbackHandlerState& state, QueryFields& f) {
  const CallbackRules& rules = *state.rules;
  // The rules can lower a limit but never raise it past the buffer.
  const std::span<char> code(f.code, std::min(sizeof f.code, rules.maxCodeBytes));
  const std::span<char> description(f.errorDescription, std::min(sizeof f.errorDescription, rules.maxDescriptionBytes));
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Refuses an empty query, a doubled "&" and one at either end.
    if (piece.empty()) return false;
    const std::size_t eq = piece.find('=');
    const std::string_view rawName = piece.substr(0, eq);
    // A name without '=' is read as having an empty value.
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoded into a buffer that the next piece overwrites, so name is valid for this turn only.
    // Decoding before comparing means an escaped "st%61te" is still recognised as state.
    auto name = percentDecodeQueryComponent(rawName, f.name);
    if (!name) return false;
    const auto decodeOnce = [&](std::optional<std::string_view>& slot, std::span<char> buffer) {
      // Tested before decoding, since a second value would overwrite the bytes that the first view
      // points to.
      if (slot) return false;
      auto value = percentDecodeQueryComponent(rawValue, buffer);
      if (!value) return false;
      slot = *value;
      return true;
    };
    // For fields where only their presence matters: the value must decode and fit, then it is
    // zeroed and just the flag stays.
    const auto presenceOnce = [&](bool& seen, std::span<char> buffer, bool nonEmpty) {
      if (seen) return false;
      auto value = percentDecodeQueryComponent(rawValue, buffer);
      if (!value || (nonEmpty && value->empty())) return false;
      wipe(buffer.data(), buffer.size());
      seen = true;
      return true;
    };
    // Stays true for unknown names, so extra parameters are ignored without their values being
    // decoded.
    bool ok = true;
    if (*name == "state") {
      // The buffer holds 43 bytes, so a longer state already fails in decoding; a shorter one is
      // caught by the size check in judge.
      ok = decodeOnce(f.stateValue, f.state);
    } else if (*name == "code") {
      ok = decodeOnce(f.codeValue, code);
    } else if (*name == "iss") {
      // Without an expected issuer an "iss" is refused, or only checked and not kept.
      if (state.expectedIssuer.has_value()) {
        ok = decodeOnce(f.issValue, f.iss);
      } else {
        ok = !rules.refuseUnexpectedIssuer && presenceOnce(f.hasIss, f.iss, false);
      }
    } else if (*name == "error") {
      ok = presenceOnce(f.hasError, f.error, true);
    } else if (*name == "error_description") {
      ok = presenceOnce(f.hasDescription, description, false);
    } else if (*name == "error_uri") {
      ok = presenceOnce(f.hasUri, f.errorUri, false);
    }
    if (!ok) return false;
    if (amp == std::string_view::npos) return true;
    start = amp + 1;
  }
}

// The request's verdict before the invalid-request rule: an answer, or none for invalid.
std::optional<CallbackAnswer> judge(McpCallbackHandlerState& state, const CallbackRequestView& request) {
  const CallbackRules& rules = *state.rules;
  if (request.notGet || request.hasBody || (rules.requireHttp11 && request.notHttp11)) return std::nullopt;
  // A required issuer that was never set can't be matched, so no request is accepted.
  if (state.issuerRequired && !state.expectedIssuer) return std::nullopt;
  const std::string_view target = request.target;
  if (target.empty() || target.size() > 8192) return std::nullopt;
  const std::size_t q = target.find('?');
  // Requires the '?' right after the exact path: index 14 for "/auth/callback". A target without a
  // query gives npos and is refused by the same test.
  if (q != rules.path.size() || target.substr(0, q) != rules.path) return std::nullopt;
  const std::string_view query = target.substr(q + 1);
  if (query.empty() || query.find('#') != std::string_view::npos) return std::nullopt;
  // On the stack: nothing of the request is read into memory that could run short.
  QueryFields f;
  if (!readQuery(query, state, f)) return std::nullopt;
  // equalStateToken gets bare pointers with no length, so both sizes are checked first. This comes
  // before the error and code fields are acted on, so a request with the wrong state can't finish
  // the wait.
  if (!f.stateValue || state.expectedState.size() != kPkceFieldBytes || f.stateValue->size() != kPkceFieldBytes ||
      !equalStateToken(state.expectedState.data(), f.stateValue->data())) {
    return std::nullopt;
  }
  if (f.issValue) {
    // issValue is filled only when an issuer is expected, so the dereference of expectedIssuer
    // always has a value.
    if (*f.issValue != *state.expectedIssuer) return std::nullopt;
  } else if (state.issuerRequired) {
    return std::nullopt;
  }
  if (f.hasError) {
    // An answer holding both an error and a code contradicts itself and counts as invalid.
    if (f.codeValue) return std::nullopt;
    state.failed = true;
    state.done = true;
    return CallbackAnswer{rules.errorPage, true, true};
  }
  // A description or URI belongs to an error, so without one either makes the request invalid, as
  // does a missing code.
  if (f.hasDescription || f.hasUri || !f.codeValue) return std::nullopt;
  auto code = copyAuthorizationCode(*f.codeValue, rules.maxCodeBytes, state.memory);
  // Returning before the old code is destroyed leaves the state whole when the copy fails. Nothing
  // is marked done, so a later request can still succeed.
  if (!code) return std::nullopt;
  // Made anew from the copy, so the state's code is in the copy's memory whatever memory it was
  // made with (an assignment from another memory would copy it there).
  std::destroy_at(&state.code);
  std::construct_at(&state.code, std::move(*code));
  state.failed = false;
  state.done = true;
  return CallbackAnswer{rules.successPage, false, true};
}

}  // namespace

std::expected<CallbackAnswer, Error> handleMcpOAuthCallback(McpCallbackHandlerState& state,
                                                            const CallbackRequestView& request) {
  std::optional<CallbackAnswer> answer;
  try {
    answer = judge(state, request);
  } catch (...) {
    answer.reset();  // out of memory judging: the request counts as invalid
  }
  if (answer) return *answer;
  // Only invalid requests reach this point. While the budget lasts they get the error page with
  // done false, and the wait goes on.
  if (auto b = callbackRequestBudget(state); !b) return std::unexpected(b.error());
  return CallbackAnswer{state.rules->invalidPage, true, false};
}

CallbackHandler mcpCallbackHandler(McpCallbackHandlerState& state) noexcept {
  CallbackHandler h;
  // The handler keeps just the address of the state, which must therefore stay in place for as
  // long as the handler is used.
  h.context = &state;
  h.budget = [](void* c) { return callbackRequestBudget(*static_cast<McpCallbackHandlerState*>(c)); };
  h.handle = [](void* c, const CallbackRequestView& r) {
    return handleMcpOAuthCallback(*static_cast<McpCallbackHandlerState*>(c), r);
  };
  return h;
}

// ---- the listener record ----

std::expected<StateRecord<McpCallbackListener>, Error> prepareMcpCallbackListener(RandomSource random,
                                                                                 const StateAllocator& allocator) noexcept {
  if (random.fill == nullptr) return std::unexpected(Error::IoFailed);
  StateRecord<McpCallbackListener> listener;
  try {
    listener = makeStateRecord<McpCallbackListener>(allocator);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Draws again on zero, so a finished record never has the id 0.
  do {
    if (random.fill(random.context, reinterpret_cast<std::uint8_t*>(&listener->listenerId), 8) != 0) {
      releaseMcpCallbackListener(listener);
      return std::unexpected(Error::IoFailed);
    }
  } while (listener->listenerId == 0);
  if (generatePkceMaterial(random, listener->pkce) != 0) {
    // release stops a record only once it is armed, so from here on each failure path calls stop
    // itself, to zero the PKCE values and close the socket.
    stopMcpCallbackListener(*listener);
    releaseMcpCallbackListener(listener);
    return std::unexpected(Error::IoFailed);
  }
  if (auto bound = bindLoopbackListener(listener->socket); !bound) {
    stopMcpCallbackListener(*listener);
    releaseMcpCallbackListener(listener);
    return std::unexpected(bound.error());
  }
  // Written after the bind, because the port is known only then.
  const int n = std::snprintf(listener->redirectUri, sizeof listener->redirectUri, "http://127.0.0.1:%u/auth/callback",
                              static_cast<unsigned>(listener->socket.port));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof listener->redirectUri) {
    stopMcpCallbackListener(*listener);
    releaseMcpCallbackListener(listener);
    return std::unexpected(Error::WriteFailed);
  }
  listener->redirectUriLength = static_cast<std::uint64_t>(n);
  // Set last, once everything has succeeded; from now on release does the stopping.
  listener->armed = 1;
  return listener;
}

// Ends the listening and zeroes the PKCE values, redirect URI and issuer. armed keeps its value,
// so a release after an explicit stop runs this again. Views from callbackStateFor read zeroes
// afterwards.
void stopMcpCallbackListener(McpCallbackListener& listener) noexcept {
  requestListenerStop(listener.socket);
  closeMcpCallbackListener(listener.socket);
  wipe(&listener.pkce, sizeof listener.pkce);
  wipe(listener.redirectUri, sizeof listener.redirectUri);
  wipe(listener.expectedIssuer, sizeof listener.expectedIssuer);
  listener.redirectUriLength = 0;
  listener.issuerLength = 0;
}

void releaseMcpCallbackListener(StateRecord<McpCallbackListener>& listener) noexcept {
  if (!listener) return;
  if (listener->armed != 0) stopMcpCallbackListener(*listener);
  // Copied out first, because the block is freed by hand below, after its bytes are zeroed, and
  // not by the record's deleter.
  const StateAllocator allocator = listener.get_deleter().allocator;
  McpCallbackListener* record = listener.release();
  // Destroyed first, so its sockets are closed through their descriptors before the bytes that
  // held them are zeroed.
  std::destroy_at(record);
  wipe(record, sizeof *record);
  allocator.free(record, sizeof *record, alignof(McpCallbackListener));
}

// The state and issuer are views into the listener, so it must be neither stopped nor released
// while the result is in use. The accepted code will be copied into memory.
McpCallbackHandlerState callbackStateFor(const McpCallbackListener& listener, std::pmr::memory_resource* memory) noexcept {
  McpCallbackHandlerState state;
  state.memory = memory;
  state.expectedState = std::string_view(listener.pkce.state, kPkceFieldBytes);
  // A length of zero leaves the issuer unset, which judge treats differently from an issuer to
  // compare with.
  if (listener.issuerLength != 0) state.expectedIssuer = std::string_view(listener.expectedIssuer, listener.issuerLength);
  state.issuerRequired = listener.issuerRequired != 0;
  return state;
}

}  // namespace app::oauth
