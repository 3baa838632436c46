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

std::uint32_t load4(const char* at) noexcept {
  std::uint32_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The named entity that is exactly the n bytes at s ("&" to ";"): told apart by the second byte
// and the length, then checked by two four-byte comparisons that cover its 4 to 8 bytes.
const NamedEntity* exactEntity(const char* s, std::size_t n) noexcept {
  if (n < 4 || n > 8) return nullptr;
  std::size_t index = 0;
  switch (s[1]) {
    case 'a': index = n == 5 ? 0 : 4; break;  // "&amp;", "&apos;"
    case 'l': index = 1; break;
    case 'g': index = 2; break;
    case 'q': index = 3; break;
    case 'n': index = n == 6 ? 5 : 10; break;  // "&nbsp;", "&ndash;"
    case 'c': index = 6; break;
    case 'r': index = 7; break;
    case 'h': index = 8; break;
    case 'm': index = 9; break;
    default: return nullptr;
  }
  const NamedEntity& entity = kEntities[index];
  const char* name = entity.name.data();
  if (entity.name.size() != n || load4(s) != load4(name) || load4(s + n - 4) != load4(name + n - 4)) {
    return nullptr;
  }
  return &entity;
}

// The first byte b in [p, end), or end.
const char* findByte(const char* p, const char* end, char b) noexcept {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(b);
  while (end - p >= 16) {
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), want)));
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 16;
  }
#endif
  while (p < end && *p != b) ++p;
  return p;
}

// The first byte a or b in [p, end), or end.
const char* findEither(const char* p, const char* end, char a, char b) noexcept {
#if defined(__SSE2__)
  const __m128i wantA = _mm_set1_epi8(a);
  const __m128i wantB = _mm_set1_epi8(b);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, wantA), _mm_cmpeq_epi8(v, wantB))));
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 16;
  }
#endif
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

// The offset of the first ";" or "<" among bytes 1 to n - 1 at p (0: none), n <= kEntityBytes.
std::size_t entityStop(const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (n == HtmlTextStream::kEntityBytes) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<')))));
    const unsigned after = hits & ~1u;
    return after == 0 ? 0 : static_cast<std::size_t>(__builtin_ctz(after));
  }
#endif
  for (std::size_t k = 1; k < n; ++k) {
    if (p[k] == ';' || p[k] == '<') return k;
  }
  return 0;
}

// Copies the text at p that the stream writes exactly as it stands to o, and moves both past
// it: plain bytes (above 0x20, neither "<" nor "&") and single spaces between two of them. A
// space that stands alone between written bytes is written as one space, so such a run needs no
// byte-wise work. Sixteen bytes are classified and stored at a time (o has room: the text of a
// scan is no longer than its bytes and one space).
void copyPlainRun(const char*& p, const char* end, char*& o) noexcept {
#if defined(__SSE2__)
  while (end - p >= 17) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v <= 0x20: the larger of v and 0x20 is 0x20.
    __m128i stopBytes = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(0x20));
    stopBytes = _mm_or_si128(stopBytes, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    stopBytes = _mm_or_si128(stopBytes, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(stopBytes));
    const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    // Bit i: byte i + 1 stops a run. A space stays in the run when the byte after it is plain.
    const unsigned next = (stop >> 1) | (isPlainByte(p[16]) ? 0u : 0x8000u);
    const unsigned cut = stop & ~(spaces & ~next);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (cut != 0) {
      const auto length = static_cast<unsigned>(__builtin_ctz(cut));
      p += length;
      o += length;
      return;
    }
    p += 16;
    o += 16;
  }
#endif
  while (p < end && (isPlainByte(*p) || (*p == ' ' && end - p >= 2 && isPlainByte(p[1])))) *o++ = *p++;
}

// Whether the tag whose "<" is at p, and whose ">" follows, may name a script or style (or
// starts with white space, after which its name comes): no other tag does more than separate
// words. No byte read is past the ">": each is read only after one that is not the ">".
bool mayNameBody(const char* p) noexcept {
  const char* name = p[1] == '/' ? p + 2 : p + 1;
  if (static_cast<unsigned char>(name[0]) <= 0x20) return true;
  if ((name[0] | 0x20) != 's') return false;
  const char second = static_cast<char>(name[1] | 0x20);
  return second == 'c' || second == 't';
}

}  // namespace

