/*
 * Turns checked server entries into an adapter that DuvadAvaz drives through a table of C
 * functions, with one connector per server as the table's context. An open wraps the transport's
 * connection in a counted handle; each message is then checked, sent through the owner's
 * operations and answered with a small status number. Requests also pass through FirstContact,
 * where the servers share one round that decides when an apply stops waiting for a silent one.
 * Before the adapter is released, every connection must be closed and every extra retain given
 * back, or the process ends.
 */
#include "app/mcp/mcp_adapter.h"

#include <algorithm>
#include <cstring>
#include <expected>
#include <limits>
#include <new>

#include "platform/json/utf8.h"

namespace app::mcp {
namespace {

// The address of this block is the number DuvadAvaz holds as its handle. The connector is kept
// beside the connection so that a handle passed with another connector's context is refused.
struct ConnectionHandle {
  McpConnector* connector = nullptr;
  void* connection = nullptr;
};

McpConnector* connectorOf(void* context) noexcept { return static_cast<McpConnector*>(context); }

// Equal context, allocate and free functions mean that a block made by one can be given back
// through the other. The remap function is not compared, as it plays no part in that.
bool sameAllocator(const StateAllocator& a, const StateAllocator& b) noexcept {
  return a.context == b.context && a.allocateFn == b.allocateFn && a.freeFn == b.freeFn;
}

// The number is read as an address, so it must come from openConnection and not have been closed
// since; 0 is the one value that stands for no handle.
ConnectionHandle* handleOf(McpConnector* connector, std::uint64_t handle) noexcept {
  if (connector == nullptr || handle == 0) return nullptr;
  auto* h = reinterpret_cast<ConnectionHandle*>(static_cast<std::uintptr_t>(handle));
  return h->connector == connector ? h : nullptr;
}

std::string_view viewOf(AbiText text) noexcept {
  return {reinterpret_cast<const char*>(text.bytes), static_cast<std::size_t>(text.length)};
}

// Searches for each secret as raw bytes anywhere in the message or reply. An empty value has to be
// skipped: memmem finds an empty needle in any text, so every message would be refused.
bool holdsSecret(const McpConnector& connector, std::string_view bytes) noexcept {
  for (const oauth::SecretBytes& secret : connector.secretValues) {
    const std::string_view value = secret.view();
    if (value.empty() || value.size() > bytes.size()) continue;
    if (::memmem(bytes.data(), bytes.size(), value.data(), value.size()) != nullptr) return true;
  }
  return false;
}

// No record at all is valid and means the caller never cancels. A record that is present must have
// the exact size, a check function and zeros in its reserved fields, because checkMessage calls
// the function right after this.
bool cancelRecordValid(const McpCancelCheckV1* cancel) noexcept {
  if (cancel == nullptr) return true;
  return cancel->struct_size == MCP_CANCEL_CHECK_V1_SIZE && cancel->reserved0 == 0 && cancel->check != nullptr &&
         cancel->reserved1[0] == 0 && cancel->reserved1[1] == 0;
}

McpCancelCheck cancelOf(const McpCancelCheckV1* cancel) noexcept {
  if (cancel == nullptr) return {};
  return {cancel->context, cancel->check};
}

// The status of a transport failure for the request operations.
std::uint32_t requestStatus(McpTransportCode code) noexcept {
  // The switch has no default, so a compiler can point out a code added to the enum and not
  // handled here. Such a code, like unusable, would answer 8.
  switch (code) {
    case McpTransportCode::timedOut:
      return 1;
    case McpTransportCode::networkFailure:
      return 2;
    case McpTransportCode::authenticationRefused:
      return 3;
    case McpTransportCode::serverFailure:
      return 4;
    case McpTransportCode::processUnavailable:
      return 5;
    case McpTransportCode::cancelled:
      return 6;
    case McpTransportCode::unusable:
      break;
  }
  return 8;
}

// The checks every message operation makes before anything is sent: 0 to go on, else a status.
std::uint32_t checkMessage(McpConnector* connector, std::uint64_t handle, AbiText message, std::uint32_t timeoutMs,
                           const McpCancelCheckV1* cancel, ConnectionHandle*& found) noexcept {
  // The caller's own check runs last, once its record is known to be valid and the message is fit
  // to send. So a time-out of 0 answers 8 even when the caller has already cancelled. The later
  // steps may use found only after a 0.
  found = handleOf(connector, handle);
  if (found == nullptr || timeoutMs == 0 || (message.length != 0 && message.bytes == nullptr)) return 8;
  if (!cancelRecordValid(cancel)) return 8;
  if (holdsSecret(*connector, viewOf(message))) return 8;
  if (cancel != nullptr && cancel->check(cancel->context) != 0) return 6;
  return 0;
}

// Answers 0 with a handle, or a status with *outHandle left at 0. The range checks come before the
// transport is asked, so a bad mode, protocol or value starts nothing.
std::uint32_t openConnection(void* context, std::uint32_t mode, std::uint32_t protocol, std::uint32_t value,
                             std::uint64_t* outHandle) noexcept {
  if (outHandle == nullptr) return 6;
  *outHandle = 0;
  McpConnector* connector = connectorOf(context);
  if (connector == nullptr || mode < 1 || mode > 2 || protocol < 1 || protocol > 3 || value == 0) return 6;
  auto opened = connector->owner.operations.open(connector->owner.context, mode, protocol, value);
  if (!opened) {
    // An open answers the request statuses, but 6 where a request would answer 8.
    const std::uint32_t status = requestStatus(opened.error());
    return status == 8 ? 6 : status;
  }
  // The handle is a block of the adapter's allocator, like the rest of the connector.
  void* block = connector->allocator.allocate(sizeof(ConnectionHandle), alignof(ConnectionHandle));
  // A refused block leaves the handle null; the counting loop is then skipped and the failure is
  // undone in the same place as a full counter.
  auto* handle = block != nullptr ? ::new (block) ConnectionHandle{connector, *opened} : nullptr;
  std::uint64_t open = connector->openConnections.load();
  bool counted = false;
  // A failed exchange reloads the current count into open, so each turn tests the limit afresh. At
  // the maximum nothing is added: a wrap to 0 would make mcpAdapterIdle take the adapter for
  // unused.
  while (handle != nullptr && open != std::numeric_limits<std::uint64_t>::max()) {
    if (connector->openConnections.compare_exchange_weak(open, open + 1)) {
      counted = true;
      break;
    }
  }
  // The transport's connection is already open here, and without a handle nobody could close it
  // later, so it is closed before answering.
  if (!counted) {
    connector->allocator.free(handle, sizeof(ConnectionHandle), alignof(ConnectionHandle));
    connector->owner.operations.close(*opened);
    return 6;
  }
  *outHandle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  return 0;
}

// A request of the adapter's first contact: the caller's cancellation check, and, for a server
// that has not answered yet, whether the apply gives up waiting for it.
class FirstContact {
 public:
  // The answered flag is read under the round's lock, the same lock answered() sets it under. So a
  // request is either counted as under way or marked as waiting, never both, and is neither when
  // there is no round.
  FirstContact(McpConnector& connector, const McpCancelCheckV1* cancel) noexcept
      : connector_(connector), outer_(cancelOf(cancel)) {
    McpContactRound* round = connector.round;
    if (round == nullptr) return;
    std::lock_guard guard(round->lock);
    if (connector.answered.load()) {
      // While this count is above 0, signalled() gives up no server: a request to a server that
      // has answered may still bring the round forward.
      ++round->underWay;
      counted_ = true;
    } else {
      // Asked while it waits: the round may be armed after the request began (an apply that
      // waits for a refresh under way).
      waiting_ = true;
    }
  }
  FirstContact(const FirstContact&) = delete;
  FirstContact& operator=(const FirstContact&) = delete;
  ~FirstContact() {
    // Only a counted request takes itself off again. A waiting one never raised the number, so
    // lowering it would wrap the count and block every later give-up.
    if (!counted_) return;
    std::lock_guard guard(connector_.round->lock);
    --connector_.round->underWay;
  }

