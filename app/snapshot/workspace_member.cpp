/*
 * Turns workbench state into two JSON values, an array of workspace objects and the automatic root
 * object, written piece by piece into a SnapshotText. Both functions first work out what may be
 * shown and whether it holds a known secret, then write the members in a fixed order. An output
 * error is kept in the SnapshotText and comes back through result() at the end, so single writes
 * are not checked one by one. Skill state comes from callbacks in the context, or from a fixed
 * unavailable form.
 */
#include "app/snapshot/workspace_member.h"

#include <array>
#include <string_view>

#include "app/snapshot/skill_listing.h"
#include "app/snapshot/snapshot_document.h"
#include "app/stores/budget.h"

namespace app::snapshot {

namespace {

// Indexed by availability & 3, so it must keep four entries; 2 and 3 share one word.
constexpr std::array<std::string_view, 4> kAuthorizationWords = {"available", "removing", "reauthorization_required",
                                                                 "reauthorization_required"};

// Indexed by health & 7 in the order of the kRoot constants; the spare value 7 reads like an
// unknown outcome.
constexpr std::array<std::string_view, 8> kRootHealthWords = {
    "ready", "path_unavailable", "persistence_unavailable", "read_failed", "corrupt", "write_failed",
    "outcome_unknown", "outcome_unknown"};

bool mentionsSecret(const SnapshotText& out, std::string_view text) noexcept {
  return out.masking != nullptr && !text.empty() && containsKnownSecret(*out.masking, text);
}

// A row made at run time shows its masked copy of the root; a row read from the history has
// only the root itself, which the writer masks.
std::string_view shownRoot(const WorkspaceRow& row) noexcept {
  return row.displayRoot.present() ? row.displayRoot.view() : row.canonicalRoot.view();
}

}  // namespace

bool workspaceRowListed(const WorkspaceRow& row) noexcept {
  return row.present != 0 && (row.automatic != 0 || row.visible != 0);
}

std::expected<void, Error> writeWorkspacesSnapshot(SnapshotText& t, const Workbench& workbench,
                                                   const WorkspaceSnapshotContext& context) noexcept {
  t.raw("[");
  bool first = true;
  for (const WorkspaceRow& row : workbench.workspaces) {
    if (!workspaceRowListed(row)) continue;
    const WorkspaceTaskSignals signals = workspaceTaskSignals(workbench, row.id);
    const std::string_view root = shownRoot(row);
    // The stored flag is needed for a root that was masked earlier, since the secret can no longer
    // be found in it; the two searches cover rows that still carry it raw.
    const bool redacted =
        row.redacted != 0 || mentionsSecret(t, row.displayName.view()) || mentionsSecret(t, root);
    // `first` is cleared by a listed row, not by a skipped one, so hidden rows at the front leave
    // no stray comma.
    t.raw(first ? "{\"id\":" : ",{\"id\":");
    first = false;
    t.quoted(row.id);
    t.raw(",\"epoch\":");
    t.quoted(row.epoch);
    t.raw(",\"kind\":");
    t.word(row.automatic != 0 ? "automatic" : "manual");
    t.raw(",\"displayName\":");
    t.text(row.displayName.view());
    t.raw(",\"canonicalRoot\":");
    t.text(root);
    t.raw(",\"redacted\":");
    t.boolean(redacted);
    t.raw(",\"authorization\":");
    t.word(kAuthorizationWords[row.availability & 3]);
    t.raw(",\"lastRemovalFailure\":");
    t.raw(row.removalFailed != 0 ? "\"task_close_failed\"" : "null");
    t.raw(",\"skillCatalog\":");
    if (context.writeSkillCatalog != nullptr) {
      if (!t.failed) t.pass(context.writeSkillCatalog(context.context, t, row.id));
    } else {
      SkillListingView view;
      // Availability 4 on an otherwise default view is written as "unavailable" with empty lists.
      view.availability = 4;
      if (!t.failed) t.pass(writeSkillListingWith(context.skillListing, t.masking, t.sink, view));
    }
    t.raw(",\"skillSourceDiscovery\":");
    if (context.writeSkillSourceDiscovery != nullptr) {
      if (!t.failed) t.pass(context.writeSkillSourceDiscovery(context.context, t, row.id, row.epoch));
    } else {
      t.raw("null");
    }
    t.raw(",\"recentOrder\":");
    t.quoted(row.recentOrder);
    t.raw(",\"signals\":{\"running\":");
    t.bareNumber(signals.running);
    t.raw(",\"attention\":");
    t.bareNumber(signals.attention);
    t.raw(",\"failedOrInterrupted\":");
    t.bareNumber(signals.failedOrInterrupted);
    t.raw("}}");
    if (t.failed) break;
  }
  t.raw("]");
  return t.result();
}

std::expected<void, Error> writeAutomaticWorkspaceRootSnapshot(const AutomaticRootState* root, bool shuttingDown,
                                                               SnapshotText& t) noexcept {
  static const AutomaticRootState kNone{};
  // A null root reads as a default state, which comes out as generation "0" and health
  // "persistence_unavailable".
  const AutomaticRootState& s = root != nullptr ? *root : kNone;
  const std::uint8_t health = s.health & 7;
  const bool recordPresent = s.recordPresent != 0;
  const bool custom = s.record.mode == AutomaticRootMode::custom;

  // The root shown depends on the health: the folder in use while ready, the configured one
  // while the path is unavailable or the last write failed, none while the record is unknown.
  bool shown = false;
  std::string_view shownPath;
  if (health == kRootReady || health == 7) {
    shown = s.hasHeld != 0 && s.held.path.data != nullptr;
    shownPath = s.held.path.view();
  } else if ((health == kRootPathUnavailable || health == kRootWriteFailed) && recordPresent) {
    const OwnedPath& configured = custom ? s.record.customRoot : s.systemDefaultRoot;
    shown = configured.data != nullptr;
    shownPath = configured.view();
  }
  const bool storeDirectory = root != nullptr && s.storeDirectory >= 0;
  const bool systemDefaultKnown = s.systemDefaultRoot.data != nullptr;
  const bool canChoose = storeDirectory && !shuttingDown;
  // Reset is offered when it could change something: a ready root that already follows a system
  // default record has nothing to reset, while the same record with an unavailable path does.
  const bool canReset =
      canChoose && systemDefaultKnown && (!recordPresent || custom || health != kRootReady);
  // With this health `shown` means that a configured path exists; without one there is nothing to
  // probe again.
  const bool canRetry = health == kRootPathUnavailable && shown && !shuttingDown;
  const bool redacted = shown && mentionsSecret(t, shownPath);

  t.raw("{\"generation\":");
  t.quoted(s.generation);
  t.raw(",\"mode\":");
  // A record without a shown root writes null for both mode and canonicalRoot.
  if (shown && recordPresent)
    t.word(custom ? "custom" : "system_default");
  else
    t.raw("null");
  t.raw(",\"canonicalRoot\":");
  if (shown)
    t.text(shownPath);
  else
    t.raw("null");
  t.raw(",\"health\":");
  t.word(kRootHealthWords[health]);
  t.raw(",\"redacted\":");
  t.boolean(redacted);
  t.raw(",\"canChoose\":");
  t.boolean(canChoose);
  t.raw(",\"canReset\":");
  t.boolean(canReset);
  t.raw(",\"canRetry\":");
  t.boolean(canRetry);
  t.raw("}");
  return t.result();
}

}  // namespace app::snapshot
