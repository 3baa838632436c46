// Where a WebFetch may go after the URL the user saw. The first URL of a fetch is the one the
// permission question showed, so it may name any host, loopback included. A redirect to another
// host is the page's choice, not the user's: it is followed only when every address the host
// resolves to is public, so a page cannot steer the fetch to loopback, link-local or private
// services (a metadata endpoint, a router, a daemon on 127.0.0.1).
//
// The check resolves the name once and hands back the addresses it judged; the fetch pins curl
// to exactly those (--resolve), so a second lookup cannot answer differently.
//
//   auto parts = parseFetchUrl(location);
//   auto pinned = checkRedirectTarget(parts->host, resolveHostAddresses);
//   if (!pinned) ...refuse the redirect...
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // v4: the first four

  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text) noexcept;
  [[nodiscard]] std::string text() const;  // dotted quad, or the compressed v6 form
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Public means globally routable unicast. Everything else is refused as a redirect target:
// unspecified, loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), private
// (10/8, 172.16/12, 192.168/16, fc00::/7, fec0::/10), shared (100.64/10), multicast,
// broadcast and reserved ranges; v4 addresses inside v6 (mapped, compatible, NAT64 64:ff9b::/96)
// are judged by their v4 part.
[[nodiscard]] bool isPublicAddress(const IpAddress& address) noexcept;

// A host's addresses: empty or an error when it does not resolve.
using HostResolver =
    std::function<std::expected<std::vector<IpAddress>, Error>(std::string_view host)>;

// getaddrinfo over both families; a literal address resolves to itself without a lookup.
// Errors: FetchFailed (the name does not resolve), OutOfMemory.
[[nodiscard]] std::expected<std::vector<IpAddress>, Error> resolveHostAddresses(
    std::string_view host);

// The addresses a redirect to `host` may use: all of them public. FetchFailed when any
// address is not public, when the host resolves to none, or when resolving fails.
[[nodiscard]] std::expected<std::vector<IpAddress>, Error> checkRedirectTarget(
    std::string_view host, const HostResolver& resolve);

// The parts of an http or https URL that the redirect rule needs. The host is lower-cased and
// without the brackets of a v6 literal; the port is the URL's or the scheme's.
struct FetchUrlParts {
  bool https = false;
  std::string host;
  std::uint16_t port = 0;
};

// None for anything that is not an absolute http or https URL with a host.
[[nodiscard]] std::optional<FetchUrlParts> parseFetchUrl(std::string_view url);

}  // namespace engine::tools
