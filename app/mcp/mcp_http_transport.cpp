#include "app/mcp/mcp_http_transport.h"

#include <time.h>

#include <array>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "app/mcp/wiped_room.h"
#include "app/oauth/bearer.h"
#include "app/oauth/wipe.h"
#include "platform/http/client.h"
#include "platform/json/document.h"

namespace app::mcp {
namespace {

namespace http = platform::http;

constexpr std::int64_t kCancelPollNs = 5'000'000;
constexpr std::size_t kMaxChallengeText = 16384;
constexpr std::size_t kStreamSlack = 65536;
constexpr std::uint32_t kCloseTimeoutMs = 1000;
constexpr std::array<std::string_view, 3> kProtocols{"2026-07-28", "2025-11-25", "2025-06-18"};

// Failure classes of one exchange.
enum class Failure : std::uint8_t { deadline = 0, network = 1, refused = 2, status = 3, cancelled = 4, invalid = 6 };

McpTransportCode codeOf(Failure failure) noexcept {
  switch (failure) {
    case Failure::deadline:
      return McpTransportCode::timedOut;
    case Failure::network:
      return McpTransportCode::networkFailure;
    case Failure::refused:
      return McpTransportCode::authenticationRefused;
    case Failure::status:
      return McpTransportCode::serverFailure;
    case Failure::cancelled:
      return McpTransportCode::cancelled;
    case Failure::invalid:
      break;
  }
  return McpTransportCode::unusable;
}

enum class Kind : std::uint8_t { request = 0, notification = 1, close = 2 };

std::int64_t monotonicNs() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A block of the context's allocator, its session id in the context's memory.
struct HttpConnection {
  explicit HttpConnection(McpHttpContext& owner) noexcept : context(&owner), sessionId(&owner.memory) {}

  McpHttpContext* context;
  std::pmr::string sessionId;
  std::size_t protocol = 0;
  std::mutex lock;
  bool closed = false;
};

// The deadline and the cancellation check, asked by every step of the exchange.
struct Watch {
  std::int64_t deadline = 0;
  const McpCancelCheck* cancel = nullptr;
  std::int64_t nextCancelCheck = 0;
  std::optional<Failure> fired;

  static bool stop(void* self) {
    auto& watch = *static_cast<Watch*>(self);
    if (watch.fired) return true;
    const std::int64_t now = monotonicNs();
    if (now >= watch.deadline) {
      watch.fired = Failure::deadline;
    } else if (watch.cancel != nullptr && now >= watch.nextCancelCheck) {
      watch.nextCancelCheck = now + kCancelPollNs;
      if (watch.cancel->signalled()) watch.fired = Failure::cancelled;
    }
    return watch.fired.has_value();
  }
};

// The event-stream reader of a request's 2xx answer. Each event's data is collected in the
// exchange's room, and the first "message" event with data that is not a server message
// completes the answer, its data left in the room. Lines are taken byte by byte as they come, so
// no line is kept apart from the room. A server message is read in memory (the context's), which
// its parse gives back zeroed.
class EventStream {
 public:
  EventStream(McpWipedRoom& data, std::pmr::memory_resource& memory) noexcept : data_(data), memory_(memory) {}

  // Feeds bytes; false once an error is recorded.
  bool feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (complete_) return true;
      if (++seen_ > kMcpHttpMaxBody + kStreamSlack) return false;
      if (bomState_ < 3) {
        static constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
        const auto byte = static_cast<unsigned char>(c);
        if (byte == kBom[bomState_]) {
          ++bomState_;
          continue;
        }
        if (bomState_ > 0) return false;  // EF followed by anything else
        bomState_ = 3;
      }
      if (c == '\n' && afterCr_) {
        afterCr_ = false;
        continue;
      }
      afterCr_ = c == '\r';
      if (c == '\n' || c == '\r') {
        if (!endLine()) return false;
        continue;
      }
      if (!take(c)) return false;
    }
    return true;
  }
  [[nodiscard]] bool complete() const noexcept { return complete_; }
  [[nodiscard]] bool sawBytes() const noexcept { return seen_ > 0; }

 private:
  // Where the current line is: at its start, in the field name, or in the value.
  enum class Place : std::uint8_t { start, name, value };
  // What the value is for.
  enum class Field : std::uint8_t { ignored, data, event };

