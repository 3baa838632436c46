/*
 * Follows a URL through its redirects with the platform's HTTP client, one GET per hop. Each
 * Location is resolved against the URL it came from and a localhost host is replaced before the
 * next request. A hop's record is added before anything can fail, so a failure's name has a place
 * to go, and records pile up over several open() calls.
 */
#include "tests/support/fake_browser.h"

#include "platform/http/client.h"

namespace testing_support {
namespace {

namespace http = platform::http;

std::string originOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  // The search starts behind "://" so that its slashes do not end the origin; with no path, the
  // whole URL is the origin.
  const std::size_t slash = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, slash);
}

// "localhost" as the browser of a test resolves it.
std::string asLoopback(std::string url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string::npos && url.compare(scheme + 3, 9, "localhost") == 0) {
    // Looks at the character after the nine of "localhost", so a longer host such as
    // "localhost.test" is kept. The end of the URL counts as '/'.
    const char next = url.size() > scheme + 12 ? url[scheme + 12] : '/';
    if (next == ':' || next == '/' || next == '?') url.replace(scheme + 3, 9, "127.0.0.1");
  }
  return url;
}

}  // namespace

std::string resolveLocation(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (!location.empty() && location[0] == '/') return originOf(from) + location;
  const std::size_t cut = from.find_last_of('/');
  return from.substr(0, cut + 1) + location;
}

// The reference points into hops_, so a later open() can invalidate it as the vector grows.
const BrowserHop& FakeBrowser::open(const std::string& start) {
  std::string url = asLoopback(start);
  auto client = http::Client::create({.caFile = options_.caFile, .userAgent = "fake-browser"});
  for (int hop = 0; hop < options_.maxHops; ++hop) {
    BrowserHop& h = hops_.emplace_back();
    h.url = url;
    if (!client) {
      h.failure = std::string(http::errorName(client.error()));
      break;
    }
    auto parsed = http::parseUrl(url);
    if (!parsed) {
      h.failure = std::string(http::errorName(parsed.error()));
      break;
    }
    auto request = client->open({.method = http::Method::Get, .url = *parsed});
    if (!request) {
      h.failure = std::string(http::errorName(request.error()));
      break;
    }
    auto head = (*request)->receiveHead();
    if (!head) {
      h.failure = std::string(http::errorName(head.error()));
      break;
    }
    h.status = (*head)->status;
    h.rawHead = (*head)->raw;
    for (const http::ResponseHeader& f : (*head)->headers) h.headers.emplace_back(f.name, f.value);
    char buffer[4096];
    for (;;) {
      auto n = (*request)->read(buffer);
      if (!n) {
        h.failure = std::string(http::errorName(n.error()));
        break;
      }
      if (*n == 0) break;
      h.body.append(buffer, *n);
    }
    const auto location = (*head)->find("location");
    if (h.status < 300 || h.status > 399 || !location) break;
    url = asLoopback(resolveLocation(url, std::string(*location)));
  }
  return hops_.back();
}

}  // namespace testing_support
