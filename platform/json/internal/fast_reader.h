// The strict fast path shared by json::parse and json::Document: simdjson On-Demand walks the
// text, our own byte rules read every string, number and literal, and whatever the walk
// refuses is named by the fault locator. The reader only checks and walks; what it reads goes
// to a sink, which builds a document's arena nodes (json::parse builds its tree from those).
//
// A sink provides:
//   void open(bool isObject);          // a container starts at the current slot
//   void element();                    // the next array element becomes the current slot
//   bool member(const char* keyBody, const char* valueStart);  // decodes a key; false: refused
//   StringDecodeResult string(const char* body, const char* tokenEnd);  // fills the slot
// member() and string() may rewrite the string's bytes in the workspace's copy, from its
// opening quote up to (not including) its closing quote: nothing reads them again.
//   void number(std::string_view text, double value, bool integerLiteral);
//   void boolean(bool b);
//   void null();
//   bool close();                      // ends the innermost container; false: duplicate keys
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/internal/fault_locator.h"
#include "platform/json/internal/number_text.h"
#include "platform/json/internal/text_scan.h"
#include "platform/json/parse.h"

namespace platform::json::internal {

// Uninitialised bytes that keep their room between uses. Large buffers get their own mapping
// with transparent huge pages requested: first touches of fresh 4 KiB pages dominate the cost
// of filling a large buffer once. Room that is reserved but never written costs no memory.
// A buffer given a memory resource takes its room from there instead, in one block.
class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(std::pmr::memory_resource* memory) noexcept : memory_(memory) {}
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  ~RawBuffer() { release(); }

  // Room for at least `bytes`, of which about `expectedFill` will be written (huge pages are
  // asked for only when that is large); what the buffer held is lost when it grows. False
  // when no memory could be had.
  [[nodiscard]] bool reserve(std::size_t bytes, std::size_t expectedFill);
  [[nodiscard]] char* data() noexcept { return data_; }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  void release() noexcept;

  std::pmr::memory_resource* memory_ = nullptr;  // null: the heap (or a mapping)
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// operator new's memory as a memory resource, through the same operator new a std::vector
// calls (the standard heap resource calls the aligned form for every block).
[[nodiscard]] std::pmr::memory_resource* heapMemory() noexcept;

// The text copied into a buffer with the zeroed tail simdjson reads past the end. The copy is
// the reader's own: a sink may rewrite the bytes of a string it has read (simdjson's index of
// the text was made before, and never looks inside a string again).
class PaddedCopy {
 public:
  PaddedCopy() = default;
  explicit PaddedCopy(std::pmr::memory_resource* memory) noexcept : buffer_(memory) {}
  // False when no memory could be had.
  [[nodiscard]] bool assign(std::string_view text);
  [[nodiscard]] const char* data() const noexcept { return buffer_.data(); }
  [[nodiscard]] char* writableData() noexcept { return buffer_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] simdjson::padded_string_view view() const noexcept {
    return simdjson::padded_string_view(buffer_.data(), size_, buffer_.capacity());
  }

 private:
  RawBuffer buffer_;
  std::size_t size_ = 0;
};

struct Workspace {
  Workspace() = default;
  explicit Workspace(std::pmr::memory_resource* memory) noexcept : text(memory) {}
  simdjson::ondemand::parser parser;
  PaddedCopy text;
};

// The size refusals both parse paths make before reading anything.
[[nodiscard]] std::optional<ParseError> checkSize(std::string_view text, const Limits& limits) noexcept;

// True when no two of the n keys are equal; key(i) gives the i-th key as a string_view.
// Small objects are checked pair by pair, larger ones by sorting into `scratch`.
template <typename KeyAt, typename Scratch>
bool keysUnique(std::size_t n, KeyAt key, Scratch& scratch) {
  constexpr std::size_t kPairwiseKeyCheck = 12;
  if (n <= kPairwiseKeyCheck) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (key(i) == key(j)) return false;
      }
    }
    return true;
  }
  scratch.clear();
  scratch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) scratch.emplace_back(key(i));
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

// Walks the document with simdjson On-Demand and feeds the sink. It visits every value, so
// everything simdjson leaves unchecked until visited is checked; strings, numbers and literals
// are read from their raw text by our own rules. Open containers live on an explicit stack.
// Any refusal returns false: the fault locator then names the error.
template <typename Sink>
class FastReader {
  using od_value = simdjson::ondemand::value;
  using od_type = simdjson::ondemand::json_type;

 public:
  // The open containers' frames are blocks of `memory`, with room for `firstDepths` of them
  // from the start.
  FastReader(const char* end, std::size_t maxDepth, Sink& sink,
             std::pmr::memory_resource* memory = heapMemory(), std::size_t firstDepths = 0)
      : end_(end), maxDepth_(maxDepth), sink_(sink), frames_(memory) {
    frames_.reserve(firstDepths);
  }

