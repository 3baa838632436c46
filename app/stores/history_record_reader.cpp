/*
 * Reads the JSON of one task record into a TaskImage in a single forward pass, without building a
 * document tree. readTaskRecord() sets up a Reader, whose task() opens the outermost object;
 * nested records are read by methods that hand a key table, a mask of required keys and a switch
 * to object(), which calls the switch with the index of the key it met. Table positions, mask
 * indices and case numbers are therefore one numbering and have to change together. All methods
 * share the scanner's position, and the first error travels up unchanged and ends the read.
 * Unescaped texts stay views into the payload and lists grow in the arena, so both must outlive
 * the image.
 */
#include "app/stores/history_record_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/stores/json_scanner.h"
#include "app/stores/scanned_list.h"

namespace app {
namespace {

// Early returns for expected values inside the field readers.
#define HR_TRY(expr)                                         \
  do {                                                       \
    auto hrResult = (expr);                                  \
    if (!hrResult) return std::unexpected(hrResult.error()); \
  } while (0)
// Evaluates the expression once and assigns only on success, so a failed read leaves the field as
// it was. The return leaves the innermost function, which in the field switches is the lambda;
// members() then passes the error on.
#define HR_SET(lhs, expr)                                    \
  do {                                                       \
    auto hrResult = (expr);                                  \
    if (!hrResult) return std::unexpected(hrResult.error()); \
    (lhs) = *hrResult;                                       \
  } while (0)
// The same inside a lambda that is itself an argument of HR_SET.
#define HR_SET_INNER(lhs, expr)                            \
  do {                                                     \
    auto hrInner = (expr);                                 \
    if (!hrInner) return std::unexpected(hrInner.error()); \
    (lhs) = *hrInner;                                      \
  } while (0)

using Done = std::expected<void, Error>;
// Upper bounds handed to unsignedValue().
constexpr std::uint64_t kU64 = UINT64_MAX;
constexpr std::uint64_t kU32 = UINT32_MAX;
// As deep as the history's other payloads may nest.
constexpr std::size_t kMaxDepth = 256;

// The texts a missing key defaults to: constants, never allocated.
constexpr std::string_view kNone = "none";
constexpr std::string_view kEmpty = "";

// Bits of the keys without a default.
template <std::size_t N>
constexpr std::uint64_t allBut(std::initializer_list<std::size_t> optional) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for N = 64. For N = 4 the
  // mask starts as 16 - 1 = 15, one bit for each key.
  std::uint64_t mask = (N == 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << N) - 1);
  // Clears the bit of each key that may be missing: allBut<9>({7}) gives 511 - 128 = 383.
  for (std::size_t i : optional) mask &= ~(std::uint64_t{1} << i);
  return mask;
}

