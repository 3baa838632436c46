// Texts for checking a block escaper against its byte-by-byte form: each piece that needs work
// set at every offset of four 32-byte blocks inside plain text, with text after it or at the very
// end, so that it lands at each block position and across each edge; then pseudo-random texts of
// every length to 200 over an alphabet weighted to the bytes that need work (fixed seed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

// Calls check(text) for each text; check returns false to stop.
template <class Check>
void forEachEscapeText(std::span<const std::string> pieces, std::string_view alphabet, Check check) {
  // Two lengths of four blocks and more, so that each piece also lands at every offset after a
  // plain group of 64 bytes the escaper copies at once.
  const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 ABCDEFGHIJ";
  const std::string plain = line + line;
  for (const std::string& piece : pieces) {
    for (std::size_t at = 0; at <= 130; ++at) {
      for (const bool atEnd : {false, true}) {
        std::string text = plain.substr(0, at) + piece;
        if (!atEnd) text += plain;
        if (!check(text)) return;
      }
    }
  }
  std::uint32_t state = 12345;
  for (std::size_t length = 0; length <= 200; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string text;
      for (std::size_t k = 0; k < length; ++k) {
        state = state * 1664525u + 1013904223u;
        text += alphabet[(state >> 24) % alphabet.size()];
      }
      if (!check(text)) return;
    }
  }
}

// Expects escape(text) to equal reference(text) for each of those texts; stops at the first
// difference.
template <class Escape, class Reference>
void expectEscapeMatchesReference(std::span<const std::string> pieces, std::string_view alphabet, Escape escape,
                                  Reference reference) {
  forEachEscapeText(pieces, alphabet, [&](const std::string& text) {
    const std::string got = escape(text);
    const std::string want = reference(text);
    EXPECT_EQ(got, want) << testing::PrintToString(text);
    return got == want;
  });
}

}  // namespace testing_support
