// URL parsing for requests: an absolute http or https URL, checked once before a request is
// opened, so a malformed or foreign-scheme URL fails before anything goes on the wire.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/errors.h"

namespace platform::http {

struct Url {
  std::string text;    // the URL as curl will use it (normalised)
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written; IPv6 literals keep their brackets
  std::uint16_t port = 0;  // explicit or the scheme's default
  std::string path;    // "/" at least, with the query when there is one
  // What the text carried besides: user information ("user@" or "user:password@"), a query
  // (even an empty one after "?") and a fragment. Requests drop none of them silently; callers
  // that must refuse them look here.
  bool hasUserInfo = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// InvalidUrl for text that is not an absolute URL with a host (or holds spaces or control
// characters); UnsupportedUriScheme for a scheme other than http and https.
[[nodiscard]] std::expected<Url, Error> parseUrl(std::string_view text);

}  // namespace platform::http
