/*
 * Packs named fields into a request block, hands it to a compiled hook and reads the answer back,
 * either as encoded bytes or as a table of named spans. JournalFieldList gathers the fields,
 * callJournalCodec copies them behind the request head and has the answer checked, and the
 * JournalCodecView it returns owns the answer block. Decoded spans are offsets into the caller's
 * own input, so that input must outlive the view and the text read through it. JournalSpanReader
 * finds spans by name and checks their sizes. Each thread keeps at most one request and one answer
 * block for reuse.
 */
#include "ui/session_journal/journal_codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/panic.h"
#include "ui/session_journal/internal/byte_order.h"

namespace ui {
namespace {

// The order fixes which array element belongs to which name, for reading and writing alike:
// insets[1] is "right".
constexpr std::string_view kInsetNames[4] = {"top", "right", "bottom", "left"};
constexpr std::string_view kRectNames[4] = {"x", "y", "width", "height"};

// Checks the answer in the codec's order; the first broken rule names the stop text.
std::string_view checkCodecAnswer(CompiledAnswerView a, JournalCodecDirection direction,
                                  std::size_t borrowedLength) noexcept {
  const std::uint32_t status = a.u32(4), count = a.u32(8), nameLength = a.u32(12);
  // The subtraction would wrap for an answer shorter than the head, so that length must already be
  // ensured here.
  if (a.u32(0) != 1 || status > 2 || a.size - kJournalSpanProgramHeadBytes < nameLength)
    return "invalid journal codec header";
  // For an encode answer, count is the number of body bytes and has to match the body exactly;
  // status 2 passes here and is left to acceptEncodedJournalRecord.
  if (direction == JournalCodecDirection::encode) {
    if (nameLength != 0 || status == 1 || a.size - kJournalSpanProgramHeadBytes != count)
      return "invalid journal encoded extent";
    return "";
  }
  if (status == 2 || count > kMaxJournalSpans) return "invalid journal decoded count";
  std::size_t at = kJournalSpanProgramHeadBytes + nameLength;
  // An entry is a 32-bit name length n, the name, then a 32-bit offset and length: 12 + n bytes,
  // so 18 for "rect.x". at never passes a.size, which keeps the subtractions below from wrapping.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (a.size - at < 4) return "short journal span name";
    const std::uint32_t n = a.u32(at);
    if (n > kMaxJournalSpanName || a.size - at - 4 < std::size_t{n} + 8) return "invalid journal span name";
    const std::uint32_t offset = a.u32(at + 4 + n), length = a.u32(at + 8 + n);
    // Comparing length with what remains after offset avoids an overflowing sum: with 10 borrowed
    // bytes and offset 8, length 2 passes and 3 is refused.
    if (offset > borrowedLength || length > borrowedLength - offset) return "invalid borrowed journal span";
    at += 12 + std::size_t{n};
  }
  return at == a.size ? "" : "trailing journal span program";
}

// Walks the checked entries: f(name, span) returns true to stop.
template <typename F>
void forEachSpan(const JournalSpanProgram& p, F&& f) noexcept {
  // Reads without any bounds check, so the program must have passed checkCodecAnswer. Names point
  // into the answer block, spans into the payload.
  const std::uint8_t* at = p.entries;
  for (std::uint32_t i = 0; i < p.count; ++i) {
    const std::uint32_t n = loadLittle32(at);
    const std::string_view name(reinterpret_cast<const char*>(at + 4), n);
    const std::uint32_t offset = loadLittle32(at + 4 + n), length = loadLittle32(at + 8 + n);
    if (f(name, std::span<const std::uint8_t>(p.payload + offset, length))) return;
    at += 12 + std::size_t{n};
  }
}

// A block kept for the calling thread's next codec call (the request or the answer): codec
// calls come one at a time per event, and their sizes repeat, so reusing one block of each
// saves two allocations per record. Blocks above kKeptBlockBytes are not kept.
constexpr std::size_t kKeptBlockBytes = 2 * kJournalDecodeCapacity;

// Owns one malloc block and frees it when the thread ends; copying is deleted because two owners
// would free it twice.
struct KeptBlock {
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { std::free(bytes); }
};

// Request and answer are in use at the same time during a call, hence one slot for each.
thread_local KeptBlock tKeptRequest;
thread_local KeptBlock tKeptAnswer;

// A block of at least wanted bytes: the kept one when it is large enough, else a new one.
std::uint8_t* takeBlock(KeptBlock& kept, std::size_t wanted, std::size_t& size) noexcept {
  // Ownership moves to the caller and the slot stays empty until keepBlock, so a second taker in
  // between gets a block of its own. size reports the real block size, which may exceed wanted.
  if (kept.bytes != nullptr && kept.size >= wanted) {
    size = kept.size;
    return std::exchange(kept.bytes, nullptr);
  }
  size = wanted;
  return static_cast<std::uint8_t*>(std::malloc(wanted));
}

// Keeps the block for the next call when there is room for it, else frees it.
void keepBlock(KeptBlock& kept, std::uint8_t* bytes, std::size_t size) noexcept {
  if (bytes == nullptr) return;
  // The larger block wins: with 4096 bytes kept, a returned block of 1024 is freed, while one of
  // 8192 takes the slot.
  if (size > kKeptBlockBytes || (kept.bytes != nullptr && kept.size >= size)) return std::free(bytes);
  std::free(kept.bytes);
  kept.bytes = bytes;
  kept.size = size;
}

}  // namespace

