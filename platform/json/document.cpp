#include "platform/json/document.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/internal/fast_reader.h"
#include "platform/json/internal/simd_choice.h"

namespace platform::json {
namespace internal {
namespace {

// DocumentNode::flags.
constexpr std::uint8_t kIntegerLiteral = 2;  // a number without fraction or exponent

// In a caller's memory, whose blocks may cost more than the heap's, each depth's children, the
// numbers and the frames start with this much room rather than growing from one.
constexpr std::size_t kFirstChildren = 32;
constexpr std::size_t kFirstNumbers = 16;
constexpr std::size_t kFirstDepths = 8;

// The most nodes a text of n bytes can hold: a scalar takes at least one byte, a key or a
// container two, and siblings are parted by a ',' or ':', so a value of k nodes spans at least
// 2k - 1 bytes.
constexpr std::size_t nodeBound(std::size_t textBytes) noexcept { return textBytes / 2 + 1; }

}  // namespace

// Everything a document owns. Strings and numbers are slices of the reader's copy of the text
// (strings with escapes decoded within their own bytes) by offset and length; containers refer
// to their children in `nodes` by index and count (an object's children are key, value pairs).
// Offsets and indexes fit 32 bits because texts beyond 4 GiB - 1 are refused.
// The caller's memory as a document passes it on: a block goes back overwritten with zeros
// once `zero` is set (always, for the vectors that grow while a text is read; after wipe(),
// for the text copy, the node room and the store).
class ZeroingMemory final : public std::pmr::memory_resource {
 public:
  ZeroingMemory(std::pmr::memory_resource* upstream, bool zeroing) noexcept : upstream_(upstream), zero(zeroing) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override { return upstream_->allocate(bytes, alignment); }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    if (zero) explicit_bzero(block, bytes);
    upstream_->deallocate(block, bytes, alignment);
  }
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::pmr::memory_resource* upstream_;

 public:
  bool zero;
};

// A store made for a memory resource (`from`) keeps every block in it: the text copy and the
// node room through `kept`, the vectors (numbers, frames, keys, the reader's frames) through
// `passing`; its workspace's own parser then stays unused. Without one (`from` null),
// operator new's memory, the buffers free to map large texts.
struct DocumentStore {
  explicit DocumentStore(std::pmr::memory_resource* from) noexcept
      : kept(from, false),
        passing(from, true),
        memory(from != nullptr ? static_cast<std::pmr::memory_resource*>(&passing) : heapMemory()),
        workspace(from != nullptr ? &kept : nullptr),
        nodeBuffer(from != nullptr ? &kept : nullptr),
        numbers(memory),
        frames(memory),
        keys(memory),
        given(from != nullptr) {}

  // First: destroyed after every member that gives blocks back through them.
  ZeroingMemory kept;
  ZeroingMemory passing;
  std::pmr::memory_resource* memory;
  Workspace workspace;
  // Room for nodeBound(text) nodes, reserved before each parse so that nodes never move and
  // never need a growth check; only the room that is filled is ever touched.
  RawBuffer nodeBuffer;
  DocumentNode* nodes = nullptr;
  std::size_t nodeCount = 0;
  std::size_t nodeCapacity = 0;
  std::pmr::vector<double> numbers;  // a number node's double, by its `spare` index
  DocumentNode root;

  // Reused between parses: one frame of gathered children per open depth and the
  // duplicate-key sorting buffer.
  struct Frame {
    bool isObject = false;
    std::pmr::vector<DocumentNode> children;
  };
  std::pmr::vector<Frame> frames;
  std::pmr::vector<std::string_view> keys;
  bool given;  // the blocks are a caller's memory's

  [[nodiscard]] std::string_view textOf(const DocumentNode& n) const noexcept {
    return std::string_view(workspace.text.data() + n.first, n.count);
  }
};

namespace {

// Builds arena nodes for the shared reader. A container's children gather in the frame of
// its depth and move into `nodes` in one block when it closes, so each container's children
// are contiguous; its own node is the last slot of its parent's frame (or the root).
class DocumentSink {
 public:
  DocumentSink(DocumentStore& s, bool refuseDuplicateKeys)
      : s_(s), slot_(&s.root), refuseDuplicateKeys_(refuseDuplicateKeys) {}

