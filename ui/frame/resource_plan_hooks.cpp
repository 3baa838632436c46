// Divisions: wire helpers; validateResourcePlanResult; the image plan; the layer plan; the render
// resource plan.
//
// Layer answer (104 bytes): u32 first plan index, u32 entry count, u32 id presence, 4 zero bytes,
// u64 id at 16, f32 bounds at 24, u32 opacity bits at 40, u32 clip presence at 44, clip at 48,
// transform at 64, u64 key at 88, zeros to 104.
// Resource answer (80 bytes): u32 tag, u32 command index, u32 id presence, u32 extent presence,
// u64 id at 16, f32 extent at 24, u64 first detail at 40, u64 second detail at 48, u32 stop count
// at 56, glyph count at 60, text length at 64, u32 0 at 68, u64 key at 72.
#include "ui/frame/resource_plan_hooks.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "ui/frame/commands/render_command_list.h"
#include "ui/frame/commands/resource_facts.h"
#include "ui/frame/internal/hook_buffer.h"
#include "ui/text/command_extent.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/panic.h"

namespace ui::frame {
namespace {

namespace rw = resource_wire;

// Narrows a value to the 32-bit field it is written to. 4294967295 passes; one more goes to
// frameworkPanic rather than wrapping to 0, which would look like a valid value.
std::uint32_t wire(std::uint64_t v) noexcept {
  if (v > 0xFFFFFFFFu) frameworkPanic("glyph atlas integer overflow");
  return static_cast<std::uint32_t>(v);
}

std::uint64_t get64(const std::uint8_t* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

void putRect(std::uint8_t* at, float x, float y, float w, float h) noexcept {
  putF(at, x), putF(at + 4, y), putF(at + 8, w), putF(at + 12, h);
}
void putMatrix(std::uint8_t* at, const RenderTransform& t) noexcept {
  putF(at, t.a), putF(at + 4, t.b), putF(at + 8, t.c), putF(at + 12, t.d), putF(at + 16, t.e), putF(at + 20, t.f);
}
// Compares representations, not values: 0.0 and -0.0 differ, while a NaN matches a NaN with the
// same bits.
bool sameBits(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept { return std::memcmp(a, b, n) == 0; }

// The calling thread's request storage, kept from one plan exchange to the next so that the
// frames after the first allocate nothing; storage grown above the hook request region's size is
// released after its exchange instead.
struct KeptRequest {
  // While inUse is set, the borrower may have reallocated this storage, so the pointer here is
  // current again only when the borrower hands its buffer back.
  FactBuffer buffer{};
  bool inUse = false;
  KeptRequest() = default;
  KeptRequest(const KeptRequest&) = delete;
  KeptRequest& operator=(const KeptRequest&) = delete;
  ~KeptRequest() { std::free(buffer.data); }
};
thread_local KeptRequest tKept;

// A request: the header, the item array, then every item's facts; grown as facts are appended.
class ResourceRequest {
 public:
  // Borrows the thread's kept storage, or starts from an empty buffer if another request on this
  // thread holds it, so nested exchanges do not share bytes. The division bounds items before the
  // multiplication below, so head_ cannot wrap.
  ResourceRequest(std::uint64_t items) noexcept {
    if (items > (SIZE_MAX / 2 - rw::kHeader) / rw::kItemSize) frameworkPanic("resource wire size overflow");
    if (!tKept.inUse) {
      tKept.inUse = true;
      kept_ = true;
      buffer_ = tKept.buffer;
      buffer_.length = 0;
    }
    head_ = rw::kHeader + rw::kItemSize * items;
    grow(head_);
    // Kept storage still has the last exchange's bytes. Zeroing matters because some fields are
    // written only when present, such as a layer item's clip rectangle.
    std::memset(buffer_.data, 0, head_);
    buffer_.length = head_;
  }
  ResourceRequest(const ResourceRequest&) = delete;
  ResourceRequest& operator=(const ResourceRequest&) = delete;
  // A request that did not borrow frees its own buffer. A borrower writes its pointer back, since
  // growth may have moved it, and then clears inUse; the size test looks at the capacity, not at
  // the length used.
  ~ResourceRequest() {
    if (!kept_) {
      std::free(buffer_.data);
      return;
    }
    if (buffer_.capacity > kHookRequestRegionBytes) {
      std::free(buffer_.data);
      buffer_ = FactBuffer{};
    }
    tKept.buffer = buffer_;
    tKept.inUse = false;
  }
  std::uint8_t* item(std::uint64_t k) noexcept { return buffer_.data + rw::kHeader + rw::kItemSize * k; }
  // Appends the command's facts and records where they are in item k.
  void facts(std::uint64_t k, const RenderCommand& c) noexcept {
    // The start is kept as an offset, and the item's address is worked out after the append,
    // because appending can move the storage. An append that takes the length from 500 to 540
    // records 500 and 40.
    const std::size_t at = buffer_.length;
    appendResourceFacts(buffer_, c);
    put32(item(k) + rw::kFactsAt, wire(at));
    put32(item(k) + rw::kFactsAt + 4, wire(buffer_.length - at));
  }
  // Appends raw bytes (a previous answer) and answers where they begin.
  void append(const std::uint8_t* bytes, std::size_t n) noexcept {
    // The source must not lie in this buffer, which grow may move. The copy is skipped for 0 bytes
    // because the pointer may then be null.
    grow(buffer_.length + n);
    if (n != 0) std::memcpy(buffer_.data + buffer_.length, bytes, n);
    buffer_.length += n;
  }
  void truncate(std::size_t length) noexcept { buffer_.length = length; }
  std::uint8_t* data() noexcept { return buffer_.data; }
  std::size_t size() const noexcept { return buffer_.length; }

 private:
  void grow(std::size_t need) noexcept {
    if (need <= buffer_.capacity) return;
    // Holding need to half the range keeps the sum below from wrapping. A need of 1000 gives 1628,
    // so a run of small appends does not reallocate each time.
    if (need > SIZE_MAX / 2) frameworkPanic("resource wire size overflow");
    const std::size_t grown = need + need / 2 + 128;
    auto* p = static_cast<std::uint8_t*>(std::realloc(buffer_.data, grown));
    if (p == nullptr) frameworkPanic("resource fact allocation failed");
    buffer_.data = p;
    buffer_.capacity = grown;
  }
  FactBuffer buffer_{};
  std::size_t head_ = 0;
  bool kept_ = false;
};

// q must start a zeroed header: the size, record count and read fields are left to the callers.
// The sub byte later tells the validator which layout to check.
void writeHeader(std::uint8_t* q, std::uint8_t sub, std::uint64_t items, std::uint64_t capacity) noexcept {
  put16(q, rw::kOperation);
  q[2] = sub;
  q[3] = 3;  // the signed-zero descriptor
  put32(q + 4, wire(items));
  put32(q + 8, wire(capacity));
}

bool validImagePlanResult(const std::uint8_t* q, std::size_t requestSize, const std::uint8_t* r, std::size_t resultSize,
                          std::uint64_t capacity) noexcept;

}  // namespace

// ---- validateResourcePlanResult ----

bool validateResourcePlanResult(const std::uint8_t* q, std::size_t requestSize, const std::uint8_t* r,
                                std::size_t resultSize, std::uint64_t capacity) noexcept {
  // Checks an answer against its request before a caller decodes it. Status 0 is a complete plan,
  // 1 a plan cut off at capacity, and 2 a request for more data, which a layer plan cannot make.
  // Counts and sizes are settled first, so the entry and item reads below stay inside both
  // buffers.
  if (requestSize < rw::kHeader || resultSize < rw::kHeader) return false;
  const std::uint8_t sub = q[2];
  if (sub >= 3) return false;
  if (sub == rw::kImages) return validImagePlanResult(q, requestSize, r, resultSize, capacity);
  const std::uint64_t items = get32(q + 4);
  if ((requestSize - rw::kHeader) / rw::kItemSize < items) return false;
  const std::uint64_t count = get32(r), status = get32(r + 4);
  const std::size_t entry = sub == rw::kLayers ? rw::kLayerSize : rw::kResourceSize;
  if (count > items || count > capacity || resultSize != rw::kHeader + entry * count) return false;
  // Status 1 claims a full list, so count 3 with capacity 4 is a contradiction and is refused.
  if (status > 2 || (status == 2 && sub == rw::kLayers) || (status == 1 && count != capacity)) return false;
  if (status != 2 && get32(r + 8) != 0) return false;
  for (std::size_t at = 12; at < rw::kHeader; at += 4)
    if (get32(r + at) != 0) return false;
  auto itemAt = [&](std::uint64_t k) { return q + rw::kHeader + rw::kItemSize * k; };
  if (sub == rw::kLayers) {
    // Layers are runs of plan entries, in order and without overlap; gaps are allowed. After first
    // 0 and n 3, next is 3: a layer starting at 2 is refused, one at 5 is accepted.
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint8_t* e = r + rw::kHeader + rw::kLayerSize * k;
      const std::uint64_t first = get32(e), n = get32(e + 4), present = get32(e + 8);
      if (first < next || n == 0 || first >= items || n > items - first) return false;
      const std::uint8_t* item = itemAt(first);
      if (present > 1 || (present == 0 && get64(e + 16) != 0) || get32(e + 12) != 0) return false;
      if (present == 1 && (get32(item + 16) != 1 || get64(item + 24) != get64(e + 16))) return false;
      // Opacity, clip and transform are the first entry's, bit for bit.
      if (!sameBits(e + 40, item + 64, 4) || !sameBits(e + 44, item + 68, 20) || !sameBits(e + 64, item + 88, 24))
        return false;
      for (std::size_t z = 96; z < rw::kLayerSize; z += 4)
        if (get32(e + z) != 0) return false;
      next = first + n;
    }
    return true;
  }
  std::uint64_t next = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint8_t* e = r + rw::kHeader + rw::kResourceSize * k;
    const std::uint64_t index = get32(e + 4);
    if (index < next || index >= items || get32(e) > 4 || get32(e + 8) > 1 || get32(e + 12) > 1 || get32(e + 68) != 0)
      return false;
    // Offset 8 of the item is the command's own element id, with 0 for none; the entry has to
    // agree in both presence and value.
    const std::uint64_t word = get64(itemAt(index) + 8);
    if ((get32(e + 8) == 1) != (word != 0) || get64(e + 16) != word) return false;
    next = index + 1;
  }
  return true;
}

// ---- The image plan ----

namespace {

bool validImagePlanResult(const std::uint8_t* q, std::size_t requestSize, const std::uint8_t* r, std::size_t resultSize,
                          std::uint64_t capacity) noexcept {
  if (requestSize < rw::kHeader || resultSize < rw::kHeader || q[2] != rw::kImages) return false;
  const std::uint64_t items = get32(q + 4), records = get32(q + rw::kRecordsAt);
  // Items come first and table records after them, in one array of equal slots, hence the combined
  // bound. Both counts come from 32-bit fields, so their 64-bit sum cannot wrap.
  if ((requestSize - rw::kHeader) / rw::kImageItemSize < items + records) return false;
  const std::uint64_t count = get32(r), status = get32(r + 4);
  if (count > items || count > capacity || resultSize != rw::kHeader + rw::kImageEntrySize * count) return false;
  if (status > 2 || (status == 1 && count != capacity)) return false;
  // Words 8, 12 and 16 name the item, record and byte offset of a pixel read, so they must be 0
  // unless the status is 2.
  if (status != 2 && (get32(r + 8) != 0 || get32(r + 12) != 0 || get32(r + 16) != 0)) return false;
  for (std::size_t at = 20; at < rw::kHeader; at += 4)
    if (get32(r + at) != 0) return false;
  auto itemAt = [&](std::uint64_t k) { return q + rw::kHeader + rw::kImageItemSize * k; };
  auto recordAt = [&](std::uint64_t k) { return q + rw::kHeader + rw::kImageItemSize * (items + k); };
  // Entry indexes rise strictly, so next moves forward through the items once for the whole
  // answer. The any flag is needed because the first index may be 0, equal to the initial last.
  std::uint64_t next = 0;
  bool any = false;
  std::uint64_t last = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint8_t* e = r + rw::kHeader + rw::kImageEntrySize * k;
    const std::uint64_t index = get32(e + 8), present = get32(e + 12), uses = get32(e + 24);
    if (any && index <= last) return false;
    while (next < items && get32(itemAt(next)) != index) ++next;
    if (next == items || get64(itemAt(next) + 16) != get64(e)) return false;
    if (present > 1 || (present == 0 && get64(e + 16) != 0) || uses < 1 || uses > items) return false;
    if (get32(e + 28) != 0 || get32(e + 76) != 0) return false;
    const std::uint32_t record = get32(e + 48);
    // 0xFFFFFFFF marks an entry with no table record, whose width and height must be 0. Otherwise
    // id, width and height have to equal the record's.
    if (record == 0xFFFFFFFFu) {
      if (get64(e + 32) != 0 || get64(e + 40) != 0) return false;
    } else if (record >= records || get64(recordAt(record)) != get64(e) ||
               get64(recordAt(record) + 8) != get64(e + 32) || get64(recordAt(record) + 16) != get64(e + 40)) {
      return false;
    }
    any = true;
    last = index;
  }
  return true;
}

}  // namespace

