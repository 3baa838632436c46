// A stand-in for an application's compiled frame program, answering every question of a canvas
// frame compile with the built-in rule (so a frame compiled through it equals one compiled
// without hooks), with switches that break one answer at a time. Test and benchmark code only:
// no component of the system installs it.
#include "tests/support/ui_frame/frame_program.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ui/frame/cache_hooks.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_hooks.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/motion_hooks.h"
#include "ui/frame/packet_hooks.h"
#include "ui/frame/packets/draw_packets.h"
#include "ui/frame/render_hooks.h"
#include "ui/frame/resource_plan_hooks.h"
#include "ui/frame/resources/plan_stages.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/frame/scene/text_caches.h"
#include "ui/text/command_extent.h"
#include "ui/frame/text_cache_hooks.h"
#include "ui/frame/vector_plan_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame::frame_testing {

namespace c = coordination;
namespace so = scene_observation;
namespace dw = damage_wire;
namespace gw = gpu_wire;
namespace pw = packet_wire;
namespace rw = render_wire;
namespace mw = motion_wire;
namespace tw = text_cache_wire;
namespace vw = vector_wire;
namespace rsw = resource_wire;

// ---- A test stand-in for an application's compiled frame program answering the built-in rule ----

// How the program breaks its answers, one way per test.

// How the program chooses and names packets: as the built-in gather does, only the first two
// entries under ids of its own, or refusing the preparation.

Packets gPackets = Packets::BuiltIn;

// The handlers compare against this while writing an answer, so one setting bends one spot and
// leaves the rest as computed. With None the comparisons all fail and answers go out unchanged.
Fault gFault = Fault::None;
// A borrowed pointer. The packet, GPU, image and layer handlers index it with numbers taken from
// the request, so it must point at the plan of the same compile, and stay alive, before those
// operations arrive.
const RenderPlanEntry* gPlan = nullptr;  // the plan the compile writes (the program reads its entries)
// Used by the resource stage of planResources, which hands it on with the request's item count. It
// must therefore hold at least that many commands, in the order of the request's items.
const RenderCommand* gCommands = nullptr;  // the view's command list
// frameProgram appends one code per call before dispatching, so an operation it has no handler for
// is recorded too. Nothing here clears the list; it grows across compiles until its reader empties
// it.
std::vector<std::uint16_t> gAsked;       // operation codes, in order


// A NaN on either side counts as a difference, even NaN against NaN, so a NaN size or scale is
// reported as changed geometry. Zero and negative zero count as equal.
bool differs(float a, float b) { return !(a == b); }

// The kind byte picks the question. Each case fills only the locals it needs and the shared tail
// writes them all, so whatever a case leaves alone goes out as its default: no flags, size 0 by 0,
// scale 1, no rectangle, zero values. A kind without a case gets exactly that default answer.
std::size_t coordinate(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t flags = u32(q, c::kFlags);
  // Both helpers take an index, not a byte offset: value(6) lies 24 bytes past kValues and word(2)
  // 16 bytes past kWords. The same index has a different use from one kind to the next, so read it
  // together with its case.
  auto value = [&](std::size_t k) { return f32(q, c::kValues + 4 * k); };
  auto word = [&](std::size_t k) { return u64(q, c::kWords + 8 * k); };
  std::uint32_t out = 0;
  float width = 0, height = 0, scale = 1;
  std::uint32_t values[3] = {};
  CommandExtent rect{};
  switch (q[c::kKind]) {
    case 0: {
      // A zero word asks for its table to be built. The stored group is chosen only when all the
      // budgets in the request are zero; a single nonzero budget is enough to drop the flag.
      out |= word(4) == 0 ? c::kBuildImageTable : 0;
      out |= word(5) == 0 ? c::kBuildFontTable : 0;
      bool anyBudget = false;
      for (std::size_t k = 0; k < kCanvasBudgetCount; ++k) anyBudget = anyBudget || u64(q, c::kGroup + 8 * k) != 0;
      out |= anyBudget ? 0 : c::kStoredGroup;
      // A pair of sizes is taken only when both sides are positive, and the last pair is taken
      // whatever it holds. With values 800, 0, 640, 480, 320, 200 the first pair fails on its zero
      // height and the answer is 640 by 480.
      if (value(0) > 0 && value(1) > 0) width = value(0), height = value(1);
      else if (value(2) > 0 && value(3) > 0) width = value(2), height = value(3);
      else width = value(4), height = value(5);
      // This kind has no other path that sets the shortcut flag, so the answer differs from the
      // normal one in exactly this bit.
      if (gFault == Fault::CoordinationFlag) out |= c::kShortcut;
      break;
    }
    // The shortcut needs everything quiet at once: no force, a valid previous state, equal command
    // words, equal geometry, and words 2 and 3 at zero. Words 0 and 1 of 7 and 7 allow it; 7 and 6
    // deny it and set both the commands-changed and probe flags.
    case 1: {
      const bool force = (flags & 1) != 0, valid = (flags & 2) != 0;
      const bool commands = word(0) != word(1);
      const bool geometry = differs(value(0), value(4)) || differs(value(1), value(5)) || differs(value(6), value(8));
      if (!force && !commands && valid && !geometry && word(2) == 0 && word(3) == 0) out |= c::kShortcut;
      out |= commands ? c::kCommandsChanged : 0;
      out |= geometry ? c::kGeometryChanged : 0;
      out |= commands ? c::kProbeScene : 0;
      break;
    }
    case 2: {
      const bool force = (flags & 1) != 0, commands = (flags & 2) != 0, geometry = (flags & 4) != 0;
      const bool valid = (flags & 8) != 0, viewFull = (flags & 16) != 0, anonymous = word(4) == 1;
      // Force, changed geometry or an invalid state repaint in full whatever the commands did; a
      // full view or word 4 equal to 1 does so only when the commands changed. Packet damage
      // requires that full is false, so the two flags exclude each other. Flags of 10 (commands 2,
      // valid 8) with word 4 at 0, word 2 at 1 and matching sizes give packet damage.
      bool full = force || geometry || !valid;
      if (!full && commands) full = viewFull || anonymous;
      const bool match = value(0) == value(2) && value(1) == value(3) && value(6) == value(7);
      const bool packets = !force && commands && !full && word(2) == 1 && match;
      out |= full ? c::kFullRepaint : 0;
      out |= packets ? c::kPacketDamage : 0;
      break;
    }
    case 3: {
      CommandExtent whole{0, 0, value(0), value(1), 1};
      // A negative side is turned around without moving the area it covers: x 0 with width -800
      // becomes x -800 with width 800. The origin has to move before the sign flips, or it would
      // shift the wrong way.
      if (whole.width < 0) whole.x += whole.width, whole.width = -whole.width;
      if (whole.height < 0) whole.y += whole.height, whole.height = -whole.height;
      // A viewport with a zero or NaN side has no area, so the rectangle sent along stands in if
      // the request marks one as present. Without either the extent stays absent and kRectValid is
      // not set.
      rect = whole.width > 0 && whole.height > 0 ? whole
             : (flags & c::kRectPresent) != 0 ? CommandExtent{f32(q, c::kRect), f32(q, c::kRect + 4),
                                                              f32(q, c::kRect + 8), f32(q, c::kRect + 12), 1}
                                              : CommandExtent{};
      if (rect.present != 0) out |= c::kRectValid;
      break;
    }
    case 5: {
      const FramePixelSize size = computePixelSize(value(0), value(1), value(6));
      if (size.error != PlatformError::Success) out |= c::kSoftwareRefuse;
      // The values are filled from the computed size whether or not it was an error, so the
      // refusal shows in kSoftwareRefuse and not in the values. The byte count is narrowed to 32
      // bits to fit its slot.
      values[0] = static_cast<std::uint32_t>(size.width), values[1] = static_cast<std::uint32_t>(size.height);
      values[2] = static_cast<std::uint32_t>(size.bytes);
      break;
    }
    case 6: {
      // Only two pairs compete here: values 2 and 3 when both are positive, otherwise 4 and 5
      // unchecked. The scale comes from value 6 together with its presence bit, so an absent
      // scalar is told apart from one that happens to be zero.
      const bool surface = value(2) > 0 && value(3) > 0;
      width = surface ? value(2) : value(4);
      height = surface ? value(3) : value(5);
      scale = effectiveFrameScale({value(6), (flags & c::kScalarPresent) != 0});
      break;
    }
    default: break;
  }
  put32(a, 1);
  put32(a + c::kAnswerFlags, out);
  putF(a + c::kAnswerSize, width);
  putF(a + c::kAnswerSize + 4, height);
  putF(a + c::kAnswerScale, scale);
  // The clear has to come before putRect, which writes into the same bytes. An absent rectangle
  // thus reads as zeros and not as whatever the buffer held before.
  std::memset(a + c::kAnswerRect, 0, 44);
  if (rect.present != 0) putRect(a + c::kAnswerRect, rect);
  for (int k = 0; k < 3; ++k) put32(a + c::kAnswerValues + 4 * k, values[k]);
  // The full answer is still in the buffer; only the reported length is one byte short.
  return gFault == Fault::CoordinationShort ? c::kResultSize - 1 : c::kResultSize;
}

