// Divisions: sizes and wire helpers; render planning; render batches.
#include "ui/frame/render_hooks.h"

#include <cstring>
#include <span>

#include "ui/frame/commands/render_command_list.h"
#include "ui/frame/frame_hooks.h"
#include "ui/text/command_extent.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace rw = render_wire;

std::uint64_t smaller(std::uint64_t a, std::uint64_t b) noexcept { return a < b ? a : b; }

// Narrows a count or length to the 32 bits a request field holds. 0xFFFFFFFF still passes;
// 0x100000000 would be sent as 0, so it ends the process instead.
std::uint32_t wire(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("render planning wire integer overflow");
  return static_cast<std::uint32_t>(v);
}

void putRect(std::uint8_t* at, float x, float y, float w, float h) noexcept {
  putF(at, x), putF(at + 4, y), putF(at + 8, w), putF(at + 12, h);
}

// Turns a presence word and four consecutive floats into an optional rectangle. A presence word
// other than 1 gives the empty extent and the floats are not read. The callers reject words above
// 1 beforehand, so a broken answer does not pass here as an absent rectangle.
CommandExtent readOptional(CompiledAnswerView a, std::size_t presence, std::size_t rect) noexcept {
  if (a.u32(presence) != 1) return {};
  return {a.f32(rect), a.f32(rect + 4), a.f32(rect + 8), a.f32(rect + 12), 1};
}

// A text whose bounds only its own text hook knows.
bool needsNativeBounds(const RenderCommand& c) noexcept {
  if ((c.kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::DrawText)) return false;
  const TextSource& s = c.text.source;
  return s.hook != nullptr || (s.hasLayout != 0 && s.layout.hook != nullptr);
}

}  // namespace

// The 880 bytes are the 16 byte plan header plus the 864 byte render state, so the largest first
// request still leaves room for the longest answer appended as a continuation. For 10 commands and
// a capacity of 4 that is 480 + 272 + 880 = 1632 bytes.
std::size_t renderRequestSize(std::uint64_t commands, std::uint64_t planCapacity) noexcept {
  return 48 * commands + 68 * smaller(commands, planCapacity) + 880;
}

// One result buffer serves both exchanges, so it takes the larger of the two answers. With 10
// commands and a capacity of 4 the plan answer needs 68 * 4 + 864 = 1136 bytes and the batch
// answer 52 * 4 + 32 = 240.
std::size_t renderResultSize(std::uint64_t commands, std::uint64_t planCapacity) noexcept {
  const std::uint64_t c = smaller(commands, planCapacity);
  const std::uint64_t plan = 68 * c + 864, batches = 52 * smaller(c, kMaxFramePlanItems) + 32;
  return plan > batches ? plan : batches;
}

// ---- Render planning ----

