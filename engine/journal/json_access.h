// The few reads the journal's decoders make of a parsed value, for both forms a body comes in:
// an owning json::Value tree (writers and tests hand those) and a json::Node of the read-back's
// reused json::Document. Each decoder is written once as a template over the form and reads
// through these helpers only, so both forms follow exactly the same rules.
//
// Ref<V> is what a lookup yields: a pointer into the tree, or an optional node; both test
// false when nothing was found and dereference to the value. MemberRef<V> likewise for one
// member (key and value). Internal to the journal; pure.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::journal::json_access {

namespace json = platform::json;

template <class V>
inline constexpr bool kIsTree = std::is_same_v<V, json::Value>;

template <class V>
using Ref = std::conditional_t<kIsTree<V>, const json::Value*, std::optional<json::Node>>;
template <class V>
using MemberRef = std::conditional_t<kIsTree<V>, const json::Member*, std::optional<json::NodeMember>>;

inline const json::Value* refTo(const json::Value& v) noexcept { return &v; }
inline std::optional<json::Node> refTo(const json::Node& n) noexcept { return n; }

// The members of an object in source order; empty for every other kind.
inline const json::Value::Object& membersOf(const json::Value& v) noexcept {
  static const json::Value::Object kNone;
  const auto* obj = v.asObject();
  return obj != nullptr ? *obj : kNone;
}
inline json::Node::Members membersOf(const json::Node& n) noexcept { return n.members(); }

// The elements of an array; empty for every other kind.
inline const json::Value::Array& elementsOf(const json::Value& v) noexcept {
  static const json::Value::Array kNone;
  const auto* arr = v.asArray();
  return arr != nullptr ? *arr : kNone;
}
inline json::Node::Elements elementsOf(const json::Node& n) noexcept { return n.elements(); }

inline Ref<json::Value> refOfMember(const json::Member& m) noexcept { return &m.value; }
inline Ref<json::Node> refOfMember(const json::NodeMember& m) noexcept { return m.value; }
inline MemberRef<json::Value> memberRef(const json::Member& m) noexcept { return &m; }
inline MemberRef<json::Node> memberRef(const json::NodeMember& m) noexcept { return m; }

// A number's text as written and its double; nullopt for every other kind.
inline std::optional<std::string_view> numberTextOf(const json::Value& v) noexcept {
  const auto* n = v.asNumber();
  if (n == nullptr) return std::nullopt;
  return n->text();
}
inline std::optional<std::string_view> numberTextOf(const json::Node& n) noexcept { return n.numberText(); }
inline double numberDoubleOf(const json::Value& v) noexcept { return v.asNumber()->asDouble(); }
inline double numberDoubleOf(const json::Node& n) noexcept { return *n.asDouble(); }

// True for an object without members.
template <class V>
bool isEmptyObject(const V& v) noexcept {
  return v.isObject() && v.size() == 0;
}

}  // namespace engine::journal::json_access
