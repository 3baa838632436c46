/*
 * Tells whether a local IPv4 TCP port has a listener by scanning the kernel's socket table.
 * loopbackPortListenerState loads the text, and portListenerStateInTable makes the whole decision
 * without touching the system, so it can be tried on handwritten tables. A read failure or a
 * malformed row met before a match gives cannot_tell, so free is returned only after every row was
 * understood. The answer is a snapshot and can be outdated as soon as it is returned.
 */
#include "engine/kg/kg_port_probe.h"

#include <fstream>
#include <optional>
#include <string>

namespace engine::tools {

namespace {

// /proc/net/tcp lists one socket per line; with many sockets it grows past a few MiB.
constexpr std::size_t kMaxTableBytes = 64u * 1024u * 1024u;

// Eight hex digits fill 32 bits exactly, so the length check keeps the sum from overflowing.
// "1F90" gives 4096 + 3840 + 144 = 8080.
std::optional<std::uint32_t> parseHex(std::string_view text) noexcept {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The n-th blank-separated field of the line.
std::string_view field(std::string_view line, int n) noexcept {
  // Fields count from 0 and a run of blanks separates only once, so the slot "0:" is field 0 and
  // the local address field 1. A line that is too short gives an empty view.
  for (int i = 0;; ++i) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t end = line.find(' ');
    const std::string_view word = line.substr(0, end);
    if (i == n || word.empty()) return i == n ? word : std::string_view();
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
}

}  // namespace

KgPortListenerState portListenerStateInTable(std::string_view table, std::uint16_t port) noexcept {
  const std::size_t firstLf = table.find('\n');
  if (firstLf == std::string_view::npos || !table.substr(0, firstLf).contains("local_address"))
    return KgPortListenerState::cannot_tell;
  std::string_view rows = table.substr(firstLf + 1);
  while (!rows.empty()) {
    const std::size_t lf = rows.find('\n');
    const std::string_view line = rows.substr(0, lf);
    rows = lf == std::string_view::npos ? std::string_view() : rows.substr(lf + 1);
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // "  0: 0100007F:1F90 00000000:0000 0A ..." : slot, local, remote, state.
    const std::string_view local = field(line, 1);
    const std::string_view state = field(line, 3);
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos || state.empty()) return KgPortListenerState::cannot_tell;
    const auto address = parseHex(local.substr(0, colon));
    const auto localPort = parseHex(local.substr(colon + 1));
    if (!address || !localPort || colon != 8) return KgPortListenerState::cannot_tell;
    // Rows are validated before this filter, so a malformed row for some other port also ends the
    // scan with cannot_tell.
    if (state != "0A" || *localPort != port) continue;
    if (local.substr(0, colon) == "0100007F" || local.substr(0, colon) == "00000000")
      return KgPortListenerState::listening;
  }
  return KgPortListenerState::free;
}

KgPortListenerState loopbackPortListenerState(std::uint16_t port) {
  // A /proc file reports size 0, so it is read to its end rather than by its size.
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  if (!in) return KgPortListenerState::cannot_tell;
  std::string table;
  char buffer[8192];
  // The last read usually comes up short and sets the fail state although it delivered bytes;
  // testing gcount keeps that final piece.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    table.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (table.size() > kMaxTableBytes) return KgPortListenerState::cannot_tell;
  }
  if (in.bad()) return KgPortListenerState::cannot_tell;
  return portListenerStateInTable(table, port);
}

}  // namespace engine::tools
