// Divisions: wire helpers; runMotionSampling; the motion transport and one progress; the
// override merge; override application.
#include "ui/frame/motion_hooks.h"

#include <cmath>
#include <cstring>
#include <span>

#include "ui/frame/frame_hooks.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace mw = motion_wire;

// Six consecutive floats, 24 bytes, in the order readMatrix expects them back.
void putMatrix(std::uint8_t* at, const RenderTransform& t) noexcept {
  putF(at, t.a), putF(at + 4, t.b), putF(at + 8, t.c), putF(at + 12, t.d), putF(at + 16, t.e), putF(at + 20, t.f);
}
RenderTransform readMatrix(const std::uint8_t* at) noexcept {
  return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12), getF(at + 16), getF(at + 20)};
}
void putRect(std::uint8_t* at, float x, float y, float w, float h) noexcept {
  putF(at, x), putF(at + 4, y), putF(at + 8, w), putF(at + 12, h);
}
// Takes 20 bytes: a presence word and four floats. An absent extent leaves the floats untouched,
// so the caller must have zeroed the buffer for the bytes to be defined.
void putOptional(std::uint8_t* at, const CommandExtent& r) noexcept {
  put32(at, r.present != 0 ? 1 : 0);
  if (r.present != 0) putRect(at + 4, r.x, r.y, r.width, r.height);
}
// Only the value 1 counts as present; with any other word the four floats are ignored and an empty
// extent is returned.
CommandExtent readOptional(const std::uint8_t* at) noexcept {
  if (get32(at) != 1) return {};
  return {getF(at + 4), getF(at + 8), getF(at + 12), getF(at + 16), 1};
}

// Writes 40 bytes: id at 0, presence bits at 8, opacity at 12, matrix at 16. Absent parts are
// written as 0 and the identity, so leftover values in the struct never reach the hook. An
// override with only a transform has the bits 2.
void putOverride(std::uint8_t* at, const RenderOverride& o) noexcept {
  put64(at, o.elementId);
  put32(at + 8, (o.hasOpacity != 0 ? 1u : 0u) | (o.hasTransform != 0 ? 2u : 0u));
  putF(at + 12, o.hasOpacity != 0 ? o.opacity : 0.0f);
  putMatrix(at + 16, o.hasTransform != 0 ? o.transform : RenderTransform{1, 0, 0, 1, 0, 0});
  if (o.hasTransform == 0) putF(at + 32, 0), putF(at + 36, 0);
}

// Ends the process instead of truncating: a count of 4294967296 would otherwise go out as 0 and no
// longer agree with the records behind it.
std::uint32_t wireCount(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("motion transport exceeds wire range");
  return static_cast<std::uint32_t>(v);
}

// Evaluates in single precision through the float overloads. Tags above 2 all fall to the square
// root, so the tag has to be checked beforehand, as runMotionSampling does against its table.
float computeFunction(std::uint32_t tag, float x) noexcept {
  switch (tag) {
    case 0: return std::exp(x);
    case 1: return std::cos(x);
    case 2: return std::sin(x);
    default: return std::sqrt(x);
  }
}

}  // namespace

// ---- runMotionSampling ----