// Byte 2 of the request picks the question. The header is zeroed first, so a field that a question
// does not set reads as 0, and an unknown question gets a bare header whose first word is 1. Only
// the diff can answer with more than the header.
std::size_t observe(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  std::memset(a, 0, so::kHeader);
  put32(a, 1);
  switch (q[2]) {
    case so::kRasterScale: putF(a + so::kAnswerValue, u32(q, so::kMacos) == 1 ? 3.0f : 1.0f); return so::kHeader;
    // An extent word of 2 is answered at once by setting kWord4, with kWord8 left at 0. Otherwise
    // kWord8 carries the index at which the walk stopped.
    case so::kProbe: {
      // Walk the commands without identity; the first with an extent ends the probe.
      if (u32(q, so::kProbeExtent) == 2) return put32(a + so::kWord4, 1), so::kHeader;
      // The walk resumes at the progress the request reports and passes items whose first word is
      // 1. With a count of 5, progress 1 and that word set on items 1 and 2 only, the answer is 3.
      // If nothing stops the walk the answer is the count itself.
      const std::uint32_t count = u32(q, so::kProbeCount);
      std::uint32_t next = u32(q, so::kProbeProgress);
      while (next < count && u32(q, so::kHeader + so::kItemSize * next) == 1) ++next;
      // Answers an index below the progress already made. The guard on progress above 1 keeps the
      // unsigned subtraction from wrapping: progress 4 gives 2, while progress 1 leaves the answer
      // alone.
      if (gFault == Fault::ProbeBack && u32(q, so::kProbeProgress) > 1) next = u32(q, so::kProbeProgress) - 2;
      put32(a + so::kWord8, next);
      return so::kHeader;
    }
    case so::kBounds: {
      // One present side is enough for a union. With both absent, kWord4 is 0 and the rectangle
      // bytes keep the zeros of the cleared header.
      const CommandExtent u = unionOptionalRects(optional(q, so::kPreviousPresent), optional(q, so::kCurrentPresent));
      put32(a + so::kWord4, u.present);
      if (u.present != 0) putRect(a + so::kAnswerValue, u);
      return so::kHeader;
    }
    case so::kDiff: {
      // A request of only a header with the marker set carries no items to compare. It asks just
      // whether the scene's revision differs from the compiled one, answered as 1 or 0 in kWord8.
      if (length == so::kHeader && u64(q, so::kAdmissionMarker) == 1) {
        put32(a + so::kWord8, u64(q, so::kRevision) != u64(q, so::kCompiledRevision) ? 1 : 0);
        return so::kHeader;
      }
      // Removed objects in retained order, then added and changed ones in command order.
      const std::uint32_t retained = u32(q, so::kRetainedCount), commands = u32(q, so::kCommandCount);
      // Retained objects and commands share one array, retained ones first, so command i is item
      // retained + i. With 3 retained objects, command 0 is item 3. Reading a command without that
      // offset would yield a retained object instead.
      auto item = [&](std::uint32_t k) { return q + so::kHeader + so::kItemSize * k; };
      auto present = [&](std::uint32_t k) { return u32(item(k), so::kItemPresent) == 1; };
      auto id = [&](std::uint32_t k) { return u64(item(k), so::kItemId); };
      std::uint32_t n = 0;
      // Kind 0 is an added object, 1 a removed one and 2 one found on both sides; the side that
      // does not exist is given as kNoIndex. The captured n both places the record and counts it,
      // so each call writes exactly one slot. Kind 2 is sent without comparing contents.
      auto action = [&](std::uint32_t kind, std::uint32_t previous, std::uint32_t current) {
        std::uint8_t* at = a + so::kHeader + so::kActionSize * n++;
        put32(at, gFault == Fault::SceneAction ? 3 : kind), put32(at + 4, previous), put32(at + 8, current),
            put32(at + 12, 0);
      };
      // The first retained object and the first command of each id.
      std::unordered_map<std::uint64_t, std::uint32_t> kept, drawn;
      // emplace keeps the first index for an id and ignores later ones, so a repeated id pairs
      // with its first retained object. Items without an identity enter neither map and get no
      // action.
      for (std::uint32_t j = 0; j < retained; ++j)
        if (present(j)) kept.emplace(id(j), j);
      for (std::uint32_t i = 0; i < commands; ++i)
        if (present(retained + i)) drawn.emplace(id(retained + i), i);
      for (std::uint32_t j = 0; j < retained; ++j)
        if (present(j) && drawn.count(id(j)) == 0) action(1, j, so::kNoIndex);
      // Each command with an identity gets its own action, repeated ids included. Retained ids 5,
      // 9 against commands 9, 7, 9 give: remove 5, change 9 (previous 1, current 0), add 7
      // (current 1), change 9 (previous 1, current 2).
      for (std::uint32_t i = 0; i < commands; ++i) {
        if (!present(retained + i)) continue;
        const auto j = kept.find(id(retained + i));
        if (j != kept.end()) action(2, j->second, i);
        else action(0, so::kNoIndex, i);
      }
      put32(a + so::kWord4, n);
      return so::kHeader + so::kActionSize * n;
    }
    default: return so::kHeader;
  }
}

// The packets of the entries meeting the rectangle the gather sends, as the built-in gather
// chooses them; an entry the GPU path cannot draw fails the planning.
std::size_t planPackets(const std::uint8_t* q, std::uint8_t* a) {
  // The request gives the number of entries and the rectangle; the entries themselves are read
  // from gPlan. The count must therefore not exceed the plan that pointer refers to.
  const std::uint32_t n = u32(q, gw::kEntries);
  const RenderRect view{f32(q, gw::kDamage), f32(q, gw::kDamage + 4), f32(q, gw::kDamage + 8), f32(q, gw::kDamage + 12)};
  std::memset(a, 0, gw::kResultHeader);
  put32(a, 1);
  put32(a + 12, 1);  // there is something to prepare
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const CommandExtent& b = gPlan[i].deviceBounds;
    const float x0 = std::max(b.x, view.x), y0 = std::max(b.y, view.y);
    const float x1 = std::min(b.x + b.width, view.x + view.width), y1 = std::min(b.y + b.height, view.y + view.height);
    // Written as negated comparisons so that NaN sizes and overlaps are passed over along with
    // empty ones. Touching edges do not count: bounds from 0 to 10 against a view starting at 10
    // overlap by 10 - 10 = 0 and are skipped.
    if (!(b.width > 0) || !(b.height > 0) || !(x1 - x0 > 0) || !(y1 - y0 > 0)) continue;
    // Stops before the payload of a third entry is built, so an entry beyond the first two that
    // cannot be drawn no longer fails the planning.
    if (gPackets == Packets::TwoOwn && count == 2) break;
    GpuPayload p;
    buildGpuPayload(p, gPlan[i], i);
    if (p.kind == GpuPayloadKind::None) {
      // One entry without a payload kind voids the whole answer: the count goes to 0, the word at
      // 8 becomes 1 and only the header is returned. Packets already written behind it are not
      // part of the reported length.
      put32(a + 4, 0), put32(a + 8, 1);
      return gw::kResultHeader;
    }
    RenderRect rect{};
    // Only the low four bits of the kind select where the rectangle comes from: images use their
    // destination, shadows and blurs the first four effect values, and the rest the plain
    // rectangle.
    switch (static_cast<RenderCommandKind>(gPlan[i].command.kind & 15)) {
      case RenderCommandKind::DrawImage: rect = p.imageDestination; break;
      case RenderCommandKind::Shadow:
      case RenderCommandKind::Blur: rect = {p.effect[0], p.effect[1], p.effect[2], p.effect[3]}; break;
      default: rect = p.rect; break;
    }
    std::uint8_t* at = a + gw::kResultHeader + gw::kPlannedSize * count++;
    put32(at, i);
    put32(at + 4, static_cast<std::uint32_t>(p.kind));
    // A packet that is not drawable has no pipeline to name, so the slot holds all ones, which
    // keeps it distinct from pipeline number 0.
    put32(at + 8, p.drawable != 0 ? static_cast<std::uint32_t>(p.pipeline) : 0xFFFFFFFFu);
    // One bit per resource use, path lowest and text layout highest. A payload that uses text and
    // a text layout gives 16 + 32 = 48. Each field has to be 0 or 1, or it would spill into its
    // neighbour's bit.
    put32(at + 12, static_cast<std::uint32_t>(p.usesPath | p.usesImage << 1 | p.usesSampling << 2 | p.usesEffect << 3 |
                                              p.usesText << 4 | p.usesTextLayout << 5));
    putRect(at + 16, {rect.x, rect.y, rect.width, rect.height, 1});
  }
  put32(a + 4, count);
  return gw::kResultHeader + gw::kPlannedSize * count;
}

// Identities as the built-in gather forms them from each packet's plan entry (two packets with one
// object id are refused), or ids of the program's own.
std::size_t preparePackets(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  const std::uint32_t n = u32(q, pw::kCount);
  put32(a, 1);
  put32(a + 4, n);
  // Zeroes bytes 8 to 31 before the packets are walked. The PreparationReserved switch later
  // overwrites bytes 12 to 31 of this range.
  std::memset(a + 8, 0, 24);
  std::size_t at = pw::kHeader;
  std::unordered_set<std::uint64_t> ids;
  for (std::uint32_t k = 0; k < n; ++k) {
    // Each record is a 4-byte length followed by that many bytes, so the records can only be
    // walked in order. With a first length of 40, the plan index is read 12 bytes from the
    // record's start and the next record begins 44 bytes from it.
    const std::uint32_t record = u32(q, at);
    const std::uint64_t index = u64(q, at + 4 + 8);  // after the payload kind and the round-cap flag
    at += 4 + record;
    GpuPayload p;
    buildGpuPayload(p, gPlan[index], index);
    const std::uint64_t content = packetContentIdentity(p);
    // The object id is derived from the payload and its content identity together, so the content
    // has to be computed first.
    std::uint64_t id = packetObjectId(p, content);
    std::uint64_t identity = content;
    // Adding k makes the program's own ids differ from each other within one answer, so the
    // duplicate test below does not trip on them.
    if (gPackets == Packets::TwoOwn) id = kOwnId + k, identity = kOwnContent + k;
    // A repeated id marks the preparation as refused but does not end the loop. All n identities
    // are still written, so the length matches the count in either case.
    if (!ids.insert(id).second) put32(a + pw::kRefused, 1);
    std::uint8_t* out = a + pw::kAnswerHeader + pw::kIdentitySize * k;
    put64(out, id), put64(out + 8, identity);
  }
  (void)length;
  if (gPackets == Packets::Refuse) put32(a + pw::kRefused, 1);
  if (gFault == Fault::PreparationReserved) std::memset(a + 12, 0xA5, 20);
  const std::size_t size = pw::kAnswerHeader + pw::kIdentitySize * n;
  return gFault == Fault::PreparationShort ? size - 1 : size;
}

