// Divisions: frame coordination; scene observation; damage; GPU planning.
#include "ui/frame/frame_hooks.h"

#include <cstring>
#include <span>

#include <sys/mman.h>

#include "ui/frame/commands/render_command_list.h"
#include "ui/frame/internal/hook_buffer.h"
#include "ui/text/command_extent.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

void putRect(std::uint8_t* at, float x, float y, float w, float h) noexcept {
  putF(at, x), putF(at + 4, y), putF(at + 8, w), putF(at + 12, h);
}
// Fills 20 bytes: a presence word, then four floats. For an absent rectangle only the word is
// written and the floats keep what the buffer held before.
void putOptional(std::uint8_t* at, const CommandExtent& r) noexcept {
  put32(at, r.present != 0 ? 1 : 0);
  if (r.present != 0) putRect(at + 4, r.x, r.y, r.width, r.height);
}
// An absent rectangle comes back as an empty extent with present at 0, and whatever floats the
// answer holds in its place are ignored.
CommandExtent readRect(CompiledAnswerView a, std::size_t at, bool present) noexcept {
  if (!present) return {};
  return {a.f32(at), a.f32(at + 4), a.f32(at + 8), a.f32(at + 12), 1};
}

// Counts on the wire are u32; a larger one cannot come from the fixed lists of a frame.
std::uint32_t wire32(std::uint64_t v, std::string_view failure) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic(failure);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- Frame coordination ----

CoordinationAnswer callFrameCoordinationHook(const CoordinationRecord& record, std::uint8_t kind,
                                             ExtensionHook hook) noexcept {
  namespace c = coordination;
  // Zeroed at the start, so the scalar, rectangle and group slots that are skipped below reach the
  // hook as zeros.
  std::uint8_t request[c::kRequestSize] = {};
  put16(request, c::kOperation);
  request[c::kKind] = kind;
  std::uint32_t flags = 0;
  // Flag byte b becomes bit b: bytes {1, 0, 1, 0, 0} give 5 before the scalar and rectangle bits
  // are added. Any nonzero byte counts as set.
  for (std::uint32_t b = 0; b < 5; ++b)
    if (record.flagBytes[b] != 0) flags |= 1u << b;
  if (record.hasScalar) flags |= c::kScalarPresent;
  if (record.rect.present != 0) flags |= c::kRectPresent;
  put32(request + c::kFlags, flags);
  for (std::size_t i = 0; i < c::kValueCount; ++i) putF(request + c::kValues + 4 * i, record.values[i]);
  // The scalar has float slot 6 and is written after the values loop; the flag bit set above tells
  // the hook that the slot counts.
  if (record.hasScalar) putF(request + c::kValues + 4 * 6, record.scalar);
  for (std::size_t i = 0; i < c::kWordCount; ++i) put64(request + c::kWords + 8 * i, record.words[i]);
  if (record.rect.present != 0)
    putRect(request + c::kRect, record.rect.x, record.rect.y, record.rect.width, record.rect.height);
  if (record.group != nullptr)
    for (std::size_t i = 0; i < kCanvasBudgetCount; ++i) put64(request + c::kGroup + 8 * i, record.group[i]);
  std::uint8_t answer[c::kResultSize];
  static constexpr std::string_view kText = "invalid compiled canvas frame coordination result";
  callCompiledHook(hook, request, sizeof request, answer, exactAnswer(kText), [kind](CompiledAnswerView a) {
    // kind is tested before it indexes kAllowed, so the order of these conditions matters. Flag
    // bits outside the set allowed for the kind reject the answer, as do nonzero bytes in its
    // reserved tail. An empty string means the answer is accepted.
    const bool ok = a.u32(0) == 1 && kind <= 6 && (a.u32(c::kAnswerFlags) & ~c::kAllowed[kind]) == 0 &&
                    a.zero(c::kAnswerZero, c::kResultSize);
    return ok ? std::string_view{} : kText;
  });
  const CompiledAnswerView a{answer, sizeof answer};
  CoordinationAnswer out{};
  out.flags = a.u32(c::kAnswerFlags);
  out.width = a.f32(c::kAnswerSize);
  out.height = a.f32(c::kAnswerSize + 4);
  out.scale = a.f32(c::kAnswerScale);
  out.rect = readRect(a, c::kAnswerRect, (out.flags & c::kRectValid) != 0);
  for (std::size_t i = 0; i < 3; ++i) out.values[i] = a.u32(c::kAnswerValues + 4 * i);
  return out;
}

// ---- Scene observation ----