RenderPlanResult planRenderCommandsThroughHook(ExtensionHook hook, CompileWorkspace* workspace,
                                               const RenderCommand* commands, std::uint64_t count,
                                               RenderPlanEntry* plan, std::uint64_t capacity) noexcept {
  if (workspace == nullptr) frameworkPanic("missing render plan workspace");
  const std::uint32_t n = wire(count);
  const std::uint64_t most = smaller(count, capacity);
  std::uint8_t* q = workspace->request.data();
  const std::size_t base = rw::kPlanHeader + rw::kCommandSize * count;
  // Clearing the request makes each field that is not written below read as 0: the continuation
  // length of the first round, the extent state kNoExtent, and the unused bytes of every command.
  std::memset(q, 0, base);
  q[0] = rw::kPlanOperation;
  q[2] = kSignedZeroDescriptor;
  put32(q + 4, n);
  // No range check is needed here: most is at most count, and count has just passed wire().
  put32(q + 8, static_cast<std::uint32_t>(most));
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    std::uint8_t* e = q + rw::kPlanHeader + rw::kCommandSize * i;
    const std::uint8_t kind = c.kind & 15;
    put32(e, kind);
    // Kinds 0, 2 and 4 carry their own values; 1 and 3 send nothing but the kind word. Kinds from
    // 5 up are the ones that can become plan entries, and they send an extent.
    if (kind == 0) {
      putRect(e + 8, c.clip.rect.x, c.clip.rect.y, c.clip.rect.width, c.clip.rect.height);
    } else if (kind == 2) {
      putF(e + 8, c.opacity.opacity);
    } else if (kind == 4) {
      const RenderTransform& t = c.transform;
      putF(e + 24, t.a), putF(e + 28, t.b), putF(e + 32, t.c), putF(e + 36, t.d), putF(e + 40, t.e), putF(e + 44, t.f);
    } else if (kind >= 5) {
      // Such a text is only marked here and not measured. The measurement waits until the hook
      // asks for it, so a text the hook never asks about costs none.
      if (needsNativeBounds(c)) {
        put32(e + 4, rw::kNeedsNative);
      } else if (const CommandExtent x = renderCommandExtent(c); x.present != 0) {
        put32(e + 4, rw::kExtentKnown);
        putRect(e + 8, x.x, x.y, x.width, x.height);
      }
    }
  }
  std::uint8_t* r = workspace->result.data();
  const std::size_t resultCapacity = rw::kStateSize + rw::kEntrySize * most;
  std::size_t length = base;
  bool asked = false;
  std::uint32_t lastNative = 0;
  // Each round is one call of the hook. A native bounds request is answered and leads to another
  // round; every other outcome returns. Requested indices must rise, so there can be at most count
  // such requests.
  for (;;) {
    const std::size_t written =
        callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, resultCapacity),
                         CompiledAnswerSize{rw::kStateSize, resultCapacity, "truncated compiled render state"});
    const CompiledAnswerView a{r, written};
    const std::uint32_t planned = a.u32(rw::kPlanCount), outcome = a.u32(rw::kOutcome);
    const std::uint32_t clipCarried = a.u32(rw::kClipCarried), opacityCarried = a.u32(rw::kOpacityCarried);
    // These checks come before the loops below because the carried and planned counts become loop
    // limits and offsets into the answer. The length must match exactly: 3 entries need 864 + 3 *
    // 68 = 1068 bytes.
    requireCompiled(planned <= most && outcome <= 4 && clipCarried <= kRenderStackDepth &&
                        opacityCarried <= kRenderStackDepth && a.u32(rw::kClipDepth) <= clipCarried &&
                        a.u32(rw::kOpacityDepth) <= opacityCarried &&
                        written == rw::kStateSize + rw::kEntrySize * std::size_t{planned},
                    "invalid compiled render state");
    bool presence = a.u32(rw::kClipPresent) <= 1 && a.u32(rw::kScenePresent) <= 1;
    for (std::uint32_t k = 0; k < clipCarried; ++k) presence = presence && a.u32(rw::kClipStack + 20 * k) <= 1;
    for (std::uint32_t k = 0; k < planned; ++k)
      presence = presence && a.u32(rw::kStateSize + rw::kEntrySize * k + rw::kEntryClipPresent) <= 1;
    requireCompiled(presence, "invalid compiled render bounds presence");
    if (outcome == rw::kNativeBounds) {
      const std::uint32_t index = a.u32(rw::kNativeIndex);
      // The range test stands first so that the two reads after it stay inside the request. The
      // command must still be marked kNeedsNative, and its index must lie above the previous one
      // asked for, which keeps the hook from asking twice.
      const bool ok = index < count && (!asked || index > lastNative) &&
                      get32(q + rw::kPlanHeader + rw::kCommandSize * index) == 12 &&
                      get32(q + rw::kPlanHeader + rw::kCommandSize * index + 4) == rw::kNeedsNative;
      requireCompiled(ok, "invalid compiled native bounds request");
      asked = true;
      lastNative = index;
      std::uint8_t* e = q + rw::kPlanHeader + rw::kCommandSize * index;
      const CommandExtent x = renderCommandExtent(commands[index]);
      // The measured result replaces the mark in the request itself, so the next round sees it as
      // an ordinary known or missing extent, and the entry loop below can read it back.
      put32(e + 4, x.present != 0 ? rw::kExtentKnown : rw::kNoExtent);
      if (x.present != 0) putRect(e + 8, x.x, x.y, x.width, x.height);
      else std::memset(e + 8, 0, 16);
      if (base + written > workspace->request.size()) frameworkPanic("render continuation workspace too small");
      // The answer is copied behind the commands because the next call writes into the same result
      // buffer. It goes to base each time, so a newer answer replaces the older continuation. With
      // 2 commands base is 16 + 96 = 112, and an answer of 932 bytes gives a length of 1044.
      std::memcpy(q + base, r, written);
      put32(q + rw::kContinuation, wire(written));
      length = base + written;
      continue;
    }
    // The three failures return before the caller's plan array is touched.
    if (outcome == rw::kOverflow) return {PlatformError::RenderStackOverflow, 0, {}};
    if (outcome == rw::kUnderflow) return {PlatformError::RenderStackUnderflow, 0, {}};
    if (outcome == rw::kPlanFull) return {PlatformError::RenderListFull, 0, {}};
    // The lowest command index the next entry may name. After an entry for command 3 it is 4, so
    // the entries keep command order and no command appears twice.
    std::uint64_t next = 0;
    for (std::uint32_t k = 0; k < planned; ++k) {
      const std::size_t at = rw::kStateSize + rw::kEntrySize * k;
      const std::uint32_t index = a.u32(at);
      const std::uint8_t* request = q + rw::kPlanHeader + rw::kCommandSize * std::size_t{index};
      // The index is tested before the request is read through it. An entry must name a command of
      // kind 5 or above whose extent is known by now, either from the start or through a
      // measurement.
      requireCompiled(index < count && index >= next && get32(request) >= 5 && get32(request + 4) == rw::kExtentKnown,
                      "invalid compiled render command source");
      next = std::uint64_t{index} + 1;
      RenderPlanEntry& entry = plan[k];
      // The hook names a command by index only; the command and its element id come from the
      // caller's own array.
      entry.command = commands[index];
      entry.elementId = renderCommandElementId(commands[index]);
      entry.hasElementId = entry.elementId != 0 ? 1 : 0;
      entry.opacity = a.f32(at + rw::kEntryOpacity);
      entry.clip = readOptional(a, at + rw::kEntryClipPresent, at + rw::kEntryClip);
      const std::size_t t = at + rw::kEntryTransform;
      entry.transform = {a.f32(t), a.f32(t + 4), a.f32(t + 8), a.f32(t + 12), a.f32(t + 16), a.f32(t + 20)};
      // The extent is taken from the request, where native measurements were written back, and not
      // from the answer, which does not carry it.
      entry.extent = {getF(request + 8), getF(request + 12), getF(request + 16), getF(request + 20), 1};
      const std::size_t b = at + rw::kEntryBounds;
      entry.deviceBounds = {a.f32(b), a.f32(b + 4), a.f32(b + 8), a.f32(b + 12), 1};
    }
    return {PlatformError::Success, planned, readOptional(a, rw::kScenePresent, rw::kScene)};
  }
}

