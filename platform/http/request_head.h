// Parsing of an HTTP/1.1 request head for the small loopback servers (the OAuth callbacks):
// the request line and the header fields, in the order they came, as views into the caller's
// bytes. Nothing is allocated but the header list; nothing is decoded (targets stay as sent).
//
//   auto head = parseRequestHead(buffer.view());
//   if (!head && head.error() == RequestHeadError::Incomplete) ... read more bytes ...
//
// Rules: lines end in CRLF; the head ends at the first empty line. The request line is
// method SP target SP version, the method a token, the target without spaces or control bytes,
// the version "HTTP/" digit "." digit. A field is name ":" value, the name a token, the value
// trimmed of spaces and tabs and free of control bytes other than tab. A folded line (one that
// begins with a blank) is refused. The head, empty line included, must fit maxBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::http {

inline constexpr std::size_t kMaxRequestHeadBytes = 16'384;

enum class RequestHeadError : std::uint8_t {
  Incomplete,  // no empty line yet, and the bytes still fit: read more
  Invalid,     // the bytes are not a request head
  TooLarge,    // no end of head within maxBytes
};

struct HeaderView {
  std::string_view name;
  std::string_view value;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  std::vector<HeaderView> headers;  // in the order received, names as sent
  std::size_t length = 0;           // bytes of the head, the empty line included

  // The value of the first field of that name (ASCII case-insensitive), or none.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  // How many fields carry that name (ASCII case-insensitive).
  [[nodiscard]] std::size_t count(std::string_view name) const;
};

[[nodiscard]] std::expected<RequestHead, RequestHeadError> parseRequestHead(
    std::string_view bytes, std::size_t maxBytes = kMaxRequestHeadBytes);

}  // namespace platform::http
