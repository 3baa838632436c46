// Draw packets chosen and named by a frame's compiled program. With a scene-observation hook the
// gather of a frame asks three questions instead of deciding itself: frame coordination (kind 3)
// answers the viewport rectangle, GPU planning (sub-operation 0) answers which plan entries become
// packets with which payload kind, pipeline, flags and rectangle, and packet preparation
// (operation 327) receives every built payload as a record of facts and answers one identity
// (object id, content identity) per packet, or a refusal. A refusal or a failed planning leaves
// the frame without a packet list, so its damage comes from the scene changes.
//
// Broken answers end the process: "invalid compiled GPU planning result", "invalid GPU payload
// source" (a planned packet naming a plan entry that draws nothing), "invalid compiled packet
// preparation result".
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/packets/draw_packets.h"
#include "ui/runtime/host_descriptor.h"

namespace ui::frame {

namespace packet_wire {
inline constexpr std::uint16_t kOperation = 327;
// Request: u16 327, u8 mode 0, u8 0, u32 packet count at 4, u32 0 at 8, u32 1 at 12 (the hook may
// refuse), zeros to 32, then per packet a u32 length of its facts and the facts.
inline constexpr std::size_t kHeader = 32, kCount = 4, kZeroWord = 8, kMayRefuse = 12;
// Answer: u32 version 1, u32 count, u32 refused, 20 zero bytes, then 16 bytes per packet.
inline constexpr std::size_t kAnswerHeader = 32, kIdentitySize = 16, kRefused = 8;
// A planned packet in a GPU planning answer (from byte 32, 32 bytes each): u32 plan index, u32
// payload kind, i32 pipeline (-1 none), u32 flags (bit 0 path, 1 image, 2 sampling, 3 effect, 4
// text, 5 text layout), four f32 rectangle.
inline constexpr std::size_t kPlannedIndex = 0, kPlannedKind = 4, kPlannedPipeline = 8, kPlannedFlags = 12,
                             kPlannedRect = 16;
// Answer words of a packet planning: 1 count, 2 failed, 3 preparation mode (low 2 bits), 4 zero.
}  // namespace packet_wire

struct PacketIdentity {
  std::uint64_t objectId;
  std::uint64_t contentIdentity;
};

// Sends the payloads to the hook for their identities; identities must hold count entries. True
// when the hook accepted; the identities of a valid answer are copied either way.
bool prepareDrawPackets(const GpuPayload* payloads, std::uint64_t count, PacketIdentity* identities,
                        std::uint64_t identityCapacity, ExtensionHook hook) noexcept;

// The packets of a frame through the hook (not null), in the calling thread's compiled packet
// scratch. No list (packets null) when the viewport is refused, the planning fails or the
// preparation is refused.
[[nodiscard]] DrawPacketList gatherCompiledDrawPackets(ExtensionHook hook, const RenderPlanEntry* plan,
                                                       std::uint64_t count, float viewportWidth, float viewportHeight,
                                                       const CommandExtent& fallbackViewport) noexcept;

}  // namespace ui::frame
