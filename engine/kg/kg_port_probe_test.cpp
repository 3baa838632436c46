/*
 * Tests the port probe on handwritten table rows and then against the real kernel table with a
 * socket of its own. The rows vary the address, port and state around port 0x1F90 to show which of
 * them decide. The live test needs a readable /proc/net/tcp and depends on its order: bind,
 * listen, probe, close, probe.
 */
#include "engine/kg/kg_port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace engine::tools {
namespace {

// It ends in a newline, so a case with no rows is a valid table without sockets and gives free,
// whereas an entirely empty text gives cannot_tell.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

TEST(PortProbe, RowsOfTheTable) {
  struct Case {
    std::string_view rows;
    KgPortListenerState want;
  };
  const Case cases[] = {
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1\n",
       KgPortListenerState::listening},
      {"   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1\n",
       KgPortListenerState::listening},
      {"   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  0 0 1\n",
       KgPortListenerState::free},  // an established connection, not a listener
      {"   0: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1\n",
       KgPortListenerState::free},  // another address
      {"   0: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1\n",
       KgPortListenerState::free},
      {"", KgPortListenerState::free},
      {"   0: garbage\n", KgPortListenerState::cannot_tell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(portListenerStateInTable(std::string(kHeader) + std::string(c.rows), 0x1F90), c.want);
  }
  EXPECT_EQ(portListenerStateInTable("", 0x1F90), KgPortListenerState::cannot_tell);
  EXPECT_EQ(portListenerStateInTable("no header\n", 0x1F90), KgPortListenerState::cannot_tell);
}

TEST(PortProbe, SeesABoundLoopbackListenerAndItsClose) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an unused port, so the test needs no fixed number; getsockname
  // reads the choice back after the bind.
  address.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  EXPECT_EQ(loopbackPortListenerState(port), KgPortListenerState::listening);
  ::close(fd);
  // No connection was accepted, so closing the descriptor takes away the test's only socket on
  // this port.
  EXPECT_EQ(loopbackPortListenerState(port), KgPortListenerState::free);
}

}  // namespace
}  // namespace engine::tools