// The packet question has its own handler. The two others rebuild a planning input from the
// request, with entries borrowed from gPlan, and run the built-in planner over it.
std::size_t planGpu(const std::uint8_t* q, std::uint8_t* a) {
  if (q[gw::kSub] == gw::kPackets) return planPackets(q, a);
  GpuPlanningInput in{};
  in.plan = gPlan;
  in.planCount = u32(q, gw::kEntries);
  // Bit 0 asks for a full repaint and bit 1 says that a damage rectangle was sent. Without bit 1
  // the damage keeps its value-initialized state and the rectangle bytes of the request are not
  // read.
  const std::uint32_t mode = u32(q, gw::kMode);
  in.fullRepaint = (mode & 1) != 0 ? 1 : 0;
  if ((mode & 2) != 0)
    in.damage = {f32(q, gw::kDamage), f32(q, gw::kDamage + 4), f32(q, gw::kDamage + 8), f32(q, gw::kDamage + 12), 1};
  for (std::size_t f = 0; f < 8; ++f) in.actionCounts[f] = u32(q, gw::kActions + 4 * f);
  std::vector<RenderBatch> batches(u32(q, gw::kBatches));
  // The request describes a batch by its kind alone, so the remaining fields keep their defaults.
  // The vector has to outlive the planning calls below because the input holds a pointer into it.
  for (std::size_t b = 0; b < batches.size(); ++b) batches[b].kind = static_cast<std::uint8_t>(u32(q, gw::kHeader + 4 * b));
  in.batches = batches.data();
  in.batchCount = batches.size();
  std::memset(a, 0, gw::kResultHeader);
  put32(a, gFault == Fault::GpuVersion ? 2 : 1);
  // Both answers use the same header with different meanings. The word at 4 is the command count
  // in each, but the word at 16 is the unsupported count here and the cache action count for the
  // encoder. The mode at 12 is written only for packet statistics.
  if (q[gw::kSub] == gw::kPacketStatistics) {
    const GpuPacketPlan p = planGpuPackets(in);
    put32(a + 4, static_cast<std::uint32_t>(p.commandCount));
    put32(a + 12, p.mode);
    put32(a + 16, static_cast<std::uint32_t>(p.unsupportedCommandCount));
    put32(a + 20, static_cast<std::uint32_t>(p.cachedResourceCommandCount));
    put32(a + 24, static_cast<std::uint32_t>(p.cacheActionCount));
  } else {
    const GpuEncoderPlan e = planGpuEncoder(in);
    put32(a + 4, static_cast<std::uint32_t>(e.commandCount));
    put32(a + 16, static_cast<std::uint32_t>(e.cacheActionCount));
    put32(a + 20, static_cast<std::uint32_t>(e.bindPipelineCount));
    put32(a + 24, static_cast<std::uint32_t>(e.drawBatchCount));
  }
  return gw::kResultHeader;
}

// Each packet is two 8-byte words, object id and content identity, followed by a rectangle of four
// floats at byte 16. The third field of the packet is not carried by the request and is set to 0.
// A count of 0 gives an empty vector.
std::vector<DrawPacket> readPackets(const std::uint8_t* at, std::uint32_t n) {
  std::vector<DrawPacket> out(n);
  for (std::uint32_t k = 0; k < n; ++k, at += dw::kPacketSize)
    out[k] = {u64(at, 0), u64(at, 8), 0, {f32(at, 16), f32(at, 20), f32(at, 24), f32(at, 28)}};
  return out;
}

// The request holds previous packets, current packets, changes, region rectangles and blurs back
// to back, so each offset depends on the counts before it. Packet mode derives damage from the two
// packet lists, the other mode from the remaining sections; both then share the code that writes
// the answer and the match flags.
std::size_t damage(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t changes = u32(q, dw::kChanges), regionRects = u32(q, dw::kRegionRects),
                      blurs = u32(q, dw::kBlurs), previous = u32(q, dw::kPrevious), current = u32(q, dw::kCurrent);
  const std::uint8_t* at = q + dw::kHeader;
  const std::vector<DrawPacket> before = readPackets(at, previous);
  at += dw::kPacketSize * previous;
  const std::vector<DrawPacket> now = readPackets(at, current);
  at += dw::kPacketSize * current;
  std::memset(a, 0, dw::kAnswerHeader);
  DamageRegion region{};
  bool full = false;
  CommandExtent bounds{};
  std::vector<RenderRect> rects;
  const float width = f32(q, dw::kViewport), height = f32(q, dw::kViewport + 4), scale = f32(q, dw::kScale);
  if (q[dw::kMode] == dw::kModePackets) {
    // In this mode the rectangles go out as the diff produced them, with no snapping to pixels and
    // no blur test, and full stays false. The words at 4 and 12 hand back the region's count and
    // validity.
    diffPacketDamage(region, before.data(), previous, now.data(), current);
    put32(a + 4, static_cast<std::uint32_t>(region.count));
    bounds = region.unionRect;
    for (std::uint64_t k = 0; k < region.count; ++k) rects.push_back(region.rects[k]);
    put32(a + 12, region.valid);
  } else {
    const CommandExtent overrideDamage = unionOptionalRects(optional(q, dw::kChangeDamage), optional(q, dw::kDepartingDamage));
    const std::uint8_t* changeAt = at;
    const std::uint8_t* regionAt = changeAt + dw::kChangeSize * changes;
    const std::uint8_t* blurAt = regionAt + dw::kRectSize * regionRects;
    // A requested full repaint skips the region, the changes and the blur test, since the block
    // after them replaces bounds and rectangles anyway.
    full = (q[dw::kFlagsAt] & dw::kFullRequested) != 0;
    if (!full) {
      if ((q[dw::kFlagsAt] & dw::kRegionValid) != 0) {
        region.valid = 1;
        region.unionRect = optional(q, dw::kRegionUnion);
        region.count = regionRects;
        for (std::uint32_t k = 0; k < regionRects; ++k)
          region.rects[k] = {f32(regionAt, 16 * k), f32(regionAt, 16 * k + 4), f32(regionAt, 16 * k + 8),
                             f32(regionAt, 16 * k + 12)};
        // The override damage joins the region before the union is snapped and the count is
        // tested. Added later, it could be missing from both the bounds and the rectangle list.
        if (overrideDamage.present != 0)
          addDamageRect(region, {overrideDamage.x, overrideDamage.y, overrideDamage.width, overrideDamage.height});
        bounds = snapDamageToPixels(region.unionRect, scale, width, height);
        // A separate list pays only from two rectangles on; otherwise the bounds alone describe
        // the damage. If a region of three has two that snap to nothing, one remains, the list is
        // cleared and the answer holds bounds with 0 rectangles.
        if (bounds.present != 0 && region.count >= 2) {
          for (std::uint64_t k = 0; k < region.count; ++k) {
            const RenderRect& r = region.rects[k];
            const CommandExtent s = snapDamageToPixels({r.x, r.y, r.width, r.height, 1}, scale, width, height);
            if (s.present != 0) rects.push_back({s.x, s.y, s.width, s.height});
          }
          if (rects.size() < 2) rects.clear();
        }
      } else {
        // Without a valid region the damage is a single rectangle: all changes are joined first
        // and snapped once, so no list is produced on this path.
        CommandExtent u{};
        for (std::uint32_t k = 0; k < changes; ++k) u = unionOptionalRects(u, optional(changeAt, dw::kChangeSize * k));
        bounds = snapDamageToPixels(unionOptionalRects(u, overrideDamage), scale, width, height);
      }
      // Each blur becomes a plan entry holding just what the test reads: rectangle at 0, matrix at
      // 16, optional clip at 40, opacity at 60 and radius at 64. The positions are those of the
      // request's blur list, not of the frame's plan.
      std::vector<RenderPlanEntry> entries(blurs);
      for (std::uint32_t k = 0; k < blurs; ++k) {
        const std::uint8_t* b = blurAt + dw::kBlurSize * k;
        RenderPlanEntry& e = entries[k];
        e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
        e.command.blur.rect = {f32(b, 0), f32(b, 4), f32(b, 8), f32(b, 12)};
        e.transform = {f32(b, 16), f32(b, 20), f32(b, 24), f32(b, 28), f32(b, 32), f32(b, 36)};
        e.clip = optional(b, 40);
        e.opacity = f32(b, 60);
        e.command.blur.radius = f32(b, 64);
      }
      const float raster = f32(q, dw::kRasterScale);
      // Damage that a blur samples turns the frame into a full repaint. When there is a list, its
      // rectangles are tested one by one, so a blur lying in the gap between them is not hit
      // merely because the bounds span it; the first hit ends the calls.
      if (!rects.empty()) {
        for (const RenderRect& r : rects)
          full = full || blurSamplesDamage(entries.data(), blurs, {r.x, r.y, r.width, r.height, 1}, raster);
      } else {
        full = blurSamplesDamage(entries.data(), blurs, bounds, raster);
      }
    }
    // Comes after the blur test because that test can also set full. The rectangle list is dropped
    // so that the bounds are the sole damage: the viewport, turned to positive sides, or the scene
    // bounds when it has no area.
    if (full) {
      rects.clear();
      CommandExtent whole{0, 0, width, height, 1};
      if (whole.width < 0) whole.x += whole.width, whole.width = -whole.width;
      if (whole.height < 0) whole.y += whole.height, whole.height = -whole.height;
      bounds = whole.width > 0 && whole.height > 0 ? whole : optional(q, dw::kSceneBounds);
    }
  }
  put32(a, full ? 1 : 0);
  put32(a + 8, static_cast<std::uint32_t>(rects.size()));
  if (q[dw::kMode] != dw::kModePackets) put32(a + 4, 0);
  put32(a + 16, bounds.present);
  if (bounds.present != 0) putRect(a + 20, bounds);
  if (gFault == Fault::DamageReserved) a[40] = 1;
  // Behind the header come 16 bytes per rectangle, two flag bytes per previous packet and one per
  // current packet. With 2 rectangles, 3 previous and 4 current packets that is 32 + 6 + 4 = 42
  // bytes.
  std::uint8_t* out = a + dw::kAnswerHeader;
  for (const RenderRect& r : rects) putRect(out, {r.x, r.y, r.width, r.height, 1}), out += 16;
  // Match flags: seen and unchanged per previous packet, changed per current packet.
  std::unordered_map<std::uint64_t, std::uint64_t> nowById, beforeById;  // id -> content identity
  // Repeated ids are settled differently per side: assignment keeps the last current packet,
  // emplace keeps the first previous one. If id 5 is drawn now with contents 1 and then 2, a
  // previous packet with content 1 is flagged as seen but not as unchanged.
  for (const DrawPacket& n : now) nowById[n.objectId] = n.contentIdentity;
  for (const DrawPacket& b : before) beforeById.emplace(b.objectId, b.contentIdentity);
  for (std::uint32_t p = 0; p < previous; ++p) {
    const auto n = nowById.find(before[p].objectId);
    *out++ = n != nowById.end() ? 1 : 0;
    *out++ = n != nowById.end() && n->second == before[p].contentIdentity ? 1 : 0;
  }
  // A current packet is flagged 1 when its id is new or its content differs, and 0 only when the
  // id and content both match the kept previous packet.
  for (std::uint32_t i = 0; i < current; ++i) {
    const auto b = beforeById.find(now[i].objectId);
    *out++ = b != beforeById.end() && b->second == now[i].contentIdentity ? 0 : 1;
  }
  const std::size_t size = static_cast<std::size_t>(out - a);
  // The switch claims 16 bytes, the size of one rectangle, more than the flags and rectangles take
  // up.
  return gFault == Fault::DamageCount ? size + 16 : size;
}

