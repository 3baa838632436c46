/*
 * Checks parseRequestHead from three sides: the views and counts of a good head, the Invalid
 * answer for malformed ones, and the border between Incomplete, success and TooLarge. The inputs
 * are held in named strings or literals wherever the resulting views are read, because the head
 * owns none of its text.
 */
#include "platform/http/request_head.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace platform::http {
namespace {

using testing_support::ErrorIs;

TEST(RequestHead, KeepsTheRequestLineAndFieldOrder) {
  // Mixes the case of a repeated name and pads values with spaces and a tab, to show that names
  // stay as sent while values are trimmed.
  const std::string bytes =
      "GET /auth/callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1:5\r\nX-B:  two \r\n"
      "x-a:\t1\r\nX-b: again\r\n\r\nBODY";
  auto head = parseRequestHead(bytes);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/auth/callback?code=c&state=s");
  EXPECT_EQ(head->version, "HTTP/1.1");
  ASSERT_EQ(head->headers.size(), 4u);
  EXPECT_EQ(head->headers[1].name, "X-B");
  EXPECT_EQ(head->headers[1].value, "two");
  EXPECT_EQ(head->headers[2].name, "x-a");
  EXPECT_EQ(head->headers[3].value, "again");
  // Two fields match, "two" and "again"; the earlier one wins.
  EXPECT_EQ(head->find("x-b"), "two");
  EXPECT_EQ(head->count("X-B"), 2u);
  // The four bytes of BODY lie after the head and are not counted.
  EXPECT_EQ(head->length, bytes.size() - 4);
}

TEST(RequestHead, RefusesMalformedHeads) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that the NUL case can carry its seventh byte,
    // the NUL itself.
    std::string bytes;
  };
  const Case cases[] = {
      {"no version", "GET /x\r\n\r\n"},
      {"bad version", "GET /x HTTP/11\r\n\r\n"},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n"},
      {"method not a token", "G(T /x HTTP/1.1\r\n\r\n"},
      {"field without colon", "GET /x HTTP/1.1\r\nHost\r\n\r\n"},
      {"space before colon", "GET /x HTTP/1.1\r\nHost : a\r\n\r\n"},
      {"folded line", "GET /x HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n"},
      {"control byte in value", "GET /x HTTP/1.1\r\nA: 1\x01\r\n\r\n"},
      {"bare LF", "GET /x HTTP/1.1\nA: 1\r\n"},
      {"NUL", std::string("GET /x\0", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseRequestHead(c.bytes), ErrorIs(RequestHeadError::Invalid));
  }
}

TEST(RequestHead, IncompleteUntilTheEmptyLineAndBoundedByTheLimit) {
  EXPECT_THAT(parseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\n"), ErrorIs(RequestHeadError::Incomplete));
  EXPECT_THAT(parseRequestHead(""), ErrorIs(RequestHeadError::Incomplete));
  const std::string start = "GET /x HTTP/1.1\r\nA: ";
  const std::string end = "\r\n\r\n";
  // The start takes 20 bytes and the end 4, so 16,360 filler bytes make exactly 16,384.
  const std::string atLimit = start + std::string(kMaxRequestHeadBytes - start.size() - end.size(), 'v') + end;
  ASSERT_EQ(atLimit.size(), kMaxRequestHeadBytes);
  EXPECT_TRUE(parseRequestHead(atLimit).has_value());
  // The empty line is present here, yet the head is one byte too long, so the limit decides.
  const std::string onePast = start + std::string(kMaxRequestHeadBytes + 1 - start.size() - end.size(), 'v') + end;
  EXPECT_THAT(parseRequestHead(onePast), ErrorIs(RequestHeadError::TooLarge));
}

}  // namespace
}  // namespace platform::http