  bool take(char c) {
    switch (place_) {
      case Place::start:
        if (c == ':') {  // a comment
          place_ = Place::value;
          field_ = Field::ignored;
          return true;
        }
        place_ = Place::name;
        nameLength_ = 0;
        [[fallthrough]];
      case Place::name:
        if (c == ':') return beginValue();
        // A name longer than the room is none that counts.
        if (nameLength_ < name_.size()) name_[nameLength_] = c;
        if (nameLength_ <= name_.size()) ++nameLength_;
        return true;
      case Place::value:
        if (skipSpace_) {
          skipSpace_ = false;
          if (c == ' ') return true;
        }
        if (field_ == Field::data) return data_.push(c);
        // A type longer than the room is none that counts: its first 16 bytes are not "message".
        if (field_ == Field::event && typeLength_ < type_.size()) type_[typeLength_++] = c;
        return true;
    }
    return true;
  }

  // The field name is complete; false when the data would pass the room.
  bool beginValue() {
    place_ = Place::value;
    skipSpace_ = true;
    const std::string_view name =
        nameLength_ <= name_.size() ? std::string_view(name_.data(), nameLength_) : std::string_view();
    field_ = Field::ignored;
    if (name == "data") {
      field_ = Field::data;
      if (dataLines_++ > 0 && !data_.push('\n')) return false;
    } else if (name == "event") {
      field_ = Field::event;
      typeLength_ = 0;
    }
    return true;
  }

  bool endLine() {
    const Place place = place_;
    place_ = Place::start;
    if (place == Place::start) return endEvent();
    if (place == Place::name) {
      // A field without a colon: its value is empty.
      const bool taken = beginValue();
      place_ = Place::start;
      return taken;
    }
    return true;
  }

  bool endEvent() {
    const std::string_view type(type_.data(), typeLength_);
    const bool message = type.empty() || type == "message";
    if (message && data_.size() != 0) {
      const std::optional<bool> server = isServerMessage(data_.view());
      if (!server) return false;
      if (!*server) {
        complete_ = true;
        return true;
      }
    }
    data_.clear();
    dataLines_ = 0;
    typeLength_ = 0;
    return true;
  }

  // Whether data is a JSON object with a "method" member; none when memory ran short. The parse
  // holds the answer's bytes: its blocks go back zeroed.
  std::optional<bool> isServerMessage(std::string_view data) {
    if (data.find("\"method\"") == std::string_view::npos) return false;
    platform::json::WipedDocument wiped(&memory_);
    const auto root = wiped.document.parse(data);
    if (platform::json::ranOutOfMemory(root)) return std::nullopt;
    return root && root->isObject() && root->find("method").has_value();
  }

  McpWipedRoom& data_;
  std::pmr::memory_resource& memory_;
  std::array<char, 16> name_{};
  std::size_t nameLength_ = 0;  // past name_'s size: a name too long to count
  std::array<char, 16> type_{};
  std::size_t typeLength_ = 0;
  Place place_ = Place::start;
  Field field_ = Field::ignored;
  bool skipSpace_ = false;
  std::size_t dataLines_ = 0;
  std::size_t seen_ = 0;
  int bomState_ = 0;
  bool afterCr_ = false;
  bool complete_ = false;
};

// What one exchange gave: the body lies in the exchange's room.
struct Answer {
  std::uint16_t status = 0;
  std::string_view body;
  bool errorBody = false;
  bool sessionIdSeen = false;
  std::size_t sessionIdLength = 0;
  std::array<char, kMcpHttpMaxSessionId> sessionIdBytes{};
  [[nodiscard]] std::string_view sessionId() const noexcept { return {sessionIdBytes.data(), sessionIdLength}; }
};