  void open(bool isObject) {
    if (depth_ == s_.frames.size()) {
      s_.frames.push_back(DocumentStore::Frame{false, std::pmr::vector<DocumentNode>(s_.memory)});
      if (s_.given) s_.frames.back().children.reserve(kFirstChildren);
    }
    DocumentStore::Frame& f = s_.frames[depth_];
    f.isObject = isObject;
    f.children.clear();
    ++depth_;
  }
  void element() {
    std::pmr::vector<DocumentNode>& c = s_.frames[depth_ - 1].children;
    c.emplace_back();
    slot_ = &c.back();
  }
  bool member(const char* keyBody, const char* valueStart) {
    std::pmr::vector<DocumentNode>& c = s_.frames[depth_ - 1].children;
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
    const std::pmr::vector<DocumentNode>& c = f.children;
    if (f.isObject && refuseDuplicateKeys_) {
      const auto key = [&](std::size_t i) { return s_.textOf(c[2 * i]); };
      if (!keysUnique(c.size() / 2, key, s_.keys)) return false;
    }
    // nodeBound() makes this unreachable; were it wrong, the text is refused, not overrun.
    if (c.size() > s_.nodeCapacity - s_.nodeCount) return false;
    const auto first = static_cast<std::uint32_t>(s_.nodeCount);
    if (!c.empty()) std::memcpy(s_.nodes + s_.nodeCount, c.data(), c.size() * sizeof(DocumentNode));
    s_.nodeCount += c.size();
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

  // Decodes the string within the reader's copy: one without escapes stays where it is, one
  // with escapes is rewritten from its opening quote on.
  StringDecodeResult decode(const char* body, const char* end, DocumentNode& out) {
    char* quote = s_.workspace.text.writableData() + (offsetOf(body) - 1);
    InPlaceString text;
    const StringDecodeResult r = decodeStringInPlace(quote, end, text);
    if (r.fault == StringFault::None) {
      out = DocumentNode{offsetOf(text.data), static_cast<std::uint32_t>(text.size), 0, Kind::String, 0};
    }
    return r;
  }

  DocumentStore& s_;
  DocumentNode* slot_;
  bool refuseDuplicateKeys_;
  std::size_t depth_ = 0;
};

bool isContainer(Kind k) noexcept { return k == Kind::Array || k == Kind::Object; }

Value scalarValue(const DocumentStore& s, const DocumentNode& n) {
  switch (n.kind) {
    case Kind::Bool: return Value(n.first != 0);
    case Kind::Number:
      return Value(Number::fromText(std::string(s.textOf(n)), s.numbers[n.spare], (n.flags & kIntegerLiteral) != 0));
    case Kind::String: return Value(std::string(s.textOf(n)));
    default: return Value();
  }
}

// One container of the copy being filled: its next child node, the end of its children, and
// the vector they go to, reserved to their number so that it never moves.
struct CopyFrame {
  const DocumentNode* next;
  const DocumentNode* end;
  Value::Array* items;     // null for an object
  Value::Object* members;  // null for an array
};

// Makes `slot` the empty container `n`, with room for its children, and pushes its frame.
void openCopy(const DocumentStore& s, const DocumentNode& n, Value& slot, std::vector<CopyFrame>& open) {
  const DocumentNode* c = s.nodes + n.first;
  if (n.kind == Kind::Array) {
    slot = Value(Value::Array());
    Value::Array* items = slot.asArray();
    items->reserve(n.count);
    open.push_back(CopyFrame{c, c + n.count, items, nullptr});
  } else {
    slot = Value(Value::Object());
    Value::Object* members = slot.asObject();
    members->reserve(n.count);
    open.push_back(CopyFrame{c, c + 2 * std::size_t{n.count}, nullptr, members});
  }
}

}  // namespace

// The owning copy of `root`, built in document order without recursion (deep documents cost
// heap, not stack): each container is reserved to its exact size and each value is made in
// the slot it keeps.
Value copyTree(const DocumentStore& s, const DocumentNode& root) {
  if (!isContainer(root.kind)) return scalarValue(s, root);
  Value out;
  std::vector<CopyFrame> open;
  openCopy(s, root, out, open);
  while (!open.empty()) {
    CopyFrame& f = open.back();
    if (f.next == f.end) {
      open.pop_back();
      continue;
    }
    const DocumentNode* value = f.next;
    Value* slot = nullptr;
    if (f.items != nullptr) {
      slot = &f.items->emplace_back();
      f.next += 1;
    } else {
      ++value;
      slot = &f.members->emplace_back(Member{std::string(s.textOf(*f.next)), Value()}).value;
      f.next += 2;
    }
    if (isContainer(value->kind)) {
      openCopy(s, *value, *slot, open);  // f may have moved
    } else {
      *slot = scalarValue(s, *value);
    }
  }
  return out;
}

}  // namespace internal

using internal::DocumentNode;

namespace {

// Texts up to this size are indexed by one parser per thread, reused; larger ones by a parser
// of the call's own, so a thread that once read a big text does not keep its index.
constexpr std::size_t kReusableIndexBytes = std::size_t{1} << 20;

internal::DocumentStore* makeStore(std::pmr::memory_resource* memory) {
  if (memory == nullptr) return new internal::DocumentStore(nullptr);
  void* block = memory->allocate(sizeof(internal::DocumentStore), alignof(internal::DocumentStore));
  return ::new (block) internal::DocumentStore(memory);
}

}  // namespace

// The store is made by the first parse, where a refusal is that parse's OutOfMemory.
Document::Document() = default;
Document::Document(std::pmr::memory_resource* memory) noexcept : memory_(memory) {}
Document::Document(Document&& other) noexcept
    : memory_(other.memory_), store_(std::exchange(other.store_, nullptr)) {}
Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    release();
    memory_ = other.memory_;
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}
Document::~Document() { release(); }

