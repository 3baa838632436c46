/*
 * Serves one built document to a UI page in pieces, through bridge methods that all work on the
 * same SnapshotBridgeContext. A take request fills the slot and stamps it with the connection's
 * generation and window; chunk requests then quote the returned id and get slices as long as id,
 * generation and window still match. Connecting and disconnecting change the binding and empty the
 * slot. Each method first checks the bridge state and enters the in-flight count, and only then
 * looks at the binding or the payload. Replies are written through Out into the caller's buffer,
 * and failures leave as error names.
 */
#include "app/snapshot/snapshot_transfer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "app/base/in_flight.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "app/snapshot/stored_document.h"
#include "platform/codec/base64.h"
#include "platform/json/document.h"

namespace app::snapshot {

namespace {

using Reply = std::expected<std::string_view, std::string_view>;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

Reply fail(Error e) { return std::unexpected(errorName(e)); }

std::expected<void, Error> checkConnection(const SnapshotBridgeContext& c, std::uint64_t window) noexcept {
  // The order decides which error the page sees: a closed connection answers NoConnection even
  // when the window is wrong too. Refusing generation 0 and window 0 keeps 0 free to mean "none"
  // in the slot's owner fields.
  if (!c.connection.open) return std::unexpected(Error::NoConnection);
  if (c.connection.generation == 0) return std::unexpected(Error::StaleConnection);
  if (window == 0 || window != c.connection.window) return std::unexpected(Error::EventWindowMismatch);
  return {};
}

// A small appender over the router's output buffer.
struct Out {
  char* data;
  std::size_t capacity;
  std::size_t length = 0;
  // Once false it stays false and later puts write nothing, so callers can append a whole reply
  // and test it once at the end.
  bool ok = true;

