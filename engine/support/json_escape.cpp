#include "engine/support/json_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/support/block_escape.h"
#include "engine/support/text.h"

namespace engine::support {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of a JSON string body: quote and backslash get a backslash, tab, line feed and
// carriage return their short forms, every other byte below 0x20 \u00XX.
struct JsonBodyRules {
  static unsigned workMask(const unsigned char* s) noexcept {
#if defined(__SSE2__)
    return block_escape::lowHighOrEqualMask<'"', '\\'>(s);
#else
    return block_escape::tableMask<JsonBodyRules>(s);
#endif
  }
  static constexpr std::array<EscapedAscii, 128> kAscii = [] {
    std::array<EscapedAscii, 128> table = identityAsciiTable();
    for (unsigned char c = 0; c < 0x20; ++c) {
      const char piece[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      setEscapedAscii(table, c, std::string_view(piece, 6));
    }
    setEscapedAscii(table, '"', "\\\"");
    setEscapedAscii(table, '\\', "\\\\");
    setEscapedAscii(table, '\t', "\\t");
    setEscapedAscii(table, '\n', "\\n");
    setEscapedAscii(table, '\r', "\\r");
    return table;
  }();
};

// The short escape letter of a byte both writers shorten, or 0.
char commonShortEscape(unsigned char b) noexcept {
  switch (b) {
    case '"': return '"';
    case '\\': return '\\';
    case '\t': return 't';
    case '\n': return 'n';
    case '\r': return 'r';
    default: return 0;
  }
}

void appendControlEscape(std::string& out, unsigned char b) {
  char scratch[6];
  formatControlEscape(b, scratch);
  out.append(scratch, sizeof scratch);
}

enum class Mode { Lenient, Strict };

// Decodes \uXXXX (with a pair when it is a high surrogate) at body[pos] == '\\', body[pos+1]
// == 'u'. Returns the position after what was consumed, or npos when the four hex digits are
// missing.
std::size_t decodeUnicodeEscape(std::string_view body, std::size_t pos, std::string& out) {
  const int v = jsonEscapeHex4(body, pos + 2);
  if (v < 0) return std::string_view::npos;
  const auto unit = static_cast<std::uint32_t>(v);
  std::size_t next = pos + 6;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const int low = next + 1 < body.size() && body[next] == '\\' && body[next + 1] == 'u'
                        ? jsonEscapeHex4(body, next + 2)
                        : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00));
      return next + 6;
    }
    out.append(kReplacement);  // the text after the lone high half is decoded on its own
    return next;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    out.append(kReplacement);
    return next;
  }
  appendUtf8(out, unit);
  return next;
}

// The one decoder behind both forms. Lenient keeps or repairs bad escapes; Strict reports them.
std::expected<std::string, Error> decode(std::string_view body, Mode mode) {
  std::string out;
  out.reserve(body.size());  // decoding never needs more for valid text: escapes shrink
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, bs - i));
    if (bs + 1 == body.size()) {  // a trailing backslash
      if (mode == Mode::Strict) return std::unexpected(Error::InvalidEscape);
      out.push_back('\\');
      break;
    }
    const char c = body[bs + 1];
    i = bs + 2;
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const std::size_t next = decodeUnicodeEscape(body, bs, out);
        if (next != std::string_view::npos) {
          i = next;
        } else if (mode == Mode::Strict) {
          return std::unexpected(Error::InvalidEscape);
        } else {
          out.append("\\u");  // the bytes after the u are then copied as ordinary bytes
        }
        break;
      }
      default:
        if (mode == Mode::Strict) return std::unexpected(Error::InvalidEscape);
        out.push_back(c);
        break;
    }
  }
  return out;
}

}  // namespace

void formatControlEscape(unsigned char byte, char (&scratch)[6]) noexcept {
  scratch[0] = '\\';
  scratch[1] = 'u';
  scratch[2] = '0';
  scratch[3] = '0';
  scratch[4] = kHexDigits[(byte >> 4) & 0x0F];
  scratch[5] = kHexDigits[byte & 0x0F];
}

void appendJsonEscaped(std::string& out, std::string_view text) { appendBlockEscaped<JsonBodyRules>(out, text); }

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendJsonEscaped(out, text);
  out.push_back('"');
}

std::string unescapeJsonString(std::string_view body) { return *decode(body, Mode::Lenient); }

std::expected<std::string, Error> unescapeJsonStringStrict(std::string_view body) {
  return decode(body, Mode::Strict);
}

void writeJsonStringShortEscapes(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.data() + runStart, i - runStart);
    runStart = i + 1;
    char letter = commonShortEscape(b);
    if (b == '\b') letter = 'b';
    if (b == '\f') letter = 'f';
    if (letter != 0) {
      const char pair[2] = {'\\', letter};
      out.append(pair, 2);
    } else {
      appendControlEscape(out, b);
    }
  }
  out.append(text.data() + runStart, text.size() - runStart);
  out.push_back('"');
}

}  // namespace engine::support
