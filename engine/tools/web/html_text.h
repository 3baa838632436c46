// Plain text from a fetched web page: tags dropped, script and style bodies skipped, white space
// collapsed and a fixed set of named entities decoded.
//
// Two converters, one per form of WebFetch:
// - convertHtmlToText works over a whole page in memory. A "<script" or "<style" (any letter
//   case) skips to its closing tag when one follows, else it is an ordinary tag; a "<" without
//   a later ">" ends the conversion; entities are decoded where they stand and a decoded
//   "&nbsp;" is one space that is never merged with its neighbours.
// - HtmlTextStream is fed the page piece by piece and holds no more than a 1024-byte tag and a
//   16-byte entity between pieces, so a page of any size converts in constant memory. Its text
//   never starts or ends with a space, runs of white space (a decoded "&nbsp;" among them)
//   become one space, and an unfinished tag at the end is dropped. Inside a script or style
//   body every "<" starts a tag afresh, so a "<" in code ("a < b") cannot hide the closing tag.
// Numeric character references ("&#39;") are kept as written by both; bytes of multi-byte
// UTF-8 sequences pass through unchanged; other control bytes are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

// One of the eleven named entities at the start of some bytes.
struct HtmlEntityMatch {
  std::size_t length = 0;        // bytes of the entity, "&" to ";" included
  std::string_view replacement;  // UTF-8
};

// The entity ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;", "&copy;", "&reg;",
// "&hellip;", "&mdash;", "&ndash;"; case-sensitive) that the bytes begin with, or none.
[[nodiscard]] std::optional<HtmlEntityMatch> decodeHtmlEntity(std::string_view bytes) noexcept;

// The whole-page conversion, trailing spaces removed. Throws std::bad_alloc only.
[[nodiscard]] std::string convertHtmlToText(std::string_view html);

// The streaming conversion. Text goes to the sink in pieces; the sink's error stops the stream
// and is returned by the feed or finish that met it (and by every later one).
class HtmlTextStream {
 public:
  using Sink = std::function<std::expected<void, Error>(std::string_view text)>;

  explicit HtmlTextStream(Sink sink);

  [[nodiscard]] std::expected<void, Error> feed(std::string_view bytes);
  // Writes a pending entity literally, drops an unfinished tag and flushes the text.
  [[nodiscard]] std::expected<void, Error> finish();

  // Bytes of text produced so far (flushed or not).
  [[nodiscard]] std::uint64_t textBytes() const noexcept { return written_; }

  static constexpr std::size_t kTagBytes = 1024;
  static constexpr std::size_t kEntityBytes = 16;

 private:
  enum class Skip : std::uint8_t { None, Script, Style };

  // Converts bytes up to end, 64 KiB at most, that start outside any tag or entity: the
  // whole-markup work runs here in one loop. A tag or entity that end cuts is left in tag_ or
  // entity_; returns end.
  const char* scan(const char* p, const char* end);
  // Goes on with the tag or entity that an earlier piece left unfinished; returns where reading
  // goes on, at the latest end.
  const char* resume(const char* p, const char* end);
  // Bytes as text: those above 0x20 written, white space a pending space, control bytes dropped.
  void putLiteral(std::string_view bytes);
  struct TagEnd {
    Skip skip = Skip::None;
    bool separates = false;  // the tag stands for a space between words
  };
  // What a tag does, from its text after its "<" to before its ">" (at most kTagBytes of it).
  static TagEnd endTag(std::string_view tag, Skip skip) noexcept;
  [[nodiscard]] std::expected<void, Error> flush();

  Sink sink_;
  // Text not yet handed to the sink: its first outSize_ bytes. Sized once, so that the text of
  // one scan and one resume fits after a part below the flush threshold.
  std::string out_;
  std::size_t outSize_ = 0;
  std::string tag_;
  std::string entity_;
  std::uint64_t written_ = 0;
  std::optional<Error> failed_;
  Skip skip_ = Skip::None;
  bool inTag_ = false;
  bool pendingSpace_ = false;
};

}  // namespace engine::tools
