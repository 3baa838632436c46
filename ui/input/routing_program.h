// The routing questions a view's compiled routing program answers (operation 280): the
// interaction target of a node, the widget a press on it presses (kind 2), whether a press starts a window drag from a node (kind 5), the pointer route of an input event (kind 6),
// the route to a widget by id (kind 7), which widget a view point routes to (kind 8), the drag
// source of a widget (kind 9) and which node a focus move goes to (kind 10), each with the node
// array described entry by entry. Kinds 7 and 10 may
// ask the framework to observe a node's scroll semantics first (status 3); the request then goes
// out again with the node marked. With a program on the view these answers replace the built-in
// rules of focus_moves.h, point_routing.h and, in the input dispatch, the pointer route, the
// window-drag region test, the drag source and the focused route.
//
// The request lives in anonymous pages taken for the call (64 + 96 bytes per node) and released
// on every way out; the answer in a 528-byte buffer on the stack. Every call goes through
// callCompiledHook; an answer that breaks its contract ends the process with a fixed text. The
// byte layouts are fixed here (little-endian); routing_program_test pins every offset. UI thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/routing.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {

namespace routing_request {
inline constexpr std::uint16_t kOperation = 280;
inline constexpr std::uint8_t kInteractionTarget = 2;  // the kind asked by runRoutingQuery
inline constexpr std::size_t kHead = 64;
inline constexpr std::size_t kOperationAt = 0;  // u16
inline constexpr std::size_t kKindAt = 2;       // u8 the request kind
inline constexpr std::size_t kModeAt = 3;       // u8 a direction or phase code
inline constexpr std::size_t kCountAt = 4;      // u32 nodes
inline constexpr std::size_t kStartAt = 8;      // u32 start node, kNone without one
inline constexpr std::size_t kCapacityAt = 12;  // u32 64 for kinds with a path, else 0
inline constexpr std::size_t kWidgetAt = 16;    // u64 the widget the request is about, or 0
inline constexpr std::size_t kPointAt = 24;     // f32 x, y
inline constexpr std::size_t kParamsAt = 32;    // four u32: 0, 200, 300, 100; kind 6 the view's base,
                                                 // surface, overlay and tooltip layers
inline constexpr std::size_t kIdPresentAt = 48;  // u32 1 when a widget id was given
// 52 to 63: zero.
inline constexpr std::size_t kEntry = 96;  // per node, from kHead on
inline constexpr std::size_t kEntryKindAt = 0;   // u32 kind code (63 sent as 0)
inline constexpr std::size_t kRoleAt = 4;        // u32 explicit role code
inline constexpr std::size_t kParentAt = 8;      // u32, kNone for a root
inline constexpr std::size_t kDepthAt = 12;      // u32
inline constexpr std::size_t kIdAt = 16;         // u64
inline constexpr std::size_t kFlagsAAt = 24;     // u32, the kA bits
inline constexpr std::size_t kFlagsBAt = 28;     // u32, the kB bits
inline constexpr std::size_t kValueAt = 32;      // f32
inline constexpr std::size_t kLayerAt = 36;      // i32 explicit layer, 0 without one
inline constexpr std::size_t kFrameAt = 40;      // four f32 as laid out
inline constexpr std::size_t kWordsAt = 56;      // u64 item count, leading item count, anchor item index
// 80 to 95: zero.
inline constexpr std::uint32_t kAInert = 1u << 0, kADisabled = 1u << 1, kAExpanded = 1u << 2, kAAnchored = 1u << 3,
                               kAClips = 1u << 4, kAHidden = 1u << 5, kAFocusable = 1u << 6,
                               kAPointerListener = 1u << 7, kAObservedScroll = 1u << 8, kAHasLayer = 1u << 9,
                               kAVirtualized = 1u << 10, kAObserved = 1u << 11;
inline constexpr std::uint32_t kBFocusable = 1u << 0, kBPointerListener = 1u << 1, kBPassiveHits = 1u << 2,
                               kBWindowDrag = 1u << 3, kBNoDrag = 1u << 4, kBRequired = 1u << 5,
                               kBReadOnly = 1u << 6, kBInvalid = 1u << 7, kBExpandedPresent = 1u << 8,
                               kBHitTestable = 1u << 9, kBScrollLock = 1u << 10;
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
}  // namespace routing_request