// The walk of the built-in planner over commands rebuilt from the request: a known extent stands
// for its command as a fill_rect of that extent; the first text that needs native bounds is asked
// for, one at a time.
std::size_t planRender(const std::uint8_t* q, std::uint8_t* a) {
  // Every request is walked from its first command; nothing is kept from one call to the next.
  // Kind 0 sets a clip, 2 an opacity, 4 a transform, and 5 upward draws; other kinds below 5 are
  // passed on with their kind alone.
  const std::uint32_t count = u32(q, 4), capacity = u32(q, 8);
  std::vector<RenderCommand> commands;
  std::vector<std::uint32_t> source;
  std::memset(a, 0, rw::kStateSize);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = q + rw::kPlanHeader + rw::kCommandSize * i;
    const std::uint32_t kind = u32(e, 0), state = u32(e, 4);
    RenderCommand c{};
    c.kind = static_cast<std::uint8_t>(kind);
    if (kind == 0) c.clip.rect = {f32(e, 8), f32(e, 12), f32(e, 16), f32(e, 20)};
    if (kind == 2) c.opacity.opacity = f32(e, 8);
    if (kind == 4) c.transform = {f32(e, 24), f32(e, 28), f32(e, 32), f32(e, 36), f32(e, 40), f32(e, 44)};
    if (kind >= 5) {
      // Returns at the first text without bounds, giving its index in the request and a plan count
      // of 0. What was rebuilt so far is dropped. The NativeIndex switch answers the count, one
      // past the last command.
      if (state == rw::kNeedsNative) {
        put32(a + rw::kOutcome, rw::kNativeBounds);
        put32(a + rw::kNativeIndex, gFault == Fault::NativeIndex ? count : i);
        return rw::kStateSize;
      }
      // A skipped command enters neither list, so positions in the rebuilt list fall behind those
      // of the request, and source holds the way back. For a clip, a skipped draw and a known
      // draw, source is 0, 2; the draw gets element id 2, and source[2 - 1] gives request index 2.
      if (state != rw::kExtentKnown) continue;  // nothing to draw, no state to change
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
      c.fillRect.rect = {f32(e, 8), f32(e, 12), f32(e, 16), f32(e, 20)};
      c.fillRect.elementId = commands.size() + 1;  // names the stand-in, so its entry finds its command
    }
    commands.push_back(c);
    source.push_back(i);
  }
  // The spare entry keeps the vector non-empty when the capacity is 0. The planner is still told
  // the true capacity, so it reports a full list at the right point.
  std::vector<RenderPlanEntry> entries(capacity + 1);
  const RenderPlanResult r = planRenderCommands(commands.data(), commands.size(), entries.data(), capacity);
  const std::uint32_t outcome = r.status == PlatformError::RenderStackOverflow    ? rw::kOverflow
                                : r.status == PlatformError::RenderStackUnderflow ? rw::kUnderflow
                                : r.status == PlatformError::RenderListFull       ? rw::kPlanFull
                                                                                  : rw::kDone;
  // An overflow, an underflow or a full plan answers no entries at all, even if the planner had
  // placed some before it stopped.
  const std::uint32_t planned = outcome == rw::kDone ? static_cast<std::uint32_t>(r.count) : 0;
  put32(a + rw::kPlanCount, planned);
  put32(a + rw::kOutcome, outcome);
  // The state reports opacity 1 and the identity transform: the ones sit in the first and fourth
  // matrix slots, and the remaining slots are zero from the clear above. These writes do not
  // depend on the outcome.
  putF(a + rw::kOpacity, 1);
  putF(a + rw::kTransform, 1), putF(a + rw::kTransform + 12, 1);
  put32(a + rw::kScenePresent, r.sceneBounds.present);
  if (r.sceneBounds.present != 0) putRect(a + rw::kScene, r.sceneBounds);
  for (std::uint32_t k = 0; k < planned; ++k) {
    const RenderPlanEntry& e = entries[k];
    std::uint8_t* at = a + rw::kStateSize + rw::kEntrySize * k;
    put32(at, source[e.command.fillRect.elementId - 1]);
    putF(at + rw::kEntryOpacity, e.opacity);
    put32(at + rw::kEntryClipPresent, e.clip.present);
    if (e.clip.present != 0) putRect(at + rw::kEntryClip, e.clip);
    const RenderTransform& t = e.transform;
    const float m[6] = {t.a, t.b, t.c, t.d, t.e, t.f};
    for (int v = 0; v < 6; ++v) putF(at + rw::kEntryTransform + 4 * v, m[v]);
    putRect(at + rw::kEntryBounds, e.deviceBounds);
  }
  // Overwrites the first entry's source with the command count, an index one past the last
  // command.
  if (gFault == Fault::PlanSource && planned != 0) put32(a + rw::kStateSize, count);
  if (gFault == Fault::RenderStateShort) return rw::kStateSize - 1;
  return rw::kStateSize + rw::kEntrySize * planned;
}

// Entries are rebuilt with what the request carries for batching: kind, paint tag, opacity, clip
// and device bounds. The bounds are marked as present in each case; the clip has its own presence
// word.
std::size_t batchRender(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t count = u32(q, 4), capacity = u32(q, 8);
  std::vector<RenderPlanEntry> entries(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = q + rw::kBatchHeader + rw::kBatchEntrySize * i;
    RenderPlanEntry& p = entries[i];
    p.command.kind = static_cast<std::uint8_t>(u32(e, 0));
    const auto tag = static_cast<std::uint8_t>(u32(e, 4));
    // The paint tag sits in a different member for each kind, so it must be stored where the
    // planner looks for that kind. For kinds other than 5 to 8 the tag from the request is
    // dropped.
    switch (p.command.kind) {
      case 5: p.command.fillRect.paint.tag = tag; break;
      case 6: p.command.strokeRect.paint.tag = tag; break;
      case 7: p.command.fillRoundedRect.paint.tag = tag; break;
      case 8: p.command.line.paint.tag = tag; break;
      default: break;
    }
    p.opacity = f32(e, 8);
    p.clip = optional(e, 12);
    p.deviceBounds = {f32(e, 32), f32(e, 36), f32(e, 40), f32(e, 44), 1};
  }
  std::vector<RenderBatch> batches(capacity);
  BatchList list{batches.data(), capacity, 0};
  const bool full = planRenderBatches(entries.data(), count, list) == PlatformError::RenderBatchListFull;
  std::memset(a, 0, rw::kBatchAnswerHeader);
  // A full list is answered as zero batches plus the flag, so a partial list cannot be mistaken
  // for a complete one.
  const std::uint32_t n = full ? 0 : static_cast<std::uint32_t>(list.count);
  put32(a, n);
  put32(a + 4, full ? rw::kBatchesFull : 0);
  // The word at 12 and the 16 bytes at 16 of the request are returned unchanged, in bytes 8 to 27
  // of the answer.
  put32(a + 8, u32(q, 12));
  std::memcpy(a + 12, q + 16, 16);
  for (std::uint32_t k = 0; k < n; ++k) {
    const RenderBatch& b = batches[k];
    std::uint8_t* at = a + rw::kBatchAnswerHeader + rw::kBatchSize * k;
    put32(at, b.kind), put32(at + 4, static_cast<std::uint32_t>(b.first)), put32(at + 8, static_cast<std::uint32_t>(b.count));
    putF(at + 12, b.opacity);
    put32(at + 16, b.clip.present);
    if (b.clip.present != 0) putRect(at + 20, b.clip);
    putRect(at + 36, {b.bounds.x, b.bounds.y, b.bounds.width, b.bounds.height, 1});
  }
  // Makes the first batch start at entry 1, whatever start was planned for it.
  if (gFault == Fault::BatchRange && n != 0) put32(a + rw::kBatchAnswerHeader + 4, 1);
  // The count and the length shrink together, so the answer stays well formed; what it lacks is
  // the last batch, leaving the entries of that batch uncovered.
  if (gFault == Fault::BatchIncomplete && n != 0) {
    put32(a, n - 1);
    return rw::kBatchAnswerHeader + rw::kBatchSize * (n - 1);
  }
  return rw::kBatchAnswerHeader + rw::kBatchSize * n;
}