// Makes room for needed bytes in total and keeps the entries already written. On failure data_ and
// capacity_ are unchanged, since a failed realloc leaves the old block valid.
bool JournalFieldList::growTo(std::size_t needed) noexcept {
  if (scratch_ == nullptr) {
    // At least doubles, so many small adds cost few reallocations: capacity 0 with 40 needed gives
    // 256, then 300 needed gives 768.
    const std::size_t grown = std::max(needed, capacity_ * 2 + 256);
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(data_, grown));
    if (bigger == nullptr) return false;
    data_ = bigger;
    capacity_ = grown;
    return true;
  }
  // Grows to one and a half times the need plus 128, so 1000 becomes 1628; near SIZE_MAX the exact
  // need is taken, as the sum would wrap.
  const std::size_t grown = needed > (SIZE_MAX - 128) / 3 * 2 ? needed : needed + needed / 2 + 128;
  if (data_ == scratch_ && grown <= scratchBytes_) {
    capacity_ = grown;  // still inside the scratch area: the entries stay where they are
    return true;
  }
  // Also the first allocation when the scratch area was too small to be used: data_ is then null
  // and realloc acts as malloc.
  if (data_ != scratch_) {
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(data_, grown));
    if (bigger == nullptr) return false;
    data_ = bigger;
    capacity_ = grown;
    return true;
  }
  // Out of the scratch area: the entries move to a block of the general allocator.
  auto* block = static_cast<std::uint8_t*>(std::malloc(grown));
  if (block == nullptr) return false;
  if (used_ != 0) std::memcpy(block, data_, used_);
  data_ = block;
  capacity_ = grown;
  return true;
}

// Places an entry that may need more room. failed_ is sticky here: once it is set, this returns
// null, and callJournalCodec refuses the whole list instead of sending it with a field missing.
std::uint8_t* JournalFieldList::grownEntry(std::size_t n, std::size_t length) noexcept {
  if (failed_) return nullptr;
  const std::size_t need = 8 + n + length;
  // Both lengths must fit 32 bits. The last two tests catch a wrapped sum, which also makes used_
  // + need below safe from overflow.
  if (n > 0xFFFFFFFFu || length > 0xFFFFFFFFu || need < n || need > SIZE_MAX - used_) {
    failed_ = true;
    return nullptr;
  }
  // The first entry starts in the scratch area if that holds a first block. Capacity begins at the
  // first block's size, and growTo extends it within the area.
  if (data_ == nullptr && scratch_ != nullptr && scratchBytes_ >= kJournalFieldFirstBlockBytes) {
    data_ = scratch_;
    capacity_ = kJournalFieldFirstBlockBytes;
  }
  if (used_ + need > capacity_ && !growTo(used_ + need)) {
    failed_ = true;
    return nullptr;
  }
  return entry(n, length);
}