std::size_t runMotionSampling(ExtensionHook hook, std::uint8_t* request, std::size_t length, std::uint8_t* answer,
                              std::size_t capacity) noexcept {
  static constexpr std::string_view kText = "invalid motion sampling decision";
  // A request without a full header has no slot count to read. The hook is still called once, and
  // then the process ends whatever it answered.
  if (length < mw::kHeader) {
    (void)callCompiledHook(hook, request, length, std::span<std::uint8_t>(answer, capacity),
                           CompiledAnswerSize{0, capacity, kText});
    frameworkPanic(kText);
  }
  const std::uint64_t slots = get32(request + mw::kSlots);
  // The hook may stop and ask for function values. Each round validates the answer, writes the
  // values into the request and calls again with the same buffer. After four calls that all ask
  // for values, the process ends, which bounds the exchange.
  for (int call = 0; call < 4; ++call) {
    const std::size_t written = callCompiledHook(
        hook, request, length, std::span<std::uint8_t>(answer, capacity), CompiledAnswerSize{mw::kHeader, capacity, kText},
        [&](CompiledAnswerView a) -> std::string_view {
          // The request is checked together with the answer: operation bytes, mode, and a length
          // that matches the slot count exactly. The per-slot reads below depend on that length.
          const bool ok = request[0] == 'I' && request[1] == 1 && request[mw::kMode] <= 1 &&
                          length == mw::kSlotSize * slots + mw::kHeader && a.u32(0) == 1 && a.u32(4) <= 2 &&
                          a.zero(12, 32);
          if (!ok) return kText;
          const std::uint64_t e = a.u32(8);
          if (a.u32(4) == mw::kNeedValues) {
            // Asking for nothing would never make progress, so at least one need is required, and
            // at most two per slot. The answer's size must match the count to the byte.
            if (e < 1 || e > 2 * slots || a.size != mw::kHeader + mw::kNeedSize * e) return kText;
            std::uint64_t lastSlot = 0;
            std::uint32_t seen = 0;
            for (std::uint64_t k = 0; k < e; ++k) {
              const std::size_t at = mw::kHeader + mw::kNeedSize * k;
              const std::uint32_t slot = a.u32(at), fn = a.u32(at + 4), tag = a.u32(at + 8);
              // Slots may repeat but not go backwards, so all needs of one slot are adjacent and a
              // single bit mask is enough to find repeats.
              if (slot >= slots || (k != 0 && slot < lastSlot) || fn > 4 || tag != mw::kFunctionTags[fn]) return kText;
              if (k == 0 || slot != lastSlot) seen = 0;
              const std::uint32_t filled = get32(request + mw::kHeader + mw::kSlotSize * slot + mw::kValueMask);
              // Refuses a function asked for twice in this answer or already filled in an earlier
              // round. After functions 0 and 3 of a slot, seen is binary 1001, and another need
              // for 3 fails.
              if ((seen & (1u << fn)) != 0 || (filled & (1u << fn)) != 0) return kText;
              seen |= 1u << fn;
              lastSlot = slot;
            }
            return {};
          }
          // From here the answer holds finished items. Their number is limited by the slots sent
          // and by the capacity named in the request.
          const std::uint64_t requestCapacity = get32(request + mw::kCapacity);
          if (e > slots || e > requestCapacity || a.size != mw::kHeader + mw::kItemSize * e) return kText;
          // A full answer has to carry exactly as many items as the capacity allows.
          if (a.u32(4) == mw::kFull && e != requestCapacity) return kText;
          // Mode 1 must finish with exactly one item, which is what lets sampleMotionProgress read
          // the first item without looking at the count.
          if (request[mw::kMode] == 1 && (a.u32(4) != mw::kDone || e != 1)) return kText;
          std::uint64_t next = 0;
          for (std::uint64_t k = 0; k < e; ++k) {
            const std::size_t at = mw::kHeader + mw::kItemSize * k;
            const std::uint32_t slot = a.u32(at), presence = a.u32(at + 16);
            // Items come in strictly rising slot order, so no slot yields two overrides. Presence
            // needs at least one of its two bits.
            if (slot < next || slot >= slots || a.u32(at + 4) != 0 || presence < 1 || presence > 3) return kText;
            std::uint64_t id;
            std::memcpy(&id, request + mw::kHeader + mw::kSlotSize * slot, 8);
            // The id must be the one encoded at the start of that slot, so a result cannot land on
            // a different element.
            if (a.u64(at + 8) != id) return kText;
            // Widened before adding, so the largest 32-bit slot number does not wrap to 0.
            next = std::uint64_t{slot} + 1;
          }
          return {};
        });
    if (get32(answer + 4) != mw::kNeedValues) return written;
    const std::uint64_t e = get32(answer + 8);
    // The validator has already bounded slot and function index, which keeps these writes inside
    // the request. Setting the mask bit tells the next call that the value is there, and makes a
    // second request for it an error.
    for (std::uint64_t k = 0; k < e; ++k) {
      const std::uint8_t* item = answer + mw::kHeader + mw::kNeedSize * k;
      std::uint8_t* slot = request + mw::kHeader + mw::kSlotSize * get32(item);
      const std::uint32_t fn = get32(item + 4);
      putF(slot + mw::kValues + 4 * fn, computeFunction(get32(item + 8), getF(item + 12)));
      put32(slot + mw::kValueMask, get32(slot + mw::kValueMask) | 1u << fn);
    }
  }
  frameworkPanic("motion sampling continuation did not finish");
}

