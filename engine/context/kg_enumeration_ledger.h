// The enumeration state of the finishing gates, taken from the run's host seen ledger.
//
// The knowledge-graph client records governed recalls in the run's HostSeenLedger; the
// enumeration gate (kgEnumerationGate, end_of_run_nudges.h) reads a KgEnumerationState. This
// copies the ledger's five counters into that state, reading them under the ledger's lock and
// writing under the state's; it writes nothing to the ledger.
#pragma once

#include "engine/run/host_seen_ledger.h"
#include "engine/support/kg_state.h"

namespace engine::context {

// seed: a governed call committed; intent: an enumeration call committed; stage: the
// enumeration batch committed; candidates: the run has seen ids; verified: auto_context used.
void loadKgEnumerationState(run::HostSeenLedger& ledger, support::KgEnumerationState& state);

}  // namespace engine::context
