// The host input-region question a view's compiled view program answers (operation 335): in
// mode 1 (each frame) which rectangles of the view move the window and which keep the press, in
// mode 3 (a host scroll driver) where the driver's offset is recorded. The request describes every
// node (kind, parent, depth, id, frame, visible part, drag flags), the view's scroll drivers and
// the caller's exclusions. In mode 1 the program may first ask for the content extent of a node
// (at most 16 nodes, each once); the request then goes out again with the node's entry measured.
//
// The request lives in anonymous pages taken for the call and released on every way out; the
// answer in a 5,920-byte buffer. Every call goes through callCompiledHook; an answer that breaks
// its contract ends the process with a fixed text. The byte layouts are fixed here
// (little-endian); host_input_region_hooks_test pins every offset. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_interface.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

namespace host_region_request {
inline constexpr std::uint16_t kOperation = 335;
inline constexpr std::size_t kHead = 64;
inline constexpr std::size_t kOperationAt = 0;       // u16
inline constexpr std::size_t kModeAt = 2;            // u8 1 regions, 3 a scroll driver
inline constexpr std::size_t kZeroAt = 3;            // u8 0
inline constexpr std::size_t kNodeCountAt = 4;       // u32
inline constexpr std::size_t kDriverCountAt = 8;     // u32
inline constexpr std::size_t kExclusionCountAt = 12;  // u32
inline constexpr std::size_t kViewFlagsAt = 16;      // u8 bit 0 window focused, 1 input-active, 2 painted
inline constexpr std::size_t kActiveAt = 17;         // u8 the application is active
inline constexpr std::size_t kRoomAt = 20;           // u32 the answer's exclusion room
inline constexpr std::size_t kViewFrameAt = 24;      // mode 1: four f32, the view's frame
inline constexpr std::size_t kDriverOffsetAt = 24;   // mode 3: f32 x, y, the reported driver's offset
inline constexpr std::size_t kDriverIdAt = 32;       // mode 3: u64 the reported driver's id
inline constexpr std::size_t kNodeEntry = 128;       // per node, from kHead on
inline constexpr std::size_t kKindAt = 0;            // u32
inline constexpr std::size_t kParentAt = 4;          // u32, kNone for a root
inline constexpr std::size_t kDepthAt = 8;           // u32
inline constexpr std::size_t kFlagsAt = 12;          // u32, the kFlag bits
inline constexpr std::size_t kIdAt = 16;             // u64
inline constexpr std::size_t kFrameAt = 24;          // four f32
inline constexpr std::size_t kVisibleAt = 40;        // four f32, the part left under the clipping ancestors
inline constexpr std::size_t kMeasuredAt = 56;       // f32 width, height of the content (kFlagMeasured)
inline constexpr std::uint32_t kFlagDragRegion = 1u << 0, kFlagNoDrag = 7u << 1, kFlagInteractive = 1u << 4,
                               kFlagVisible = 1u << 5, kFlagAnchored = 1u << 6, kFlagClips = 1u << 7,
                               kFlagVirtualized = 1u << 8, kFlagMeasured = 1u << 9;
inline constexpr std::size_t kDriverEntry = 16;     // u64 id, f32 x, f32 y
inline constexpr std::size_t kExclusionEntry = 20;  // four f32, u32 flag
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;
inline constexpr std::size_t kMaxNodes = 1024, kMaxDrivers = 16, kMaxExclusions = 32;
}  // namespace host_region_request

namespace host_region_answer {
inline constexpr std::size_t kCapacity = 5920;
inline constexpr std::size_t kHead = 32;
inline constexpr std::size_t kVersionAt = 0;         // u8 1
inline constexpr std::size_t kModeAt = 1;            // u8 the request's mode
inline constexpr std::size_t kStatusAt = 2;          // u8 0 answered, 1 measure a node
inline constexpr std::size_t kZeroAt = 3;            // u8 0
inline constexpr std::size_t kStampCountAt = 4;      // u32 node indexes the regions came from
inline constexpr std::size_t kDriverCountAt = 8;     // u32 at most 16
inline constexpr std::size_t kRectCountAt = 12;      // u32 at most 8 window-drag rectangles
inline constexpr std::size_t kExclusionCountAt = 16;  // u32 at most the room
inline constexpr std::size_t kMeasureAt = 20;        // u32 the node to measure (status 1)
// 24 to 31: zero. Then the stamps (u32 each, increasing), drivers, rectangles, exclusions.
inline constexpr std::size_t kStamp = 4;
inline constexpr std::size_t kDriver = 64;  // u32 table index (kNone: none), u32 0, u64 id, f32 x, f32 y, zeros
inline constexpr std::size_t kRect = 16;    // four f32
inline constexpr std::size_t kExclusion = 20;  // four f32, u32 flag 0 (moves the window) or 1 (keeps the press)
inline constexpr std::size_t kMaxMeasurements = 16, kMaxRects = 8;
}  // namespace host_region_answer

// The program's answer: the regions to hand to the platform (rectangles first, then the
// exclusions, in the answer's order) and the driver records.
struct HostRegionAnswer {
  std::uint8_t present;
  InputRegion regions[host_region_answer::kMaxRects + host_region_request::kMaxExclusions];
  std::size_t regionCount;
  struct Driver {
    std::uint32_t tableIndex;
    std::uint64_t id;
    float x, y;
  } drivers[host_region_request::kMaxDrivers];
  std::size_t driverCount;
};

// Mode 1: the view's regions; mode 3: the driver (id, offset) the host reported. Absent without a
// view program.
[[nodiscard]] HostRegionAnswer askHostInputRegions(RuntimeState& state, std::size_t viewIndex, std::uint8_t mode,
                                                   std::uint64_t driverId = 0, float x = 0, float y = 0) noexcept;

}  // namespace ui::input