// A number whose magnitude is beyond the largest double (what a document parse refuses).
bool beyondDouble(std::string_view number) {
  double d = 0;
  // On a range error from_chars leaves d unchanged, so d cannot tell a huge number from a tiny
  // one; only the error code is used here.
  const auto r = std::from_chars(number.data(), number.data() + number.size(), d);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range is also a value too small for a double, which reads as zero.
  const std::string copy(number);
  // strtod gives infinity for 1e400, which counts as beyond, and zero for 1e-400, which does not.
  // It needs a terminated string, and the view into the payload has no terminator, hence the copy.
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The keys met in the objects now open that have no bit of a record's own: the unknown keys of
// a record and every key inside a skipped value. A record read as written meets none, so this
// costs nothing then; a repeat is found at the key that repeats, in constant time per key.
class OpenKeys {
 public:
  // The current height of the stack. Take it right after an object opens and give it to close()
  // when that same object ends.
  [[nodiscard]] std::size_t mark() const noexcept { return stack_.size(); }

  // DuplicateField when the object open at `depth` already had the key.
  Done add(std::size_t depth, std::string_view key) {
    // The entry keeps a view of the key, so the key's bytes must stay in place until the object is
    // closed.
    const Entry entry{depth, key};
    // A failed insert means the key is already there for this depth. Since close() removes an
    // object's keys, entries of one depth can only come from the object open there now, and a
    // sibling read earlier does not count.
    if (!set_.insert(entry).second) return std::unexpected(Error::DuplicateField);
    stack_.push_back(entry);
    return {};
  }

  // Forgets the keys added since `mark` (the object that opened there closed).
  void close(std::size_t mark) noexcept {
    // The set is cleaned from the stack's entries, so this has to happen before the stack is cut
    // back. Both shrink without allocating, which lets the function be noexcept.
    for (std::size_t i = mark; i < stack_.size(); ++i) set_.erase(stack_[i]);
    stack_.resize(mark);
  }

 private:
  // The depth is part of the identity, because an inner object may use a key of the object around
  // it: {"x":{"x":1}} repeats nothing.
  struct Entry {
    std::size_t depth;
    std::string_view key;
    bool operator==(const Entry&) const = default;
  };
  // Mixes the depth into the hash so that one key name used at many depths does not pile up in one
  // bucket. Equality still compares both parts.
  struct Hash {
    std::size_t operator()(const Entry& e) const noexcept {
      return std::hash<std::string_view>{}(e.key) ^ (e.depth * 0x9E3779B97F4A7C15ULL);
    }
  };
  // Set and stack hold the same entries: the set answers whether a key was met, the stack
  // remembers which keys to drop when an object closes.
  std::unordered_set<Entry, Hash> set_;
  std::vector<Entry> stack_;
};

// Reads one record from front to back. Every value method starts at the scanner's position and has
// to consume exactly one value, since the next key or element is looked for right behind it. After
// an error the position is somewhere inside the record and the reader is of no further use.
class Reader {
 public:
  Reader(HistoryArena& arena, std::string_view payload, ReadMode mode) noexcept
      : s_(payload, arena, SIZE_MAX, kMaxDepth, true), arena_(arena), mode_(mode) {}

  // Fills the image in place; after an error it is partly filled and must not be handed out.
  Done task(TaskImage& t);
  Done finish() { return s_.finish(); }

 private:
  // --- Values ---

  std::expected<bool, Error> isNull() {
    // A null is consumed, anything else is only looked at. The caller can thus go on to read the
    // value with its usual method when the answer is false.
    auto t = s_.peek();
    if (!t) return std::unexpected(t.error());
    if (*t != JsonToken::Null) return false;
    HR_TRY(s_.readNull());
    return true;
  }

  std::expected<std::uint64_t, Error> unsignedValue(std::uint64_t max) { return readScannedHistoryUnsigned(s_, max); }
  std::expected<std::uint64_t, Error> u64() { return unsignedValue(kU64); }
  // The bound given to the unsigned reader is what keeps the narrowing cast from losing bits.
  std::expected<std::uint32_t, Error> u32() {
    auto r = unsignedValue(kU32);
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(*r);
  }
  // Null and zero stay distinct: null gives a default OptionalU64, while 0 gives {0, 1}, a present
  // zero.
  std::expected<OptionalU64, Error> nullableU64() {
    auto null = isNull();
    if (!null) return std::unexpected(null.error());
    if (*null) return OptionalU64{};
    auto r = u64();
    if (!r) return std::unexpected(r.error());
    return OptionalU64{*r, 1};
  }
  // Stores exactly 0 or 1. A number in the JSON is not taken for a flag, because the scanner is
  // asked for a bool.
  std::expected<std::uint8_t, Error> flag() {
    auto b = s_.readBool();
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint8_t>(*b ? 1 : 0);
  }

  // A string (a view when it has no escapes), or an array of byte values built in the arena.
  // Never absent: an empty array is a present empty text.
  std::expected<ByteText, Error> text() {
    auto t = s_.peek();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonToken::String) return s_.readString();
    // Null ends up here as well, so a field read with text() rejects null where nullableText()
    // accepts it.
    if (*t != JsonToken::ArrayStart) return std::unexpected(s_.valueOfAnotherKind());
    HR_TRY(s_.beginArray());
    // Stays null until the first byte arrives, which is how the end of the function recognises an
    // empty array.
    char* data = nullptr;
    std::size_t count = 0, capacity = 0;
    while (true) {
      auto more = s_.nextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // Each element must fit one byte; [104, 105] becomes the two-byte text "hi".
      auto byte = unsignedValue(255);
      if (!byte) return std::unexpected(byte.error());
      // Capacity goes 64, 128, 256 and so on, so the copying stays proportional to the length. For
      // 100 bytes the first 64 are copied once into a block of 128. The old block is not given
      // back here; it remains with the arena.
      if (count == capacity) {
        const std::size_t grown = capacity == 0 ? 64 : capacity * 2;
        auto* bigger = static_cast<char*>(arena_.allocate(grown));
        if (bigger == nullptr) return std::unexpected(Error::OutOfMemory);
        // Skipped on the first allocation, when data is still null and must not be passed to
        // memcpy.
        if (count != 0) std::memcpy(bigger, data, count);
        data = bigger;
        capacity = grown;
      }
      data[count++] = static_cast<char>(*byte);
    }
    // An empty array still needs a pointer that is not null, so that it reads as a present empty
    // text and not as the absent ByteText{} that nullableText() returns for null.
    if (data == nullptr) {
      data = static_cast<char*>(arena_.allocate(0));
      if (data == nullptr) return std::unexpected(Error::OutOfMemory);
    }
    return ByteText{data, count};
  }
  // For optional texts: null becomes ByteText{}, and a string or byte array goes through text(),
  // so an empty one counts as present.
  std::expected<ByteText, Error> nullableText() {
    auto null = isNull();
    if (!null) return std::unexpected(null.error());
    if (*null) return ByteText{};
    return text();
  }

  // Any one value, read as JSON and dropped.
  Done skip() {
    // Looks at the kind first, because objects, arrays and numbers need checks of their own even
    // though the value is dropped. The recursion goes as deep as the value nests, and the scanner
    // is created with kMaxDepth for that.
    auto t = s_.peek();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonToken::ObjectStart) {
      HR_TRY(s_.beginObject());
      const std::size_t mark = keys_.mark();
      ++depth_;
      // Runs as a lambda so that its early returns, those hidden in HR_TRY included, still pass
      // through the lines below that restore depth_ and forget the keys.
      Done r = [&]() -> Done {
        std::string_view key;
        while (true) {
          auto more = s_.nextKey(key);
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          // A repeated key is an error even inside a value nobody reads, so an unknown field
          // cannot carry JSON that a known one could not.
          HR_TRY(keys_.add(depth_, key));
          HR_TRY(skip());
        }
      }();
      --depth_;
      keys_.close(mark);
      return r;
    }
    // Arrays have no keys and leave depth_ alone; only objects among their elements register any.
    if (*t == JsonToken::ArrayStart) {
      HR_TRY(s_.beginArray());
      while (true) {
        auto more = s_.nextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        HR_TRY(skip());
      }
    }
    // A number such as 1e400 is refused with Overflow although its value would be dropped.
    if (*t == JsonToken::Number) {
      auto n = s_.readNumber();
      if (!n) return std::unexpected(n.error());
      if (beyondDouble(*n)) return std::unexpected(Error::Overflow);
      return {};
    }
    return s_.skipValue();
  }

  // One record object: `keys` are its keys, bit i of `required` says key i has no default, and
  // `onField(index)` reads the value of a known key at the scanner's position.
  template <std::size_t N, typename F>
  Done object(const std::array<std::string_view, N>& keys, std::uint64_t required, F&& onField) {
    // Opens the object, has members() read it, and undoes depth_ and keys_ whatever the result
    // was. Keeping the loop in a separate method means its early returns cannot skip this
    // clean-up. N may be at most 64, as the keys met are tracked in one 64-bit mask.
    HR_TRY(s_.beginObject());
    const std::size_t mark = keys_.mark();
    ++depth_;
    Done r = members(keys, required, onField);
    --depth_;
    keys_.close(mark);
    return r;
  }

  // Matches each key against the table, reads its value through onField and finally checks that
  // nothing required is missing. Keys may come in any order. A key that is absent but not required
  // leaves its field untouched, so its default has to be in place before the object is read.
  template <std::size_t N, typename F>
  Done members(const std::array<std::string_view, N>& keys, std::uint64_t required, F& onField) {
    // Bit i is set once key i has been met; it serves the check for repeats and the check for
    // missing keys.
    std::uint64_t seen = 0;
    // Records are written in key order, so the search starts after the key matched last: one
    // comparison per member for a record as written, the same result for any order.
    std::size_t next = 0;
    std::string_view key;
    while (true) {
      auto more = s_.nextKey(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      std::size_t index = N;
      for (std::size_t k = 0; k < N; ++k) {
        // Wraps around the end of the table. With N = 4 and next = 3 the order tried is 3, 0, 1,
        // 2; after a match of the last key next is 4, and the search starts again at 0.
        const std::size_t i = next + k < N ? next + k : next + k - N;
        if (keys[i].size() == key.size() && keys[i] == key) {
          index = i;
          next = i + 1;
          break;
        }
      }
      if (index == N) {
        // Unknown keys have no bit in seen, so their repeats are caught through keys_, in both
        // modes.
        HR_TRY(keys_.add(depth_, key));
        HR_TRY(skip());
        // Comes after the value was skipped, so malformed JSON or a repeated key within it is
        // reported as such, ahead of UnknownField. In lenient mode the field is simply passed
        // over. This is the one place where the mode makes a difference.
        if (mode_ == ReadMode::Strict) return std::unexpected(Error::UnknownField);
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      // Tested before the value is read, so a repeat never overwrites what the first occurrence
      // stored.
      if ((seen & bit) != 0) return std::unexpected(Error::DuplicateField);
      seen |= bit;
      HR_TRY(onField(index));
    }
    // Known only at the end of the object, so an error in any value comes first. For an attachment
    // the required mask is 29, bits 0, 2, 3 and 4. Without "kind" at most 30 is seen, 30 & 29 is
    // 28, and the record is refused; without "format" all of 29 is seen and it passes.
    if ((seen & required) != required) return std::unexpected(Error::MissingField);
    return {};
  }

  // A JSON array read element by element into a list growing in the arena (no storage when
  // empty).
  template <typename T, typename F>
  std::expected<List<T>, Error> list(F&& readElement) {
    return readScannedList<T>(arena_, s_, std::forward<F>(readElement));
  }

  // Null is refused as an element, since u64() takes numbers only. Callers that allow null for the
  // whole list check for it first.
  std::expected<List<std::uint64_t>, Error> u64List() {
    return list<std::uint64_t>([&](std::uint64_t& v) -> Done {
      HR_SET(v, u64());
      return {};
    });
  }

  // --- Records ---

  Done readTokenUsage(TokenUsage& u);
  Done readRunAttachmentRecord(RunAttachmentRecord& a);
  // "attachments" and "argument_values": null (none) or an array.
  Done readRunAttachmentRecords(RunInputRecord& in);
  Done readArgumentValues(RunInputRecord& in);
  Done readRunInputRecord(RunInputRecord& in);
  Done readLineColumn(LineColumn& lc);
  // "range": null (none) or a TextRange.
  Done readTextRange(FileRefRecord& r);
  Done readFileRefRecord(FileRefRecord& r);
  // "file_refs": null (none) or an array.
  Done readFileRefRecords(ToolRowRecord& t);
  Done readToolRowRecord(ToolRowRecord& t);
  // "tools": an array, never null.
  std::expected<List<ToolRowRecord>, Error> readToolRowRecords() {
    return list<ToolRowRecord>([&](ToolRowRecord& t) { return readToolRowRecord(t); });
  }
  // "artifact": null (none) or a FileChangeArtifact.
  Done readFileChangeArtifact(FileChangeRecord& ch);
  Done readFileChangeRecord(FileChangeRecord& ch);
  // "file_changes": null (none) or an array.
  Done readFileChangeRecords(RunRecord& r);
  Done readRunRecord(RunRecord& r);
  // The value of "runs", and a run's "commentary_ends" (an array, never null).
  std::expected<List<RunRecord>, Error> readRunRecords() {
    return list<RunRecord>([&](RunRecord& r) { return readRunRecord(r); });
  }
  // Unlike "commentary_orders", this list may not be null, so there is no null check and no
  // has-flag.
  std::expected<List<std::uint64_t>, Error> readCommentaryEnds() { return u64List(); }
  Done compact(CompactRecord& k);
  Done permission(PermissionRequestRecord& p);
  Done uiEntry(UiHistoryRecord& e);
  // The values of "compacts" and "ui_history", and the "permission" of a UI-history entry (null:
  // none).
  std::expected<List<CompactRecord>, Error> readCompactRecords() {
    return list<CompactRecord>([&](CompactRecord& k) { return compact(k); });
  }
  std::expected<List<UiHistoryRecord>, Error> readUiHistoryRecords() {
    return list<UiHistoryRecord>([&](UiHistoryRecord& e) { return uiEntry(e); });
  }
  Done readPermissionRequestRecord(UiHistoryRecord& e);
  Done readTaskBinding(TaskBindingImage& b);
  // "active_operation" and "checkpoint": null (none) or the object.
  Done readActiveOperation(TaskImage& t);
  Done readTaskCheckpoint(TaskImage& t);
  Done readCheckpointBlob(TaskCheckpointImage& k);
  Done readCheckpointSession(TaskCheckpointImage& k);
  Done readCheckpointAnchor(TaskCheckpointImage& k);
  Done readCheckpointTerminal(TaskCheckpointImage& k);

  JsonScanner s_;
  HistoryArena& arena_;
  ReadMode mode_;
  // Shared by all open objects of the record; entries are kept apart by depth_.
  OpenKeys keys_;
  // Counts open objects, not arrays. Keys of the task are at depth 1 and keys of any of its runs
  // at depth 2; a run's keys are forgotten before the next run opens.
  std::size_t depth_ = 0;
};

// --- Token usage, input, tool rows, file changes ---

constexpr std::array<std::string_view, 4> kUsageKeys = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                        "cache_creation_input_tokens"};