// ---- The motion transport ----

void encodeMotionSlot(std::uint8_t* at, const CanvasMotion& m) noexcept {
  // Leaves the value mask and the value fields unwritten, so the slot must start out zeroed; a
  // stray mask bit would make the hook's request for that value invalid.
  put64(at, m.elementId);
  put64(at + 8, m.startTimeNs);
  put32(at + mw::kDuration, m.durationMs);
  // Only the low two bits go out, so a value of 5 is sent as 1.
  put32(at + mw::kEasing, m.easing & 3u);
  put32(at + mw::kRepeat, m.repeat & 3u);
  // One bit for each optional endpoint; a motion with an opacity start and a matrix end gives 1 +
  // 8 = 9. Endpoints that are absent are written below as 0 or the identity, not as whatever the
  // struct holds.
  const std::uint32_t presence = (m.hasOpacityFrom != 0 ? 1u : 0u) | (m.hasOpacityTo != 0 ? 2u : 0u) |
                                 (m.hasMatrixFrom != 0 ? 4u : 0u) | (m.hasMatrixTo != 0 ? 8u : 0u) |
                                 (m.hasRotationFrom != 0 ? 16u : 0u) | (m.hasRotationTo != 0 ? 32u : 0u);
  put32(at + mw::kPresence, presence);
  putF(at + mw::kSpring, m.springMass), putF(at + mw::kSpring + 4, m.springStiffness);
  putF(at + mw::kSpring + 8, m.springDamping);
  putF(at + mw::kOpacityFrom, m.hasOpacityFrom != 0 ? m.opacityFrom : 0.0f);
  putF(at + mw::kOpacityTo, m.hasOpacityTo != 0 ? m.opacityTo : 0.0f);
  const RenderTransform identity{1, 0, 0, 1, 0, 0};
  putMatrix(at + mw::kMatrixFrom, m.hasMatrixFrom != 0 ? m.matrixFrom : identity);
  putMatrix(at + mw::kMatrixTo, m.hasMatrixTo != 0 ? m.matrixTo : identity);
  putF(at + mw::kRotationFrom, m.hasRotationFrom != 0 ? m.rotationFromDegrees : 0.0f);
  putF(at + mw::kRotationTo, m.hasRotationTo != 0 ? m.rotationToDegrees : 0.0f);
  putF(at + mw::kPivot, m.pivot.x), putF(at + mw::kPivot + 4, m.pivot.y);
}

namespace {

// Divides before multiplying, so the test itself cannot overflow; any slot count that passes gives
// a sum that fits in size_t.
std::size_t transportSize(std::uint64_t slots, std::size_t each) noexcept {
  if (slots > (SIZE_MAX - mw::kHeader) / each) frameworkPanic("motion transport size overflow");
  return mw::kHeader + each * slots;
}

// Fills only the named header fields and relies on the rest of the header being zero already.
void writeTransportHeader(std::uint8_t* q, std::uint8_t mode, std::uint32_t slots, std::uint32_t capacity,
                          std::uint64_t now) noexcept {
  put16(q, mw::kOperation);
  q[mw::kMode] = mode;
  q[3] = kSignedZeroDescriptor;
  put32(q + mw::kSlots, slots);
  put32(q + mw::kCapacity, capacity);
  put64(q + mw::kNow, now);
}

}  // namespace

