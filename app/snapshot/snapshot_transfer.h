// The Workbench snapshot transfer: "orvane.workbench.snapshot" builds the whole read model into
// the one 64 MiB snapshot buffer and answers its id and length; "orvane.workbench.snapshot.chunk"
// hands out base64 slices of at most 256 KiB of it.
//
// Only the page holding the UI connection may take or read a snapshot, and a snapshot is
// readable only by the connection generation and window that took it. A new snapshot, a
// connect or a disconnect ends the previous one (the page then gets StaleSnapshot and starts
// over). The snapshot is a frozen copy: chunks return the bytes as built.
//
// Both handlers are synchronous bridge handlers (ui/bridge/bridge_router.h) whose context is a
// SnapshotBridgeContext. UI thread only: nothing here is locked, and the in-flight counter is a
// plain counter: the page connection's own, which every bridge method of the application counts
// on. Nothing is allocated per snapshot or per chunk: the document is written into
// the slot's buffer, and a chunk's base64 straight into the router's reply buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "ui/bridge/bridge_router.h"

namespace app::snapshot {

inline constexpr std::uint64_t kSnapshotBufferBytes = 67'108'864;
inline constexpr std::uint64_t kSnapshotChunkBytes = 262'144;
inline constexpr std::size_t kChunkPayloadMaxBytes = 4096;

// The one snapshot of the application. length 0: nothing is readable.
struct SnapshotSlot {
  char* buffer = nullptr;  // allocated once at start-up, capacity bytes
  std::uint64_t capacity = kSnapshotBufferBytes;
  std::uint64_t length = 0;
  std::uint64_t lastId = 0;           // 0 before the first snapshot
  std::uint64_t ownerGeneration = 0;  // 0: none
  std::uint64_t ownerWindow = 0;      // 0: none
  // The bridge sequence of the last snapshot request answered (0: none), and how many were
  // answered in a row with nothing else reaching the bridge between them.
  std::uint64_t answeredSequence = 0;
  std::uint64_t runLength = 0;
};

// The page's UI connection: generation 0 means never connected.
struct UiConnection {
  std::uint64_t generation = 0;
  std::uint64_t window = 0;
  bool open = false;
};

// Builds the document into buffer and answers the written text (it must start at buffer).
using SnapshotBuildFn = std::expected<std::string_view, Error> (*)(void* application, char* buffer,
                                                                   std::size_t capacity) noexcept;

// What the transfer methods share with the rest of the application's bridge methods.
struct SnapshotBridgeContext {
  std::uint8_t bridgeState = 1;  // 1 while the bridge runs; anything else refuses with BridgeStopping
  // The in-flight counter of the application's bridge methods (the page connection's), wired by
  // the shell; while it is missing every method refuses with BridgeCallbackCapacity.
  std::uint64_t* inFlight = nullptr;
  UiConnection connection;
  std::uint64_t mainWindow = 1;  // the application's main window
  SnapshotSlot slot;
  void* application = nullptr;  // null while the application runtime is not available
  SnapshotBuildFn build = nullptr;
};

// Empties the slot (length, owner generation and owner window cleared; the last id stays).
void dropWorkbenchSnapshot(SnapshotSlot& slot) noexcept;

// The next id: last + 1, except that the id after 0 and after 2^64-1 is 1.
[[nodiscard]] std::uint64_t nextSnapshotId(std::uint64_t last) noexcept;

// What a snapshot request costs. The page pulls one snapshot at a time and reads it before it
// asks again; a run of snapshot requests with nothing else reaching the bridge between them is
// a flood (a page script's thousands, answered in one go). The first kSnapshotBuildsPerRun of a
// run build; every later one of the run from the owner of the snapshot is answered with that
// snapshot (reuse), so a flood costs at most that many builds whatever its length.
inline constexpr std::uint64_t kSnapshotBuildsPerRun = 4;
enum class SnapshotIntake : std::uint8_t { build, reuse };
[[nodiscard]] SnapshotIntake decideSnapshotIntake(const SnapshotSlot& slot, const UiConnection& connection,
                                                  std::uint64_t window, std::uint64_t sequence) noexcept;

// "orvane.workbench.snapshot": {"snapshotId":"<id>","bytes":<length>,"chunkBytes":262144}.
// A reused snapshot answers its own id and length again; no build runs.
std::expected<std::string_view, std::string_view> takeWorkbenchSnapshot(void* context, const ui::bridge::BridgeCall& call,
                                                                        char* buffer, std::size_t capacity);

// "orvane.workbench.snapshot.chunk" with {"snapshotId":"<id>","offset":"<offset>"}:
// {"snapshotId":"<id>","offset":<offset>,"bytes":<count>,"data":"<base64>"}.
std::expected<std::string_view, std::string_view> readWorkbenchSnapshotChunk(void* context,
                                                                             const ui::bridge::BridgeCall& call,
                                                                             char* buffer, std::size_t capacity);

// Tests only: the page's binding as far as the snapshot needs it, for the tests of this library,
// which run the transfer without the shell. The application binds the page with the shell's own
// methods (app/shell/renderer_connection.h), which share this context's binding.
// "orvane.events.connect" from the main window opens the connection with the next generation
// and drops the snapshot, answering {"generation":"<n>"}; "orvane.events.disconnect" with
// {"generation":"<n>"} closes it and drops the snapshot, answering
// {"generation":"<n>","detached":true}.
std::expected<std::string_view, std::string_view> connectUiConnectionForTesting(void* context,
                                                                                const ui::bridge::BridgeCall& call,
                                                                                char* buffer, std::size_t capacity);
std::expected<std::string_view, std::string_view> disconnectUiConnectionForTesting(void* context,
                                                                                   const ui::bridge::BridgeCall& call,
                                                                                   char* buffer, std::size_t capacity);

}  // namespace app::snapshot