// Sends the image commands and the image table to the hook and answers its requests for pixel
// bytes until it returns a finished plan. The list is emptied first and filled after the loop, so
// its count stays 0 during the exchange. list.entries needs room for list.capacity entries.
PlatformError planImagesThroughHook(ExtensionHook hook, const RenderPlanEntry* plan, std::uint64_t planCount,
                                    const ImageTableEntry* table, std::uint64_t tableCount,
                                    PlanList<ImagePlanEntry>& list) noexcept {
  list.count = 0;
  std::uint64_t images = 0;
  for (std::uint64_t i = 0; i < planCount; ++i)
    images += (plan[i].command.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::DrawImage) ? 1 : 0;
  // Items and records are both 48 bytes: the request's item array holds them one after another.
  ResourceRequest request(0);
  // The slots are appended here because the constructor's item array uses another slot size. These
  // appends end before q is taken, so the writes below go to storage that stays in place.
  std::uint8_t zero[rw::kImageItemSize] = {};
  for (std::uint64_t k = 0; k < images + tableCount; ++k) request.append(zero, sizeof zero);
  std::uint8_t* q = request.data();
  writeHeader(q, rw::kImages, images, list.capacity);
  put32(q + rw::kRecordsAt, wire(tableCount));
  std::uint8_t* at = q + rw::kHeader;
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const RenderPlanEntry& e = plan[i];
    if ((e.command.kind & 15) != static_cast<std::uint8_t>(RenderCommandKind::DrawImage)) continue;
    // i is the index in the whole plan, not among the images: with fills at 0 and 1 and an image
    // at 2, the first item holds 2.
    put32(at, wire(i));
    put32(at + 4, e.hasElementId != 0 ? 1 : 0);
    put64(at + 8, e.hasElementId != 0 ? e.elementId : 0);
    put64(at + 16, e.command.image.imageId);
    putRect(at + 24, e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height);
    at += rw::kImageItemSize;
  }
  for (std::uint64_t t = 0; t < tableCount; ++t, at += rw::kImageItemSize) {
    put64(at, table[t].id);
    put64(at + 8, table[t].width);
    put64(at + 16, table[t].height);
    put64(at + 24, table[t].contentHash);
    put32(at + 32, wire(table[t].byteLength));
  }
  // base is the end of items and records. Later rounds cut back to it, so one previous answer and
  // one chunk follow it, not a growing history.
  const std::size_t base = request.size();
  const std::uint64_t most = images < list.capacity ? images : list.capacity;
  const std::size_t capacity = rw::kHeader + rw::kImageEntrySize * most;
  HookBuffer result(capacity, "resource wire allocation failed");
  std::uint8_t* r = result.data();
  bool read = false;
  std::uint64_t lastItem = 0, lastOffset = 0;
  for (;;) {
    put32(request.data() + rw::kSizeAt, wire(request.size()));
    const std::size_t written = callCompiledHook(hook, request.data(), request.size(), std::span<std::uint8_t>(r, capacity),
                                                 CompiledAnswerSize{0, capacity, "invalid compiled image plan"});
    requireCompiled(validImagePlanResult(request.data(), request.size(), r, written, list.capacity),
                    "invalid compiled image plan");
    if (get32(r + 4) != 2) break;
    // Status 2 asks for bytes of one image. The item and record must be in range, share an image
    // id and have pixels at that offset; the range tests come first because the later ones index
    // with these numbers.
    const std::uint32_t item = get32(r + 8), record = get32(r + 12), offset = get32(r + 16);
    const std::uint8_t* items = request.data() + rw::kHeader;
    const bool named = item < images && record < tableCount &&
                       get64(items + rw::kImageItemSize * item + 16) == table[record].id &&
                       offset < table[record].byteLength && table[record].pixels != nullptr;
    requireCompiled(named, "invalid compiled image plan");
    // Reads must move to a later item or further into the same one, which bounds the number of
    // rounds. After item 2 offset 100, item 2 offset 200 or item 3 offset 0 passes; a repeat does
    // not.
    requireCompiled(!read || item > lastItem || (item == lastItem && offset > lastOffset),
                    "image storage read did not advance");
    read = true;
    lastItem = item, lastOffset = offset;
    // offset is below byteLength, so left is at least 1: 10 bytes from offset 4 leave 6.
    // byteLength already went through wire, so the chunk fits its 32-bit field.
    const std::uint64_t left = table[record].byteLength - offset;
    const std::uint64_t chunk = left < rw::kChunkLimit ? left : rw::kChunkLimit;
    put32(request.data() + rw::kReadItemAt, item);
    put32(request.data() + rw::kPreviousAt, wire(written));
    put32(request.data() + rw::kChunkAt, static_cast<std::uint32_t>(chunk));
    // The new tail is the previous answer, then the chunk. The answer has to be copied here
    // because the next call writes into r again.
    request.truncate(base);
    request.append(r, written);
    request.append(table[record].pixels + offset, chunk);
  }
  const std::uint32_t n = get32(r);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* e = r + rw::kHeader + rw::kImageEntrySize * k;
    ImagePlanEntry& out = list.entries[k];
    const std::uint32_t record = get32(e + 48);
    out.imageId = get64(e);
    out.planIndex = get32(e + 8);
    out.hasElementId = get32(e + 12) != 0 ? 1 : 0;
    out.elementId = get64(e + 16);
    out.useCount = get32(e + 24);
    out.width = get64(e + 32), out.height = get64(e + 40);
    // Points at the table's pixels without copying, so they must outlive the use of the list. A
    // record without pixels gives null and 0 bytes, although width and height are still filled in.
    out.pixels = record == 0xFFFFFFFFu ? nullptr : table[record].pixels;
    out.pixelBytes = out.pixels == nullptr ? 0 : table[record].byteLength;
    out.bounds = {getF(e + 52), getF(e + 56), getF(e + 60), getF(e + 64)};
    out.key = get64(e + 68);
  }
  list.count = n;
  return get32(r + 4) == 1 ? PlatformError::ImageListFull : PlatformError::Success;
}