// Shared by runs and compacts. As in the other switches, default stands for the last key of the
// table, so a key appended without a case of its own would land in that last field.
Done Reader::readTokenUsage(TokenUsage& u) {
  return object(kUsageKeys, allBut<4>({}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(u.inputTokens, u64()); break;
      case 1: HR_SET(u.outputTokens, u64()); break;
      case 2: HR_SET(u.cacheReadInputTokens, u64()); break;
      default: HR_SET(u.cacheCreationInputTokens, u64()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 5> kAttachmentKeys = {"kind", "format", "display_name", "size_bytes",
                                                             "redacted"};

// "format" is the one key that may be missing, and it may also be null. The other four must be
// present with a value.
Done Reader::readRunAttachmentRecord(RunAttachmentRecord& a) {
  return object(kAttachmentKeys, allBut<5>({1}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(a.kind, text()); break;
      case 1: HR_SET(a.format, nullableText()); break;
      case 2: HR_SET(a.displayName, text()); break;
      case 3: HR_SET(a.sizeBytes, u64()); break;
      default: HR_SET(a.redacted, flag()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 9> kInputKeys = {"kind",           "text",         "skill_id",
                                                        "catalog_revision", "invocation_name", "display_name",
                                                        "argument_values", "attachments",  "redacted"};

// The flag keeps null apart from an empty list: null gives 0, while [] gives 1 and a list without
// elements.
Done Reader::readArgumentValues(RunInputRecord& in) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  in.hasArgumentValues = *null ? 0 : 1;
  if (!*null)
    HR_SET(in.argumentValues, list<ByteText>([&](ByteText& t) -> Done {
             // This lambda sits inside the argument of HR_SET, which declares hrResult; the inner
             // macro uses a name of its own so that it does not hide that variable.
             HR_SET_INNER(t, text());
             return {};
           }));
  return {};
}

// Runs only when the key is there. If "attachments" is missing, hasAttachments keeps the value it
// had when the input record was passed in.
Done Reader::readRunAttachmentRecords(RunInputRecord& in) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  in.hasAttachments = *null ? 0 : 1;
  if (!*null)
    HR_SET(in.attachments,
           list<RunAttachmentRecord>([&](RunAttachmentRecord& a) { return readRunAttachmentRecord(a); }));
  return {};
}

Done Reader::readRunInputRecord(RunInputRecord& in) {
  // Only "attachments" (index 7) may be missing. "argument_values" and the nullable texts may be
  // null, but their keys must be written.
  return object(kInputKeys, allBut<9>({7}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(in.kind, text()); break;
      case 1: HR_SET(in.text, nullableText()); break;
      case 2: HR_SET(in.skillId, nullableText()); break;
      case 3: HR_SET(in.catalogRevision, nullableText()); break;
      case 4: HR_SET(in.invocationName, nullableText()); break;
      case 5: HR_SET(in.displayName, nullableText()); break;
      case 6: HR_TRY(readArgumentValues(in)); break;
      case 7: HR_TRY(readRunAttachmentRecords(in)); break;
      default: HR_SET(in.redacted, flag()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 2> kLineColumnKeys = {"line", "column"};
constexpr std::array<std::string_view, 2> kRangeKeys = {"start", "end"};

Done Reader::readLineColumn(LineColumn& lc) {
  return object(kLineColumnKeys, allBut<2>({}), [&](std::size_t i) -> Done {
    // An unbraced if and else around the macros works because each expands to a single do/while
    // statement that takes the semicolon.
    if (i == 0) HR_SET(lc.line, u32());
    else HR_SET(lc.column, u32());
    return {};
  });
}

// Null sets hasRange to 0 and leaves the range itself alone, so it may be looked at only when
// hasRange is 1.
Done Reader::readTextRange(FileRefRecord& r) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  r.hasRange = *null ? 0 : 1;
  if (*null) return {};
  // Both ends have the same shape, so one lambda serves both and the index picks the end to fill.
  // A range with just one of them is refused.
  return object(kRangeKeys, allBut<2>({}),
                [&](std::size_t i) -> Done { return readLineColumn(i == 0 ? r.range.start : r.range.end); });
}

constexpr std::array<std::string_view, 7> kFileRefKeys = {"id",           "title",   "display_path", "kind",
                                                          "locator_kind", "locator", "range"};

Done Reader::readFileRefRecord(FileRefRecord& r) {
  // A reference without "range" is accepted; its six texts are required and may not be null.
  return object(kFileRefKeys, allBut<7>({6}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(r.id, text()); break;
      case 1: HR_SET(r.title, text()); break;
      case 2: HR_SET(r.displayPath, text()); break;
      case 3: HR_SET(r.kind, text()); break;
      case 4: HR_SET(r.locatorKind, text()); break;
      case 5: HR_SET(r.locator, text()); break;
      default: HR_TRY(readTextRange(r)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 14> kToolKeys = {
    "id",         "order",           "name",               "input",             "progress",
    "content",    "state",           "is_error",           "elapsed_ms",        "input_truncated",
    "progress_truncated", "content_truncated", "redacted", "file_refs"};

// The same pattern as for the other optional lists: hasFileRefs tells null from an empty array,
// and the list is read only when there is one.
Done Reader::readFileRefRecords(ToolRowRecord& t) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  t.hasFileRefs = *null ? 0 : 1;
  if (!*null) HR_SET(t.fileRefs, list<FileRefRecord>([&](FileRefRecord& r) { return readFileRefRecord(r); }));
  return {};
}

Done Reader::readToolRowRecord(ToolRowRecord& t) {
  // Index 13, "file_refs", is the only key with a default. The four truncation and redaction flags
  // and is_error have to be written even when false.
  return object(kToolKeys, allBut<14>({13}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(t.id, text()); break;
      case 1: HR_SET(t.order, u64()); break;
      case 2: HR_SET(t.name, text()); break;
      case 3: HR_SET(t.input, text()); break;
      case 4: HR_SET(t.progress, text()); break;
      case 5: HR_SET(t.content, text()); break;
      case 6: HR_SET(t.state, text()); break;
      case 7: HR_SET(t.isError, flag()); break;
      case 8: HR_SET(t.elapsedMs, u64()); break;
      case 9: HR_SET(t.inputTruncated, flag()); break;
      case 10: HR_SET(t.progressTruncated, flag()); break;
      case 11: HR_SET(t.contentTruncated, flag()); break;
      case 12: HR_SET(t.redacted, flag()); break;
      default: HR_TRY(readFileRefRecords(t)); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 4> kArtifactKeys = {"run_generation", "change_order", "digest", "byte_size"};

// Null means no artifact. If there is one, all four of its keys are required, so a half-described
// artifact is never accepted.
Done Reader::readFileChangeArtifact(FileChangeRecord& ch) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  ch.hasArtifact = *null ? 0 : 1;
  if (*null) return {};
  FileChangeArtifactRecord& a = ch.artifact;
  return object(kArtifactKeys, allBut<4>({}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(a.runGeneration, u64()); break;
      case 1: HR_SET(a.changeOrder, u64()); break;
      case 2: HR_SET(a.digest, text()); break;
      default: HR_SET(a.byteSize, u64()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 11> kChangeKeys = {"id",           "order",        "kind",       "status",
                                                          "display_path", "from_display_path", "before_bytes",
                                                          "after_bytes",  "artifact",     "diff_complete", "redacted"};

Done Reader::readFileChangeRecord(FileChangeRecord& ch) {
  // No key has a default here. "from_display_path" and "artifact" may be null, but leaving either
  // out gives MissingField.
  return object(kChangeKeys, allBut<11>({}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(ch.id, text()); break;
      case 1: HR_SET(ch.order, u64()); break;
      case 2: HR_SET(ch.kind, text()); break;
      case 3: HR_SET(ch.status, text()); break;
      case 4: HR_SET(ch.displayPath, text()); break;
      case 5: HR_SET(ch.fromDisplayPath, nullableText()); break;
      case 6: HR_SET(ch.beforeBytes, u64()); break;
      case 7: HR_SET(ch.afterBytes, u64()); break;
      case 8: HR_TRY(readFileChangeArtifact(ch)); break;
      case 9: HR_SET(ch.diffComplete, flag()); break;
      default: HR_SET(ch.redacted, flag()); break;
    }
    return {};
  });
}

// A run without the key never gets here and keeps the flag it came with; null sets hasFileChanges
// to 0, and an array, even an empty one, sets it to 1.
Done Reader::readFileChangeRecords(RunRecord& r) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  r.hasFileChanges = *null ? 0 : 1;
  if (!*null)
    HR_SET(r.fileChanges, list<FileChangeRecord>([&](FileChangeRecord& ch) { return readFileChangeRecord(ch); }));
  return {};
}

// --- Runs ---

constexpr std::array<std::string_view, 30> kRunKeys = {
    "id",                   "coverage",             "generation",          "execution_generation",
    "execution_protocol",   "execution_model",      "permission_profile",  "permission_interaction",
    "input",                "assistant",            "assistant_redacted",  "commentary_ends",
    "assistant_output_kind", "assistant_output_start", "elapsed_ms",       "submitted_at_unix_ms",
    "finished_at_unix_ms",  "phase",                "outcome",             "cause",
    "usage",                "tools",                "file_change_observation", "file_changes",
    "diagnostic",           "diagnostic_truncated", "diagnostic_redacted", "event_projection_failure",
    "next_activity_order",  "commentary_orders"};

Done Reader::readRunRecord(RunRecord& r) {
  // The indices 14, 15, 16, 22, 23 and 29 are the three times, the file-change observation, the
  // file changes and the commentary orders. These keys may be missing as well as null.
  // "assistant_output_kind", "assistant_output_start", "outcome", "cause" and
  // "event_projection_failure" may be null but must be there.
  return object(kRunKeys, allBut<30>({14, 15, 16, 22, 23, 29}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(r.id, u64()); break;
      case 1: HR_SET(r.coverage, text()); break;
      case 2: HR_SET(r.generation, u64()); break;
      case 3: HR_SET(r.executionGeneration, u64()); break;
      case 4: HR_SET(r.executionProtocol, text()); break;
      case 5: HR_SET(r.executionModel, text()); break;
      case 6: HR_SET(r.permissionProfile, text()); break;
      case 7: HR_SET(r.permissionInteraction, text()); break;
      case 8: HR_TRY(readRunInputRecord(r.input)); break;
      case 9: HR_SET(r.assistant, text()); break;
      case 10: HR_SET(r.assistantRedacted, flag()); break;
      case 11: HR_SET(r.commentaryEnds, readCommentaryEnds()); break;
      case 12: HR_SET(r.assistantOutputKind, nullableText()); break;
      case 13: HR_SET(r.assistantOutputStart, nullableU64()); break;
      case 14: HR_SET(r.elapsedMs, nullableU64()); break;
      case 15: HR_SET(r.submittedAtUnixMs, nullableU64()); break;
      case 16: HR_SET(r.finishedAtUnixMs, nullableU64()); break;
      case 17: HR_SET(r.phase, text()); break;
      case 18: HR_SET(r.outcome, nullableText()); break;
      case 19: HR_SET(r.cause, nullableText()); break;
      case 20: HR_TRY(readTokenUsage(r.usage)); break;
      case 21: HR_SET(r.tools, readToolRowRecords()); break;
      case 22: HR_SET(r.fileChangeObservation, nullableText()); break;
      case 23: HR_TRY(readFileChangeRecords(r)); break;
      case 24: HR_SET(r.diagnostic, text()); break;
      case 25: HR_SET(r.diagnosticTruncated, flag()); break;
      case 26: HR_SET(r.diagnosticRedacted, flag()); break;
      case 27: HR_SET(r.eventProjectionFailure, nullableText()); break;
      case 28: HR_SET(r.nextActivityOrder, u64()); break;
      default: {
        // Done in place instead of with nullableU64(), since the whole list is optional here: null
        // gives 0, and [] gives 1 with nothing in it.
        auto null = isNull();
        if (!null) return std::unexpected(null.error());
        r.hasCommentaryOrders = *null ? 0 : 1;
        if (!*null) HR_SET(r.commentaryOrders, u64List());
        break;
      }
    }
    return {};
  });
}

// --- Compacts and UI history ---

constexpr std::array<std::string_view, 11> kCompactKeys = {
    "id",   "coverage", "after_run_id", "phase", "cause", "before_context_tokens", "after_context_tokens",
    "usage", "diagnostic", "diagnostic_truncated", "diagnostic_redacted"};

// All eleven keys are required, and only "cause" may be null. The token counts go through the same
// reader as those of a run.
Done Reader::compact(CompactRecord& k) {
  return object(kCompactKeys, allBut<11>({}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(k.id, u64()); break;
      case 1: HR_SET(k.coverage, text()); break;
      case 2: HR_SET(k.afterRunId, u64()); break;
      case 3: HR_SET(k.phase, text()); break;
      case 4: HR_SET(k.cause, nullableText()); break;
      case 5: HR_SET(k.beforeContextTokens, u64()); break;
      case 6: HR_SET(k.afterContextTokens, u64()); break;
      case 7: HR_TRY(readTokenUsage(k.usage)); break;
      case 8: HR_SET(k.diagnostic, text()); break;
      case 9: HR_SET(k.diagnosticTruncated, flag()); break;
      default: HR_SET(k.diagnosticRedacted, flag()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 11> kPermissionKeys = {
    "request_id", "matched_rule_id", "tool_namespace", "tool_name",         "tool_binding",   "canonical_arguments_digest",
    "decision",   "source",          "policy_generation", "used_session_rule", "callback_outcome"};

Done Reader::permission(PermissionRequestRecord& p) {
  // Set before reading, because "canonical_arguments_digest" (index 5) may be missing and
  // members() would then not touch the field. Placed after the read it would wipe out the digest
  // just stored.
  p.canonicalArgumentsDigest = byteText(kEmpty);
  return object(kPermissionKeys, allBut<11>({5}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(p.requestId, text()); break;
      case 1: HR_SET(p.matchedRuleId, text()); break;
      case 2: HR_SET(p.toolNamespace, text()); break;
      case 3: HR_SET(p.toolName, text()); break;
      case 4: HR_SET(p.toolBinding, text()); break;
      case 5: HR_SET(p.canonicalArgumentsDigest, text()); break;
      case 6: HR_SET(p.decision, text()); break;
      case 7: HR_SET(p.source, text()); break;
      case 8: HR_SET(p.policyGeneration, u64()); break;
      case 9: HR_SET(p.usedSessionRule, flag()); break;
      default: HR_SET(p.callbackOutcome, nullableText()); break;
    }
    return {};
  });
}

constexpr std::array<std::string_view, 13> kUiKeys = {
    "request_id", "run_id",   "order",    "kind",             "state",      "detail",       "item_count",
    "detail_truncated", "redacted", "agent_request_id", "permission", "answered_by", "review_reason"};

// The last four keys may be missing. Three of them may be null too, but "agent_request_id" may
// not: it is read with text(), and its default is set up front for records without it.
Done Reader::uiEntry(UiHistoryRecord& e) {
  e.agentRequestId = byteText(kEmpty);
  return object(kUiKeys, allBut<13>({9, 10, 11, 12}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(e.requestId, u64()); break;
      case 1: HR_SET(e.runId, u64()); break;
      case 2: HR_SET(e.order, u64()); break;
      case 3: HR_SET(e.kind, text()); break;
      case 4: HR_SET(e.state, text()); break;
      case 5: HR_SET(e.detail, text()); break;
      // The one count here that is held in 32 bits; a larger number is an error and is not cut
      // down.
      case 6: HR_SET(e.itemCount, u32()); break;
      case 7: HR_SET(e.detailTruncated, flag()); break;
      case 8: HR_SET(e.redacted, flag()); break;
      case 9: HR_SET(e.agentRequestId, text()); break;
      case 10: HR_TRY(readPermissionRequestRecord(e)); break;
      case 11: HR_SET(e.answeredBy, nullableText()); break;
      default: HR_SET(e.reviewReason, nullableText()); break;
    }
    return {};
  });
}

// The has-flag lives in the entry, not in the permission record, so this method takes the whole
// entry. The permission is filled only when the flag is 1.
Done Reader::readPermissionRequestRecord(UiHistoryRecord& e) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  e.hasPermission = *null ? 0 : 1;
  if (!*null) HR_TRY(permission(e.permission));
  return {};
}

// --- The task record ---

constexpr std::array<std::string_view, 4> kBindingKeys = {"epoch", "execution_generation", "protocol", "model"};
constexpr std::array<std::string_view, 2> kOperationKeys = {"kind", "id"};
constexpr std::array<std::string_view, 3> kCheckpointKeys = {"blob", "session", "anchor"};
constexpr std::array<std::string_view, 3> kBlobKeys = {"generation", "byte_size", "digest"};
constexpr std::array<std::string_view, 4> kSessionKeys = {"logical_session_id", "last_run_id", "last_compact_id",
                                                          "model"};
constexpr std::array<std::string_view, 2> kAnchorKeys = {"terminal", "binding_epoch"};
constexpr std::array<std::string_view, 2> kTerminalKeys = {"kind", "id"};

// The binding is never null and has no defaults, so a task without a complete binding is refused.
Done Reader::readTaskBinding(TaskBindingImage& b) {
  return object(kBindingKeys, allBut<4>({}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(b.epoch, u64()); break;
      case 1: HR_SET(b.executionGeneration, u64()); break;
      case 2: HR_SET(b.protocol, text()); break;
      default: HR_SET(b.model, text()); break;
    }
    return {};
  });
}

// "active_operation" has to be written even when there is none, as null: it may be null, but its
// key is required in the task.
Done Reader::readActiveOperation(TaskImage& t) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  t.hasActiveOperation = *null ? 0 : 1;
  if (*null) return {};
  ActiveOperationImage& op = t.activeOperation;
  return object(kOperationKeys, allBut<2>({}), [&](std::size_t i) -> Done {
    if (i == 0) HR_SET(op.kind, text());
    else HR_SET(op.id, u64());
    return {};
  });
}

// The four checkpoint parts below are separate objects in the JSON but fill one flat
// TaskCheckpointImage. That is why fields with like keys carry a prefix there: "generation" goes
// to blobGeneration and the terminal's "id" to terminalId.
Done Reader::readCheckpointBlob(TaskCheckpointImage& k) {
  return object(kBlobKeys, allBut<3>({}), [&](std::size_t j) -> Done {
    switch (j) {
      case 0: HR_SET(k.blobGeneration, u64()); break;
      case 1: HR_SET(k.blobByteSize, u64()); break;
      default: HR_SET(k.blobDigest, text()); break;
    }
    return {};
  });
}

Done Reader::readCheckpointSession(TaskCheckpointImage& k) {
  return object(kSessionKeys, allBut<4>({}), [&](std::size_t j) -> Done {
    switch (j) {
      case 0: HR_SET(k.logicalSessionId, text()); break;
      case 1: HR_SET(k.lastRunId, u64()); break;
      case 2: HR_SET(k.lastCompactId, u64()); break;
      default: HR_SET(k.model, text()); break;
    }
    return {};
  });
}

Done Reader::readCheckpointTerminal(TaskCheckpointImage& k) {
  return object(kTerminalKeys, allBut<2>({}), [&](std::size_t j) -> Done {
    if (j == 0) HR_SET(k.terminalKind, text());
    else HR_SET(k.terminalId, u64());
    return {};
  });
}

Done Reader::readCheckpointAnchor(TaskCheckpointImage& k) {
  return object(kAnchorKeys, allBut<2>({}), [&](std::size_t j) -> Done {
    // Returned directly, since the nested reader already yields a Done and consumes the whole
    // object.
    if (j == 0) return readCheckpointTerminal(k);
    HR_SET(k.bindingEpoch, u64());
    return {};
  });
}

// Either null or complete: once the object is there, its three parts and all their keys are
// required. The flag is set before the parts are read, so after an error it may be 1 over a
// half-filled checkpoint; the caller drops the image in that case.
Done Reader::readTaskCheckpoint(TaskImage& t) {
  auto null = isNull();
  if (!null) return std::unexpected(null.error());
  t.hasCheckpoint = *null ? 0 : 1;
  if (*null) return {};
  TaskCheckpointImage& k = t.checkpoint;
  return object(kCheckpointKeys, allBut<3>({}), [&](std::size_t i) -> Done {
    if (i == 0) return readCheckpointBlob(k);
    if (i == 1) return readCheckpointSession(k);
    return readCheckpointAnchor(k);
  });
}

constexpr std::array<std::string_view, 22> kTaskKeys = {
    "id",                  "recent_order",        "completion_seen_run_id", "workspace_id",
    "workspace_epoch",     "workspace_root",      "title",                  "title_redacted",
    "archived",            "permission_profile",  "permission_interaction", "permission_review_delegated",
    "approval_revision",   "binding",             "next_run_generation",    "active_operation",
    "runs",                "compacts",            "ui_history",             "checkpoint",
    "checkpoint_anchor",   "checkpoint_attempt"};

Done Reader::task(TaskImage& t) {
  // Defaults for keys that a record may lack, put in place before the read so that a written value
  // replaces them. A record without "approval_revision" thus gets 1, and one without
  // "checkpoint_anchor" the text "none".
  t.approvalRevision = 1;
  t.checkpointAnchor = byteText(kNone);
  t.checkpointAttempt = byteText(kNone);
  // The other keys that may be missing, "completion_seen_run_id", "permission_review_delegated"
  // and "checkpoint", get no preset and keep what the image began with. Of these six keys, only
  // "completion_seen_run_id" and "checkpoint" also accept null.
  return object(kTaskKeys, allBut<22>({2, 11, 12, 19, 20, 21}), [&](std::size_t i) -> Done {
    switch (i) {
      case 0: HR_SET(t.id, u64()); break;
      case 1: HR_SET(t.recentOrder, u64()); break;
      case 2: HR_SET(t.completionSeenRunId, nullableU64()); break;
      case 3: HR_SET(t.workspaceId, u64()); break;
      case 4: HR_SET(t.workspaceEpoch, u64()); break;
      case 5: HR_SET(t.workspaceRoot, text()); break;
      case 6: HR_SET(t.title, text()); break;
      case 7: HR_SET(t.titleRedacted, flag()); break;
      case 8: HR_SET(t.archived, flag()); break;
      case 9: HR_SET(t.permissionProfile, text()); break;
      case 10: HR_SET(t.permissionInteraction, text()); break;
      case 11: HR_SET(t.permissionReviewDelegated, flag()); break;
      case 12: HR_SET(t.approvalRevision, u64()); break;
      case 13: HR_TRY(readTaskBinding(t.binding)); break;
      case 14: HR_SET(t.nextRunGeneration, u64()); break;
      case 15: HR_TRY(readActiveOperation(t)); break;
      case 16: HR_SET(t.runs, readRunRecords()); break;
      case 17: HR_SET(t.compacts, readCompactRecords()); break;
      case 18: HR_SET(t.uiHistory, readUiHistoryRecords()); break;
      case 19: HR_TRY(readTaskCheckpoint(t)); break;
      case 20: HR_SET(t.checkpointAnchor, text()); break;
      default: HR_SET(t.checkpointAttempt, text()); break;
    }
    return {};
  });
}

}  // namespace

// On success the image refers to the payload and the arena, and the caller has to keep both for as
// long as it uses the image. On failure only the error comes back; storage already taken stays
// with the arena.
std::expected<TaskImage, Error> readTaskRecord(HistoryArena& arena, std::string_view payload, ReadMode mode) noexcept {
  try {
    Reader reader(arena, payload, mode);
    TaskImage image;
    Done r = reader.task(image);
    // Asked only after the record itself was read well, so an error found in the record is the one
    // reported.
    if (r) r = reader.finish();
    if (!r) return std::unexpected(r.error());
    return image;
  } catch (const std::bad_alloc&) {
    // The keys of unknown values are tracked in the heap.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app