// A cache step: the built-in reconciliation over the decoded keys, answered as item sources.
template <class Key>
std::size_t reconcileFamily(const std::uint8_t* q, std::uint8_t* a) {
  namespace cw = cache_wire;
  // Current keys come first in the request and previous ones after them, so previous key p is
  // record current + p. The key type picks both the decoding overload and the comparison used by
  // the reconciliation.
  const std::uint32_t current = u32(q, cw::kCurrent), previous = u32(q, cw::kPrevious);
  std::vector<Key> keys(current);
  std::vector<RetainedEntry<Key>> before(previous);
  for (std::uint32_t j = 0; j < current; ++j) decodeCacheKey(q + cw::kHeader + cw::kRecordSize * j, keys[j]);
  for (std::uint32_t p = 0; p < previous; ++p)
    decodeCacheKey(q + cw::kHeader + cw::kRecordSize * (current + p), before[p].key);
  // One spare element each keeps the storage non-empty at capacity 0, while the lists below carry
  // the capacities exactly as requested.
  std::vector<RetainedEntry<Key>> retained(u32(q, cw::kRetainedCapacity) + 1);
  std::vector<CacheAction<Key>> actions(u32(q, cw::kActionCapacity) + 1);
  RetainedCacheLists<Key> lists;
  lists.previous = before.data();
  lists.previousCount = previous;
  lists.retained = retained.data();
  lists.retainedCapacity = u32(q, cw::kRetainedCapacity);
  lists.actions = actions.data();
  lists.actionCapacity = u32(q, cw::kActionCapacity);
  const PlatformError e = reconcileRetained<Key>(
      current, [&](std::uint64_t j) { return keys[j]; }, lists, 0, {PlatformError::DiffListFull, false});
  std::memset(a, 0, cw::kAnswerHeader);
  // Any failure of the reconciliation is answered with the word at 8 set and no items, leaving
  // both counts at 0.
  if (e != PlatformError::Success) return put32(a + 8, 1), cw::kAnswerHeader;
  put32(a, static_cast<std::uint32_t>(lists.retainedCount));
  put32(a + 4, static_cast<std::uint32_t>(lists.actionCount));
  std::uint8_t* at = a + cw::kAnswerHeader;
  // Each upload or retain is followed by its retained entry: the entries' sources are those items.
  for (std::uint64_t k = 0; k < lists.actionCount; ++k)
    if (actions[k].action != CacheActionKind::Evict) put32(at, static_cast<std::uint32_t>(actions[k].currentIndex)), at += 4;
  for (std::uint64_t k = 0; k < lists.actionCount; ++k) {
    const CacheAction<Key>& c = actions[k];
    const bool evict = c.action == CacheActionKind::Evict;
    put32(at, static_cast<std::uint32_t>(c.action));
    // Sources number the request's records, so an evicted entry is shifted past the current ones:
    // with 4 current keys, evicting previous entry 1 gives source 5. Uploads and retains name
    // their current index directly.
    put32(at + 4, static_cast<std::uint32_t>(evict ? current + c.previousIndex : c.currentIndex));
    put32(at + 8, c.hasPreviousIndex != 0 ? static_cast<std::uint32_t>(c.previousIndex) : cw::kNoPrevious);
    if (gFault == Fault::CacheAction && k == 0) put32(at, 2);
    at += cw::kActionSize;
  }
  // Replaces the first retained source with the number of current keys, which is the first index
  // beyond the current items.
  if (gFault == Fault::CacheSource && lists.retainedCount != 0) put32(a + cw::kAnswerHeader, current);
  return static_cast<std::size_t>(at - a);
}

// Six consecutive floats, 24 bytes, in the order a to f of the transform. Callers step over them
// by their own record layouts.
RenderTransform matrixAt(const std::uint8_t* at) {
  return {f32(at, 0), f32(at, 4), f32(at, 8), f32(at, 12), f32(at, 16), f32(at, 20)};
}

// Values are copied whether or not they are marked as present; the six presence bits say which
// ones count. They run opacity from, opacity to, matrix from, matrix to, rotation from, rotation
// to, so a presence of 3 means a motion of opacity alone.
CanvasMotion decodeMotion(const std::uint8_t* e) {
  CanvasMotion m{};
  m.elementId = u64(e, 0);
  m.startTimeNs = u64(e, 8);
  m.durationMs = u32(e, mw::kDuration);
  m.easing = static_cast<std::uint8_t>(u32(e, mw::kEasing));
  m.repeat = static_cast<std::uint8_t>(u32(e, mw::kRepeat));
  const std::uint32_t p = u32(e, mw::kPresence);
  m.springMass = f32(e, mw::kSpring), m.springStiffness = f32(e, mw::kSpring + 4), m.springDamping = f32(e, mw::kSpring + 8);
  m.opacityFrom = f32(e, mw::kOpacityFrom), m.hasOpacityFrom = p & 1;
  m.opacityTo = f32(e, mw::kOpacityTo), m.hasOpacityTo = (p >> 1) & 1;
  m.matrixFrom = matrixAt(e + mw::kMatrixFrom), m.hasMatrixFrom = (p >> 2) & 1;
  m.matrixTo = matrixAt(e + mw::kMatrixTo), m.hasMatrixTo = (p >> 3) & 1;
  m.rotationFromDegrees = f32(e, mw::kRotationFrom), m.hasRotationFrom = (p >> 4) & 1;
  m.rotationToDegrees = f32(e, mw::kRotationTo), m.hasRotationTo = (p >> 5) & 1;
  m.pivot = {f32(e, mw::kPivot), f32(e, mw::kPivot + 4)};
  return m;
}

// The slot is at 0, the element id at 8, the presence bits at 16 (1 for opacity, 2 for transform),
// the opacity at 20 and the matrix from 24. Bytes 4 to 7 stay zero from the clear. Opacity and
// matrix are written even when absent, so the bits must be read first.
void putOverrideItem(std::uint8_t* at, std::uint32_t slot, const RenderOverride& o) {
  std::memset(at, 0, mw::kItemSize);
  put32(at, slot);
  put64(at + 8, o.elementId);
  put32(at + 16, (o.hasOpacity != 0 ? 1u : 0u) | (o.hasTransform != 0 ? 2u : 0u));
  putF(at + 20, o.opacity);
  const float m[6] = {o.transform.a, o.transform.b, o.transform.c, o.transform.d, o.transform.e, o.transform.f};
  for (int v = 0; v < 6; ++v) putF(at + 24 + 4 * v, m[v]);
}

// Each motion slot sampled as the built-in sampling does; more than the capacity fills the list.
std::size_t sampleMotions(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t slots = u32(q, mw::kSlots), capacity = u32(q, mw::kCapacity);
  std::memset(a, 0, mw::kHeader);
  put32(a, 1);
  std::uint32_t n = 0;
  for (std::uint32_t k = 0; k < slots; ++k) {
    // Slots are sampled one at a time with a count of 1, so a result can be tied to its slot
    // number k. A slot that yields no override produces no item and leaves a gap in the slot
    // numbers, not in the list.
    const CanvasMotion m = decodeMotion(q + mw::kHeader + mw::kSlotSize * k);
    RenderOverride o{};
    std::uint64_t got = 0;
    (void)sampleCanvasMotions(&m, 1, u64(q, mw::kNow), &o, got);
    if (got == 0) continue;
    // Tested only after a slot has yielded an override, so a list that is exactly filled is not
    // reported as full. With capacity 2 and active slots 0, 2 and 3, items for 0 and 2 are
    // written, and slot 3 sets kFull while the count stays 2.
    if (n == capacity) {
      put32(a + 4, mw::kFull);
      break;
    }
    putOverrideItem(a + mw::kHeader + mw::kItemSize * n++, k, o);
  }
  put32(a + 8, n);
  return mw::kHeader + mw::kItemSize * n;
}

// Unlike decodeMotion, this reads opacity and matrix only when their bit is set; an absent one
// keeps its default from the value initialization, whatever bytes the request holds there.
RenderOverride decodeOverride(const std::uint8_t* at) {
  RenderOverride o{};
  o.elementId = u64(at, 0);
  const std::uint32_t p = u32(at, 8);
  o.hasOpacity = p & 1, o.hasTransform = (p >> 1) & 1;
  if (o.hasOpacity != 0) o.opacity = f32(at, 12);
  if (o.hasTransform != 0) o.transform = matrixAt(at + 16);
  return o;
}

// The built-in merge, answered as sources: a merged override an explicit one replaced names the
// last explicit override of its element.
std::size_t mergeOverrides(const std::uint8_t* q, std::uint8_t* a) {
  // Sampled motion overrides come first in the request and explicit ones follow, both from byte 32
  // on. The source numbers in the answer count through this joined list.
  const std::uint32_t motions = u32(q, 4), explicits = u32(q, 8);
  std::vector<RenderOverride> sampled, given;
  for (std::uint32_t k = 0; k < motions + explicits; ++k)
    (k < motions ? sampled : given).push_back(decodeOverride(q + 32 + mw::kOverrideSize * k));
  std::vector<RenderOverride> merged(kMaxRenderOverrides);
  std::uint64_t n = 0;
  const bool full = mergeRenderOverrides(sampled.data(), motions, given.data(), explicits, merged.data(), n) ==
                    PlatformError::RenderOverrideListFull;
  std::memset(a, 0, mw::kMergeAnswerHeader);
  if (full) return put32(a + 4, 1), mw::kMergeAnswerHeader;
  put32(a, static_cast<std::uint32_t>(n));
  for (std::uint64_t k = 0; k < n; ++k) {
    // A merged entry is taken to sit at its motion's position unless an explicit override has its
    // element id. The search does not stop at a match, so the last one wins: motions for 10 and 11
    // with two explicit overrides for 11 give entry 1 the source 2 + 1 = 3.
    std::uint32_t source = static_cast<std::uint32_t>(k);
    for (std::uint32_t e = 0; e < explicits; ++e)
      if (given[e].elementId == merged[k].elementId) source = motions + e;
    // Names an index one past the joined list for each merged entry.
    if (gFault == Fault::MergeSource) source = motions + explicits;
    put32(a + mw::kMergeAnswerHeader + 4 * k, source);
  }
  return mw::kMergeAnswerHeader + 4 * n;
}

