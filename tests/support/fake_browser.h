// FakeBrowser: what a system browser does with an authorization URL, for sign-in tests. It GETs
// a URL (trusting the test CA for https), follows every Location it is answered with (relative
// ones against the current origin; the host "localhost" is taken as 127.0.0.1, as a browser
// that resolves it to IPv4 loopback would), and logs each hop: the URL, the status, the head
// fields in order, the raw head and the body. It stops at the first answer that is not a
// redirect, after maxHops, or at a failure, which it logs as a hop with status 0.
//
//   FakeBrowser browser{.caFile = ca};
//   browser.open(authorizationUrl);
//   EXPECT_EQ(browser.hops().back().status, 200);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct BrowserHop {
  std::string url;
  int status = 0;  // 0: the request failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rawHead;
  std::string body;
  std::string failure;  // the client's error name when status is 0
};

class FakeBrowser {
 public:
  struct Options {
    std::string caFile{};  // PEM to trust for https; empty: the system store
    int maxHops = 8;
  };
  FakeBrowser() = default;
  explicit FakeBrowser(Options options) : options_(std::move(options)) {}

  // Visits the URL and follows its redirects; answers the last hop.
  const BrowserHop& open(const std::string& url);
  const std::vector<BrowserHop>& hops() const { return hops_; }

 private:
  Options options_;
  std::vector<BrowserHop> hops_;
};

// The URL a browser goes to for a Location answered at `from`.
std::string resolveLocation(const std::string& from, const std::string& location);

}  // namespace testing_support
