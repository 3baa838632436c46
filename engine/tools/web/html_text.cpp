#include "engine/tools/web/html_text.h"

#include <array>
#include <utility>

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

}  // namespace

std::optional<HtmlEntityMatch> decodeHtmlEntity(std::string_view bytes) noexcept {
  for (const NamedEntity& entity : kEntities) {
    if (bytes.starts_with(entity.name)) {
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
  for (const char c : bytes) put(c);
}

void HtmlTextStream::endTag() {
  std::string_view tag = tag_;
  while (!tag.empty() && isSpace(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
  const bool closing = !tag.empty() && tag.front() == '/';
  if (closing) tag.remove_prefix(1);
  std::size_t nameLength = 0;
  while (nameLength < tag.size() && isNameByte(tag[nameLength])) ++nameLength;
  const std::string_view name = tag.substr(0, nameLength);
  const bool script = equalsIgnoringCase(name, "script");
  const bool style = equalsIgnoringCase(name, "style");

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

std::expected<void, Error> HtmlTextStream::feed(std::string_view bytes) {
  if (failed_) return std::unexpected(*failed_);
  for (const char c : bytes) {
    if (inTag_) {
      if (c == '>') {
        inTag_ = false;
        endTag();
      } else if (tag_.size() < kTagBytes) {
        tag_ += c;  // bytes past the limit of a long tag are dropped
      }
      continue;
    }
    if (c == '<') {
      putLiteral(entity_);
      entity_.clear();
      inTag_ = true;
      tag_.clear();
      continue;
    }
    if (skip_ != Skip::None) continue;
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
        continue;
      }
      // Too long for an entity: the bytes are text, and this one is read afresh.
      putLiteral(entity_);
      entity_.clear();
    }
    if (c == '&') {
      entity_ += c;
    } else {
      put(c);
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
