// curl's own allocations refused one at a time while a URL is parsed: every round gives the URL
// whole, field for field, or OutOfMemory; never a URL short of a part, nor a good URL called
// malformed. A program of its own, since curl takes its allocation functions only when it is
// first set up, before anything else of the program uses it.
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace platform::http {
namespace {

// The allocation of this thread that is refused next: 0 refuses the next one, negative none.
thread_local long refuseIn = -1;
thread_local bool refusedOne = false;

bool refuseNow() {
  if (refuseIn < 0) return false;
  if (refuseIn-- != 0) return false;
  refusedOne = true;
  return true;
}

void* curlMalloc(std::size_t n) { return refuseNow() ? nullptr : std::malloc(n); }
void curlFree(void* p) { std::free(p); }
void* curlRealloc(void* p, std::size_t n) { return refuseNow() ? nullptr : std::realloc(p, n); }
char* curlStrdup(const char* s) { return refuseNow() ? nullptr : ::strdup(s); }
void* curlCalloc(std::size_t n, std::size_t size) { return refuseNow() ? nullptr : std::calloc(n, size); }

const bool kCurlMemoryGiven =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, curlMalloc, curlFree, curlRealloc, curlStrdup, curlCalloc) == CURLE_OK;

TEST(UrlCurlMemory, EachRefusedAllocationOfCurlIsOutOfMemoryOrTheWholeUrl) {
  ASSERT_TRUE(kCurlMemoryGiven);
  // Without user information: curl itself reports a refusal while it reads that part as a bad
  // login part, which cannot be told from a URL that has one.
  const std::string text = "https://host.example.test:8443/a/longer/path?q=1&r=2";
  const auto whole = parseUrl(text);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->hasQuery);
  long refusals = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    refusedOne = false;
    refuseIn = n;
    const auto url = parseUrl(text);
    refuseIn = -1;
    if (!refusedOne) {
      ASSERT_TRUE(url.has_value());
      break;
    }
    ++refusals;
    if (!url) {
      EXPECT_EQ(url.error(), Error::OutOfMemory);
      continue;
    }
    EXPECT_EQ(url->text, whole->text);
    EXPECT_EQ(url->scheme, whole->scheme);
    EXPECT_EQ(url->host, whole->host);
    EXPECT_EQ(url->port, whole->port);
    EXPECT_EQ(url->path, whole->path);
    EXPECT_EQ(url->hasQuery, whole->hasQuery);
    EXPECT_EQ(url->hasUserInfo, whole->hasUserInfo);
    EXPECT_EQ(url->hasFragment, whole->hasFragment);
    ASSERT_LT(n, 10'000) << "the rounds never ran without a refusal";
  }
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace platform::http
