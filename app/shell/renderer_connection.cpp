// The page connection: its binding, the revision publication, and the events, smoke, window
// chrome and link methods.
#include "app/shell/renderer_connection.h"

#include <limits>

#include "app/base/app_log.h"
#include "app/base/in_flight.h"
#include "app/base/json_buffer_writer.h"
#include "app/shell/single_instance.h"
#include "platform/json/document.h"
#include "ui/bridge/bridge_router.h"
#include "ui/runtime/float_text.h"

namespace app::shell {
namespace {

// The connection generation and the smoke sequence stop with an error at this value, while the
// window-chrome generation starts again at 1.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMethodPayloadLimit = 4096;
// Larger than the link limit because JSON may write one byte as a six-byte escape: 4096 * 6 =
// 24576 bytes still fit, with room for the object around them.
constexpr std::size_t kLinkPayloadLimit = 32'768;
constexpr std::size_t kLinkMaxBytes = 4096;

// A failed method answers with the error's name, so the page tells failures apart by that text.
BridgeReply fail(Error e) { return std::unexpected(errorName(e)); }

// False also when there are no services, so a true result means that the services pointer can be
// used.
bool onMainThread(const RendererConnection& c) { return c.services != nullptr && isMainThread(*c.services); }

// The common admission of the window-chrome methods: stopping, capacity, window, thread.
std::optional<Error> admitChrome(RendererConnection& c, InFlightCount& counted, const ui::bridge::BridgeCall& call) {
  // The count belongs to the caller, so that the entry made here can last beyond this function,
  // for the rest of the method's work.
  if (c.enabled == 0) return Error::BridgeStopping;
  if (!counted.enter()) return Error::BridgeCallbackCapacity;
  // Window 0 is tested by itself, because an unbound connection whose boundWindow is 0 would
  // otherwise match it.
  if (call.windowId == 0 || call.windowId != c.boundWindow) return Error::EventWindowMismatch;
  // Passing this test also proves that services is not null. The window-chrome methods rely on
  // that and dereference it without a test of their own.
  if (!onMainThread(c)) return Error::InvalidBridgeThread;
  return std::nullopt;
}

// A strict object of string members: exactly the named ones, each once, nothing else. The texts
// live in the caller's document.
struct StringMembers {
  // Filled in the order of the requested names. There is room for two, so a caller may not ask for
  // more.
  std::string_view values[2];
};
// A reader that runs out of memory says nothing about the request: that is OutOfMemory, any other
// fault InvalidBridgePayload.
std::expected<StringMembers, Error> readStringMembers(platform::json::Document& doc, std::string_view payload,
                                                      std::initializer_list<std::string_view> names,
                                                      std::size_t limit) {
  if (payload.size() > limit) return std::unexpected(Error::InvalidBridgePayload);
  auto root = doc.parse(payload, platform::json::Limits{limit, 1});
  if (platform::json::ranOutOfMemory(root))
    return std::unexpected(Error::OutOfMemory);
  // The size test together with the lookups below makes the match exact: with one name asked for,
  // an object of two members fails here even if that name is among them.
  if (!root || !root->isObject() || root->size() != names.size()) return std::unexpected(Error::InvalidBridgePayload);
  StringMembers out;
  std::size_t i = 0;
  for (std::string_view name : names) {
    const auto node = root->find(name);
    // A missing member and one that is not a string both end as an empty optional, and so give the
    // same error.
    const auto text = node ? node->asString() : std::nullopt;
    if (!text) return std::unexpected(Error::InvalidBridgePayload);
    out.values[i++] = *text;
  }
  return out;
}

void putFloat(JsonBufferWriter& out, double value) {
  const auto f = static_cast<float>(value);
  // NaN differs from itself, and infinity minus infinity is NaN, which differs from 0. A finite
  // value gives exactly 0 and passes.
  if (!(f == f) || f - f != 0.0f) {  // not finite: not a JSON number
    out.raw("0");
    return;
  }
  char digits[ui::kFloatTextCapacity];
  const std::size_t n = ui::shortestFloatDigits(f, digits);
  out.raw(std::string_view(digits, n));
}

// 64-bit values travel as JSON strings, because a JavaScript number is exact only up to 2^53 and a
// rounded generation would no longer match when the page sends it back.
void putQuotedNumber(JsonBufferWriter& out, std::uint64_t value) {
  out.raw("\"");
  out.number(value);
  out.raw("\"");
}

// A reply that did not fit becomes an error, so the page does not get JSON cut off in the middle.
BridgeReply written(const JsonBufferWriter& out) {
  if (out.overflowed()) return fail(Error::NoSpaceLeft);
  return out.text();
}

// Copies the binding to the task methods, which hold their own fields. It has to run after a
// change to the snapshot's connection, as connect and reset do, or the task methods would go on
// with the old page.
void syncTaskMethods(RendererConnection& c) {
  if (c.taskMethods == nullptr) return;
  c.taskMethods->connected = c.connected();
  c.taskMethods->connectionCurrent = c.connected();
  c.taskMethods->connectionId = c.generation();
  c.taskMethods->windowId = c.connected() ? c.connectionWindow() : 0;
}

// Forgets what was sent and what failed, but leaves the binding itself alone. With lastPublished
// at 0, the next publication sends a nonzero revision even if the previous page already had it.
void clearPublication(RendererConnection& c) {
  // The timer is cancelled before retryArmed is cleared below, since that flag is what tells that
  // a timer is waiting.
  if (c.retryArmed != 0 && c.services != nullptr) cancelTimer(*c.services, kRevisionRetryTag);
  c.lastPublished = 0;
  c.firstFailureNs = 0;
  c.firstFailureSet = 0;
  c.publishPending = 0;
  c.failureCount = 0;
  c.retryArmed = 0;
}

// ---- links ----

bool isAlpha(unsigned char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(unsigned char ch) { return ch >= '0' && ch <= '9'; }
bool isHex(unsigned char ch) { return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }
// Bytes from 0x80 up pass here without a look at their sequence. externalLinkAllowed has checked
// the UTF-8 before it parses, and validAddressLiteral shuts these bytes out by itself.
bool isUnreserved(unsigned char ch) {
  return isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch >= 0x80;
}
bool isSubDelim(unsigned char ch) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(ch)) != std::string_view::npos; }

// Every byte of the part is allowed by `extra` or is unreserved, a sub-delimiter or a
// well-formed percent escape.
bool validPart(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto ch = static_cast<unsigned char>(part[i]);
    if (ch == '%') {
      // Both hex digits must lie inside the part: in "a%41" the escape starts at 1 and 1 + 2 < 4,
      // while in "a%4" 1 + 2 reaches the size 3 and the part is refused.
      if (i + 2 >= part.size()) return false;
      if (!isHex(static_cast<unsigned char>(part[i + 1])) || !isHex(static_cast<unsigned char>(part[i + 2])))
        return false;
      // Skips the two digits; the loop's own step then moves past the last of them.
      i += 2;
      continue;
    }
    if (isUnreserved(ch) || isSubDelim(ch) || extra.find(static_cast<char>(ch)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Folds ASCII letters alone and does not depend on the locale, which is enough for schemes:
// parseUri admits no other letters in them.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address (hex digits, ":" and ".") or the future form
// "v" 1*HEXDIG "." 1*(unreserved / sub-delims / ":").
bool validAddressLiteral(std::string_view inner) {
  // Reads the first byte without a test, so the text must not be empty; parseUri checks that
  // before the call.
  if (inner[0] == 'v' || inner[0] == 'V') {
    const std::size_t dot = inner.find('.');
    // A dot at 1 means no hex digit after the "v", as in "v.a"; a dot at the end means that
    // nothing follows it, as in "v1.".
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inner.size()) return false;
    for (const char ch : inner.substr(1, dot - 1))
      if (!isHex(static_cast<unsigned char>(ch))) return false;
    for (const char ch : inner.substr(dot + 1)) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80 || (!isUnreserved(c) && !isSubDelim(c) && c != ':')) return false;
    }
    return true;
  }
  for (const char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

struct UriParts {
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view userInfo, host, port;
  bool hasUserInfo = false, hasPort = false;
  std::string_view path, query, fragment;
  bool hasQuery = false, hasFragment = false;
};

// The generic syntax of RFC 3986 (bytes of UTF-8 characters outside ASCII count as unreserved).
std::optional<UriParts> parseUri(std::string_view text) {
  UriParts u;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  u.scheme = text.substr(0, colon);
  if (!isAlpha(static_cast<unsigned char>(u.scheme[0]))) return std::nullopt;
  for (const char ch : u.scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment has to go before the query is looked for, because it may hold a "?" itself: in
  // "x:p#a?b" the fragment is "a?b" and there is no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    u.hasFragment = true;
    rest = rest.substr(0, hash);
    if (!validPart(u.fragment, ":@/?")) return std::nullopt;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
    if (!validPart(u.query, ":@/?")) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    // Query and fragment are already gone, so the first slash or the end of the text closes the
    // authority. Without a slash substr takes the whole rest, and the path is empty.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The split is at the last "@". "a@b@c" gives the user info "a@b", which validPart then
    // refuses, since a bare "@" is not allowed there.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userInfo = authority.substr(0, at);
      u.hasUserInfo = true;
      authority = authority.substr(at + 1);
      if (!validPart(u.userInfo, ":")) return std::nullopt;
    }
    // The bracketed form is handled first because its colons belong to the address. For "[::1]:80"
    // the closing bracket is at 4, the inside is the three bytes "::1", and ":80" is left for the
    // port.
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.host = authority.substr(0, close + 1);
      const std::string_view inner = authority.substr(1, close - 1);
      if (inner.empty() || !validAddressLiteral(inner)) return std::nullopt;
      authority = authority.substr(close + 1);
      if (!authority.empty()) {
        if (authority[0] != ':') return std::nullopt;
        u.port = authority.substr(1);
        u.hasPort = true;
      }
    } else {
      // The last colon starts the port. An earlier colon stays in the host and fails validPart:
      // "a:b:80" has the host "a:b".
      const std::size_t portColon = authority.rfind(':');
      u.host = authority.substr(0, portColon);
      if (portColon != std::string_view::npos) {
        u.port = authority.substr(portColon + 1);
        u.hasPort = true;
      }
      if (!validPart(u.host, "")) return std::nullopt;
    }
    // An empty port passes, whether nothing follows the colon or there is no colon at all.
    for (const char ch : u.port)
      if (!isDigit(static_cast<unsigned char>(ch))) return std::nullopt;
  } else {
    u.path = rest;
  }
  if (!validPart(u.path, ":@/")) return std::nullopt;
  return u;
}

// Finds "%0a" and "%0d" in either case. Once decoded, such an escape would put a line break into a
// mail field. The bound adds to i instead of subtracting from the size, so a text shorter than
// three bytes does not wrap around.
bool containsEncodedLineBreak(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%' || text[i + 1] != '0') continue;
    const char c = text[i + 2];
    if (c == 'a' || c == 'A' || c == 'd' || c == 'D') return true;
  }
  return false;
}

}  // namespace

