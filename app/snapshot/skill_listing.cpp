/*
 * Turns one skill listing view into a JSON object, written piece by piece to an output sink.
 * Callers enter with a workbench or a listing writer; unless that writer has its own callback,
 * both paths end in the overload that takes text callbacks. The view is scanned for known secrets
 * before the texts go out, because "redacted" comes ahead of them in the object. Fixed pieces and
 * texts share one failure state, which the final result reports.
 */
#include "app/snapshot/skill_listing.h"

#include <array>

#include "app/snapshot/snapshot_text.h"
#include "app/stores/budget.h"

namespace app::snapshot {

namespace {

bool workbenchHoldsSecret(void* context, std::string_view text) noexcept {
  return context != nullptr && containsKnownSecret(*static_cast<const Workbench*>(context), text);
}

// Without a workbench the text is still escaped as JSON, and a refused write becomes
// SnapshotTooLarge. With one, the escaper's own error is handed on.
std::expected<void, Error> workbenchWriteText(void* context, OutputSink& sink, std::string_view text) noexcept {
  if (context == nullptr) {
    if (!writePlainJsonString(sink, text)) return std::unexpected(Error::SnapshotTooLarge);
    return {};
  }
  return writeJsonEscapedCallback(*static_cast<const Workbench*>(context), sink, text);
}

// Looks at the texts that go out through the text callback; issue codes are not among them. The
// first hit ends the scan. Without a lookup callback the answer is false, which leaves "redacted"
// to the view's own flag.
bool viewHoldsSecret(const SkillListingTextCallbacks& c, const SkillListingView& v) noexcept {
  if (c.containsKnownSecret == nullptr) return false;
  const auto holds = [&c](std::string_view s) { return c.containsKnownSecret(c.context, s); };
  if (holds(v.revision)) return true;
  for (std::size_t i = 0; i < v.skillCount; ++i) {
    const SkillListingEntry& e = v.skills[i];
    for (std::string_view s : {e.skillId, e.invocationName, e.displayName, e.description})
      if (holds(s)) return true;
    for (std::size_t a = 0; a < e.argumentCount; ++a)
      if (holds(e.argumentNames[a])) return true;
  }
  for (std::size_t i = 0; i < v.issueCount; ++i)
    if (v.issues[i].hasInvocationName && holds(v.issues[i].invocationName)) return true;
  return false;
}

// The fixed pieces go through the snapshot writer without a masking context; each text through
// the caller's callback, whose error is kept as it is.
struct ListingText {
  const SkillListingTextCallbacks& callbacks;
  SnapshotText out;
  void text(std::string_view s) noexcept {
    // The callback writes to the sink directly, so after a failure it must not run again and add
    // text behind a gap.
    if (out.failed) return;
    out.pass(callbacks.writeJsonEscaped(callbacks.context, out.sink, s));
  }
};

}  // namespace

SkillListingTextCallbacks workbenchTextCallbacks(const Workbench* masking) noexcept {
  // The const is cast away only to fit the void pointer; both callbacks cast it back to a const
  // Workbench.
  return SkillListingTextCallbacks{const_cast<void*>(static_cast<const void*>(masking)), &workbenchHoldsSecret,
                                   &workbenchWriteText};
}

std::expected<void, Error> writeSkillListing(const Workbench* masking, OutputSink& sink,
                                             const SkillListingView& v) noexcept {
  return writeSkillListing(workbenchTextCallbacks(masking), sink, v);
}

std::expected<void, Error> writeSkillListingWith(const SkillListingWriter& writer, const Workbench* masking,
                                                 OutputSink& sink, const SkillListingView& view) noexcept {
  if (writer.write == nullptr) return writeSkillListing(masking, sink, view);
  if (writer.write(writer.context, sink, view) != 0) return std::unexpected(Error::SnapshotTooLarge);
  return {};
}

std::expected<void, Error> writeSkillListing(const SkillListingTextCallbacks& callbacks, OutputSink& sink,
                                             const SkillListingView& v) noexcept {
  static constexpr std::array<std::string_view, 5> kWords = {"uninitialized", "loading", "ready", "degraded",
                                                             "unavailable"};
  if (callbacks.writeJsonEscaped == nullptr) return std::unexpected(Error::SnapshotTooLarge);
  ListingText lt{callbacks, SnapshotText{nullptr, sink}};
  SnapshotText& t = lt.out;
  const bool listed = v.availability == 2 || v.availability == 3;
  t.raw("{\"availability\":");
  // Values past the table share its last word: 7 reads index 4, "unavailable", so an unexpected
  // number cannot index outside the array.
  t.word(kWords[v.availability < 4 ? v.availability : 4]);
  t.raw(",\"redacted\":");
  // A view already marked as redacted skips the scan.
  t.boolean(v.redacted || viewHoldsSecret(callbacks, v));
  t.raw(",\"revision\":");
  if (listed)
    lt.text(v.revision);
  else
    t.raw("null");
  t.raw(",\"selectionRevision\":");
  t.optionalQuoted(listed, v.selectionRevision);
  t.raw(",\"skills\":[");
  for (std::size_t i = 0; i < v.skillCount; ++i) {
    const SkillListingEntry& e = v.skills[i];
    t.raw(i == 0 ? "{\"skillId\":" : ",{\"skillId\":");
    lt.text(e.skillId);
    t.raw(",\"invocationName\":");
    lt.text(e.invocationName);
    t.raw(",\"displayName\":");
    lt.text(e.displayName);
    t.raw(",\"description\":");
    lt.text(e.description);
    t.raw(",\"argumentNames\":[");
    for (std::size_t a = 0; a < e.argumentCount; ++a) {
      if (a != 0) t.raw(",");
      lt.text(e.argumentNames[a]);
    }
    t.raw("],\"maxValues\":");
    t.bareNumber(e.maxValues);
    t.raw(",\"enabled\":");
    t.boolean(e.enabled);
    t.raw("}");
  }
  t.raw("],\"issues\":[");
  for (std::size_t i = 0; i < v.issueCount; ++i) {
    t.raw(i == 0 ? "{\"code\":" : ",{\"code\":");
    t.word(v.issues[i].code);
    t.raw(",\"invocationName\":");
    // The flag decides, not the length: a flagged empty name is written as a string, an unflagged
    // one as null.
    if (v.issues[i].hasInvocationName)
      lt.text(v.issues[i].invocationName);
    else
      t.raw("null");
    t.raw("}");
  }
  t.raw("]}");
  return t.result();
}

}  // namespace app::snapshot
