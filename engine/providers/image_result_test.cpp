/*
 * Tests the strict JSON recogniser and the wider media type sniffing, mostly through tables of
 * named cases that run in a loop. The refusal cases mostly differ from an acceptable text in one
 * respect, so that a failure points at one rule. The size limits have their own test, which builds
 * texts of several megabytes around the two constants.
 */
#include "engine/providers/image_result.h"

#include <string>

#include <gtest/gtest.h>

namespace engine::providers {
namespace {

TEST(ImageResultTest, AcceptsOneImageObject) {
  // The returned views point into this literal, which lives for the whole program, so they can be
  // compared afterwards.
  const auto r = recogniseImageResult(R"({"type":"image","media_type":"image/png","data":"AAAA"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mediaType, "image/png");
  EXPECT_EQ(r->data, "AAAA");
}

TEST(ImageResultTest, AcceptsTheTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* mediaType;
  };
  // The three data values also cover one, two and no padding characters: "AAA=", "AA==" and
  // "a+/9".
  const Case cases[] = {
      {"spaces around every token",
       " \t\r\n{ \"type\" : \"image\" ,\n\"media_type\":\"image/jpeg\" , \"data\" : \"AAA=\" }\n ",
       "image/jpeg"},
      {"any member order", R"({"data":"AA==","media_type":"image/gif","type":"image"})", "image/gif"},
      {"webp and base64 symbols", R"({"type":"image","media_type":"image/webp","data":"a+/9"})",
       "image/webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = recogniseImageResult(c.text);
    // A failed ASSERT leaves the whole test, so the line below never reads an empty optional; the
    // cases after it are then not run.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mediaType, c.mediaType);
  }
}

TEST(ImageResultTest, RefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Data values meant to fail on their characters or padding are four long, so the length rule
  // does not refuse them first. "A=AA" counts as having no padding, because its last character is
  // not "=", and is refused by the alphabet check instead.
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "an image of a cat"},
      {"empty object", "{}"},
      {"five data characters", R"({"type":"image","media_type":"image/png","data":"AAAAA"})"},
      {"empty data", R"({"type":"image","media_type":"image/png","data":""})"},
      {"fourth member",
       R"({"type":"image","media_type":"image/png","data":"AAAA","alt":"x"})"},
      {"type twice",
       R"({"type":"image","type":"image","media_type":"image/png","data":"AAAA"})"},
      {"data twice", R"({"type":"image","media_type":"image/png","data":"AAAA","data":"AAAA"})"},
      {"missing type", R"({"media_type":"image/png","data":"AAAA"})"},
      {"missing data", R"({"type":"image","media_type":"image/png"})"},
      {"other type value", R"({"type":"text","media_type":"image/png","data":"AAAA"})"},
      {"other media type", R"({"type":"image","media_type":"image/bmp","data":"AAAA"})"},
      {"media type in capitals", R"({"type":"image","media_type":"IMAGE/PNG","data":"AAAA"})"},
      {"three padding", R"({"type":"image","media_type":"image/png","data":"A==="})"},
      {"padding in the middle", R"({"type":"image","media_type":"image/png","data":"A=AA"})"},
      {"url-safe alphabet", R"({"type":"image","media_type":"image/png","data":"AA-_"})"},
      {"escape in a value", R"({"type":"image","media_type":"image\/png","data":"AAAA"})"},
      {"control byte in a name", "{\"ty\x01pe\":\"image\",\"media_type\":\"image/png\",\"data\":\"AAAA\"}"},
      {"number value", R"({"type":"image","media_type":"image/png","data":1234})"},
      {"text after the object", R"({"type":"image","media_type":"image/png","data":"AAAA"} x)"},
      {"two objects",
       R"({"type":"image","media_type":"image/png","data":"AAAA"}{"type":"image","media_type":"image/png","data":"AAAA"})"},
      {"trailing comma", R"({"type":"image","media_type":"image/png","data":"AAAA",})"},
      {"unterminated", R"({"type":"image","media_type":"image/png","data":"AAAA")"},
      {"vertical tab is no white space",
       "\v{\"type\":\"image\",\"media_type\":\"image/png\",\"data\":\"AAAA\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT: nothing is read from the result, so the remaining cases can still
    // run after a failure.
    EXPECT_FALSE(recogniseImageResult(c.text).has_value());
  }
}

// Builds an otherwise valid image object with dataBytes letters "A" as data and padBefore spaces
// in front. The text is acceptable only if dataBytes is a positive multiple of 4 within the data
// limit and the total stays within the text limit.
std::string imageWithData(std::size_t dataBytes, std::size_t padBefore) {
  return std::string(padBefore, ' ') + R"({"type":"image","media_type":"image/png","data":")" +
         std::string(dataBytes, 'A') + "\"}";
}

TEST(ImageResultTest, DataAndTextLimits) {
  // The text is a temporary that is gone after this statement, so only has_value is asked and the
  // views are not read.
  EXPECT_TRUE(recogniseImageResult(imageWithData(kMaxImageResultDataBytes, 0)).has_value());
  // Four more rather than one keeps the length a multiple of 4. The text is still under its own
  // limit, so only the data limit can refuse it.
  EXPECT_FALSE(recogniseImageResult(imageWithData(kMaxImageResultDataBytes + 4, 0)).has_value());

  // A text just at the size limit is still read; one byte more is refused before any scan.
  const std::size_t frame = imageWithData(0, 0).size();
  const std::size_t data = kMaxImageResultDataBytes;
  // The frame without data is 51 bytes, so the padding is 5000512 - 51 - 5000000 = 461 spaces.
  const std::size_t pad = kMaxImageResultTextBytes - frame - data;
  const std::string atLimit = imageWithData(data, pad);
  ASSERT_EQ(atLimit.size(), kMaxImageResultTextBytes);
  EXPECT_TRUE(recogniseImageResult(atLimit).has_value());
  // The data is still of legal size here, so the one extra space is what gets the text refused.
  EXPECT_FALSE(recogniseImageResult(imageWithData(data, pad + 1)).has_value());
}

TEST(ImageSniffTest, RecognisesMagicBytesAndJsonImages) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    const char* mediaType;  // nullptr: not an image
  };
  // The s suffix keeps the zero bytes inside a literal; built from a plain char pointer, the
  // string would end at the first one. The WebP text cut short has 11 bytes, one less than the 12
  // the check needs.
  const Case cases[] = {
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"png signature alone", "\x89PNG\r\n\x1a\n"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"json image block", R"( {"type":"image","media_type":"image/png","data":"AAAA"})", "image/png"},
      {"empty", "", nullptr},
      {"png cut short", "\x89PNG\r\n\x1a"s, nullptr},
      {"jpeg cut short", "\xFF\xD8"s, nullptr},
      {"gif of another version", "GIF88a"s, nullptr},
      {"riff that is not webp", "RIFF\x24\0\0\0WAVEfmt "s, nullptr},
      {"webp cut short", "RIFF\x24\0\0\0WEB"s, nullptr},
      {"signature later in the text", "x\x89PNG\r\n\x1a\n"s, nullptr},
      {"text that mentions an image", "an image/png file", nullptr},
      {"json that is not an image block", R"({"type":"text","text":"hi"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> got = sniffImageMediaType(c.bytes);
    if (c.mediaType == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.mediaType);
    }
  }
}

}  // namespace
}  // namespace engine::providers