// Ends the binding and lets go of what was kept for its page. The generation stays as it is, so
// the next connect gets a higher one and requests that carry the old one are refused as stale. The
// window-chrome connection is separate and is not touched.
void resetRendererConnection(RendererConnection& c) noexcept {
  clearPublication(c);
  c.snapshot.connection.window = 0;
  c.snapshot.connection.open = false;
  snapshot::dropWorkbenchSnapshot(c.snapshot.slot);
  // Comes after the window and the open flag are cleared, because it copies them.
  syncTaskMethods(c);
  if (c.releaseAttachments != nullptr) c.releaseAttachments(c.attachmentsContext);
}

std::expected<void, Error> publishWorkbenchRevision(RendererConnection& c) noexcept {
  // Without a workbench there is nothing to publish, and that counts as success.
  if (c.workbench == nullptr) return {};
  Workbench& w = *c.workbench;
  // The pump runs before the revision is read, so what it changes is part of this publication. It
  // also comes before the connection test, and so runs even when no page is connected.
  if (w.applicationPump.fn != nullptr) w.applicationPump.fn(w.applicationPump.context, w);
  const std::uint64_t rev = w.revision;
  const std::uint64_t now = hostMonotonicNanos(c.services);
  if (!c.connected()) return std::unexpected(Error::NoConnection);
  // A pending publication is sent even if the revision equals the last one published, since an
  // earlier attempt did not reach the page.
  if (c.publishPending == 0 && rev == c.lastPublished) return {};

  // The longest text is 35 bytes: 13 before the number, 20 digits and 2 after it.
  char detail[48];
  JsonBufferWriter out(detail, sizeof detail);
  out.raw("{\"revision\":\"");
  out.number(rev);
  out.raw("\"}");
  if (out.overflowed()) return std::unexpected(Error::NoSpaceLeft);
  // Missing services count as a failed delivery and take the same path as a failed emit.
  const bool emitted = c.services != nullptr &&
                       emitWindowEvent(*c.services, c.connectionWindow(), "orvane:workbench-changed", out.text()).has_value();
  if (emitted) {
    // A delivery makes a waiting retry pointless, so its timer goes together with the failure
    // record.
    if (c.retryArmed != 0) cancelTimer(*c.services, kRevisionRetryTag);
    c.lastPublished = rev;
    c.firstFailureNs = 0;
    c.firstFailureSet = 0;
    c.publishPending = 0;
    c.failureCount = 0;
    c.retryArmed = 0;
    return {};
  }
  c.publishPending = 1;
  // The window for retries runs from the first failure of a series, so later failures do not move
  // its start.
  if (c.firstFailureSet == 0) {
    c.firstFailureNs = now;
    c.firstFailureSet = 1;
  }
  if (c.failureCount < 255) ++c.failureCount;
  // A clock reading earlier than the first failure counts as no time passed, because the unsigned
  // subtraction would otherwise give a huge value.
  const std::uint64_t elapsed = now >= c.firstFailureNs ? now - c.firstFailureNs : 0;
  // The first two failures inside the window wait for a retry and are reported as success. A third
  // failure, one past the window, or a timer that cannot be armed falls through to the reset.
  if (c.failureCount <= 2 && elapsed <= kRevisionRetryWindowNs) {
    // A retry is already waiting, and a second timer is not armed beside it.
    if (c.retryArmed != 0) return {};
    if (c.services != nullptr && armTimer(*c.services, kRevisionRetryTag, kRevisionRetryDelayNs, false).has_value()) {
      c.retryArmed = 1;
      return {};
    }
  }
  // The page is given up: the binding ends here, and a page that wants revisions again has to
  // connect anew.
  resetRendererConnection(c);
  return std::unexpected(Error::RuntimeRevisionDeliveryUnavailable);
}

