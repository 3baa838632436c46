#include "app/oauth/loopback_listener.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app::oauth {
namespace {

constexpr int kBacklog = 4;

int listenOn(const sockaddr* address, socklen_t length, int family) noexcept {
  // Non-blocking, so an accept after poll never waits for a connection that went away; the
  // accepted sockets are blocking (Linux does not pass the flag on).
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<void, Error> bindLoopbackListener(McpLoopbackListener& out, LoopbackOptions options) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = 0;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = listenOn(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET);
  if (fd < 0) return std::unexpected(Error::BindFailed);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || ntohs(bound.sin_port) == 0) {
    ::close(fd);
    return std::unexpected(Error::PortUnavailable);
  }
  const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) {
    ::close(fd);
    return std::unexpected(Error::BindFailed);
  }
  out.socket = fd;
  out.stopEvent = event;
  out.port = ntohs(bound.sin_port);
  if (options.alsoIpv6) {
    // Best effort: a host without IPv6 loopback (or with the port taken there) serves IPv4 only.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(out.port);
    v6.sin6_addr = in6addr_loopback;
    out.socket6 = listenOn(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, AF_INET6);
  }
  return {};
}

void requestListenerStop(McpLoopbackListener& listener) noexcept {
  std::uint32_t zero = 0;
  (void)listener.stopWord.compare_exchange_strong(zero, 1, std::memory_order_acq_rel);
  if (listener.stopEvent >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(listener.stopEvent, &one, sizeof one);
  }
}

void closeMcpCallbackListener(McpLoopbackListener& listener) noexcept {
  // Whoever waits on the stop event learns of the close as of a stop.
  requestListenerStop(listener);
  if (listener.closed.exchange(1, std::memory_order_acq_rel) != 0) return;
  for (int* fd : {&listener.socket, &listener.socket6}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

McpLoopbackListener::~McpLoopbackListener() {
  closeMcpCallbackListener(*this);
  if (stopEvent >= 0) ::close(stopEvent);
}

}  // namespace app::oauth
