#include "platform/json/parse.h"

#include <simdjson.h>
#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/json/internal/fault_locator.h"
#include "platform/json/internal/number_text.h"
#include "platform/json/internal/text_scan.h"

namespace platform::json {
namespace {

namespace od = simdjson::ondemand;

// Texts up to this size reuse one parser and one padded buffer per thread; larger ones get
// their own, so a thread that once read a big document does not keep its memory.
constexpr std::size_t kReusableBytes = std::size_t{1} << 20;
// Objects up to this size are checked for duplicate keys pair by pair, larger ones by sorting.
constexpr std::size_t kPairwiseKeyCheck = 12;

// Texts from this size on are copied into their own mapping with transparent huge pages
// requested: first touches of fresh 4 KiB pages dominate the cost of copying a large text.
constexpr std::size_t kHugePageCopyBytes = std::size_t{4} << 20;

// The text copied into a buffer with the zeroed tail simdjson reads past the end.
class PaddedCopy {
 public:
  PaddedCopy() = default;
  PaddedCopy(const PaddedCopy&) = delete;
  PaddedCopy& operator=(const PaddedCopy&) = delete;
  ~PaddedCopy() { release(); }

  // False when no memory could be had.
  [[nodiscard]] bool assign(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > capacity_) {
      release();
      if (need >= kHugePageCopyBytes) {
        void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        madvise(p, need, MADV_HUGEPAGE);  // a hint: without huge pages the copy is just slower
        data_ = static_cast<char*>(p);
        mapped_ = true;
      } else {
        data_ = new (std::nothrow) char[need];  // not zero-filled: every byte is written below
        if (data_ == nullptr) return false;
      }
      capacity_ = need;
    }
    std::memcpy(data_, text.data(), text.size());
    std::memset(data_ + text.size(), 0, simdjson::SIMDJSON_PADDING);
    size_ = text.size();
    return true;
  }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] simdjson::padded_string_view view() const noexcept {
    return simdjson::padded_string_view(data_, size_, capacity_);
  }