// ---- orvane.events.* ----

BridgeReply connectEvents(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  // The checks run from the host's state to the request's content. Failures up to the parsing
  // leave an existing binding as it was; a wrong contract id or revision, and the failures after
  // that, reset it.
  auto& c = *static_cast<RendererConnection*>(context);
  if (c.enabled == 0) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  // The bound window may connect again while it is connected, as a reloaded page would, and gets a
  // new generation. Another window cannot take over a live binding.
  if (call.windowId == 0 || call.windowId != c.boundWindow || (c.connected() && call.windowId != c.connectionWindow()))
    return fail(Error::EventWindowMismatch);
  if (call.payload.size() > kMethodPayloadLimit) return fail(Error::InvalidBridgePayload);
  platform::json::Document doc;
  auto root = doc.parse(call.payload, platform::json::Limits{kMethodPayloadLimit, 1});
  if (platform::json::ranOutOfMemory(root)) return fail(Error::OutOfMemory);
  // readStringMembers cannot serve here, because contractRevision is a number and not a string.
  if (!root || !root->isObject() || root->size() != 2) return fail(Error::InvalidBridgePayload);
  const auto idNode = root->find("contractId");
  const auto revisionNode = root->find("contractRevision");
  const auto id = idNode ? idNode->asString() : std::nullopt;
  if (!id || !revisionNode || !revisionNode->isNumber()) return fail(Error::InvalidBridgePayload);
  const auto revision = revisionNode->asDouble();

  JsonBufferWriter out(buffer, capacity);
  // A refusal over the contract is a normal reply with accepted:false, not a bridge error, so the
  // page can read the reason. The old binding is dropped first.
  const auto refuse = [&](std::string_view word) {
    resetRendererConnection(c);
    out.raw("{\"accepted\":false,\"contractId\":\"orvane.renderer-bridge\",\"contractRevision\":1,\"generation\":null,"
            "\"error\":");
    out.string(word);
    out.raw("}");
    return written(out);
  };
  if (*id != kRendererContractId) return refuse("identity_mismatch");
  // The comparison is between doubles, so 1.0 passes as 1 and 1.5 is refused.
  if (!revision || *revision != static_cast<double>(kRendererContractRevision)) return refuse("revision_mismatch");
  // A binding that cannot be completed leaves no binding behind: the old one is reset, with
  // everything its page held.
  if (c.generation() == kMaxU64) {
    resetRendererConnection(c);
    return fail(Error::ConnectionExhausted);
  }

  // The new page has seen nothing yet, so the record of what the old one received must not hold
  // back its first revision.
  clearPublication(c);
  // The generation moves before the binding is copied to the task methods, so they see the new
  // one. From here a disconnect with the previous generation is stale.
  c.snapshot.connection.generation += 1;
  c.snapshot.connection.window = call.windowId;
  c.snapshot.connection.open = true;
  snapshot::dropWorkbenchSnapshot(c.snapshot.slot);
  syncTaskMethods(c);
  // Attachments held for the previous page do not pass to the new one.
  if (c.releaseAttachments != nullptr) c.releaseAttachments(c.attachmentsContext);
  if (c.services == nullptr) {
    resetRendererConnection(c);
    return fail(Error::RuntimeUnavailable);
  }
  // If the loop cannot be woken, the page gets the error and no binding remains. The generation
  // used for the attempt is not given back.
  if (auto woken = requestMainLoopWake(*c.services); !woken) {
    resetRendererConnection(c);
    return fail(woken.error());
  }

  out.raw("{\"accepted\":true,\"contractId\":\"orvane.renderer-bridge\",\"contractRevision\":1,\"generation\":");
  putQuotedNumber(out, c.generation());
  out.raw(",\"error\":null,\"attachmentInput\":{\"mode\":");
  // Mode 1 makes the page send the file bytes, another value the native paths.
  out.string(c.attachmentInputMode == 1 ? "file_bytes" : "native_paths");
  out.raw(",\"maxChunkBytes\":");
  putQuotedNumber(out, kAttachmentChunkBytes);
  out.raw("}}");
  return written(out);
}