// ---- The layer plan ----

PlatformError planLayersThroughHook(ExtensionHook hook, const RenderPlanEntry* plan, std::uint64_t planCount,
                                    PlanList<LayerEntry>& list) noexcept {
  // One call is enough: the validator refuses status 2 for layers, so there is no loop. Items
  // carry the resolved state of the plan entries, against which the answer's opacity, clip and
  // transform are checked.
  list.count = 0;
  ResourceRequest request(planCount);
  writeHeader(request.data(), rw::kLayers, planCount, list.capacity);
  for (std::uint64_t i = 0; i < planCount; ++i) {
    const RenderPlanEntry& e = plan[i];
    std::uint8_t* it = request.item(i);
    put32(it, wire(i));
    put32(it + 4, e.command.kind & 15u);
    put64(it + 8, renderCommandElementId(e.command));
    put32(it + 16, e.hasElementId != 0 ? 1 : 0);
    put64(it + 24, e.hasElementId != 0 ? e.elementId : 0);
    putRect(it + 32, e.extent.x, e.extent.y, e.extent.width, e.extent.height);
    putRect(it + 48, e.deviceBounds.x, e.deviceBounds.y, e.deviceBounds.width, e.deviceBounds.height);
    putF(it + 64, e.opacity);
    put32(it + 68, e.clip.present != 0 ? 1 : 0);
    // Without a clip the rectangle keeps the constructor's zeros, which the validator expects back
    // in the layer.
    if (e.clip.present != 0) putRect(it + 72, e.clip.x, e.clip.y, e.clip.width, e.clip.height);
    putMatrix(it + 88, e.transform);
    // Facts go last in the loop, since appending may move the storage that the item pointer refers
    // to.
    request.facts(i, e.command);
  }
  put32(request.data() + rw::kSizeAt, wire(request.size()));
  const std::uint64_t most = planCount < list.capacity ? planCount : list.capacity;
  const std::size_t capacity = rw::kHeader + rw::kLayerSize * most;
  HookBuffer result(capacity, "resource wire allocation failed");
  std::uint8_t* r = result.data();
  const std::size_t written = callCompiledHook(hook, request.data(), request.size(), std::span<std::uint8_t>(r, capacity),
                                               CompiledAnswerSize{0, capacity, "invalid compiled layer plan"});
  requireCompiled(validateResourcePlanResult(request.data(), request.size(), r, written, list.capacity),
                  "invalid compiled layer plan");
  const std::uint32_t n = get32(r);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* e = r + rw::kHeader + rw::kLayerSize * k;
    LayerEntry& out = list.entries[k];
    out.firstPlanIndex = get32(e);
    out.entryCount = get32(e + 4);
    out.hasElementId = get32(e + 8) != 0 ? 1 : 0;
    out.elementId = get64(e + 16);
    out.bounds = {getF(e + 24), getF(e + 28), getF(e + 32), getF(e + 36)};
    out.opacity = getF(e + 40);
    out.clip = get32(e + 44) == 1 ? CommandExtent{getF(e + 48), getF(e + 52), getF(e + 56), getF(e + 60), 1} : CommandExtent{};
    out.transform = {getF(e + 64), getF(e + 68), getF(e + 72), getF(e + 76), getF(e + 80), getF(e + 84)};
    out.key = get64(e + 88);
  }
  list.count = n;
  return get32(r + 4) == 1 ? PlatformError::LayerListFull : PlatformError::Success;
}

