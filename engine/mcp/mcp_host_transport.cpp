/*
 * Turns the host's C connector records into owned server definitions and carries opens, requests
 * and notifications over the host's callbacks. parseMcpServerDeclarations checks the raw entries
 * and wraps each connector table in a reference-counted HostTransport; copyMcpServerEntries
 * applies the stricter configuration rules and makes copies that share those transports.
 * connectHostTransport then opens a HostConnection, on which exchangeHostRequest and
 * sendHostMessage run. The host's context is retained once for each HostTransport and once for
 * each HostConnection, and released when that object goes. What the host returns is checked for
 * consistency before use, and a response body goes back to the host on each path that received
 * one.
 */
#include "engine/mcp/mcp_host_transport.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/support/text.h"

namespace engine::mcp {
namespace {

// Reads exactly 32 bytes, so it may only be given digest fields. Callers treat an all-zero digest
// as not set and refuse it.
bool allZero(const std::uint8_t* bytes) noexcept {
  return std::all_of(bytes, bytes + 32, [](std::uint8_t b) { return b == 0; });
}

Digest32 copyDigest(const std::uint8_t* bytes) noexcept {
  Digest32 d{};
  std::memcpy(d.data(), bytes, d.size());
  return d;
}

// Checked once when an entry is parsed, which is why later calls go through the table without
// testing each pointer.
bool callbacksPresent(const McpConnectorV1& t) noexcept {
  return t.open_connection != nullptr && t.send_request != nullptr && t.send_streaming_request != nullptr &&
         t.send_notification != nullptr && t.close_connection != nullptr && t.release_response != nullptr &&
         t.retain != nullptr && t.release != nullptr;
}

// The entry's texts: sizes and running total, bytes present, UTF-8.
std::expected<std::string_view, Error> readEntryText(const AbiText& text, std::uint64_t& runningTotal) noexcept {
  // The single length is bounded before it is added, so one huge length cannot wrap the running
  // total. The total has already grown when its own check fails, and it is not rolled back.
  if (text.length > kMcpEntryTextMaxBytes) return std::unexpected(Error::ResourceLimit);
  runningTotal += text.length;
  if (runningTotal > kMcpEntryTextTotalMaxBytes) return std::unexpected(Error::ResourceLimit);
  // Tested before the pointer, so an empty text may come with null bytes. Callers that need a text
  // must test for empty themselves.
  if (text.length == 0) return std::string_view{};
  if (text.bytes == nullptr) return std::unexpected(Error::InvalidArgument);
  std::string_view view(reinterpret_cast<const char*>(text.bytes), text.length);
  if (!support::isValidUtf8(view)) return std::unexpected(Error::InvalidUtf8);
  // The view still points into the host's record; the parser copies it into strings before it
  // returns.
  return view;
}

// A null record means the default limits. A given record is taken whole or refused: nothing is
// stored until all its checks have passed.
std::expected<McpLimits, Error> readLimits(const McpServerLimitsV1* record) noexcept {
  McpLimits limits;
  if (record == nullptr) return limits;
  if (record->struct_size != MCP_SERVER_LIMITS_V1_SIZE || record->reserved0 != 0 || record->reserved1[0] != 0 ||
      record->reserved1[1] != 0) {
    return std::unexpected(Error::InvalidArgument);
  }
  // Comes before the table below so that these two fields report Overflow, not ResourceLimit, when
  // too large; it also makes the narrowing casts at the end lossless.
  if (record->max_json_depth > 65535 || record->max_json_values > 4294967295ULL) {
    return std::unexpected(Error::Overflow);
  }
  const std::uint64_t values[] = {record->max_response_bytes, record->max_tools,        record->max_tool_name_bytes,
                                  record->max_text_bytes,     record->max_schema_bytes, record->max_json_depth,
                                  record->max_json_values,    record->max_cursor_bytes, record->max_supported_versions};
  // Paired with values by position, so a new limit must be added at the same index in both arrays.
  // For example, max_tools of 1025 meets 1024 at index 1 and is refused, as is 0.
  const std::uint64_t maxima[] = {8388608, 1024, 256, 65536, 1048576, 65535, 4294967295ULL, 16384, 16};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (values[i] == 0 || values[i] > maxima[i]) return std::unexpected(Error::ResourceLimit);
  }
  // A schema arrives inside a response, so a schema limit above the response limit could never be
  // reached.
  if (record->max_schema_bytes > record->max_response_bytes) return std::unexpected(Error::ResourceLimit);
  limits.maxResponseBytes = record->max_response_bytes;
  limits.maxTools = record->max_tools;
  limits.maxToolNameBytes = record->max_tool_name_bytes;
  limits.maxTextBytes = record->max_text_bytes;
  limits.maxSchemaBytes = record->max_schema_bytes;
  limits.maxCursorBytes = record->max_cursor_bytes;
  limits.maxSupportedVersions = record->max_supported_versions;
  limits.maxJsonValues = static_cast<std::uint32_t>(record->max_json_values);
  limits.maxJsonDepth = static_cast<std::uint16_t>(record->max_json_depth);
  return limits;
}

bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length cap is the smaller of maxBytes and 24. "docs_v2" passes; "docs__v2" fails on the
// double underscore and "_docs" on its first character. The empty test must stay first, since
// front() needs a character.
bool validNamespace(std::string_view ns, std::uint64_t maxBytes) noexcept {
  if (ns.empty() || ns.size() > std::min<std::uint64_t>(maxBytes, 24)) return false;
  if (!isAsciiLetter(ns.front())) return false;
  if (ns.find("__") != std::string_view::npos) return false;
  return std::all_of(ns.begin(), ns.end(),
                     [](char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// Repeats the nonzero and ordering rules for definitions that reach copyMcpServerEntries, whose
// limits need not have come through readLimits.
bool limitsUsable(const McpLimits& l) noexcept {
  return l.maxResponseBytes != 0 && l.maxTools != 0 && l.maxTools <= 1024 && l.maxToolNameBytes != 0 &&
         l.maxTextBytes != 0 && l.maxSchemaBytes != 0 && l.maxCursorBytes != 0 && l.maxSupportedVersions != 0 &&
         l.maxJsonValues != 0 && l.maxJsonDepth != 0 && l.maxSchemaBytes <= l.maxResponseBytes;
}

std::uint32_t neverCancelled(void*) { return 0; }

// The caller keeps the result in a local and passes its address, so the host may use that pointer
// only until its callback returns.
McpCancelCheckV1 neverCancelledCheck() noexcept {
  McpCancelCheckV1 check{};
  check.struct_size = MCP_CANCEL_CHECK_V1_SIZE;
  check.check = &neverCancelled;
  return check;
}

// An empty view may still hold a non-null pointer. It is sent as null with length 0, the same
// pairing that is demanded of response bodies. The bytes are borrowed, not copied.
AbiText abiText(std::string_view text) noexcept {
  return AbiText{text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A compare-exchange loop and not a plain add, because a full count must be refused: wrapping to 0
// would let a later release free a transport still in use. A failed exchange reloads seen, so the
// maximum is tested again on each round. The caller must already hold a reference.
std::expected<void, Error> retainHostTransport(HostTransport& transport) noexcept {
  std::uint32_t seen = transport.references.load(std::memory_order_relaxed);
  do {
    if (seen == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::ResourceLimit);
  } while (!transport.references.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return {};
}

void releaseHostTransport(HostTransport* transport) noexcept {
  if (transport == nullptr) return;
  // Only the holder that takes the count from 1 to 0 goes on. The acquire-release order makes
  // other threads' earlier use of the transport visible before it is deleted.
  if (transport->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Balances the retain made when the entry was parsed. It has to come before the delete, because
  // the table lives inside the transport.
  transport->table.release(transport->table.context);
  delete transport;
}

HostTransportRef& HostTransportRef::operator=(HostTransportRef&& o) noexcept {
  // Without this test, a self-move would drop the reference and then clear the pointer.
  if (this != &o) {
    releaseHostTransport(transport_);
    transport_ = o.transport_;
    o.transport_ = nullptr;
  }
  return *this;
}

// Must not be called on an empty ref, as the pointer is dereferenced. The count is raised before
// the second ref exists, so each ref has a count of its own to give back.
std::expected<HostTransportRef, Error> HostTransportRef::share() const noexcept {
  auto retained = retainHostTransport(*transport_);
  if (!retained) return std::unexpected(retained.error());
  return HostTransportRef(transport_);
}

// Either every entry is accepted or an error is returned with no partial list. runningTotal
// belongs to the caller and carries on across calls, so several batches can share one text budget.
std::expected<McpServerDefinitions, Error> parseMcpServerDeclarations(const McpServerEntryV1* entries,
                                                                     std::uint64_t count, std::uint64_t maxServers,
                                                                     std::uint64_t& runningTotal) noexcept {
  if (count > DUVADAVAZ_MAX_MCP_SERVERS || count > maxServers) return std::unexpected(Error::ResourceLimit);
  // A count of 0 succeeds even with a null entries pointer, so this has to precede the null test.
  if (count == 0) return McpServerDefinitions{};
  if (entries == nullptr) return std::unexpected(Error::InvalidArgument);
  try {
    McpServerDefinitions out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const McpServerEntryV1& e = entries[i];
      const McpConnectorV1& t = e.connector;
      // Structure sizes must match exactly and reserved fields must be 0. Transport is 1 or 2 and
      // negotiation 1 to 4, which the subtractions further down rely on.
      if (e.struct_size != MCP_SERVER_ENTRY_V1_SIZE || e.reserved0 != 0 || e.reserved1 != 0 ||
          t.table_size != MCP_CONNECTOR_V1_SIZE || t.reserved0 != 0 || t.reserved1 != 0 || !callbacksPresent(t) ||
          allZero(e.connection_fingerprint) || (e.transport != 1 && e.transport != 2) || e.negotiation < 1 ||
          e.negotiation > 4 || e.request_timeout_ms == 0) {
        return std::unexpected(Error::InvalidArgument);
      }
      auto ns = readEntryText(e.name_space, runningTotal);
      if (!ns) return std::unexpected(ns.error());
      auto name = readEntryText(e.client_name, runningTotal);
      if (!name) return std::unexpected(name.error());
      auto version = readEntryText(e.client_version, runningTotal);
      if (!version) return std::unexpected(version.error());
      // An empty namespace and an all-zero binding identity are still accepted at this stage;
      // copyMcpServerEntries refuses both.
      if (name->empty() || version->empty()) return std::unexpected(Error::InvalidArgument);
      auto limits = readLimits(e.limits);
      if (!limits) return std::unexpected(limits.error());

      McpServerDefinition d;
      d.nameSpace.assign(*ns);
      d.clientName.assign(*name);
      d.clientVersion.assign(*version);
      d.limits = *limits;
      d.requestTimeoutMs = e.request_timeout_ms;
      d.bindingIdentity = copyDigest(e.binding_identity);
      d.connectionFingerprint = copyDigest(e.connection_fingerprint);
      // The host counts from 1 and the definitions from 0: transport 2 (streamable HTTP) becomes
      // kind 1, and negotiation 3 becomes 2.
      d.transportKind = static_cast<std::uint8_t>(e.transport - 1);
      d.negotiation = static_cast<std::uint8_t>(e.negotiation - 1);
      auto* transport = new HostTransport;
      transport->table = t;
      transport->maxResponseBytes = limits->maxResponseBytes;
      transport->requestTimeoutMs = e.request_timeout_ms;
      transport->transport = d.transportKind;
      // Follows the allocation, so running out of memory there leaves no retain without a matching
      // release. From the next line on, the ref owns the transport.
      t.retain(t.context);
      d.transport = HostTransportRef(transport);
      out.push_back(std::move(d));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<McpServerDefinitions, Error> copyMcpServerEntries(const McpServerDefinitions& definitions,
                                                               std::uint64_t maxServers,
                                                               std::uint64_t maxNamespaceBytes) noexcept {
  if (definitions.size() > maxServers) return std::unexpected(Error::InvalidConfig);
  try {
    McpServerDefinitions out;
    out.reserve(definitions.size());
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      const McpServerDefinition& d = definitions[i];
      // Stricter than parsing: the binding identity must be set and the namespace well formed.
      if (allZero(d.bindingIdentity.data()) || !validNamespace(d.nameSpace, maxNamespaceBytes) ||
          d.requestTimeoutMs == 0 || !limitsUsable(d.limits)) {
        return std::unexpected(Error::InvalidConfig);
      }
      // Compares with the earlier definitions only, so each pair is seen once; three definitions
      // take 0 + 1 + 2 = 3 comparisons. Sharing either the identity or the namespace is enough to
      // refuse the whole list.
      for (std::size_t j = 0; j < i; ++j) {
        if (definitions[j].bindingIdentity == d.bindingIdentity || definitions[j].nameSpace == d.nameSpace) {
          return std::unexpected(Error::InvalidConfig);
        }
      }
      auto copied = shareMcpServerDefinition(d);
      if (!copied) return std::unexpected(copied.error());
      out.push_back(std::move(*copied));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<McpServerDefinition, Error> shareMcpServerDefinition(const McpServerDefinition& definition) noexcept {
  try {
    // Raises only the transport's own count. The host's context is not retained again, since one
    // retain covers all refs to the same HostTransport.
    auto shared = definition.transport.share();
    if (!shared) return std::unexpected(shared.error());
    McpServerDefinition c;
    c.nameSpace = definition.nameSpace;
    c.clientName = definition.clientName;
    c.clientVersion = definition.clientVersion;
    c.transport = std::move(*shared);
    c.limits = definition.limits;
    c.requestTimeoutMs = definition.requestTimeoutMs;
    c.bindingIdentity = definition.bindingIdentity;
    c.connectionFingerprint = definition.connectionFingerprint;
    c.transportKind = definition.transportKind;
    c.negotiation = definition.negotiation;
    return c;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool mcpServerDefinitionsEqual(const McpServerDefinition& a, const McpServerDefinition& b) noexcept {
  const Digest32 zero{};
  // Fingerprints decide unless both are unset; then only the very same HostTransport counts as
  // equal. If just one is unset, they differ. Parsed entries have a fingerprint, so two separate
  // parses of one connector can compare equal.
  const bool connectorsEqual = (a.connectionFingerprint == zero && b.connectionFingerprint == zero)
                                   ? a.transport.get() == b.transport.get()
                                   : a.connectionFingerprint == b.connectionFingerprint;
  return a.bindingIdentity == b.bindingIdentity && a.nameSpace == b.nameSpace && connectorsEqual &&
         a.transportKind == b.transportKind && a.negotiation == b.negotiation && a.clientName == b.clientName &&
         a.clientVersion == b.clientVersion && a.requestTimeoutMs == b.requestTimeoutMs &&
         mcpLimitsEqual(a.limits, b.limits);
}

// The close must come first, because the release may be the last one and end the context that the
// close needs. The handle is never 0 here, as connectHostTransport refuses that.
HostConnection::~HostConnection() {
  transport_->table.close_connection(transport_->table.context, handle_);
  transport_->table.release(transport_->table.context);
}

// Has three outcomes: an open connection, a null connection with the host's failure class from 1
// to 5, or an error when the host breaks the contract, reports a higher status or memory runs out.
std::expected<HostConnectResult, Error> connectHostTransport(HostTransport& transport, std::uint8_t purpose,
                                                            std::uint8_t versionIndex) noexcept {
  const McpConnectorV1& t = transport.table;
  if (t.open_connection == nullptr) return std::unexpected(Error::InvalidConnector);
  std::uint64_t handle = 0;
  const std::uint32_t status =
      t.open_connection(t.context, purpose == kMcpProbePurpose ? 1u : 2u, std::uint32_t{versionIndex} + 1u,
                        transport.requestTimeoutMs, &handle);
  if (status == 0 && handle == 0) return std::unexpected(Error::InvalidConnectorResponse);
  // A failed open that still filled in a handle is contradictory. The handle is closed before the
  // error is returned, or the host's connection would leak.
  if (status != 0 && handle != 0) {
    t.close_connection(t.context, handle);
    return std::unexpected(Error::InvalidConnectorResponse);
  }
  if (status != 0) {
    if (status > 5) return std::unexpected(Error::HostConnectorFatal);
    return HostConnectResult{nullptr, static_cast<std::uint8_t>(status)};
  }
  // Uses the non-throwing form because the function is noexcept and has no try block. On failure
  // no HostConnection exists to close the handle, so it is closed by hand.
  HostConnection* connection = new (std::nothrow) HostConnection(transport, handle);
  if (connection == nullptr) {
    t.close_connection(t.context, handle);
    return std::unexpected(Error::OutOfMemory);
  }
  // Balanced by the release in ~HostConnection, and therefore made only once the object exists.
  t.retain(t.context);
  return HostConnectResult{std::unique_ptr<HostConnection>(connection), 0};
}

std::expected<McpSendResult, Error> exchangeHostRequest(HostConnection& connection, std::string_view request,
                                                       std::uint32_t requestTimeoutMs) noexcept {
  HostTransport& transport = connection.transport();
  const McpConnectorV1& t = transport.table;
  McpConnectorResponseV1 response{};
  response.struct_size = MCP_CONNECTOR_RESPONSE_V1_SIZE;
  const McpCancelCheckV1 cancel = neverCancelledCheck();
  const std::uint32_t status =
      t.send_request(t.context, connection.handle(), abiText(request), requestTimeoutMs, &cancel, &response);
  // Either field is enough, so that a half-filled body, such as a pointer with length 0, is also
  // handed back before it is refused as malformed.
  const bool hasBody = response.body.bytes != nullptr || response.body.length != 0;
  auto giveBack = [&] {
    if (hasBody) t.release_response(t.context, connection.handle(), &response);
  };
  const bool malformed = response.struct_size != MCP_CONNECTOR_RESPONSE_V1_SIZE || response.reserved[0] != 0 ||
                         response.reserved[1] != 0 || ((response.body.bytes == nullptr) != (response.body.length == 0));
  if (malformed) {
    giveBack();
    return std::unexpected(Error::InvalidConnectorResponse);
  }
  if (status != 0) {
    // Testing the length alone is enough here: the check above has already made sure that pointer
    // and length are both set or both empty.
    if (response.status != 0 || response.body.length != 0) {
      giveBack();
      return std::unexpected(Error::InvalidConnectorResponse);
    }
    // Nothing to give back, since a failure with a body has already returned. Classes up to 8 are
    // passed on as results, against 5 when opening; 9 is an error.
    if (status > 8) return std::unexpected(Error::HostConnectorFatal);
    return McpSendResult{{}, 0, static_cast<std::uint8_t>(status)};
  }
  // Kind 1 is streamable HTTP, where 302 or 404 still counts as a valid exchange and is left for
  // the caller to judge. Stdio has no status and must report 0.
  const bool statusFits = transport.transport == 1 ? (response.status >= 200 && response.status <= 599)
                                                   : response.status == 0;
  // The size is tested before the copy, so an oversized body is never allocated on this side. A
  // body of exactly maxResponseBytes is accepted.
  if (!statusFits || response.body.length > transport.maxResponseBytes) {
    giveBack();
    return std::unexpected(Error::InvalidConnectorResponse);
  }
  McpSendResult result;
  result.status = response.status;
  try {
    // The bytes belong to the host and may be freed by release_response, so they are copied before
    // giveBack runs.
    if (hasBody) result.body.assign(reinterpret_cast<const char*>(response.body.bytes), response.body.length);
  } catch (const std::bad_alloc&) {
    giveBack();
    return std::unexpected(Error::OutOfMemory);
  }
  giveBack();
  return result;
}

std::expected<void, Error> sendHostMessage(HostConnection& connection, std::string_view message,
                                           std::uint32_t requestTimeoutMs) noexcept {
  const McpConnectorV1& t = connection.transport().table;
  const McpCancelCheckV1 cancel = neverCancelledCheck();
  // A notification has no response and so no body to release. Any nonzero status becomes the same
  // error, and its value is not kept.
  if (t.send_notification(t.context, connection.handle(), abiText(message), requestTimeoutMs, &cancel) != 0) {
    return std::unexpected(Error::HostNotifyFailed);
  }
  return {};
}

}  // namespace engine::mcp