BridgeReply disconnectEvents(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  if (c.enabled == 0) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  platform::json::Document doc;
  const auto members = readStringMembers(doc, call.payload, {"generation"}, kMethodPayloadLimit);
  if (!members) return fail(members.error());
  const auto generation = parseCanonicalDecimalId(members->values[0]);
  if (!generation) return fail(generation.error());
  // The order decides the error: without a binding the answer is NoConnection whatever generation
  // was sent, and a wrong generation is reported before a wrong window.
  if (!c.connected()) return fail(Error::NoConnection);
  if (*generation == 0 || *generation != c.generation()) return fail(Error::StaleConnection);
  if (call.windowId != c.connectionWindow()) return fail(Error::EventWindowMismatch);
  // The reply is written from the parsed generation after the binding has ended, so a reply that
  // does not fit still leaves the page disconnected.
  resetRendererConnection(c);
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"generation\":");
  putQuotedNumber(out, *generation);
  out.raw(",\"detached\":true}");
  return written(out);
}

// ---- orvane.smoke.* ----

BridgeReply smokePing(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  // A ping takes the next sequence number, sends it to the page in an event and returns it in the
  // reply. The page then hands the number back through smokeEventAck. No page connection is
  // needed, since the event goes to the calling window.
  auto& c = *static_cast<RendererConnection*>(context);
  if (c.enabled == 0) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  if (c.services == nullptr) return fail(Error::RuntimeUnavailable);
  // Wrapping around would give 0, which smokeEventAck refuses.
  if (c.smokeSequence == kMaxU64) return fail(Error::SequenceMismatch);
  // The number is used up even if the event cannot be sent, so a later ping does not repeat it.
  const std::uint64_t sequence = ++c.smokeSequence;
  // The thread is reported and not enforced, unlike in the window-chrome and link methods.
  const bool mainThread = onMainThread(c);
  // Room for the longest origin the bridge passes, every byte of it written as an escape.
  char detailBytes[160 + 6 * ui::bridge::kMaxBridgeOriginBytes];
  JsonBufferWriter detail(detailBytes, sizeof detailBytes);
  detail.raw("{\"sequence\":");
  detail.number(sequence);
  detail.raw(",\"transport\":\"Runtime.emitWindowEvent\",\"origin\":");
  detail.string(call.origin);
  detail.raw(mainThread ? ",\"onMainThread\":true" : ",\"onMainThread\":false");
  detail.raw(",\"requestBytes\":");
  detail.number(call.payload.size());
  detail.raw("}");
  if (detail.overflowed()) return fail(Error::NoSpaceLeft);
  if (auto sent = emitWindowEvent(*c.services, call.windowId, "orvane:host-signal", detail.text()); !sent)
    return fail(sent.error());
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"sequence\":");
  out.number(sequence);
  out.raw(",\"transport\":\"BridgeDispatcher.response\",\"origin\":");
  out.string(call.origin);
  out.raw(mainThread ? ",\"onMainThread\":true}" : ",\"onMainThread\":false}");
  return written(out);
}