// Joins the name directly inside the entry, without a temporary: "rect" and "x" give n = 6, the
// dot at index 4, the suffix at 5 and the value at 6. A name that is too long returns NoSpaceLeft
// without marking the list as failed, so callers must check the result.
PlatformError JournalFieldList::addMember(std::string_view prefix, std::string_view suffix, const void* value,
                                          std::size_t length) noexcept {
  if (prefix.empty()) {
    if (suffix.size() > kJournalFieldNameBytes) return PlatformError::NoSpaceLeft;
    return add(suffix, value, length);
  }
  const std::size_t n = prefix.size() + 1 + suffix.size();
  if (n > kJournalFieldNameBytes) return PlatformError::NoSpaceLeft;
  std::uint8_t* at = entry(n, length);
  if (at == nullptr) return PlatformError::OutOfMemory;
  copyJournalFieldBytes(at, prefix.data(), prefix.size());
  at[prefix.size()] = '.';
  copyJournalFieldBytes(at + prefix.size() + 1, suffix.data(), suffix.size());
  copyJournalFieldBytes(at + n, value, length);
  return PlatformError::Success;
}

// Writes a presence flag under the name itself and the value under "name.value"; an absent value
// leaves just the flag 0. JournalSpanReader::optional reads that flag.
PlatformError JournalFieldList::addOptional(std::string_view name, const void* value, std::size_t length,
                                            bool present) noexcept {
  if (const PlatformError e = addBool(name, present); ui::failed(e)) return e;
  if (!present) return PlatformError::Success;
  return addMember(name, "value", value, length);
}

// The source loses its block, so one view alone returns it; a moved-from view yields empty results
// from encoded and program.
JournalCodecView::JournalCodecView(JournalCodecView&& other) noexcept
    : error(other.error),
      status(other.status),
      count(other.count),
      output(std::exchange(other.output, nullptr)),
      capacity(other.capacity),
      programLength(other.programLength),
      borrowed(other.borrowed),
      borrowedLength(other.borrowedLength),
      allocated(std::exchange(other.allocated, 0)) {}

// The old block goes back to the thread's slot before it is overwritten. Without the self test, a
// view would give away the block it still points to.
JournalCodecView& JournalCodecView::operator=(JournalCodecView&& other) noexcept {
  if (this != &other) {
    keepBlock(tKeptAnswer, output, allocated);
    error = other.error, status = other.status, count = other.count;
    output = std::exchange(other.output, nullptr);
    allocated = std::exchange(other.allocated, 0);
    capacity = other.capacity, programLength = other.programLength;
    borrowed = other.borrowed, borrowedLength = other.borrowedLength;
  }
  return *this;
}

// Encoded bytes, span names and the storage name end here: the next codec call on this thread may
// overwrite the block.
JournalCodecView::~JournalCodecView() { keepBlock(tKeptAnswer, output, allocated); }

// Meant for encode answers, where count is a byte length; in a decode answer it is the number of
// spans.
std::span<const std::uint8_t> JournalCodecView::encoded() const noexcept {
  if (output == nullptr) return {};
  return {output + kJournalSpanProgramHeadBytes, count};
}