// A 401 or 403 to a bearer request: the demand the refresh scheduler picks up.
void recordRejection(McpSecretLease& lease, const McpSharedSecret& rejected, std::string_view challenges) {
  auto bearer = oauth::scanBearerChallenge(challenges);
  if (!bearer) return;
  auto parameters = oauth::parseBearerChallenge(*bearer);
  if (!parameters) return;
  // The challenge's scopes and their views are made in the lease's memory before its lock is
  // taken; a list that memory refuses is a demand without a list, as a refused merge is below.
  using ScopeList = std::pmr::vector<std::pmr::string>;
  const bool named = parameters->scope.has_value();
  const std::expected<ScopeList, Error> scopes =
      named ? oauth::parseScopeParameter(*parameters->scope, &lease.memory)
            : std::expected<ScopeList, Error>(ScopeList(&lease.memory));
  if (!scopes && scopes.error() != Error::OutOfMemory) return;
  std::pmr::vector<std::string_view> added(&lease.memory);
  bool parsedShort = !scopes;
  if (scopes) {
    try {
      added.assign(scopes->begin(), scopes->end());
    } catch (const std::bad_alloc&) {
      parsedShort = true;
    }
  }
  lockSecretLease(lease);
  McpReauthorizationDemand& demand = lease.demand;
  // The lists are made in the lease's memory, the demand's own, so moving one in keeps its
  // blocks; nothing under the lock may throw.
  std::expected<std::pmr::vector<std::pmr::string>, Error> merged = std::unexpected(Error::OutOfMemory);
  if (demand.pending == 0 || demand.consentEpoch != rejected.consentEpoch) {
    releaseDemandScopes(demand);
    demand.consentEpoch = rejected.consentEpoch;
    demand.tokenRevision = rejected.tokenRevision;
    if (!parsedShort) merged = sortUniqueStrings(&lease.memory, {}, added);
    if (merged) {
      demand.scopes = std::move(*merged);
      demand.listPresent = 1;
    } else {
      demand.listPresent = 0;
    }
    demand.scopesGiven = named ? 1 : 0;
    demand.pending = 1;
  } else {
    if (rejected.tokenRevision > demand.tokenRevision) demand.tokenRevision = rejected.tokenRevision;
    if (demand.listPresent != 0 && named) {
      if (!parsedShort) {
        try {
          const std::pmr::vector<std::string_view> held(demand.scopes.begin(), demand.scopes.end(), &lease.memory);
          merged = sortUniqueStrings(&lease.memory, held, added);
        } catch (const std::bad_alloc&) {
          merged = std::unexpected(Error::OutOfMemory);
        }
      }
      if (merged) {
        demand.scopes = std::move(*merged);
      } else {
        releaseDemandScopes(demand);
      }
      demand.scopesGiven = 1;
    }
  }
  const McpLeaseWakeHook hook = lease.wakeHook;
  unlockSecretLease(lease);
  if (hook.enabled != 0 && hook.wake != nullptr) hook.wake(hook.context);
}