std::size_t applyOverrides(const std::uint8_t* q, std::uint8_t* a) {
  // Previous overrides, current overrides, plan entries and departing elements lie back to back
  // from byte 32. One cursor runs through all four loops, so changing their order would decode one
  // section with another's layout.
  const std::uint32_t previous = u32(q, 4), current = u32(q, 8), entries = u32(q, 12), departing = u32(q, 16);
  const std::uint8_t* at = q + 32;
  std::vector<RenderOverride> before, now;
  for (std::uint32_t k = 0; k < previous; ++k, at += mw::kOverrideSize) before.push_back(decodeOverride(at));
  for (std::uint32_t k = 0; k < current; ++k, at += mw::kOverrideSize) now.push_back(decodeOverride(at));
  std::vector<RenderPlanEntry> plan(entries);
  for (std::uint32_t i = 0; i < entries; ++i, at += mw::kEntrySize) {
    RenderPlanEntry& e = plan[i];
    e.elementId = u64(at, 0);
    e.hasElementId = static_cast<std::uint8_t>(u32(at, 8));
    e.opacity = f32(at, 12);
    e.transform = matrixAt(at + 16);
    // Extent and device bounds have no presence word in the request and are marked as present;
    // only the clip can be absent.
    e.extent = {f32(at, 40), f32(at, 44), f32(at, 48), f32(at, 52), 1};
    e.deviceBounds = {f32(at, 56), f32(at, 60), f32(at, 64), f32(at, 68), 1};
    e.clip = optional(at, 72);
  }
  std::vector<DepartingElement> gone(departing);
  for (std::uint32_t k = 0; k < departing; ++k, at += mw::kDepartingSize) {
    const CommandExtent r = optional(at, 8);
    gone[k] = {u64(at, 0), {r.x, r.y, r.width, r.height}, r.present};
  }
  // The current overrides are passed before the previous ones, the reverse of their order in the
  // request. The plan is changed in place, and the loop below reads the results from it.
  const OverrideOutcome o = applyRenderOverrides(plan.data(), entries, now.data(), current, before.data(), previous,
                                                 gone.data(), departing);
  std::memset(a, 0, mw::kApplyAnswerHeader);
  put32(a, entries);
  const CommandExtent rects[3] = {o.changeDamage, o.departingDamage, o.sceneBounds};
  // Each of the three rectangles takes 20 bytes, a presence word and four floats, so the second
  // has its word at 24 and its floats at 28. An absent one leaves zeros.
  for (int k = 0; k < 3; ++k) {
    put32(a + 4 + 20 * k, rects[k].present);
    if (rects[k].present != 0) putRect(a + 8 + 20 * k, rects[k]);
  }
  if (gFault == Fault::ApplyPresence) put32(a + 4, 2);
  // All entries are answered in request order, so an entry is identified by position alone. Each
  // holds its opacity, the matrix from byte 4 and the bounds from 28, which are zeroed when the
  // overrides left it without bounds.
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint8_t* out = a + mw::kApplyAnswerHeader + mw::kApplyEntrySize * i;
    const RenderPlanEntry& e = plan[i];
    putF(out, e.opacity);
    const float m[6] = {e.transform.a, e.transform.b, e.transform.c, e.transform.d, e.transform.e, e.transform.f};
    for (int v = 0; v < 6; ++v) putF(out + 4 + 4 * v, m[v]);
    if (e.deviceBounds.present != 0) putRect(out + 28, e.deviceBounds);
    else std::memset(out + 28, 0, 16);
  }
  return mw::kApplyAnswerHeader + mw::kApplyEntrySize * entries;
}

// The atlas of the draw_text commands the request describes, as the built-in atlas lists it.
std::size_t planAtlas(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t texts = u32(q, 4), capacity = u32(q, 8);
  std::vector<RenderCommand> commands(texts);
  std::vector<std::vector<PositionedGlyph>> glyphs(texts);
  std::vector<std::uint32_t> source(texts);
  // Fixed-size records come first. Behind them each text has its glyphs followed directly by its
  // text bytes, without padding, so the cursor must pass both before the next text. A text with 3
  // glyphs and 5 bytes moves it by 3 glyph records plus 5.
  const std::uint8_t* at = q + tw::kAtlasHeader + tw::kAtlasCommandSize * texts;
  for (std::uint32_t k = 0; k < texts; ++k) {
    const std::uint8_t* r = q + tw::kAtlasHeader + tw::kAtlasCommandSize * k;
    source[k] = u32(r, 0);
    RenderCommand& c = commands[k];
    c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
    TextSource& t = c.text.source;
    t.face = u64(r, 8), t.size = f32(r, 16), t.originX = f32(r, 20), t.originY = f32(r, 24);
    for (std::uint32_t g = 0; g < u32(r, 28); ++g, at += tw::kAtlasGlyphSize)
      glyphs[k].push_back({u64(at, 8), 0, 0, u32(at, 0), f32(at, 16), f32(at, 20), 0});
    // Taken after the last glyph is added, since growing the vector would move its storage and
    // leave the pointer dangling. The text pointer refers to the request itself, so these commands
    // are valid only during this call.
    t.glyphs = glyphs[k].data();
    t.glyphCount = glyphs[k].size();
    t.text = reinterpret_cast<const char*>(at);
    t.textLength = u32(r, 32);
    at += t.textLength;
  }
  std::vector<GlyphAtlasEntry> entries(capacity);
  TextList<GlyphAtlasEntry> atlas{entries.data(), capacity, 0};
  const bool full = planGlyphAtlas(commands.data(), texts, atlas) == PlatformError::GlyphAtlasListFull;
  std::memset(a, 0, tw::kAtlasAnswerHeader);
  if (full) return put32(a + 4, 1), tw::kAtlasAnswerHeader;
  put32(a, static_cast<std::uint32_t>(atlas.count));
  for (std::uint64_t k = 0; k < atlas.count; ++k) {
    std::uint8_t* e = a + tw::kAtlasAnswerHeader + tw::kAtlasEntrySize * k;
    const GlyphAtlasEntry& g = entries[k];
    putF(e, g.key.fontSize), put32(e + 4, g.key.glyph), put64(e + 8, g.key.faceId);
    put32(e + 16, gFault == Fault::AtlasBin ? 4 : g.key.xBin), put32(e + 20, g.key.yBin);
    // The atlas reports a position among the texts rebuilt here; source turns it back into the
    // number the request gave that command.
    put32(e + 24, source[g.commandIndex]);
    put32(e + 28, static_cast<std::uint32_t>(gFault == Fault::AtlasGlyph ? 1000 : g.position));
  }
  return tw::kAtlasAnswerHeader + tw::kAtlasEntrySize * atlas.count;
}

// The timed reconciliation of the glyph and text layout caches: items renew or upload, idle
// previous entries stay inside the retention window, the rest are evicted.
template <class Key, class Decode>
std::size_t reconcileTimedCache(const std::uint8_t* q, std::uint8_t* a, Decode decode) {
  // Items come first in the entry array and previous entries after them, so previous entry j is
  // entry items + j. Items are settled before previous ones, which gives them first claim on the
  // retained capacity.
  const std::uint32_t items = u32(q, 4), previous = u32(q, 8), retainedCapacity = u32(q, 12),
                      actionCapacity = u32(q, 16);
  const std::uint64_t serial = u64(q, tw::kSerial), window = u64(q, tw::kWindow);
  auto entry = [&](std::uint32_t k) { return q + tw::kCacheHeader + tw::kCacheEntrySize * k; };
  std::vector<Key> kept;
  std::vector<std::uint32_t> sources;
  // One answered action: 0 uploads, 1 keeps or renews, 2 evicts. The source counts through the
  // joined entry array, while previous counts within the previous entries alone.
  struct Act {
    std::uint32_t action, source, previous;
  };
  std::vector<Act> acts;
  // Returns an offset from the start of the searched range, or the range's length when the key is
  // missing. Callers therefore test j < previous to learn whether it was found.
  auto find = [&](const Key& key, std::uint32_t from, std::uint32_t n) -> std::uint32_t {
    for (std::uint32_t k = from; k < from + n; ++k)
      if (decode(entry(k)) == key) return k - from;
    return n;
  };
  auto keptHas = [&](const Key& key) {
    for (const Key& k : kept)
      if (k == key) return true;
    return false;
  };
  bool full = false;
  for (std::uint32_t i = 0; i < items && !full; ++i) {
    const Key key = decode(entry(i));
    // A key repeated among the items is handled once, at its first appearance. The test precedes
    // the capacity check, so a repeat cannot make a list full.
    if (keptHas(key)) continue;
    const std::uint32_t j = find(key, items, previous);
    if (kept.size() == retainedCapacity || acts.size() == actionCapacity) {
      full = true;
      break;
    }
    kept.push_back(key);
    sources.push_back(i);
    acts.push_back({j < previous ? 1u : 0u, i, j < previous ? j : tw::kNoPrevious});
  }
  for (std::uint32_t j = 0; j < previous && !full; ++j) {
    const Key key = decode(entry(items + j));
    if (keptHas(key)) continue;
    const std::uint64_t used = u64(entry(items + j), tw::kLastUsed);
    // Ages are unsigned, so a last use later than the serial wraps to a huge number; the test used
    // < serial keeps such an entry. With serial 100 and window 10, last use 89 is evicted (11 >
    // 10), 90 stays, and 103 is not treated as old. A window of 0 evicts all idle entries.
    const bool evict = window == 0 || (serial - used > window && used < serial) || kept.size() == retainedCapacity;
    // Only the action capacity can make this loop fail. Running out of retained capacity evicts
    // the idle entry instead, whereas for an item it makes the whole step full.
    if (acts.size() == actionCapacity) {
      full = true;
      break;
    }
    if (!evict) kept.push_back(key), sources.push_back(items + j);
    acts.push_back({evict ? 2u : 1u, items + j, j});
  }
  std::memset(a, 0, tw::kCacheAnswerHeader);
  if (full) return put32(a + 8, 1), tw::kCacheAnswerHeader;
  put32(a, static_cast<std::uint32_t>(sources.size()));
  put32(a + 4, static_cast<std::uint32_t>(acts.size()));
  std::uint8_t* at = a + tw::kCacheAnswerHeader;
  // Retained sources are written as one block ahead of the actions, so the start of the actions
  // depends on the first count in the header.
  for (std::uint32_t s : sources) put32(at, s), at += 4;
  for (const Act& k : acts) {
    put32(at, gFault == Fault::TextCacheAction ? 3 : k.action), put32(at + 4, k.source), put32(at + 8, k.previous);
    at += tw::kCacheActionSize;
  }
  return static_cast<std::size_t>(at - a);
}