std::size_t callSceneObservationHook(ExtensionHook hook, const std::uint8_t* request, std::size_t length,
                                     std::uint8_t* answer, std::size_t capacity) noexcept {
  namespace s = scene_observation;
  static constexpr std::string_view kText = "invalid compiled scene observation result";
  // The checks below follow the kind byte of the request, so a caller has to fill in request[2]
  // before the call. It is copied here, and a hook that changes the request cannot change which
  // rules apply.
  const std::uint8_t kind = request[2];
  return callCompiledHook(
      hook, request, length, std::span<std::uint8_t>(answer, capacity), CompiledAnswerSize{s::kHeader, capacity, kText},
      [kind](CompiledAnswerView a) -> std::string_view {
        if (kind > 6 || a.u32(0) != 1 || !a.zero(32, 64)) return kText;
        // A diff answer is the one form with a variable length: the header, then one record for
        // each action. The count is widened to 64 bits before the multiplication, so a huge count
        // cannot wrap round to a size that happens to match.
        if (kind == s::kDiff) {
          if (a.u32(s::kWord8) > 1 || !a.zero(12, 32)) return kText;
          const std::uint64_t actions = a.u32(s::kWord4);
          if (a.size != s::kHeader + s::kActionSize * actions) return kText;
          for (std::uint64_t k = 0; k < actions; ++k) {
            const std::size_t at = s::kHeader + s::kActionSize * k;
            if (a.u32(at) > 2 || a.u32(at + 12) != 0) return kText;
          }
          return {};
        }
        // The other kinds answer with exactly one header. Which of its words may be nonzero
        // depends on the kind, and the rest must be zero.
        if (a.size != s::kHeader || !a.zero(12, 16)) return kText;
        const std::uint32_t w4 = a.u32(s::kWord4);
        // Kinds up to 4 answer yes or no in this word; kinds 5 and 6 have to leave it at zero.
        if (kind <= 4 ? w4 > 1 : w4 != 0) return kText;
        if (kind != s::kProbe && a.u32(s::kWord8) != 0) return kText;
        // Kinds 1 and 2 thus carry nothing beyond the yes or no, while 5 and 6 may still use the
        // four bytes at 16, and the remaining kinds the whole range from 16 to 31.
        if ((kind == 1 || kind == 2) && !a.zero(16, 20)) return kText;
        if ((kind == 1 || kind == 2 || kind == 5 || kind == 6) && !a.zero(20, 32)) return kText;
        return {};
      });
}

