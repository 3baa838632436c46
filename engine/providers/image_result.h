// Recognising a tool result that is an image.
//
// A tool that reads an image returns a content text holding exactly one JSON object of the
// form {"type":"image","media_type":"image/png","data":"<base64>"}. Every request body writer,
// the turn loop and the context trimming ask recogniseImageResult whether a result is such an
// image; the test is strict so that an ordinary text result that merely mentions images is
// never sent as one.
//
// Accepted: one object of string members with optional white space (space, tab, line feed,
// carriage return) around every token and nothing else before or after it; the members
// "type" (value "image"), "media_type" (one of image/png, image/jpeg, image/gif, image/webp)
// and "data" (1 to 5000000 standard base64 characters, a multiple of 4, at most two "=" and
// only at the end), each exactly once, in any order. Names and values are plain strings: a
// control byte or a backslash inside one refuses the text. Texts over 5000512 bytes are
// refused at once. Pure and allocation-free; the result borrows from the input.
//
// sniffImageMediaType is the wider question the token estimates and the request rendering ask:
// whether a content is an image at all, either raw image bytes (the magic bytes of PNG, JPEG,
// GIF or WebP at its start) or such a JSON image object. Also pure and allocation-free.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace engine::providers {

struct ImageResult {
  std::string_view mediaType;
  std::string_view data;
};

inline constexpr std::size_t kMaxImageResultTextBytes = 5000512;
inline constexpr std::size_t kMaxImageResultDataBytes = 5000000;

[[nodiscard]] std::optional<ImageResult> recogniseImageResult(std::string_view text) noexcept;

// The media type ("image/png", "image/jpeg", "image/gif", "image/webp") of bytes that begin
// with an image format's magic bytes, or of a text that recogniseImageResult accepts; nullopt
// for anything else. Magic bytes: PNG 89 50 4E 47 0D 0A 1A 0A; JPEG FF D8 FF; GIF "GIF87a" or
// "GIF89a"; WebP "RIFF", four size bytes, "WEBP".
[[nodiscard]] std::optional<std::string_view> sniffImageMediaType(std::string_view bytes) noexcept;

// True when sniffImageMediaType recognises the content as an image.
[[nodiscard]] inline bool isImageContent(std::string_view content) noexcept {
  return sniffImageMediaType(content).has_value();
}

}  // namespace engine::providers