std::optional<HtmlEntityMatch> decodeHtmlEntity(std::string_view bytes) noexcept {
  if (bytes.size() < 4 || bytes[0] != '&') return std::nullopt;
  // Every name ends at its only ";": the bytes begin with one when they do up to their first ";".
  const std::size_t most = std::min<std::size_t>(bytes.size(), 8);
  const void* semicolon = std::memchr(bytes.data() + 1, ';', most - 1);
  if (semicolon == nullptr) return std::nullopt;
  const NamedEntity* entity =
      exactEntity(bytes.data(), static_cast<std::size_t>(static_cast<const char*>(semicolon) - bytes.data()) + 1);
  if (entity == nullptr) return std::nullopt;
  return HtmlEntityMatch{.length = entity->name.size(), .replacement = entity->replacement};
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
  // Before a scan or a resume the text is below kFlushBytes; a scan of at most kFlushBytes adds
  // no more than its bytes and one space, a resume an entity of kEntityBytes and one space.
  out_.resize(2 * kFlushBytes + 64);
  tag_.reserve(kTagBytes);
  entity_.reserve(kEntityBytes);
}

void HtmlTextStream::putLiteral(std::string_view bytes) {
  char* o = out_.data() + outSize_;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x20) {
      // A space is written only between two written bytes, so the text never starts or ends
      // with one.
      if (pendingSpace_ && written_ > 0) {
        *o++ = ' ';
        ++written_;
      }
      pendingSpace_ = false;
      *o++ = c;
      ++written_;
    } else if (isSpace(c)) {
      pendingSpace_ = true;
    }
  }
  outSize_ = static_cast<std::size_t>(o - out_.data());
}

HtmlTextStream::TagEnd HtmlTextStream::endTag(std::string_view tag, Skip skip) noexcept {
  std::size_t at = 0;
  while (at < tag.size() && isSpace(tag[at])) ++at;
  const bool closing = at < tag.size() && tag[at] == '/';
  if (closing) ++at;
  // The name: "script" or "style" in any letter case, followed by a byte that is not a name
  // byte, or by nothing.
  const std::string_view rest = tag.substr(at);
  // Letters are compared with 0x20 set in each byte: only a letter's two cases give it.
  const auto named = [rest](std::string_view lower) {
    const std::size_t n = lower.size();
    return rest.size() >= n && (load4(rest.data()) | 0x20202020u) == load4(lower.data()) &&
           (load4(rest.data() + n - 4) | 0x20202020u) == load4(lower.data() + n - 4) &&
           (rest.size() == n || !isNameByte(rest[n]));
  };
  Skip body = Skip::None;
  if (named("script")) {
    body = Skip::Script;
  } else if (named("style")) {
    body = Skip::Style;
  }

  if (skip != Skip::None) return {.skip = closing && body == skip ? Skip::None : skip};
  if (body != Skip::None) return {.skip = closing ? Skip::None : body};
  // Every other tag, comments and declarations included, separates words.
  return {.separates = true};
}

std::expected<void, Error> HtmlTextStream::flush() {
  if (failed_) return std::unexpected(*failed_);
  if (outSize_ == 0) return {};
  auto sent = sink_(std::string_view(out_.data(), outSize_));
  outSize_ = 0;
  if (!sent) {
    failed_ = sent.error();
    return std::unexpected(sent.error());
  }
  return {};
}

