// An HTTP/1.1 client over libcurl, driven in the steps a request transport needs:
//
//   auto client = Client::create({});                     // one per provider, service or peer
//   auto url = parseUrl("https://api.example.test/v1/x");
//   auto req = client->open({.method = Method::Post, .url = *url, .headers = hs,
//                            .bodyLength = body.size()});  // connect and TLS
//   ... register req->get() in flight; another thread may call req->cut() from now on ...
//   req->sendBody(body);                                   // hands the body to the connection
//   auto head = req->receiveHead();                        // final status, ordered headers, raw
//   while (n = req->read(buffer), *n > 0) ...              // decoded body bytes, 0 = clean end
//
// Guarantees:
// - Every step runs on the caller's thread and blocks it until the step is done; a request is
//   used by one thread at a time. Only cut() may be called from another thread.
// - cut() makes the blocked or next step return as a shut-down socket would: read() gives
//   ReadFailed, the other steps HttpConnectionClosing (a connection error). It takes no lock of
//   ours and does not block, so it may be called under the caller's own locks. The caller must
//   make sure no cut() runs once the request is destroyed (an in-flight registry removes the
//   entry under its lock first).
// - read() returns as soon as at least one decoded byte is there (content-length, chunked or
//   close framing; gzip, deflate, zstd and br bodies are decoded), 0 only for a clean end, and
//   ReadFailed for a body cut short. Memory per request stays bounded whatever the body size.
// - There is no overall or idle time-out: a silent peer is cut by the caller. The connect step
//   keeps curl's connect time-out.
// - Redirects are followed only when a request asks for them; the head kept is the final one.
// - TLS peers are always verified, against the system store or the configured CA file.
// - Connections and DNS answers are shared by all requests of one client and reused.
// - A refused allocation is an error, never an exception: open() makes all the request needs
//   (the room for the body's copy included) before anything is sent, so its OutOfMemory means
//   nothing was sent and sendBody() never runs short; one while the head or the body is taken
//   fails the request with OutOfMemory. Every curl handle and header list is freed on every road
//   out of a request.
// - open() fails only while nothing of the request can have been sent. curl writes the request
//   line in the same call that brings the connection up, so a stop, an abort or a failure seen
//   once the connection is up does not fail open(): the request comes back cut (or failed), and
//   its next step returns that failure.
// - A refused, unreachable or timed-out connect is reported as Unexpected (see errors.h). For
//   failures after open, the OS errno and curl's own text are kept for the log
//   (osErrno()/errorDetail()).
//
// - Memory: a request's own state (its record, the room for the body's copy, the response head
//   with its headers and raw text, a chunk of body kept over between reads, the header lines it
//   writes for curl) is made in RequestOptions::memory and given back to it when the request is
//   destroyed; the memory must outlive the request. A client's shared record, with its copy of the
//   configuration's texts, is made in the memory given to Client::create. What curl and OpenSSL allocate inside is theirs (malloc).
//
// Not provided: HTTP/2, proxies, cookies, request time-outs, retries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

// A request header whose texts the caller keeps until open() has returned (open copies them
// into the request's own memory and into curl's header list).
struct HeaderView {
  std::string_view name;
  std::string_view value;
};

// A header of a response, its texts in the request's memory (made alone: the heap).
struct ResponseHeader {
  using allocator_type = std::pmr::polymorphic_allocator<char>;

  std::pmr::string name;
  std::pmr::string value;

  ResponseHeader(std::string_view n, std::string_view v, const allocator_type& memory = std::pmr::new_delete_resource())
      : name(n, memory), value(v, memory) {}
  ResponseHeader(const ResponseHeader& other, const allocator_type& memory = std::pmr::new_delete_resource())
      : name(other.name, memory), value(other.value, memory) {}
  ResponseHeader(ResponseHeader&& other) noexcept = default;
  ResponseHeader(ResponseHeader&& other, const allocator_type& memory)
      : name(std::move(other.name), memory), value(std::move(other.value), memory) {}
  ResponseHeader& operator=(const ResponseHeader&) = default;
  ResponseHeader& operator=(ResponseHeader&&) = default;
};

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Head };

struct ClientConfig {
  // PEM file of the CA certificates to trust instead of the system store (tests pass their
  // throw-away CA here). Empty: the system store. Verification itself is never switched off.
  std::string caFile{};
  // The same for a caller that keeps the file's name itself, so that no copy of it is made
  // outside the memory the client is made in; used where caFile is empty.
  std::string_view caFileName{};
  // The user-agent header sent with every request.
  std::string userAgent = "orvane";
  // Upper bound of one response head (status line and headers, as received); a larger head
  // fails the request with HttpHeadersOversize.
  std::size_t maxHeadBytes = 256 * 1024;
};

// A test aid: the PEM file of CA certificates that every client made afterwards trusts in place
// of the system store when its configuration names no CA file. For a test process whose clients
// are made out of its reach (the engine's provider transport, behind its C entry table); the
// caller keeps the text alive while clients are made. Null: the system store again.
void trustCaFileForTesting(const char* pemFile);

