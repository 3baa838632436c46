#include "engine/tools/web/html_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine::tools {
namespace {

struct NamedEntity {
  std::string_view name;
  std::string_view replacement;
};

constexpr std::array<NamedEntity, 11> kEntities{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&nbsp;", " "},
    {"&copy;", "\xC2\xA9"},
    {"&reg;", "\xC2\xAE"},
    {"&hellip;", "\xE2\x80\xA6"},
    {"&mdash;", "\xE2\x80\x94"},
    {"&ndash;", "\xE2\x80\x93"},
}};

// Text handed to the sink at a time.
constexpr std::size_t kFlushBytes = 65536;

constexpr char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

// The offset of the first occurrence of `lower` in text at or after `from`, in any letter case.
std::size_t findIgnoringCase(std::string_view text, std::string_view lower,
                             std::size_t from) noexcept {
  if (lower.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + lower.size() <= text.size(); ++i) {
    if (equalsIgnoringCase(text.substr(i, lower.size()), lower)) return i;
  }
  return std::string_view::npos;
}

constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool isNameByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

constexpr bool isPlainByte(char c) noexcept {
  return static_cast<unsigned char>(c) > 0x20 && c != '<' && c != '&';
}

// The end of the text that the stream writes exactly as it stands, from p (a plain byte): plain
// bytes (above 0x20, neither "<" nor "&") and single spaces between two of them. A space that
// stands alone between written bytes is written as one space, so such a run needs no byte-wise
// work. Sixteen bytes are classified at a time.
const char* plainRunEnd(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const auto classify = [](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Unsigned v <= 0x20: the larger of v and 0x20 is 0x20.
    __m128i stop = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    return std::pair{static_cast<unsigned>(_mm_movemask_epi8(stop)), static_cast<unsigned>(_mm_movemask_epi8(space))};
  };
  // Each block also looks at the byte after it, to tell a single space from one before a stop.
  while (end - p >= 17) {
    const auto [here, spaces] = classify(p);
    const unsigned next = classify(p + 1).first;
    // A space stays in the run when the byte after it is plain.
    const unsigned cut = here & ~(spaces & ~next);
    if (cut != 0) return p + __builtin_ctz(cut);
    p += 16;
  }
#endif
  while (p < end) {
    if (!isPlainByte(*p) && (*p != ' ' || end - p < 2 || !isPlainByte(p[1]))) return p;
    ++p;
  }
  return p;
}

}  // namespace

std::optional<HtmlEntityMatch> decodeHtmlEntity(std::string_view bytes) noexcept {
  if (bytes.size() < 4 || bytes[0] != '&') return std::nullopt;
  for (const NamedEntity& entity : kEntities) {
    // The second byte tells the names apart before any comparison of the whole name.
    if (entity.name[1] == bytes[1] && bytes.starts_with(entity.name)) {
      return HtmlEntityMatch{.length = entity.name.size(), .replacement = entity.replacement};
    }
  }
  return std::nullopt;
}

std::string convertHtmlToText(std::string_view html) {
  std::string text;
  bool afterSpace = true;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (isSpace(c)) {
      if (!afterSpace) text += ' ';
      afterSpace = true;
      ++i;
      continue;
    }
    if (c == '&') {
      if (auto entity = decodeHtmlEntity(html.substr(i))) {
        text += entity->replacement;
        i += entity->length;
      } else {
        text += '&';
        ++i;
      }
      afterSpace = false;
      continue;
    }
    if (c == '<') {
      if (i + 1 == html.size()) {
        text += '<';
        afterSpace = false;
        break;
      }
      const std::string_view rest = html.substr(i);
      std::string_view closing;
      if (rest.size() >= 7 && equalsIgnoringCase(rest.substr(1, 6), "script")) {
        closing = "</script>";
      } else if (rest.size() >= 6 && equalsIgnoringCase(rest.substr(1, 5), "style")) {
        closing = "</style>";
      }
      if (!closing.empty()) {
        const std::size_t end = findIgnoringCase(html, closing, i);
        if (end != std::string_view::npos) {
          i = end + closing.size();
          continue;
        }
        // No closing tag anywhere after it: an ordinary tag, its body stays text.
      }
      const std::size_t gt = html.find('>', i);
      if (gt == std::string_view::npos) break;  // the rest of the page is dropped
      if (!afterSpace) text += ' ';
      afterSpace = true;
      i = gt + 1;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      ++i;
      continue;
    }
    text += c;
    afterSpace = false;
    ++i;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

HtmlTextStream::HtmlTextStream(Sink sink) : sink_(std::move(sink)) {
  out_.reserve(2 * kFlushBytes);
  tag_.reserve(kTagBytes);
  entity_.reserve(kEntityBytes);
}

void HtmlTextStream::put(char c) {
  if (isSpace(c)) {
    pendingSpace_ = true;
    return;
  }
  if (static_cast<unsigned char>(c) < 0x20) return;
  // A space is written only between two written bytes, so the text never starts or ends with one.
  if (pendingSpace_ && written_ > 0) {
    out_ += ' ';
    ++written_;
  }
  pendingSpace_ = false;
  out_ += c;
  ++written_;
}

void HtmlTextStream::putLiteral(std::string_view bytes) {
  // Bytes above 0x20 are written as they stand: one piece after the pending space, if any.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; })) {
    if (bytes.empty()) return;
    if (pendingSpace_ && written_ > 0) {
      out_ += ' ';
      ++written_;
    }
    pendingSpace_ = false;
    out_.append(bytes);
    written_ += bytes.size();
    return;
  }
  for (const char c : bytes) put(c);
}