const char* HtmlTextStream::scan(const char* p, const char* const end) {
  // The state lives in locals here: text is stored through a char pointer, which may alias
  // every member, so members would be read again after each store.
  char* const start = out_.data() + outSize_;
  char* o = start;
  bool pending = pendingSpace_;
  bool wrote = written_ > 0;
  Skip skip = skip_;
  // Before written bytes: the pending space, if a written byte stands before it.
  const auto lead = [&] {
    *o = ' ';
    o += static_cast<std::size_t>(pending && wrote);
    pending = false;
    wrote = true;
  };
  const auto literal = [&](const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = bytes[i];
      if (static_cast<unsigned char>(c) > 0x20) {
        lead();
        *o++ = c;
      } else if (isSpace(c)) {
        pending = true;
      }
    }
  };
  // A tag that this scan's bytes cut waits in tag_ for the rest.
  const auto keepTag = [&](const char* from) {
    inTag_ = true;
    tag_.assign(from, std::min(kTagBytes, static_cast<std::size_t>(end - from)));
  };

  while (p < end) {
    const char c = *p;
    if (skip != Skip::None) {
      // Inside a script or style body only tags count, and a "<" starts a new tag, so a
      // comparison such as "a < b" cannot swallow the closing tag that ends the body.
      if (c != '<') {
        p = findByte(p, end, '<');
        continue;
      }
      const char* stop = findEither(p + 1, end, '>', '<');
      if (stop == end) {
        keepTag(p + 1);
        p = end;
        break;
      }
      if (*stop == '>') {
        // Only a closing tag can end the body.
        if (p[1] == '/' ? mayNameBody(p) : static_cast<unsigned char>(p[1]) <= 0x20) {
          skip = endTag(std::string_view(p + 1, std::min(kTagBytes, static_cast<std::size_t>(stop - p - 1))), skip).skip;
        }
        ++stop;
      }
      p = stop;
      continue;
    }
    if (isPlainByte(c)) {
      lead();
      copyPlainRun(p, end, o);
      continue;
    }
    if (c == '<') {
      const char* gt = findByte(p + 1, end, '>');
      if (gt == end) {
        keepTag(p + 1);
        p = end;
        break;
      }
      if (!mayNameBody(p)) {
        pending = true;
      } else {
        const TagEnd after = endTag(std::string_view(p + 1, std::min(kTagBytes, static_cast<std::size_t>(gt - p - 1))), skip);
        skip = after.skip;
        pending = pending || after.separates;
      }
      p = gt + 1;
      continue;
    }
    if (c == '&') {
      // An entity ends at the first ";" (decoded), at a "<" (the bytes before it are text) or
      // after kEntityBytes bytes (text, and the next byte is read afresh). When this scan's
      // bytes end first, its bytes wait in entity_.
      const std::size_t most = std::min(kEntityBytes, static_cast<std::size_t>(end - p));
      const std::size_t k = entityStop(p, most);
      if (k == 0) {
        if (most < kEntityBytes) {
          entity_.assign(p, most);
          p = end;
          break;
        }
        literal(p, kEntityBytes);
        p += kEntityBytes;
      } else if (p[k] == '<') {
        literal(p, k);
        p += k;
      } else {
        if (const NamedEntity* entity = exactEntity(p, k + 1); entity == nullptr) {
          literal(p, k + 1);
        } else if (entity->replacement == " ") {
          pending = true;  // "&nbsp;" is white space like any other
        } else {
          lead();
          for (const char byte : entity->replacement) *o++ = byte;
        }
        p += k + 1;
      }
      continue;
    }
    // White space and control bytes: a run of them is one pending space at most (control bytes
    // alone are dropped).
    do {
      if (isSpace(*p)) pending = true;
      ++p;
    } while (p < end && static_cast<unsigned char>(*p) <= 0x20);
  }

  const auto added = static_cast<std::size_t>(o - start);
  outSize_ += added;
  written_ += added;
  pendingSpace_ = pending;
  skip_ = skip;
  return p;
}

const char* HtmlTextStream::resume(const char* p, const char* const end) {
  if (inTag_) {
    const char* stop = skip_ == Skip::None ? findByte(p, end, '>') : findEither(p, end, '>', '<');
    const std::size_t room = kTagBytes - tag_.size();
    tag_.append(p, std::min(room, static_cast<std::size_t>(stop - p)));  // the rest is dropped
    if (stop == end) return end;
    inTag_ = false;
    if (*stop == '<') {
      // A new tag in a script or style body, read as any tag that starts here.
      tag_.clear();
      return stop;
    }
    const TagEnd after = endTag(tag_, skip_);
    skip_ = after.skip;
    pendingSpace_ = pendingSpace_ || after.separates;
    tag_.clear();
    return stop + 1;
  }
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '<' || entity_.size() == kEntityBytes) {
      // Not an entity: its bytes are text, and this byte is read afresh.
      putLiteral(entity_);
      entity_.clear();
      return p;
    }
    entity_ += c;
    if (c == ';') {
      const NamedEntity* entity = exactEntity(entity_.data(), entity_.size());
      putLiteral(entity == nullptr ? std::string_view(entity_) : entity->replacement);
      entity_.clear();
      return p + 1;
    }
  }
  return end;
}

std::expected<void, Error> HtmlTextStream::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (inTag_ || !entity_.empty()) {
      p = resume(p, end);
    } else {
      p = scan(p, p + std::min(kFlushBytes, static_cast<std::size_t>(end - p)));
    }
    if (outSize_ >= kFlushBytes) {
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
