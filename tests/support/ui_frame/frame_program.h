// A stand-in for an application's compiled frame program (test and benchmark code only): one
// ExtensionHook that answers coordination, scene observation, render planning and batches, the
// six caches, the vector and resource plans, the glyph atlas and text caches, motions and
// overrides, packet planning and preparation, damage and GPU planning as the built-in rules
// decide them. Install it in a frame input's (or the runtime's) hook slots; the switches below
// break one answer at a time or change how packets are named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "ui/runtime/packet_fields.h"
#include "ui/runtime/render_records.h"

namespace ui::frame::frame_testing {

enum class Fault {
  None, CoordinationFlag, CoordinationShort, DamageCount, DamageReserved, GpuVersion, SceneAction,
  PreparationShort, PreparationReserved, PlanSource, BatchRange, BatchIncomplete, CacheAction, CacheSource,
  MergeSource, ApplyPresence, AtlasGlyph, TextCacheAction, PathCount, EffectKey, LayerOpacity, ResourceId,
  ImageReadBack, NativeIndex, ProbeBack, RenderStateShort, AtlasBin,
};
// How the program chooses and names packets: as the built-in gather does, only the first two
// entries under ids of its own, or refusing the preparation.
enum class Packets { BuiltIn, TwoOwn, Refuse };
inline constexpr std::uint64_t kOwnId = 0x7000, kOwnContent = 0x9000;

extern Fault gFault;
extern Packets gPackets;
extern const RenderPlanEntry* gPlan;      // the plan array the compile writes (the program reads its entries)
extern const RenderCommand* gCommands;    // the view's command list
extern std::vector<std::uint16_t> gAsked;  // operation codes, in order
extern std::map<std::uint32_t, std::vector<std::uint8_t>> gImageBytes;  // pixel bytes read, by record
extern std::vector<std::uint32_t> gChunks;  // the chunk lengths of the last image plan

std::size_t frameProgram(const void* request, std::size_t length, void* answer, std::size_t capacity);

// Little-endian readers and writers of the exchanges.
inline std::uint32_t u32(const std::uint8_t* q, std::size_t at) { return get32(q + at); }
inline std::uint64_t u64(const std::uint8_t* q, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, q + at, 8);
  return v;
}
inline float f32(const std::uint8_t* q, std::size_t at) { return getF(q + at); }
inline CommandExtent optional(const std::uint8_t* q, std::size_t at) {
  if (u32(q, at) == 0) return {};
  return {f32(q, at + 4), f32(q, at + 8), f32(q, at + 12), f32(q, at + 16), 1};
}
inline void putRect(std::uint8_t* at, const CommandExtent& r) {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}
// One 48-byte motion transport item: slot, element id, presence, opacity, transform.
void putOverrideItem(std::uint8_t* at, std::uint32_t slot, const RenderOverride& o);

}  // namespace ui::frame::frame_testing