struct RequestOptions {
  Method method = Method::Get;
  Url url{};
  // Extra request headers, sent in this order after the client's own (host, user-agent,
  // accept-encoding, content-length). Names and values must not hold CR, LF or NUL, and names
  // must be HTTP tokens, so no input can add a header or a request of its own.
  std::vector<Header> headers{};
  // More headers under the same rules, sent after `headers`, for a caller that keeps their texts
  // itself (so that no copy of them is made outside the request's memory).
  std::span<const HeaderView> headerViews{};
  // Where the request's own state is made (see the header comment); it must outlive the
  // request. Not given: the heap (new and delete), whatever the process's default resource is.
  std::pmr::memory_resource* memory = std::pmr::new_delete_resource();
  // The body length, sent as content-length; the body itself goes through sendBody(). Absent:
  // a request without a body.
  std::optional<std::uint64_t> bodyLength{};
  // True: offer gzip, deflate, zstd and br and hand out the decoded body. False (the undecoded
  // mode): send "Accept-Encoding: identity" and hand out the body bytes exactly as they arrive,
  // whatever content-encoding the answer names; the caller checks that header itself.
  bool decodeBody = true;
  // With decodeBody: the codings offered in accept-encoding ("gzip, deflate, zstd"); empty
  // offers every coding the client can undo. An answer in a coding not offered is still
  // decoded when the client can, so callers that refuse one check content-encoding.
  std::string acceptEncoding{};
  // Watched while open() waits for the connection (connect and TLS set-up, before a Request
  // exists that cut() could reach): once it reads true, open() fails as a cut would, within one
  // poll interval, or, once the connection is up, returns the request already cut. Null: open()
  // runs to the connect time-out.
  const std::atomic<bool>* openAbort = nullptr;
  // Asked at least every 5 ms while any step of the request waits (open included), on the
  // thread running the step: once it answers true the step fails as a cut would, and so does
  // every later one. The caller's deadline and cancellation then live on its own thread. Null:
  // no such question.
  struct Watch {
    void* context = nullptr;
    bool (*stop)(void* context) = nullptr;
  };
  Watch watch{};
  // Follow 3xx answers that carry a location, at most maxRedirects times.
  bool followRedirects = false;
  std::uint32_t maxRedirects = 3;
};

struct ResponseHead {
  ResponseHead() : ResponseHead(std::pmr::new_delete_resource()) {}
  explicit ResponseHead(std::pmr::memory_resource* memory) : headers(memory), raw(memory) {}

  std::uint16_t status = 0;
  // Headers of the final response in the order received; values trimmed of spaces and tabs.
  std::pmr::vector<ResponseHeader> headers;
  // The final response's status line and header lines exactly as received, CRLFs included.
  std::pmr::string raw;

  // The value of the first header of that name (ASCII case-insensitive), or none.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
};

class Request;

class Client {
 public:
  // The client's shared record (a copy of the configuration's texts, the share handle's locks)
  // is made in `memory`, which must outlive the client and every request it opened.
  [[nodiscard]] static std::expected<Client, Error> create(
      const ClientConfig& config, std::pmr::memory_resource* memory = std::pmr::new_delete_resource());

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Validates the options, starts the request and returns once its connection is up (connected,
  // TLS done, or an idle pooled connection taken). The request line and headers go out right
  // after; the body waits for sendBody().
  [[nodiscard]] std::expected<std::unique_ptr<Request>, Error> open(
      const RequestOptions& options) const;

 private:
  std::expected<std::unique_ptr<Request>, Error> openRequest(const RequestOptions& options) const;
  friend class Request;
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // A request is made in its options' memory, and deleting it gives the block back there.
  static void operator delete(Request* request, std::destroying_delete_t) noexcept;

  // Sends the whole body; its size must equal RequestOptions::bodyLength. The bytes are copied
  // into the connection before this returns, so the body stays the caller's. A request without
  // a body length accepts only an empty body (or no call at all).
  [[nodiscard]] std::expected<void, Error> sendBody(std::string_view body);

  // Waits for the final response head. Calling it again returns the same head.
  [[nodiscard]] std::expected<const ResponseHead*, Error> receiveHead();

  // Copies decoded body bytes into buffer; returns how many (at least 1), 0 at a clean end of
  // the body, or the failure. Waits for the head first when receiveHead() was not called.
  [[nodiscard]] std::expected<std::size_t, Error> read(std::span<char> buffer);

  // Cuts the connection from any thread; see the header comment. Idempotent.
  void cut() noexcept;
  bool wasCut() const noexcept;

  // The OS errno curl recorded for the last failure (0 when none), and curl's text for it.
  int osErrno() const noexcept;
  std::string_view errorDetail() const noexcept;

  struct State;
  struct StateDelete {
    void operator()(State* state) const noexcept;
  };
  using StatePtr = std::unique_ptr<State, StateDelete>;

 private:
  friend class Client;
  Request(StatePtr state, std::pmr::memory_resource* memory) noexcept;
  StatePtr state_;
  std::pmr::memory_resource* memory_;
};

}  // namespace platform::http
