/*
 * Builds one fixed "task-packet" command line, runs it as a read and hands back the trimmed
 * output, checking only its outer braces.
 */
#include "engine/kg/kg_task_packet.h"

#include <new>
#include <vector>

#include <fmt/format.h>

#include "engine/kg/kg_runner.h"
#include "engine/support/kg_state.h"
#include "engine/support/text.h"

namespace engine::tools {

std::expected<std::string, Error> kgTaskPacket(KgTransport& transport, std::uint64_t taskNode,
                                               std::uint64_t limit) {
  try {
    const std::vector<std::string> commandLine{
        "task-packet", std::string(kgStoreDesignation(transport)), fmt::format_int(taskNode).str(),
        "--limit", fmt::format_int(limit).str(), "--format", "json", "--meta", "--max-nodes", "16",
        "--max-edges", "24", "--max-chars", "8000"};
    auto got = runKgCommand(transport, commandLine, true);
    if (!got) return std::unexpected(got.error());
    const std::string_view packet = support::trimAnyOf(got->standardOutput, " \r\n\t");
    // The size test keeps front() and back() off an empty view. The inside is not parsed, so "{x}"
    // passes, while an array or an error text ends as Data with its beginning kept in the
    // transport's last error.
    if (packet.size() >= 2 && packet.front() == '{' && packet.back() == '}') {
      return std::string(packet);
    }
    support::setKgLastError(
        transport.errorState,
        fmt::format("task-packet meta {} 非 JSON object: {}", taskNode,
                    packet.substr(0, kKgLastErrorBytes)));
    return std::unexpected(Error::Data);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