BridgeReply smokeEventAck(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  if (c.enabled == 0) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  constexpr std::string_view kHead = "{\"sequence\":";
  const std::string_view p = call.payload;
  // The payload is matched byte for byte, so a space or a second member is refused. The head has
  // 12 bytes: {"sequence":12} is 15 long, which leaves 15 - 12 - 1 = 2 bytes, the digits "12". The
  // size test makes sure of at least one digit.
  if (!p.starts_with(kHead) || !p.ends_with("}") || p.size() < kHead.size() + 2)
    return fail(Error::InvalidAcknowledgement);
  const std::string_view digits = p.substr(kHead.size(), p.size() - kHead.size() - 1);
  for (const char ch : digits)
    if (ch < '0' || ch > '9') return fail(Error::InvalidAcknowledgement);
  // Leading zeros are refused, so a number has one spelling. A single "0" passes here and fails in
  // the range test below.
  if (digits.size() > 1 && digits[0] == '0') return fail(Error::InvalidAcknowledgement);
  std::uint64_t sequence = 0;
  for (const char ch : digits) {
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so the value cannot overflow. With 1844674407370955161 read so
    // far, a next digit 5 gives exactly the largest value and passes, while a 6 is refused.
    if (sequence > (kMaxU64 - d) / 10) return fail(Error::SequenceMismatch);
    sequence = sequence * 10 + d;
  }
  // A number that no ping has handed out yet cannot be acknowledged.
  if (sequence == 0 || sequence > c.smokeSequence) return fail(Error::SequenceMismatch);
  // Keeps the highest number, so a late acknowledgement of an earlier ping is accepted without
  // moving it back.
  if (sequence > c.smokeAcknowledged) c.smokeAcknowledged = sequence;
  const bool mainThread = onMainThread(c);
  char lineBytes[4096 + 128];
  JsonBufferWriter line(lineBytes, sizeof lineBytes);
  line.raw("orvane.smoke.event_ack sequence=");
  line.number(sequence);
  line.raw(" origin=");
  line.raw(call.origin);
  line.raw(mainThread ? " main_thread=true\n" : " main_thread=false\n");
  // A line that does not fit is left out of the log, and the acknowledgement still counts.
  if (!line.overflowed()) appLogLine(line.text());
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"sequence\":");
  out.number(sequence);
  out.raw(",\"transport\":\"React.eventAck\",\"origin\":");
  out.string(call.origin);
  out.raw(mainThread ? ",\"onMainThread\":true}" : ",\"onMainThread\":false}");
  return written(out);
}