 private:
  void release() noexcept {
    if (data_ == nullptr) return;
    if (mapped_) {
      munmap(data_, capacity_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

struct Workspace {
  od::parser parser;
  PaddedCopy text;
};

// Walks the document with simdjson On-Demand and builds the Value. It visits every value, so
// everything simdjson leaves unchecked until visited is checked; strings, numbers and literals
// are read from their raw text by our own rules. Open containers live on an explicit stack. Any refusal returns false: the fault locator
// then names the error.
class FastReader {
 public:
  FastReader(const char* end, std::size_t maxDepth) : end_(end), maxDepth_(maxDepth) {}

  bool readDocument(od::document& doc, Value& out) {
    od::json_type type;
    if (doc.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value root;
      if (doc.get_value().get(root) != simdjson::SUCCESS) return false;
      if (!readContainer(root, type, out)) return false;
      // Anything left after the root value is trailing content.
      const char* rest = nullptr;
      return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
    }
    std::string_view token;
    if (doc.raw_json_token().get(token) != simdjson::SUCCESS) return false;
    // A lone scalar's token runs to the next token or to the end of the text.
    if (token.data() + token.size() != end_) return false;
    return readScalar(doc, type, token, out);
  }

 private:
  // One open array or object: its simdjson iterator, the elements read so far, and the slot
  // its finished value goes to (inside the parent's vector, whose buffer does not move while
  // this child is open). Frames stay allocated between containers at the same depth, so the
  // elements gather in reused vectors and each finished container gets one exact allocation.
  struct Frame {
    bool isObject = false;
    bool started = false;
    od::array_iterator arrayAt, arrayEnd;
    od::object_iterator objectAt, objectEnd;
    Value::Array items;
    Value::Object members;
    Value* slot = nullptr;
  };

  // Reads an array or object without recursion, so deep documents cost heap, not stack.
  bool readContainer(od::value root, od::json_type rootType, Value& out) {
    depth_ = 0;
    if (!open(root, rootType, &out)) return false;
    while (depth_ > 0) {
      Frame& f = frames_[depth_ - 1];
      od::value item;
      Value* slot = nullptr;
      if (!f.isObject) {
        if (f.started) ++f.arrayAt;
        f.started = true;
        if (!(f.arrayAt != f.arrayEnd)) {
          if (!close()) return false;
          continue;
        }
        if ((*f.arrayAt).get(item) != simdjson::SUCCESS) return false;
        f.items.emplace_back();
        slot = &f.items.back();
      } else {
        if (f.started) ++f.objectAt;
        f.started = true;
        if (!(f.objectAt != f.objectEnd)) {
          if (!close()) return false;
          continue;
        }
        od::field field;
        if ((*f.objectAt).get(field) != simdjson::SUCCESS) return false;
        f.members.emplace_back();
        Member& m = f.members.back();
        item = field.value();
        // The key ends before the ':' that precedes its value's token.
        const char* keyBody = field.key().raw();
        const char* valueStart = item.raw_json_token().data();
        if (valueStart <= keyBody ||
            internal::decodeString(keyBody, valueStart, m.key, /*validateUtf8=*/false).fault !=
                internal::StringFault::None) {
          return false;
        }
        slot = &m.value;
      }
      od::json_type type;
      if (item.type().get(type) != simdjson::SUCCESS) return false;
      if (type == od::json_type::array || type == od::json_type::object) {
        if (!open(item, type, slot)) return false;  // may move the frames: f is stale now
        continue;
      }
      if (!readScalar(item, type, item.raw_json_token(), *slot)) return false;
    }
    return true;
  }

  bool open(od::value v, od::json_type type, Value* slot) {
    if (depth_ >= maxDepth_) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_];
    f.started = false;
    f.isObject = false;
    f.items.clear();
    f.members.clear();
    f.slot = slot;
    if (type == od::json_type::array) {
      od::array array;
      if (v.get_array().get(array) != simdjson::SUCCESS) return false;
      if (array.begin().get(f.arrayAt) != simdjson::SUCCESS) return false;
      if (array.end().get(f.arrayEnd) != simdjson::SUCCESS) return false;
    } else {
      od::object object;
      if (v.get_object().get(object) != simdjson::SUCCESS) return false;
      if (object.begin().get(f.objectAt) != simdjson::SUCCESS) return false;
      if (object.end().get(f.objectEnd) != simdjson::SUCCESS) return false;
      f.isObject = true;
    }
    ++depth_;
    return true;
  }

  bool close() {
    Frame& f = frames_[depth_ - 1];
    if (f.isObject) {
      if (!keysUnique(f.members)) return false;
      *f.slot = Value(Value::Object(std::make_move_iterator(f.members.begin()),
                                    std::make_move_iterator(f.members.end())));
      f.members.clear();
    } else {
      *f.slot = Value(Value::Array(std::make_move_iterator(f.items.begin()),
                                   std::make_move_iterator(f.items.end())));
      f.items.clear();
    }
    --depth_;
    return true;
  }

  bool keysUnique(const Value::Object& members) {
    const std::size_t n = members.size();
    if (n <= kPairwiseKeyCheck) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (members[i].key == members[j].key) return false;
        }
      }
      return true;
    }
    keys_.clear();
    keys_.reserve(n);
    for (const Member& m : members) keys_.emplace_back(m.key);
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
  }

