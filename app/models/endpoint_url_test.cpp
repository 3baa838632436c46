/*
 * Checks which provider URLs are accepted, by handing literal URLs to endpointUrlMatchesProtocol
 * and literal host texts to isLoopbackHost. Two tables of UrlCase rows cover the general rules and
 * the bracketed hosts; separate tests cover the length limit, an escape cut short and the loopback
 * names. The tests share no state and use no network, so they can run in any order. A refusal is a
 * bare false without a reason, so a refused row tells most when it breaks one rule and meets the
 * others.
 */
#include "app/models/endpoint_url.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace app::models {
namespace {

using P = ProviderProtocol;

// One table row. The name only labels a failure, while want is the verdict for this pair of
// protocol and URL: the same chat URL is accepted for one protocol and refused for another.
struct UrlCase {
  std::string_view name;
  P protocol;
  std::string url;
  bool want;
};

// The path rule is a suffix test whose suffix starts with a slash, which gives it a segment
// boundary: /xv1/messages ends in v1/messages but not in /v1/messages, so it is refused, while
// /some/prefix/responses passes. For gemini_native the whole path is compared instead, hence the
// refusal of /v1beta. The scheme and localhost are compared without regard to case, the path
// suffix byte for byte.
TEST(EndpointUrl, AcceptsOnlyTheProtocolsPathOverHttpsOrLoopbackHttp) {
  // Raw bytes are written as hex escapes, and such an escape takes in every hexadecimal digit that
  // follows it. A new row needs a non-hex character or a split literal after the escape, as the
  // slash after the DEL byte is here.
  const UrlCase kCases[] = {
      {"chat path for chat", P::openai_chat_completions, "https://api.example.com/v1/chat/completions", true},
      {"chat path for responses", P::openai_responses, "https://api.example.com/v1/chat/completions", false},
      {"prefixed responses", P::openai_responses, "https://api.example.com/some/prefix/responses", true},
      {"responses with trailing slash", P::openai_responses, "https://api.example.com/v1/responses/", false},
      {"bare chat path", P::openai_chat_completions, "https://h/chat/completions", true},
      {"messages", P::anthropic_messages, "https://api.example.com/v1/messages", true},
      {"messages without version", P::anthropic_messages, "https://api.example.com/messages", false},
      {"messages glued to a segment", P::anthropic_messages, "https://h/xv1/messages", false},
      {"responses glued to a segment", P::openai_responses, "https://h/myresponses", false},
      {"chat glued to a segment", P::openai_chat_completions, "https://h/v1chat/completions", false},
      {"upper-case https", P::anthropic_messages, "HTTPS://api.example.com/v1/messages", true},
      {"http to a remote host", P::anthropic_messages, "http://api.example.com/v1/messages", false},
      {"http to mixed-case localhost with port", P::anthropic_messages, "http://LocalHost:8080/v1/messages", true},
      {"http to 127.0.0.1", P::openai_responses, "http://127.0.0.1/responses", true},
      {"http to [::1] with port", P::openai_responses, "http://[::1]:9000/responses", true},
      {"http to 127.0.0.2", P::openai_responses, "http://127.0.0.2/responses", false},
      {"http to 0.0.0.0", P::openai_responses, "http://0.0.0.0/responses", false},
      {"upper-case http to upper-case localhost", P::openai_responses, "HTTP://LOCALHOST/responses", true},
      {"mixed-case http to [::1]", P::openai_responses, "hTtP://[::1]/responses", true},
      {"another scheme to localhost", P::openai_responses, "ftp://localhost/responses", false},
      {"a scheme that only begins with http", P::openai_responses, "httpx://localhost/responses", false},
      {"a scheme that only begins with https", P::openai_responses, "httpsx://api.example.com/responses", false},
      {"user information", P::openai_responses, "https://user@api.example.com/responses", false},
      {"user and password", P::openai_responses, "https://u:p@api.example.com/responses", false},
      {"query", P::openai_responses, "https://api.example.com/responses?x=1", false},
      {"fragment", P::openai_responses, "https://api.example.com/responses#x", false},
      {"gemini without path", P::gemini_native, "https://generative.example.com", true},
      {"gemini with slash", P::gemini_native, "https://generative.example.com/", true},
      {"gemini with a version", P::gemini_native, "https://generative.example.com/v1beta", false},
      {"space in path", P::openai_responses, "https://api.example.com/a b/responses", false},
      {"backslash in path", P::openai_responses, "https://api.example.com/a\\b/responses", false},
      {"DEL", P::openai_responses, "https://api.example.com/a\x7f/responses", false},
      {"no scheme", P::openai_responses, "//api.example.com/responses", false},
      {"colon first", P::openai_responses, ":api.example.com/responses", false},
      {"scheme starting with a digit", P::openai_responses, "1https://h/responses", false},
      {"no authority", P::openai_responses, "https:/responses", false},
      {"host without the two slashes", P::openai_responses, "https:api.example.com/responses", false},
      {"one slash after the scheme", P::openai_responses, "https:/api.example.com/v1/responses", false},
      {"empty host", P::openai_responses, "https:///responses", false},
      {"non-numeric port", P::openai_responses, "https://h:x/responses", false},
      {"empty", P::openai_responses, "", false},
      {"invalid UTF-8", P::openai_responses, "https://h/\xff/responses", false},
      {"unclosed IPv6 literal", P::openai_responses, "http://[::1/responses", false},
      {"escaped path", P::openai_responses, "https://h/a%2Fb/v1:x@y/responses", true},
      {"escaped host", P::openai_responses, "https://ex%41mple.com/responses", true},
      {"broken escape in path", P::openai_responses, "https://h/a%zz/responses", false},
      {"short escape in host", P::openai_responses, "https://h%2/responses", false},
      {"brace in path", P::openai_responses, "https://h/{v}/responses", false},
      {"bar in path", P::openai_responses, "https://h/a|b/responses", false},
      {"raw non-ASCII in path", P::openai_responses, "https://h/\xc3\xa9/responses", false},
      {"raw non-ASCII host", P::openai_responses, "https://\xc3\xa9.example/responses", false},
      {"broken escape in host", P::openai_responses, "https://h%g1/responses", false},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run reports every
    // wrong row.
    EXPECT_EQ(endpointUrlMatchesProtocol(c.protocol, c.url), c.want) << c.url;
  }
}

// A bracketed host is an IPv6 address in one of its text forms, or the "v" form kept for future
// address kinds; bytes that merely look like an address are not enough, and a zone id is no
// part of a URI's host. Nothing here is resolved.
TEST(EndpointUrl, ABracketedHostIsAnIpLiteral) {
  // Every accepted row but the loopback one uses https, since plain http to another address is
  // refused whatever the brackets hold. The longest form is six groups of five bytes, colons
  // included, plus a 15-byte quad: 45 bytes, which with the terminator just fill the 46-byte
  // buffer given to inet_pton. Not every refusal comes from the literal parser: in [v1.a/b] the
  // first slash ends the authority, leaving no closing bracket, and [::1]x fails because only a
  // colon may follow the bracket.
  const UrlCase kCases[] = {
      {"loopback", P::openai_responses, "http://[::1]/responses", true},
      {"documentation address with port", P::openai_responses, "https://[2001:db8::1]:8443/responses", true},
      {"upper-case hex", P::openai_responses, "https://[2001:DB8::A]/responses", true},
      {"all eight groups with leading zeros", P::openai_responses, "https://[0001:0db8:0:0:0:0:0:0001]/responses", true},
      {"unspecified", P::openai_responses, "https://[::]/responses", true},
      {"trailing dotted quad", P::openai_responses, "https://[::ffff:192.0.2.1]/responses", true},
      {"future form", P::openai_responses, "https://[v1.fe80::a+en1]/responses", true},
      {"future form with an upper-case V", P::openai_responses, "https://[VF.x]/responses", true},
      {"longest text form, 45 bytes", P::openai_responses,
       "https://[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]/responses", true},
      {"non-hex letter", P::openai_responses, "http://[::g]/responses", false},
      {"three groups", P::openai_responses, "http://[1:2:3]/responses", false},
      {"unclosed", P::openai_responses, "http://[::1/responses", false},
      {"empty", P::openai_responses, "https://[]/responses", false},
      {"two elisions", P::openai_responses, "https://[1::2::3]/responses", false},
      {"five hex digits", P::openai_responses, "https://[12345::1]/responses", false},
      {"nine groups", P::openai_responses, "https://[1:2:3:4:5:6:7:8:9]/responses", false},
      {"short dotted quad", P::openai_responses, "https://[::1.2.3]/responses", false},
      {"dotted quad with a leading zero", P::openai_responses, "https://[::ffff:01.2.3.4]/responses", false},
      {"dotted quad alone", P::openai_responses, "https://[192.0.2.1]/responses", false},
      {"zone id", P::openai_responses, "https://[fe80::1%25eth0]/responses", false},
      {"future form without version", P::openai_responses, "https://[v.x]/responses", false},
      {"future form with a non-hex version", P::openai_responses, "https://[vg.x]/responses", false},
      {"future form without address", P::openai_responses, "https://[v1.]/responses", false},
      {"future form with a bracket-breaking byte", P::openai_responses, "https://[v1.a/b]/responses", false},
      {"text after the bracket", P::openai_responses, "https://[::1]x/responses", false},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpointUrlMatchesProtocol(c.protocol, c.url), c.want) << c.url;
  }
}