// ---- orvane.host.windowChrome.* ----

namespace {

// Shared by connect and refresh, so the page reads the same shape from both.
BridgeReply chromeDocument(char* buffer, std::size_t capacity, std::uint64_t generation, const ChromeState& s) {
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"generation\":");
  putQuotedNumber(out, generation);
  out.raw(",\"insets\":{\"top\":");
  putFloat(out, s.top);
  out.raw(",\"left\":");
  putFloat(out, s.left);
  out.raw(",\"bottom\":");
  putFloat(out, s.bottom);
  out.raw(",\"right\":");
  putFloat(out, s.right);
  out.raw("},\"buttons\":{\"x\":");
  putFloat(out, s.x);
  out.raw(",\"y\":");
  putFloat(out, s.y);
  out.raw(",\"width\":");
  putFloat(out, s.width);
  out.raw(",\"height\":");
  putFloat(out, s.height);
  out.raw(s.rendererControls ? "},\"rendererControls\":true" : "},\"rendererControls\":false");
  out.raw(s.maximized ? ",\"maximized\":true}" : ",\"maximized\":false}");
  return written(out);
}

// The generation member of a chrome request, checked against the current connect.
std::expected<std::uint64_t, Error> currentChromeGeneration(const RendererConnection& c, std::string_view text) {
  auto generation = parseCanonicalDecimalId(text);
  if (!generation) return std::unexpected(generation.error());
  // The window chrome has its own generation, apart from that of the events connection. It stays
  // set after a disconnect, so the connected flag is tested too.
  if (c.chromeConnected == 0 || c.chromeGeneration == 0 || *generation != c.chromeGeneration)
    return std::unexpected(Error::StaleWindowChromeDocument);
  return *generation;
}

}  // namespace

