// The reading rules every engine document shares: the arena a record's texts and lists live
// in, and the typed reads of values from a parsed document.
//
// A record read from an engine document owns everything it refers to through its
// DocumentArena; nothing points into the input bytes or the json::Document. The arena takes
// its blocks from the caller's StateAllocator and frees them all at once.
//
// Value rules (one set for every document):
// - texts: a JSON string, or an array of byte values 0..255 (a value above 255 is Overflow);
// - integers: a JSON number or a string holding one. Without '.', 'e', 'E' (and not exactly
//   "-0") the integer form: optional sign, digits with "_" allowed inside but not first or
//   last; an unsigned field takes "-" only with all-zero digits. Otherwise a decimal float that
//   must be integral (InvalidNumber) and within range (Overflow);
// - enumerations: the exact name, or the ordinal in the integer form (a float form, "-0", an
//   unknown name or an ordinal past the end is InvalidEnumTag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "platform/json/document.h"

namespace app {

// A byte text held by a record's arena.
struct DocText {
  const char* data = nullptr;
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {data == nullptr ? "" : data, size}; }
};

// A list held by a record's arena.
template <class T>
struct DocList {
  T* items = nullptr;
  std::size_t count = 0;
  [[nodiscard]] std::span<T> span() const noexcept { return {items, count}; }
  [[nodiscard]] T* begin() const noexcept { return items; }
  [[nodiscard]] T* end() const noexcept { return items + count; }
};

class DocumentArena {
 public:
  DocumentArena() = default;
  explicit DocumentArena(const StateAllocator& allocator) noexcept : allocator_(&allocator) {}
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;
  DocumentArena(DocumentArena&& other) noexcept { *this = std::move(other); }
  DocumentArena& operator=(DocumentArena&& other) noexcept;
  ~DocumentArena() { release(); }

  // Null when the allocator refuses.
  [[nodiscard]] void* allocate(std::size_t size, std::size_t alignment) noexcept;
  [[nodiscard]] std::expected<DocText, Error> copy(std::string_view text) noexcept;
  template <class T>
  [[nodiscard]] std::expected<DocList<T>, Error> list(std::size_t count) noexcept {
    if (count == 0) return DocList<T>{};
    if (count > SIZE_MAX / sizeof(T)) return std::unexpected(Error::OutOfMemory);
    void* p = allocate(count * sizeof(T), alignof(T));
    if (p == nullptr) return std::unexpected(Error::OutOfMemory);
    T* items = static_cast<T*>(p);
    for (std::size_t i = 0; i < count; ++i) new (items + i) T{};
    return DocList<T>{items, count};
  }
  // Frees every block at once, each overwritten with zeros first.
  void release() noexcept;
  [[nodiscard]] bool active() const noexcept { return allocator_ != nullptr; }

 private:
  struct Block;
  const StateAllocator* allocator_ = nullptr;
  Block* head_ = nullptr;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

// The reading context of one document: its arena and whether byte-array texts must be UTF-8.
struct DocReader {
  DocumentArena& arena;
  bool requireUtf8Texts = false;
};

using Node = platform::json::Node;

// Who answers a key given twice in one object.
enum class KeyRepeats : std::uint8_t {
  // The parse: a repeat in any object, declared or not, is DuplicateField (run events, host
  // requests and a tool's arguments, restore reports).
  Refused,
  // The record readers: member() and optionalMember() refuse a declared key given twice
  // (DuplicateField); a key no record declares may repeat, and is skipped like any other (the
  // session description and the objects it carries).
  LeftToTheReader,
};

// The deepest nesting an engine document may have. The document tree costs about 170 bytes a
// level, so this keeps a document's depth within the memory its 16 MiB bound allows; a text
// shorter than 128 KiB can never reach it.
inline constexpr std::size_t kMaxEngineDocumentDepth = 65'536;

// Parses `bytes` with the strict JSON reader into `doc`, refusing a lone surrogate escape.
// Refusals: UnexpectedEndOfInput (early end, empty), DuplicateField (KeyRepeats::Refused),
// ResourceLimit (nesting deeper than kMaxEngineDocumentDepth), OutOfMemory, SyntaxError for
// every other fault.
[[nodiscard]] std::expected<Node, Error> parseEngineDocument(platform::json::Document& doc, std::string_view bytes,
                                                             KeyRepeats repeats = KeyRepeats::Refused) noexcept;
// True when `bytes` hold a \u escape of a surrogate half that is not part of a pair.
[[nodiscard]] bool hasLoneSurrogateEscape(std::string_view bytes) noexcept;

// The integer form of a text at a width: max is the largest value; for signed fields the
// smallest is -(max+1).
[[nodiscard]] std::expected<std::uint64_t, Error> parseUnsignedText(std::string_view text, std::uint64_t max) noexcept;
[[nodiscard]] std::expected<std::int64_t, Error> parseSignedText(std::string_view text) noexcept;

// The 4-bit ordinal rule: digits in 8 bits (Overflow past 255), then at most 15.
[[nodiscard]] std::expected<std::uint8_t, Error> parseEngineOrdinal(std::string_view text) noexcept;

[[nodiscard]] std::expected<std::uint64_t, Error> readUnsigned(Node value, std::uint64_t max) noexcept;
[[nodiscard]] inline std::expected<std::uint64_t, Error> readU64(Node v) noexcept { return readUnsigned(v, UINT64_MAX); }
[[nodiscard]] std::expected<std::uint32_t, Error> readU32(Node v) noexcept;
[[nodiscard]] std::expected<std::uint8_t, Error> readU8(Node v) noexcept;
[[nodiscard]] std::expected<std::int64_t, Error> readI64(Node value) noexcept;
[[nodiscard]] std::expected<bool, Error> readBool(Node value) noexcept;
[[nodiscard]] std::expected<DocText, Error> readText(DocReader& reader, Node value) noexcept;
// An enumeration by its names, in ordinal order.
[[nodiscard]] std::expected<std::uint8_t, Error> readEnum(Node value, std::span<const std::string_view> names) noexcept;

// A required member: MissingField when absent, DuplicateField when given twice (even with
// equal values).
[[nodiscard]] std::expected<Node, Error> member(Node object, std::string_view key) noexcept;
// An optional member: none when absent, DuplicateField when given twice.
[[nodiscard]] std::expected<std::optional<Node>, Error> optionalMember(Node object, std::string_view key) noexcept;
// UnexpectedToken unless `value` is an object (or an array).
[[nodiscard]] std::expected<void, Error> expectObject(Node value) noexcept;
[[nodiscard]] std::expected<void, Error> expectArray(Node value) noexcept;
// The value itself when it is an object (an array); UnexpectedToken otherwise.
[[nodiscard]] std::expected<Node, Error> objectNode(Node value) noexcept;
[[nodiscard]] std::expected<Node, Error> arrayNode(Node value) noexcept;

[[nodiscard]] bool isLowerHex(std::string_view text, std::size_t length) noexcept;

}  // namespace app