  // Numbers past the largest double are read as infinities instead of refused.
  void keepNumbersPastDouble(bool keep) noexcept { keepPastDouble_ = keep; }

  bool readDocument(simdjson::ondemand::document& doc) {
    od_type type;
    if (doc.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od_type::array || type == od_type::object) {
      od_value root;
      if (doc.get_value().get(root) != simdjson::SUCCESS) return false;
      if (!readContainer(root, type)) return false;
      // Anything left after the root value is trailing content.
      const char* rest = nullptr;
      return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
    }
    std::string_view token;
    if (doc.raw_json_token().get(token) != simdjson::SUCCESS) return false;
    // A lone scalar's token runs to the next token or to the end of the text.
    if (token.data() + token.size() != end_) return false;
    return readScalar(doc, type, token);
  }

 private:
  // One open array or object's simdjson iterators.
  struct Frame {
    bool isObject = false;
    bool started = false;
    simdjson::ondemand::array_iterator arrayAt, arrayEnd;
    simdjson::ondemand::object_iterator objectAt, objectEnd;
  };

  // Reads an array or object without recursion, so deep documents cost heap, not stack.
  bool readContainer(od_value root, od_type rootType) {
    depth_ = 0;
    if (!open(root, rootType)) return false;
    while (depth_ > 0) {
      Frame& f = frames_[depth_ - 1];
      od_value item;
      if (!f.isObject) {
        if (f.started) ++f.arrayAt;
        f.started = true;
        if (!(f.arrayAt != f.arrayEnd)) {
          if (!close()) return false;
          continue;
        }
        if ((*f.arrayAt).get(item) != simdjson::SUCCESS) return false;
        sink_.element();
      } else {
        if (f.started) ++f.objectAt;
        f.started = true;
        if (!(f.objectAt != f.objectEnd)) {
          if (!close()) return false;
          continue;
        }
        simdjson::ondemand::field field;
        if ((*f.objectAt).get(field) != simdjson::SUCCESS) return false;
        item = field.value();
        // The key ends before the ':' that precedes its value's token.
        const char* keyBody = field.key().raw();
        const char* valueStart = item.raw_json_token().data();
        if (valueStart <= keyBody || !sink_.member(keyBody, valueStart)) return false;
      }
      od_type type;
      if (item.type().get(type) != simdjson::SUCCESS) return false;
      if (type == od_type::array || type == od_type::object) {
        if (!open(item, type)) return false;  // may move the frames: f is stale now
        continue;
      }
      if (!readScalar(item, type, item.raw_json_token())) return false;
    }
    return true;
  }