BridgeReply connectWindowChrome(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  InFlightCount counted(c.inFlight);
  if (auto refused = admitChrome(c, counted, call)) return fail(*refused);
  // The payload must be these two bytes; even "{ }" is refused.
  if (call.payload != "{}") return fail(Error::InvalidBridgePayload);
  // After the largest value it starts again at 1, because 0 stands for a window chrome that was
  // never connected.
  c.chromeGeneration = c.chromeGeneration == kMaxU64 ? 1 : c.chromeGeneration + 1;
  // Cleared before the state is read, so a failed read leaves no connection. The earlier
  // generation is stale by then as well.
  c.chromeConnected = 0;
  auto state = readChromeState(*c.services, c.boundWindow, true);
  if (!state) return fail(state.error());
  c.chromeConnected = 1;
  return chromeDocument(buffer, capacity, c.chromeGeneration, *state);
}

BridgeReply refreshWindowChrome(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  InFlightCount counted(c.inFlight);
  if (auto refused = admitChrome(c, counted, call)) return fail(*refused);
  platform::json::Document doc;
  const auto members = readStringMembers(doc, call.payload, {"generation"}, kMethodPayloadLimit);
  if (!members) return fail(members.error());
  // A refresh keeps the generation of its connect, so the page can go on using the one it has.
  auto generation = currentChromeGeneration(c, members->values[0]);
  if (!generation) return fail(generation.error());
  auto state = readChromeState(*c.services, c.boundWindow, false);
  if (!state) return fail(state.error());
  return chromeDocument(buffer, capacity, *generation, *state);
}

BridgeReply controlWindowChromeMethod(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                      std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  InFlightCount counted(c.inFlight);
  if (auto refused = admitChrome(c, counted, call)) return fail(*refused);
  platform::json::Document doc;
  const auto members = readStringMembers(doc, call.payload, {"generation", "action"}, kMethodPayloadLimit);
  if (!members) return fail(members.error());
  // A generation that is no canonical number is refused before the action is read; a stale one
  // only after it.
  if (auto text = parseCanonicalDecimalId(members->values[0]); !text) return fail(text.error());
  ChromeAction action;
  // The values follow the order of the names asked for: the generation at 0, the action at 1.
  const std::string_view word = members->values[1];
  if (word == "minimize") action = ChromeAction::minimize;
  else if (word == "toggle_maximize") action = ChromeAction::toggle_maximize;
  else if (word == "close") action = ChromeAction::close;
  else return fail(Error::InvalidBridgePayload);
  // With a stale generation and an unknown action, the page therefore gets InvalidBridgePayload.
  auto generation = currentChromeGeneration(c, members->values[0]);
  if (!generation) return fail(generation.error());
  if (auto done = controlWindowChrome(*c.services, c.boundWindow, action); !done) return fail(done.error());
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"generation\":");
  putQuotedNumber(out, *generation);
  out.raw(",\"handled\":true}");
  return written(out);
}

BridgeReply disconnectWindowChrome(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                   std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  InFlightCount counted(c.inFlight);
  if (auto refused = admitChrome(c, counted, call)) return fail(*refused);
  platform::json::Document doc;
  const auto members = readStringMembers(doc, call.payload, {"generation"}, kMethodPayloadLimit);
  if (!members) return fail(members.error());
  auto generation = currentChromeGeneration(c, members->values[0]);
  if (!generation) return fail(generation.error());
  // The flag alone ends the connection. A second disconnect with the same generation is then
  // refused as stale.
  c.chromeConnected = 0;
  JsonBufferWriter out(buffer, capacity);
  out.raw("{\"generation\":");
  putQuotedNumber(out, *generation);
  out.raw(",\"detached\":true}");
  return written(out);
}

// ---- orvane.host.links.openExternal ----