// ---- The render resource plan ----

PlatformError planRenderResourcesThroughHook(ExtensionHook hook, const RenderCommand* commands, std::uint64_t count,
                                             PlanList<RenderResourceEntry>& list) noexcept {
  // Works on raw commands rather than plan entries, so clip, opacity and transform state plays no
  // part. The hook asks for text extents one at a time with status 2, and renderCommandExtent runs
  // here only for a text it asks about.
  list.count = 0;
  ResourceRequest request(count);
  writeHeader(request.data(), rw::kResources, count, list.capacity);
  for (std::uint64_t i = 0; i < count; ++i) {
    const RenderCommand& c = commands[i];
    std::uint8_t* it = request.item(i);
    put32(it, wire(i));
    put32(it + 4, c.kind & 15u);
    put64(it + 8, renderCommandElementId(c));
    request.facts(i, c);
    if ((c.kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::DrawText)) put32(it + rw::kExtentStateAt, 2);
  }
  const std::size_t base = request.size();
  const std::uint64_t most = count < list.capacity ? count : list.capacity;
  const std::size_t capacity = rw::kHeader + rw::kResourceSize * most;
  HookBuffer result(capacity, "resource wire allocation failed");
  std::uint8_t* r = result.data();
  bool asked = false;
  std::uint32_t lastAsked = 0;
  for (;;) {
    put32(request.data() + rw::kSizeAt, wire(request.size()));
    const std::size_t written =
        callCompiledHook(hook, request.data(), request.size(), std::span<std::uint8_t>(r, capacity),
                         CompiledAnswerSize{0, capacity, "invalid compiled resource plan"});
    requireCompiled(validateResourcePlanResult(request.data(), request.size(), r, written, list.capacity),
                    "invalid compiled resource plan");
    if (get32(r + 4) != 2) break;
    // A capability request: the extent of one text not yet measured, after every entry so far.
    const std::uint32_t index = get32(r + 8), entries = get32(r);
    const std::uint32_t lastEntry = entries == 0 ? 0 : get32(r + rw::kHeader + rw::kResourceSize * (entries - 1) + 4);
    // The index must be in range, have kind 12 with extent state 2, and lie past both the last
    // entry and the last request. Requested indexes therefore rise, and there are at most count
    // requests: after 4, the next can be 5 but not 4.
    const bool ok = index < count && get32(request.item(index) + 4) == 12 &&
                    get32(request.item(index) + rw::kExtentStateAt) == 2 && (entries == 0 || index > lastEntry) &&
                    (!asked || index > lastAsked);
    requireCompiled(ok, "resource capability did not advance");
    asked = true;
    lastAsked = index;
    const CommandExtent x = renderCommandExtent(commands[index]);
    // The extent is stored in the item itself, below base, so truncating keeps it for later
    // rounds. The state leaves 2 and becomes 0 for a text without an extent.
    std::uint8_t* it = request.item(index);
    put32(it + rw::kExtentStateAt, x.present != 0 ? 1 : 0);
    if (x.present != 0) putRect(it + rw::kExtentAt, x.x, x.y, x.width, x.height);
    put32(request.data() + rw::kCapabilityAt, index);
    put32(request.data() + rw::kPreviousAt, wire(written));
    request.truncate(base);
    request.append(r, written);
  }
  const std::uint32_t n = get32(r);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* e = r + rw::kHeader + rw::kResourceSize * k;
    RenderResourceEntry& out = list.entries[k];
    out.tag = static_cast<std::uint8_t>(get32(e));
    out.commandIndex = get32(e + 4);
    out.hasElementId = get32(e + 8) != 0 ? 1 : 0;
    out.elementId = get64(e + 16);
    out.extent = get32(e + 12) == 1 ? CommandExtent{getF(e + 24), getF(e + 28), getF(e + 32), getF(e + 36), 1}
                                    : CommandExtent{};
    out.firstDetail = get64(e + 40);
    out.secondDetail = get64(e + 48);
    out.stopCount = get32(e + 56), out.glyphCount = get32(e + 60), out.textLength = get32(e + 64);
    out.key = get64(e + 72);
  }
  list.count = n;
  // Status 1 is an error with a usable result: the list still holds the first capacity entries.
  return get32(r + 4) == 1 ? PlatformError::RenderResourceListFull : PlatformError::Success;
}

}  // namespace ui::frame