  bool open(od_value v, od_type type) {
    if (depth_ >= maxDepth_) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_];
    f.started = false;
    f.isObject = false;
    if (type == od_type::array) {
      simdjson::ondemand::array array;
      if (v.get_array().get(array) != simdjson::SUCCESS) return false;
      if (array.begin().get(f.arrayAt) != simdjson::SUCCESS) return false;
      if (array.end().get(f.arrayEnd) != simdjson::SUCCESS) return false;
    } else {
      simdjson::ondemand::object object;
      if (v.get_object().get(object) != simdjson::SUCCESS) return false;
      if (object.begin().get(f.objectAt) != simdjson::SUCCESS) return false;
      if (object.end().get(f.objectEnd) != simdjson::SUCCESS) return false;
      f.isObject = true;
    }
    sink_.open(f.isObject);
    ++depth_;
    return true;
  }

  bool close() {
    if (!sink_.close()) return false;
    --depth_;
    return true;
  }

  // Reads a scalar from its raw token and then consumes it through simdjson (`source` is the
  // value or the document). Consuming matters: simdjson skips an unconsumed value with a
  // bracket-counting scan that would let a stray ':' or ',' after it pass unnoticed. A lone
  // root scalar is read by our rules alone: simdjson copies root scalars into a small buffer
  // and refuses a number followed by a long run of whitespace, and the caller has already
  // checked that nothing follows the token.
  template <typename Source>
  bool readScalar(Source& source, od_type type, std::string_view token) {
    constexpr bool kRoot = std::is_same_v<Source, simdjson::ondemand::document>;
    const char* p = token.data();
    const char* tokenEnd = p + token.size();
    switch (type) {
      case od_type::string: {
        // Consumed first: simdjson checks the opening quote, which the sink may overwrite.
        if constexpr (!kRoot) {
          simdjson::ondemand::raw_json_string raw;
          if (source.get_raw_json_string().get(raw) != simdjson::SUCCESS) return false;
        }
        const StringDecodeResult r = sink_.string(p + 1, tokenEnd);
        return r.fault == StringFault::None && onlyWhitespace(r.position, tokenEnd);
      }
      case od_type::number: return readNumber(source, p, tokenEnd);
      case od_type::boolean: {
        const bool isTrue = literalIs(p, tokenEnd, "true");
        if (!isTrue && !literalIs(p, tokenEnd, "false")) return false;
        if constexpr (!kRoot) {
          bool b = false;
          if (source.get_bool().get(b) != simdjson::SUCCESS || b != isTrue) return false;
        }
        sink_.boolean(isTrue);
        return true;
      }
      case od_type::null: {
        if (!literalIs(p, tokenEnd, "null")) return false;
        if constexpr (!kRoot) {
          bool isNull = false;
          if (source.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return false;
        }
        sink_.null();
        return true;
      }
      default: return false;
    }
  }

  template <typename Source>
  bool readNumber(Source& source, const char* p, const char* tokenEnd) {
    constexpr bool kRoot = std::is_same_v<Source, simdjson::ondemand::document>;
    const NumberScan scan = scanNumber(p, tokenEnd);
    if (scan.fault != NumberFault::None || !onlyWhitespace(scan.position, tokenEnd)) return false;
    const std::string_view text(p, static_cast<std::size_t>(scan.position - p));
    // get_double() reads every valid number (integers past 64 bits included) and, unlike
    // get_number() in this simdjson version, consumes it. It refuses exactly the magnitudes
    // past the largest double, which the locator then reports as NumberOutOfRange, unless the
    // caller keeps them as infinities. Exact integer values come from the text, not from this
    // double.
    double d = 0;
    bool read = false;
    if constexpr (kRoot) {
      const std::optional<double> value = numberTextToDouble(text);
      read = value.has_value();
      if (read) d = *value;
    } else {
      read = source.get_double().get(d) == simdjson::SUCCESS;
    }
    if (!read) {
      // The text is a valid number by now: a failed reading is a magnitude past a double.
      if (!keepPastDouble_ || numberTextToDouble(text)) return false;
      d = text.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (d == 0 && text.front() == '-') d = -0.0;
    sink_.number(text, d, scan.integerLiteral);
    return true;
  }

  static bool literalIs(const char* p, const char* tokenEnd, std::string_view word) {
    const auto len = static_cast<std::size_t>(tokenEnd - p);
    return len >= word.size() && std::memcmp(p, word.data(), word.size()) == 0 &&
           onlyWhitespace(p + word.size(), tokenEnd);
  }

  static bool onlyWhitespace(const char* p, const char* end) {
    for (; p < end; ++p) {
      if (!isJsonWhitespace(static_cast<unsigned char>(*p))) return false;
    }
    return true;
  }

  const char* end_;
  std::size_t maxDepth_;
  Sink& sink_;
  std::pmr::vector<Frame> frames_;
  std::size_t depth_ = 0;  // frames_[0, depth_) are open
  bool keepPastDouble_ = false;
};

// Reads `text` (already size-checked) into the sink: the text is copied into `copy` and
// indexed by `parser`; the reader's frames are blocks of `memory`. nullopt when the text was
// read whole; otherwise the refusal as the fault locator names it.
template <typename Sink>
std::optional<ParseError> readInto(simdjson::ondemand::parser& parser, PaddedCopy& copy, std::string_view text,
                                   const Limits& limits, Sink& sink, std::pmr::memory_resource* memory,
                                   std::size_t firstDepths = 0) {
  // simdjson counts its own depth with the root as level 1 and needs room for scalars below
  // the deepest container.
  const std::size_t depth = limits.maxDepth + 2;
  if (parser.max_depth() < depth || parser.capacity() < text.size()) {
    const std::size_t capacity = std::max(text.size(), parser.capacity());
    if (parser.allocate(capacity, std::max(depth, parser.max_depth())) != simdjson::SUCCESS) {
      return ParseError{ParseErrorCode::OutOfMemory, 0};
    }
  }
  if (!copy.assign(text)) return ParseError{ParseErrorCode::OutOfMemory, 0};
  const char* end = copy.data() + copy.size();

  simdjson::ondemand::document doc;
  const simdjson::error_code started = parser.iterate(copy.view()).get(doc);
  if (started == simdjson::MEMALLOC) return ParseError{ParseErrorCode::OutOfMemory, 0};
  if (started == simdjson::SUCCESS) {
    FastReader<Sink> reader(end, limits.maxDepth, sink, memory, std::min(firstDepths, limits.maxDepth + 1));
    reader.keepNumbersPastDouble(limits.keepNumbersPastDouble);
    if (reader.readDocument(doc)) return std::nullopt;
  }
  if (std::optional<ParseError> fault = locateFault(text, limits)) return fault;
  return ParseError{ParseErrorCode::Unsupported, 0};
}

// The same through a workspace of its own parser and copy, the reader's frames on the heap.
template <typename Sink>
std::optional<ParseError> readInto(Workspace& ws, std::string_view text, const Limits& limits, Sink& sink) {
  return readInto(ws.parser, ws.text, text, limits, sink, heapMemory());
}

}  // namespace platform::json::internal