// Meant for decode answers. checkCodecAnswer has ensured that head and storage name fit, so
// entriesLength cannot wrap.
JournalSpanProgram JournalCodecView::program() const noexcept {
  if (output == nullptr) return {};
  const std::uint32_t nameLength = loadLittle32(output + 12);
  JournalSpanProgram p;
  p.storageName = std::string_view(reinterpret_cast<const char*>(output + kJournalSpanProgramHeadBytes), nameLength);
  p.entries = output + kJournalSpanProgramHeadBytes + nameLength;
  p.entriesLength = programLength - kJournalSpanProgramHeadBytes - nameLength;
  p.count = count;
  p.payload = borrowed;
  p.payloadLength = borrowedLength;
  return p;
}

JournalCodecView callJournalCodec(const JournalCodecCall& call) noexcept {
  JournalCodecView view;
  const std::size_t fieldBytes = call.fields != nullptr ? call.fields->size() : 0;
  const std::size_t requestLength = kJournalCodecHeadBytes + call.storageName.size() + fieldBytes + call.borrowed.size();
  // A list that ran out of memory lacks a field, so it is refused before a request is built.
  if (call.fields != nullptr && call.fields->failed()) {
    view.error = PlatformError::OutOfMemory;
    return view;
  }
  std::size_t requestBlock = 0;
  std::uint8_t* request = takeBlock(tKeptRequest, requestLength, requestBlock);
  if (request == nullptr) {
    view.error = PlatformError::OutOfMemory;
    return view;
  }
  // The head carries the lengths and the field count; behind it follow the storage name, the field
  // entries and the borrowed bytes, without padding.
  storeLittle16(request, kJournalCodecOperation);
  request[2] = static_cast<std::uint8_t>(call.direction);
  request[3] = static_cast<std::uint8_t>(call.kind);
  storeLittle32(request + 4, call.limit);
  storeLittle32(request + 8, 64);
  storeLittle32(request + 12, static_cast<std::uint32_t>(call.storageName.size()));
  storeLittle32(request + 16, call.fields != nullptr ? call.fields->count() : 0);
  storeLittle32(request + 20, static_cast<std::uint32_t>(call.borrowed.size()));
  std::uint8_t* at = request + kJournalCodecHeadBytes;
  if (!call.storageName.empty()) std::memcpy(at, call.storageName.data(), call.storageName.size());
  at += call.storageName.size();
  if (fieldBytes != 0) std::memcpy(at, call.fields->data(), fieldBytes);
  at += fieldBytes;
  if (!call.borrowed.empty()) std::memcpy(at, call.borrowed.data(), call.borrowed.size());

  const bool decode = call.direction == JournalCodecDirection::decode;
  // An encode answer gets room for the smaller of limit and request length, plus the head: limit
  // 4096 with a request of 300 bytes allows a body of 300.
  const std::size_t capacity =
      decode ? kJournalDecodeCapacity : std::min<std::size_t>(call.limit, requestLength) + kJournalSpanProgramHeadBytes;
  std::size_t outputBlock = 0;
  std::uint8_t* output = takeBlock(tKeptAnswer, capacity, outputBlock);
  if (output == nullptr) {
    keepBlock(tKeptRequest, request, requestBlock);
    view.error = PlatformError::OutOfMemory;
    return view;
  }
  const std::size_t borrowedLength = call.borrowed.size();
  // The hook sees capacity bytes even if the reused block is larger, so the accepted answer size
  // does not depend on earlier calls.
  const std::size_t written = callCompiledHook(
      call.codec, request, requestLength, std::span<std::uint8_t>(output, capacity),
      {kJournalSpanProgramHeadBytes, capacity, "invalid journal codec header"},
      [&](CompiledAnswerView a) { return checkCodecAnswer(a, call.direction, borrowedLength); });
  keepBlock(tKeptRequest, request, requestBlock);
  view.output = output;
  // The block's real size, not capacity, so that keepBlock later judges it correctly.
  view.allocated = outputBlock;
  view.capacity = capacity;
  view.programLength = written;
  view.status = loadLittle32(output + 4);
  view.count = loadLittle32(output + 8);
  // Points to the caller's bytes rather than their copy in the request, because the request block
  // has already been given back for reuse.
  view.borrowed = call.borrowed.data();
  view.borrowedLength = borrowedLength;
  return view;
}