void HtmlTextStream::endTag(std::string_view tag) {
  while (!tag.empty() && isSpace(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
  const bool closing = !tag.empty() && tag.front() == '/';
  if (closing) tag.remove_prefix(1);
  std::size_t nameLength = 0;
  while (nameLength < tag.size() && isNameByte(tag[nameLength])) ++nameLength;
  const std::string_view name = tag.substr(0, nameLength);
  const bool script = name.size() == 6 && equalsIgnoringCase(name, "script");
  const bool style = name.size() == 5 && equalsIgnoringCase(name, "style");

  if (skip_ != Skip::None) {
    if (closing && ((skip_ == Skip::Script && script) || (skip_ == Skip::Style && style))) {
      skip_ = Skip::None;
    }
    return;
  }
  if (script || style) {
    if (!closing) skip_ = script ? Skip::Script : Skip::Style;
    return;
  }
  // Every other tag, comments and declarations included, separates words.
  pendingSpace_ = true;
}

std::expected<void, Error> HtmlTextStream::flush() {
  if (failed_) return std::unexpected(*failed_);
  if (out_.empty()) return {};
  auto sent = sink_(out_);
  out_.clear();
  if (!sent) {
    failed_ = sent.error();
    return std::unexpected(sent.error());
  }
  return {};
}

const char* HtmlTextStream::startEntity(const char* p, const char* end) {
  // The whole entity is usually in this piece: it ends at the first ";" (decoded), at a "<" (the
  // bytes before it are text) or after kEntityBytes bytes (text, and the next byte is read
  // afresh). Otherwise its bytes wait in entity_ for the next piece.
  const std::size_t most = std::min(kEntityBytes, static_cast<std::size_t>(end - p));
  for (std::size_t k = 1; k < most; ++k) {
    if (p[k] == ';') {
      const std::string_view candidate(p, k + 1);
      if (auto entity = decodeHtmlEntity(candidate); entity && entity->length == candidate.size()) {
        putLiteral(entity->replacement);
      } else {
        putLiteral(candidate);
      }
      return p + k + 1;
    }
    if (p[k] == '<') {
      putLiteral(std::string_view(p, k));
      return p + k;
    }
  }
  if (most == kEntityBytes) {
    putLiteral(std::string_view(p, kEntityBytes));
    return p + kEntityBytes;
  }
  entity_.assign(p, most);
  return end;
}

std::expected<void, Error> HtmlTextStream::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (inTag_) {
      // Inside a script or style body a "<" starts a new tag, so a comparison such as "a < b"
      // cannot swallow the closing tag that ends the body.
      const char* stop = p;
      if (skip_ == Skip::None) {
        const void* gt = std::memchr(p, '>', static_cast<std::size_t>(end - p));
        stop = gt == nullptr ? end : static_cast<const char*>(gt);
      } else {
        while (stop < end && *stop != '>' && *stop != '<') ++stop;
      }
      if (tag_.empty() && stop < end) {
        // The whole tag is in this piece: it is read where it stands.
        const char* at = p;
        p = stop;
        if (*p != '<') {
          inTag_ = false;
          endTag(std::string_view(at, std::min(kTagBytes, static_cast<std::size_t>(stop - at))));
        }
        ++p;
        continue;
      }
      const std::size_t room = kTagBytes - tag_.size();
      tag_.append(p, std::min(room, static_cast<std::size_t>(stop - p)));  // the rest is dropped
      p = stop;
      if (p == end) break;
      if (*p == '<') {
        tag_.clear();
      } else {
        inTag_ = false;
        endTag(tag_);
      }
      ++p;
      continue;
    }
    const char c = *p;
    if (c == '<') {
      putLiteral(entity_);
      entity_.clear();
      inTag_ = true;
      tag_.clear();
      ++p;
      continue;
    }
    if (skip_ != Skip::None) {
      const void* next = std::memchr(p, '<', static_cast<std::size_t>(end - p));
      p = next == nullptr ? end : static_cast<const char*>(next);
      continue;
    }
    if (!entity_.empty()) {
      if (entity_.size() < kEntityBytes) {
        entity_ += c;
        if (c == ';') {
          if (auto entity = decodeHtmlEntity(entity_); entity && entity->length == entity_.size()) {
            putLiteral(entity->replacement);
          } else {
            putLiteral(entity_);
          }
          entity_.clear();
        }
        ++p;
        continue;
      }
      // Too long for an entity: the bytes are text, and this one is read afresh.
      putLiteral(entity_);
      entity_.clear();
    }
    if (c == '&') {
      p = startEntity(p, end);
    } else if (static_cast<unsigned char>(c) > 0x20) {
      // A run of bytes that are written as they are, in one piece.
      const char* run = plainRunEnd(p, end);
      if (pendingSpace_ && written_ > 0) {
        out_ += ' ';
        ++written_;
      }
      pendingSpace_ = false;
      out_.append(p, static_cast<std::size_t>(run - p));
      written_ += static_cast<std::uint64_t>(run - p);
      p = run;
    } else {
      // White space and control bytes: a run of them is one pending space at most (control
      // bytes alone are dropped).
      while (p < end && static_cast<unsigned char>(*p) <= 0x20) {
        if (isSpace(*p)) pendingSpace_ = true;
        ++p;
      }
    }
    if (out_.size() >= kFlushBytes) {
      if (auto sent = flush(); !sent) return sent;
    }
  }
  return flush();
}

std::expected<void, Error> HtmlTextStream::finish() {
  if (failed_) return std::unexpected(*failed_);
  putLiteral(entity_);
  entity_.clear();
  inTag_ = false;
  tag_.clear();
  return flush();
}

}  // namespace engine::tools