  // The check the transport asks: none when neither the caller nor the apply may cancel.
  [[nodiscard]] const McpCancelCheck* check(bool callerHasOne) noexcept {
    // A waiting request gets a check even when the caller passed none, since the apply may want to
    // stop it; that check asks the caller's as well. It carries this object's address, so the
    // contact must stay in place until the request returns, and copying is deleted.
    if (!waiting_) return callerHasOne ? &outer_ : nullptr;
    own_ = {this, &FirstContact::signalled};
    return &own_;
  }

  // After the request: an answer counts for the round, and the server no longer connects.
  void answered() noexcept {
    // Only a "connecting" report is cleared, so another failure on the card stays. The note's lock
    // is let go before the round's is taken, and the two are never held together here.
    if (connector_.note) {
      std::lock_guard guard(connector_.note->lock);
      if (connector_.note->last.reason == McpFailureReason::connecting) connector_.note->last = McpFailureReport{};
    }
    McpContactRound* round = connector_.round;
    if (round == nullptr) return;
    std::lock_guard guard(round->lock);
    connector_.answered.store(true);
    round->anyAnswer = true;
    // An answer before arming sets anyAnswer but not the time: setMcpFirstContact starts the quiet
    // period itself when it arms the round.
    if (round->armed) round->lastAnswer = std::chrono::steady_clock::now();
  }
  [[nodiscard]] bool givenUp() const noexcept { return givenUp_; }
  // Puts the server's card back to "connecting" with the time-out the request had. It stays so
  // until a later request reaches answered() or something else writes the note.
  void noteGivenUp(std::uint32_t timeoutMs) noexcept {
    if (!connector_.note) return;
    std::lock_guard guard(connector_.note->lock);
    connector_.note->last = McpFailureReport{McpFailureReason::connecting, -1, timeoutMs, {}};
  }