namespace routing_result {
inline constexpr std::size_t kCapacity = 528;
inline constexpr std::size_t kHead = 24;
inline constexpr std::size_t kVersionAt = 0;     // u8 1
inline constexpr std::size_t kKindAt = 1;        // u8 the request's kind
inline constexpr std::size_t kStatusAt = 2;      // u8 0 routed, 1 depth exceeded, 2 route full, 3 observe
inline constexpr std::size_t kZeroAt = 3;        // u8 0
inline constexpr std::size_t kFirstAt = 4;       // u32, kNone for none
inline constexpr std::size_t kSecondAt = 8;      // u32, kNone for none
inline constexpr std::size_t kPathLengthAt = 12;  // u32 at most 63
inline constexpr std::size_t kReservedAt = 16;   // two zero u32
inline constexpr std::size_t kPathAt = 24;       // per entry u32 node index, u32 phase
inline constexpr std::size_t kPathEntry = 8;
inline constexpr std::uint8_t kObserve = 3;
}  // namespace routing_result

// The checked answer.
struct RoutingAnswer {
  std::uint64_t first;
  std::uint8_t firstPresent;
  std::uint64_t second;
  std::uint8_t secondPresent;
  std::uint64_t pathLength;
  std::uint64_t path[kMaxRouteEntries];
  std::uint8_t status;
  std::uint8_t phases[kMaxRouteEntries];
};

struct RoutingQuestion {
  std::uint8_t kind;  // 2, 5 to 10
  std::uint8_t mode;
  std::optional<std::uint64_t> start;
  std::uint64_t widgetId;
  bool idPresent;
  float x, y;
};

// Asks the program (the view's routingProgram slot, not null) and checks its answer. layers, when
// given, fills the four parameter words (kind 6 sends the view's layer settings). The scroll
// semantics an observation reports are taken through scroll (the view's semantic program answers
// them when it has one).
[[nodiscard]] RoutingAnswer askRoutingProgram(const void* program, NodeSpan tree,
                                              const paint::ScrollObservationRequest& scroll,
                                              const RoutingQuestion& question,
                                              const paint::LayerSettings* layers = nullptr) noexcept;

// The interaction target the program names for the node at start (kind 2: start node only,
// mode 0, no path, observations refused): the answer's first index, when present, is the target.
// Asked only of a view carrying a program; without one the caller applies the built-in rule.
[[nodiscard]] RoutingAnswer runRoutingQuery(const void* program, NodeSpan tree, std::uint64_t start,
                                            bool hasStart) noexcept;

// The answer's path as event route entries in the runtime's route buffer: its length, or the
// error the program's status stands for (1 WidgetDepthExceeded, 2 WidgetEventRouteListFull).
[[nodiscard]] EventRoute routeFromAnswer(RuntimeState& state, NodeSpan tree, const RoutingAnswer& answer) noexcept;

// The route to the widget with the id (kind 7, observations allowed) asked of the view's routing
// program (not null): the target node the answer names (none: no route), its route in the
// runtime's route buffer and the error its status stands for. An id of 0 names no widget.
struct ProgramWidgetRoute {
  std::optional<std::uint64_t> node;
  EventRoute route;
};
[[nodiscard]] ProgramWidgetRoute askWidgetRoute(RuntimeState& state, const ViewRecord& view,
                                                std::uint64_t widgetId) noexcept;

// The node at index as a routing target (found set); the program's choice takes no other test.
[[nodiscard]] FocusTarget routingTargetAt(NodeSpan tree, std::uint64_t index) noexcept;

}  // namespace ui::input