  // Reads a scalar from its raw token and then consumes it through simdjson (`source` is the
  // value or the document). Consuming matters: simdjson skips an unconsumed value with a
  // bracket-counting scan that would let a stray ':' or ',' after it pass unnoticed. A lone
  // root scalar is read by our rules alone: simdjson copies root scalars into a small buffer
  // and refuses a number followed by a long run of whitespace, and the caller has already
  // checked that nothing follows the token.
  template <typename Source>
  bool readScalar(Source& source, od::json_type type, std::string_view token, Value& out) {
    constexpr bool kRoot = std::is_same_v<Source, od::document>;
    const char* p = token.data();
    const char* tokenEnd = p + token.size();
    switch (type) {
      case od::json_type::string: {
        std::string s;
        s.reserve(token.size());
        const internal::StringDecodeResult r = internal::decodeString(p + 1, tokenEnd, s, false);
        if (r.fault != internal::StringFault::None || !onlyWhitespace(r.position, tokenEnd)) return false;
        if constexpr (!kRoot) {
          simdjson::ondemand::raw_json_string raw;
          if (source.get_raw_json_string().get(raw) != simdjson::SUCCESS) return false;
        }
        out = Value(std::move(s));
        return true;
      }
      case od::json_type::number: return readNumber(source, p, tokenEnd, out);
      case od::json_type::boolean: {
        const bool isTrue = literalIs(p, tokenEnd, "true");
        if (!isTrue && !literalIs(p, tokenEnd, "false")) return false;
        if constexpr (!kRoot) {
          bool b = false;
          if (source.get_bool().get(b) != simdjson::SUCCESS || b != isTrue) return false;
        }
        out = Value(isTrue);
        return true;
      }
      case od::json_type::null: {
        if (!literalIs(p, tokenEnd, "null")) return false;
        if constexpr (!kRoot) {
          bool isNull = false;
          if (source.is_null().get(isNull) != simdjson::SUCCESS || !isNull) return false;
        }
        return true;
      }
      default: return false;
    }
  }

  template <typename Source>
  bool readNumber(Source& source, const char* p, const char* tokenEnd, Value& out) {
    constexpr bool kRoot = std::is_same_v<Source, od::document>;
    const internal::NumberScan scan = internal::scanNumber(p, tokenEnd);
    if (scan.fault != internal::NumberFault::None || !onlyWhitespace(scan.position, tokenEnd)) return false;
    const std::string_view text(p, static_cast<std::size_t>(scan.position - p));
    // get_double() reads every valid number (integers past 64 bits included) and, unlike
    // get_number() in this simdjson version, consumes it. It refuses exactly the magnitudes
    // past the largest double, which the locator then reports as NumberOutOfRange. Exact
    // integer values come from the text, not from this double.
    double d = 0;
    if constexpr (kRoot) {
      const std::optional<double> value = internal::numberTextToDouble(text);
      if (!value) return false;
      d = *value;
    } else if (source.get_double().get(d) != simdjson::SUCCESS) {
      return false;
    }
    if (d == 0 && text.front() == '-') d = -0.0;
    out = Value(Number::fromText(std::string(text), d, scan.integerLiteral));
    return true;
  }

  static bool literalIs(const char* p, const char* tokenEnd, std::string_view word) {
    const auto len = static_cast<std::size_t>(tokenEnd - p);
    return len >= word.size() && std::memcmp(p, word.data(), word.size()) == 0 &&
           onlyWhitespace(p + word.size(), tokenEnd);
  }

  static bool onlyWhitespace(const char* p, const char* end) {
    for (; p < end; ++p) {
      if (!internal::isJsonWhitespace(static_cast<unsigned char>(*p))) return false;
    }
    return true;
  }

  const char* end_;
  std::size_t maxDepth_;
  std::vector<std::string_view> keys_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // frames_[0, depth_) are open
};