 private:
  static std::uint32_t signalled(void* self) noexcept {
    auto* contact = static_cast<FirstContact*>(self);
    // The caller's cancellation comes first and does not set givenUp_, so it is answered with the
    // transport's own error and not as a time-out.
    if (contact->outer_.signalled()) return 1;
    McpContactRound& round = *contact->connector_.round;
    std::lock_guard guard(round.lock);
    // Keeps waiting while the round is not armed, while a request to an answered server is under
    // way, or once another request has had an answer from this very server.
    if (!round.armed || round.underWay != 0 || contact->connector_.answered.load()) return 0;
    // With a quiet time set, some server must have answered before silence counts against the
    // others. A quiet time of 0 skips this and gives up at once when nothing is under way.
    if (round.quietMs != 0 && !round.anyAnswer) return 0;
    // With quietMs at 500 and the last answer at 1,000 ms, a check at 1,400 ms goes on waiting and
    // one at 1,500 ms gives up. Each new answer while armed starts the period again.
    if (std::chrono::steady_clock::now() - round.lastAnswer < std::chrono::milliseconds(round.quietMs)) return 0;
    contact->givenUp_ = true;
    return 1;
  }

  McpConnector& connector_;
  McpCancelCheck outer_;
  McpCancelCheck own_;
  bool waiting_ = false;
  bool counted_ = false;
  bool givenUp_ = false;
};

// The message's request under the first contact's rules: the reply, or the status to answer,
// 1 (a time-out to DuvadAvaz) when the apply gave the server up, its card saying it connects.
// The contact stays the caller's, so the request counts as under way until the reply is used.
std::expected<McpTransportReply, std::uint32_t> requestThroughContact(FirstContact& contact,
                                                                      McpConnector& connector,
                                                                      ConnectionHandle& found, AbiText message,
                                                                      std::uint32_t timeoutMs,
                                                                      const McpCancelCheckV1* cancel) noexcept {
  auto reply = connector.owner.operations.request(found.connection, viewOf(message), timeoutMs,
                                                  contact.check(cancel != nullptr));
  if (!reply) {
    // Asked before the error is looked at: to the transport a give-up is just a cancellation,
    // which would otherwise answer 6 as if the caller had stopped the request.
    if (contact.givenUp()) {
      contact.noteGivenUp(timeoutMs);
      return std::unexpected(1u);
    }
    return std::unexpected(requestStatus(reply.error()));
  }
  contact.answered();
  return std::move(*reply);
}

// Hands the reply on with its HTTP status as it came, so a 401 or 500 is still a success here,
// unlike in sendRequest. After a 0 the body belongs to DuvadAvaz, which gives it back through
// releaseBuffer; on any refusal the response stays empty.
std::uint32_t sendRequestRaw(void* context, std::uint64_t handle, AbiText message, std::uint32_t timeoutMs,
                             const McpCancelCheckV1* cancel, McpConnectorResponseV1* out) noexcept {
  if (out == nullptr) return 8;
  *out = McpConnectorResponseV1{};
  out->struct_size = MCP_CONNECTOR_RESPONSE_V1_SIZE;
  McpConnector* connector = connectorOf(context);
  ConnectionHandle* found = nullptr;
  if (const std::uint32_t refused = checkMessage(connector, handle, message, timeoutMs, cancel, found)) return refused;
  FirstContact contact(*connector, cancel);
  auto reply = requestThroughContact(contact, *connector, *found, message, timeoutMs, cancel);
  if (!reply) return reply.error();
  const std::int32_t status = reply->httpStatus;
  const std::string_view body = reply->body.view();
  // An empty body is accepted only with an HTTP status: 202 without a body passes, but status 0
  // without one answers 8. Status 0 with a body passes, for a transport that has no HTTP status,
  // while 99 or 600 is refused.
  if (body.size() > connector->maxResponseBytes || (body.empty() && status == 0) ||
      (status != 0 && (status < 100 || status > 599)) || holdsSecret(*connector, body)) {
    return 8;  // the reply's bytes are wiped and given back as it goes
  }
  // releaseBuffer gives the bytes back to the connector's allocator, so DuvadAvaz gets a block of
  // it: an answer a transport made in other memory is copied into one first, and goes back zeroed
  // with the reply. A refused copy is unusable, as a transport's own refused copy is.
  if (!body.empty() && !sameAllocator(reply->body.allocator(), connector->allocator)) {
    McpWipedBuffer own = McpWipedBuffer::copyOf(body, connector->allocator);
    // A refused copy shows only as a size that differs from the body's, so the size is what is
    // tested.
    if (own.size() != body.size()) return 8;
    reply->body = std::move(own);
  }
  out->status = status;
  // The length is read before release() gives up the block, as the buffer no longer owns the bytes
  // afterwards.
  out->body.length = reply->body.size();
  out->body.bytes = reinterpret_cast<const std::uint8_t*>(reply->body.release());
  return 0;
}

// Delivers the whole body to the sink in one call and keeps ownership of it. The sink is checked
// before anything is sent, so a bad one never costs a request whose answer could not be delivered.
std::uint32_t sendRequest(void* context, std::uint64_t handle, AbiText message, std::uint32_t timeoutMs,
                          const McpCancelCheckV1* cancel, const McpMessageSinkV1* sink) noexcept {
  McpConnector* connector = connectorOf(context);
  if (sink == nullptr || sink->struct_size != MCP_MESSAGE_SINK_V1_SIZE || sink->on_message == nullptr ||
      sink->total_byte_limit == 0 || sink->reserved[0] != 0 || sink->reserved[1] != 0 || sink->reserved[2] != 0) {
    return 8;
  }
  ConnectionHandle* found = nullptr;
  if (const std::uint32_t refused = checkMessage(connector, handle, message, timeoutMs, cancel, found)) return refused;
  FirstContact contact(*connector, cancel);
  auto reply = requestThroughContact(contact, *connector, *found, message, timeoutMs, cancel);
  if (!reply) return reply.error();
  const std::int32_t status = reply->httpStatus;
  // The status is judged before the body, so a 500 with an empty body answers 4 and not 8. Status
  // 0 goes on to the body checks.
  if (status == 401 || status == 403) return 3;
  if (status != 0 && (status < 200 || status > 299)) return 4;
  const std::string_view body = reply->body.view();
  if (body.empty() || body.size() > connector->maxResponseBytes || body.size() > sink->total_byte_limit ||
      holdsSecret(*connector, body)) {
    return 8;
  }
  // The bytes belong to the reply, which goes at the end of this function; the sink has to read or
  // copy them during the call.
  const std::uint32_t accepted =
      sink->on_message(sink->context, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (accepted == 0) return 0;
  if (accepted == 1) return 6;
  return 8;
}

// Every failure becomes 1, whatever checkMessage or the transport said. It makes no FirstContact:
// a notification brings no reply, so it neither counts as under way nor marks the server as
// answered.
std::uint32_t sendNotification(void* context, std::uint64_t handle, AbiText message, std::uint32_t timeoutMs,
                               const McpCancelCheckV1* cancel) noexcept {
  McpConnector* connector = connectorOf(context);
  ConnectionHandle* found = nullptr;
  if (checkMessage(connector, handle, message, timeoutMs, cancel, found) != 0) return 1;
  const McpCancelCheck check = cancelOf(cancel);
  auto sent = connector->owner.operations.notify(found->connection, viewOf(message), timeoutMs,
                                                 cancel != nullptr ? &check : nullptr);
  return sent ? 0 : 1;
}

void closeConnection(void* context, std::uint64_t handle) noexcept {
  McpConnector* connector = connectorOf(context);
  ConnectionHandle* found = handleOf(connector, handle);
  if (found == nullptr) return;
  // The transport's connection is closed while the handle still names it, then the block goes
  // back, and the count drops last. A reader that sees 0 therefore finds nothing of this
  // connection left to close or free.
  connector->owner.operations.close(found->connection);
  connector->allocator.free(found, sizeof(ConnectionHandle), alignof(ConnectionHandle));
  std::uint64_t open = connector->openConnections.load();
  do {
    if (open == 0) mcpFatal("MCP connector connection reference underflow");
  } while (!connector->openConnections.compare_exchange_weak(open, open - 1));
}

// The bytes are a block of the connector's allocator (sendRequestRaw hands on no other). Without
// a connector there is no allocator to give them back to: they are only wiped.
void releaseBuffer(void* context, std::uint64_t, McpConnectorResponseV1* response) noexcept {
  if (response == nullptr) return;
  char* bytes = const_cast<char*>(reinterpret_cast<const char*>(response->body.bytes));
  const auto size = static_cast<std::size_t>(response->body.length);
  if (McpConnector* connector = connectorOf(context); connector != nullptr) {
    freeWiped(bytes, size, connector->allocator);
  } else {
    wipeBytes(bytes, size);
  }
  // Cleared so that the response no longer points at bytes that were given back.
  response->body.bytes = nullptr;
  response->body.length = 0;
}

void retainConnector(void* context) noexcept {
  McpConnector* connector = connectorOf(context);
  if (connector == nullptr) mcpFatal("DuvadAvaz retained a null MCP connector");
  // The adapter's own hold keeps the count at 1 or more. A result of 1 means it had been 0, and a
  // result of 0 means it wrapped; both end the process.
  if (connector->retainCount.fetch_add(1) + 1 <= 1) mcpFatal("DuvadAvaz MCP connector retain overflow");
}

void releaseConnector(void* context) noexcept {
  McpConnector* connector = connectorOf(context);
  if (connector == nullptr) mcpFatal("DuvadAvaz released a null MCP connector");
  std::uint64_t count = connector->retainCount.load();
  do {
    // The last hold is the adapter's and is not DuvadAvaz's to give back, so 1 is the floor. The
    // connector itself is freed with the adapter, not here.
    if (count <= 1) mcpFatal("DuvadAvaz released an unretained MCP connector");
  } while (!connector->retainCount.compare_exchange_weak(count, count - 1));
}

// Takes 1 to 24 ASCII letters, digits or underscores, starting with a letter: "a_1" passes, "1a"
// and "a-b" do not.
bool validNamespace(std::string_view text) noexcept {
  if (text.empty() || text.size() > 24) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

bool validUtf8(std::string_view text) noexcept { return platform::json::isValidUtf8(text); }

bool entryValid(const McpServerRuntimeEntry& entry) noexcept {
  if (entry.serverId.empty() || entry.serverId.size() > 128 || !validUtf8(entry.serverId)) return false;
  if (entry.timeoutMs == 0 || !validNamespace(entry.nameSpace)) return false;
  if (entry.clientName.empty() || !validUtf8(entry.clientName)) return false;
  if (entry.clientVersion.empty() || !validUtf8(entry.clientVersion)) return false;
  // buildMcpAdapter adds 1 to this value for the table, so 0 to 2 here become 1 to 3 there.
  if (entry.negotiation > 2) return false;
  if (std::all_of(entry.descriptorDigest.begin(), entry.descriptorDigest.end(), [](auto b) { return b == 0; })) {
    return false;
  }
  // Tested before the loop, which compares each name with all earlier ones and so needs a bounded
  // list.
  if (entry.allowedTools.size() > kMcpAdapterMaxTools) return false;
  for (std::size_t i = 0; i < entry.allowedTools.size(); ++i) {
    const std::string_view tool = entry.allowedTools[i];
    if (tool.empty() || !validUtf8(tool)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (entry.allowedTools[j] == tool) return false;
    }
  }
  return true;
}

// Refuses empty and repeated secrets as well as too many. The byte limit applies to the sum of all
// of them, so several secrets that would fit alone can fail together.
bool secretsValid(std::span<const std::string_view> secrets) noexcept {
  if (secrets.size() > kMcpConnectorMaxSecrets) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    if (secrets[i].empty()) return false;
    total += secrets[i].size();
    for (std::size_t j = 0; j < i; ++j) {
      if (secrets[j] == secrets[i]) return false;
    }
  }
  return total <= kMcpConnectorMaxSecretBytes;
}

// Borrows the text without copying it, so the string behind it must live, unchanged, as long as
// the table entry does.
AbiText textOf(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// On success the caller gets the adapter, to be given back with releaseMcpAdapter, and the adapter
// takes over the entries' owners. On an error the owners remain the caller's to destroy. All
// entries are checked before anything is allocated, so InvalidConfig leaves nothing to undo.
std::expected<McpAdapter*, Error> buildMcpAdapter(std::span<const McpServerRuntimeEntry> entries,
                                                  const StateAllocator& allocator) noexcept {
  if (entries.size() > kMcpAdapterMaxServers) return std::unexpected(Error::InvalidConfig);
  std::size_t tools = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const McpServerRuntimeEntry& entry = entries[i];
    if (!entryValid(entry)) return std::unexpected(Error::InvalidConfig);
    tools += entry.allowedTools.size();
    // entryValid limits the tools of one server, this the sum over all: two servers that each have
    // the full number are refused together.
    if (tools > kMcpAdapterMaxTools) return std::unexpected(Error::InvalidConfig);
    for (std::size_t j = 0; j < i; ++j) {
      if (entries[j].serverId == entry.serverId || entries[j].nameSpace == entry.nameSpace) {
        return std::unexpected(Error::InvalidConfig);
      }
    }
    if (!secretsValid(entry.secretValues)) return std::unexpected(Error::InvalidConfig);
  }
  StateRecord<McpAdapter> adapter;
  try {
    // The adapter's memory: every list and text below is made in it, and the adapter keeps it.
    McpListMemory* memory = McpListMemory::make(allocator);
    // This allocator holds the memory through the rest of the block, so the hold that make()
    // returned can be given up at once and an exception needs no clean-up of its own.
    const McpListAllocator<std::byte> held(memory);
    memory->release();
    adapter = makeStateRecord<McpAdapter>(allocator, allocator, memory);
    std::pmr::memory_resource* resource = memory->resource();
    adapter->round = makeStateRecord<McpContactRound>(allocator);
    // All four lists get their full room first, so the appends below do not reallocate and the
    // reference to a new binding stays good.
    adapter->connectors.reserve(entries.size());
    adapter->serverEntries.reserve(entries.size());
    adapter->bindings.reserve(entries.size());
    adapter->owners.reserve(entries.size());
    for (const McpServerRuntimeEntry& entry : entries) {
      // The record is made in its place in the list, so its texts and tool names are made in the
      // adapter's memory; one refused part way goes back with the adapter.
      McpBindingRecord& binding = adapter->bindings.emplace_back();
      binding.serverId = entry.serverId;
      binding.nameSpace = entry.nameSpace;
      binding.allowedTools.assign(entry.allowedTools.begin(), entry.allowedTools.end());
      binding.bindingIdentity = mcpServerBindingIdentity(binding.serverId);
      binding.note = entry.note;

      StateRecord<McpConnector> connector = makeStateRecord<McpConnector>(allocator, allocator, resource);
      connector->owner = entry.owner;
      // Room for all secrets is made first, so adding one never moves the earlier ones to a larger
      // block.
      connector->secretValues.reserve(entry.secretValues.size());
      for (std::string_view secret : entry.secretValues) connector->secretValues.emplace_back(secret, resource);
      connector->nameSpace = entry.nameSpace;
      connector->clientName = entry.clientName;
      connector->clientVersion = entry.clientVersion;
      connector->round = adapter->round.get();
      connector->note = entry.note;

      McpServerEntryV1 server{};
      server.struct_size = MCP_SERVER_ENTRY_V1_SIZE;
      server.transport = entry.isHttp != 0 ? 2 : 1;
      server.negotiation = static_cast<std::uint32_t>(entry.negotiation) + 1;
      std::memcpy(server.binding_identity, binding.bindingIdentity.data(), 32);
      // These texts point into the connector's own strings, not into the entry, which is the
      // caller's. The connector is a separate block, so moving its StateRecord into the list below
      // leaves the addresses as they are.
      server.name_space = textOf(connector->nameSpace);
      server.client_name = textOf(connector->clientName);
      server.client_version = textOf(connector->clientVersion);
      server.request_timeout_ms = entry.timeoutMs;
      server.connector.table_size = MCP_CONNECTOR_V1_SIZE;
      server.connector.context = connector.get();
      server.connector.open_connection = openConnection;
      server.connector.send_request = sendRequestRaw;
      server.connector.send_streaming_request = sendRequest;
      server.connector.send_notification = sendNotification;
      server.connector.close_connection = closeConnection;
      server.connector.release_response = releaseBuffer;
      server.connector.retain = retainConnector;
      server.connector.release = releaseConnector;
      server.limits = nullptr;
      std::memcpy(server.connection_fingerprint, entry.descriptorDigest.data(), 32);

      adapter->serverEntries.push_back(server);
      adapter->connectors.push_back(std::move(connector));
    }
    // Copied last and into reserved room, after every step that may be refused memory.
    for (const McpServerRuntimeEntry& entry : entries) adapter->owners.push_back(entry.owner);
  } catch (const std::bad_alloc&) {
    // Nothing was destroyed: the owners are still the caller's. Every block goes back with the
    // adapter (or, when the adapter itself was refused, with its memory).
    if (adapter) adapter->owners.clear();
    return std::unexpected(Error::OutOfMemory);
  }
  return adapter.release();
}

// Setting the time here makes the quiet period run from this call, so an old answer cannot cause
// an immediate give-up. The anyAnswer flag is left alone: answers from before the arming still
// count.
void setMcpFirstContact(McpAdapter& adapter, bool armed, std::uint32_t quietMs) noexcept {
  if (!adapter.round) return;
  std::lock_guard guard(adapter.round->lock);
  adapter.round->armed = armed;
  adapter.round->quietMs = quietMs;
  adapter.round->lastAnswer = std::chrono::steady_clock::now();
}

// Tests the two conditions that releaseMcpAdapter insists on. The counts are read one after
// another, so the result holds only while nobody can open a connection or retain a connector.
bool mcpAdapterIdle(const McpAdapter& adapter) noexcept {
  for (const auto& connector : adapter.connectors) {
    if (connector->openConnections.load(std::memory_order_acquire) != 0 ||
        connector->retainCount.load(std::memory_order_acquire) != 1) {
      return false;
    }
  }
  return true;
}

// Takes an adapter that is idle and that no other thread uses any more. Connectors are checked and
// their secrets wiped first, then the owners are destroyed, both in reverse order of building, and
// the adapter's block goes last.
void releaseMcpAdapter(McpAdapter* adapter) noexcept {
  if (adapter == nullptr) return;
  for (auto it = adapter->connectors.rbegin(); it != adapter->connectors.rend(); ++it) {
    McpConnector& connector = **it;
    // Has to be known before the owners go: an open connection was made by its owner's operations
    // and would outlive the context behind them.
    if (connector.openConnections.load(std::memory_order_acquire) != 0) {
      mcpFatal("MCP Runtime released an adapter with live connections");
    }
    if (connector.retainCount.load(std::memory_order_acquire) != 1) {
      mcpFatal("MCP Runtime released an adapter still retained by DuvadAvaz");
    }
    connector.secretValues.clear();  // each wipes itself
  }
  for (auto it = adapter->owners.rbegin(); it != adapter->owners.rend(); ++it) {
    // An owner without a destroy function has nothing to run here, and its context is left
    // untouched.
    if (it->operations.destroy != nullptr) it->operations.destroy(it->context);
  }
  // The adapter's own allocator takes every block back, whichever thread releases it.
  const StateRecordDeleter<McpAdapter> release{adapter->allocator};
  release(adapter);
}

}  // namespace app::mcp