// Samples all motions in one exchange and unpacks the answer into out, which needs room for the
// smaller of count and kMaxRenderOverrides. Clearing outCount first means that an early return
// reports no overrides.
PlatformError sampleCanvasMotionsThroughHook(ExtensionHook hook, const CanvasMotion* motions, std::uint64_t count,
                                             std::uint64_t frameTimeNs, RenderOverride* out,
                                             std::uint64_t& outCount) noexcept {
  outCount = 0;
  const std::uint32_t slots = wireCount(count);
  HookBuffer request(transportSize(count, mw::kSlotSize), "motion transport allocation failed");
  const std::size_t capacity = transportSize(count, mw::kItemSize);
  HookBuffer answer(capacity, "motion transport allocation failed");
  std::uint8_t* q = request.data();
  // The capacity sent is the override limit, not the number of slots. The answer buffer is sized
  // by the slots, and the validator holds the item count to both.
  writeTransportHeader(q, 0, slots, static_cast<std::uint32_t>(kMaxRenderOverrides), frameTimeNs);
  for (std::uint64_t k = 0; k < count; ++k) encodeMotionSlot(q + mw::kHeader + mw::kSlotSize * k, motions[k]);
  (void)runMotionSampling(hook, q, request.size(), answer.data(), capacity);
  const std::uint8_t* a = answer.data();
  // Checked before any item is unpacked, so a full list leaves out untouched.
  if (get32(a + 4) == mw::kFull) return PlatformError::RenderOverrideListFull;
  const std::uint32_t n = get32(a + 8);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* item = a + mw::kHeader + mw::kItemSize * k;
    RenderOverride& o = out[k];
    // Starts from a default override, so a part missing from the item keeps its default value.
    o = RenderOverride{};
    std::memcpy(&o.elementId, item + 8, 8);
    const std::uint32_t presence = get32(item + 16);
    o.hasOpacity = (presence & 1u) != 0 ? 1 : 0;
    o.hasTransform = (presence & 2u) != 0 ? 1 : 0;
    if (o.hasOpacity != 0) o.opacity = getF(item + 20);
    if (o.hasTransform != 0) o.transform = readMatrix(item + 24);
  }
  outCount = n;
  return PlatformError::Success;
}

// Asks the same hook for a single progress value: mode 1, one slot, capacity one, all on the stack
// with no buffer to allocate.
float sampleMotionProgress(std::uint8_t easing, float mass, float stiffness, float damping, std::uint64_t startNs,
                           std::uint32_t durationMs, std::uint64_t nowNs, ExtensionHook hook) noexcept {
  std::uint8_t request[mw::kHeader + mw::kSlotSize] = {};
  writeTransportHeader(request, 1, 1, 1, nowNs);
  CanvasMotion m{};
  // The id only has to come back unchanged in the answer; it names no element.
  m.elementId = 1;
  m.startTimeNs = startNs;
  m.durationMs = durationMs;
  m.easing = easing;
  m.springMass = mass, m.springStiffness = stiffness, m.springDamping = damping;
  encodeMotionSlot(request + mw::kHeader, m);
  std::uint8_t answer[mw::kHeader + mw::kItemSize];
  (void)runMotionSampling(hook, request, sizeof request, answer, sizeof answer);
  // The progress is returned in the place where a normal item carries its opacity, 20 bytes into
  // the item.
  return getF(answer + mw::kHeader + 20);
}

// ---- The override merge ----

