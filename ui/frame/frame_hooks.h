// The exchanges of a canvas frame compile with an application's compiled frame program: frame
// coordination (operation 331), scene observation (332), damage (15) and GPU planning (321). Each
// request is a little-endian record of fixed layout, pinned below; each answer goes through
// callCompiledHook and is checked field by field, and a broken answer ends the process with the
// family's fixed text ("invalid compiled canvas frame coordination result", "invalid compiled
// scene observation result", "invalid compiled damage result", "invalid compiled GPU planning
// result", and the narrower texts named beside each check).
//
// No component installs such a program: the built-in rules of the compiler decide whenever the
// frame input leaves the hook slots empty. A program answering the built-in rule gives the same
// frame plan, report and pixels as no program.
//
// The scene-observation hook answers coordination, scene observation and GPU planning (they are
// told apart by the operation code at byte 0); the damage hook answers damage requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/gpu_planning.h"
#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"

namespace ui::frame {

// The signed-zero descriptor the compiler sends: min(-0, +0) is -0 (bits 0 and 1).
inline constexpr std::uint8_t kSignedZeroDescriptor = 3;

// Frame coordination: a 320-byte request, a 64-byte answer.
namespace coordination {
inline constexpr std::uint16_t kOperation = 331;
inline constexpr std::size_t kRequestSize = 320, kResultSize = 64;
// Request: u16 operation at 0, u8 kind at 2, u8 0 at 3, u32 flags at 4, 14 f32 values from 8
// (value 6, at 32, is the scale the caller's optional scalar replaces), six u64 words from 64,
// the optional rectangle (four f32) at 112, the 23-word GPU planning group from 128, zeros at 312.
inline constexpr std::size_t kKind = 2, kFlags = 4, kValues = 8, kWords = 64, kRect = 112, kGroup = 128, kTail = 312;
inline constexpr std::size_t kValueCount = 14, kWordCount = 6;
inline constexpr std::uint32_t kScalarPresent = 1u << 5, kRectPresent = 1u << 6;
// Answer: u32 version 1 at 0, u32 flags at 4, two f32 (a size) at 8, f32 scale at 16, the
// rectangle at 20 (valid with kRectValid), three u32 values at 36, 40, 44, zeros from 48.
inline constexpr std::size_t kAnswerFlags = 4, kAnswerSize = 8, kAnswerScale = 16, kAnswerRect = 20,
                             kAnswerValues = 36, kAnswerZero = 48;
// Kind 0, frame inputs: build the image table, build the font table, take the view's stored group.
inline constexpr std::uint32_t kBuildImageTable = 1u << 0, kBuildFontTable = 1u << 1, kStoredGroup = 1u << 2;
// Kind 1, change test: take the shortcut, commands changed, geometry changed, run the scene bounds
// probe before the scene stage; bit 7 is allowed and has no meaning yet.
inline constexpr std::uint32_t kShortcut = 1u << 3, kCommandsChanged = 1u << 4, kGeometryChanged = 1u << 5,
                               kProbeScene = 1u << 6, kChangeSpare = 1u << 7;
// Kind 2, scene decision: repaint in full, packet damage allowed.
inline constexpr std::uint32_t kFullRepaint = 1u << 7, kPacketDamage = 1u << 8;
// Kind 3, viewport rectangle (the full-repaint damage, the packet gather viewport).
inline constexpr std::uint32_t kRectValid = 1u << 9;
// Kind 5, software frame size check.
inline constexpr std::uint32_t kSoftwareRefuse = 1u << 10;
// The flags each kind may set.
inline constexpr std::uint32_t kAllowed[7] = {0x7u, 0xF8u, 0x180u, 0x200u, 0u, 0x400u, 0u};
}  // namespace coordination

// What a caller hands to one coordination call.
struct CoordinationRecord {
  std::uint8_t flagBytes[5] = {};  // request flag bits 0 to 4, each set when its byte is not 0
  bool hasScalar = false;          // replaces value 6 and sets flag bit 5
  float scalar = 0;
  CommandExtent rect{};  // sets flag bit 6 when present
  float values[coordination::kValueCount] = {};
  std::uint64_t words[coordination::kWordCount] = {};
  const std::uint64_t* group = nullptr;  // 23 words, or none (zeros)
};

struct CoordinationAnswer {
  std::uint32_t flags;
  float width, height;
  float scale;
  CommandExtent rect;  // present when flag kRectValid is set
  std::uint32_t values[3];
};

// Asks hook (not null) a coordination question of kind 0 to 6.
[[nodiscard]] CoordinationAnswer callFrameCoordinationHook(const CoordinationRecord& record, std::uint8_t kind,
                                                           ExtensionHook hook) noexcept;

// Scene observation: requests of at least 64 bytes, tagged u16 332 with a kind byte at 2.
namespace scene_observation {
inline constexpr std::uint16_t kOperation = 332;
inline constexpr std::size_t kHeader = 64;
// Kinds: 0 the change listing (admission and observation), 1 the scene bounds probe, 3 the
// bounds of a changed object, 6 the raster scale.
inline constexpr std::uint8_t kDiff = 0, kProbe = 1, kBounds = 3, kRasterScale = 6;
// Probe request: u32 command count at 8, u32 progress at 12, u32 extent flag at 40 (0 first,
// 1 the command before progress has no extent, 2 it has one); 32-byte items follow.
inline constexpr std::size_t kProbeCount = 8, kProbeProgress = 12, kProbeExtent = 40;
// Admission request: u64 command revision at 16, u64 last compiled revision at 24, u64 1 at 40.
inline constexpr std::size_t kRevision = 16, kCompiledRevision = 24, kAdmissionMarker = 40;
// Observation request: u32 332 at 0, u32 retained count at 4, u32 command count at 8, the two
// revisions at 16 and 24, u64 change capacity at 32; 32-byte items of the retained objects, then
// of the commands.
inline constexpr std::size_t kRetainedCount = 4, kCommandCount = 8, kChangeCapacity = 32;
// Item: u32 1 when the object or command has an identity at 0, 4 zero bytes, u64 id at 8, 16
// zero bytes.
inline constexpr std::size_t kItemSize = 32, kItemPresent = 0, kItemId = 8;
// Bounds request (128 bytes): the previous rectangle as u32 presence at 64 and four f32 at 68, the
// current one at 96 and 100.
inline constexpr std::size_t kBoundsRequestSize = 128, kPreviousPresent = 64, kPreviousRect = 68,
                             kCurrentPresent = 96, kCurrentRect = 100;
// Raster scale request (128 bytes): u32 1 at 64 on a platform named "macos".
inline constexpr std::size_t kRasterRequestSize = 128, kMacos = 64;
// Answers: u32 version 1 at 0; word at 4 (action count, probe status, bounds presence); word at 8
// (admission decision, probe progress); f32 at 16 (raster scale) or a rectangle at 16 (bounds);
// bytes 32 to 63 zero. Change listing actions: 16 bytes {u32 kind, u32 previous index, u32
// current index, u32 0} after the header; an index that does not apply is 0xFFFFFFFF.
inline constexpr std::size_t kWord4 = 4, kWord8 = 8, kAnswerValue = 16, kActionSize = 16;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
inline constexpr std::size_t kBufferSize = 196'736;  // the per-thread request and answer buffer
inline constexpr std::size_t kDiffAnswerCapacity = 65'600;
}  // namespace scene_observation

// Asks hook (not null) the scene observation question in request[0, length) and checks the
// answer by the request's kind; answers its size.
std::size_t callSceneObservationHook(ExtensionHook hook, const std::uint8_t* request, std::size_t length,
                                     std::uint8_t* answer, std::size_t capacity) noexcept;

// The calling thread's scene observation buffer (kBufferSize bytes, mapped on first use); null
// when its pages cannot be had (the frame compile then fails with OutOfMemory).
[[nodiscard]] std::uint8_t* sceneObservationBuffer() noexcept;

// The raster scale through the hook.
[[nodiscard]] float observeRasterScale(ExtensionHook hook, bool macos) noexcept;

// The scene bounds probe: the hook walks the commands and is told, for each it names, whether it
// has an extent. True when the probe ended with status 1 (done); false without the thread's
// observation buffer, which the frame compile checks before it probes.
[[nodiscard]] bool probeSceneBounds(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count) noexcept;

// The scene changes through the hook: admission, then the observation of the retained objects
// and the commands. DiffListFull when the changes outgrow the list, OutOfMemory without the
// thread's observation buffer.
[[nodiscard]] PlatformError observeSceneChanges(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count,
                                                const RetainedSceneObject* retained, std::uint64_t retainedCount,
                                                std::uint64_t revision, std::uint64_t compiledRevision,
                                                SceneChange* changes, std::uint64_t capacity,
                                                std::uint64_t& changeCount) noexcept;

// The bounds of a changed object (kind 2) through the hook.
[[nodiscard]] CommandExtent resolveSceneBounds(ExtensionHook hook, const CommandExtent& previous,
                                               const CommandExtent& current) noexcept;

// Damage: a 128-byte header, then the packets, changes, region rectangles and blur entries.
namespace damage_wire {
inline constexpr std::uint8_t kOperation = 15;
inline constexpr std::uint8_t kModeDamage = 1, kModePackets = 3;
inline constexpr std::size_t kHeader = 128;
// Header: u8 15 at 0, mode at 1, descriptor at 2, flags at 3 (bit 0 full repaint requested, bit 1
// the packet region is valid); viewport width and height at 4 and 8, device scale at 12; optional
// rectangles as u32 presence and four f32: scene bounds at 16/20, change damage 36/40, departing
// damage 56/60, packet region union 76/80; raster scale at 96; u32 counts: changes 104, region
// rects 108, blur entries 112, previous packets 116, current packets 120; u32 8 at 124.
inline constexpr std::size_t kMode = 1, kFlagsAt = 3, kViewport = 4, kScale = 12, kSceneBounds = 16,
                             kChangeDamage = 36, kDepartingDamage = 56, kRegionUnion = 76, kRasterScale = 96,
                             kChanges = 104, kRegionRects = 108, kBlurs = 112, kPrevious = 116, kCurrent = 120,
                             kRectLimit = 124;
inline constexpr std::uint8_t kFullRequested = 1, kRegionValid = 2;
inline constexpr std::size_t kPacketSize = 32, kChangeSize = 20, kRectSize = 16, kBlurSize = 68;
// Answer header (64 bytes): u32 full repaint, u32 region rect count, u32 rect count (at most 8
// and not below the region rect count), u32 region valid, u32 bounds present, four f32 bounds,
// zeros from 36; the rects; 2 bytes (seen, unchanged) per previous packet; 1 byte (changed) per
// current packet. A packet comparison answers the region (its rects, union and validity); a
// damage answer the full-repaint decision, the damage rectangle and the damage rects.
inline constexpr std::size_t kAnswerHeader = 64;
}  // namespace damage_wire

struct DamageExchange {
  float viewportWidth, viewportHeight, deviceScale, rasterScale;
  CommandExtent sceneBounds, changeDamage, departingDamage;
  const DrawPacket* previous;
  std::uint64_t previousCount;
  const DrawPacket* current;  // null: no packets this frame
  std::uint64_t currentCount;
  const SceneChange* changes;
  std::uint64_t changeCount;
  const RenderPlanEntry* plan;
  std::uint64_t planCount;
  bool fullRequested;
  bool packetDamageAllowed;
};

struct DamageDecision {
  bool fullRepaint;
  CommandExtent damage;
  RenderRect rects[kMaxDamageRects];
  std::uint64_t rectCount;
};

// The damage of a frame through the damage hook (not null): the packet comparison first when
// packet damage is allowed and the frame has packets, then the damage question.
[[nodiscard]] DamageDecision exchangeDamage(ExtensionHook hook, const DamageExchange& in) noexcept;

// GPU planning: a 96-byte header, then entry records (sub-operations 0 and 1) and glyph indices,
// or batch kinds (2 and 3).
namespace gpu_wire {
inline constexpr std::uint16_t kOperation = 321;
inline constexpr std::uint8_t kPackets = 0, kPacketStatistics = 1, kEncoderCommands = 2, kEncoderStatistics = 3;
inline constexpr std::size_t kHeader = 96;
inline constexpr std::size_t kSub = 2, kDescriptor = 3, kEntries = 4, kCapacity = 8, kMode = 12, kGlyphs = 16,
                             kBatches = 20, kActions = 24, kDamage = 56;
inline constexpr std::size_t kEntrySize = 64;
// Entry: u32 kind (low 4 bits) at 0, u32 paint flag at 4 (-1 for kinds without paint), u32
// has-layout at 8, u32 first glyph at 12, u32 glyph count at 16, zeros to 32, geometry at 32,
// device bounds at 48.
inline constexpr std::size_t kEntryPaint = 4, kEntryLayout = 8, kEntryFirstGlyph = 12, kEntryGlyphCount = 16,
                             kEntryGeometry = 32, kEntryBounds = 48;
inline constexpr std::size_t kResultHeader = 32, kPlannedSize = 32, kEncoderSize = 8;
}  // namespace gpu_wire

// The packet and encoder plans through the GPU planning hook (in.hook, not null).
[[nodiscard]] GpuPacketPlan exchangeGpuPacketPlan(const GpuPlanningInput& in) noexcept;
[[nodiscard]] GpuEncoderPlan exchangeGpuEncoderPlan(const GpuPlanningInput& in) noexcept;

// The packets of a frame through the hook (sub-operation 0): up to capacity planned packets of
// 32 bytes into answer (32 + 32 x capacity bytes), checked against the plan; answers the header.
struct GpuPacketAnswer {
  std::uint32_t words[8];  // 1 count, 2 failed, 3 preparation mode, 4 and 5 bounded by the count
};
[[nodiscard]] GpuPacketAnswer exchangeGpuPackets(const GpuPlanningInput& in, std::uint32_t capacity,
                                                 std::uint8_t* answer) noexcept;

}  // namespace ui::frame
