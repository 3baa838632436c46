#include "platform/json/document.h"

#include <new>
#include <string>
#include <vector>

#include "platform/json/internal/fast_reader.h"

namespace platform::json {
namespace internal {
namespace {

// DocumentNode::flags.
constexpr std::uint8_t kDecoded = 1;         // the text is in the decoded buffer, not a slice
constexpr std::uint8_t kIntegerLiteral = 2;  // a number without fraction or exponent

}  // namespace

// Everything a document owns. Strings and numbers refer to the padded copy of the text (or
// to `decoded`) by offset and length; containers refer to their children in `nodes` by index
// and count (an object's children are key, value pairs). Offsets and indexes fit 32 bits
// because texts beyond 4 GiB - 1 are refused.
struct DocumentStore {
  Workspace workspace;
  std::vector<DocumentNode> nodes;
  std::string decoded;
  std::vector<double> numbers;  // a number node's double, by its `spare` index
  DocumentNode root;

  // Reused between parses: one frame of gathered children per open depth and the
  // duplicate-key sorting buffer.
  struct Frame {
    bool isObject = false;
    std::vector<DocumentNode> children;
  };
  std::vector<Frame> frames;
  std::vector<std::string_view> keys;

  [[nodiscard]] std::string_view textOf(const DocumentNode& n) const noexcept {
    const char* base = (n.flags & kDecoded) != 0 ? decoded.data() : workspace.text.data();
    return std::string_view(base + n.first, n.count);
  }
};

namespace {

// Builds arena nodes for the shared reader. A container's children gather in the frame of
// its depth and move into `nodes` in one block when it closes, so each container's children
// are contiguous; its own node is the last slot of its parent's frame (or the root).
class DocumentSink {
 public:
  explicit DocumentSink(DocumentStore& s) : s_(s), slot_(&s.root) {}

  void open(bool isObject) {
    if (depth_ == s_.frames.size()) s_.frames.emplace_back();
    DocumentStore::Frame& f = s_.frames[depth_];
    f.isObject = isObject;
    f.children.clear();
    ++depth_;
  }
  void element() {
    std::vector<DocumentNode>& c = s_.frames[depth_ - 1].children;
    c.emplace_back();
    slot_ = &c.back();
  }
  bool member(const char* keyBody, const char* valueStart) {
    std::vector<DocumentNode>& c = s_.frames[depth_ - 1].children;
    c.emplace_back();
    c.emplace_back();
    slot_ = &c.back();
    return decode(keyBody, valueStart, c[c.size() - 2]).fault == StringFault::None;
  }
  StringDecodeResult string(const char* body, const char* tokenEnd) { return decode(body, tokenEnd, *slot_); }
  void number(std::string_view text, double d, bool integerLiteral) {
    *slot_ = DocumentNode{offsetOf(text.data()), static_cast<std::uint32_t>(text.size()),
                          static_cast<std::uint32_t>(s_.numbers.size()), Kind::Number,
                          integerLiteral ? kIntegerLiteral : std::uint8_t{0}};
    s_.numbers.push_back(d);
  }
  void boolean(bool b) { *slot_ = DocumentNode{b ? 1u : 0u, 0, 0, Kind::Bool, 0}; }
  void null() { *slot_ = DocumentNode{}; }
  bool close() {
    DocumentStore::Frame& f = s_.frames[depth_ - 1];
    const std::vector<DocumentNode>& c = f.children;
    if (f.isObject) {
      const auto key = [&](std::size_t i) { return s_.textOf(c[2 * i]); };
      if (!keysUnique(c.size() / 2, key, s_.keys)) return false;
    }
    const auto first = static_cast<std::uint32_t>(s_.nodes.size());
    s_.nodes.insert(s_.nodes.end(), c.begin(), c.end());
    const auto count = static_cast<std::uint32_t>(f.isObject ? c.size() / 2 : c.size());
    DocumentNode& target = depth_ == 1 ? s_.root : s_.frames[depth_ - 2].children.back();
    target = DocumentNode{first, count, 0, f.isObject ? Kind::Object : Kind::Array, 0};
    --depth_;
    return true;
  }

 private:
  std::uint32_t offsetOf(const char* p) const noexcept {
    return static_cast<std::uint32_t>(p - s_.workspace.text.data());
  }

  // A string whose decoded bytes equal its raw body (no escapes: every escape is longer than
  // what it decodes to) stays a slice of the text, and its bytes are dropped from `decoded`
  // again; any other keeps its decoded bytes there.
  StringDecodeResult decode(const char* body, const char* end, DocumentNode& out) {
    const std::size_t start = s_.decoded.size();
    const StringDecodeResult r = decodeString(body, end, s_.decoded, /*validateUtf8=*/false);
    if (r.fault != StringFault::None) return r;
    const auto rawLength = static_cast<std::size_t>(r.position - 1 - body);
    const std::size_t length = s_.decoded.size() - start;
    if (length == rawLength) {
      s_.decoded.resize(start);
      out = DocumentNode{offsetOf(body), static_cast<std::uint32_t>(rawLength), 0, Kind::String, 0};
    } else {
      out = DocumentNode{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length), 0, Kind::String,
                         kDecoded};
    }
    return r;
  }

