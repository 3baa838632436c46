// The event intake: the callback the platform's run slot delivers every event to. An event that
// arrives while no dispatch runs is dispatched at once (an outer event); one that arrives during
// a dispatch (a platform operation made the host raise it) is copied into a bounded queue and
// dispatched after the current event, in arrival order, in the same turn. The intake never
// dispatches re-entrantly.
//
// Limits: at most 4,096 queued events, whose accounted bytes (688 per event plus the bytes of
// its copied texts and path lists) stay within 4 MiB; at most 4,096 staged dispatches per outer
// event. A staging failure (HostEventQueueFull, OutOfMemory) is answered to the re-entrant
// caller and kept as the pending error, so the outer event ends with it; any error ends the
// turn and discards what is still queued. Every way out of an outer event leaves the queue
// empty, the dispatching flag clear and no pending error.
//
// Outer events allocate nothing; a staged event takes one block for its texts, from the
// runtime's allocator (the C heap when it has none). UI thread only; no locks.
//
//   EventIntake intake;
//   initEventIntake(intake, *state, descriptor);
//   platform.slots.run(platform.context, onPlatformEvent, &intake);
//   drainStagedEvents(intake.queue);
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/runtime_state.h"

namespace ui {

inline constexpr std::size_t kMaxStagedEvents = 4096;
inline constexpr std::size_t kStagedEventAccountedBytes = 688;
inline constexpr std::size_t kStagedEventByteBudget = 4'194'304;
inline constexpr std::size_t kMaxStagedDispatchesPerTurn = 4096;

// A copy of an event whose texts (and a drop's path list) live in its own block.
struct StagedEvent {
  PlatformEvent event;
  void* block;
  std::size_t blockBytes;
  std::size_t accountedBytes;
};

struct StagedEventQueue {
  Allocator allocator;  // operations nullptr: the C heap
  StagedEvent* items;
  std::size_t length;  // items in use, consumed ones before head included
  std::size_t capacity;
  std::size_t head;
  std::size_t queued;
  std::size_t bytes;  // accounted bytes of the queued items
};

struct EventIntake {
  RuntimeState* state;
  HostDescriptor descriptor;  // the application's, copied once; every dispatch reads it as const
  HostFlowHook hostFlowHook;  // only in the record of onHostFlowPlatformEvent
  StagedEventQueue queue;
  PlatformError pendingError;
  bool dispatching;
};

void initEventIntake(EventIntake& intake, RuntimeState& state, const HostDescriptor& descriptor) noexcept;

// The run slot's callback on the built-in start-up road; userData is the EventIntake.
PlatformError onPlatformEvent(void* intake, const PlatformEvent* event) noexcept;
// The callback of the host-flow start-up road: with a hook in the record the hook decides
// whether each event is staged or dispatched and when a turn ends; without one it is
// onPlatformEvent.
PlatformError onHostFlowPlatformEvent(void* intake, const PlatformEvent* event) noexcept;

// Frees every queued item and the item array; the queue is empty afterwards.
void drainStagedEvents(StagedEventQueue& queue) noexcept;

}  // namespace ui