PlatformError mergeRenderOverridesThroughHook(ExtensionHook hook, CompileWorkspace& workspace,
                                              const RenderOverride* sampled, std::uint64_t sampledCount,
                                              const RenderOverride* explicitOverrides, std::uint64_t explicitCount,
                                              RenderOverride* out, std::uint64_t& outCount) noexcept {
  // Stays 0 unless the merge succeeds, including when the list is full.
  outCount = 0;
  const std::uint64_t total = sampledCount + explicitCount;
  const std::size_t length = 32 + mw::kOverrideSize * total;
  // The answer can name no more overrides than were sent, nor more than the limit, and the result
  // space is sized by the smaller of the two.
  const std::uint64_t most = total < kMaxRenderOverrides ? total : kMaxRenderOverrides;
  const std::size_t capacity = mw::kMergeAnswerHeader + 4 * most;
  // Checked before the first write, since the clearing below covers the whole length.
  if (length > workspace.request.size() || capacity > workspace.result.size())
    frameworkPanic("render cache workspace too small");
  std::uint8_t* q = workspace.request.data();
  std::memset(q, 0, length);
  put16(q, mw::kMergeOperation);
  q[2] = kSignedZeroDescriptor;
  put32(q + 4, wireCount(sampledCount));
  put32(q + 8, wireCount(explicitCount));
  put32(q + 20, static_cast<std::uint32_t>(kMaxRenderOverrides));
  // Both lists go out as one run, sampled first, and the hook answers with indices into that run.
  for (std::uint64_t k = 0; k < total; ++k)
    putOverride(q + 32 + mw::kOverrideSize * k, k < sampledCount ? sampled[k] : explicitOverrides[k - sampledCount]);
  std::uint8_t* r = workspace.result.data();
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, capacity),
                       CompiledAnswerSize{mw::kMergeAnswerHeader, capacity, "truncated compiled override merge"});
  const CompiledAnswerView a{r, written};
  const std::uint32_t n = a.u32(0), outcome = a.u32(4);
  // The count must agree with the number of bytes written, so the loop below reads only indices
  // that the answer really contains.
  requireCompiled(n <= most && outcome <= 1 && a.u32(8) == 0 && a.u32(12) == 0 &&
                      written == mw::kMergeAnswerHeader + 4 * std::size_t{n},
                  "invalid compiled override merge");
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t source = a.u32(mw::kMergeAnswerHeader + 4 * k);
    requireCompiled(source < total, "invalid compiled override source");
    // Copies the caller's own record rather than decoding the wire form. With three sampled
    // overrides, source 4 is the second explicit one. Because inputs are read while out is being
    // filled, out must not overlap them.
    out[k] = source < sampledCount ? sampled[source] : explicitOverrides[source - sampledCount];
  }
  // By now out may hold copied entries, but with outCount at 0 the caller must not use them.
  if (outcome == 1) return PlatformError::RenderOverrideListFull;
  outCount = n;
  return PlatformError::Success;
}

// ---- Override application ----

std::size_t overrideRequestSize(std::uint64_t planEntries, std::uint64_t departing, std::uint64_t overrides) noexcept {
  // Must count the same records that applyRenderOverridesThroughHook writes, which takes its
  // request length from here; 32 is the header.
  return mw::kEntrySize * planEntries + mw::kDepartingSize * departing + mw::kOverrideSize * overrides + 32;
}

// The merge and the application share one result buffer, so it has to fit the larger of their
// answers.
std::size_t overrideResultSize(std::uint64_t planEntries, std::uint64_t overrides) noexcept {
  const std::size_t apply = mw::kApplyEntrySize * planEntries + mw::kApplyAnswerHeader;
  const std::size_t merge = mw::kMergeAnswerHeader + 4 * (overrides < kMaxRenderOverrides ? overrides : kMaxRenderOverrides);
  return apply > merge ? apply : merge;
}

