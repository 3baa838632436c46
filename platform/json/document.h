// json::Document: a read-only JSON document parsed into one arena, for large texts that are
// read once and not kept.
//
// Document::parse applies exactly json::parse's strict rules (the same refusals, codes and
// offsets) and yields the root as a json::Node, a small view with the read side of
// json::Value: kind, is*/as*, find (first member of that name), size, iteration, number text
// and exact integer reads. Members keep their source order and numbers their source text.
//
// Nodes are 16 bytes and live in the document's arena, which is reserved once per parse from
// the text's size and only touched as it fills; strings and number texts are slices of the
// document's copy of the text (strings with escapes are decoded within their own bytes there,
// so a document needs no memory for strings). Parsing again into the same Document reuses its
// buffers; destroying it frees everything at once, without visiting the nodes.
//
// Lifetime: a Node, and every string_view read from it, is valid until the Document is parsed
// again, moved from or destroyed. A caller that keeps a value beyond that copies it out with
// Node::toValue(), which builds an owning json::Value.
//
//   json::Document doc;
//   auto root = doc.parse(text);
//   if (!root) return std::unexpected(root.error());
//   for (json::Node message : root->find("messages")->elements()) ...
//
// A Document made with a memory resource takes every block it keeps from that resource (its
// own record, the text copy, nodes, numbers and the reading scratch) and gives each back to
// it; a block the resource refuses makes parse() answer OutOfMemory, never throw. The reading
// scratch goes back overwritten with zeros, and, once wipe() was called, every other block.
// Only the underlying reader's index of where the text's tokens lie is on the heap: one per
// thread for texts up to 1 MiB, one for the call for larger ones.
//
// A Document is not safe to use from two threads at once; distinct Documents are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace platform::json {

namespace internal {
struct DocumentStore;
// One arena node: the kind, a flag byte, and two 32-bit fields whose meaning depends on the
// kind (a text slice's offset and length, or a container's first child and count).
struct DocumentNode {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint32_t spare = 0;
  Kind kind = Kind::Null;
  std::uint8_t flags = 0;
};
static_assert(sizeof(DocumentNode) == 16);
}  // namespace internal

struct NodeMember;

class Node {
 public:
  // Iteration over an array's elements or an object's members (empty for other kinds).
  class ElementIterator;
  class MemberIterator;
  struct Elements;
  struct Members;

  [[nodiscard]] Kind kind() const noexcept { return node_->kind; }
  [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool isBool() const noexcept { return kind() == Kind::Bool; }
  [[nodiscard]] bool isNumber() const noexcept { return kind() == Kind::Number; }
  [[nodiscard]] bool isString() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool isArray() const noexcept { return kind() == Kind::Array; }
  [[nodiscard]] bool isObject() const noexcept { return kind() == Kind::Object; }

  // Typed reads: nullopt when the node is of another kind.
  [[nodiscard]] std::optional<bool> asBool() const noexcept;
  [[nodiscard]] std::optional<std::string_view> asString() const noexcept;
  [[nodiscard]] std::optional<double> asDouble() const noexcept;
  // Exact integer reads: only for numbers written as integer literals that fit the type.
  [[nodiscard]] std::optional<std::int64_t> asInt64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> asUint64() const noexcept;
  // A number's text exactly as written.
  [[nodiscard]] std::optional<std::string_view> numberText() const noexcept;

  // The first member named `key`, or nullopt when absent or when this is not an object.
  [[nodiscard]] std::optional<Node> find(std::string_view key) const noexcept;
  // Elements of an array or members of an object; 0 for every other kind.
  [[nodiscard]] std::size_t size() const noexcept;
  // The i-th element of an array (i < size()).
  [[nodiscard]] Node operator[](std::size_t i) const noexcept;

  [[nodiscard]] Elements elements() const noexcept;
  [[nodiscard]] Members members() const noexcept;

  // An owning copy, for values kept beyond the document's life.
  [[nodiscard]] Value toValue() const;

  // Deep equality with an owning value, by json::Value's rules (numbers by their text).
  friend bool operator==(const Node& a, const Value& b) noexcept;

 private:
  friend class Document;
  Node(const internal::DocumentStore* store, const internal::DocumentNode* node) noexcept
      : store_(store), node_(node) {}
  [[nodiscard]] const internal::DocumentNode* children() const noexcept;
  [[nodiscard]] std::string_view text() const noexcept;

  const internal::DocumentStore* store_;
  const internal::DocumentNode* node_;
};

struct NodeMember {
  std::string_view key;
  Node value;
};

class Node::ElementIterator {
 public:
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  ElementIterator() = default;
  ElementIterator(const internal::DocumentStore* s, const internal::DocumentNode* n) : store_(s), at_(n) {}
  Node operator*() const noexcept { return Node(store_, at_); }
  ElementIterator& operator++() noexcept {
    ++at_;
    return *this;
  }
  ElementIterator operator++(int) noexcept {
    ElementIterator old = *this;
    ++at_;
    return old;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) noexcept { return a.at_ == b.at_; }

