// When the account's access token is refreshed: 60 seconds before it expires. The refresh
// timer ("QZACCTRF") is armed for the time left until then, in nanoseconds; at or past that
// point there is nothing to wait for and the refresh begins at once.
#pragma once

#include <cstdint>
#include <optional>

namespace app::account {

inline constexpr std::int64_t kRefreshLeadSeconds = 60;

// The timer delay for an access token expiring at `expiresAt` when the wall clock reads `now`
// (both whole seconds): absent when the refresh is due now; the largest value when the
// nanoseconds overflow; never 0.
[[nodiscard]] std::optional<std::uint64_t> refreshTimerDelayNs(std::int64_t expiresAt, std::int64_t now);

}  // namespace app::account
