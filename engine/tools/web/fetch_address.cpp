/*
 * Splits a redirect URL into scheme, host and port, turns the host into addresses and judges each
 * one against tables of reserved ranges. Addresses are held as raw network-order bytes, so a
 * parsed literal and a getaddrinfo answer go through the same tests. The v6 rules hand addresses
 * with a v4 part back to the v4 table, which keeps one list of v4 ranges. Nothing is kept between
 * calls, and failures come back as values: an empty optional or an Error.
 */
#include "engine/tools/web/fetch_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

namespace engine::tools {
namespace {

bool inV4(const std::array<std::uint8_t, 16>& b, std::uint32_t network, int prefix) noexcept {
  const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                              (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  // A 32-bit value shifted by 32 is undefined behaviour, so prefix 0 gets its mask separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == (network & mask);
}

bool isPublicV4(const std::array<std::uint8_t, 16>& b) noexcept {
  struct Range {
    std::uint32_t network;
    int prefix;
  };
  static constexpr Range kNotPublic[] = {
      {0x00000000, 8},   // "this network", unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Range& r : kNotPublic) {
    if (inV4(b, r.network, r.prefix)) return false;
  }
  return true;
}

bool allZero(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Takes the last four of the 16 bytes. The result keeps v6 false and its other twelve bytes zero,
// the layout isPublicV4 reads.
IpAddress v4Inside(const std::array<std::uint8_t, 16>& b) noexcept {
  IpAddress v4;
  for (std::size_t i = 0; i < 4; ++i) v4.bytes[i] = b[12 + i];
  return v4;
}

bool isPublicV6(const std::array<std::uint8_t, 16>& b) noexcept {
  // ::/96 (unspecified, loopback, the old compatible form) and ::ffff:0:0/96 (mapped): the v4
  // part decides, and the unspecified and loopback addresses are not public in either form.
  if (allZero(b, 0, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
    if (b[10] == 0 && allZero(b, 12, 15) && b[15] <= 1) return false;
    return isPublicV4(v4Inside(b).bytes);
  }
  // 64:ff9b::/96, the well-known NAT64 prefix: the v4 part decides.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && allZero(b, 4, 12)) {
    return isPublicV4(v4Inside(b).bytes);
  }
  if ((b[0] & 0xfe) == 0xfc) return false;                    // fc00::/7, unique local
  // The mask keeps the top two bits of the second byte, so the range runs from fe80 to febf, not
  // just fe80.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;    // fe80::/10, link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;    // fec0::/10, old site-local
  if (b[0] == 0xff) return false;                             // multicast
  // This prefix lies inside 2000::/3, so the final test would accept it; it has to be refused
  // before that.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  // Global unicast is 2000::/3; the rest of the space is unassigned.
  return (b[0] & 0xe0) == 0x20;
}

}  // namespace

// Tries v4 first, then v6. Text that is neither, a host name for example, gives an empty result,
// which resolveHostAddresses takes as the sign to do a lookup.
std::optional<IpAddress> IpAddress::parse(std::string_view text) noexcept {
  char buffer[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a terminated string and a string_view may have no terminator, hence the
  // bounded copy. Text that would leave no room for the terminator is refused.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  // A v4 address fills four bytes and the other twelve stay zero, so the defaulted comparison of
  // whole arrays works for v4 too.
  if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN];
  if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

bool isPublicAddress(const IpAddress& address) noexcept {
  return address.v6 ? isPublicV6(address.bytes) : isPublicV4(address.bytes);
}

std::expected<std::vector<IpAddress>, Error> resolveHostAddresses(std::string_view host) {
  try {
    if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
    // getaddrinfo reads up to a terminator, so the view is copied into a string first.
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc == EAI_MEMORY) return std::unexpected(Error::OutOfMemory);
    if (rc != 0) return std::unexpected(Error::FetchFailed);
    std::vector<IpAddress> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
      IpAddress address;
      if (at->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        // sin_addr is already in network order, so its first byte is the first number of the
        // dotted quad, as inV4 expects.
        std::memcpy(address.bytes.data(), &in->sin_addr, 4);
      } else if (at->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
        address.v6 = true;
        std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
      } else {
        continue;
      }
      bool seen = false;
      for (const IpAddress& kept : addresses) seen = seen || kept == address;
      if (!seen) addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::vector<IpAddress>, Error> checkRedirectTarget(std::string_view host,
                                                                 const HostResolver& resolve) {
  auto addresses = resolve(host);
  if (!addresses) {
    // Running out of memory says nothing about the host, so it stays distinct; any other resolver
    // error becomes FetchFailed.
    if (addresses.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::FetchFailed);
  }
  // The loop below would accept an empty list, since it finds nothing to refuse.
  if (addresses->empty()) return std::unexpected(Error::FetchFailed);
  for (const IpAddress& address : *addresses) {
    if (!isPublicAddress(address)) return std::unexpected(Error::FetchFailed);
  }
  return addresses;
}

std::optional<FetchUrlParts> parseFetchUrl(std::string_view url) {
  FetchUrlParts parts;
  if (url.starts_with("https://")) {
    parts.https = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first of these characters, or at the end of the URL. It is cut
  // before the search for "@", so an "@" in the path or query cannot move the host.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:8443" the bracket closes at 4, so three characters from 1 give "::1". The colons
    // inside the brackets are never taken for the port separator.
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host.reserve(host.size());
  for (char c : host) parts.host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  while (parts.host.ends_with('.')) parts.host.pop_back();  // "example.com." names example.com
  // A host made only of dots passes the earlier empty check and is empty only now.
  if (parts.host.empty()) return std::nullopt;
  parts.port = parts.https ? 443 : 80;
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so value is at most 65535 before the next multiplication and a
      // long run of digits cannot overflow it.
      if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  return parts;
}

}  // namespace engine::tools