// Each thread maps its own block on first use and keeps it for later calls. The probe and the diff
// both build their requests in it, so its contents last only until the next of these runs on the
// same thread. The pages start out zeroed, but a reused block still holds the bytes of the last
// request.
std::uint8_t* sceneObservationBuffer() noexcept {
  thread_local std::uint8_t* buffer = nullptr;
  if (buffer == nullptr) {
    void* p = ::mmap(nullptr, scene_observation::kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;  // the next call tries again
    buffer = static_cast<std::uint8_t*>(p);
  }
  return buffer;
}

float observeRasterScale(ExtensionHook hook, bool macos) noexcept {
  namespace s = scene_observation;
  std::uint8_t request[s::kRasterRequestSize] = {};
  put16(request, s::kOperation);
  request[2] = s::kRasterScale;
  put32(request + s::kMacos, macos ? 1 : 0);
  // The header is the whole answer for this kind, so a stack array of that size is enough and the
  // shared thread buffer is left alone.
  std::uint8_t answer[s::kHeader];
  (void)callSceneObservationHook(hook, request, sizeof request, answer, sizeof answer);
  return getF(answer + s::kAnswerValue);
}

namespace {

namespace so = scene_observation;

// A command takes part in the scene when it names an element and is not a state command.
std::uint64_t sceneIdentity(const RenderCommand& c) noexcept {
  const std::uint8_t kind = c.kind & 15;
  // 0 doubles as the mark for no identity, and callers turn it into an absent item.
  if (kind >= 1 && kind <= 4) return 0;
  return renderCommandElementId(c);
}

void putItem(std::uint8_t* at, bool present, std::uint64_t id) noexcept {
  // Clears the item first because the buffer may hold bytes of an earlier request, which would
  // otherwise show up in the fields not set here.
  std::memset(at, 0, so::kItemSize);
  put32(at + so::kItemPresent, present ? 1 : 0);
  put64(at + so::kItemId, present ? id : 0);
}

// Runs before items are written, since their number decides how far the writes reach into a buffer
// of fixed size. It also keeps the later narrowing of the counts to 32 bits from losing anything
// the limit does not allow.
void requireStorage(std::uint64_t count) noexcept {
  if (count > kMaxRenderCommands) frameworkPanic("scene observation input exceeds native storage");
}

}  // namespace

// Works as a dialogue in which extents are measured on demand. The hook sees just which commands
// have an identity and answers with a verdict or with the index of a command it wants measured;
// the extent's presence is sent back and the hook is asked again. Returns true on status 1, and
// false when the hook has passed the last command or the thread buffer could not be mapped.
bool probeSceneBounds(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count) noexcept {
  requireStorage(count);
  std::uint8_t* request = sceneObservationBuffer();
  if (request == nullptr) return false;
  // The items are written once; between rounds only the two probe words in the header change.
  const std::size_t length = so::kHeader + so::kItemSize * count;
  std::memset(request, 0, so::kHeader);
  put16(request, so::kOperation);
  request[2] = so::kProbe;
  put32(request + so::kProbeCount, static_cast<std::uint32_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t id = sceneIdentity(commands[i]);
    putItem(request + so::kHeader + so::kItemSize * i, id != 0, id);
  }
  std::uint8_t answer[so::kHeader];
  for (;;) {
    (void)callSceneObservationHook(hook, request, length, answer, sizeof answer);
    const std::uint32_t status = get32(answer + so::kWord4), progress = get32(answer + so::kWord8);
    requireCompiled(status <= 1 && progress <= count, "invalid scene bounds probe");
    if (status == 1) return true;
    if (progress >= count) return false;
    // The hook may not go back before the position it was given. That position rises by at least
    // one each round, so the loop ends after at most count + 1 calls. With 3 commands and an
    // answer of 1, the next request says 2; an answer of 0 or 1 then fails, 2 asks for the last
    // command and 3 ends the search.
    requireCompiled(progress >= get32(request + so::kProbeProgress), "scene bounds probe made no progress");
    const bool extent = renderCommandExtent(commands[progress]).present != 0;
    put32(request + so::kProbeProgress, progress + 1);
    // 2 says the command has an extent and 1 that it has none. The 0 of the first request means
    // that nothing has been measured yet.
    put32(request + so::kProbeExtent, extent ? 2 : 1);
  }
}

// Leaves the merging of the two rectangles to the hook; either of them may be absent. The request
// and the answer live on the stack, and must stay there: observeSceneChanges calls this while it
// is still reading its own answer out of the shared thread buffer.
CommandExtent resolveSceneBounds(ExtensionHook hook, const CommandExtent& previous, const CommandExtent& current) noexcept {
  std::uint8_t request[so::kBoundsRequestSize] = {};
  put16(request, so::kOperation);
  request[2] = so::kBounds;
  putOptional(request + so::kPreviousPresent, previous);
  putOptional(request + so::kCurrentPresent, current);
  std::uint8_t answer[so::kHeader];
  (void)callSceneObservationHook(hook, request, sizeof request, answer, sizeof answer);
  const CompiledAnswerView a{answer, sizeof answer};
  requireCompiled(a.u32(so::kWord4) <= 1, "invalid scene bounds result");
  return readRect(a, so::kAnswerValue, a.u32(so::kWord4) == 1);
}

PlatformError observeSceneChanges(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count,
                                  const RetainedSceneObject* retained, std::uint64_t retainedCount,
                                  std::uint64_t revision, std::uint64_t compiledRevision, SceneChange* changes,
                                  std::uint64_t capacity, std::uint64_t& changeCount) noexcept {
  // Reset before the first return, so each early exit leaves the caller with an empty list.
  changeCount = 0;
  std::uint8_t* buffer = sceneObservationBuffer();
  if (buffer == nullptr) return PlatformError::OutOfMemory;
  {
    // A short first question with the two revisions and no items. If the hook answers 0 in the
    // second word, the scene needs no diff and the cost of writing an item for each retained
    // object and command is saved. The marker sets this request apart from a full one, which
    // leaves that field at zero.
    std::uint8_t admission[so::kHeader] = {};
    put16(admission, so::kOperation);
    admission[2] = so::kDiff;
    put64(admission + so::kRevision, revision);
    put64(admission + so::kCompiledRevision, compiledRevision);
    put64(admission + so::kAdmissionMarker, 1);
    std::uint8_t answer[so::kHeader];
    const std::size_t n = callSceneObservationHook(hook, admission, sizeof admission, answer, sizeof answer);
    requireCompiled(n == so::kHeader && get32(answer + so::kWord4) == 0 && get32(answer + so::kWord8) <= 1,
                    "invalid scene diff admission");
    if (get32(answer + so::kWord8) == 0) return PlatformError::Success;
  }
  requireStorage(retainedCount);
  requireStorage(count);
  // The request and the answer share the thread's buffer: the request first, the answer behind it.
  std::uint8_t* request = buffer;
  // Retained objects come first and commands after them, both in their own order. The hook's
  // indices count within each group, not across the two.
  const std::size_t length = so::kHeader + so::kItemSize * (retainedCount + count);
  std::memset(request, 0, so::kHeader);
  put32(request, so::kOperation);
  put32(request + so::kRetainedCount, static_cast<std::uint32_t>(retainedCount));
  put32(request + so::kCommandCount, static_cast<std::uint32_t>(count));
  put64(request + so::kRevision, revision);
  put64(request + so::kCompiledRevision, compiledRevision);
  put64(request + so::kChangeCapacity, capacity);
  std::uint8_t* at = request + so::kHeader;
  for (std::uint64_t j = 0; j < retainedCount; ++j, at += so::kItemSize)
    putItem(at, retained[j].present == 1, retained[j].objectId);
  // Commands without an identity still get an item, marked absent, so item i stays command i and
  // the indices in the answer can be used directly on commands.
  for (std::uint64_t i = 0; i < count; ++i, at += so::kItemSize) {
    const std::uint64_t id = sceneIdentity(commands[i]);
    putItem(at, id != 0, id);
  }
  // The answer starts right after the last item, so the request stays intact while the hook
  // writes.
  std::uint8_t* answer = buffer + length;
  const std::size_t written = callSceneObservationHook(hook, request, length, answer, so::kDiffAnswerCapacity);
  const CompiledAnswerView a{answer, written};
  const std::uint64_t actions = a.u32(so::kWord4);
  requireCompiled(actions <= retainedCount + count && written == so::kHeader + so::kActionSize * actions,
                  "invalid scene diff action count");
  // Stricter than the general check, which lets the word at 8 be 1: that value has a meaning in
  // the first question alone.
  requireCompiled(a.zero(8, 32), "invalid scene diff reserved result");
  for (std::uint64_t k = 0; k < actions; ++k) {
    const std::size_t r = so::kHeader + so::kActionSize * k;
    const std::uint32_t kind = a.u32(r), previous = a.u32(r + 4), current = a.u32(r + 8);
    // An action of kind 0 has no previous index, kind 1 has no current one, and kind 2 needs both.
    // The missing side must hold kNoIndex, and a given index must be in range, because it is used
    // on retained or commands just below.
    const bool previousOk = kind == 0 ? previous == so::kNoIndex : previous < retainedCount;
    const bool currentOk = kind == 1 ? current == so::kNoIndex : current < count;
    requireCompiled(kind <= 2 && a.u32(r + 12) == 0 && previousOk && currentOk, "invalid scene diff action");
    // Tested only when another action is waiting, so a list that fits exactly is a success: with
    // room for 2, two actions pass and a third returns the error. The changes stored so far stay
    // valid and changeCount covers them.
    if (changeCount == capacity) return PlatformError::DiffListFull;
    SceneChange& c = changes[changeCount++];
    c = SceneChange{};
    c.kind = static_cast<SceneChangeKind>(kind);
    if (kind == 2) c.previousIndex = previous, c.hasPreviousIndex = 1;
    if (kind != 1) c.currentIndex = current, c.hasCurrentIndex = 1;
    switch (kind) {
      case 0:
        c.objectId = sceneIdentity(commands[current]);
        c.bounds = renderCommandExtent(commands[current]);
        break;
      case 1:
        c.objectId = retained[previous].objectId;
        // The object has no command in this frame any more, so its last bounds come from the
        // retained record.
        c.bounds = retained[previous].bounds;
        break;
      default:
        c.objectId = sceneIdentity(commands[current]);
        // Costs one more hook call for each action of this kind, as the result depends on where
        // the object was and where it is now.
        c.bounds = resolveSceneBounds(hook, retained[previous].bounds, renderCommandExtent(commands[current]));
        break;
    }
  }
  return PlatformError::Success;
}

// ---- Damage ----

namespace {

namespace dw = damage_wire;

// Decoded form of one answer. rectCount has been checked against the size of rects, and the
// entries past it are zero.
struct DamageAnswer {
  bool fullRepaint;
  std::uint32_t regionRectCount, rectCount;
  bool regionValid;
  CommandExtent bounds;
  RenderRect rects[kMaxDamageRects];
};

// Moves the caller's cursor past what it wrote, so the next section can start there. With a count
// of 0 the packet pointer is not touched and may be null.
void putPackets(std::uint8_t*& at, const DrawPacket* packets, std::uint64_t count) noexcept {
  for (std::uint64_t k = 0; k < count; ++k, at += dw::kPacketSize) {
    put64(at, packets[k].objectId);
    put64(at + 8, packets[k].contentIdentity);
    const RenderRect& b = packets[k].bounds;
    putRect(at + 16, b.x, b.y, b.width, b.height);
  }
}

// The per-packet flags of the last comparison, where later stages of the thread may read them.
struct PacketFlags {
  // seen and unchanged are indexed by previous packet, changed by current packet. Entries beyond
  // the counts of the last comparison keep older values, so a reader has to bring those counts
  // along.
  std::uint8_t seen[kMaxDrawPackets], unchanged[kMaxDrawPackets], changed[kMaxDrawPackets];
};
thread_local PacketFlags tPacketFlags;

// Asks one damage question in either mode. blurCount must equal the number of blur entries in the
// plan: it sets the request's size, while the loop below writes a record for each blur it finds.
// exchangeDamage counts them with the same test.
DamageAnswer askDamage(ExtensionHook hook, std::uint8_t mode, const DamageExchange& in, const DamageRegion& region,
                       std::uint64_t blurCount) noexcept {
  const std::uint64_t previous = in.previousCount;
  // Without a current list its count is ignored, so no section is reserved or read for it.
  const std::uint64_t current = in.current != nullptr ? in.currentCount : 0;
  const std::size_t length = dw::kHeader + dw::kPacketSize * (previous + current) + dw::kChangeSize * in.changeCount +
                             dw::kRectSize * region.count + dw::kBlurSize * blurCount;
  HookBuffer request(length, "render request allocation failed");
  std::uint8_t* q = request.data();
  q[0] = dw::kOperation;
  q[dw::kMode] = mode;
  q[2] = kSignedZeroDescriptor;
  q[dw::kFlagsAt] = static_cast<std::uint8_t>((in.fullRequested ? dw::kFullRequested : 0) |
                                              (region.valid != 0 ? dw::kRegionValid : 0));
  putF(q + dw::kViewport, in.viewportWidth);
  putF(q + dw::kViewport + 4, in.viewportHeight);
  putF(q + dw::kScale, in.deviceScale);
  putOptional(q + dw::kSceneBounds, in.sceneBounds);
  putOptional(q + dw::kChangeDamage, in.changeDamage);
  putOptional(q + dw::kDepartingDamage, in.departingDamage);
  putOptional(q + dw::kRegionUnion, region.valid != 0 ? region.unionRect : CommandExtent{});
  putF(q + dw::kRasterScale, in.rasterScale);
  put32(q + dw::kChanges, wire32(in.changeCount, "invalid compiled damage result"));
  put32(q + dw::kRegionRects, static_cast<std::uint32_t>(region.count));
  put32(q + dw::kBlurs, static_cast<std::uint32_t>(blurCount));
  put32(q + dw::kPrevious, static_cast<std::uint32_t>(previous));
  put32(q + dw::kCurrent, static_cast<std::uint32_t>(current));
  put32(q + dw::kRectLimit, kMaxDamageRects);
  std::uint8_t* at = q + dw::kHeader;
  // The sections carry no offsets. The hook finds them from the counts in the header, so their
  // order here is part of the format: previous packets, current packets, changes, region
  // rectangles, blurs.
  putPackets(at, in.previous, previous);
  putPackets(at, in.current, current);
  for (std::uint64_t k = 0; k < in.changeCount; ++k, at += dw::kChangeSize) putOptional(at, in.changes[k].bounds);
  for (std::uint64_t k = 0; k < region.count; ++k, at += dw::kRectSize) {
    const RenderRect& r = region.rects[k];
    putRect(at, r.x, r.y, r.width, r.height);
  }
  for (std::uint64_t i = 0; i < in.planCount; ++i) {
    const RenderPlanEntry& e = in.plan[i];
    if ((e.command.kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::Blur)) continue;
    const RenderRect& r = e.command.blur.rect;
    putRect(at, r.x, r.y, r.width, r.height);
    // putRect serves here as a writer of four floats: these are the first four coefficients of the
    // transform, and the other two follow at 32.
    putRect(at + 16, e.transform.a, e.transform.b, e.transform.c, e.transform.d);
    putF(at + 32, e.transform.e), putF(at + 36, e.transform.f);
    putOptional(at + 40, e.clip);
    putF(at + 60, e.opacity);
    putF(at + 64, e.command.blur.radius);
    at += dw::kBlurSize;
  }

  // Two flag bytes for each previous packet, one for each current packet, and 192 bytes for the
  // header and rectangles together. For 10 previous and 12 current packets this is 224.
  const std::size_t capacity = 192 + 2 * previous + current;
  HookBuffer result(capacity, "render result allocation failed");
  const std::size_t written =
      callCompiledHook(hook, q, length, std::span<std::uint8_t>(result.data(), capacity),
                       CompiledAnswerSize{dw::kAnswerHeader, capacity, "truncated compiled damage result"});
  const CompiledAnswerView a{result.data(), written};
  const std::uint32_t full = a.u32(0), regionRects = a.u32(4), rects = a.u32(8), valid = a.u32(12);
  // The exact length check comes before the rectangles and flags are read. Once it holds, the
  // offsets worked out below from rects, previous and current lie inside the answer.
  requireCompiled(full <= 1 && valid <= 1 && rects <= kMaxDamageRects && regionRects <= rects &&
                      written == dw::kAnswerHeader + dw::kRectSize * rects + 2 * previous + current,
                  "invalid compiled damage result");
  requireCompiled(a.u32(16) <= 1, "invalid compiled damage bounds");
  requireCompiled(a.zero(36, dw::kAnswerHeader), "invalid compiled damage reserved field");
  // The flags follow the rectangles actually returned, not the most that could be, so their start
  // moves with rects. With 3 previous packets the pairs take bytes 0 to 5 from here and the
  // current packets' flags begin at byte 6.
  const std::size_t flags = dw::kAnswerHeader + dw::kRectSize * rects;
  for (std::uint64_t p = 0; p < 2 * previous; ++p)
    requireCompiled(a.u8(flags + p) <= 1, "invalid compiled damage match flags");
  for (std::uint64_t i = 0; i < current; ++i)
    requireCompiled(a.u8(flags + 2 * previous + i) <= 1, "invalid compiled damage upsert flags");
  // Only the packet comparison updates the thread's flags; the damage question that follows it
  // must not replace them. Packets beyond kMaxDrawPackets have their flags checked but not stored.
  if (mode == dw::kModePackets) {
    for (std::uint64_t p = 0; p < previous && p < kMaxDrawPackets; ++p) {
      tPacketFlags.seen[p] = a.u8(flags + 2 * p);
      tPacketFlags.unchanged[p] = a.u8(flags + 2 * p + 1);
    }
    for (std::uint64_t i = 0; i < current && i < kMaxDrawPackets; ++i)
      tPacketFlags.changed[i] = a.u8(flags + 2 * previous + i);
  }
  DamageAnswer out{};
  out.fullRepaint = full == 1;
  out.regionRectCount = regionRects;
  out.rectCount = rects;
  out.regionValid = valid == 1;
  out.bounds = readRect(a, 20, a.u32(16) == 1);
  for (std::uint32_t k = 0; k < rects; ++k) {
    const std::size_t r = dw::kAnswerHeader + dw::kRectSize * k;
    out.rects[k] = {a.f32(r), a.f32(r + 4), a.f32(r + 8), a.f32(r + 12)};
  }
  return out;
}

}  // namespace

// Asks up to two questions. The first compares previous and current packets and may yield a
// region; the second, asked in every case, turns that region and the other inputs into the
// decision. When the first is skipped, or finds no valid region, the second gets an absent one. A
// skipped comparison also leaves the thread's packet flags as an earlier frame set them.
DamageDecision exchangeDamage(ExtensionHook hook, const DamageExchange& in) noexcept {
  std::uint64_t blurs = 0;
  for (std::uint64_t i = 0; i < in.planCount; ++i)
    if ((in.plan[i].command.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::Blur)) ++blurs;
  DamageRegion region{};
  if (!in.fullRequested && in.packetDamageAllowed && in.current != nullptr && in.currentCount != 0) {
    const DamageAnswer packets = askDamage(hook, dw::kModePackets, in, region, blurs);
    if (packets.regionValid) {
      region.valid = 1;
      region.count = packets.rectCount;
      region.unionRect = packets.bounds;
      for (std::uint64_t k = 0; k < region.count; ++k) region.rects[k] = packets.rects[k];
    }
  }
  const DamageAnswer answer = askDamage(hook, dw::kModeDamage, in, region, blurs);
  DamageDecision out{};
  out.fullRepaint = answer.fullRepaint;
  out.damage = answer.bounds;
  // A single rectangle is not passed on: with 0 or 1 the caller gets a count of 0 and works from
  // the bounds alone, with 2 or more it gets them all.
  out.rectCount = answer.rectCount >= 2 ? answer.rectCount : 0;
  for (std::uint64_t k = 0; k < out.rectCount; ++k) out.rects[k] = answer.rects[k];
  return out;
}

// ---- GPU planning ----

namespace {

namespace gw = gpu_wire;

struct GpuAnswer {
  std::uint32_t words[8];
};

// Kinds that are not described by one rectangle, such as lines, paths and text, give a zero
// rectangle. An image counts with its destination, not its source.
RenderRect entryGeometry(const RenderCommand& c) noexcept {
  switch (static_cast<RenderCommandKind>(c.kind & 15)) {
    case RenderCommandKind::FillRect: return c.fillRect.rect;
    case RenderCommandKind::StrokeRect: return c.strokeRect.rect;
    case RenderCommandKind::FillRoundedRect: return c.fillRoundedRect.rect;
    case RenderCommandKind::Shadow: return c.shadow.rect;
    case RenderCommandKind::Blur: return c.blur.rect;
    case RenderCommandKind::DrawImage: return c.image.destination;
    default: return {};
  }
}


// One GPU planning question; sub-operations 1 and 3 answer only the 32-byte header, sub-operation
// 0 up to capacity planned packets behind it into answer (32 + 32 x capacity bytes).
GpuAnswer askGpuPlanning(const GpuPlanningInput& in, std::uint8_t sub, std::uint32_t capacity = 0,
                         std::uint8_t* answerBuffer = nullptr) noexcept {
  static constexpr std::string_view kText = "invalid compiled GPU planning result";
  // Two of the questions are about plan entries and the remaining one about batches. The side that
  // is not asked about is sent with a count of 0.
  const bool entries = sub == gw::kPackets || sub == gw::kPacketStatistics;
  const std::uint64_t n = entries ? in.planCount : 0;
  // Glyphs are counted ahead of the writing because the request is allocated once, at its full
  // size.
  std::uint64_t glyphs = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    if ((in.plan[i].command.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::DrawText))
      glyphs += in.plan[i].command.text.source.glyphCount;
  const std::uint64_t batches = entries ? 0 : in.batchCount;
  const std::uint64_t tail = entries ? gw::kEntrySize * n + 4 * glyphs : 4 * batches;
  if (tail > 0xFFFFFFFFull) frameworkPanic("GPU planning size overflow");
  const std::size_t length = gw::kHeader + tail;
  HookBuffer request(length, "GPU planning allocation failed");
  std::uint8_t* q = request.data();
  put16(q, gw::kOperation);
  q[gw::kSub] = sub;
  q[gw::kDescriptor] = kSignedZeroDescriptor;
  put32(q + gw::kEntries, wire32(n, "glyph atlas integer overflow"));
  put32(q + gw::kCapacity, capacity);
  // Bit 0 stands for a full repaint and bit 1 for a damage rectangle, so both together give 3.
  const std::uint32_t mode = (in.fullRepaint != 0 ? 1u : 0u) | (in.damage.present != 0 ? 2u : 0u);
  put32(q + gw::kMode, mode);
  put32(q + gw::kGlyphs, wire32(entries ? glyphs : 0, "glyph atlas integer overflow"));
  put32(q + gw::kBatches, wire32(batches, "glyph atlas integer overflow"));
  for (std::size_t f = 0; f < 8; ++f) put32(q + gw::kActions + 4 * f, wire32(in.actionCounts[f], "glyph atlas integer overflow"));
  if (in.damage.present != 0) putRect(q + gw::kDamage, in.damage.x, in.damage.y, in.damage.width, in.damage.height);
  std::uint8_t* at = q + gw::kHeader;
  if (entries) {
    // The glyph indices of all text entries share one array behind the last entry, and each text
    // entry stores where its run starts and how long it is. Two texts with 3 and 2 glyphs get the
    // starts 0 and 3.
    std::uint8_t* glyphTail = at + gw::kEntrySize * n;
    std::uint64_t glyphAt = 0;
    for (std::uint64_t i = 0; i < n; ++i, at += gw::kEntrySize) {
      const RenderCommand& c = in.plan[i].command;
      const std::uint8_t kind = c.kind & 15;
      put32(at, kind);
      const Paint* paint = kind >= 5 && kind <= 10 ? commandPaint(c) : nullptr;
      // All ones marks a command without paint, which keeps it apart from the values 0 and 1 of
      // bit 0 of a paint's tag.
      put32(at + gw::kEntryPaint, paint != nullptr ? (paint->tag & 1u) : 0xFFFFFFFFu);
      if (kind == static_cast<std::uint8_t>(RenderCommandKind::DrawText)) {
        const TextSource& s = c.text.source;
        put32(at + gw::kEntryLayout, s.hasLayout != 0 ? 1 : 0);
        put32(at + gw::kEntryFirstGlyph, wire32(glyphAt, "glyph atlas integer overflow"));
        put32(at + gw::kEntryGlyphCount, wire32(s.glyphCount, "glyph atlas integer overflow"));
        for (std::uint64_t g = 0; g < s.glyphCount; ++g, ++glyphAt) put32(glyphTail + 4 * glyphAt, s.glyphs[g].glyphIndex);
      }
      const RenderRect g = entryGeometry(c);
      putRect(at + gw::kEntryGeometry, g.x, g.y, g.width, g.height);
      const CommandExtent& b = in.plan[i].deviceBounds;
      putRect(at + gw::kEntryBounds, b.x, b.y, b.width, b.height);
    }
  } else {
    for (std::uint64_t b = 0; b < batches; ++b) put32(at + 4 * b, in.batches[b].kind & 7u);
  }
  std::uint8_t header[gw::kResultHeader];
  // The two statistics questions answer into the local header. The packet question writes into the
  // caller's buffer, where the planned packets stay after the return.
  std::uint8_t* answer = sub == gw::kPackets ? answerBuffer : header;
  const std::size_t most = gw::kResultHeader + (sub == gw::kPackets ? std::size_t{gw::kPlannedSize} * capacity : 0);
  callCompiledHook(
      in.hook, q, length, std::span<std::uint8_t>(answer, most), CompiledAnswerSize{gw::kResultHeader, most, kText},
      [&](CompiledAnswerView a) -> std::string_view {
        // The hook is handed the request's memory, so the fields that the answer is judged by are
        // read back and compared. The first word packs the operation in its low half, the
        // sub-operation in the third byte and the descriptor in the fourth.
        const bool requestKept =
            get32(q) == (gw::kOperation | (std::uint32_t{sub} << 16) | (std::uint32_t{kSignedZeroDescriptor} << 24)) &&
            get32(q + gw::kEntries) == n && get32(q + gw::kMode) == mode &&
            get32(q + gw::kGlyphs) == (entries ? glyphs : 0) && get32(q + gw::kBatches) == batches;
        if (!requestKept || a.u32(0) != 1 || a.u32(8) > 1 || a.u32(12) > 2 || a.u32(28) != 0) return kText;
        const std::uint32_t count = a.u32(4);
        if (sub != gw::kPackets) {
          if (a.size != gw::kResultHeader || a.u32(8) != 0) return kText;
          if (sub == gw::kPacketStatistics && (count > n || a.u32(16) > count || a.u32(20) > count)) return kText;
          return {};
        }
        // The size must match the count before the loop reads any entry. The count may exceed
        // neither the room given nor the number of plan entries.
        if (a.size != gw::kResultHeader + std::size_t{gw::kPlannedSize} * count || count > capacity || count > n ||
            a.u32(16) > count || a.u32(20) > count)
          return kText;
        std::uint64_t next = 0;
        for (std::uint32_t k = 0; k < count; ++k) {
          const std::size_t entryAt = gw::kResultHeader + gw::kPlannedSize * k;
          const std::uint32_t index = a.u32(entryAt), kind = a.u32(entryAt + 4), flags = a.u32(entryAt + 12);
          const auto pipeline = static_cast<std::int32_t>(a.u32(entryAt + 8));
          // Indices have to rise strictly, which rules out duplicates but allows gaps: 0, 2, 5
          // passes, while 0, 2, 2 fails because next is 3 by then. next has 64 bits, so adding 1
          // to the largest index cannot wrap. The pipeline is read as signed, and all ones
          // therefore means the permitted -1.
          if (index < next || index >= n || kind > 14 || pipeline < -1 || pipeline > 6 || flags > 63) return kText;
          const std::uint8_t commandKind = in.plan[index].command.kind & 15;
          // A command of a kind below 5 may appear in the plan only as kind 14.
          if (kind != 14 && commandKind < 5) return kText;
          next = std::uint64_t{index} + 1;
        }
        return {};
      });
  GpuAnswer out{};
  for (std::size_t w = 0; w < 8; ++w) out.words[w] = get32(answer + 4 * w);
  return out;
}

}  // namespace

// Gets the counts without the packets, so no answer buffer is needed. The third word was checked
// to be at most 2, and the narrowing to one byte keeps its value.
GpuPacketPlan exchangeGpuPacketPlan(const GpuPlanningInput& in) noexcept {
  const GpuAnswer a = askGpuPlanning(in, gw::kPacketStatistics);
  GpuPacketPlan p{};
  p.commandCount = a.words[1];
  p.unsupportedCommandCount = a.words[4];
  p.cachedResourceCommandCount = a.words[5];
  p.cacheActionCount = a.words[6];
  p.mode = static_cast<std::uint8_t>(a.words[3]);
  return p;
}

// The caller provides the storage and finds the planned packets in it behind the 32-byte header.
// The second returned word says how many there are, at most capacity.
GpuPacketAnswer exchangeGpuPackets(const GpuPlanningInput& in, std::uint32_t capacity, std::uint8_t* answer) noexcept {
  const GpuAnswer a = askGpuPlanning(in, gw::kPackets, capacity, answer);
  GpuPacketAnswer out{};
  for (std::size_t w = 0; w < 8; ++w) out.words[w] = a.words[w];
  return out;
}

// Depends on the batches and not on the plan entries, which are sent as 0 for this question. The
// four counts are returned as the hook gave them, with no upper limit checked here.
GpuEncoderPlan exchangeGpuEncoderPlan(const GpuPlanningInput& in) noexcept {
  const GpuAnswer a = askGpuPlanning(in, gw::kEncoderStatistics);
  return {a.words[1], a.words[4], a.words[5], a.words[6]};
}

}  // namespace ui::frame
