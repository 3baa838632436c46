#include "platform/http/url.h"

#include <memory>
#include <new>

#include <curl/curl.h>

namespace platform::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// A part that curl could not copy for want of memory is not an absent part: taking it as one
// would hand out a URL short of its path, its query or its user information.
CurlText part(CURLU* u, CURLUPart which, unsigned flags) {
  char* out = nullptr;
  const CURLUcode got = curl_url_get(u, which, &out, flags);
  if (got == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (got != CURLUE_OK) return CurlText{};
  return CurlText{out};
}

}  // namespace

namespace {

std::expected<Url, Error> parseUrlOrThrow(std::string_view text, std::pmr::memory_resource* memory) {
  // curl would quietly accept some of these (or strip them); a URL that carries them is not one
  // we were meant to send.
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return std::unexpected(Error::InvalidUrl);
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected(Error::OutOfMemory);
  const std::pmr::string owned(text, memory);
  // Without CURLU_DEFAULT_SCHEME a URL must name its scheme; unknown schemes are allowed here
  // so that they are told apart from malformed text below.
  const CURLUcode set = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (set == CURLUE_OUT_OF_MEMORY) return std::unexpected(Error::OutOfMemory);
  if (set != CURLUE_OK) return std::unexpected(Error::InvalidUrl);
  Url url{.text = std::pmr::string(memory),
          .scheme = std::pmr::string(memory),
          .host = std::pmr::string(memory),
          .path = std::pmr::string(memory)};
  CurlText scheme = part(u.get(), CURLUPART_SCHEME, 0);
  CurlText host = part(u.get(), CURLUPART_HOST, 0);
  if (!scheme || !host || *host.get() == '\0') return std::unexpected(Error::InvalidUrl);
  url.scheme = scheme.get();
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(Error::UnsupportedUriScheme);
  }
  url.host = host.get();
  CurlText port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return std::unexpected(Error::InvalidUrl);
  url.port = static_cast<std::uint16_t>(std::stoul(port.get()));
  CurlText path = part(u.get(), CURLUPART_PATH, 0);
  url.path = path ? path.get() : "/";
  if (url.path.empty()) url.path = "/";
  CurlText query = part(u.get(), CURLUPART_QUERY, 0);
  if (query) url.path.append("?").append(query.get());
  url.hasQuery = static_cast<bool>(query) || text.find('?') != std::string_view::npos;
  url.hasUserInfo = static_cast<bool>(part(u.get(), CURLUPART_USER, 0)) ||
                    static_cast<bool>(part(u.get(), CURLUPART_PASSWORD, 0));
  url.hasFragment = static_cast<bool>(part(u.get(), CURLUPART_FRAGMENT, 0)) || text.find('#') != std::string_view::npos;
  CurlText full = part(u.get(), CURLUPART_URL, 0);
  if (!full) return std::unexpected(Error::InvalidUrl);
  url.text = full.get();
  return url;
}

}  // namespace

std::expected<Url, Error> parseUrl(std::string_view text, std::pmr::memory_resource* memory) {
  try {
    return parseUrlOrThrow(text, memory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace platform::http
