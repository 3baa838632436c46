/*
 * Pins down the JSON layer of the bridge from both sides: which request envelopes are accepted,
 * and the exact bytes written for replies, error texts and event details. Raw text goes into the
 * parsing and checking functions, and the tests compare the ranges, stop positions and error codes
 * that come back. The writing tests share one pattern: a BridgeWriter over a caller's buffer,
 * whose size decides whether the text fits. Returned views may point into the input or into such a
 * buffer, so they are compared before that storage is reused. The size and depth limits are
 * checked on both sides, the last value accepted and the first one refused.
 */
#include "ui/bridge/bridge_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui::bridge {
namespace {

// Builds empty arrays inside one another: a depth of 2 gives "[[]]". The text is valid JSON at a
// depth of 1 or more, so a refusal of a deep one can only come from the nesting limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeEnvelopeTest, ParsesRangesAndKeepsThePayloadByteForByte) {
  // The unknown member "extra" holds an object with its own "a", so the parser has to skip a
  // nested value as a whole and must not mistake its contents for envelope members.
  const std::string text = " \t{\"id\":\"7\", \"extra\":[1,{\"a\":null}],\"command\":\"app.x\",\n"
                           "\"payload\":{\"a\":[[1, 2], []] ,\"b\":\"\\u0041\"}}\r\n";
  auto parsed = parseBridgeRequest(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, "7");
  EXPECT_EQ(parsed->command, "app.x");
  EXPECT_EQ(parsed->payload, "{\"a\":[[1, 2], []] ,\"b\":\"\\u0041\"}");
  // The search text includes "[[" so that it passes over the {"a":null} inside "extra" and lands
  // on the payload. Because the payload is a view into the message, the message must outlive the
  // parsed request.
  EXPECT_EQ(parsed->payload.data(), text.data() + text.find("{\"a\":[["));  // a range, not a copy

  // A missing payload reads as the JSON text null, so handlers get a valid value to look at in
  // either case.
  auto noPayload = parseBridgeRequest("{\"id\":\"1\",\"command\":\"c\"}");
  ASSERT_TRUE(noPayload.has_value());
  EXPECT_EQ(noPayload->payload, "null");

  // When a member is repeated, the last one counts. The field readers tested further down take the
  // first one instead.
  auto later = parseBridgeRequest("{\"id\":\"1\",\"command\":\"a\",\"id\":\"2\",\"command\":\"b\"}");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->id, "2");
  EXPECT_EQ(later->command, "b");
}