 private:
  const internal::DocumentStore* store_ = nullptr;
  const internal::DocumentNode* at_ = nullptr;
};

class Node::MemberIterator {
 public:
  using value_type = NodeMember;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  MemberIterator(const internal::DocumentStore* s, const internal::DocumentNode* n) : store_(s), at_(n) {}
  NodeMember operator*() const noexcept { return NodeMember{*Node(store_, at_).asString(), Node(store_, at_ + 1)}; }
  MemberIterator& operator++() noexcept {
    at_ += 2;
    return *this;
  }
  MemberIterator operator++(int) noexcept {
    MemberIterator old = *this;
    at_ += 2;
    return old;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) noexcept { return a.at_ == b.at_; }

 private:
  const internal::DocumentStore* store_ = nullptr;
  const internal::DocumentNode* at_ = nullptr;
};

struct Node::Elements {
  ElementIterator first, last;
  [[nodiscard]] ElementIterator begin() const noexcept { return first; }
  [[nodiscard]] ElementIterator end() const noexcept { return last; }
};

struct Node::Members {
  MemberIterator first, last;
  [[nodiscard]] MemberIterator begin() const noexcept { return first; }
  [[nodiscard]] MemberIterator end() const noexcept { return last; }
};

class Document {
 public:
  Document();
  // A document whose blocks are blocks of `memory`, which must outlive it; nothing is taken
  // before the first parse.
  explicit Document(std::pmr::memory_resource* memory) noexcept;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // Parses `text` into this document, replacing what it held (every earlier Node is invalid
  // from here on, whatever the outcome). The text is copied; it need not outlive the call.
  [[nodiscard]] std::expected<Node, ParseError> parse(std::string_view text, Limits limits = {});
  // Zeroes the document's copy of the text, where every string and number text read from it
  // lives, for texts that carry secrets (in a memory resource, every block it gives back from
  // here on goes back zeroed). Every earlier Node is invalid from here on.
  void wipe() noexcept;
  // The document's copy of the last text parsed (all zeros after wipe()); empty before any parse.
  [[nodiscard]] std::string_view text() const noexcept;

 private:
  void release() noexcept;

  std::pmr::memory_resource* memory_ = nullptr;  // null: operator new
  internal::DocumentStore* store_ = nullptr;
};

// A document wiped whenever it goes (Document::wipe()), on every path: for texts that carry
// tokens, client secrets or a server's answer. Given a memory, it takes every block from it.
struct WipedDocument {
  Document document;
  WipedDocument() = default;
  explicit WipedDocument(std::pmr::memory_resource* memory) noexcept : document(memory) {}
  WipedDocument(const WipedDocument&) = delete;
  WipedDocument& operator=(const WipedDocument&) = delete;
  ~WipedDocument() { document.wipe(); }
};

}  // namespace platform::json
