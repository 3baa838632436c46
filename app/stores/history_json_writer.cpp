#include "app/stores/history_json_writer.h"

#include <charconv>
#include <cstring>

#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

// 1 for the bytes a JSON string must escape: controls, '"' and '\'.
struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) escape[c] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

}  // namespace

bool HistoryJsonWriter::put(char c) noexcept {
  if (failed_) return false;
  if (len_ == cap_) {
    failed_ = true;
    return false;
  }
  buf_[len_++] = c;
  return true;
}

bool HistoryJsonWriter::put(const char* data, std::size_t n) noexcept {
  if (failed_) return false;
  if (n > cap_ - len_) {
    failed_ = true;
    return false;
  }
  if (n > 0) std::memcpy(buf_ + len_, data, n);
  len_ += n;
  return true;
}

void HistoryJsonWriter::beforeValue() noexcept {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if ((hasElement_ & bit) != 0) put(',');
  hasElement_ |= bit;
}

void HistoryJsonWriter::open(char c) noexcept {
  // The history's records nest a few levels; past 64 the comma bits would run out.
  if (depth_ >= 64) {
    failed_ = true;
    return;
  }
  beforeValue();
  put(c);
  ++depth_;
  hasElement_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void HistoryJsonWriter::close(char c) noexcept {
  put(c);
  if (depth_ > 0) --depth_;
}

void HistoryJsonWriter::key(std::string_view name) noexcept {
  beforeValue();
  if (name.size() + 3 > cap_ - len_ || failed_) {
    failed_ = true;
    return;
  }
  char* out = buf_ + len_;
  out[0] = '"';
  std::memcpy(out + 1, name.data(), name.size());
  out[name.size() + 1] = '"';
  out[name.size() + 2] = ':';
  len_ += name.size() + 3;
  afterKey_ = true;
}

void HistoryJsonWriter::u64(std::uint64_t value) noexcept {
  beforeValue();
  char digits[20];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  put(digits, static_cast<std::size_t>(r.ptr - digits));
}

void HistoryJsonWriter::boolean(bool value) noexcept {
  beforeValue();
  if (value) put("true", 4);
  else put("false", 5);
}

void HistoryJsonWriter::null() noexcept {
  beforeValue();
  put("null", 4);
}

void HistoryJsonWriter::optionalU64(const OptionalU64& value) noexcept {
  if (value.present != 0) u64(value.value);
  else null();
}

void HistoryJsonWriter::text(const ByteText& value) noexcept {
  if (!value.present()) {
    null();
    return;
  }
  beforeValue();
  const std::string_view s = value.view();
  if (isValidUtf8(s)) utf8String(s);
  else byteArray(s);
}

void HistoryJsonWriter::utf8String(std::string_view s) noexcept {
  if (!put('"')) return;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = p[i];
    if (!kEscape.escape[c]) continue;
    if (!put(s.data() + run, i - run)) return;
    run = i + 1;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\b': esc[1] = 'b'; break;
      case '\t': esc[1] = 't'; break;
      case '\n': esc[1] = 'n'; break;
      case '\f': esc[1] = 'f'; break;
      case '\r': esc[1] = 'r'; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0x0F];
        n = 6;
      }
    }
    if (!put(esc, n)) return;
  }
  if (!put(s.data() + run, s.size() - run)) return;
  put('"');
}

void HistoryJsonWriter::byteArray(std::string_view s) noexcept {
  if (!put('[')) return;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char digits[4];
    std::size_t n = 0;
    if (i > 0) digits[n++] = ',';
    const auto r = std::to_chars(digits + n, digits + sizeof digits, static_cast<unsigned char>(s[i]));
    if (!put(digits, static_cast<std::size_t>(r.ptr - digits))) return;
  }
  put(']');
}

}  // namespace app