// Returns false for status 2, before count is looked at. Another non-zero status or a record over
// budget panics. view.error is not examined, so callers handle it first.
bool acceptEncodedJournalRecord(const JournalCodecView& view, std::size_t budget) noexcept {
  if (view.status == 2) return false;
  if (view.status != 0) frameworkPanic("invalid journal codec status");
  if (view.count > budget) frameworkPanic("invalid encoded journal capacity");
  return true;
}

// Scans from the start, so the first of several equal names wins. An empty span is still found,
// unlike a missing one.
std::optional<std::span<const std::uint8_t>> findJournalSpan(const JournalSpanProgram& program,
                                                             std::string_view name) noexcept {
  std::optional<std::span<const std::uint8_t>> found;
  forEachSpan(program, [&](std::string_view spanName, std::span<const std::uint8_t> bytes) {
    if (spanName != name) return false;
    found = bytes;
    return true;
  });
  return found;
}

bool hasJournalSpan(const JournalSpanProgram& program, std::string_view name) noexcept {
  bool found = false;
  forEachSpan(program, [&](std::string_view spanName, std::span<const std::uint8_t>) {
    // The dot must follow directly: "rect" is matched by "rect" and "rect.x", but not by
    // "rectangle".
    found = spanName == name || (spanName.size() > name.size() && spanName.starts_with(name) &&
                                 spanName[name.size()] == '.');
    return found;
  });
  return found;
}

// A missing span reads 0 without a refusal; a span of the wrong size is refused and also reads 0.
// The other number readers do the same.
std::uint64_t JournalSpanReader::integer(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return 0;
  if (span->size() != 8) return refuse("invalid journal integer span"), 0;
  return loadLittle64(span->data());
}

std::uint64_t JournalSpanReader::usize(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return 0;
  // Accepts both widths and widens a 4-byte value to 64 bits.
  if (span->size() == 8) return loadLittle64(span->data());
  if (span->size() == 4) return loadLittle32(span->data());
  return refuse("invalid journal usize span"), 0;
}

std::uint32_t JournalSpanReader::u32(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return 0;
  if (span->size() != 4) return refuse("invalid journal integer span"), 0;
  return loadLittle32(span->data());
}

float JournalSpanReader::floating(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return 0.0f;
  if (span->size() != 4) return refuse("invalid journal float span"), 0.0f;
  float value;
  // Copies the bits in the machine's byte order, as writeFourFloats stores them; memcpy because
  // the span may be unaligned.
  std::memcpy(&value, span->data(), 4);
  return value;
}

bool JournalSpanReader::boolean(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return false;
  if (span->size() != 1 || (*span)[0] > 1) return refuse("invalid journal bool span"), false;
  return (*span)[0] == 1;
}

// count is an exclusive bound: with 3, the bytes 0 to 2 pass and 3 is refused. The fallback
// answers both a missing and a refused span.
std::uint8_t JournalSpanReader::enumeration(std::string_view name, std::uint8_t count, std::uint8_t fallback) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return fallback;
  if (span->size() != 1 || (*span)[0] >= count) return refuse("invalid journal enum span"), fallback;
  return (*span)[0];
}

// Returns a view into the payload, not a copy, and does not check the bytes' encoding.
std::string_view JournalSpanReader::text(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return {};
  return {reinterpret_cast<const char*>(span->data()), span->size()};
}

// out is written when the sizes match exactly; otherwise it keeps its contents and the result is
// false.
bool JournalSpanReader::bytes(std::string_view name, std::span<std::uint8_t> out) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return false;
  if (span->size() != out.size()) return refuse("invalid journal byte array"), false;
  if (!out.empty()) std::memcpy(out.data(), span->data(), out.size());
  return true;
}