std::expected<Value, ParseError> parseWith(Workspace& ws, std::string_view text, const Limits& limits) {
  // simdjson counts its own depth with the root as level 1 and needs room for scalars below
  // the deepest container.
  const std::size_t depth = limits.maxDepth + 2;
  if (ws.parser.max_depth() < depth || ws.parser.capacity() < text.size()) {
    const std::size_t capacity = std::max(text.size(), ws.parser.capacity());
    if (ws.parser.allocate(capacity, std::max(depth, ws.parser.max_depth())) != simdjson::SUCCESS) {
      return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
    }
  }
  if (!ws.text.assign(text)) return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
  const char* end = ws.text.data() + ws.text.size();

  Value out;
  od::document doc;
  const simdjson::error_code started = ws.parser.iterate(ws.text.view()).get(doc);
  if (started == simdjson::MEMALLOC) return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
  if (started == simdjson::SUCCESS) {
    FastReader reader(end, limits.maxDepth);
    if (reader.readDocument(doc, out)) return out;
  }
  if (std::optional<ParseError> fault = internal::locateFault(text, limits)) {
    return std::unexpected(*fault);
  }
  return std::unexpected(ParseError{ParseErrorCode::Unsupported, 0});
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, Limits limits) {
  if (text.size() > limits.maxBytes) {
    return std::unexpected(ParseError{ParseErrorCode::TooLarge, limits.maxBytes});
  }
  if (text.size() > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return std::unexpected(ParseError{ParseErrorCode::TooLarge, simdjson::SIMDJSON_MAXSIZE_BYTES});
  }
  try {
    if (text.size() <= kReusableBytes) {
      thread_local Workspace reusable;
      return parseWith(reusable, text, limits);
    }
    Workspace own;
    return parseWith(own, text, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
  }
}

std::string_view parseErrorName(ParseErrorCode code) noexcept {
  switch (code) {
    case ParseErrorCode::TooLarge: return "TooLarge";
    case ParseErrorCode::TooDeep: return "TooDeep";
    case ParseErrorCode::InvalidUtf8: return "InvalidUtf8";
    case ParseErrorCode::DuplicateKey: return "DuplicateKey";
    case ParseErrorCode::TrailingContent: return "TrailingContent";
    case ParseErrorCode::TrailingComma: return "TrailingComma";
    case ParseErrorCode::UnexpectedEnd: return "UnexpectedEnd";
    case ParseErrorCode::UnexpectedCharacter: return "UnexpectedCharacter";
    case ParseErrorCode::InvalidNumber: return "InvalidNumber";
    case ParseErrorCode::NumberOutOfRange: return "NumberOutOfRange";
    case ParseErrorCode::InvalidEscape: return "InvalidEscape";
    case ParseErrorCode::ControlCharacter: return "ControlCharacter";
    case ParseErrorCode::InvalidLiteral: return "InvalidLiteral";
    case ParseErrorCode::OutOfMemory: return "OutOfMemory";
    case ParseErrorCode::Unsupported: return "Unsupported";
  }
  return "Unknown";
}

namespace {

std::string_view describe(ParseErrorCode code) noexcept {
  switch (code) {
    case ParseErrorCode::TooLarge: return "text longer than the limit";
    case ParseErrorCode::TooDeep: return "nesting deeper than the limit";
    case ParseErrorCode::InvalidUtf8: return "invalid UTF-8";
    case ParseErrorCode::DuplicateKey: return "duplicate object key";
    case ParseErrorCode::TrailingContent: return "unexpected bytes after the value";
    case ParseErrorCode::TrailingComma: return "comma before the end of an array or object";
    case ParseErrorCode::UnexpectedEnd: return "unexpected end of text";
    case ParseErrorCode::UnexpectedCharacter: return "unexpected character";
    case ParseErrorCode::InvalidNumber: return "malformed number";
    case ParseErrorCode::NumberOutOfRange: return "number beyond the range of a double";
    case ParseErrorCode::InvalidEscape: return "invalid escape in a string";
    case ParseErrorCode::ControlCharacter: return "unescaped control character in a string";
    case ParseErrorCode::InvalidLiteral: return "invalid literal";
    case ParseErrorCode::OutOfMemory: return "out of memory";
    case ParseErrorCode::Unsupported: return "text the reader cannot process";
  }
  return "unknown error";
}

}  // namespace

std::string parseErrorMessage(const ParseError& error) {
  return fmt::format("{} at byte {}", describe(error.code), error.offset);
}

}  // namespace platform::json