bool externalLinkAllowed(std::string_view url) noexcept {
  if (url.empty() || url.size() > kLinkMaxBytes || !validUtf8(url)) return false;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // The bound 33 shuts out the control bytes and the space, which is 32.
    if (c < 33 || c == 127 || c == '\\') return false;
  }
  const auto uri = parseUri(url);
  if (!uri) return false;
  if (equalsIgnoringCase(uri->scheme, "http") || equalsIgnoringCase(uri->scheme, "https"))
    return uri->hasAuthority && !uri->host.empty() && !uri->hasUserInfo;
  if (equalsIgnoringCase(uri->scheme, "mailto"))
    return !uri->hasAuthority && !uri->hasFragment && !uri->path.empty() && !containsEncodedLineBreak(url);
  return false;
}

BridgeReply openExternalLink(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& c = *static_cast<RendererConnection*>(context);
  if (c.enabled == 0) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  // A link opens for the connected page alone: the call needs a live binding and has to come from
  // that binding's window.
  if (!c.connected()) return fail(Error::NoConnection);
  if (c.generation() == 0) return fail(Error::StaleConnection);
  if (call.windowId != c.connectionWindow()) return fail(Error::EventWindowMismatch);
  if (!onMainThread(c)) return fail(Error::InvalidBridgeThread);
  platform::json::Document doc;
  const auto members = readStringMembers(doc, call.payload, {"url"}, kLinkPayloadLimit);
  if (!members) return fail(members.error());
  // A link that is not allowed, or that the host cannot open, is an outcome in a normal reply.
  // Errors are kept for a bad call, a bad payload or a reply that cannot be written.
  std::string_view outcome = "rejected";
  if (externalLinkAllowed(members->values[0]))
    outcome = openUrl(*c.services, members->values[0]).has_value() ? "opened" : "unavailable";
  auto reply = replyOutcome(buffer, capacity, outcome);
  if (!reply) return fail(reply.error());
  // replyOutcome yields the length of the text it wrote, so the view covers that much of the
  // caller's buffer.
  return std::string_view(buffer, *reply);
}

std::string_view scheduledOutcomeMessage(std::uint8_t outcomeClass) noexcept {
  // Only the two low bits choose the text, so 6 reads as 2 and no value is out of range.
  switch (outcomeClass & 3) {
    case 0: return "Scheduled task completed";
    case 1: return "Scheduled task failed";
    case 2: return "A run was skipped because the previous run is still active";
    default: return "Scheduled task needs attention";
  }
}

bool notifyScheduledTaskOutcome(const AppHostServices& s, std::string_view title, std::uint8_t outcomeClass) noexcept {
  // A host without notifications makes this false, the same result as a notification that failed.
  if (s.available == 0 || s.platform.slots.showNotification == nullptr) return false;
  ui::Notification n{};
  n.id = ui::Text("");
  n.title = ui::Text("Orvane");
  n.subtitle = ui::Text(title);
  n.body = ui::Text(scheduledOutcomeMessage(outcomeClass));
  n.actionLabel = ui::Text("");
  n.actionCommand = ui::Text("");
  return !ui::failed(s.platform.slots.showNotification(s.platform.context, &n));
}

void pointRendererMethods(BridgeTable& table, RendererConnection& connection) noexcept {
  struct Method {
    std::string_view name;
    ui::bridge::SyncBridgeHandler handler;
  };
  const Method methods[] = {{"orvane.smoke.ping", smokePing},
                            {"orvane.smoke.eventAck", smokeEventAck},
                            {"orvane.events.connect", connectEvents},
                            {"orvane.events.disconnect", disconnectEvents},
                            {"orvane.host.windowChrome.connect", connectWindowChrome},
                            {"orvane.host.windowChrome.refresh", refreshWindowChrome},
                            {"orvane.host.windowChrome.control", controlWindowChromeMethod},
                            {"orvane.host.windowChrome.disconnect", disconnectWindowChrome},
                            {"orvane.host.links.openExternal", openExternalLink}};
  // Entries are matched by name and replaced in place; a name that the table does not hold is
  // passed over. The entries keep the connection's address, so it must stay where it is for as
  // long as the table can be called.
  for (const Method& m : methods)
    for (ui::bridge::BridgeHandlerEntry& entry : table.sync)
      if (entry.name == m.name) entry = {m.name, &connection, m.handler};
}

}  // namespace app::shell