TEST(EndpointUrl, RefusesPastTwoThousandFortyEightBytes) {
  std::string head = "https://api.example.com/";
  std::string tail = "/responses";
  // The head is 24 bytes and the tail 10, so 2014 filler bytes bring the URL to exactly 2048, the
  // largest size accepted.
  std::string url = head + std::string(2048 - head.size() - tail.size(), 'a') + tail;
  // Stops here if the arithmetic is off, as the verdicts below would then say nothing about the
  // limit.
  ASSERT_EQ(url.size(), 2048u);
  EXPECT_TRUE(endpointUrlMatchesProtocol(P::openai_responses, url));
  // The extra byte goes into the filler segment, so the path still ends in /responses and the
  // length, now 2049, is the only rule broken.
  url.insert(head.size(), "a");
  EXPECT_FALSE(endpointUrlMatchesProtocol(P::openai_responses, url));
}

// An escape cut off by the URL's end is refused without looking past the URL: here the byte
// after it is a hexadecimal digit of the caller's buffer.
TEST(EndpointUrl, AnEscapeCutByTheEndIsRefused) {
  const std::string_view buffer = "https://h%41";
  // The complete escape passes, and gemini_native accepts the empty path, so the host alone
  // decides all three verdicts.
  EXPECT_TRUE(endpointUrlMatchesProtocol(P::gemini_native, buffer));
  // Leaves h%4 as the host: the escape at index 1 needs a digit at index 3, and the host has only
  // 3 bytes.
  EXPECT_FALSE(endpointUrlMatchesProtocol(P::gemini_native, buffer.substr(0, buffer.size() - 1)));
  // Leaves h% as the host, with both digits just past the view; a check that read on would find 41
  // and accept.
  EXPECT_FALSE(endpointUrlMatchesProtocol(P::gemini_native, buffer.substr(0, buffer.size() - 2)));
}

TEST(EndpointUrl, LoopbackHosts) {
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_FALSE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("localhost."));
  EXPECT_FALSE(isLoopbackHost("127.1"));
  EXPECT_FALSE(isLoopbackHost("[::]"));
}

}  // namespace
}  // namespace app::models
