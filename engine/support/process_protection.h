// Keeps the engine's secrets out of reach of the programs it starts on the model's behalf.
//
// - protectProcess (every Runtime calls it): the process becomes non-dumpable
//   (PR_SET_DUMPABLE 0), so a process of the same user without CAP_SYS_PTRACE (a Bash child
//   above all) can neither read the engine's memory through /proc/<pid>/mem nor attach to it,
//   and no core dump holds a key (once, at the first call); and it takes the knowledge-graph
//   key out of the environment (below).
// - takeKgApiKeyFromEnvironment: the first call that finds QUARNIKS_KG_API_KEY set keeps one
//   copy of its value, overwrites the value's bytes where they stand (the environment block
//   that /proc/<pid>/environ shows, or the heap copy setenv made) and removes the variable, so
//   no later child, getenv or read of /proc sees it. Every call returns the kept copy.
// What this does not guard against: a child running as root or with CAP_SYS_PTRACE, and the
// copies the callers make of the value they are given.
#pragma once

#include <optional>
#include <string>

namespace engine::support {

void protectProcess() noexcept;

// The knowledge-graph key, or none when it was never set. A variable set again later replaces
// the kept copy (and is taken out in turn). Throws std::bad_alloc only.
[[nodiscard]] std::optional<std::string> takeKgApiKeyFromEnvironment();

// Drops the kept copy (wiped), so a test starts as if the variable had never been set.
void forgetKgApiKeyForTesting() noexcept;

}  // namespace engine::support
