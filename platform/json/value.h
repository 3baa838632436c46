// json::Value: the one in-memory JSON document of the system.
//
// A Value is null, a boolean, a number, a string, an array or an object. Objects keep their
// members in order (source order after parsing, insertion order when built), so a document
// that is read and written again keeps its layout. Numbers keep their text exactly as written
// next to the nearest double, and carry exact 64-bit values when the text is an integer
// literal that fits ("1.0" keeps its text but is not an integer literal). Strings hold UTF-8.
//
// Building a document:
//   json::Value msg = json::Value::object();
//   msg.set("role", "user").set("content", json::Value::array());
//   msg.find("content")->push(json::Value::object().set("type", "text"));
//
// Member lookup is a linear scan: objects here are small records, not maps. A Value is a
// plain value type (copyable, movable); it is not safe to mutate one from two threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

// A number as read or built: its JSON text and its values.
class Number {
 public:
  // A number read from `text` (valid JSON number syntax), with its nearest double.
  static Number fromText(std::string text, double value, bool integerLiteral);
  static Number fromInt64(std::int64_t v);
  static Number fromUint64(std::uint64_t v);
  // A non-finite double has no JSON text; the writer emits it as null.
  static Number fromDouble(double v);

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] double asDouble() const noexcept { return value_; }
  [[nodiscard]] std::optional<std::int64_t> asInt64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> asUint64() const noexcept;

  friend bool operator==(const Number& a, const Number& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
  double value_ = 0;
  std::uint64_t bits_ = 0;  // the exact integer, two's complement when negative
  bool hasInt64_ = false;
  bool hasUint64_ = false;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : data_(std::is_signed_v<T> ? Number::fromInt64(static_cast<std::int64_t>(v))
                                         : Number::fromUint64(static_cast<std::uint64_t>(v))) {}
  Value(double v) : data_(Number::fromDouble(v)) {}
  Value(Number n) noexcept : data_(std::move(n)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  [[nodiscard]] static Value array() { return Value(Array{}); }
  [[nodiscard]] static Value object() { return Value(Object{}); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool isBool() const noexcept { return kind() == Kind::Bool; }
  [[nodiscard]] bool isNumber() const noexcept { return kind() == Kind::Number; }
  [[nodiscard]] bool isString() const noexcept { return kind() == Kind::String; }
  [[nodiscard]] bool isArray() const noexcept { return kind() == Kind::Array; }
  [[nodiscard]] bool isObject() const noexcept { return kind() == Kind::Object; }

  // Typed reads: nullopt (or nullptr) when the value is of another kind. The string view and
  // pointers stay valid until this value is changed or destroyed.
  [[nodiscard]] std::optional<bool> asBool() const noexcept;
  [[nodiscard]] std::optional<std::string_view> asString() const noexcept;
  [[nodiscard]] std::optional<double> asDouble() const noexcept;
  // Exact integer reads: only for numbers written as integer literals that fit the type.
  [[nodiscard]] std::optional<std::int64_t> asInt64() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> asUint64() const noexcept;
  [[nodiscard]] const Number* asNumber() const noexcept;
  [[nodiscard]] const Array* asArray() const noexcept;
  [[nodiscard]] Array* asArray() noexcept;
  [[nodiscard]] const Object* asObject() const noexcept;
  [[nodiscard]] Object* asObject() noexcept;

  // The first member named `key`, or nullptr when absent or when this is not an object.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] Value* find(std::string_view key) noexcept;

  // Elements of an array or members of an object; 0 for every other kind.
  [[nodiscard]] std::size_t size() const noexcept;

  // Builders. A null value becomes an empty array (push) or object (set) first; calling them
  // on any other kind is a programming error and aborts. set() replaces the value of an
  // existing member in place (keeping its position) or appends a new one.
  Value& push(Value v);
  Value& set(std::string key, Value v);

  // Deep equality; numbers compare by their text, objects by members in order.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) noexcept = default;
};

}  // namespace platform::json
