// The knowledge-graph client's shared state as the support layer touches it, and the failure
// note the client writes when its side tool fails.
//
// The last-error text is read and replaced only under `lock`. The client trims and cuts the
// text it stores (that rule is the client's); this layer stores what it is given.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace engine::support {

struct KgClientState {
  std::mutex lock;
  std::string lastError;  // empty when there is none
};

// The client's markers of an enumeration query in the current run, read by the finishing
// gates' enumeration check. Every field is read and written only under `lock`. Nothing sets
// them until the knowledge-graph client does; all zero means no enumeration is under way.
struct KgEnumerationState {
  mutable std::mutex lock;
  std::uint32_t seed = 0;        // non-zero: a governed KgRecall seed was committed
  std::uint32_t intent = 0;      // non-zero: the query requires enumeration coverage
  std::uint8_t stage = 0;        // 1 once the expansion batch was committed
  std::uint32_t candidates = 0;  // non-zero: that batch returned candidates
  std::uint8_t verified = 0;     // non-zero: a recalled node was verified
};

// Replaces the last-error text. The copy is made before the lock is taken, and the lock is held
// only for the swap; when the copy cannot be made (no memory) nothing changes.
void setKgLastError(KgClientState& state, std::string_view text) noexcept;

// Logs module "kg", WARN: "vexlind <command> exit=<exitCode> err=<errorText>".
void logKgDaemonFailure(std::string_view command, std::int64_t exitCode,
                        std::string_view errorText) noexcept;

}  // namespace engine::support