// Glyph entries are matched by their key alone, not by the other fields the decoding yields. Any
// kind other than the glyph kind is decoded as a text layout.
std::size_t reconcileTextCache(const std::uint8_t* q, std::uint8_t* a) {
  if (q[1] == tw::kGlyphKind)
    return reconcileTimedCache<GlyphKey>(q, a, [](const std::uint8_t* e) { return decodeGlyphEntry(e).key; });
  return reconcileTimedCache<TextLayoutCacheKey>(q, a, [](const std::uint8_t* e) { return decodeLayoutEntry(e); });
}

// The path and effect plans over entries and commands rebuilt from the request at their own
// positions (the positions between hold commands these plans pass over).
std::size_t planVectors(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t items = u32(q, 4), capacity = u32(q, 8);
  std::memset(a, 0, vw::kHeader);
  if (q[2] == vw::kPaths) {
    std::vector<RenderPlanEntry> plan;
    std::vector<std::vector<PathElement>> elements(items);
    const std::uint8_t* element = q + vw::kHeader + vw::kPathItem * items;
    for (std::uint32_t k = 0; k < items; ++k) {
      const std::uint8_t* it = q + vw::kHeader + vw::kPathItem * k;
      const std::uint32_t index = u32(it, 0);
      // Entries are put at the index the request gives, so plan indices in the answer need no
      // translation. Items at 2 and 5 make a plan of 6 with four unfilled positions. The resize
      // must come before the reference is taken, since it may move the entries.
      if (plan.size() <= index) plan.resize(index + 1, RenderPlanEntry{});
      RenderPlanEntry& e = plan[index];
      for (std::uint32_t n = 0; n < u32(it, 68); ++n, element += vw::kElementSize) {
        PathElement p{};
        p.verb = static_cast<std::uint8_t>(u32(element, 0));
        for (int v = 0; v < 3; ++v) p.points[v] = {f32(element, 4 + 8 * v), f32(element, 8 + 8 * v)};
        elements[k].push_back(p);
      }
      // The path borrows the element storage, so it is formed after the last element was added.
      // The outer vector has its full size from the start and does not move the lists of earlier
      // items.
      const RenderPath path{elements[k].data(), elements[k].size()};
      if (u32(it, 4) == 1) {
        e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::StrokePath);
        e.command.strokePath.path = path;
        e.command.strokePath.strokeWidth = f32(it, 64);
      } else {
        e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::FillPath);
        e.command.fillPath.path = path;
      }
      e.hasElementId = static_cast<std::uint8_t>(u32(it, 8));
      e.elementId = u64(it, 16);
      e.deviceBounds = {f32(it, 24), f32(it, 28), f32(it, 32), f32(it, 36), 1};
      e.transform = matrixAt(it + 40);
    }
    // Positions no item filled get a kind the path plan passes over. The test relies on both path
    // kinds having low four bits of 9 or more, so filled entries are left alone.
    for (RenderPlanEntry& e : plan)
      if ((e.command.kind & 15) < 9) e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip);
    std::vector<PathGeometryEntry> entries(capacity);
    PlanList<PathGeometryEntry> list{entries.data(), capacity, 0};
    const bool full = planPathGeometry(plan.data(), plan.size(), list) == PlatformError::PathGeometryListFull;
    // A full list still answers the entries that fitted, with the word at 4 set to 1 to tell that
    // the plan is incomplete.
    put32(a, static_cast<std::uint32_t>(list.count));
    put32(a + 4, full ? 1 : 0);
    for (std::uint64_t k = 0; k < list.count; ++k) {
      std::uint8_t* e = a + vw::kHeader + vw::kPathEntry * k;
      const PathGeometryEntry& g = entries[k];
      std::memset(e, 0, vw::kPathEntry);
      put32(e, static_cast<std::uint32_t>(g.planIndex)), put32(e + 4, g.stroke), put32(e + 8, g.hasElementId);
      put64(e + 16, g.hasElementId != 0 ? g.elementId : 0);
      putRect(e + 24, {g.bounds.x, g.bounds.y, g.bounds.width, g.bounds.height, 1});
      // The eight counts occupy bytes 40 to 71 in this order, each narrowed to 32 bits. PathCount
      // then zeroes the first of them, the element count, in each entry.
      const std::uint64_t counts[8] = {g.elementCount, g.subpathCount, g.lineCount, g.quadraticCount,
                                       g.cubicCount, g.segmentCount, g.vertexCount, g.indexCount};
      for (int v = 0; v < 8; ++v) put32(e + 40 + 4 * v, static_cast<std::uint32_t>(counts[v]));
      if (gFault == Fault::PathCount) put32(e + 40, 0);
      putF(e + 72, g.strokeWidth);
      put64(e + 80, g.key);
    }
    return vw::kHeader + vw::kPathEntry * list.count;
  }
  std::vector<RenderCommand> commands;
  for (std::uint32_t k = 0; k < items; ++k) {
    const std::uint8_t* it = q + vw::kHeader + vw::kEffectItem * k;
    const std::uint32_t index = u32(it, 0);
    RenderCommand pop{};
    pop.kind = static_cast<std::uint8_t>(RenderCommandKind::PopClip);
    // New positions are filled with PopClip as the list grows, so no later pass over the gaps is
    // needed as in the path branch. An item then overwrites its own position.
    if (commands.size() <= index) commands.resize(index + 1, pop);
    RenderCommand& c = commands[index];
    const RenderRect rect{f32(it, 16), f32(it, 20), f32(it, 24), f32(it, 28)};
    // Both kinds share one record layout: the word at 4 tells them apart, the element id is at 8
    // and the rectangle at 16. A blur takes its radius from byte 56 and leaves the shadow values
    // unread.
    if (u32(it, 4) == 1) {
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::Blur);
      c.blur = {u64(it, 8), rect, f32(it, 56)};
    } else {
      c.kind = static_cast<std::uint8_t>(RenderCommandKind::Shadow);
      c.shadow = {u64(it, 8), rect, {f32(it, 32), f32(it, 36), f32(it, 40), f32(it, 44)}, f32(it, 48), f32(it, 52),
                  f32(it, 56), f32(it, 60), {f32(it, 64), f32(it, 68), f32(it, 72), f32(it, 76)}};
    }
  }
  std::vector<VisualEffectEntry> entries(capacity);
  PlanList<VisualEffectEntry> list{entries.data(), capacity, 0};
  const bool full = planVisualEffects(commands.data(), commands.size(), list) == PlatformError::VisualEffectListFull;
  put32(a, static_cast<std::uint32_t>(list.count));
  put32(a + 4, full ? 1 : 0);
  for (std::uint64_t k = 0; k < list.count; ++k) {
    // Answer records have the size of request records, but byte 64 now holds the 8-byte key where
    // a shadow request has its colour. The word at 72 stays zero unless EffectKey sets it.
    std::uint8_t* e = a + vw::kHeader + vw::kEffectItem * k;
    const VisualEffectEntry& v = entries[k];
    std::memset(e, 0, vw::kEffectItem);
    put32(e, static_cast<std::uint32_t>(v.commandIndex)), put32(e + 4, v.blurFlag);
    put64(e + 8, v.hasElementId != 0 ? v.elementId : 0);
    putRect(e + 16, v.extent);
    putF(e + 32, v.radii.topLeft), putF(e + 36, v.radii.topRight), putF(e + 40, v.radii.bottomRight);
    putF(e + 44, v.radii.bottomLeft), putF(e + 48, v.offsetX), putF(e + 52, v.offsetY);
    putF(e + 56, v.blur), putF(e + 60, v.spread);
    put64(e + 64, v.key);
    if (gFault == Fault::EffectKey) put32(e + 72, 1);
  }
  return vw::kHeader + vw::kEffectItem * list.count;
}

// The image plan: the pixel bytes of every drawn image without a content hash are read first, in
// chunks, then the built-in plan is answered over a table holding the bytes read.
std::map<std::uint32_t, std::vector<std::uint8_t>> gImageBytes;
// The table record whose bytes were asked for last. The next request brings a chunk without going
// through the search again, so this must survive between the two calls.
std::uint32_t gReadRecord = 0;
std::vector<std::uint32_t> gChunks;  // the chunk lengths of the last image plan

