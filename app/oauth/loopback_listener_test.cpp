#include "app/oauth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::oauth {
namespace {

int socketOption(int fd, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &value, &length), 0);
  return value;
}

// The redirect's listener is reachable from this machine only, on a port the system picked, and
// another listener never shares it.
TEST(LoopbackListener, ListensOnLoopbackOnlyOnAPortTheSystemChose) {
  McpLoopbackListener l;
  ASSERT_THAT(bindLoopbackListener(l), testing_support::IsOk());
  ASSERT_GE(l.socket, 0);
  EXPECT_EQ(l.socket6, -1);
  EXPECT_NE(l.port, 0);

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(l.socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), l.port);
  EXPECT_EQ(socketOption(l.socket, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(socketOption(l.socket, SO_ACCEPTCONN), 1);
  EXPECT_EQ(socketOption(l.socket, SO_REUSEADDR), 0);
  EXPECT_NE(fcntl(l.socket, F_GETFD) & FD_CLOEXEC, 0);

  McpLoopbackListener other;
  ASSERT_THAT(bindLoopbackListener(other), testing_support::IsOk());
  EXPECT_NE(other.port, l.port);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ::close(client);

  closeMcpCallbackListener(l);
  EXPECT_EQ(l.socket, -1);
  EXPECT_EQ(l.closed.load(), 1);
  EXPECT_EQ(l.stopWord.load(), 1u);
  closeMcpCallbackListener(l);  // once only: a second close is a no-op
  EXPECT_EQ(l.closed.load(), 1);
}

// A close is a stop to whoever waits on the listener: its stop event becomes readable, as it does
// for a stop asked from another thread.
TEST(LoopbackListener, AClosedListenerWakesItsWaiters) {
  const auto woken = [](const McpLoopbackListener& l) {
    pollfd p{l.stopEvent, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  for (const bool stopFirst : {false, true}) {
    SCOPED_TRACE(stopFirst ? "stopped, then closed" : "closed");
    McpLoopbackListener l;
    ASSERT_THAT(bindLoopbackListener(l), testing_support::IsOk());
    EXPECT_FALSE(woken(l));
    if (stopFirst) requestListenerStop(l);
    closeMcpCallbackListener(l);
    EXPECT_TRUE(woken(l));
    EXPECT_EQ(l.stopWord.load(), 1u);
  }
}

// The accept queue's bound of the listening socket on 127.0.0.1:port, as the kernel's socket
// diagnostics report it (for a listening TCP socket the write-queue field holds the backlog).
std::optional<std::uint32_t> listenBacklogOf(std::uint16_t port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  ask.request.id.idiag_sport = htons(port);
  std::optional<std::uint32_t> found;
  if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buffer[16384];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      auto left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) == port && m->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) found = m->idiag_wqueue;
      }
    }
  }
  ::close(nl);
  return found;
}

TEST(LoopbackListener, QueuesAtMostFourConnections) {
  McpLoopbackListener l;
  ASSERT_THAT(bindLoopbackListener(l), testing_support::IsOk());
  EXPECT_EQ(listenBacklogOf(l.port), std::optional<std::uint32_t>(4));
}

// A socket that cannot be made (the process is out of descriptors) is a listener that cannot
// listen. Run in a child of its own, whose descriptor limit alone is lowered.
TEST(LoopbackListener, NoSocketIsBindFailed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    McpLoopbackListener l;
    const auto bound = bindLoopbackListener(l);
    ::_exit(bound ? 11 : bound.error() == Error::BindFailed ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: bound, 12: another error";
}

}  // namespace
}  // namespace app::oauth