  DocumentStore& s_;
  DocumentNode* slot_;
  std::size_t depth_ = 0;
};

}  // namespace
}  // namespace internal

using internal::DocumentNode;

Document::Document() : store_(std::make_unique<internal::DocumentStore>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Node, ParseError> Document::parse(std::string_view text, Limits limits) {
  try {
    if (store_ == nullptr) store_ = std::make_unique<internal::DocumentStore>();
    internal::DocumentStore& s = *store_;
    s.nodes.clear();
    s.decoded.clear();
    s.numbers.clear();
    s.root = DocumentNode{};
    if (std::optional<ParseError> refused = internal::checkSize(text, limits)) return std::unexpected(*refused);
    // Decoded strings never outgrow the text, so one reservation (address space, touched only
    // as it fills) saves the copies and the doubled peak of regrowth.
    if (s.decoded.capacity() < text.size()) s.decoded.reserve(text.size());
    internal::DocumentSink sink(s);
    if (std::optional<ParseError> fault = internal::readInto(s.workspace, text, limits, sink)) {
      return std::unexpected(*fault);
    }
    return Node(store_.get(), &s.root);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
  }
}

const DocumentNode* Node::children() const noexcept { return store_->nodes.data() + node_->first; }

std::string_view Node::text() const noexcept { return store_->textOf(*node_); }

std::optional<bool> Node::asBool() const noexcept {
  if (!isBool()) return std::nullopt;
  return node_->first != 0;
}

std::optional<std::string_view> Node::asString() const noexcept {
  if (!isString()) return std::nullopt;
  return text();
}

std::optional<double> Node::asDouble() const noexcept {
  if (!isNumber()) return std::nullopt;
  return store_->numbers[node_->spare];
}

std::optional<std::int64_t> Node::asInt64() const noexcept {
  if (!isNumber() || (node_->flags & internal::kIntegerLiteral) == 0) return std::nullopt;
  return internal::readExactInteger(text()).asInt64;
}

std::optional<std::uint64_t> Node::asUint64() const noexcept {
  if (!isNumber() || (node_->flags & internal::kIntegerLiteral) == 0) return std::nullopt;
  return internal::readExactInteger(text()).asUint64;
}

std::optional<std::string_view> Node::numberText() const noexcept {
  if (!isNumber()) return std::nullopt;
  return text();
}

std::optional<Node> Node::find(std::string_view key) const noexcept {
  if (!isObject()) return std::nullopt;
  const DocumentNode* c = children();
  for (std::uint32_t i = 0; i < node_->count; ++i) {
    if (store_->textOf(c[2 * i]) == key) return Node(store_, &c[2 * i + 1]);
  }
  return std::nullopt;
}

std::size_t Node::size() const noexcept { return isArray() || isObject() ? node_->count : 0; }

Node Node::operator[](std::size_t i) const noexcept { return Node(store_, children() + i); }

Node::Elements Node::elements() const noexcept {
  if (!isArray()) return Elements{};
  const DocumentNode* c = children();
  return Elements{ElementIterator(store_, c), ElementIterator(store_, c + node_->count)};
}

Node::Members Node::members() const noexcept {
  if (!isObject()) return Members{};
  const DocumentNode* c = children();
  return Members{MemberIterator(store_, c), MemberIterator(store_, c + 2 * std::size_t{node_->count})};
}

Value Node::toValue() const {
  switch (kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(node_->first != 0);
    case Kind::Number:
      return Value(Number::fromText(std::string(text()), store_->numbers[node_->spare],
                                    (node_->flags & internal::kIntegerLiteral) != 0));
    case Kind::String: return Value(std::string(text()));
    case Kind::Array: {
      Value::Array items;
      items.reserve(node_->count);
      for (Node e : elements()) items.push_back(e.toValue());
      return Value(std::move(items));
    }
    case Kind::Object: {
      Value::Object members;
      members.reserve(node_->count);
      for (NodeMember m : this->members()) members.push_back(Member{std::string(m.key), m.value.toValue()});
      return Value(std::move(members));
    }
  }
  return Value();
}

bool operator==(const Node& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.asBool() == b.asBool();
    case Kind::Number: return a.text() == b.asNumber()->text();
    case Kind::String: return a.text() == *b.asString();
    case Kind::Array: {
      const Value::Array& items = *b.asArray();
      if (items.size() != a.size()) return false;
      std::size_t i = 0;
      for (Node e : a.elements()) {
        if (!(e == items[i++])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const Value::Object& members = *b.asObject();
      if (members.size() != a.size()) return false;
      std::size_t i = 0;
      for (NodeMember m : a.members()) {
        if (m.key != members[i].key || !(m.value == members[i].value)) return false;
        ++i;
      }
      return true;
    }
  }
  return false;
}

}  // namespace platform::json