// One exchange: the request, its head and its body under the sink rules, the body read into room.
std::expected<void, Failure> exchange(HttpConnection& connection, Kind kind, std::string_view message,
                                      std::uint32_t timeoutMs, const McpCancelCheck* cancel, McpWipedRoom& room,
                                      Answer& answer) {
  if (cancel != nullptr && cancel->signalled()) return std::unexpected(Failure::cancelled);
  McpHttpContext& context = *connection.context;
  Watch watch;
  watch.deadline = monotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
  watch.cancel = cancel;

  // The URL's texts, the client's record and the request's state are made in the context's
  // memory, each block zeroed as it goes back: the request keeps its header lines and the pieces
  // of the answer there. Declared first, so that it outlives all of them.
  McpWipingMemory memory(context.memory);
  auto url = http::parseUrl(context.url, &memory);
  if (!url) return std::unexpected(Failure::invalid);
  // Made with the URL, not assigned it, so that its texts stay in that memory.
  http::RequestOptions options{.url = std::move(*url)};
  options.memory = &memory;
  options.method = kind == Kind::close ? http::Method::Delete : http::Method::Post;
  options.watch = {&watch, &Watch::stop};
  options.followRedirects = false;
  options.decodeBody = false;
  if (kind != Kind::close) options.bodyLength = message.size();
  // The headers are views of texts that outlive the request's open: the constants, the session
  // id, the context's headers and the authorization text below, so no copy of a credential is
  // made for them outside the request.
  const std::size_t count = (kind != Kind::close ? 3 : 2) + (connection.sessionId.empty() ? 0 : 1) +
                            context.headers.size() + (context.lease != nullptr ? 1 : 0);
  if (count > kMcpHttpMaxRequestHeaders) return std::unexpected(Failure::invalid);
  std::array<http::HeaderView, kMcpHttpMaxRequestHeaders> headers;
  std::size_t headerCount = 0;
  const auto add = [&](std::string_view name, std::string_view value) { headers[headerCount++] = {name, value}; };
  add("Accept", "application/json, text/event-stream");
  add("MCP-Protocol-Version", kProtocols[connection.protocol]);
  if (kind != Kind::close) add("Content-Type", "application/json");
  if (!connection.sessionId.empty()) add("Mcp-Session-Id", connection.sessionId);
  for (const McpHttpHeader& header : context.headers) add(header.name, header.value.view());
  McpSharedSecret* secret = nullptr;
  struct DropSecret {
    McpSharedSecret*& secret;
    ~DropSecret() { dropSharedSecret(secret); }
  } dropSecret{secret};
  std::optional<McpWipedRoom> authorization;
  if (context.lease != nullptr) {
    secret = takeCurrentSecret(*context.lease);
    if (secret == nullptr) return std::unexpected(Failure::network);
    constexpr std::string_view kBearer = "Bearer ";
    authorization.emplace(context.memory.stateAllocator(), kBearer.size() + secret->bytes.view().size());
    if (!authorization->ok()) return std::unexpected(Failure::network);
    (void)authorization->append(kBearer);
    (void)authorization->append(secret->bytes.view());
    add("Authorization", authorization->view());
  }
  options.headerViews = std::span<const http::HeaderView>(headers.data(), headerCount);

  // A refused block of the context's memory is code 7, as every other one of the exchange's.
  auto failed = [&](http::Error error) -> Failure {
    if (watch.fired) return *watch.fired;
    if (error == http::Error::InvalidHeader || error == http::Error::InvalidUrl ||
        error == http::Error::UnsupportedUriScheme || error == http::Error::InvalidArgument ||
        error == http::Error::OutOfMemory) {
      return Failure::invalid;
    }
    return Failure::network;
  };
  http::ClientConfig config;
  config.caFileName = context.caFile;
  auto client = http::Client::create(config, &memory);
  if (!client) return std::unexpected(client.error() == http::Error::OutOfMemory ? Failure::invalid : Failure::network);
  auto request = client->open(options);
  if (!request) return std::unexpected(failed(request.error()));
  if (kind != Kind::close) {
    auto sent = (*request)->sendBody(message);
    if (!sent) return std::unexpected(failed(sent.error()));
  }
  auto head = (*request)->receiveHead();
  if (!head) return std::unexpected(failed(head.error()));
  const http::ResponseHead& response = **head;
  answer.status = response.status;
  const bool refused = response.status == 401 || response.status == 403;
  if (refused && secret != nullptr) {
    // The challenges joined, in a room of their limit from the context's memory: a text past the
    // limit, or a room refused, is dropped, and the answer is read on all the same.
    McpWipedRoom challenges(context.memory.stateAllocator(), kMaxChallengeText);
    bool kept = challenges.ok();
    for (const http::ResponseHeader& header : response.headers) {
      if (!kept) break;
      if (!equalsIgnoringCase(header.name, "WWW-Authenticate")) continue;
      if (challenges.size() != 0) kept = challenges.append(", ");
      kept = kept && challenges.append(header.value);
    }
    if (kept) recordRejection(*context.lease, *secret, challenges.view());
  }

  // The status rule.
  const bool success = response.status >= 200 && response.status <= 299;
  if (kind == Kind::request) {
    answer.errorBody = !success;
  } else if ((kind == Kind::notification && response.status != 202) || (kind == Kind::close && !success)) {
    if (refused) return std::unexpected(Failure::refused);
    return std::unexpected(Failure::status);
  }

  // The header rule.
  enum class Content : std::uint8_t { unknown, json, events } content = Content::unknown;
  bool typeSeen = false;
  for (const http::ResponseHeader& header : response.headers) {
    if (kind == Kind::request && equalsIgnoringCase(header.name, "Content-Type")) {
      if (typeSeen) return std::unexpected(Failure::invalid);
      typeSeen = true;
      std::string_view media = header.value;
      media = media.substr(0, media.find(';'));
      while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
      while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
      if (equalsIgnoringCase(media, "application/json")) {
        content = Content::json;
      } else if (equalsIgnoringCase(media, "text/event-stream")) {
        content = Content::events;
      } else {
        return std::unexpected(Failure::invalid);
      }
    } else if (kind != Kind::close && !answer.errorBody && equalsIgnoringCase(header.name, "Mcp-Session-Id")) {
      if (answer.sessionIdSeen) return std::unexpected(Failure::invalid);
      answer.sessionIdSeen = true;
      const std::string_view id = header.value;
      if (id.empty() || id.size() > kMcpHttpMaxSessionId) return std::unexpected(Failure::invalid);
      for (const char c : id) {
        if (c < 0x21 || c > 0x7E) return std::unexpected(Failure::invalid);
      }
      std::memcpy(answer.sessionIdBytes.data(), id.data(), id.size());
      answer.sessionIdLength = id.size();
    }
  }
  // A "Content-Type" whose value the client trimmed to nothing is still a second one's concern;
  // a session id with inner blanks is refused above.

  // The body rule.
  const bool streaming = kind == Kind::request && success && content == Content::events;
  EventStream stream(room, context.memory);
  // The piece holds the answer's bytes as they come: zeroed on every way out.
  std::array<char, 4096> piece{};
  const oauth::WipeOnExit wipePiece(piece);
  std::size_t total = 0;
  for (;;) {
    auto got = (*request)->read(piece);
    if (!got) return std::unexpected(failed(got.error()));
    if (*got == 0) break;
    const std::string_view bytes(piece.data(), *got);
    total += *got;
    if (kind == Kind::notification) return std::unexpected(Failure::invalid);
    if (kind == Kind::close) {
      if (total > kMcpHttpMaxBody) return std::unexpected(Failure::invalid);
      continue;
    }
    if (streaming) {
      if (!stream.feed(bytes)) return std::unexpected(Failure::invalid);
      if (stream.complete()) break;
      continue;
    }
    // An error body is handed on whatever its type; an answer of another status needs one.
    if (content == Content::unknown && !answer.errorBody) return std::unexpected(Failure::invalid);
    // The room is the body limit: a body that does not fit in it is too long.
    if (!room.append(bytes)) return std::unexpected(Failure::invalid);
  }
  // A stream that ended without bytes answers an empty body, and one that completed leaves the
  // answer's data alone in the room.
  if (streaming && !stream.complete() && stream.sawBytes()) return std::unexpected(Failure::invalid);
  answer.body = room.view();
  return {};
}