std::size_t planImagesAnswer(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t items = u32(q, 4), capacity = u32(q, 8), records = u32(q, rsw::kRecordsAt);
  auto item = [&](std::uint32_t k) { return q + rsw::kHeader + rsw::kImageItemSize * k; };
  auto record = [&](std::uint32_t k) { return q + rsw::kHeader + rsw::kImageItemSize * (items + k); };
  // Behind the items and records lies a block whose length is given at kPreviousAt, and the new
  // chunk follows that block. The offset of the chunk therefore depends on all three sizes.
  const std::size_t base = rsw::kHeader + rsw::kImageItemSize * (items + records);
  // A request without a chunk starts a new plan and drops the bytes and chunk lengths of the one
  // before. A request with a chunk continues it, appending to the record asked for last, so chunks
  // must arrive in the order they were asked for.
  if (u32(q, rsw::kChunkAt) == 0) {
    gImageBytes.clear();
    gChunks.clear();
  } else {
    gChunks.push_back(u32(q, rsw::kChunkAt));
    const std::uint8_t* chunk = q + base + u32(q, rsw::kPreviousAt);
    gImageBytes[gReadRecord].insert(gImageBytes[gReadRecord].end(), chunk, chunk + u32(q, rsw::kChunkAt));
  }
  std::memset(a, 0, rsw::kHeader);
  for (std::uint32_t k = 0; k < items; ++k) {
    for (std::uint32_t t = 0; t < records; ++t) {
      // An item needs a read only if the record with its image id has a zero content hash. Records
      // with a hash are passed over and keep a null byte pointer in the table below.
      if (u64(record(t), 0) != u64(item(k), 16) || u64(record(t), 24) != 0) continue;
      const std::uint32_t have = static_cast<std::uint32_t>(gImageBytes[t].size());
      // Asks again until the record's length is reached. For 1000 bytes delivered in chunks of 600
      // and 400, the offsets asked for are 0 and 600; then the record is complete and the search
      // goes on with the next item.
      if (have >= u32(record(t), 32)) break;
      gReadRecord = t;
      // The word at 4 is 2 for a read request, followed by item, record and byte offset.
      // ImageReadBack answers item 0 and offset 0 once some bytes have arrived, asking for the
      // start again.
      put32(a + 4, 2), put32(a + 8, gFault == Fault::ImageReadBack && have != 0 ? 0 : k), put32(a + 12, t);
      put32(a + 16, gFault == Fault::ImageReadBack && have != 0 ? 0 : have);
      return rsw::kHeader;
    }
  }
  std::vector<ImageTableEntry> table(records);
  for (std::uint32_t t = 0; t < records; ++t) {
    const std::uint8_t* r = record(t);
    table[t] = {u64(r, 0), u64(r, 8), u64(r, 16), u64(r, 24), u32(r, 32), 0,
                gImageBytes.count(t) != 0 ? gImageBytes[t].data() : nullptr, 0};
  }
  // Taken from the last item, so the items must come in rising plan order. A last index of 7
  // passes 8 entries to the planner; plan entries after the last image are left out.
  const std::uint32_t planCount = items == 0 ? 0 : u32(item(items - 1), 0) + 1;
  std::vector<ImagePlanEntry> entries(capacity);
  PlanList<ImagePlanEntry> list{entries.data(), capacity, 0};
  const bool full = planImages(gPlan, planCount, table.data(), records, list) == PlatformError::ImageListFull;
  put32(a, static_cast<std::uint32_t>(list.count));
  put32(a + 4, full ? 1 : 0);
  for (std::uint64_t k = 0; k < list.count; ++k) {
    std::uint8_t* e = a + rsw::kHeader + rsw::kImageEntrySize * k;
    const ImagePlanEntry& x = entries[k];
    std::memset(e, 0, rsw::kImageEntrySize);
    // The first record with the image id is named as the source. All ones remain if no record has
    // it, which cannot be confused with record 0.
    std::uint32_t source = 0xFFFFFFFFu;
    for (std::uint32_t t = 0; t < records && source == 0xFFFFFFFFu; ++t)
      if (table[t].id == x.imageId) source = t;
    put64(e, x.imageId), put32(e + 8, static_cast<std::uint32_t>(x.planIndex)), put32(e + 12, x.hasElementId);
    put64(e + 16, x.hasElementId != 0 ? x.elementId : 0);
    put32(e + 24, static_cast<std::uint32_t>(x.useCount));
    put64(e + 32, x.width), put64(e + 40, x.height), put32(e + 48, source);
    putRect(e + 52, {x.bounds.x, x.bounds.y, x.bounds.width, x.bounds.height, 1});
    put64(e + 68, x.key);
  }
  return rsw::kHeader + rsw::kImageEntrySize * list.count;
}

// The layer and resource plans as the built-in stages plan them; a text not yet measured is asked
// for first, one at a time.
std::size_t planResources(const std::uint8_t* q, std::uint8_t* a) {
  // The same three states are answered in the word at 4 by these stages: 0 for a finished plan, 1
  // for a full list and 2 for a request for more input. Layers are planned from gPlan, resources
  // from gCommands.
  const std::uint32_t items = u32(q, 4), capacity = u32(q, 8);
  if (q[2] == rsw::kImages) return planImagesAnswer(q, a);
  std::memset(a, 0, rsw::kHeader);
  auto item = [&](std::uint32_t k) { return q + rsw::kHeader + rsw::kItemSize * k; };
  if (q[2] == rsw::kLayers) {
    std::vector<LayerEntry> layers(capacity);
    PlanList<LayerEntry> list{layers.data(), capacity, 0};
    const bool full = planLayers(gPlan, items, list) == PlatformError::LayerListFull;
    put32(a, static_cast<std::uint32_t>(list.count));
    put32(a + 4, full ? 1 : 0);
    for (std::uint64_t k = 0; k < list.count; ++k) {
      std::uint8_t* e = a + rsw::kHeader + rsw::kLayerSize * k;
      const LayerEntry& l = layers[k];
      std::memset(e, 0, rsw::kLayerSize);
      put32(e, static_cast<std::uint32_t>(l.firstPlanIndex)), put32(e + 4, static_cast<std::uint32_t>(l.entryCount));
      put32(e + 8, l.hasElementId), put64(e + 16, l.hasElementId != 0 ? l.elementId : 0);
      putRect(e + 24, {l.bounds.x, l.bounds.y, l.bounds.width, l.bounds.height, 1});
      // Copied byte for byte from the item of the layer's first entry, not recomputed, so the
      // floats come back with identical bits. This relies on item k describing plan entry k.
      std::memcpy(e + 40, item(static_cast<std::uint32_t>(l.firstPlanIndex)) + 64, 48);  // opacity, clip, transform
      if (gFault == Fault::LayerOpacity) putF(e + 40, 0.123f);
      put64(e + 88, l.key);
    }
    return rsw::kHeader + rsw::kLayerSize * list.count;
  }
  // Runs before any planning and names the lowest item still in state 2. The plan is made only
  // once a request arrives with no such item left.
  for (std::uint32_t k = 0; k < items; ++k)
    if (u32(item(k), rsw::kExtentStateAt) == 2) {
      put32(a + 4, 2), put32(a + 8, k);
      return rsw::kHeader;
    }
  std::vector<RenderResourceEntry> entries(capacity);
  PlanList<RenderResourceEntry> list{entries.data(), capacity, 0};
  // The item count serves as the command count, so the items have to match gCommands one to one
  // from its start.
  const bool full = planRenderResources(gCommands, items, list) == PlatformError::RenderResourceListFull;
  put32(a, static_cast<std::uint32_t>(list.count));
  put32(a + 4, full ? 1 : 0);
  for (std::uint64_t k = 0; k < list.count; ++k) {
    std::uint8_t* e = a + rsw::kHeader + rsw::kResourceSize * k;
    const RenderResourceEntry& x = entries[k];
    std::memset(e, 0, rsw::kResourceSize);
    put32(e, x.tag), put32(e + 4, static_cast<std::uint32_t>(x.commandIndex)), put32(e + 8, x.hasElementId);
    put32(e + 12, x.extent.present);
    put64(e + 16, x.hasElementId != 0 ? x.elementId : 0);
    if (gFault == Fault::ResourceId) put64(e + 16, 0x999);
    if (x.extent.present != 0) putRect(e + 24, x.extent);
    put64(e + 40, x.firstDetail), put64(e + 48, x.secondDetail);
    put32(e + 56, static_cast<std::uint32_t>(x.stopCount)), put32(e + 60, static_cast<std::uint32_t>(x.glyphCount));
    put32(e + 64, static_cast<std::uint32_t>(x.textLength));
    put64(e + 72, x.key);
  }
  return rsw::kHeader + rsw::kResourceSize * list.count;
}

// The single entry point for all questions. It returns the number of answer bytes, and 0 for an
// operation without a handler.
std::size_t frameProgram(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Some operations are told by their first byte alone, because the second carries something else,
  // such as the cache kind reconcileTextCache reads. The others are two bytes, low byte first:
  // 0x34 followed by 0x12 gives 0x1234.
  const std::uint16_t op = q[0] == dw::kOperation || q[0] == tw::kCacheOperation || (q[0] == rw::kPlanOperation && q[1] == 0)
                               ? q[0]
                               : static_cast<std::uint16_t>(q[0] | q[1] << 8);
  gAsked.push_back(op);
  switch (op) {
    case c::kOperation: return coordinate(q, a);
    case so::kOperation: return observe(q, length, a);
    case gw::kOperation: return planGpu(q, a);
    case dw::kOperation: return damage(q, a);
    case pw::kOperation: return preparePackets(q, length, a);
    case rw::kPlanOperation: return planRender(q, a);
    case rw::kBatchOperation: return batchRender(q, a);
    case mw::kOperation: return sampleMotions(q, a);
    case tw::kAtlasOperation: return planAtlas(q, a);
    case vw::kOperation: return planVectors(q, a);
    case rsw::kOperation: return planResources(q, a);
    case tw::kCacheOperation: return reconcileTextCache(q, a);
    case mw::kMergeOperation: return mergeOverrides(q, a);
    case mw::kApplyOperation: return applyOverrides(q, a);
    // The family number in the tag fixes the key type, and with it how the records are decoded and
    // compared. A new family needs its own case here, or its requests end in the default and
    // return 0.
    case cacheFamilyTag(0): return reconcileFamily<PipelineKey>(q, a);
    case cacheFamilyTag(1): return reconcileFamily<PathGeometryKey>(q, a);
    case cacheFamilyTag(2): return reconcileFamily<ImageKey>(q, a);
    case cacheFamilyTag(3): return reconcileFamily<LayerKey>(q, a);
    case cacheFamilyTag(4): return reconcileFamily<RenderResourceKey>(q, a);
    case cacheFamilyTag(5): return reconcileFamily<VisualEffectKey>(q, a);
    default: return 0;
  }
}

}  // namespace ui::frame::frame_testing