TEST(BridgeEnvelopeTest, RefusesMalformedEnvelopes) {
  // The names carry the lengths: 64 and 128 bytes are the longest id and command accepted, 65 and
  // 129 the shortest refused.
  const std::string id65(65, 'i'), command129(129, 'c'), id64(64, 'i'), command128(128, 'c');
  struct Case {
    std::string name, text;
  };
  // Apart from the first and the "not an object" case, each text is close to a valid envelope, so
  // the entry shows one rule at a time. The two deep payloads are well formed and fail on depth
  // alone; the one with 100,000 levels also shows that hostile nesting ends in an error and not in
  // an exhausted stack.
  const std::vector<Case> bad = {
      {"empty object", "{}"},
      {"no command", "{\"id\":\"1\"}"},
      {"numeric id", "{\"id\":1,\"command\":\"c\"}"},
      {"id of 65 bytes", "{\"id\":\"" + id65 + "\",\"command\":\"c\"}"},
      {"command of 129 bytes", "{\"id\":\"1\",\"command\":\"" + command129 + "\"}"},
      {"escaped id", "{\"id\":\"a\\\"b\",\"command\":\"c\"}"},
      {"escaped command", "{\"id\":\"1\",\"command\":\"a\\nb\"}"},
      {"slash in command", "{\"id\":\"1\",\"command\":\"a/b\"}"},
      {"space in command", "{\"id\":\"1\",\"command\":\"a b\"}"},
      {"empty id", "{\"id\":\"\",\"command\":\"c\"}"},
      {"escape in a member name", "{\"i\\u0064\":\"1\",\"command\":\"c\"}"},
      {"unterminated unknown member", "{\"id\":\"1\",\"command\":\"c\",\"x\":\"abc}"},
      {"trailing comma in an array", "{\"id\":\"1\",\"command\":\"c\",\"x\":[1,]}"},
      {"bytes after the object", "{\"id\":\"1\",\"command\":\"c\"} x"},
      {"not an object", "[\"id\"]"},
      {"vertical tab in the envelope", "{\"id\":\"1\",\v\"command\":\"c\"}"},
      {"inf", "{\"id\":\"1\",\"command\":\"c\",\"payload\":inf}"},
      {"nan", "{\"id\":\"1\",\"command\":\"c\",\"payload\":nan}"},
      {"plus sign", "{\"id\":\"1\",\"command\":\"c\",\"payload\":+1}"},
      {"hex", "{\"id\":\"1\",\"command\":\"c\",\"payload\":0x10}"},
      {"mismatched closer", "{\"id\":\"1\",\"command\":\"c\",\"payload\":[1}"},
      {"513 levels", "{\"id\":\"1\",\"command\":\"c\",\"payload\":" + nested(513) + "}"},
      {"100,000 levels", "{\"id\":\"1\",\"command\":\"c\",\"payload\":" + nested(100'000) + "}"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    auto parsed = parseBridgeRequest(c.text);
    // An assertion that stops the test is needed here, because error() may not be called on a
    // result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), PlatformError::InvalidRequest);
  }
  EXPECT_TRUE(parseBridgeRequest("{\"id\":\"" + id64 + "\",\"command\":\"" + command128 + "\"}").has_value());
  // The payload may use the full 512 levels although it already sits inside the envelope's object,
  // so the envelope does not count towards the depth.
  EXPECT_TRUE(parseBridgeRequest("{\"id\":\"1\",\"command\":\"c\",\"payload\":" + nested(512) + "}").has_value());
  EXPECT_TRUE(parseBridgeRequest("{\"id\":\"1\",\"command\":\"c\",\"payload\":-0.5e+3}").has_value());
}

TEST(BridgeEnvelopeTest, SizeLimitCountsTheWholeMessage) {
  std::string text = "{\"id\":\"1\",\"command\":\"c\",\"payload\":\"";
  // The 2 leaves room for the closing quote and brace added next. The head is 35 bytes long, so
  // the filler is the limit minus 37 and the finished text is exactly as long as the limit.
  text += std::string(kMaxBridgeRequestBytes - text.size() - 2, 'a');
  text += "\"}";
  ASSERT_EQ(text.size(), kMaxBridgeRequestBytes);
  EXPECT_TRUE(parseBridgeRequest(text).has_value());
  // The extra byte goes inside the string, before the closing quote and brace. The text stays well
  // formed, so size is the one reason left to refuse it.
  text.insert(text.size() - 2, "a");
  EXPECT_EQ(parseBridgeRequest(text).error(), PlatformError::PayloadTooLarge);
  // Blanks alone are not an envelope either, yet the answer is PayloadTooLarge: the size is judged
  // before the syntax.
  EXPECT_EQ(parseBridgeRequest(std::string(kMaxBridgeRequestBytes + 1, ' ')).error(), PlatformError::PayloadTooLarge);
}

TEST(BridgeReplyTest, WritesBothFormsAndChecksResults) {
  std::vector<char> buffer(4096);
  // One writer serves all the calls below, and each expected text starts from its first byte, so
  // the reply functions start over and do not append. A view returned by one call is therefore
  // gone after the next.
  BridgeWriter out{buffer.data(), buffer.size()};
  EXPECT_EQ(writeBridgeResult(out, "1", "  [1, 2]  "), "{\"id\":\"1\",\"ok\":true,\"result\":  [1, 2]  }");
  // An empty result stands for null, whereas a result of blanks alone is in the list of invalid
  // ones below.
  EXPECT_EQ(writeBridgeResult(out, "1", ""), "{\"id\":\"1\",\"ok\":true,\"result\":null}");
  const std::string invalid =
      "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"Bridge command returned "
      "invalid JSON\"}}";
  for (std::string_view bad : {"   ", "{", "[1,]", "\"a\x01\"", "1 2", "tru"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(writeBridgeResult(out, "1", bad), invalid);
  }
  EXPECT_EQ(writeBridgeResult(out, "1", nested(513)), invalid);
  // Vertical tab and form feed count as white space around a handler's result and are copied into
  // the reply. The envelope is stricter and refuses a vertical tab between its members.
  EXPECT_EQ(writeBridgeResult(out, "1", "\v{}\f"), "{\"id\":\"1\",\"ok\":true,\"result\":\v{}\f}");
  EXPECT_EQ(writeBridgeError(out, "", BridgeErrorCode::payload_too_large, "Bridge request is too large"),
            "{\"id\":\"\",\"ok\":false,\"error\":{\"code\":\"payload_too_large\",\"message\":\"Bridge request is "
            "too large\"}}");
  EXPECT_EQ(bridgeErrorCodeText(6), "internal_error");
  EXPECT_EQ(bridgeErrorCodeText(7), "internal_error");
}

TEST(BridgeReplyTest, AReplyThatDoesNotFitBecomesTheBufferError) {
  std::vector<char> buffer(200);
  BridgeWriter out{buffer.data(), buffer.size()};
  // The quoted string takes 302 bytes and cannot fit into 200, while the error that replaces it
  // needs about 100. It is written under the same id, so the caller still gets an answer it can
  // match.
  const std::string big = "\"" + std::string(300, 'x') + "\"";
  EXPECT_EQ(writeBridgeResult(out, "9", big),
            "{\"id\":\"9\",\"ok\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"Native response "
            "buffer is too small\"}}");
  // Eight bytes cannot hold even the error reply, and the outcome is then an empty text, not a cut
  // one.
  std::vector<char> tiny(8);
  BridgeWriter none{tiny.data(), tiny.size()};
  EXPECT_EQ(writeBridgeResult(none, "9", "true"), "");
}

TEST(BridgeReplyTest, ErrorTableMapsCodesAndMessages) {
  struct Case {
    PlatformError error;
    BridgeErrorCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {PlatformError::NoSpaceLeft, BridgeErrorCode::internal_error, "Native response buffer is too small"},
      {PlatformError::CredentialNotFound, BridgeErrorCode::internal_error, "Credential was not found"},
      {PlatformError::NavigationDenied, BridgeErrorCode::invalid_request, "URL is not allowed by navigation policy"},
      {PlatformError::ReservedWebViewLabel, BridgeErrorCode::invalid_request,
       "WebView label \"main\" is reserved for the startup WebView"},
      {PlatformError::InvalidPlatformFeature, BridgeErrorCode::invalid_request, "Platform feature is invalid"},
      {PlatformError::IoFailed, BridgeErrorCode::internal_error, "Native command failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platformErrorName(c.error));
    EXPECT_EQ(bridgeErrorCode(c.error), c.code);
    EXPECT_EQ(bridgeErrorMessage(c.error), c.message);
  }
  // The length stands in for the long message itself, so a change to that wording has to change
  // this number too.
  EXPECT_EQ(bridgeErrorMessage(PlatformError::WebViewLayerNotBuilt).size(), 175u);
}

TEST(BridgeStringTest, EscapesAsTheBridgeAndTheAutomationTextDo) {
  std::vector<char> buffer(256);
  BridgeWriter out{buffer.data(), buffer.size()};
  const std::string_view input("a\"b\\c\n\r\t\x01\x1f\x7f\xc3\xa9", 13);
  ASSERT_EQ(writeBridgeJsonString(out, input), PlatformError::Success);
  EXPECT_EQ(out.text(), std::string_view("\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\""));
  out.reset();
  ASSERT_EQ(writeAutomationJsonString(out, input), PlatformError::Success);
  EXPECT_EQ(out.text(), std::string_view("\"a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\\u007f\xc3\xa9\""));
  // With its quotes the text needs 8 bytes, so 4 are too few and the writer reports it through its
  // return value.
  std::vector<char> small(4);
  BridgeWriter full{small.data(), small.size()};
  EXPECT_EQ(writeBridgeJsonString(full, "abcdef"), PlatformError::NoSpaceLeft);
}

TEST(BridgeFieldTest, FindsAndDecodesTopLevelMembers) {
  std::vector<char> store(64);
  JsonScratch scratch{store.data(), store.size()};
  const std::string_view payload =
      " { \"title\" : \"first\", \"inner\":{\"title\":\"no\"}, \"title\":\"second\", \"n\":3,"
      " \"e\":\"\", \"esc\":\"a\\tb\\u0041\\/\", \"hi\":\"\\u00e9\", \"raw\":\"\xc3\xa9\", \"t\":true }";
  // The first of two equal names wins here, so "title" reads "first" and not "second".
  EXPECT_EQ(readJsonStringField(payload, "title", scratch), "first");
  EXPECT_EQ(readJsonStringField(payload, "e", scratch), "");
  EXPECT_EQ(readJsonStringField(payload, "n", scratch), std::nullopt);
  EXPECT_EQ(readJsonStringField(payload, "esc", scratch), "a\tbA/");
  EXPECT_EQ(readJsonStringField(payload, "hi", scratch), std::nullopt);
  EXPECT_EQ(readJsonStringField(payload, "raw", scratch), "\xc3\xa9");
  EXPECT_EQ(readJsonStringField(payload, "missing", scratch), std::nullopt);
  EXPECT_EQ(findJsonField(payload, "inner"), "{\"title\":\"no\"}");
  EXPECT_EQ(readJsonNumberToken(payload, "n"), "3");
  EXPECT_EQ(readJsonBoolField(payload, "t"), true);
  EXPECT_EQ(readJsonBoolField(payload, "n"), std::nullopt);
  // This is the payload a request without one gets, so a missing payload reads as a missing field.
  EXPECT_EQ(readJsonStringField("null", "title", scratch), std::nullopt);

  // Decoding gives three line feeds, one more than the store holds. The reader then returns
  // nothing at all, not the first two.
  std::vector<char> two(2);
  JsonScratch tight{two.data(), two.size()};
  EXPECT_EQ(readJsonStringField("{\"a\":\"\\n\\n\\n\"}", "a", tight), std::nullopt);
}

TEST(BridgeDetailTest, WritesTheEventPieces) {
  std::vector<char> buffer(512);
  BridgeWriter out{buffer.data(), buffer.size()};
  // The pieces are fragments: the start opens the object and the tail closes it. Both write the
  // window id, which is why it appears twice in the joined text.
  writeWindowIdDetailStart(out, 3);
  writePointDetailFields(out, 1.5f, 1.1f);
  writeShortcutDetailTail(out, 3, {true, false, true, false, true});
  EXPECT_EQ(out.text(),
            "{\"windowId\":3,\"x\":1.5,\"y\":1.1,\"windowId\":3,\"modifiers\":{\"primary\":true,\"command\":false,"
            "\"control\":true,\"option\":false,\"shift\":true}}");
  out.reset();
  // Widening a float first exposes digits that it never meant: 1.1f becomes 1.100000023841858,
  // while the float writer gave 1.1 above. Floats therefore go through putFloat.
  out.putDouble(static_cast<double>(1.1f));
  EXPECT_EQ(out.text(), "1.100000023841858");
  out.reset();
  // Large values are written out in full digits, without an exponent.
  out.putFloat(1e20f);
  EXPECT_EQ(out.text(), "100000002004087734272");
}

// A long string is passed over a word at a time: whatever byte the scan must stop at (the
// closing quote, a backslash, a control byte), at any position in or across a word and at any
// distance from the end of the text, is found where a bytewise scan finds it, in a handler's
// result (the reply check) and in a request's payload (the envelope's stricter escapes).
TEST(JsonValueTest, ALongStringIsCheckedAtEveryByte) {
  std::vector<char> buffer(4096);
  BridgeWriter out{buffer.data(), buffer.size()};
  struct Case {
    std::string_view name;
    std::string_view inserted;
    bool valid;     // as a handler's result
    bool envelope;  // inside a request's payload
  };
  // Two entries need care. "\q" passes as a handler's result, because that check lets an escape
  // take whatever byte follows, but the envelope refuses it. NUL is given with its length, since a
  // view made from the plain literal would be empty.
  const Case cases[] = {
      {"plain byte", "x", true, true},
      {"space", " ", true, true},
      {"DEL and bytes past ASCII", "\x7f\xc3\xa9\xff", true, true},
      {"escaped quote", "\\\"", true, true},
      {"escaped backslash", "\\\\", true, true},
      {"unicode escape", "\\u00e9", true, true},
      {"unknown escape", "\\q", true, false},
      {"raw control byte", "\x01", false, false},
      {"raw line feed", "\n", false, false},
      {"unit separator", "\x1f", false, false},
      {"NUL", std::string_view("\0", 1), false, false},
      {"a quote ends the string early", "\"", false, false},
  };
  // The scan takes words of eight for a string's first 32 bytes, then blocks of 32, then words
  // again, then single bytes: the byte lands in each word, in each half of the first blocks and
  // in the words and bytes after them.
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 100; ++before) {
      for (std::size_t after = 0; after < 20; ++after) {
        SCOPED_TRACE(::testing::Message() << c.name << " after " << before << " bytes, " << after << " before the end");
        const std::string text = "\"" + std::string(before, 'a') + std::string(c.inserted) + std::string(after, 'b') + "\"";
        EXPECT_EQ(isSingleJsonValue(text), c.valid);
        // The skipper stops right after the string: at its end, or after the quote inserted.
        const bool early = c.inserted == "\"";
        std::size_t position = 0;
        // The comma gives the skipper something to stop in front of. With a quote inserted after 3
        // bytes the text begins "aaa" in quotes, so it succeeds there and stops at 3 + 2 = 5,
        // although the text as a whole is not one value.
        EXPECT_EQ(skipJsonValue(text + ",", &position), c.valid || early);
        if (c.valid || early) {
          EXPECT_EQ(position, early ? before + 2 : text.size());
        }
        EXPECT_EQ(writeBridgeResult(out, "1", text).starts_with("{\"id\":\"1\",\"ok\":true"), c.valid);
        const std::string envelope = "{\"id\":\"1\",\"command\":\"c\",\"payload\":[" + text + "]}";
        EXPECT_EQ(parseBridgeRequest(envelope).has_value(), c.envelope);
      }
    }
  }
  // A string that never ends, of every length, is refused, and one of the size of a snapshot
  // chunk with a control byte near its end too.
  for (std::size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(isSingleJsonValue("\"" + std::string(n, 'a')));
    // Here the escape has no byte left to take, which must count as unterminated and must not move
    // the scan past the end.
    EXPECT_FALSE(isSingleJsonValue("\"" + std::string(n, 'a') + "\\"));
  }
  std::string chunk = "{\"data\":\"" + std::string(349'528, 'Q') + "\"}";
  EXPECT_TRUE(isSingleJsonValue(chunk));
  // Counting back from the end come the brace, the quote and then the filler, so this is the fifth
  // filler byte from the last: still inside the string, and reached after the long run of blocks.
  chunk[chunk.size() - 7] = '\t';
  EXPECT_FALSE(isSingleJsonValue(chunk));
}

// The block- and word-at-a-time scan never reads past the text: a string of every length, closed
// or not, in a block of exactly its size (no terminator after it for a read past the end to stop at).
TEST(JsonValueTest, AStringIsScannedWithinItsText) {
  for (std::size_t n = 0; n < 100; ++n) {
    SCOPED_TRACE(n);
    for (const bool closed : {true, false}) {
      const std::string text = "\"" + std::string(n, 'a') + (closed ? "\"" : "");
      // A std::string keeps a NUL after its text, which could stop a scan that runs too far.
      // Copying the bytes into a vector leaves that terminator out.
      std::vector<char> exact(text.begin(), text.end());
      exact.shrink_to_fit();
      EXPECT_EQ(isSingleJsonValue(std::string_view(exact.data(), exact.size())), closed);
    }
  }
}

TEST(JsonValueTest, ValidatesOneValueWithItsWhitespaceRules) {
  struct Case {
    std::string_view name;
    std::string text;
    bool valid;
  };
  // White space is wide between tokens but narrow right after a scalar. "1 \v]" is accepted
  // because the space ends the number first, while "1\v]" is refused; a string ends at its own
  // quote, so a form feed may follow it directly.
  const Case cases[] = {
      {"zero", "0", true},
      {"negative zero", "-0", true},
      {"fraction and exponent", "-12.5e3", true},
      {"signed exponents", "[1E+2,1e-2]", true},
      {"literals", "[true,false,null]", true},
      {"escaped quote", "\"a\\\"b\"", true},
      {"an escape takes the next byte as it is", "\"\\\x01\"", true},
      {"empty containers", "[{},[]]", true},
      {"nesting", "{\"a\":[true,{\"b\":null}]}", true},
      {"wide spaces around and inside", " \v[ \"a\"\f, 1 \v]\f ", true},
      {"512 levels", nested(512), true},
      {"513 levels", nested(513), false},
      {"leading zero", "01", false},
      {"bare point", "1.", false},
      {"no integer part", ".5", false},
      {"minus alone", "-", false},
      {"plus sign", "+1", false},
      {"empty exponent", "1e", false},
      {"hex", "0x1", false},
      {"inf", "inf", false},
      {"nan", "nan", false},
      {"literal with a tail", "truex", false},
      {"cut literal", "nul", false},
      {"cut literal at the end", "[fals", false},
      {"a scalar token ends only at TAB LF CR space , ] }", "[1\v]", false},
      {"number then colon", "[1:2]", false},
      {"unterminated string", "\"abc", false},
      {"backslash at the end", "\"\\", false},
      {"raw control byte", "\"a\x01\"", false},
      {"trailing comma", "[1,]", false},
      {"member without value", "{\"a\"}", false},
      {"empty member value", "{\"a\":}", false},
      {"missing comma", "[1 2]", false},
      {"two values", "1 2", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSingleJsonValue(c.text), c.valid);
  }
  // skipJsonValue stops right after the value.
  std::size_t position = 1;
  // The bracket inside the string must not close the array. The value runs from index 1 to the
  // real closer at 7, which leaves the position at 8.
  ASSERT_TRUE(skipJsonValue(" [1,\"]\"] tail", &position));
  EXPECT_EQ(position, 8u);
  position = 0;
  EXPECT_FALSE(skipJsonValue(" 1", &position));  // the value must start at the position
}

}  // namespace
}  // namespace ui::bridge
