#include "app/oauth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace app::oauth
