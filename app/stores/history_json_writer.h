// The history's JSON writer: minified JSON into a fixed caller buffer, by the history's rules.
//
// - Texts that are valid UTF-8 are JSON strings: '"' and '\' escaped with a backslash, \b \t
//   \n \f \r for those controls, \u00XX (lowercase hex) for the other controls below 0x20, every
//   other byte as it is. A text that is not valid UTF-8 is an array of its byte values [255].
// - Unsigned integers are bare decimal digits over the whole u64 range; absent values null.
// - Commas are the writer's: call key() before each member value, nothing before array elements.
//
// Containers nest at most 64 deep (deeper fails the writer like a full buffer).
// The writer never allocates and never grows its buffer. The first write that does not fit
// fails the writer with NoSpaceLeft; every later call does nothing, and finish() reports it.
//
//   HistoryJsonWriter w(buffer, capacity);
//   w.beginObject(); w.key("id"); w.u64(7); w.endObject();
//   auto length = w.finish();   // 8, or NoSpaceLeft
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"

namespace app {

class HistoryJsonWriter {
 public:
  HistoryJsonWriter(char* buffer, std::size_t capacity) noexcept : buf_(buffer), cap_(capacity) {}

  void beginObject() noexcept { open('{'); }
  void endObject() noexcept { close('}'); }
  void beginArray() noexcept { open('['); }
  void endArray() noexcept { close(']'); }
  // The member name (plain ASCII, no escaping), with the comma before it when needed.
  void key(std::string_view name) noexcept;

  void u64(std::uint64_t value) noexcept;
  void boolean(bool value) noexcept;
  void null() noexcept;
  void optionalU64(const OptionalU64& value) noexcept;
  // A text by the history's rules; an absent text is null.
  void text(const ByteText& value) noexcept;

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] std::size_t size() const noexcept { return len_; }
  // The bytes written, or NoSpaceLeft when anything did not fit.
  [[nodiscard]] std::expected<std::size_t, Error> finish() const noexcept {
    if (failed_) return std::unexpected(Error::NoSpaceLeft);
    return len_;
  }

 private:
  void open(char c) noexcept;
  void close(char c) noexcept;
  void beforeValue() noexcept;
  bool put(char c) noexcept;
  bool put(const char* data, std::size_t n) noexcept;
  void utf8String(std::string_view s) noexcept;
  void directString(std::string_view s) noexcept;
  void byteArray(std::string_view s) noexcept;

  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool failed_ = false;
  bool afterKey_ = false;
  unsigned depth_ = 0;
  std::uint64_t hasElement_ = 0;  // one bit per open container, depth 1 at bit 0
};

}  // namespace app
