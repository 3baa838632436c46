// URL parsing for requests: an absolute http or https URL, checked once before a request is
// opened, so a malformed or foreign-scheme URL fails before anything goes on the wire. Its texts
// live in the memory resource given to parseUrl, so a caller that keeps a request in memory of
// its own can keep the URL there too. Not given: the heap (new and delete), whatever the
// process's default resource is, as plain strings would.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string>
#include <string_view>

#include "platform/http/errors.h"

namespace platform::http {

struct Url {
  std::pmr::string text{std::pmr::new_delete_resource()};    // the URL as curl will use it (normalised)
  std::pmr::string scheme{std::pmr::new_delete_resource()};  // "http" or "https", lower case
  std::pmr::string host{std::pmr::new_delete_resource()};    // as written; IPv6 literals keep their brackets
  std::uint16_t port = 0;                                    // explicit or the scheme's default
  std::pmr::string path{std::pmr::new_delete_resource()};    // "/" at least, with the query when there is one
  // What the text carried besides: user information ("user@" or "user:password@"), a query
  // (even an empty one after "?") and a fragment. Requests drop none of them silently; callers
  // that must refuse them look here.
  bool hasUserInfo = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// InvalidUrl for text that is not an absolute URL with a host (or holds spaces or control
// characters); UnsupportedUriScheme for a scheme other than http and https; OutOfMemory when
// the parser or `memory` runs short. The Url's texts are made in `memory`, which must outlive it
// (a Url moved keeps its memory, one assigned over keeps the memory of the target, and a copy
// is made in the process's default resource, as pmr strings are).
[[nodiscard]] std::expected<Url, Error> parseUrl(std::string_view text,
                                                 std::pmr::memory_resource* memory = std::pmr::new_delete_resource());

}  // namespace platform::http
