// Divisions: client and share set-up; request set-up (options, headers, curl handles); the
// curl callbacks (connection up, body feed, head lines, body bytes); the driving loop; the steps.
#include "platform/http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "platform/http/internal/curl_error_map.h"

namespace platform::http {

using internal::Phase;

namespace {

// Every wait in the driving loop is bounded, so a cut is seen even if a wake-up were lost.
constexpr int kPollMillis = 50;
constexpr int kWatchPollMillis = 5;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header whose name or value could end the line would let its text add headers or requests of
// its own, so such headers are refused rather than cleaned.
bool headerIsSafe(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void zeroBytes(void* p, std::size_t n) noexcept {
  if (n != 0) explicit_bzero(p, n);
}

// Header lines may carry credentials: their strings are wiped before curl frees them. curl's
// own copy of the request head, built while sending, is freed by curl without wiping; that
// copy is outside our reach.
void freeHeaderList(curl_slist* list) noexcept {
  for (curl_slist* p = list; p != nullptr; p = p->next) zeroBytes(p->data, std::strlen(p->data));
  curl_slist_free_all(list);
}

// Owners of the curl handles and the header list, so that every road out of the request's set-up,
// an exception included, gives them back.
struct HeaderListFree {
  void operator()(curl_slist* list) const noexcept { freeHeaderList(list); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

bool isRedirectStatus(std::uint16_t s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

}  // namespace

std::optional<std::string_view> ResponseHead::find(std::string_view name) const {
  for (const ResponseHeader& h : headers) {
    if (asciiEqualsIgnoreCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// ---- client and share ------------------------------------------------------------------------

namespace {
// The CA file of trustCaFileForTesting, or null.
std::atomic<const char*> testingCaFile{nullptr};
}  // namespace

void trustCaFileForTesting(const char* pemFile) { testingCaFile.store(pemFile, std::memory_order_release); }

struct Client::Shared {
  explicit Shared(std::pmr::memory_resource* m) : caFile(m), userAgent(m) {}

  // The configuration's texts, copied into the client's memory.
  std::pmr::string caFile;
  std::pmr::string userAgent;
  std::size_t maxHeadBytes = 0;
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as curl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, Error> Client::create(const ClientConfig& config, std::pmr::memory_resource* memory) {
  initCurlOnce();
  std::shared_ptr<Shared> shared;
  try {
    shared = std::allocate_shared<Shared>(std::pmr::polymorphic_allocator<Shared>(memory), memory);
    shared->caFile = config.caFile.empty() ? config.caFileName : std::string_view(config.caFile);
    if (const char* testing = testingCaFile.load(std::memory_order_acquire); shared->caFile.empty() && testing != nullptr)
      shared->caFile = testing;
    shared->userAgent = config.userAgent;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  shared->maxHeadBytes = config.maxHeadBytes;
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected(Error::OutOfMemory);
  CURLSH* sh = shared->share;
  if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    return std::unexpected(Error::Unexpected);
  }
  return Client(std::move(shared));
}

// ---- request state ---------------------------------------------------------------------------

struct Request::State {
  explicit State(std::pmr::memory_resource* m) : memory(m), body(m), head(m), pending(m) {}

  // Where this state and everything it keeps are made.
  std::pmr::memory_resource* memory;
  // Keeps the share (and its connection pool) alive for as long as this request uses it.
  std::shared_ptr<Client::Shared> shared;
  // Destroyed in the reverse order: the easy handle, the multi handle, then the list the easy
  // handle points to.
  HeaderList headerList;
  MultiHandle multi;
  EasyHandle easy;
  bool added = false;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  std::atomic<bool> cut{false};
  const std::atomic<bool>* openAbort = nullptr;  // the caller's, watched during the open step
  RequestOptions::Watch watch{};                  // the caller's, asked during every step
  bool followRedirects = false;
  std::size_t maxHeadBytes = 0;

  // Open step: set by curl once the connection is up, before the request goes out.
  bool connected = false;

  // Send step. The body is copied so that curl can rewind it when it re-sends the request on a
  // fresh connection after a pooled one turned out dead; it may hold secrets, so it is wiped.
  std::optional<std::uint64_t> bodyLength;
  std::pmr::string body;
  bool bodyGiven = false;
  std::size_t bodyOffset = 0;
  bool sendPaused = false;
  bool bodySent = false;

  // Head step.
  ResponseHead head;
  bool headEnded = false;    // the blank line after a final (>= 200) status
  bool headComplete = false;
  bool writeSeen = false;
  std::optional<Error> ownError;  // a failure our callbacks decided (head too large)

  // Read step: the caller's buffer while read() drives, and at most one chunk kept over.
  std::span<char> target;
  std::size_t targetUsed = 0;
  std::pmr::string pending;
  std::size_t pendingOffset = 0;
  bool recvPaused = false;

  // End of the transfer.
  bool done = false;
  CURLcode result = CURLE_OK;
  long osErrno = 0;
  std::optional<Error> failure;  // sticky: every later step returns it

  ~State() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
    zeroBytes(body.data(), body.size());
  }

  // ---- curl callbacks ----

  static int onConnected(void* self, char*, char*, int, int) {
    static_cast<State*>(self)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    if (!s->bodyGiven) {
      // The connection is up but the caller has not handed the body over yet.
      s->sendPaused = true;
      return CURL_READFUNC_PAUSE;
    }
    const std::size_t n = std::min(size * count, s->body.size() - s->bodyOffset);
    std::memcpy(buffer, s->body.data() + s->bodyOffset, n);
    s->bodyOffset += n;
    return n;
  }

  static int onSeekBody(void* self, curl_off_t offset, int origin) {
    auto* s = static_cast<State*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > s->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    s->bodyOffset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // The callbacks that keep bytes run inside curl, which an exception must not cross: it would
  // leave the transfer half done and curl's handles refusing to be freed. A refused allocation
  // fails the transfer instead, and the step reports OutOfMemory.
  static std::size_t onHeadLine(char* buffer, std::size_t size, std::size_t count, void* self) noexcept {
    auto* s = static_cast<State*>(self);
    try {
      return s->takeHeadLine(std::string_view(buffer, size * count));
    } catch (const std::bad_alloc&) {
      s->ownError = Error::OutOfMemory;
      return 0;  // curl fails the transfer
    }
  }

  static std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* s = static_cast<State*>(self);
    try {
      return s->takeBodyBytes(data, size * count);
    } catch (const std::bad_alloc&) {
      s->ownError = Error::OutOfMemory;
      return 0;  // curl fails the transfer
    }
  }

  std::size_t takeHeadLine(std::string_view line) {
    const std::size_t n = line.size();
    // Once a head has ended, only the next response of a redirect being followed starts over;
    // any other line is a trailer line of a chunked body, whatever it begins with.
    if (line.starts_with("HTTP/") && (!headEnded || (followingRedirect() && !writeSeen))) {
      // Each response (an interim 1xx, a followed redirect, the final answer) starts over, in
      // the same memory.
      head.status = 0;
      head.headers.clear();
      head.raw.clear();
      headEnded = false;
      writeSeen = false;
      const std::size_t sp = line.find(' ');
      std::uint16_t status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
        }
      }
      head.status = status;
    } else if (headEnded) {
      return n;  // trailers of a chunked body: not part of the head
    }
    if (head.raw.size() + n > maxHeadBytes) {
      ownError = Error::HttpHeadersOversize;
      return 0;  // curl fails the transfer
    }
    head.raw.append(line);
    if (line == "\r\n" || line == "\n") {
      if (head.status >= 200) headEnded = true;
      return n;
    }
    if (line.starts_with("HTTP/")) return n;
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      // An obsolete folded line continues the previous value.
      ResponseHeader& last = head.headers.back();
      last.value += ' ';
      last.value += trimSpaces(line);
      return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    head.headers.emplace_back(line.substr(0, colon), trimSpaces(line.substr(colon + 1)));
    return n;
  }

  std::size_t takeBodyBytes(const char* data, std::size_t n) {
    writeSeen = true;
    if (pending.size() == pendingOffset) {
      pending.clear();
      pendingOffset = 0;
      std::size_t taken = 0;
      if (targetUsed < target.size()) {
        taken = std::min(n, target.size() - targetUsed);
        std::memcpy(target.data() + targetUsed, data, taken);
        targetUsed += taken;
      }
      pending.assign(data + taken, n - taken);
      return n;
    }
    // One chunk is already waiting for the caller: curl keeps this one until read() resumes.
    recvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  // ---- driving ----

  // The head is a redirect's that curl follows, so the next response's head replaces it.
  bool followingRedirect() const {
    return followRedirects && isRedirectStatus(head.status) && head.find("location");
  }

  bool headIsFinal() const {
    if (!headEnded) return false;
    if (!followingRedirect()) return true;
    // A redirect being followed is replaced by the next response; it is final only if curl
    // delivers its body or ends the transfer on it without an error (running out of redirects
    // is one).
    return writeSeen || (done && result == CURLE_OK);
  }

  Error cutError(Phase phase) const {
    return phase == Phase::Read ? Error::ReadFailed : Error::HttpConnectionClosing;
  }

  std::expected<void, Error> fail(Error e) {
    failure = e;
    return std::unexpected(e);
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy.get()) continue;
      done = true;
      result = msg->data.result;
      curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
    }
  }

  // Runs the transfer until ready() holds, the transfer ends or the request is cut.
  template <typename Ready>
  std::expected<void, Error> drive(Phase phase, Ready ready) {
    for (;;) {
      if (cut.load(std::memory_order_acquire)) return std::unexpected(cutError(phase));
      if (phase == Phase::Open && openAbort != nullptr && openAbort->load(std::memory_order_acquire)) {
        return std::unexpected(cutError(phase));
      }
      if (watch.stop != nullptr && watch.stop(watch.context)) {
        cut.store(true, std::memory_order_release);
        return std::unexpected(cutError(phase));
      }
      // A failure our callbacks decided ends the request even when curl goes on: a chunk that
      // curl_easy_pause hands over as it resumes the transfer is refused inside that call, and
      // curl then carries on as if the chunk had been taken.
      if (ownError) return fail(*ownError);
      if (ready()) return {};
      if (done) {
        if (result == CURLE_OK) return {};
        if (ownError) return fail(*ownError);
        return fail(internal::mapCurlError(phase, result, static_cast<int>(osErrno)));
      }
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        return fail(mc == CURLM_OUT_OF_MEMORY ? Error::OutOfMemory : Error::TransferFailed);
      }
      collectFinished();
      if (done || ready() || cut.load(std::memory_order_acquire)) continue;
      // curl_multi_wakeup() from cut() ends this wait at once.
      if (curl_multi_poll(multi.get(), nullptr, 0, watch.stop != nullptr ? kWatchPollMillis : kPollMillis, nullptr) !=
          CURLM_OK) {
        return fail(Error::TransferFailed);
      }
    }
  }

  // The failure a step returns before doing anything: a cut or an earlier failure.
  std::optional<Error> earlyFailure(Phase phase) const {
    if (cut.load(std::memory_order_acquire)) return cutError(phase);
    return failure;
  }
};

// ---- request set-up ------------------------------------------------------------------------

namespace {

template <typename T>
bool setOpt(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

std::expected<void, Error> configureMethod(CURL* easy, const RequestOptions& o) {
  const bool hasBody = o.bodyLength.has_value();
  bool ok = true;
  switch (o.method) {
    case Method::Get:
    case Method::Head:
      if (hasBody && *o.bodyLength != 0) return std::unexpected(Error::InvalidArgument);
      ok = o.method == Method::Get ? setOpt(easy, CURLOPT_HTTPGET, 1L)
                                   : setOpt(easy, CURLOPT_NOBODY, 1L);
      return ok ? std::expected<void, Error>{} : std::unexpected(Error::Unexpected);
    case Method::Post:
      break;
    case Method::Put:
      ok = setOpt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Patch:
      ok = setOpt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case Method::Delete:
      ok = setOpt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      if (!hasBody) {
        return ok && setOpt(easy, CURLOPT_HTTPGET, 1L) ? std::expected<void, Error>{}
                                                       : std::unexpected(Error::Unexpected);
      }
      break;
  }
  const curl_off_t length = hasBody ? static_cast<curl_off_t>(*o.bodyLength) : 0;
  ok = ok && setOpt(easy, CURLOPT_POST, 1L) &&
       setOpt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
  return ok ? std::expected<void, Error>{} : std::unexpected(Error::Unexpected);
}

// The list is owned from its first line on, so a refused allocation (an error or an exception)
// frees what was built. Each line is written in `memory` first, as curl wants it terminated.
std::expected<HeaderList, Error> buildHeaderList(const RequestOptions& options, std::pmr::memory_resource* memory) {
  HeaderList list;
  auto append = [&list](const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  auto appendHeader = [&](std::string_view name, std::string_view value) -> std::expected<void, Error> {
    if (!headerIsSafe(name, value)) return std::unexpected(Error::InvalidHeader);
    // "Name;" is how curl is told to send a header with an empty value ("Name:" removes one).
    std::pmr::string line(memory);
    struct WipeLine {
      std::pmr::string& text;
      ~WipeLine() { zeroBytes(text.data(), text.size()); }
    } wipeLine{line};
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(value.empty() ? ";" : ": ").append(value);
    if (!append(line.c_str())) return std::unexpected(Error::OutOfMemory);
    return {};
  };
  if (!options.decodeBody && !append("Accept-Encoding: identity")) return std::unexpected(Error::OutOfMemory);
  for (const Header& h : options.headers) {
    if (auto added = appendHeader(h.name, h.value); !added) return std::unexpected(added.error());
  }
  for (const HeaderView& h : options.headerViews) {
    if (auto added = appendHeader(h.name, h.value); !added) return std::unexpected(added.error());
  }
  // Bodies go out at once; waiting for a 100-continue would only add a round trip.
  if (!append("Expect:")) return std::unexpected(Error::OutOfMemory);
  return list;
}

}  // namespace

std::expected<std::unique_ptr<Request>, Error> Client::open(const RequestOptions& options) const {
  if (options.url.scheme != "http" && options.url.scheme != "https") {
    return std::unexpected(options.url.text.empty() ? Error::InvalidUrl
                                                    : Error::UnsupportedUriScheme);
  }
  try {
    return openRequest(options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);  // nothing of the request was sent
  }
}

std::expected<std::unique_ptr<Request>, Error> Client::openRequest(const RequestOptions& options) const {
  std::pmr::memory_resource* memory = options.memory != nullptr ? options.memory : std::pmr::new_delete_resource();
  Request::StatePtr state;
  {
    void* block = memory->allocate(sizeof(Request::State), alignof(Request::State));
    try {
      state.reset(::new (block) Request::State(memory));
    } catch (...) {
      memory->deallocate(block, sizeof(Request::State), alignof(Request::State));
      throw;
    }
  }
  Request::State* s = state.get();
  s->shared = shared_;
  s->followRedirects = options.followRedirects;
  s->maxHeadBytes = shared_->maxHeadBytes;
  s->bodyLength = options.bodyLength;
  // The body's copy gets its room now, so that sendBody, once the request line may be out,
  // allocates nothing.
  if (options.bodyLength) {
    if (*options.bodyLength > s->body.max_size()) return std::unexpected(Error::InvalidArgument);
    s->body.reserve(static_cast<std::size_t>(*options.bodyLength));
  }
  s->openAbort = options.openAbort;
  s->watch = options.watch;

  auto list = buildHeaderList(options, memory);
  if (!list) return std::unexpected(list.error());
  s->headerList = std::move(*list);

  s->multi.reset(curl_multi_init());
  s->easy.reset(curl_easy_init());
  if (s->multi == nullptr || s->easy == nullptr) return std::unexpected(Error::OutOfMemory);
  CURL* e = s->easy.get();
  const Shared& cfg = *shared_;
  bool ok = setOpt(e, CURLOPT_URL, options.url.text.c_str()) &&
            setOpt(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            setOpt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            setOpt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            setOpt(e, CURLOPT_SHARE, shared_->share) && setOpt(e, CURLOPT_NOSIGNAL, 1L) &&
            setOpt(e, CURLOPT_TIMEOUT_MS, 0L) &&
            setOpt(e, CURLOPT_USERAGENT, cfg.userAgent.c_str()) &&
            setOpt(e, CURLOPT_HTTPHEADER, s->headerList.get()) &&
            setOpt(e, CURLOPT_ERRORBUFFER, s->errorBuffer.data()) &&
            setOpt(e, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L) &&
            setOpt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects)) &&
            setOpt(e, CURLOPT_PREREQFUNCTION, &Request::State::onConnected) &&
            setOpt(e, CURLOPT_PREREQDATA, s) &&
            setOpt(e, CURLOPT_READFUNCTION, &Request::State::onReadBody) &&
            setOpt(e, CURLOPT_READDATA, s) &&
            setOpt(e, CURLOPT_SEEKFUNCTION, &Request::State::onSeekBody) &&
            setOpt(e, CURLOPT_SEEKDATA, s) &&
            setOpt(e, CURLOPT_HEADERFUNCTION, &Request::State::onHeadLine) &&
            setOpt(e, CURLOPT_HEADERDATA, s) &&
            setOpt(e, CURLOPT_WRITEFUNCTION, &Request::State::onBodyBytes) &&
            setOpt(e, CURLOPT_WRITEDATA, s);
  // Undecoded: curl neither offers nor undoes a coding; "identity" goes out as a header of ours.
  if (ok) {
    ok = options.decodeBody ? setOpt(e, CURLOPT_ACCEPT_ENCODING, options.acceptEncoding.c_str())
                            : setOpt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (ok && !cfg.caFile.empty()) ok = setOpt(e, CURLOPT_CAINFO, cfg.caFile.c_str());
  if (!ok) return std::unexpected(Error::Unexpected);
  auto method = configureMethod(e, options);
  if (!method) return std::unexpected(method.error());

  if (curl_multi_add_handle(s->multi.get(), e) != CURLM_OK) return std::unexpected(Error::OutOfMemory);
  s->added = true;
  // Made before the connection is driven: once the request line may be out, open allocates
  // nothing more, so its OutOfMemory always means that nothing was sent.
  void* block = memory->allocate(sizeof(Request), alignof(Request));
  std::unique_ptr<Request> request(::new (block) Request(std::move(state), memory));
  auto up = s->drive(Phase::Open, [s] { return s->connected; });
  if (!up && !s->connected) return std::unexpected(up.error());
  if (!up) {
    // curl writes the request line in the call that brings the connection up, so it may have
    // reached the server: open does not fail, which would read as nothing sent. The request is
    // handed over with the failure kept (a stop or an abort as a cut), and its next step fails
    // with it.
    if (!s->failure) s->cut.store(true, std::memory_order_release);
    return request;
  }
  if (!s->connected) return std::unexpected(Error::Unexpected);  // ended without a connection
  return request;
}

// ---- steps -----------------------------------------------------------------------------------

Request::Request(StatePtr state, std::pmr::memory_resource* memory) noexcept
    : state_(std::move(state)), memory_(memory) {}
Request::~Request() = default;

void Request::operator delete(Request* request, std::destroying_delete_t) noexcept {
  std::pmr::memory_resource* memory = request->memory_;
  request->~Request();
  memory->deallocate(request, sizeof(Request), alignof(Request));
}

void Request::StateDelete::operator()(State* state) const noexcept {
  std::pmr::memory_resource* memory = state->memory;
  state->~State();
  memory->deallocate(state, sizeof(State), alignof(State));
}

std::expected<void, Error> Request::sendBody(std::string_view body) {
  State& s = *state_;
  if (auto early = s.earlyFailure(Phase::Send)) return std::unexpected(*early);
  if (s.bodyGiven) return std::unexpected(Error::RequestStateInvalid);
  const std::uint64_t expected = s.bodyLength.value_or(0);
  if (body.size() != expected) return std::unexpected(Error::InvalidArgument);
  s.body.assign(body);  // into the room open() made
  s.bodyGiven = true;
  if (s.sendPaused) {
    s.sendPaused = false;
    curl_easy_pause(s.easy.get(), s.recvPaused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
  auto sent = s.drive(Phase::Send, [&s, expected] {
    if (s.headEnded) return true;  // the peer answered before taking the whole body
    curl_off_t uploaded = 0;
    curl_easy_getinfo(s.easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    return s.bodyOffset == s.body.size() && static_cast<std::uint64_t>(uploaded) >= expected;
  });
  if (!sent) return sent;
  s.bodySent = true;
  return {};
}

std::expected<const ResponseHead*, Error> Request::receiveHead() {
  State& s = *state_;
  if (s.headComplete) return &s.head;
  if (auto early = s.earlyFailure(Phase::Head)) return std::unexpected(*early);
  if (!s.bodyGiven && s.bodyLength.value_or(0) != 0) return std::unexpected(Error::RequestStateInvalid);
  if (!s.bodyGiven) {
    // A request without a body: nothing to wait for on the sending side.
    s.bodyGiven = true;
    if (s.sendPaused) {
      s.sendPaused = false;
      curl_easy_pause(s.easy.get(), s.recvPaused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }
  }
  auto got = s.drive(Phase::Head, [&s] { return s.headIsFinal(); });
  if (!got) return std::unexpected(got.error());
  if (!s.headEnded) return std::unexpected(s.fail(Error::HttpHeadersInvalid).error());
  s.headComplete = true;
  return &s.head;
}

std::expected<std::size_t, Error> Request::read(std::span<char> buffer) {
  State& s = *state_;
  if (!s.headComplete) {
    auto head = receiveHead();
    if (!head) return std::unexpected(s.cut.load() ? Error::ReadFailed : head.error());
  }
  if (auto early = s.earlyFailure(Phase::Read)) return std::unexpected(*early);
  if (buffer.empty()) return std::unexpected(Error::InvalidArgument);
  if (s.pendingOffset < s.pending.size()) {
    const std::size_t n = std::min(buffer.size(), s.pending.size() - s.pendingOffset);
    std::memcpy(buffer.data(), s.pending.data() + s.pendingOffset, n);
    s.pendingOffset += n;
    return n;
  }
  s.target = buffer;
  s.targetUsed = 0;
  if (s.recvPaused) {
    // Resuming may hand the kept chunk to the write callback right here, into buffer.
    s.recvPaused = false;
    curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
  }
  auto got = s.drive(Phase::Read, [&s] { return s.targetUsed > 0; });
  const std::size_t n = s.targetUsed;
  s.target = {};
  s.targetUsed = 0;
  if (n > 0) return n;
  if (!got) return std::unexpected(got.error());
  return 0;  // the transfer ended cleanly
}

void Request::cut() noexcept {
  State& s = *state_;
  if (s.cut.exchange(true, std::memory_order_acq_rel)) return;
  // Thread-safe by curl's contract; it writes one byte to the multi handle's wake-up pipe.
  curl_multi_wakeup(s.multi.get());
}

bool Request::wasCut() const noexcept { return state_->cut.load(std::memory_order_acquire); }

int Request::osErrno() const noexcept { return static_cast<int>(state_->osErrno); }

std::string_view Request::errorDetail() const noexcept { return state_->errorBuffer.data(); }

}  // namespace platform::http
