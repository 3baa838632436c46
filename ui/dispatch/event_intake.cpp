#include "ui/dispatch/event_intake.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/host_flow.h"

namespace ui {
namespace {

// What an event may still take once staged: the budget less one item's accounted size.
constexpr std::size_t kStagingLimit = kStagedEventByteBudget - kStagedEventAccountedBytes;

void* allocateBytes(const Allocator& allocator, std::size_t length) noexcept {
  if (allocator.operations != nullptr && allocator.operations->allocate != nullptr)
    return allocator.operations->allocate(allocator.context, length, alignof(std::max_align_t),
                                          reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  return std::malloc(length);
}

void releaseBytes(const Allocator& allocator, void* address, std::size_t length) noexcept {
  if (address == nullptr) return;
  if (allocator.operations != nullptr && allocator.operations->release != nullptr) {
    allocator.operations->release(allocator.context, address, length, alignof(std::max_align_t),
                                  reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    return;
  }
  if (allocator.operations == nullptr) std::free(address);
}

// The texts of a payload that point outside the record, by kind. A drop's paths are handled on
// their own.
std::size_t payloadTexts(PlatformEvent& e, Text** out) noexcept {
  PlatformEventPayload& p = e.payload;
  std::size_t n = 0;
  auto add = [&](Text& t) { out[n++] = &t; };
  switch (e.eventKind()) {
    case PlatformEventKind::window_frame_changed: add(p.windowFrame.label); add(p.windowFrame.title); break;
    case PlatformEventKind::window_focused: add(p.windowFocused.label); break;
    case PlatformEventKind::view_focused: add(p.viewFocused.label); break;
    case PlatformEventKind::bridge_message:
      add(p.bridgeMessage.bytes); add(p.bridgeMessage.origin); add(p.bridgeMessage.webviewLabel);
      break;
    case PlatformEventKind::shortcut: add(p.shortcut.id); add(p.shortcut.key); break;
    case PlatformEventKind::native_command: add(p.nativeCommand.name); add(p.nativeCommand.viewLabel); break;
    case PlatformEventKind::menu_command: add(p.menuCommand.name); break;
    case PlatformEventKind::tray_command: add(p.trayCommand.name); break;
    case PlatformEventKind::notification_command: add(p.notificationCommand.name); break;
    case PlatformEventKind::files_dropped: add(p.filesDropped.viewLabel); break;
    case PlatformEventKind::gpu_surface_frame: add(p.gpuSurfaceFrame.label); break;
    case PlatformEventKind::gpu_surface_resized: add(p.gpuSurfaceResized.label); break;
    case PlatformEventKind::gpu_surface_input:
      add(p.gpuSurfaceInput.label); add(p.gpuSurfaceInput.key); add(p.gpuSurfaceInput.text);
      break;
    case PlatformEventKind::gpu_surface_scroll_driver: add(p.gpuSurfaceScrollDriver.label); break;
    case PlatformEventKind::context_menu_action: add(p.contextMenuAction.label); break;
    case PlatformEventKind::widget_accessibility_action:
      add(p.widgetAccessibilityAction.label); add(p.widgetAccessibilityAction.text);
      break;
    case PlatformEventKind::widget_context_menu_action: add(p.widgetContextMenuAction.viewLabel); break;
    default: break;  // copied whole
  }
  return n;
}

// Adds n to *total while it stays within limit.
bool account(std::size_t* total, std::size_t n, std::size_t limit) noexcept {
  if (n > limit - *total) return false;
  *total += n;
  return true;
}

// A copy of event whose texts live in one new block. HostEventQueueFull when the copies pass the
// budget left, OutOfMemory when the block cannot be had.
PlatformError copyEvent(const StagedEventQueue& queue, const PlatformEvent& event, StagedEvent& out,
                        std::size_t budget) noexcept {
  (void)queue;
  out = StagedEvent{event, nullptr, 0, kStagedEventAccountedBytes};
  Text* texts[4];
  const std::size_t textCount = payloadTexts(out.event, texts);
  const bool drop = out.event.eventKind() == PlatformEventKind::files_dropped;
  FilesDroppedPayload& files = out.event.payload.filesDropped;
  std::size_t pathCount = drop ? files.pathCount : 0;
  if (drop && files.paths == nullptr) pathCount = files.pathCount = 0;

  std::size_t total = 0;
  if (pathCount > budget / sizeof(Text)) return PlatformError::HostEventQueueFull;
  total = pathCount * sizeof(Text);  // the path list first: it wants Text alignment
  for (std::size_t i = 0; i < pathCount; ++i)
    if (!account(&total, files.paths[i].size, budget)) return PlatformError::HostEventQueueFull;
  for (std::size_t i = 0; i < textCount; ++i)
    if (!account(&total, texts[i]->size, budget)) return PlatformError::HostEventQueueFull;
  out.accountedBytes += total;
  if (total == 0) {
    for (std::size_t i = 0; i < textCount; ++i) *texts[i] = Text("", 0);
    if (drop) files.paths = nullptr;
    return PlatformError::Success;
  }
  auto* block = static_cast<char*>(allocateBytes(queue.allocator, total));
  if (block == nullptr) return PlatformError::OutOfMemory;
  out.block = block;
  out.blockBytes = total;
  std::size_t at = pathCount * sizeof(Text);
  auto copy = [&](Text& t) {
    if (t.size == 0) {
      t = Text("", 0);
      return;
    }
    std::memcpy(block + at, t.data, t.size);
    t = Text(block + at, t.size);
    at += t.size;
  };
  if (pathCount != 0) {
    auto* list = reinterpret_cast<Text*>(block);
    for (std::size_t i = 0; i < pathCount; ++i) {
      list[i] = files.paths[i];
      copy(list[i]);
    }
    files.paths = list;
  } else if (drop) {
    files.paths = nullptr;
  }
  for (std::size_t i = 0; i < textCount; ++i) copy(*texts[i]);
  return PlatformError::Success;
}

void releaseItem(const StagedEventQueue& queue, StagedEvent& item) noexcept {
  releaseBytes(queue.allocator, item.block, item.blockBytes);
  item.block = nullptr;
}

// Room for one more item: the array grows to length + (length + 1) / 2 + 2.
bool reserveItem(StagedEventQueue& queue) noexcept {
  if (queue.length < queue.capacity) return true;
  const std::size_t capacity = queue.length + (queue.length + 1) / 2 + 2;
  auto* items = static_cast<StagedEvent*>(allocateBytes(queue.allocator, capacity * sizeof(StagedEvent)));
  if (items == nullptr) return false;
  if (queue.length != 0) std::memcpy(items, queue.items, queue.length * sizeof(StagedEvent));
  releaseBytes(queue.allocator, queue.items, queue.capacity * sizeof(StagedEvent));
  queue.items = items;
  queue.capacity = capacity;
  return true;
}

PlatformError append(EventIntake& intake, const PlatformEvent& event, std::size_t budget) noexcept;

PlatformError stage(EventIntake& intake, const PlatformEvent& event) noexcept {
  StagedEventQueue& queue = intake.queue;
  // A run of frame requests is one frame request.
  if (event.eventKind() == PlatformEventKind::frame_requested && queue.queued != 0 &&
      queue.items[queue.length - 1].event.eventKind() == PlatformEventKind::frame_requested)
    return PlatformError::Success;
  if (queue.queued >= kMaxStagedEvents || queue.bytes > kStagingLimit) {
    intake.pendingError = PlatformError::HostEventQueueFull;
    return intake.pendingError;
  }
  return append(intake, event, kStagingLimit - queue.bytes);
}

PlatformError append(EventIntake& intake, const PlatformEvent& event, std::size_t budget) noexcept {
  StagedEventQueue& queue = intake.queue;
  StagedEvent item;
  if (PlatformError e = copyEvent(queue, event, item, budget); failed(e)) {
    intake.pendingError = e;
    return e;
  }
  if (!reserveItem(queue)) {
    releaseItem(queue, item);
    intake.pendingError = PlatformError::OutOfMemory;
    return intake.pendingError;
  }
  queue.items[queue.length++] = item;
  ++queue.queued;
  queue.bytes += item.accountedBytes;
  return PlatformError::Success;
}

StagedEvent takeHead(StagedEventQueue& queue) noexcept {
  StagedEvent item = queue.items[queue.head++];
  --queue.queued;
  queue.bytes -= item.accountedBytes;
  if (queue.queued == 0) {
    queue.length = queue.head = 0;
  } else if (queue.head >= kMaxStagedEvents - 1 && queue.head >= queue.queued) {
    // Far along and no overlap: the rest moves to the front so the array stops growing.
    std::memcpy(queue.items, queue.items + queue.head, queue.queued * sizeof(StagedEvent));
    queue.length = queue.queued;
    queue.head = 0;
  }
  return item;
}

PlatformError endTurn(EventIntake& intake, PlatformError result) noexcept {
  drainStagedEvents(intake.queue);
  intake.dispatching = false;
  intake.pendingError = PlatformError::Success;
  return result;
}

// Every dispatch sees the descriptor read-only, so none can change what the next one is given:
// the record's own copy serves them all without a copy per event.
PlatformError dispatchFresh(EventIntake& intake, const PlatformEvent& event) noexcept {
  return dispatchPlatformEvent(*intake.state, intake.descriptor, event);
}

PlatformError dispatchOuter(EventIntake& intake, const PlatformEvent& event) noexcept {
  intake.dispatching = true;
  if (PlatformError e = dispatchFresh(intake, event); failed(e)) return endTurn(intake, e);
  if (failed(intake.pendingError)) return endTurn(intake, intake.pendingError);
  for (std::size_t dispatched = 0;; ++dispatched) {
    if (intake.queue.queued == 0) return endTurn(intake, PlatformError::Success);
    if (dispatched == kMaxStagedDispatchesPerTurn) return endTurn(intake, PlatformError::HostEventTurnLimit);
    StagedEvent item = takeHead(intake.queue);
    const PlatformError e = dispatchFresh(intake, item.event);
    releaseItem(intake.queue, item);
    if (failed(e)) return endTurn(intake, e);
    if (failed(intake.pendingError)) return endTurn(intake, intake.pendingError);
  }
}

// The host-flow road: the hook decides at the intake, the staging, after each dispatch and before
// each drain step; the queue, its copies and its limits are the built-in road's.
std::uint8_t askIntake(const EventIntake& intake, HostFlowKind kind, const HostFlowInput& input,
                       HostFlowAnswer& answer) noexcept {
  return runHostFlow(answer, intake.hostFlowHook, kind, input)[0];
}

PlatformError stageByHook(EventIntake& intake, const PlatformEvent& event) noexcept {
  StagedEventQueue& queue = intake.queue;
  HostFlowInput input;
  input.word = static_cast<std::uint16_t>(event.eventKind());
  input.flag = event.eventKind() == PlatformEventKind::frame_requested && queue.queued != 0 &&
                       queue.items[queue.length - 1].event.eventKind() == PlatformEventKind::frame_requested
                   ? 1
                   : 0;
  input.values[0] = queue.queued;
  input.values[1] = queue.bytes;
  input.values[2] = kStagedEventAccountedBytes;
  HostFlowAnswer answer{};
  const std::uint8_t decision = askIntake(intake, HostFlowKind::stagingDecision, input, answer);
  if (decision == 1) return PlatformError::Success;
  if (decision == 2) {
    intake.pendingError = PlatformError::HostEventQueueFull;
    return intake.pendingError;
  }
  std::uint32_t budget = 0;
  std::memcpy(&budget, answer.data() + kHostFlowBudgetAt, sizeof budget);
  return append(intake, event, budget);
}

// After a dispatch: whether the turn ends, and with what; nullopt drains on.
std::optional<PlatformError> afterDispatchByHook(EventIntake& intake, PlatformError e) noexcept {
  HostFlowInput input;
  input.flag = failed(e) ? 1 : 0;
  input.values[0] = failed(intake.pendingError) ? 1 : 0;
  HostFlowAnswer answer{};
  const std::uint8_t decision = askIntake(intake, HostFlowKind::afterDispatchDecision, input, answer);
  if (decision == 2 && failed(intake.pendingError)) return endTurn(intake, intake.pendingError);
  if (decision == 1 && failed(e)) return endTurn(intake, e);
  return std::nullopt;
}

PlatformError dispatchOuterByHook(EventIntake& intake, const PlatformEvent& event) noexcept {
  intake.dispatching = true;
  if (auto end = afterDispatchByHook(intake, dispatchFresh(intake, event))) return *end;
  for (std::size_t dispatched = 0;; ++dispatched) {
    HostFlowInput input;
    input.values[0] = intake.queue.queued;
    input.values[1] = dispatched;
    HostFlowAnswer answer{};
    const std::uint8_t decision = askIntake(intake, HostFlowKind::drainDecision, input, answer);
    if (decision == 0 || intake.queue.queued == 0) return endTurn(intake, PlatformError::Success);
    if (decision == 2) return endTurn(intake, PlatformError::HostEventTurnLimit);
    StagedEvent item = takeHead(intake.queue);
    const PlatformError e = dispatchFresh(intake, item.event);
    releaseItem(intake.queue, item);
    if (auto end = afterDispatchByHook(intake, e)) return *end;
  }
}

}  // namespace

void initEventIntake(EventIntake& intake, RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  intake = EventIntake{};
  intake.state = &state;
  intake.descriptor = descriptor;
  intake.queue.allocator = state.allocator;
}

PlatformError onPlatformEvent(void* user, const PlatformEvent* event) noexcept {
  auto& intake = *static_cast<EventIntake*>(user);
  if (intake.dispatching) return stage(intake, *event);
  return dispatchOuter(intake, *event);
}

PlatformError onHostFlowPlatformEvent(void* user, const PlatformEvent* event) noexcept {
  auto& intake = *static_cast<EventIntake*>(user);
  if (intake.hostFlowHook == nullptr) return onPlatformEvent(user, event);
  HostFlowInput input;
  input.flag = intake.dispatching ? 1 : 0;
  HostFlowAnswer answer{};
  if (askIntake(intake, HostFlowKind::intakeDecision, input, answer) == 1) return stageByHook(intake, *event);
  return dispatchOuterByHook(intake, *event);
}

void drainStagedEvents(StagedEventQueue& queue) noexcept {
  if (queue.items == nullptr) return;  // the usual turn staged nothing
  for (std::size_t i = queue.head; i < queue.length; ++i) releaseItem(queue, queue.items[i]);
  releaseBytes(queue.allocator, queue.items, queue.capacity * sizeof(StagedEvent));
  queue.items = nullptr;
  queue.length = queue.head = queue.queued = queue.bytes = queue.capacity = 0;
}

}  // namespace ui