bool JournalSpanReader::optional(std::string_view name) noexcept {
  const auto span = findJournalSpan(program, name);
  if (!span) return false;
  if (span->size() != 1 || (*span)[0] > 1) return refuse("invalid journal optional span"), false;
  return (*span)[0] == 1;
}

// Members default one by one, so a lone "rect.x" still yields x with 0 for the rest. A name too
// long for the buffer reads 0 without a refusal.
void JournalSpanReader::rect(std::string_view prefix, float (&out)[4]) noexcept {
  char buffer[kJournalFieldNameBytes];
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view name;
    out[i] = failed(journalFieldName(name, buffer, prefix, kRectNames[i])) ? 0.0f : floating(name);
  }
}

void JournalSpanReader::insets(std::string_view prefix, float (&out)[4]) noexcept {
  char buffer[kJournalFieldNameBytes];
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view name;
    out[i] = failed(journalFieldName(name, buffer, prefix, kInsetNames[i])) ? 0.0f : floating(name);
  }
}

std::uint64_t readIntegerSpan(JournalSpanReader& reader, std::string_view name) noexcept {
  return reader.integer(name);
}
void readRectSpans(float (&out)[4], JournalSpanReader& reader, std::string_view prefix) noexcept {
  reader.rect(prefix, out);
}
void readInsetsSpans(float (&out)[4], JournalSpanReader& reader, std::string_view prefix) noexcept {
  reader.insets(prefix, out);
}

// out points into buffer and lasts no longer than it; there is no terminating zero. On NoSpaceLeft
// out is untouched. An empty prefix gives the suffix without a dot.
PlatformError journalFieldName(std::string_view& out, char (&buffer)[kJournalFieldNameBytes],
                               std::string_view prefix, std::string_view suffix) noexcept {
  if (prefix.empty()) {
    if (suffix.size() > sizeof buffer) return PlatformError::NoSpaceLeft;
    std::memcpy(buffer, suffix.data(), suffix.size());
    out = std::string_view(buffer, suffix.size());
    return PlatformError::Success;
  }
  if (prefix.size() + 1 + suffix.size() > sizeof buffer) return PlatformError::NoSpaceLeft;
  std::memcpy(buffer, prefix.data(), prefix.size());
  buffer[prefix.size()] = '.';
  std::memcpy(buffer + prefix.size() + 1, suffix.data(), suffix.size());
  out = std::string_view(buffer, prefix.size() + 1 + suffix.size());
  return PlatformError::Success;
}

// Digits come out lowest first and are then reversed: 120 is collected as 0, 2, 1 and becomes
// "paths/120". The longest name takes 26 bytes, 6 plus 20 digits.
std::string_view pathSpanName(char (&buffer)[kJournalPathNameBytes], std::uint64_t index) noexcept {
  std::memcpy(buffer, "paths/", 6);
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index != 0);
  for (std::size_t i = 0; i < n; ++i) buffer[6 + i] = digits[n - 1 - i];
  return {buffer, 6 + n};
}

namespace {
// Stops at the first failure; members already added stay in the list.
PlatformError writeFourFloats(JournalFieldList& list, std::string_view prefix, const float (&values)[4],
                              const std::string_view (&names)[4]) noexcept {
  for (std::size_t i = 0; i < 4; ++i)
    if (const PlatformError e = list.addMember(prefix, names[i], &values[i], 4); failed(e)) return e;
  return PlatformError::Success;
}
}  // namespace

PlatformError writeInsetsFields(JournalFieldList& list, std::string_view prefix, const float (&insets)[4]) noexcept {
  return writeFourFloats(list, prefix, insets, kInsetNames);
}
PlatformError writeRectFields(JournalFieldList& list, std::string_view prefix, const float (&rect)[4]) noexcept {
  return writeFourFloats(list, prefix, rect, kRectNames);
}

}  // namespace ui
