// The journal codec: an application's optional extension that lays record payloads out itself.
// With one installed, a record writer describes its record as a JournalFieldList of named
// fields and the codec turns it into payload bytes; a reader hands the codec a payload and gets
// back a JournalSpanProgram, a table of named spans over that payload, and reads its fields by
// name. Without a codec the fixed layouts of event_record.h and the recorder are used and
// nothing here runs.
//
// callJournalCodec asks the codec (operation 286) and checks its answer; an answer outside the
// contract is a broken extension and ends the process with a fixed text. A payload the codec
// cannot decode, or a decoded field of the wrong shape, is bad journal data instead: the reader
// refuses the record (JournalCorrupt) with the check's text and the process goes on.
//
// Values in named fields have the fixed layouts' encodings: integers 8 bytes, usize 8 or 4,
// u32 4, floats their 4 IEEE bytes, bools and enums 1 byte, texts their bytes (the span's length
// is the text's), digests their size. An optional value is a marker field under its own name (0
// absent, 1 present) and, when present, the value under name + ".value"; a nested record's
// fields are named record + "." + field; the i-th of a list of texts is "paths/" + i.
//
// Spans borrow the payload handed to the decode: keep it alive while reading. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/session_journal/journal_file.h"

namespace ui {

inline constexpr std::uint16_t kJournalCodecOperation = 286;
inline constexpr std::size_t kJournalCodecHeadBytes = 24;
inline constexpr std::size_t kJournalSpanProgramHeadBytes = 16;
inline constexpr std::size_t kJournalDecodeCapacity = 65'536;
inline constexpr std::uint32_t kMaxJournalSpans = 512;
inline constexpr std::uint32_t kMaxJournalSpanName = 256;
inline constexpr std::uint32_t kJournalFixedRecordLimit = 1'024;  // header, checkpoint, screenshot, end, chrome
inline constexpr std::uint32_t kJournalEventLimit = 262'144;
inline constexpr std::size_t kJournalFieldNameBytes = 256;
inline constexpr std::size_t kJournalPathNameBytes = 32;

// Copies n bytes between buffers that do not overlap, as the field list and a codec move names
// and values: most are under 16 bytes, and those go as two overlapping moves of a fixed size
// instead of a library call.
inline void copyJournalFieldBytes(std::uint8_t* to, const void* source, std::size_t n) noexcept {
  const auto* from = static_cast<const std::uint8_t*>(source);
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// The encode request's field list: entries of u32 name length, u32 value length, name, value.
// Owns its buffer; an append fails only when memory runs out (and the list keeps failing after).
//
// A list made over a caller's scratch area takes its blocks there first: a first block of 140
// bytes, then, whenever an entry does not fit, the needed size plus half of it plus 128 bytes;
// a block that would pass the end of the scratch area comes from the general allocator.
inline constexpr std::size_t kJournalFieldFirstBlockBytes = 140;

class JournalFieldList {
 public:
  JournalFieldList() noexcept = default;
  explicit JournalFieldList(std::span<std::uint8_t> scratch) noexcept
      : scratch_(scratch.data()), scratchBytes_(scratch.size()) {}
  JournalFieldList(const JournalFieldList&) = delete;
  JournalFieldList& operator=(const JournalFieldList&) = delete;
  ~JournalFieldList() {
    if (data_ != scratch_) std::free(data_);
  }

  PlatformError add(std::string_view name, const void* value, std::size_t length) noexcept {
    std::uint8_t* at = entry(name.size(), length);
    if (at == nullptr) return PlatformError::OutOfMemory;
    copyJournalFieldBytes(at, name.data(), name.size());
    copyJournalFieldBytes(at + name.size(), value, length);
    return PlatformError::Success;
  }
  // The field prefix + "." + suffix (the bare suffix when the prefix is empty), its name written
  // in place; NoSpaceLeft when the name is longer than kJournalFieldNameBytes, as
  // journalFieldName.
  PlatformError addMember(std::string_view prefix, std::string_view suffix, const void* value,
                          std::size_t length) noexcept;
  PlatformError addU64(std::string_view name, std::uint64_t value) noexcept { return add(name, &value, 8); }
  PlatformError addI64(std::string_view name, std::int64_t value) noexcept { return add(name, &value, 8); }
  PlatformError addU32(std::string_view name, std::uint32_t value) noexcept { return add(name, &value, 4); }
  PlatformError addFloat(std::string_view name, float value) noexcept { return add(name, &value, 4); }
  PlatformError addBool(std::string_view name, bool value) noexcept {
    const std::uint8_t byte = value ? 1 : 0;
    return add(name, &byte, 1);
  }
  PlatformError addEnum(std::string_view name, std::uint8_t value) noexcept { return add(name, &value, 1); }
  PlatformError addText(std::string_view name, std::string_view text) noexcept {
    return add(name, text.data(), text.size());
  }
  // The marker under name and, when present, the value under name + ".value".
  PlatformError addOptional(std::string_view name, const void* value, std::size_t length, bool present) noexcept;
  void clear() noexcept { used_ = 0, count_ = 0, failed_ = false; }

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return used_; }
  [[nodiscard]] std::uint32_t count() const noexcept { return count_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  // Room for one entry of an n-byte name and a length-byte value, its two lengths written;
  // answers where the name goes, or null once the list has failed.
  std::uint8_t* entry(std::size_t n, std::size_t length) noexcept {
    const std::size_t need = 8 + n + length;
    if (failed_ || n > 0xFFFFFFFFu || length > 0xFFFFFFFFu || need > capacity_ - used_) return grownEntry(n, length);
    std::uint8_t* at = data_ + used_;
    const auto n32 = static_cast<std::uint32_t>(n), length32 = static_cast<std::uint32_t>(length);
    std::memcpy(at, &n32, 4);  // little-endian host (x86-64, AArch64)
    std::memcpy(at + 4, &length32, 4);
    used_ += need;
    ++count_;
    return at + 8;
  }
  std::uint8_t* grownEntry(std::size_t n, std::size_t length) noexcept;
  bool growTo(std::size_t needed) noexcept;

  std::uint8_t* scratch_ = nullptr;
  std::size_t scratchBytes_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::uint32_t count_ = 0;
  bool failed_ = false;
};

enum class JournalCodecDirection : std::uint8_t { encode = 0, decode = 1 };

// A decoded payload as the codec described it: the record's storage name and the span entries
// (u32 name length, name, u32 offset, u32 length), all checked to lie in the borrowed payload.
struct JournalSpanProgram {
  std::string_view storageName;
  const std::uint8_t* entries = nullptr;
  std::size_t entriesLength = 0;
  std::uint32_t count = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadLength = 0;
};

// What callJournalCodec answers: error 0 or OutOfMemory (then nothing else is set); otherwise
// the checked answer: its status (encode 0 encoded, 2 over the limit; decode 0 decoded, 1 not
// decodable), the encoded payload or the span program. Owns the answer buffer (capacity is the
// room the codec was offered; the block may be larger). A released buffer is kept as the
// thread's spare for the next call, so a recorder encoding one event per dispatch does not
// allocate an answer buffer per event.
struct JournalCodecView {
  PlatformError error = PlatformError::Success;
  std::uint32_t status = 0;
  std::uint32_t count = 0;
  std::uint8_t* output = nullptr;
  std::size_t capacity = 0;
  std::size_t programLength = 0;
  const std::uint8_t* borrowed = nullptr;
  std::size_t borrowedLength = 0;
  std::size_t allocated = 0;  // the size of the block output points to

  JournalCodecView() noexcept = default;
  JournalCodecView(JournalCodecView&& other) noexcept;
  JournalCodecView& operator=(JournalCodecView&& other) noexcept;
  ~JournalCodecView();

  // Encode answers: the payload bytes (count of them, after the 16-byte head).
  [[nodiscard]] std::span<const std::uint8_t> encoded() const noexcept;
  // Decode answers: the span program over the borrowed payload.
  [[nodiscard]] JournalSpanProgram program() const noexcept;
};

struct JournalCodecCall {
  ExtensionHook codec = nullptr;
  SessionRecordKind kind = SessionRecordKind::event;
  JournalCodecDirection direction = JournalCodecDirection::encode;
  std::string_view storageName;  // the payload part of the request: event records' kind name
  const JournalFieldList* fields = nullptr;  // encode
  std::span<const std::uint8_t> borrowed;  // decode: the record's payload
  std::uint32_t limit = kJournalEventLimit;  // the largest encoded payload the caller accepts
};

// Builds the request (the 24-byte head, storage name, field list, borrowed bytes), asks the
// codec and validates its answer, ending the process on a contract break: "invalid journal
// codec header", "invalid journal encoded extent", "invalid journal decoded count", "short
// journal span name", "invalid journal span name", "invalid borrowed journal span", "trailing
// journal span program".
JournalCodecView callJournalCodec(const JournalCodecCall& call) noexcept;

// What a writer does with an encode answer: true to write it; false when the record does not
// fit (status 2: the writer stops recording with its over-budget text). budget: 1,024 for the
// fixed-budget records ("invalid encoded journal capacity" past it), else the event limit. A
// status other than 0 and 2 ends the process with "invalid journal codec status".
bool acceptEncodedJournalRecord(const JournalCodecView& view, std::size_t budget) noexcept;

// The first span named exactly name.
std::optional<std::span<const std::uint8_t>> findJournalSpan(const JournalSpanProgram& program,
                                                             std::string_view name) noexcept;
// True when a span is named name, or name followed by "." and more (a nested record is present).
bool hasJournalSpan(const JournalSpanProgram& program, std::string_view name) noexcept;

// Typed span readers. An absent span reads as its default (0, false, empty, absent); a span of
// the wrong shape leaves the default and sets refusal to its check's text unless one is set.
struct JournalSpanReader {
  const JournalSpanProgram& program;
  std::string_view refusal;

  std::uint64_t integer(std::string_view name) noexcept;  // "invalid journal integer span"
  std::uint64_t usize(std::string_view name) noexcept;    // 8 or 4 bytes: "invalid journal usize span"
  std::uint32_t u32(std::string_view name) noexcept;      // "invalid journal integer span"
  float floating(std::string_view name) noexcept;         // "invalid journal float span"
  bool boolean(std::string_view name) noexcept;           // "invalid journal bool span"
  std::uint8_t enumeration(std::string_view name, std::uint8_t count, std::uint8_t fallback = 0) noexcept;
  std::string_view text(std::string_view name) noexcept;
  // Exactly out.size() bytes: "invalid journal byte array".
  bool bytes(std::string_view name, std::span<std::uint8_t> out) noexcept;
  // The marker: "invalid journal optional span" unless 0 or 1.
  bool optional(std::string_view name) noexcept;
  void rect(std::string_view prefix, float (&out)[4]) noexcept;    // x, y, width, height
  void insets(std::string_view prefix, float (&out)[4]) noexcept;  // top, right, bottom, left
  void refuse(std::string_view text) noexcept {
    if (refusal.empty()) refusal = text;
  }
};

// Shorthands over a reader: one integer span, a rectangle's four spans, an insets' four spans.
std::uint64_t readIntegerSpan(JournalSpanReader& reader, std::string_view name) noexcept;
void readRectSpans(float (&out)[4], JournalSpanReader& reader, std::string_view prefix) noexcept;
void readInsetsSpans(float (&out)[4], JournalSpanReader& reader, std::string_view prefix) noexcept;

// prefix + "." + suffix in a 256-byte buffer (the bare suffix when the prefix is empty);
// NoSpaceLeft when longer.
PlatformError journalFieldName(std::string_view& out, char (&buffer)[kJournalFieldNameBytes],
                               std::string_view prefix, std::string_view suffix) noexcept;
// "paths/" + the decimal index.
std::string_view pathSpanName(char (&buffer)[kJournalPathNameBytes], std::uint64_t index) noexcept;

// Four float fields under prefix: top, right, bottom, left / x, y, width, height.
PlatformError writeInsetsFields(JournalFieldList& list, std::string_view prefix, const float (&insets)[4]) noexcept;
PlatformError writeRectFields(JournalFieldList& list, std::string_view prefix, const float (&rect)[4]) noexcept;

}  // namespace ui
