// redactSecretEverywhere: before the application forgets a secret (the credential of its
// execution configuration being replaced or withdrawn), every kept copy of it is made
// unreadable in place. The pass walks the texts the application keeps in memory and masks each
// occurrence with the same-length rule ('*' for every byte, widened to whole UTF-8 characters):
//   - each present workspace row: its root as shown and display name, with the row's "redacted",
//     by the shrinking rule (at most three '*' an occurrence), each text within its own block,
//     which keeps its size and its charge (maskWorkspaceRowShrinking); the root the row is found
//     by stays as it is;
//   - the personal skill catalog and each workspace's, when loaded: a catalog whose revision or
//     entry identity texts hold the secret is dropped (lease given back, bytes refunded, the
//     workspace's refresh no longer due); otherwise the entries' names, descriptions and
//     argument names and the issues' names are masked, with the catalog's "redacted";
//   - each present scheduled task: title, model id and input (scheduledTaskMentionsSecret);
//   - each present task: the skill catalog copy its binding holds (dropped or masked as above),
//     its queued input and the last queue result's operation id and withdrawn input (the
//     input's "redacted"), its title ("title_redacted"), workspace root and model; each Run: its
//     input by kind (text; skill fields and argument values; multimodal text and attachment
//     names), its output ("assistant_redacted") and the two provisional pieces, every tool row
//     with its file references (the row's "redacted"), the pending permission's four texts,
//     every file change (the change's "redacted"), the diagnostic once the completion is
//     published (waiting while its latch reads 1), and a generated title waiting to be applied;
//     each compaction's diagnostic once its result is published; each UI-history entry.
// Redaction flags are only ever set. The pass allocates nothing and cannot fail, leaves the
// bytes charged to the state budget as they were, writes no store and publishes no revision:
// the caller persists, signals and wipes the secret afterwards. An empty secret does nothing.
// UI thread only.
#pragma once

#include <string_view>

#include "app/stores/workbench.h"

namespace app {

void redactSecretEverywhere(Workbench& workbench, std::string_view secret) noexcept;

// Fills the Workbench's redactSecretEverywhere slot (what redactSecretCallback forwards to).
void installRedactSecretEverywhere(Workbench& workbench) noexcept;

}  // namespace app