  void put(std::string_view s) noexcept {
    // length never exceeds capacity, so the subtraction cannot wrap, whereas length + s.size()
    // could. Code that advances length by hand must keep that invariant.
    if (!ok || s.size() > capacity - length) {
      ok = false;
      return;
    }
    std::memcpy(data + length, s.data(), s.size());
    length += s.size();
  }
  void number(std::uint64_t v) noexcept {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot
    // run out of room and its error code needs no check.
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    put({digits, static_cast<std::size_t>(r.ptr - digits)});
  }
  void quoted(std::uint64_t v) noexcept {
    put("\"");
    number(v);
    put("\"");
  }
  [[nodiscard]] std::string_view text() const noexcept { return {data, length}; }
};

// "offset": any run of decimal digits whose value fits 64 bits.
std::optional<std::uint64_t> parseDecimalU64(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests v * 10 + d against the limit without computing it. With v = 1844674407370955161, digit
    // 5 passes because (max - 5) / 10 equals v, while digit 6 gives a bound one lower and is
    // refused. Leading zeros are harmless here: "007" yields 7.
    if (v > (kMaxU64 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Holds views only, so a request must not outlive the payload and scratch area it was parsed from.
struct ChunkRequest {
  std::string_view id;
  std::string_view offset;
};

// Exactly {"snapshotId":<string>,"offset":<string>}, in either order, each once, nothing after;
// the texts are decoded into scratch.
std::expected<ChunkRequest, Error> parseChunkPayload(std::string_view payload, ScratchArea& scratch) noexcept {
  if (payload.size() > kChunkPayloadMaxBytes) return std::unexpected(Error::InvalidBridgePayload);
  // The position in this table fixes the index in values, whatever order the payload uses: 0 is
  // the id, 1 the offset. Keep it in step with the return below.
  static constexpr std::array<StoredField, 2> kFields = {
      {{"snapshotId", StoredType::String, true}, {"offset", StoredType::String, true}}};
  std::array<StoredValue, 2> values{};
  if (!readStoredObject(payload, kFields, values, scratch, true)) return std::unexpected(Error::InvalidBridgePayload);
  return ChunkRequest{values[0].text, values[1].text};
}

}  // namespace

void dropWorkbenchSnapshot(SnapshotSlot& slot) noexcept {
  // The bytes in the buffer stay; length 0 and the cleared owner are what make them unreadable.
  // Keeping lastId lets the next snapshot get a fresh id instead of one the page may still hold.
  slot.length = 0;
  slot.ownerGeneration = 0;
  slot.ownerWindow = 0;
}

namespace {
bool continuesSnapshotRun(const SnapshotSlot& slot, std::uint64_t sequence) noexcept {
  // The zero tests guard the subtraction: sequence 0 would wrap to the maximum, and sequence 1
  // would otherwise match an answeredSequence of 0, which means nothing was answered.
  return sequence != 0 && slot.answeredSequence != 0 && sequence - 1 == slot.answeredSequence;
}
}  // namespace

SnapshotIntake decideSnapshotIntake(const SnapshotSlot& slot, const UiConnection& connection, std::uint64_t window,
                                    std::uint64_t sequence) noexcept {
  const bool owned = slot.length != 0 && slot.ownerGeneration != 0 && slot.ownerGeneration == connection.generation &&
                     slot.ownerWindow == window;
  // With a limit of 4, requests 41 to 44 in a row each build and raise runLength to 4; request 45
  // is the first to be answered from the held snapshot.
  return owned && continuesSnapshotRun(slot, sequence) && slot.runLength >= kSnapshotBuildsPerRun
             ? SnapshotIntake::reuse
             : SnapshotIntake::build;
}

std::uint64_t nextSnapshotId(std::uint64_t last) noexcept { return last == kMaxU64 ? 1 : last + 1; }

Reply takeWorkbenchSnapshot(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  auto& c = *static_cast<SnapshotBridgeContext*>(context);
  if (c.bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  if (auto ok = checkConnection(c, call.windowId); !ok) return fail(ok.error());

  // Must be worked out before answer() stores the new sequence, after which the same comparison
  // would fail and each request would start a run of 1.
  const bool inRun = continuesSnapshotRun(c.slot, call.sequence);
  const auto answer = [&]() -> Reply {
    c.slot.runLength = inRun ? c.slot.runLength + 1 : 1;
    c.slot.answeredSequence = call.sequence;
    Out out{buffer, capacity};
    out.put("{\"snapshotId\":");
    out.quoted(c.slot.lastId);
    out.put(",\"bytes\":");
    out.number(c.slot.length);
    out.put(",\"chunkBytes\":");
    out.number(kSnapshotChunkBytes);
    out.put("}");
    if (!out.ok) return fail(Error::NoSpaceLeft);
    return out.text();
  };
  // Has to come before the drop below, which would erase the snapshot to be reused. This path
  // needs neither the application nor a build function.
  if (decideSnapshotIntake(c.slot, c.connection, call.windowId, call.sequence) == SnapshotIntake::reuse)
    return answer();

  // From here on every failure leaves no readable snapshot.
  dropWorkbenchSnapshot(c.slot);
  if (c.application == nullptr || c.build == nullptr) return fail(Error::RuntimeUnavailable);
  if (c.slot.buffer == nullptr) return fail(Error::InvalidStorage);
  auto built = c.build(c.application, c.slot.buffer, static_cast<std::size_t>(c.slot.capacity));
  if (!built) return fail(built.error());
  // Chunks are cut from slot.buffer at the requested offset, so text starting anywhere else would
  // be served shifted, and a size past capacity would let them read beyond the buffer.
  if (built->empty() || built->data() != c.slot.buffer || built->size() > c.slot.capacity)
    return fail(Error::InvalidStorage);

  // The slot is stamped only after the build has passed its checks, so a failed one leaves length
  // 0 and uses up no id.
  c.slot.ownerGeneration = c.connection.generation;
  c.slot.ownerWindow = call.windowId;
  c.slot.length = built->size();
  c.slot.lastId = nextSnapshotId(c.slot.lastId);
  return answer();
}

Reply readWorkbenchSnapshotChunk(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                 std::size_t capacity) {
  auto& c = *static_cast<SnapshotBridgeContext*>(context);
  if (c.bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  if (auto ok = checkConnection(c, call.windowId); !ok) return fail(ok.error());

  // The request's texts may point into this array, so it has to live until the id and offset are
  // parsed.
  char scratchBytes[kChunkPayloadMaxBytes];
  ScratchArea scratch{scratchBytes, sizeof scratchBytes};
  auto request = parseChunkPayload(call.payload, scratch);
  if (!request) return fail(request.error());
  auto id = parseCanonicalDecimalId(request->id);
  if (!id) return fail(id.error());
  const auto offset = parseDecimalU64(request->offset);
  if (!offset) return fail(Error::InvalidBridgePayload);

  if (auto ok = checkConnection(c, call.windowId); !ok) return fail(ok.error());
  const SnapshotSlot& s = c.slot;
  // The id alone is not enough: lastId survives a drop, so after a reconnect it may still match
  // while the owner and length are already cleared.
  if (*id != s.lastId || s.ownerGeneration == 0 || c.connection.generation != s.ownerGeneration ||
      call.windowId != s.ownerWindow || s.length == 0)
    return fail(Error::StaleSnapshot);
  // An offset equal to the length is refused too, so the subtraction below cannot wrap and a chunk
  // holds at least one byte. For 300000 bytes, offset 262144 gives a count of 37856.
  if (*offset >= s.length) return fail(Error::InvalidBridgePayload);
  const std::uint64_t count = std::min(s.length - *offset, kSnapshotChunkBytes);

  Out out{buffer, capacity};
  out.put("{\"snapshotId\":");
  out.quoted(*id);
  out.put(",\"offset\":");
  out.number(*offset);
  out.put(",\"bytes\":");
  out.number(count);
  out.put(",\"data\":\"");
  const std::uint64_t encoded = platform::codec::encodedBase64Length(count);
  // The base64 text bypasses Out::put, so its room is checked here, with 2 more bytes for the
  // closing quote and brace. A full chunk of 262144 bytes needs 349528 characters.
  if (!out.ok || encoded + 2 > capacity - out.length) return fail(Error::NoSpaceLeft);
  platform::codec::encodeBase64Into(s.buffer + *offset, static_cast<std::size_t>(count), buffer + out.length);
  // Moves the appender past the text written directly, so the closing characters land after it.
  out.length += static_cast<std::size_t>(encoded);
  out.put("\"}");
  if (!out.ok) return fail(Error::NoSpaceLeft);
  return out.text();
}

Reply connectUiConnectionForTesting(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                    std::size_t capacity) {
  auto& c = *static_cast<SnapshotBridgeContext*>(context);
  if (c.bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  // While a connection is open only its own window may connect again, and doing so moves it to a
  // new generation.
  if (call.windowId == 0 || call.windowId != c.mainWindow ||
      (c.connection.open && c.connection.window != call.windowId))
    return fail(Error::EventWindowMismatch);
  // Refuses at the top instead of wrapping to 0, which would make the open connection count as
  // never connected.
  if (c.connection.generation == kMaxU64) return fail(Error::ConnectionExhausted);
  c.connection.generation += 1;
  c.connection.window = call.windowId;
  c.connection.open = true;
  dropWorkbenchSnapshot(c.slot);
  Out out{buffer, capacity};
  out.put("{\"generation\":");
  out.quoted(c.connection.generation);
  out.put("}");
  if (!out.ok) return fail(Error::NoSpaceLeft);
  return out.text();
}

Reply disconnectUiConnectionForTesting(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                       std::size_t capacity) {
  auto& c = *static_cast<SnapshotBridgeContext*>(context);
  if (c.bridgeState != 1) return fail(Error::BridgeStopping);
  InFlightCount counted(c.inFlight);
  if (!counted.enter()) return fail(Error::BridgeCallbackCapacity);
  if (call.payload.size() > kChunkPayloadMaxBytes) return fail(Error::InvalidBridgePayload);
  platform::json::Document doc;
  auto root = doc.parse(call.payload, platform::json::Limits{kChunkPayloadMaxBytes, 1});
  // Kept apart from the payload error below, so a well-formed request that met a lack of memory is
  // not reported as malformed.
  if (platform::json::ranOutOfMemory(root)) return fail(Error::OutOfMemory);
  if (!root || !root->isObject() || root->size() != 1) return fail(Error::InvalidBridgePayload);
  const auto generationNode = root->find("generation");
  const auto text = generationNode ? generationNode->asString() : std::nullopt;
  if (!text) return fail(Error::InvalidBridgePayload);
  auto generation = parseCanonicalDecimalId(*text);
  if (!generation) return fail(generation.error());
  if (!c.connection.open) return fail(Error::NoConnection);
  // A late disconnect that names an earlier generation must not close the connection that replaced
  // it.
  if (*generation == 0 || *generation != c.connection.generation) return fail(Error::StaleConnection);
  if (call.windowId != c.connection.window) return fail(Error::EventWindowMismatch);
  dropWorkbenchSnapshot(c.slot);
  // The generation is kept, so the reply can still name it and the next connect counts on from it.
  c.connection.window = 0;
  c.connection.open = false;
  Out out{buffer, capacity};
  out.put("{\"generation\":");
  out.quoted(c.connection.generation);
  out.put(",\"detached\":true}");
  if (!out.ok) return fail(Error::NoSpaceLeft);
  return out.text();
}

}  // namespace app::snapshot
