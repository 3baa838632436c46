#include "platform/json/parse.h"

#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/document.h"
#include "platform/json/internal/fast_reader.h"

namespace platform::json {
namespace {

// Texts up to this size reuse one parser and one padded buffer per thread; larger ones get
// their own document, so a thread that once read a big text does not keep its memory.
constexpr std::size_t kReusableBytes = std::size_t{1} << 20;

// Builds the Value tree for the shared reader. Each open container gathers its elements in a
// frame kept between containers at the same depth, so the elements go into reused vectors and
// each finished container gets one exact allocation. A container's slot lives inside its
// parent's vector, whose buffer does not move while the child is open.
class ValueSink {
 public:
  explicit ValueSink(Value& out) : slot_(&out) {}

  void open(bool isObject) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_];
    f.isObject = isObject;
    f.items.clear();
    f.members.clear();
    f.slot = slot_;
    ++depth_;
  }
  void element() {
    Frame& f = frames_[depth_ - 1];
    f.items.emplace_back();
    slot_ = &f.items.back();
  }
  bool member(const char* keyBody, const char* valueStart) {
    Frame& f = frames_[depth_ - 1];
    f.members.emplace_back();
    Member& m = f.members.back();
    slot_ = &m.value;
    return internal::decodeString(keyBody, valueStart, m.key, /*validateUtf8=*/false).fault ==
           internal::StringFault::None;
  }
  internal::StringDecodeResult string(const char* body, const char* tokenEnd) {
    std::string s;
    s.reserve(static_cast<std::size_t>(tokenEnd - body));
    const internal::StringDecodeResult r = internal::decodeString(body, tokenEnd, s, false);
    *slot_ = Value(std::move(s));
    return r;
  }
  void number(std::string_view text, double d, bool integerLiteral) {
    *slot_ = Value(Number::fromText(std::string(text), d, integerLiteral));
  }
  void boolean(bool b) { *slot_ = Value(b); }
  void null() {}
  bool close() {
    Frame& f = frames_[depth_ - 1];
    if (f.isObject) {
      const auto key = [&f](std::size_t i) { return std::string_view(f.members[i].key); };
      if (!internal::keysUnique(f.members.size(), key, keys_)) return false;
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

 private:
  struct Frame {
    bool isObject = false;
    Value::Array items;
    Value::Object members;
    Value* slot = nullptr;
  };

  Value* slot_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::vector<std::string_view> keys_;
};

std::expected<Value, ParseError> parseWith(internal::Workspace& ws, std::string_view text, const Limits& limits) {
  Value out;
  ValueSink sink(out);
  if (std::optional<ParseError> fault = internal::readInto(ws, text, limits, sink)) {
    return std::unexpected(*fault);
  }
  return out;
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, Limits limits) {
  if (std::optional<ParseError> refused = internal::checkSize(text, limits)) return std::unexpected(*refused);
  try {
    if (text.size() <= kReusableBytes) {
      thread_local internal::Workspace reusable;
      return parseWith(reusable, text, limits);
    }
    // A large text is read into a document of its own and the tree built from its nodes in
    // one pass, every container reserved to its size and every value made where it stays:
    // cheaper than gathering each container's values before moving them into place.
    Document doc;
    auto root = doc.parse(text, limits);
    if (!root) return std::unexpected(root.error());
    return root->toValue();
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