std::expected<void*, McpTransportCode> httpOpen(void* contextPointer, std::uint32_t, std::uint32_t protocol,
                                                std::uint32_t value) {
  auto& context = *static_cast<McpHttpContext*>(contextPointer);
  if (value == 0 || protocol < 1 || protocol > kProtocols.size()) return std::unexpected(McpTransportCode::unusable);
  std::uint64_t live = context.liveConnections.load();
  do {
    if (live >= kMcpHttpMaxConnections) return std::unexpected(McpTransportCode::unusable);
  } while (!context.liveConnections.compare_exchange_weak(live, live + 1));
  HttpConnection* connection = nullptr;
  try {
    connection = makeStateRecord<HttpConnection>(context.memory.stateAllocator(), context).release();
  } catch (const std::bad_alloc&) {
  }
  if (connection == nullptr) {
    std::uint64_t now = context.liveConnections.load();
    do {
      if (now == 0) mcpFatal("MCP HTTP connection reference underflow");
    } while (!context.liveConnections.compare_exchange_weak(now, now - 1));
    return std::unexpected(McpTransportCode::unusable);
  }
  connection->protocol = protocol - 1;
  return connection;
}

// Notes an answer's status for the server's card: a status that is not 2xx as the last failure,
// a 2xx one clears a status noted before.
void noteStatus(McpHttpContext& context, std::uint16_t status) noexcept {
  if (context.note == nullptr || status == 0) return;
  std::lock_guard guard(context.note->lock);
  McpFailureReport& last = context.note->last;
  if (status >= 200 && status <= 299) {
    if (last.reason == McpFailureReason::httpStatus) last = McpFailureReport{};
    return;
  }
  last = McpFailureReport{};
  last.reason = McpFailureReason::httpStatus;
  last.httpStatus = status;
}