// ---- Render batches ----

PlatformError planRenderBatchesThroughHook(ExtensionHook hook, CompileWorkspace* workspace, const RenderPlanEntry* plan,
                                           std::uint64_t count, BatchList& batches, CommandExtent& sceneBounds) noexcept {
  if (workspace == nullptr) frameworkPanic("missing render plan workspace");
  const std::uint32_t n = wire(count);
  const std::uint64_t most = smaller(count, batches.capacity);
  std::uint8_t* q = workspace->request.data();
  const std::size_t length = rw::kBatchHeader + rw::kBatchEntrySize * count;
  std::memset(q, 0, length);
  // 269 is 256 + 13, so it needs two bytes: its low byte equals the plan operation, and the high
  // byte tells the two requests apart.
  put16(q, rw::kBatchOperation);
  q[2] = kSignedZeroDescriptor;
  put32(q + 4, n);
  put32(q + 8, static_cast<std::uint32_t>(most));
  put32(q + 12, sceneBounds.present != 0 ? 1 : 0);
  if (sceneBounds.present != 0) putRect(q + 16, sceneBounds.x, sceneBounds.y, sceneBounds.width, sceneBounds.height);
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderPlanEntry& e = plan[i];
    std::uint8_t* at = q + rw::kBatchHeader + rw::kBatchEntrySize * i;
    const std::uint8_t kind = e.command.kind & 15;
    put32(at, kind);
    // Only kinds 5 to 8 send the low bit of their batch kind; the others send 0.
    put32(at + 4, kind >= 5 && kind <= 8 ? static_cast<std::uint32_t>(renderBatchKind(e.command) & 1u) : 0u);
    putF(at + 8, e.opacity);
    put32(at + 12, e.clip.present != 0 ? 1 : 0);
    if (e.clip.present != 0) putRect(at + 16, e.clip.x, e.clip.y, e.clip.width, e.clip.height);
    putRect(at + 32, e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height);
  }
  std::uint8_t* r = workspace->result.data();
  const std::size_t capacity = rw::kBatchAnswerHeader + rw::kBatchSize * most;
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, capacity),
                       CompiledAnswerSize{rw::kBatchAnswerHeader, capacity, "truncated compiled render batches"});
  const CompiledAnswerView a{r, written};
  const std::uint32_t batchCount = a.u32(0), status = a.u32(4);
  requireCompiled(batchCount <= most && (status == 0 || status == rw::kBatchesFull) && a.u32(28) == 0 &&
                      written == rw::kBatchAnswerHeader + rw::kBatchSize * std::size_t{batchCount},
                  "invalid compiled render batches");
  bool presence = a.u32(8) <= 1;
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < batchCount; ++k) {
    const std::size_t at = rw::kBatchAnswerHeader + rw::kBatchSize * k;
    const std::uint32_t kind = a.u32(at), first = a.u32(at + 4), size = a.u32(at + 8);
    // Batches must cover the entries without gaps or overlaps. For 5 entries, batches of 2 and 3
    // must start at 0 and 2. As total never passes count, count - total cannot wrap, and comparing
    // with it avoids an overflowing sum.
    requireCompiled(kind < 7 && first == total && size != 0 && size <= count - total, "invalid compiled render batch range");
    presence = presence && a.u32(at + 16) <= 1;
    total += size;
  }
  requireCompiled(presence, "invalid compiled render bounds presence");
  // A full list may cover just part of the entries, so it returns before the completeness check.
  // Neither batches nor sceneBounds has been changed at this point.
  if (status == rw::kBatchesFull) return PlatformError::RenderBatchListFull;
  requireCompiled(total == count, "incomplete compiled render batches");
  batches.count = batchCount;
  for (std::uint32_t k = 0; k < batchCount; ++k) {
    const std::size_t at = rw::kBatchAnswerHeader + rw::kBatchSize * k;
    RenderBatch& b = batches.entries[k];
    b.kind = static_cast<std::uint8_t>(a.u32(at));
    b.first = a.u32(at + 4);
    b.count = a.u32(at + 8);
    b.opacity = a.f32(at + 12);
    b.clip = readOptional(a, at + 16, at + 20);
    b.bounds = {a.f32(at + 36), a.f32(at + 40), a.f32(at + 44), a.f32(at + 48)};
  }
  // sceneBounds is also an input of the request, so it is replaced only here, once the whole
  // answer has been accepted.
  sceneBounds = readOptional(a, 8, 12);
  return PlatformError::Success;
}

}  // namespace ui::frame
