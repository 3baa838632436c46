/*
 * Writes a Value or a Node by recursive descent, appending to a single output string. The two
 * walks emit the same punctuation and share writeString for both keys and string values.
 * writeString alternates between runs found by safeRun, copied whole, and single characters that
 * need an escape, a length check or a replacement. Each nesting level takes a stack frame, so
 * depth is bounded by the call stack.
 */
#include "platform/json/write.h"

#include <cstring>

#include "platform/json/internal/text_scan.h"

namespace platform::json {
namespace {

// One in every byte, and the top bit of every byte. Multiplying kOnes by a byte value repeats it
// in all eight.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Bytes copied without a look: ASCII other than quote, backslash and control bytes.
std::size_t safeRun(const char* p, const char* end) noexcept {
  const char* start = p;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // Each term raises the top bit of a byte that must stop the run: q is zero at a quote, b at a
    // backslash, the third term catches bytes below 0x20, and w itself marks non-ASCII. Borrows
    // can raise false marks, as for '#' right after a quote (q is 1, and 1 - 1 - 1 wraps), but
    // only above a true one, so the lowest mark is exact.
    const std::uint64_t stop = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
    if ((stop & kHighs) != 0) {
      // The lowest marked byte comes first in memory on a little-endian CPU, which this relies on.
      // A quote in byte 3 sets bit 31, and 31 / 8 is 3.
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctzll(stop & kHighs) / 8);
    }
    p += 8;
  }
  // Takes the last bytes, fewer than eight, by the same rules; reading a whole word here would run
  // past the end.
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return static_cast<std::size_t>(p - start);
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const std::size_t run = safeRun(p, end);
    out.append(p, run);
    p += run;
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = internal::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                         reinterpret_cast<const unsigned char*>(end));
      // Advancing by a single byte gives each bad byte its own replacement, so ED A0 80 becomes
      // three U+FFFD, and a valid character right after a bad byte is kept.
      if (n == 0) {
        out.append("\xEF\xBF\xBD");
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++p;
  }
  out.push_back('"');
}

void writeValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    // The kind was matched just above, so the optional holds a value and can be dereferenced.
    case Kind::Bool: out.append(*v.asBool() ? "true" : "false"); return;
    case Kind::Number: {
      const std::string_view text = v.asNumber()->text();
      // fromDouble leaves the text empty for NaN and infinity; copied as it is, an array of 1 and
      // NaN would come out as [1,].
      out.append(text.empty() ? std::string_view("null") : text);
      return;
    }
    case Kind::String: writeString(out, *v.asString()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *v.asArray()) {
        // A comma goes before each element but the first, so none trails and an empty array gives
        // [].
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : *v.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, m.key);
        out.push_back(':');
        writeValue(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

// The same text for a document's node: its numbers by their source text.
void writeNode(std::string& out, const Node& n) {
  switch (n.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(*n.asBool() ? "true" : "false"); return;
    // Copied from the source, so 1E5 stays 1E5 and no digits are lost to a double.
    case Kind::Number: out.append(*n.numberText()); return;
    case Kind::String: writeString(out, *n.asString()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Node item : n.elements()) {
        if (!first) out.push_back(',');
        first = false;
        writeNode(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const NodeMember m : n.members()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, m.key);
        out.push_back(':');
        writeNode(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) { writeString(out, text); }

std::string write(const Node& node) {
  std::string out;
  writeNode(out, node);
  return out;
}

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace platform::json