// Sends old and new overrides, the plan and the departing elements in one request, then writes
// opacity, transform and device bounds back into the plan in place. Entries keep their order:
// result i belongs to plan[i].
OverrideOutcome applyRenderOverridesThroughHook(ExtensionHook hook, CompileWorkspace& workspace, RenderPlanEntry* plan,
                                                std::uint64_t planCount, const RenderOverride* current,
                                                std::uint64_t currentCount, const RenderOverride* previous,
                                                std::uint64_t previousCount, const DepartingElement* departing,
                                                std::uint64_t departingCount) noexcept {
  const std::size_t length = overrideRequestSize(planCount, departingCount, previousCount + currentCount);
  const std::size_t capacity = mw::kApplyAnswerHeader + mw::kApplyEntrySize * planCount;
  if (length > workspace.request.size() || capacity > workspace.result.size())
    frameworkPanic("render cache workspace too small");
  std::uint8_t* q = workspace.request.data();
  // Needed because putOptional skips the floats of an absent clip or departing rectangle; without
  // it, bytes of an earlier request in this workspace would be sent.
  std::memset(q, 0, length);
  put16(q, mw::kApplyOperation);
  q[2] = kSignedZeroDescriptor;
  put32(q + 4, wireCount(previousCount));
  put32(q + 8, wireCount(currentCount));
  put32(q + 12, wireCount(planCount));
  put32(q + 16, wireCount(departingCount));
  std::uint8_t* at = q + 32;
  // One cursor runs through all four sections, so their order here is the wire layout: previous
  // overrides, current overrides, plan entries, departing elements.
  for (std::uint64_t k = 0; k < previousCount; ++k, at += mw::kOverrideSize) putOverride(at, previous[k]);
  for (std::uint64_t k = 0; k < currentCount; ++k, at += mw::kOverrideSize) putOverride(at, current[k]);
  for (std::uint64_t i = 0; i < planCount; ++i, at += mw::kEntrySize) {
    const RenderPlanEntry& e = plan[i];
    // An entry without an id sends 0, and the flag after it tells that apart from an element whose
    // id is 0.
    put64(at, e.hasElementId != 0 ? e.elementId : 0);
    put32(at + 8, e.hasElementId != 0 ? 1 : 0);
    putF(at + 12, e.opacity);
    putMatrix(at + 16, e.transform);
    putRect(at + 40, e.extent.x, e.extent.y, e.extent.width, e.extent.height);
    putRect(at + 56, e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height);
    putOptional(at + 72, e.clip);
  }
  for (std::uint64_t k = 0; k < departingCount; ++k, at += mw::kDepartingSize) {
    put64(at, departing[k].elementId);
    putOptional(at + 8, {departing[k].rect.x, departing[k].rect.y, departing[k].rect.width, departing[k].rect.height,
                         departing[k].present});
  }
  std::uint8_t* r = workspace.result.data();
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(r, capacity),
                       exactAnswer("invalid compiled override command results"), [&](CompiledAnswerView a) {
                         if (a.u32(0) != planCount) return std::string_view{"invalid compiled override command results"};
                         // The three presence words sit 20 bytes apart, the size of one optional
                         // rectangle. Values other than 0 and 1 are refused here, while
                         // readOptional would quietly take them as absent.
                         const bool presence = a.u32(4) <= 1 && a.u32(24) <= 1 && a.u32(44) <= 1;
                         return presence ? std::string_view{} : std::string_view{"invalid compiled override bounds"};
                       });
  (void)written;
  // The plan is first changed here, after the answer has been checked. Each result holds opacity
  // at 0, the matrix at 4 and the bounds at 28, 44 bytes in all.
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const std::uint8_t* e = r + mw::kApplyAnswerHeader + mw::kApplyEntrySize * i;
    plan[i].opacity = getF(e);
    plan[i].transform = readMatrix(e + 4);
    const CommandExtent b{getF(e + 28), getF(e + 32), getF(e + 36), getF(e + 40), 1};
    // All zero is how an entry moved out of sight reads, as the built-in application leaves it.
    const bool none = b.x == 0 && b.y == 0 && b.width == 0 && b.height == 0;
    // A default extent has no presence mark, whereas b was built as present, so four zeros turn
    // into absent bounds instead of an empty rectangle at the origin.
    plan[i].deviceBounds = none ? CommandExtent{} : b;
  }
  // Reads the optional rectangles at 4, 24 and 44, the same offsets whose presence words were
  // checked above.
  return {readOptional(r + 4), readOptional(r + 24), readOptional(r + 44)};
}

}  // namespace ui::frame