void Document::release() noexcept {
  if (store_ == nullptr) return;
  if (memory_ == nullptr) {
    delete store_;
  } else {
    const bool zero = store_->kept.zero;
    store_->~DocumentStore();
    if (zero) explicit_bzero(static_cast<void*>(store_), sizeof(internal::DocumentStore));
    memory_->deallocate(store_, sizeof(internal::DocumentStore), alignof(internal::DocumentStore));
  }
  store_ = nullptr;
}

void Document::wipe() noexcept {
  if (!store_) return;
  internal::PaddedCopy& text = store_->workspace.text;
  if (text.size() != 0) explicit_bzero(text.writableData(), text.size());
  // In the caller's memory every block goes back zeroed from now on (the text copy, the node
  // room and the store itself, as the vectors always do), for callers whose memory must hold
  // nothing of a secret once its blocks are back.
  store_->kept.zero = true;
  store_->nodeCount = 0;
  store_->root = internal::DocumentNode{};
}

std::string_view Document::text() const noexcept {
  if (!store_) return {};
  return std::string_view(store_->workspace.text.data(), store_->workspace.text.size());
}

std::expected<Node, ParseError> Document::parse(std::string_view text, Limits limits) {
  try {
    internal::chooseSimdImplementation();
    if (store_ == nullptr) store_ = makeStore(memory_);
    internal::DocumentStore& s = *store_;
    s.nodeCount = 0;
    s.numbers.clear();
    if (s.given && s.frames.capacity() == 0) {
      s.numbers.reserve(internal::kFirstNumbers);
      s.frames.reserve(internal::kFirstDepths);
    }
    s.root = DocumentNode{};
    if (std::optional<ParseError> refused = internal::checkSize(text, limits)) return std::unexpected(*refused);
    const std::size_t nodes = internal::nodeBound(text.size());
    // Real texts fill a fraction of the bound: node bytes of the order of the text size.
    if (!s.nodeBuffer.reserve(nodes * sizeof(DocumentNode), text.size())) {
      return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
    }
    s.nodes = reinterpret_cast<DocumentNode*>(s.nodeBuffer.data());
    s.nodeCapacity = s.nodeBuffer.capacity() / sizeof(DocumentNode);
    internal::DocumentSink sink(s, limits.refuseDuplicateKeys);
    std::optional<ParseError> fault;
    if (memory_ == nullptr) {
      fault = internal::readInto(s.workspace, text, limits, sink);
    } else if (text.size() <= kReusableIndexBytes) {
      thread_local simdjson::ondemand::parser reusable;
      fault = internal::readInto(reusable, s.workspace.text, text, limits, sink, &s.passing, internal::kFirstDepths);
    } else {
      simdjson::ondemand::parser own;
      fault = internal::readInto(own, s.workspace.text, text, limits, sink, &s.passing, internal::kFirstDepths);
    }
    if (fault) return std::unexpected(*fault);
    return Node(store_, &s.root);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{ParseErrorCode::OutOfMemory, 0});
  }
}

const DocumentNode* Node::children() const noexcept { return store_->nodes + node_->first; }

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

Value Node::toValue() const { return internal::copyTree(*store_, *node_); }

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
