// Whether anything listens on a local TCP port, read from /proc/net/tcp: the daemon readiness
// check starts the local service only when its loopback port is free.
//
// A row in state 0A (LISTEN) whose local address is 127.0.0.1 (0100007F) or any (00000000)
// and whose port is the one asked for means listening; no such row means free; a file that
// cannot be read or does not have the expected shape means cannot tell. IPv4 only.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::tools {

enum class KgPortListenerState : std::uint8_t { listening = 0, free = 1, cannot_tell = 2 };

[[nodiscard]] KgPortListenerState loopbackPortListenerState(std::uint16_t port);

// The same over the text of a /proc/net/tcp file (the seam of the tests).
[[nodiscard]] KgPortListenerState portListenerStateInTable(std::string_view table,
                                                           std::uint16_t port) noexcept;

}  // namespace engine::tools
