/*
 * Measures the encoded size of a text or field before writing it, so one that does not fit leaves
 * the writer untouched. Both passes share one character test and must agree, because the writing
 * pass discards the writer's results. Lists are checked field by field, not as a whole.
 */
#include "app/oauth/form.h"

namespace app::oauth {
namespace {

bool isUnreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::size_t encodedLength(std::string_view bytes) noexcept {
  std::size_t n = 0;
  for (char c : bytes) n += isUnreserved(static_cast<unsigned char>(c)) ? 1 : 3;
  return n;
}

void encodeInto(FixedWriter& writer, std::string_view bytes) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    // Unsigned, so bytes from 0x80 up cannot give a negative index: 0xE9 splits into 14 and 9,
    // written %E9.
    const auto u = static_cast<unsigned char>(c);
    if (isUnreserved(u)) {
      (void)writer.put(c);
    } else {
      const char escaped[3] = {'%', kHex[u >> 4], kHex[u & 15]};
      (void)writer.write(std::string_view(escaped, 3));
    }
  }
}

}  // namespace

std::expected<void, Error> formUrlEncode(FixedWriter& writer, std::string_view bytes) noexcept {
  if (encodedLength(bytes) > writer.capacity() - writer.length()) return std::unexpected(Error::WriteFailed);
  encodeInto(writer, bytes);
  return {};
}

std::expected<void, Error> writeFormField(FixedWriter& writer, std::string_view name, std::string_view value) noexcept {
  // The 1 is for "="; "a" with "b c" needs 1 + 1 + 5 = 7 bytes.
  if (encodedLength(name) + 1 + encodedLength(value) > writer.capacity() - writer.length()) {
    return std::unexpected(Error::WriteFailed);
  }
  encodeInto(writer, name);
  (void)writer.put('=');
  encodeInto(writer, value);
  return {};
}

// After an error, earlier fields and perhaps a trailing "&" remain in the writer.
std::expected<void, Error> writeFormFields(FixedWriter& writer, std::span<const FormField> fields) noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) {
      if (auto r = writer.put('&'); !r) return r;
    }
    if (auto r = writeFormField(writer, fields[i].first, fields[i].second); !r) return r;
  }
  return {};
}

}  // namespace app::oauth
