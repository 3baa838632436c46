/*
 * Decides whether a text is one JSON image object, and which image media type some content has.
 * recogniseImageResult moves a Scanner through the text from left to right, checks each member as
 * it is read and gives up at the first mismatch. sniffImageMediaType tries the magic bytes first
 * and falls back to that parse. No bytes are copied: the views in an ImageResult point into the
 * caller's text, which must outlive them.
 */
#include "engine/providers/image_result.h"

namespace engine::providers {
namespace {

// The cursor only moves forward. A failed take stops at the next token, so another character can
// be tried there, but a failed plainString may stop inside the string, so its callers give up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) noexcept : text_(text) {}

  void skipSpace() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool take(char c) noexcept {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A string without escapes or control bytes; its contents, or nothing.
  std::optional<std::string_view> plainString() noexcept {
    if (!take('"')) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      // Unsigned, so that bytes from 0x80 up do not turn negative and fail the test against 0x20
      // where char is signed.
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        std::string_view s = text_.substr(start, pos_ - start);
        ++pos_;
        return s;
      }
      if (c < 0x20 || c == '\\') return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }

  bool atEnd() noexcept {
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isImageMediaType(std::string_view v) noexcept {
  return v == "image/png" || v == "image/jpeg" || v == "image/gif" || v == "image/webp";
}

bool isBase64Data(std::string_view v) noexcept {
  if (v.empty() || v.size() > kMaxImageResultDataBytes || v.size() % 4 != 0) return false;
  // Padding is counted from the end and everything before it must be in the alphabet: "AAA=" has
  // padding 1, while "A=AA" has padding 0 and fails at its second character.
  std::size_t padding = 0;
  while (padding < v.size() && v[v.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  for (std::size_t i = 0; i < v.size() - padding; ++i) {
    const char c = v[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<ImageResult> recogniseImageResult(std::string_view text) noexcept {
  if (text.size() > kMaxImageResultTextBytes) return std::nullopt;
  Scanner s(text);
  if (!s.take('{')) return std::nullopt;
  bool haveType = false;
  std::optional<std::string_view> mediaType;
  std::optional<std::string_view> data;
  // The closing brace is tried before a name on the first pass only, so a comma must be followed
  // by another member.
  for (bool first = true;; first = false) {
    if (first && s.take('}')) return std::nullopt;  // an empty object lacks every member
    const auto name = s.plainString();
    if (!name || !s.take(':')) return std::nullopt;
    const auto value = s.plainString();
    if (!value) return std::nullopt;
    if (*name == "type") {
      if (haveType || *value != "image") return std::nullopt;
      haveType = true;
    } else if (*name == "media_type") {
      if (mediaType || !isImageMediaType(*value)) return std::nullopt;
      mediaType = *value;
    } else if (*name == "data") {
      if (data || !isBase64Data(*value)) return std::nullopt;
      data = *value;
    } else {
      return std::nullopt;
    }
    if (s.take(',')) continue;
    if (!s.take('}')) return std::nullopt;
    break;
  }
  if (!s.atEnd() || !haveType || !mediaType || !data) return std::nullopt;
  return ImageResult{*mediaType, *data};
}

std::optional<std::string_view> sniffImageMediaType(std::string_view bytes) noexcept {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png"sv;
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg"sv;
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif"sv;
  // The size test guards substr, which throws when the start lies past the end; a throw here would
  // end the program, as the function is noexcept.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) {
    return "image/webp"sv;
  }
  // Only a text that could open a JSON object is worth the full scan.
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  if (i == bytes.size() || bytes[i] != '{') return std::nullopt;
  const std::optional<ImageResult> json = recogniseImageResult(bytes);
  if (!json) return std::nullopt;
  // Unlike the literals returned above, this view points into bytes and is valid only as long as
  // they are.
  return json->mediaType;
}

}  // namespace engine::providers