// Request and notification: one POST, then the session id rule.
std::expected<McpTransportReply, McpTransportCode> post(HttpConnection& connection, Kind kind, std::string_view message,
                                                        std::uint32_t timeoutMs, const McpCancelCheck* cancel) {
  std::lock_guard guard(connection.lock);
  if (connection.closed || timeoutMs == 0) return std::unexpected(McpTransportCode::unusable);
  if (cancel != nullptr && cancel->signalled()) return std::unexpected(McpTransportCode::cancelled);
  // The answer's room, the body limit whole, for this exchange only: it holds what the server
  // answered, and is zeroed before it goes back.
  McpWipedRoom room(connection.context->memory.stateAllocator(), kMcpHttpMaxBody);
  if (!room.ok()) {
    connection.closed = true;
    return std::unexpected(McpTransportCode::unusable);
  }
  Answer answer;
  std::expected<void, Failure> done = std::unexpected(Failure::invalid);
  try {
    done = exchange(connection, kind, message, timeoutMs, cancel, room, answer);
  } catch (...) {
    // What the exchange makes in the default memory (the client configuration's copy of the CA
    // file name) ran short: the answer is unusable.
  }
  noteStatus(*connection.context, answer.status);
  if (!done) {
    connection.closed = true;
    return std::unexpected(codeOf(done.error()));
  }
  if (answer.sessionIdSeen && (kind == Kind::notification || !answer.errorBody)) {
    if (connection.sessionId.empty()) {
      try {
        connection.sessionId.assign(answer.sessionId());
      } catch (const std::bad_alloc&) {
        connection.closed = true;
        return std::unexpected(McpTransportCode::unusable);
      }
    } else if (connection.sessionId != answer.sessionId()) {
      connection.closed = true;
      return std::unexpected(McpTransportCode::unusable);
    }
  }
  McpTransportReply reply;
  reply.httpStatus = answer.status;
  if (kind == Kind::request && !answer.body.empty()) {
    // The one copy of the answer, in the runtime's allocator, which the connector hands on.
    reply.body = McpWipedBuffer::copyOf(answer.body, connection.context->memory.stateAllocator());
    if (reply.body.size() != answer.body.size()) {
      connection.closed = true;
      return std::unexpected(McpTransportCode::unusable);
    }
  }
  return reply;
}

std::expected<McpTransportReply, McpTransportCode> httpRequest(void* connection, std::string_view message,
                                                               std::uint32_t timeoutMs, const McpCancelCheck* cancel) {
  return post(*static_cast<HttpConnection*>(connection), Kind::request, message, timeoutMs, cancel);
}

std::expected<void, McpTransportCode> httpNotify(void* connection, std::string_view message, std::uint32_t timeoutMs,
                                                 const McpCancelCheck* cancel) {
  auto sent = post(*static_cast<HttpConnection*>(connection), Kind::notification, message, timeoutMs, cancel);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

void httpClose(void* connectionPointer) {
  auto* connection = static_cast<HttpConnection*>(connectionPointer);
  {
    std::lock_guard guard(connection->lock);
    connection->closed = true;
  }
  McpHttpContext& context = *connection->context;
  if (!connection->sessionId.empty()) {
    // Without the answer's room nothing is sent; the outcome is not asked after either way.
    McpWipedRoom room(context.memory.stateAllocator(), kMcpHttpMaxBody);
    if (room.ok()) {
      Answer ignored;
      try {
        (void)exchange(*connection, Kind::close, {}, kCloseTimeoutMs, nullptr, room, ignored);
      } catch (...) {
      }
    }
  }
  wipeBytes(connection->sessionId.data(), connection->sessionId.size());
  StateRecordDeleter<HttpConnection>{context.memory.stateAllocator()}(connection);
  std::uint64_t live = context.liveConnections.load();
  do {
    if (live == 0) mcpFatal("MCP HTTP connection reference underflow");
  } while (!context.liveConnections.compare_exchange_weak(live, live - 1));
}

void httpDestroy(void* contextPointer) {
  auto* context = static_cast<McpHttpContext*>(contextPointer);
  if (context->liveConnections.load() != 0) mcpFatal("MCP HTTP owner released with live connections");
  if (context->lease != nullptr) releaseSecretLease(context->lease);
  // The header values wipe themselves as their blocks go back; the context's own block goes
  // last, to the allocator its memory is over.
  StateRecordDeleter<McpHttpContext>{context->memory.stateAllocator()}(context);
}

constexpr McpTransportOperations kHttpOperations{httpOpen, httpRequest, httpNotify, httpClose, httpDestroy};

}  // namespace

McpHttpContext* makeMcpHttpContext(const StateAllocator& allocator) {
  return makeStateRecord<McpHttpContext>(allocator, allocator).release();
}

const McpTransportOperations& mcpHttpOperations() noexcept { return kHttpOperations; }

}  // namespace app::mcp
