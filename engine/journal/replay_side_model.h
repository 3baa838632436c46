// Reading of the three records that the body reader checks for form only: the System-One
// judge's decision record and the requirement ledger and delivery cadence gate records. They
// leave no replay state; any schema text is accepted.
#pragma once

#include <span>

#include "engine/journal/replay_observations.h"

namespace engine::journal {

[[nodiscard]] std::span<const FieldSpec> systemOneDecisionFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> requirementLedgerFields() noexcept;
[[nodiscard]] std::span<const FieldSpec> deliveryCadenceFields() noexcept;

}  // namespace engine::journal
