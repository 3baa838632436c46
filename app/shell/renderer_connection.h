// The page connection: the context of every bridge method of the application. It holds the
// bridge table, the page's binding ("orvane.events.connect"), the publication of the workbench
// revision to the page, the window-chrome generation and the smoke-test counters.
//
// The binding itself (generation, window, open) lives in the snapshot context, so the snapshot
// transfer and the revision events always agree on which page is connected; the task methods'
// context is kept in step with it on every bind and reset.
//
// publishWorkbenchRevision runs the application pump, then emits "orvane:workbench-changed"
// with {"revision":"<n>"} when the revision moved (or the last emission failed). A failed
// emission is retried on the "QZREVRYR" timer, 50 ms later, at most twice and within 2 s; then
// the connection is dropped (RuntimeRevisionDeliveryUnavailable) and the page must connect
// again. Nothing here allocates; the event text is built in a fixed buffer.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "app/base/errors.h"
#include "app/shell/bridge_table.h"
#include "app/shell/host_services.h"
#include "app/snapshot/snapshot_transfer.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_bridge_methods.h"

namespace app::shell {

inline constexpr std::string_view kRendererContractId = "orvane.renderer-bridge";
inline constexpr std::uint64_t kRendererContractRevision = 1;
inline constexpr std::uint64_t kAttachmentChunkBytes = 131'072;
inline constexpr std::uint64_t kRevisionRetryDelayNs = 50'000'000;
inline constexpr std::uint64_t kRevisionRetryWindowNs = 1'999'999'999;

struct RendererConnection {
  BridgeTable bridge;
  std::unique_ptr<char[]> buffer;  // 64 MiB: the snapshot slot's buffer
  snapshot::SnapshotBridgeContext snapshot;

  AppHostServices* services = nullptr;  // null until the composition
  std::uint8_t attachmentInputMode = 1;  // 1: the page sends attachments as file bytes
  // Releases what the page connection holds of attachments (tokens, a batch, staged files);
  // called on every reset and every new binding.
  void (*releaseAttachments)(void* context) noexcept = nullptr;
  void* attachmentsContext = nullptr;
  Workbench* workbench = nullptr;
  BridgeMethodContext* taskMethods = nullptr;  // kept in step with the binding

  std::uint8_t enabled = 1;  // cleared at shutdown: every method then answers BridgeStopping
  std::uint64_t inFlight = 0;
  std::uint64_t boundWindow = 1;  // requests must come from the main window

  // Publication.
  std::uint64_t lastPublished = 0;
  std::uint64_t firstFailureNs = 0;
  std::uint8_t firstFailureSet = 0;
  std::uint8_t publishPending = 0;
  std::uint8_t failureCount = 0;
  std::uint8_t retryArmed = 0;

  // Window chrome and smoke tests.
  std::uint64_t chromeGeneration = 0;
  std::uint8_t chromeConnected = 0;
  std::uint64_t smokeSequence = 0;
  std::uint64_t smokeAcknowledged = 0;

  [[nodiscard]] bool connected() const noexcept { return snapshot.connection.open; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return snapshot.connection.generation; }
  [[nodiscard]] std::uint64_t connectionWindow() const noexcept { return snapshot.connection.window; }
};
inline constexpr std::size_t kRendererBufferBytes = 67'108'864;

// 0 (nothing to do or emitted), NoConnection, NoSpaceLeft, RuntimeRevisionDeliveryUnavailable.
[[nodiscard]] std::expected<void, Error> publishWorkbenchRevision(RendererConnection& connection) noexcept;

// Unbinds the page: the retry timer cancelled, the binding, publication state and attachment
// input areas cleared, the snapshot dropped. The generation stays.
void resetRendererConnection(RendererConnection& connection) noexcept;

// Points the renderer's own methods (events, smoke, window chrome, links) at their handlers with
// the connection as their context.
void pointRendererMethods(BridgeTable& table, RendererConnection& connection) noexcept;

// The bridge handlers, each with a RendererConnection as context.
using BridgeReply = std::expected<std::string_view, std::string_view>;
BridgeReply connectEvents(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
BridgeReply disconnectEvents(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
BridgeReply smokePing(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
BridgeReply smokeEventAck(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
BridgeReply connectWindowChrome(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
BridgeReply refreshWindowChrome(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
BridgeReply controlWindowChromeMethod(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                      std::size_t capacity);
BridgeReply disconnectWindowChrome(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                   std::size_t capacity);
BridgeReply openExternalLink(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);

// The link check alone: true when the text may be opened (http, https with a host and no user
// information; mailto with an address, no host, port or fragment and no encoded line break).
[[nodiscard]] bool externalLinkAllowed(std::string_view url) noexcept;

// The desktop notification of a scheduled task's finished run: "Orvane", the task's title and
// the outcome class's message. True when the platform took it.
[[nodiscard]] bool notifyScheduledTaskOutcome(const AppHostServices& services, std::string_view title,
                                              std::uint8_t outcomeClass) noexcept;
// The message of an outcome class (0 to 3).
[[nodiscard]] std::string_view scheduledOutcomeMessage(std::uint8_t outcomeClass) noexcept;

}  // namespace app::shell
