/*
 * Builds numbers, and reads and edits the variant behind a Value. Each Number factory sets the
 * text, the double and the integer flags together, and the exact integer reads go by those flags
 * alone. A Value's typed reads come back empty when the variant holds another kind, and find,
 * size, push and set are built on them.
 */
#include "platform/json/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/json/internal/number_text.h"

namespace platform::json {
namespace {

// Never returns, so push and set can use their container pointer after the null check without
// another branch.
[[noreturn]] void wrongKind(const char* operation) {
  std::fprintf(stderr, "json::Value::%s called on a value of the wrong kind\n", operation);
  std::abort();
}

}  // namespace

Number Number::fromText(std::string text, double value, bool integerLiteral) {
  Number n;
  n.value_ = value;
  if (integerLiteral) {
    // Exact values come from the text itself, never from the rounded double.
    const internal::ExactInteger exact = internal::readExactInteger(text);
    n.hasInt64_ = exact.asInt64.has_value();
    n.hasUint64_ = exact.asUint64.has_value();
    // One field serves both signs: -5 is stored as 2^64 - 5 and cast back on reading. The unsigned
    // value is used only when the signed one is absent, and 0 when both are, with both flags then
    // false.
    n.bits_ = exact.asInt64 ? static_cast<std::uint64_t>(*exact.asInt64) : exact.asUint64.value_or(0);
  }
  // Moved last, because readExactInteger above still needs the text.
  n.text_ = std::move(text);
  return n;
}

Number Number::fromInt64(std::int64_t v) {
  Number n;
  n.text_ = fmt::format_int(v).str();
  // Beyond 2^53 the double may be rounded; text_ and bits_ stay exact.
  n.value_ = static_cast<double>(v);
  n.bits_ = static_cast<std::uint64_t>(v);
  n.hasInt64_ = true;
  // A non-negative value has the same bits in both types, so both reads can share bits_.
  n.hasUint64_ = v >= 0;
  return n;
}

Number Number::fromUint64(std::uint64_t v) {
  Number n;
  n.text_ = fmt::format_int(v).str();
  n.value_ = static_cast<double>(v);
  n.bits_ = v;
  n.hasUint64_ = true;
  // 9223372036854775807 answers both reads; one more answers only asUint64, since as a signed
  // value it would turn negative.
  n.hasInt64_ = v <= static_cast<std::uint64_t>(INT64_MAX);
  return n;
}

// Both integer flags stay false, so even 2.0 gives no asInt64.
Number Number::fromDouble(double v) {
  Number n;
  n.value_ = v;
  // fmt writes the shortest text that reads back as the same double; JSON has no text for
  // NaN or infinity, so those keep an empty text.
  if (std::isfinite(v)) n.text_ = fmt::format("{}", v);
  return n;
}

std::optional<std::int64_t> Number::asInt64() const noexcept {
  if (!hasInt64_) return std::nullopt;
  return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Number::asUint64() const noexcept {
  if (!hasUint64_) return std::nullopt;
  return bits_;
}

std::optional<bool> Value::asBool() const noexcept {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::string_view> Value::asString() const noexcept {
  if (const std::string* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
  return std::nullopt;
}

const Number* Value::asNumber() const noexcept { return std::get_if<Number>(&data_); }

std::optional<double> Value::asDouble() const noexcept {
  if (const Number* n = asNumber()) return n->asDouble();
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const noexcept {
  if (const Number* n = asNumber()) return n->asInt64();
  return std::nullopt;
}

std::optional<std::uint64_t> Value::asUint64() const noexcept {
  if (const Number* n = asNumber()) return n->asUint64();
  return std::nullopt;
}

const Value::Array* Value::asArray() const noexcept { return std::get_if<Array>(&data_); }
Value::Array* Value::asArray() noexcept { return std::get_if<Array>(&data_); }
const Value::Object* Value::asObject() const noexcept { return std::get_if<Object>(&data_); }
Value::Object* Value::asObject() noexcept { return std::get_if<Object>(&data_); }

const Value* Value::find(std::string_view key) const noexcept {
  const Object* members = asObject();
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  // Casting const away is allowed because this overload runs only on a non-const Value, whose
  // members are therefore not const either.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

std::size_t Value::size() const noexcept {
  if (const Array* a = asArray()) return a->size();
  if (const Object* o = asObject()) return o->size();
  return 0;
}

Value& Value::push(Value v) {
  if (isNull()) data_ = Array{};
  Array* items = asArray();
  if (items == nullptr) wrongKind("push");
  // Growth may relocate the elements, so pointers to them from before this call can dangle. Since
  // v was taken by value, passing a copy of one of this array's own elements still works.
  items->push_back(std::move(v));
  return *this;
}

Value& Value::set(std::string key, Value v) {
  if (isNull()) data_ = Object{};
  Object* members = asObject();
  if (members == nullptr) wrongKind("set");
  for (Member& m : *members) {
    // The scan stops at the first match; a later member with the same key would keep its old
    // value.
    if (m.key == key) {
      m.value = std::move(v);
      return *this;
    }
  }
  members->push_back(Member{std::move(key), std::move(v)});
  return *this;
}

// The variant compares the held alternative first, so true and 1 differ. NaN equals NaN here,
// because both numbers have an empty text.
bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

}  // namespace platform::json
